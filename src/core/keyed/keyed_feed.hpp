// A value column into the records of its keys: value i goes to record
// index[i] through agg_add, in input order, so each key's record takes its
// values exactly as a single stream fed them in order would. The walk is the
// grouped table's own loop (core/grouped_loop.hpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/element_load.hpp"
#include "core/grouped_loop.hpp"

namespace merovant::keyed {

template <typename E>
struct IndexedValues {
    const std::int32_t* index;
    const char* val_base;
    std::ptrdiff_t val_stride;

    std::int64_t id(std::ptrdiff_t i) const noexcept { return index[i]; }
    double value(std::ptrdiff_t i) const noexcept { return load_as_double<E>(val_base + i * val_stride); }
};

// Every index is below n_keys (the key table made them).
template <typename E>
void feed_indexed(Agg* aggs, std::int64_t n_keys, const std::int32_t* index, const char* vals, std::ptrdiff_t stride,
                  std::ptrdiff_t n, bool skipna) noexcept {
    if constexpr (kMayBeNaN<E>) {
        if (skipna) {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double x = load_as_double<E>(vals + i * stride);
                if (!std::isnan(x)) agg_add(aggs[index[i]], x);
            }
            return;
        }
    }
    const IndexedValues<E> in{index, vals, stride};
    add_pairs(aggs, n_keys, in, n);
}

}  // namespace merovant::keyed

namespace merovant::keyed {

// Several value columns of one dtype, row by row: row i's k values go to
// the k records of key index[i]. The k updates of a row are independent, so
// they overlap where one column after the other would wait on each update
// in turn, and the rows are read once, as they lie in memory, where a walk
// per column would read a row-major table k times. Each record still takes
// its values in input order: the bits of the walk per column.
template <typename E>
void feed_rows(Agg* const* records, int k, const std::int32_t* index, const char* const* bases,
               const std::ptrdiff_t* strides, std::ptrdiff_t n, bool skipna) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int32_t g = index[i];
        for (int j = 0; j < k; ++j) {
            const double x = load_as_double<E>(bases[j] + i * strides[j]);
            if constexpr (kMayBeNaN<E>) {
                if (skipna && std::isnan(x)) continue;
            }
            agg_add(records[j][g], x);
        }
    }
}

}  // namespace merovant::keyed
