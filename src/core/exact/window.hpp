// A window of N 64-bit words holding an integer in two's complement, the
// inline sums of a compact record: a sum in units of 2^base, where base is
// the lowest bit any of its terms can have. Carries run through at once (no
// deferred carries), so a window's words are its value's one form.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/exact/wide_multiply.hpp"

namespace merovant::exact {

template <int N>
inline void window_clear(std::uint64_t (&w)[N]) noexcept {
    std::memset(w, 0, sizeof w);
}

template <int N>
inline bool window_negative(const std::uint64_t (&w)[N]) noexcept {
    return (w[N - 1] >> 63) != 0;
}

template <int N>
inline bool window_is_zero(const std::uint64_t (&w)[N]) noexcept {
    std::uint64_t any = 0;
    for (int i = 0; i < N; ++i) any |= w[i];
    return any == 0;
}

// w = -w (two's complement).
template <int N>
inline void window_negate(std::uint64_t (&w)[N]) noexcept {
    std::uint64_t carry = 1;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t v = ~w[i] + carry;
        carry = carry && v == 0;
        w[i] = v;
    }
}

// Adds (or subtracts) mag * 2^offset, offset >= 0. The caller guarantees the
// result fits; bits of the addend above the window are zero then.
template <int N>
inline void window_add(std::uint64_t (&w)[N], U128 mag, int offset, bool negative) noexcept {
    assert(offset >= 0);
    const int k = offset >> 6;
    const int s = offset & 63;
    std::uint64_t d[3];
    d[0] = mag.lo << s;
    d[1] = s ? (mag.hi << s) | (mag.lo >> (64 - s)) : mag.hi;
    d[2] = s ? mag.hi >> (64 - s) : 0;
    std::uint64_t carry = 0;
    if (negative) {
        for (int i = k; i < N; ++i) {
            const std::uint64_t a = i - k < 3 ? d[i - k] : 0;
            if (i - k >= 3 && carry == 0) break;
            const std::uint64_t v = w[i] - a;
            const std::uint64_t borrow = (w[i] < a) | (v < carry);
            w[i] = v - carry;
            carry = borrow;
        }
    } else {
        for (int i = k; i < N; ++i) {
            const std::uint64_t a = i - k < 3 ? d[i - k] : 0;
            if (i - k >= 3 && carry == 0) break;
            const std::uint64_t v = w[i] + a;
            const std::uint64_t c = v < a;
            w[i] = v + carry;
            carry = c | (w[i] < v);
        }
    }
}

// w <<= bits (bits >= 0); the caller guarantees that nothing but copies of
// the sign bit falls off the top.
template <int N>
inline void window_shift_left(std::uint64_t (&w)[N], int bits) noexcept {
    const int k = bits >> 6;
    const int s = bits & 63;
    for (int i = N - 1; i >= 0; --i) {
        const std::uint64_t hi = i - k >= 0 ? w[i - k] : 0;
        const std::uint64_t lo = i - k - 1 >= 0 ? w[i - k - 1] : 0;
        w[i] = s ? (hi << s) | (lo >> (64 - s)) : hi;
    }
}

// The window's magnitude into mag (N words) and its sign.
template <int N>
inline bool window_magnitude(const std::uint64_t (&w)[N], std::uint64_t (&mag)[N]) noexcept {
    std::memcpy(mag, w, sizeof mag);
    const bool negative = window_negative(w);
    if (negative) window_negate(mag);
    return negative;
}

}  // namespace merovant::exact
