// The distinct-count sketch's kind of the state format (kind 9,
// docs/state-format.md): the common 16-byte header, the precision and the mode, the exact set's hashes or the
// registers, and the CRC-32 of all before it. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sketch/distinct_sketch.hpp"

namespace merovant::sketch {

// The state of s, checksum included.
std::vector<unsigned char> encode_distinct(const DistinctSketch& s);

// The front's checks of a state of this kind (core/state_header.hpp): the
// magic, the kind, its version, the count 1, the length, the checksum.
// False with *error saying what is wrong.
bool read_distinct_header(const unsigned char* data, std::size_t len, std::string* error);

// The sketch of a state whose header read_distinct_header accepted, after
// the checks of its own: the precision and mode, the reserved bytes, an
// exact set sorted without repeats and within its limit, registers within
// their range and not all zero. False with *error saying what is wrong.
bool decode_distinct(const unsigned char* data, std::size_t len, DistinctSketch* out, std::string* error);

}  // namespace merovant::sketch
