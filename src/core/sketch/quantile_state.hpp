// The state of a quantile sketch (docs/state-format.md): the front's header
// (core/state_header.hpp), alpha, the fixed fields, each sign's nonzero buckets as
// varint (index step, count) pairs in index order, and the CRC-32 trailer.
// A function of the sketch's multiset alone, whatever form its stores took.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/sketch/quantile_sketch.hpp"

namespace merovant::sketch {

std::vector<unsigned char> encode_quantile(const QuantileSketch& s);

// Checks everything (the front, the checksum, alpha, every bucket, the
// counts and the extremes against the buckets); true with *out set, else
// false with *error saying what is wrong.
bool decode_quantile(const unsigned char* data, std::size_t len, QuantileSketch* out, std::string* error);

// The same for a sketch per group (all of one alpha): alpha once, then each
// group's fields and buckets.
std::vector<unsigned char> encode_grouped_quantile(const std::vector<QuantileSketch>& groups);
bool decode_grouped_quantile(const unsigned char* data, std::size_t len, std::vector<QuantileSketch>* out,
                             std::string* error);

}  // namespace merovant::sketch
