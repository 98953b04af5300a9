// The order-free records as bytes (docs/state-format.md, "Order-free
// kinds"): the header of every state (core/state_header.hpp), then per
// record six 8-byte fields and the two sums as their nonzero 32-bit digits,
// little-endian, whatever a record's form in memory, then the CRC-32 trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exact/exact_record.hpp"
#include "core/state_header.hpp"

namespace merovant::exact {

// Appends the state of n records to out, checksum included (normalises
// their full sums). kind is StateKind::ExactStream (n = 1) or ExactGrouped.
// Both forms write the one form of their values, the full form's digits.
void encode_exact(StateKind kind, ExactRecord* records, std::int64_t n, std::vector<unsigned char>& out);

// Checks the header and checksum of data[0, len) through the front, for an
// order-free state of a kind in [first, last]: true with *header set (its
// record count is what decode_exact needs room for), else false with *error.
bool read_exact_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error,
                       StateKind first = StateKind::ExactStream, StateKind last = StateKind::ExactGrouped);

// Decodes and checks all records of a state whose header read_exact_header
// gave into out (header.records of them, in either form: each as compact as
// what the state shows allows; give their full forms back with
// records_release); false with *error naming the record and what is wrong.
// Throws bad_alloc when there is no memory for a full form.
bool decode_exact(const unsigned char* data, std::size_t len, const StateHeader& header, ExactRecord* out,
                  std::string* error);

// Whether two records hold the same state, whatever their forms (the
// scratch vectors are reused from call to call).
bool records_equal(const ExactRecord& a, const ExactRecord& b, std::vector<unsigned char>& scratch_a,
                   std::vector<unsigned char>& scratch_b);

}  // namespace merovant::exact
