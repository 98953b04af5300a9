// Values into a distinct-count sketch: a buffer of any real dtype, or a
// column of cells (text, bytes, integers, bools and times as the key
// table's readers give them), on one thread or in pieces on the pool.
// Values are hashed a block at a time (distinct_hash.hpp) and the block
// goes into the sketch; nothing is kept per value. May throw
// std::bad_alloc (an exact set growing).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/compiler.hpp"
#include "core/dtype.hpp"
#include "core/element_load.hpp"
#include "core/keyed/cells.hpp"
#include "core/keyed/key_input.hpp"
#include "core/pool_ranges.hpp"
#include "core/sketch/distinct_hash.hpp"
#include "core/sketch/distinct_sketch.hpp"

namespace merovant::sketch {

// Values per thread at least: below this the workers' wake-up and the merge
// of their sketches cost more than the loop saves.
inline constexpr std::ptrdiff_t kParallelMinValues = std::ptrdiff_t{1} << 16;

// n elements of dtype d, `stride` bytes apart; skip_missing leaves NaN out.
void add_numbers(DistinctSketch& s, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                 bool skip_missing);

// What the cells of a column are, and so how they hash.
enum class CellDomain : std::uint8_t { Text, Bytes, Signed, Unsigned, Datetime, Duration };

inline bool is_time(CellDomain d) noexcept { return d == CellDomain::Datetime || d == CellDomain::Duration; }

// The hash of an element of type E (an element type of core/element_load.hpp).
template <typename E>
MEROVANT_ALWAYS_INLINE std::uint64_t hash_element(const char* p) noexcept {
    if constexpr (std::is_same_v<E, Half> || std::is_floating_point_v<E>) {
        return hash_number(load_as_double<E>(p));
    } else if constexpr (std::is_same_v<E, Bool8>) {
        return hash_number_int(load_as_double<E>(p) != 0.0 ? 1 : 0);
    } else {
        E v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::is_signed_v<E>) {
            return hash_number_int(static_cast<std::int64_t>(v));
        } else {
            return hash_number_uint(static_cast<std::uint64_t>(v));
        }
    }
}

// The hash of a cell into *out; false for a missing one (NaT too, for times).
inline bool hash_cell(const keyed::Cell& c, CellDomain domain, std::uint64_t unit_ns, std::uint64_t* out) noexcept {
    if (c.missing || (is_time(domain) && c.word == keyed::kNaTWord)) return false;
    switch (domain) {
        case CellDomain::Text: *out = hash_text(c.ptr, static_cast<std::size_t>(c.word)); break;
        case CellDomain::Bytes: *out = hash_bytes(c.ptr, static_cast<std::size_t>(c.word)); break;
        case CellDomain::Signed: *out = hash_number_int(static_cast<std::int64_t>(c.word)); break;
        case CellDomain::Unsigned: *out = hash_number_uint(c.word); break;
        case CellDomain::Datetime: *out = hash_time(static_cast<std::int64_t>(c.word), unit_ns, kDatetimeSeed); break;
        case CellDomain::Duration: *out = hash_time(static_cast<std::int64_t>(c.word), unit_ns, kDurationSeed); break;
    }
    return true;
}

// A column's cells; `unit_ns` the nanoseconds of a time tick. Returns -1,
// or the row of a dictionary code past its dictionary's end.
std::int64_t add_cells(DistinctSketch& s, const keyed::KeyColumn& column, CellDomain domain, std::uint64_t unit_ns,
                       bool skip_missing);

// The first row whose dictionary code lies past its dictionary, or -1.
std::int64_t first_bad_code(const keyed::KeyColumn& column) noexcept;

// Rows [lo, hi) of a column, as a column of its own (its chunks' pointers
// moved; dictionaries shared).
keyed::KeyColumn slice_column(const keyed::KeyColumn& column, std::int64_t lo, std::int64_t hi);

// n rows into s on up to `threads` threads: piece(part, lo, hi) puts rows
// [lo, hi) into a sketch of its own and returns -1 or the piece's first bad
// row (from lo); the parts are merged into s once every piece is done, and
// only if none found a bad row (then its row is returned and s is as it
// was). Any split gives the same state. `piece` may throw std::bad_alloc,
// which is thrown again here. A piece that never finds a bad row
// (kMayFail false) runs on s itself when it is the only one.
template <bool kMayFail, typename Piece>
std::int64_t add_in_pieces(RunTasks run, int threads, DistinctSketch& s, std::int64_t n, Piece& piece) {
    const int pieces = static_cast<int>(std::clamp<std::int64_t>(n / kParallelMinValues, 1, threads));
    if (!kMayFail && pieces == 1) return piece(s, 0, n);
    std::vector<DistinctSketch> parts(static_cast<std::size_t>(pieces), DistinctSketch(s.precision()));
    std::vector<std::int64_t> bad(static_cast<std::size_t>(pieces), -1);
    const auto cut = [&](int k) { return n / pieces * k + std::min<std::int64_t>(k, n % pieces); };
    std::atomic<bool> failed{false};
    auto body = [&](int k) noexcept {
        const std::int64_t lo = cut(k), hi = cut(k + 1);
        try {
            const std::int64_t at = piece(parts[static_cast<std::size_t>(k)], lo, hi);
            bad[static_cast<std::size_t>(k)] = at < 0 ? -1 : lo + at;
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    if (pieces == 1) {
        body(0);
    } else {
        run(pieces, pieces, [](void* ctx, int k, int) noexcept { (*static_cast<decltype(body)*>(ctx))(k); }, &body);
    }
    if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
    for (const std::int64_t at : bad)
        if (at >= 0) return at;
    for (const DistinctSketch& part : parts) s.merge(part);
    return -1;
}

}  // namespace merovant::sketch
