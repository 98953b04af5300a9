#include "core/sketch/quantile_index.hpp"

#include <cmath>

namespace merovant::sketch {
namespace {

constexpr std::uint32_t kFractionBits = 30;
constexpr std::uint64_t kUnit = std::uint64_t{1} << kFractionBits;

// ln((1 + a) / (1 - a)) = 2 atanh(a) by its series, in plain double
// arithmetic (no libm, so the same everywhere).
double log_gamma(double a) noexcept {
    double term = a, sum = 0, a2 = a * a;
    for (int k = 1; k < 200; k += 2) {
        sum += term / k;
        term *= a2;
    }
    return 2 * sum;
}

// Whether every bucket of K per binade is at most alpha' wide: B - A <=
// alpha' (A + B) (see the header).
bool passes(const BucketMap& map, double alpha) noexcept {
    const double bound = alpha * (1 - 0x1p-30);
    std::uint64_t a = kUnit + map.binade_floor(0);
    for (std::uint32_t j = 0; j < map.per_binade; ++j) {
        const std::uint64_t b = kUnit + map.binade_floor(j + 1);
        if (b <= a) return false;  // an empty bucket: K is too large for 30 bits
        if (static_cast<double>(b - a) > bound * static_cast<double>(a + b)) return false;
        a = b;
    }
    return true;
}

BucketMap with_counts(std::uint32_t k, std::uint32_t c) noexcept {
    const std::uint32_t s = ((53 - c) << c) - 1;
    return BucketMap{k, c, s, s + 2046 * k};
}

}  // namespace

std::uint32_t BucketMap::binade_floor(std::uint32_t j) const noexcept {
    if (j == 0) return 0;
    if (j >= per_binade) return static_cast<std::uint32_t>(kUnit);
    // The least f with in_binade(f) >= j; in_binade is nondecreasing.
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(kUnit - 1);
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (in_binade(mid) >= j) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

BucketMap::Bucket BucketMap::bucket(std::uint32_t index) const noexcept {
    if (index < subnormals) {
        // The inverse of subnormal_index: the integers [a, a + w).
        const std::uint64_t r = std::uint64_t{index} + 1;
        std::uint64_t a = r, w = 1;
        if (r >= (std::uint64_t{1} << sub_bits)) {
            const std::uint64_t t = (r >> sub_bits) - 1;
            a = (r - (t << sub_bits)) << t;
            w = std::uint64_t{1} << t;
        }
        const double tiny = 0x1p-1074;
        return Bucket{static_cast<double>(a) * tiny, static_cast<double>(a + w) * tiny,
                      static_cast<double>(a + w / 2) * tiny};
    }
    const std::uint32_t n = index - subnormals;
    const int e = static_cast<int>(n / per_binade) + 1 - 1023 - static_cast<int>(kFractionBits);
    const std::uint32_t j = n % per_binade;
    const std::uint64_t a = kUnit + binade_floor(j), b = kUnit + binade_floor(j + 1);
    // 2ab < 2^63: exact; one rounding each for it and the quotient.
    const double v = static_cast<double>(2 * a * b) / static_cast<double>(a + b);
    return Bucket{std::ldexp(static_cast<double>(a), e), std::ldexp(static_cast<double>(b), e), std::ldexp(v, e)};
}

BucketMap bucket_map(double alpha) noexcept {
    std::uint32_t c = 0;
    while (std::ldexp(1.0, -static_cast<int>(c) - 1) > alpha) ++c;
    // Start a little below the estimate, where no K passes, so that the
    // search finds the least K that does whatever the estimate's last bits.
    const double estimate = 0.75 / log_gamma(alpha) * 0.98;
    auto k = static_cast<std::uint32_t>(estimate < 1 ? 1 : estimate);
    while (!passes(with_counts(k, c), alpha)) ++k;
    return with_counts(k, c);
}

}  // namespace merovant::sketch
