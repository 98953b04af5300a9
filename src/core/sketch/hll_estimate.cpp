#include "core/sketch/hll_estimate.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace merovant::sketch {
namespace {

// sigma(x) = x + sum_{k>=1} x^(2^k) 2^(k-1), for the registers still zero.
double sigma(double x) noexcept {
    if (x == 1.0) return std::numeric_limits<double>::infinity();
    double y = 1.0;
    double z = x;
    for (;;) {
        x *= x;
        const double before = z;
        z += x * y;
        y += y;
        if (z == before) return z;
    }
}

// tau(x) = (1 - x - sum_{k>=1} (1 - x^(2^-k))^2 2^-k) / 3, for the registers
// at the largest rank.
double tau(double x) noexcept {
    if (x == 0.0 || x == 1.0) return 0.0;
    double y = 1.0;
    double z = 1.0 - x;
    for (;;) {
        x = std::sqrt(x);
        const double before = z;
        y *= 0.5;
        z -= (1.0 - x) * (1.0 - x) * y;
        if (z == before) return z / 3.0;
    }
}

}  // namespace

double hll_estimate(const std::uint8_t* registers, int precision) noexcept {
    const std::size_t m = std::size_t{1} << precision;
    const int q = 64 - precision;
    // How many registers hold each value 0 .. q + 1.
    std::int64_t counts[66] = {};
    for (std::size_t i = 0; i < m; ++i) ++counts[registers[i]];
    const double md = static_cast<double>(m);
    double z = md * tau(1.0 - static_cast<double>(counts[q + 1]) / md);
    for (int k = q; k >= 1; --k) z = 0.5 * (z + static_cast<double>(counts[k]));
    z += md * sigma(static_cast<double>(counts[0]) / md);
    // alpha_inf = 1 / (2 ln 2)
    constexpr double kAlphaInf = 0.72134752044448170368;
    return kAlphaInf * md * md / z;
}

}  // namespace merovant::sketch
