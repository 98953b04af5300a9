// The seven statistics every read-out reports, by name, in the order each
// read-out inserts them (the NaN of one without a value: core/accumulator.hpp).
#pragma once

#include <iterator>

namespace merovant {

inline constexpr const char* kStatNames[] = {"count", "sum", "mean", "min", "max", "var", "std"};
inline constexpr int kStatCount = static_cast<int>(std::size(kStatNames));

}  // namespace merovant
