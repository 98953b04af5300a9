// The order-free records as bytes (docs/state-format.md, "Order-free
// kinds"): the 16-byte header of every state, then per record six 8-byte
// fields and the two sums as their nonzero 32-bit digits, little-endian,
// whatever a record's form in memory.
// The CRC-32 trailer is written and checked by the Python layer (zlib).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exact/exact_record.hpp"

namespace merovant::exact {

inline constexpr std::uint16_t kExactStreamKind = 4;
inline constexpr std::uint16_t kExactGroupedKind = 5;
inline constexpr std::uint16_t kExactVersion = 2;  // as the other kinds: version 2 ends in a CRC-32
inline constexpr std::int64_t kMaxExactRecords = 2147483647;

// Appends the state of n records to out (normalises their full sums). Both
// forms write the one form of their values, the full form's digits.
void encode_exact(std::uint16_t kind, ExactRecord* records, std::int64_t n, std::vector<unsigned char>& out);

// The kind and record count of data (the trailer excluded), or false with
// *error set.
bool read_exact_header(const unsigned char* data, std::size_t len, std::uint16_t* kind, std::int64_t* n,
                       std::string* error);

// Decodes and checks all n records into out (n of them, in either form:
// each as compact as what the state shows allows; give their full forms
// back with records_release); false with *error naming the record and what
// is wrong. Throws bad_alloc when there is no memory for a full form.
bool decode_exact(const unsigned char* data, std::size_t len, ExactRecord* out, std::int64_t n, std::string* error);

// Whether two records hold the same state, whatever their forms (the
// scratch vectors are reused from call to call).
bool records_equal(const ExactRecord& a, const ExactRecord& b, std::vector<unsigned char>& scratch_a,
                   std::vector<unsigned char>& scratch_b);

}  // namespace merovant::exact
