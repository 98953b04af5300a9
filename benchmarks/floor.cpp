// The floor the module is measured against: the same update, from the same
// header, in the plainest C++ loops, compiled by the benchmark with the
// module's own flags and called through ctypes on the same arrays. The
// update is agg_add_raw: the arithmetic as the hardware does it, with the
// infinite mean's test on every value but without the NaN rule's.
//
// Single stream: one record in locals over a strided run of doubles.
// Grouped: an array of records indexed by the id, updated in place, with no
// id check and no other care taken.
#include <cstdint>
#include <cstdlib>

#include "core/accumulator.hpp"

using merovant::Agg;

// The module's flags hide every symbol; these few are the library's face.
#if defined(__GNUC__) || defined(__clang__)
#define FLOOR_API __attribute__((visibility("default")))
#else
#define FLOOR_API
#endif

extern "C" {

FLOOR_API void floor_stream(const double* x, std::int64_t n, std::int64_t step, Agg* out) {
    Agg a = *out;
    for (std::int64_t i = 0; i < n; ++i) merovant::agg_add_raw(a, x[i * step]);
    *out = a;
}

// A table from malloc, as a plain program would get it.
FLOOR_API Agg* floor_table_new(std::int64_t n) {
    Agg* t = static_cast<Agg*>(std::malloc(static_cast<std::size_t>(n) * sizeof(Agg)));
    if (t != nullptr) {
        for (std::int64_t i = 0; i < n; ++i) merovant::agg_reset(t[i]);
    }
    return t;
}

FLOOR_API void floor_table_free(Agg* t) { std::free(t); }

FLOOR_API void floor_grouped_i32(const std::int32_t* ids, const double* x, std::int64_t n, Agg* table) {
    for (std::int64_t i = 0; i < n; ++i) merovant::agg_add_raw(table[ids[i]], x[i]);
}

FLOOR_API void floor_grouped_i64(const std::int64_t* ids, const double* x, std::int64_t n, Agg* table) {
    for (std::int64_t i = 0; i < n; ++i) merovant::agg_add_raw(table[ids[i]], x[i]);
}

}  // extern "C"
