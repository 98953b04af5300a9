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
