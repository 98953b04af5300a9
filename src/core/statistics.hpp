// The seven statistics every read-out reports: their names, in the order each
// read-out inserts them, and the NaN a statistic without a value reads as.
#pragma once

#include <bit>
#include <cstdint>
#include <iterator>

namespace merovant {

inline constexpr const char* kStatNames[] = {"count", "sum", "mean", "min", "max", "var", "std"};
inline constexpr int kStatCount = static_cast<int>(std::size(kStatNames));

// compat: the quiet NaN with the sign bit clear, as float("nan") gives it.
inline constexpr double kNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});

}  // namespace merovant
