// The order-free records as bytes (docs/state-format.md, "Order-free
// kinds"): the 16-byte header of every state, then per record six 8-byte
// fields and the two sums as their nonzero 32-bit digits, little-endian.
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

// Appends the state of n records to out (normalises their sums).
void encode_exact(std::uint16_t kind, ExactRecord* records, std::int64_t n, std::vector<unsigned char>& out);

// The kind and record count of data (the trailer excluded), or false with
// *error set.
bool read_exact_header(const unsigned char* data, std::size_t len, std::uint16_t* kind, std::int64_t* n,
                       std::string* error);

// Decodes and checks all n records into out (n of them); false with *error
// naming the record and what is wrong.
bool decode_exact(const unsigned char* data, std::size_t len, ExactRecord* out, std::int64_t n, std::string* error);

}  // namespace merovant::exact
