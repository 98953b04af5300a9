// The loops of the order-free types over raw memory: n doubles `stride`
// bytes apart, and (id, value) pairs. Pure C++: callers release the
// interpreter lock around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exact/exact_record.hpp"

namespace merovant::exact {

// One stream: values binned by exponent within blocks, so that a value
// costs a few integer adds; the bins go into the record's sums once per
// block. With skip_nan, NaN values are left out (not counted).
void add_stream(ExactRecord& r, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_nan) noexcept;

// Pairs into records[id]: the ids are int64, already checked to lie in
// [0, n_records).
void add_pairs(ExactRecord* records, const char* ids, std::ptrdiff_t id_stride, const char* vals,
               std::ptrdiff_t val_stride, std::ptrdiff_t n, bool skip_nan) noexcept;

// The position of the first id outside [0, n_records), or n.
std::ptrdiff_t first_bad_id(const char* ids, std::ptrdiff_t id_stride, std::ptrdiff_t n,
                            std::int64_t n_records) noexcept;

}  // namespace merovant::exact
