// The bucket of a double in a quantile sketch, from its bits alone: integer
// arithmetic only, so every platform gives every value the same bucket.
//
// A positive finite double x = 2^(E-1023) * (1 + m / 2^52) (E >= 1) goes to
// bucket S + (E - 1) * K + j(m), where j, the bucket inside the binade, is
// floor(K * p(f)) for f = m / 2^52 cut to 30 bits and the fixed polynomial
// p(f) = f * (4 - f) / 3, an approximation of log2(1 + f) with p(0) = 0 and
// p(1) = 1. Subnormals (E = 0) go to the S buckets below: x = u * 2^-1074,
// u's top c + 1 bits (all of u when it is shorter) name its bucket, so the
// bucket holds the integers [a, a + w) with w = 2^t <= a / 2^c.
//
// Why every bucket's representative v is within alpha of each value in it:
//   - A normal bucket holds the values 2^e * [A, B) / 2^30, A and B the
//     integers 2^30 + L_j, 2^30 + L_(j+1) (L_j the least 30-bit f with
//     j(f) >= j; j depends on f only, so one binade checks them all). Its
//     representative v = 2AB / (A + B) (the harmonic mean) is off by
//     (v - A) / A = (B - v) / B = (B - A) / (A + B) at either end, and by
//     less inside. K is the least bucket count, from the analytic estimate
//     K ~ (3/4) / ln gamma (p'(f) (1 + f) >= 4/3 on [0, 1], so a bucket is
//     at most 3 / (4K) wide in log), for which every one of the K buckets
//     passes (B - A) <= alpha' (A + B) with alpha' = alpha (1 - 2^-30):
//     choose_bucket_count checks each bucket. The margin covers the two
//     roundings of v (2^-52 relative at most; alpha >= 1e-5 makes
//     alpha 2^-30 > 2^-47).
//   - A subnormal bucket's representative is the integer a + floor(w / 2),
//     an exact subnormal, off by at most w / 2 <= a / 2^(c+1) <= alpha a; c
//     is the least with 2^-(c+1) <= alpha (buckets of one value below 2^c).
// tests/sketch/test_quantile_index.py checks all of it bucket by bucket.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace merovant::sketch {

inline constexpr double kMinAlpha = 1e-5;
inline constexpr double kMaxAlpha = 0.5;
inline constexpr double kDefaultAlpha = 0.01;

// Buckets per normal binade (K) and the subnormals' resolution (c), both
// functions of alpha alone.
struct BucketMap {
    std::uint32_t per_binade;   // K
    std::uint32_t sub_bits;     // c
    std::uint32_t subnormals;   // S: the buckets of the subnormals, below the normal ones
    std::uint32_t buckets;      // S + 2046 K: every positive finite double

    // j(f30) for the top 30 bits of a significand's fraction.
    std::uint32_t in_binade(std::uint32_t f30) const noexcept {
        const std::uint64_t f = f30;
        const std::uint64_t q = f * ((std::uint64_t{1} << 32) - f);  // f (4 - f) 2^60, below 3 * 2^60
        return static_cast<std::uint32_t>(((per_binade * (q >> 28)) >> 32) / 3);
    }

    // The bucket of a positive finite double's bits (the sign bit clear).
    std::uint32_t index(std::uint64_t bits) const noexcept {
        const auto e = static_cast<std::uint32_t>(bits >> 52);
        const std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
        if (e != 0) [[likely]]
            return subnormals + (e - 1) * per_binade + in_binade(static_cast<std::uint32_t>(m >> 22));
        return subnormal_index(m);
    }

    std::uint32_t subnormal_index(std::uint64_t u) const noexcept {
        const int k = 63 - std::countl_zero(u);
        if (k < static_cast<int>(sub_bits)) return static_cast<std::uint32_t>(u - 1);
        const int t = k - static_cast<int>(sub_bits);
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(t) << sub_bits) + (u >> t) - 1);
    }

    // The least 30-bit fraction in bucket j of a binade (j = K gives 2^30).
    std::uint32_t binade_floor(std::uint32_t j) const noexcept;

    // A bucket's values lie in [lower, upper); the read-outs return value.
    struct Bucket {
        double lower, upper, value;
    };
    Bucket bucket(std::uint32_t index) const noexcept;
};

// The map of alpha (kMinAlpha <= alpha <= kMaxAlpha): the least K whose
// every bucket passes the bound above.
BucketMap bucket_map(double alpha) noexcept;

inline std::uint64_t bits_of(double x) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) noexcept {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace merovant::sketch
