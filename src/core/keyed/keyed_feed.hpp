// Value columns into the records of their keys: row i's value goes to the
// record of key ids(i) through agg_add, in input order, so each key's record
// takes its values exactly as a single stream fed them in order would. The
// single-column walk is the grouped table's own loop (core/grouped_loop.hpp).
//
// The record of a row comes from an index source: the key table's index
// per row (RowIndex), or a dictionary code per row (CodeSlot), which spares
// writing and reading an index per row.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/accumulator.hpp"
#include "core/element_load.hpp"
#include "core/grouped_loop.hpp"
#include "core/keyed/key_input.hpp"

namespace merovant::keyed {

struct RowIndex {
    const std::int32_t* index;
    std::int32_t operator()(std::ptrdiff_t i) const noexcept { return index[i]; }
};

// Codes of type C, checked to be below the dictionary's size, as slots of
// a table of the dictionary's records: slot 0 the missing key's (a negative
// code), slot c + 1 category c's. The caller moves the keys' records into
// their slots and back after the walk: the same records, updated in the same
// order, at other addresses, so the bits are those of a walk by key index,
// at the speed of a walk by code.
template <typename C>
struct CodeSlot {
    const char* codes;
    std::ptrdiff_t stride;
    std::int32_t operator()(std::ptrdiff_t i) const noexcept {
        C c;
        std::memcpy(&c, codes + i * stride, sizeof c);
        const auto code = static_cast<std::int64_t>(c);
        return static_cast<std::int32_t>(code < 0 ? 0 : code + 1);
    }
};

// Calls f.template operator()<C>() with the integer type of dictionary
// codes (bool never comes here: it runs as int8).
template <typename F>
void visit_code_type(IntType t, F&& f) {
    switch (t) {
        case IntType::I8: f.template operator()<std::int8_t>(); return;
        case IntType::I16: f.template operator()<std::int16_t>(); return;
        case IntType::I32: f.template operator()<std::int32_t>(); return;
        case IntType::I64: f.template operator()<std::int64_t>(); return;
        case IntType::U8: f.template operator()<std::uint8_t>(); return;
        case IntType::U16: f.template operator()<std::uint16_t>(); return;
        case IntType::U32: f.template operator()<std::uint32_t>(); return;
        case IntType::U64: f.template operator()<std::uint64_t>(); return;
        case IntType::Bool: break;
    }
    f.template operator()<std::int8_t>();
}

template <typename E, typename Ids>
struct KeyedValues {
    Ids ids;
    const char* val_base;
    std::ptrdiff_t val_stride;

    std::int64_t id(std::ptrdiff_t i) const noexcept { return ids(i); }
    double value(std::ptrdiff_t i) const noexcept { return load_as_double<E>(val_base + i * val_stride); }
};

// One value column. Every id is below n_keys (the key table made them).
template <typename E, typename Ids>
void feed_column(Agg* aggs, std::int64_t n_keys, const Ids& ids, const char* vals, std::ptrdiff_t stride,
                 std::ptrdiff_t n, bool skipna) noexcept {
    if constexpr (kMayBeNaN<E>) {
        if (skipna) {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double x = load_as_double<E>(vals + i * stride);
                if (!std::isnan(x)) agg_add(aggs[ids(i)], x);
            }
            return;
        }
    }
    const KeyedValues<E, Ids> in{ids, vals, stride};
    add_pairs(aggs, n_keys, in, n);
}

// Several value columns of one dtype, row by row: row i's k values go to
// the k records of its key. The k updates of a row are independent, so they
// overlap where one column after the other would wait on each update in
// turn, and the rows are read once, as they lie in memory, where a walk per
// column would read a row-major table k times. Each record still takes its
// values in input order: the bits of the walk per column.
template <typename E, typename Ids>
void feed_rows(Agg* const* records, int k, const Ids& ids, const char* const* bases, const std::ptrdiff_t* strides,
               std::ptrdiff_t n, bool skipna) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int32_t g = ids(i);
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
