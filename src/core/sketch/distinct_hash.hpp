// The hash of a value for the distinct-count sketch: fixed, the same in
// every process and on every machine (unlike the key table's, which is keyed
// per process), so that sketches made anywhere merge. Each value is first
// made canonical, so that values Python calls equal hash alike:
//
//   numbers   an integral value of magnitude below 2^127 (any integer dtype,
//             bool as 0 and 1, and every integral float, -0.0 included) as
//             its 16-byte two's complement, little-endian; any other double
//             (fractions, infinities, integral ones beyond 2^127) as its 8
//             bytes; every NaN as the one quiet NaN; XXH3-64, seed 1
//   text      its UTF-8 bytes, XXH3-64, seed 0 (fixed_text_hash)
//   bytes     the bytes, XXH3-64, seed 4
//   datetimes the instant in nanoseconds from the epoch (ticks times the
//             unit, exact in 128 bits) as 16 bytes, XXH3-64, seed 2;
//             durations the same with seed 3
//   missing   (NaN, NaT, None, a null) one value, the hash of NaN
//
// The seeds keep the kinds of value apart: the text "1" and the number 1 are
// two values. Being fixed, the hash can be aimed at: someone who chooses the
// input can make many values share registers (an estimate too low) or pick
// values of high rank (too high). The sketch's memory and time stay bounded
// whatever the input.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/exact/wide_multiply.hpp"
#include "core/keyed/key_hash.hpp"

namespace merovant::sketch {

inline constexpr std::uint64_t kTextSeed = 0;
inline constexpr std::uint64_t kNumberSeed = 1;
inline constexpr std::uint64_t kDatetimeSeed = 2;
inline constexpr std::uint64_t kDurationSeed = 3;
inline constexpr std::uint64_t kBytesSeed = 4;

inline constexpr std::uint64_t kCanonicalNaN = 0x7ff8000000000000ULL;

namespace hash_detail {

inline void put_u64(unsigned char* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace hash_detail

// A 128-bit two's complement integer (lo, hi) under `seed`.
inline std::uint64_t hash_int128(std::uint64_t lo, std::uint64_t hi, std::uint64_t seed) noexcept {
    unsigned char b[16];
    hash_detail::put_u64(b, lo);
    hash_detail::put_u64(b + 8, hi);
    return XXH3_64bits_withSeed(b, sizeof b, seed);
}

inline std::uint64_t hash_number_int(std::int64_t v) noexcept {
    return hash_int128(static_cast<std::uint64_t>(v), v < 0 ? ~std::uint64_t{0} : 0, kNumberSeed);
}

inline std::uint64_t hash_number_uint(std::uint64_t v) noexcept { return hash_int128(v, 0, kNumberSeed); }

inline std::uint64_t hash_double_bits(std::uint64_t bits) noexcept {
    unsigned char b[8];
    hash_detail::put_u64(b, bits);
    return XXH3_64bits_withSeed(b, sizeof b, kNumberSeed);
}

inline std::uint64_t hash_missing() noexcept { return hash_double_bits(kCanonicalNaN); }

inline std::uint64_t hash_number(double x) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    if (x != x) return hash_double_bits(kCanonicalNaN);
    if (x == 0.0) return hash_number_int(0);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    // Infinities and subnormals (never integral, zero aside) by their bits.
    if (biased == 0x7ff || biased == 0) return hash_double_bits(bits);
    const std::uint64_t mant = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int e = biased - 1075;  // |x| = mant * 2^e
    std::uint64_t lo = 0, hi = 0;
    if (e < 0) {
        if (e < -52 || (mant & ((std::uint64_t{1} << -e) - 1)) != 0) return hash_double_bits(bits);
        lo = mant >> -e;
    } else if (e <= 74) {  // mant * 2^e < 2^127
        lo = e < 64 ? mant << e : 0;
        hi = e == 0 ? 0 : (e < 64 ? mant >> (64 - e) : mant << (e - 64));
    } else {
        return hash_double_bits(bits);
    }
    if (bits >> 63) {  // two's complement negation
        lo = ~lo + 1;
        hi = ~hi + (lo == 0 ? 1 : 0);
    }
    return hash_int128(lo, hi, kNumberSeed);
}

// `ticks` of a time unit of `unit_ns` nanoseconds (1 for ns ... 86,400 * 10^9
// for days), as the instant in nanoseconds: exact in 128 bits.
inline std::uint64_t hash_time(std::int64_t ticks, std::uint64_t unit_ns, std::uint64_t seed) noexcept {
    const bool negative = ticks < 0;
    const std::uint64_t mag = negative ? ~static_cast<std::uint64_t>(ticks) + 1 : static_cast<std::uint64_t>(ticks);
    exact::U128 p = exact::multiply_wide(mag, unit_ns);
    if (negative) {
        p.lo = ~p.lo + 1;
        p.hi = ~p.hi + (p.lo == 0 ? 1 : 0);
    }
    return hash_int128(p.lo, p.hi, seed);
}

inline std::uint64_t hash_text(const char* p, std::size_t n) noexcept { return keyed::fixed_text_hash(p, n); }

inline std::uint64_t hash_bytes(const char* p, std::size_t n) noexcept {
    return XXH3_64bits_withSeed(p, n, kBytesSeed);
}

}  // namespace merovant::sketch
