// The distinct-count sketches' kinds of the state format (docs/state-format.md):
// kind 9 one sketch, kind 10 a sketch per group. The common 16-byte header
// (its count: the sketches), the precision they share, then each sketch:
// its mode, its item count and its exact set's hashes or its registers;
// last the CRC-32 of all before it. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sketch/distinct_sketch.hpp"
#include "core/state_header.hpp"

namespace merovant::sketch {

// The state of n sketches of one precision (kind Distinct: n is 1),
// checksum included.
std::vector<unsigned char> encode_distinct(StateKind kind, const DistinctSketch* sketches, std::size_t n);

// The front's checks of a state of `kind` (core/state_header.hpp): the
// magic, the kind, its version, its count, the length, the checksum. True
// with *count set to the sketches it holds; false with *error saying what
// is wrong.
bool read_distinct_header(const unsigned char* data, std::size_t len, StateKind kind, std::int64_t* count,
                          std::string* error);

// The *count sketches of a state whose header read_distinct_header
// accepted, into out (count of them), after the checks of their own: the
// precision, the reserved bytes, each sketch's mode, an exact set sorted
// without repeats and within its limit, registers within their range and
// not all zero, and nothing after the last. False with *error saying what
// is wrong (naming the sketch, for groups).
bool decode_distinct(const unsigned char* data, std::size_t len, StateKind kind, std::int64_t count,
                     DistinctSketch* out, std::string* error);

}  // namespace merovant::sketch
