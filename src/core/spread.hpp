// The variance and standard deviation of a record with a chosen divisor:
// count - ddof (delta degrees of freedom, as NumPy and pandas name it). ddof 0
// is the record's own read-out, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/accumulator.hpp"

namespace merovant {

// For a non-empty record. With count - ddof <= 0 there is no such estimate:
// NaN for both, as pandas reports it.
inline Spread spread_with_ddof(const Agg& a, std::int64_t ddof) noexcept {
    if (ddof == 0) return agg_spread(a);
    if (a.count - ddof <= 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Spread{nan, nan};
    }
    double var = a.m2 / static_cast<double>(a.count - ddof);
    if (var < 0.0) var = 0.0;
    return Spread{var, std::sqrt(var)};
}

}  // namespace merovant
