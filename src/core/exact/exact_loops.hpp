// The loops of the order-free types over raw memory: n doubles `stride`
// bytes apart, and (id, value) pairs. Pure C++: callers release the
// interpreter lock around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exact/exact_record.hpp"

namespace merovant::exact {

// The span of the nonzero finite values among n doubles from their
// exponents alone: a superset of each one's bits.
Span exponent_span(const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept;

// One stream: values binned by exponent within blocks, so that a value
// costs a few integer adds; the bins go into the record's sums once per
// block. With skip_nan, NaN values are left out (not counted). A compact
// record that the values take past the compact span needs room set aside.
void add_stream(ExactRecord& r, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_nan) noexcept;

// The pairs whose id lies in [lo, hi) into records[id]; the ids are int64,
// already checked to lie in the table. Since a record does not depend on
// the order of its values, threads may each take a range of ids over the
// same pairs and give the bits of one thread. Small ranges gather their
// values by group first and feed them through add_stream's bins. Records
// go to the full form as add_stream's do.
void add_pairs(ExactRecord* records, std::int64_t lo, std::int64_t hi, const char* ids, std::ptrdiff_t id_stride,
               const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, bool skip_nan) noexcept;

// The position of the first id outside [0, n_records), or n.
std::ptrdiff_t first_bad_id(const char* ids, std::ptrdiff_t id_stride, std::ptrdiff_t n,
                            std::int64_t n_records) noexcept;

}  // namespace merovant::exact
