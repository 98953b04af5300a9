// An exact fixed-point sum over a whole range of binary exponents: the value
// is sum(w[i] * 2^(32*i + kLow)) in plain integers, so adding, merging and
// splitting in any order give the same words. Each word holds a signed digit
// of 32 bits plus a deferred carry: a word can take 2^31 additions of a
// 32-bit digit before it could overflow, and normalize() propagates the
// carries long before that (see kAddsBeforeNormalize).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/exact/wide_multiply.hpp"

namespace merovant::exact {

// Additions between normalisations: each adds less than 2^32 to a word (in
// magnitude), and a normalised word is below 2^32, so 2^30 of them keep
// every word far inside int64.
inline constexpr std::int64_t kAddsBeforeNormalize = std::int64_t{1} << 30;

template <int kWords, int kLow>
struct FixedSum {
    static_assert(kLow % 32 == 0);
    static constexpr int words = kWords;
    static constexpr int low = kLow;

    std::int64_t w[kWords];

    void clear() noexcept { std::memset(w, 0, sizeof w); }

    // Adds (or, with negative, subtracts) the 128-bit magnitude m times
    // 2^exp. exp >= kLow, and the value fits the top word's range.
    void add(U128 m, int exp, bool negative) noexcept {
        const int p = exp - kLow;
        const int k = p >> 5;
        const int s = p & 31;
        // m << s in five 32-bit digits (m < 2^128, s < 32: 160 bits).
        const std::uint64_t lo = m.lo, hi = m.hi;
        std::uint64_t d[5];
        const std::uint64_t lo_s = lo << s;
        const std::uint64_t mid = s ? (hi << s) | (lo >> (64 - s)) : hi;
        const std::uint64_t top = s ? hi >> (64 - s) : 0;
        d[0] = lo_s & 0xffffffffu;
        d[1] = lo_s >> 32;
        d[2] = mid & 0xffffffffu;
        d[3] = mid >> 32;
        d[4] = top;
        const int n = kWords - k < 5 ? kWords - k : 5;
        if (negative) {
            for (int i = 0; i < n; ++i) w[k + i] -= static_cast<std::int64_t>(d[i]);
        } else {
            for (int i = 0; i < n; ++i) w[k + i] += static_cast<std::int64_t>(d[i]);
        }
    }

    // Adds a signed 64-bit integer times 2^exp (the flush of a bin).
    void add_int(std::int64_t v, int exp) noexcept {
        if (v == 0) return;
        const bool negative = v < 0;
        const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        add(U128{mag, 0}, exp, negative);
    }

    void merge(const FixedSum& o) noexcept {
        for (int i = 0; i < kWords; ++i) w[i] += o.w[i];
    }

    // Carries propagated upwards: every word but the top one in [0, 2^32),
    // the top word holding the sign and the rest. The value is unchanged.
    void normalize() noexcept {
        std::int64_t carry = 0;
        for (int i = 0; i < kWords - 1; ++i) {
            const std::int64_t v = w[i] + carry;
            carry = v >> 32;  // arithmetic shift: floor division by 2^32
            w[i] = v - carry * (std::int64_t{1} << 32);
        }
        w[kWords - 1] += carry;
    }

    bool is_zero() const noexcept {
        for (int i = 0; i < kWords; ++i)
            if (w[i] != 0) return false;
        return true;
    }
};

}  // namespace merovant::exact
