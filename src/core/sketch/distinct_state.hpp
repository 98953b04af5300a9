// The distinct-count sketch's kind of the state format
// (docs/state-format.md, "The distinct-count kind"): the common 16-byte
// header, the precision and the mode, the exact set's hashes or the
// registers, and the CRC-32 of all before it. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sketch/distinct_sketch.hpp"

namespace merovant::sketch {

inline constexpr std::uint16_t kDistinctStateKind = 9;
inline constexpr std::uint16_t kDistinctStateVersion = 2;  // the format's version of the kinds with a checksum

// The state of s, checksum included.
std::vector<unsigned char> encode_distinct(const DistinctSketch& s);

// The sketch of a state, after every check: the header, the length, the
// checksum, the precision and mode, an exact set sorted without repeats and
// within its limit, registers within their range and more hashes than the
// exact limit behind them (at least one register set). False with *error
// saying what is wrong.
bool decode_distinct(const unsigned char* data, std::size_t len, DistinctSketch* out, std::string* error);

}  // namespace merovant::sketch
