// The record of the order-free types: the count, the extremes, and the exact
// sums of the finite values and of their squares. Every operation here is
// integer arithmetic or an exact comparison, so a record's value depends
// only on the multiset of values it took, never on their order, on how they
// were split into batches, or on the order of merges.
//
// A record has two forms. The compact one (128 bytes, all of it inline)
// keeps both sums in windows placed at the lowest set bit of any value it
// took; it holds every record whose values' bits, from that lowest bit to
// the top of the largest value, span at most kCompactSpan bits. Past that
// span the sums move to the full form, fixed-point sums over the whole
// double range (FullSums, 1,624 bytes more). The lowest bit, the top and so
// the form are minima and maxima over the values: order-free as well.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "core/exact/fixed_sum.hpp"
#include "core/exact/wide_multiply.hpp"
#include "core/exact/window.hpp"

namespace merovant::exact {

// x = m * 2^e with m < 2^53: e runs from -1074 (subnormals) to 971, so the
// sum of up to 2^62 values stays below 2^1086 and the lowest bit is 2^-1074;
// 68 words of 32 bits from 2^-1088 hold it. Squares run from 2^-2148 to below
// 2^2048 (times 2^62): 134 words from 2^-2176 = (2^-1088)^2.
using ValueSum = FixedSum<68, -1088>;
using SquareSum = FixedSum<134, -2176>;
static_assert(SquareSum::low == 2 * ValueSum::low);

// The largest count a merge may leave, as for the other types.
inline constexpr std::int64_t kMaxCount = std::int64_t{1} << 62;

// The inline windows: the sum in 3 words from 2^lo, the squares in 5 from
// 2^(2 lo). With every value below 2^hi and at most 2^62 of them, the sum
// stays below 2^(hi + 62) (plus its sign) and the squares below
// 2^(2 hi + 62): both fit while hi - lo <= 129.
inline constexpr int kSumWords = 3;
inline constexpr int kSquareWords = 5;
inline constexpr int kCompactSpan = 129;
static_assert(kCompactSpan + 62 + 1 <= 64 * kSumWords);
static_assert(2 * kCompactSpan + 62 <= 64 * kSquareWords);

// The lowest and top bits of a record without a nonzero finite value.
inline constexpr std::int16_t kNoLow = std::numeric_limits<std::int16_t>::max();
inline constexpr std::int16_t kNoHigh = std::numeric_limits<std::int16_t>::min();

// Doubles as integers whose order is the numeric order, with -0.0 below
// +0.0, so that the extremes are a total order and do not depend on which of
// two equal values came first. NaN never gets a key.
inline std::int64_t order_key(std::uint64_t bits) noexcept {
    const auto v = static_cast<std::int64_t>(bits);
    return v ^ ((v >> 63) & std::numeric_limits<std::int64_t>::max());
}
inline double from_order_key(std::int64_t k) noexcept {
    const std::int64_t v = k ^ ((k >> 63) & std::numeric_limits<std::int64_t>::max());
    double x;
    std::memcpy(&x, &v, sizeof x);
    return x;
}
// Below every key and above every key: the empty extremes.
inline constexpr std::int64_t kNoMinimum = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kNoMaximum = std::numeric_limits<std::int64_t>::min();

// The full form's sums, on the heap.
struct FullSums {
    std::int64_t pending;  // additions to the sums since they were normalised
    ValueSum sum;
    SquareSum squares;
};

struct alignas(64) ExactRecord {
    std::int64_t count;  // every value taken, NaN included
    std::int64_t nan_count;
    std::int64_t pos_inf_count;
    std::int64_t neg_inf_count;
    std::int64_t min_key;  // order_key of the smallest non-NaN value, or kNoMinimum
    std::int64_t max_key;  // likewise the largest, or kNoMaximum
    FullSums* full;        // the sums when is_full; else null, or room set aside for them
    std::int16_t lo;       // the lowest set bit of any nonzero finite value, or kNoLow
    std::int16_t hi;       // every such value is below 2^hi; kNoHigh if none
    std::uint8_t is_full;
    std::uint8_t unused[3];
    std::uint64_t sum[kSumWords];          // compact: the sum over 2^lo, two's complement
    std::uint64_t squares[kSquareWords];  // compact: the sum of squares over 2^(2 lo)
};
static_assert(sizeof(ExactRecord) == 128);

inline void record_reset(ExactRecord& r) noexcept {
    std::memset(&r, 0, sizeof r);
    r.min_key = kNoMinimum;
    r.max_key = kNoMaximum;
    r.lo = kNoLow;
    r.hi = kNoHigh;
}

// Gives back the full forms (and room set aside) of n records.
inline void records_release(ExactRecord* r, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        delete r[i].full;
        r[i].full = nullptr;
        r[i].is_full = 0;
    }
}

// The bytes n records take: the records, and the full forms in use or set
// aside.
inline std::int64_t records_bytes(const ExactRecord* r, std::int64_t n) noexcept {
    std::int64_t bytes = n * static_cast<std::int64_t>(sizeof(ExactRecord));
    for (std::int64_t i = 0; i < n; ++i)
        if (r[i].full != nullptr) bytes += static_cast<std::int64_t>(sizeof(FullSums));
    return bytes;
}

// Room for the full form, set aside before a loop that may need it (the
// loops never allocate). False if there is no memory.
inline bool record_reserve(ExactRecord& r) noexcept {
    if (r.full == nullptr) r.full = new (std::nothrow) FullSums;
    return r.full != nullptr;
}

// The bits nonzero finite values can have, lo inclusive, hi exclusive
// (kNoLow/kNoHigh: none).
struct Span {
    int lo = kNoLow;
    int hi = kNoHigh;
    void take(int l, int h) noexcept {
        lo = l < lo ? l : lo;
        hi = h > hi ? h : hi;
    }
    void take(const Span& o) noexcept { take(o.lo, o.hi); }
};

inline bool span_is_compact(int lo, int hi) noexcept { return lo == kNoLow || hi - lo <= kCompactSpan; }

inline void full_normalize(FullSums& f) noexcept {
    f.sum.normalize();
    f.squares.normalize();
    f.pending = 0;
}

inline void note_additions(FullSums& f, std::int64_t n) noexcept {
    f.pending += n;
    if (f.pending >= kAddsBeforeNormalize) full_normalize(f);
}

// A window's value times 2^base into a full sum.
template <int N, typename Sum>
inline void window_into(Sum& s, const std::uint64_t (&w)[N], int base) noexcept {
    std::uint64_t mag[N];
    const bool negative = window_magnitude(w, mag);
    for (int i = 0; i < N; ++i)
        if (mag[i] != 0) s.add(U128{mag[i], 0}, base + 64 * i, negative);
}

// The compact sums into the room set aside (record_reserve).
inline void record_spill(ExactRecord& r) noexcept {
    FullSums& f = *r.full;
    f.sum.clear();
    f.squares.clear();
    f.pending = 0;
    if (r.lo != kNoLow) {
        window_into(f.sum, r.sum, r.lo);
        window_into(f.squares, r.squares, 2 * r.lo);
        note_additions(f, kSumWords + kSquareWords);
    }
    r.is_full = 1;
}

// Takes in that the record's values now have bits in [lo, hi): the windows
// move down to a lower lo, or the sums to the full form past the compact
// span (whose room the caller has set aside).
inline void record_widen(ExactRecord& r, int lo, int hi) noexcept {
    const int new_lo = lo < r.lo ? lo : r.lo;
    const int new_hi = hi > r.hi ? hi : r.hi;
    if (!r.is_full) {
        if (!span_is_compact(new_lo, new_hi)) {
            record_spill(r);
        } else if (new_lo < r.lo && r.lo != kNoLow) {
            window_shift_left(r.sum, r.lo - new_lo);
            window_shift_left(r.squares, 2 * (r.lo - new_lo));
        }
    }
    r.lo = static_cast<std::int16_t>(new_lo);
    r.hi = static_cast<std::int16_t>(new_hi);
}

// Adds mag * 2^exp to a window from 2^base, where exp may lie below base by
// bits of mag that are zero (every term's lowest set bit is >= base).
template <int N>
inline void window_add_at(std::uint64_t (&w)[N], U128 mag, int exp, int base, bool negative) noexcept {
    int offset = exp - base;
    if (offset < 0) {
        const int d = -offset;
        mag = d >= 64 ? U128{mag.hi >> (d - 64), 0} : U128{(mag.lo >> d) | (d ? mag.hi << (64 - d) : 0), mag.hi >> d};
        offset = 0;
    }
    window_add(w, mag, offset, negative);
}

// Adds a term to a widened record's sums: mag * 2^exp to the sum (signed)
// or to the squares.
inline void record_add_sum(ExactRecord& r, U128 mag, int exp, bool negative) noexcept {
    if (r.is_full)
        r.full->sum.add(mag, exp, negative);
    else
        window_add_at(r.sum, mag, exp, r.lo, negative);
}
inline void record_add_square(ExactRecord& r, U128 mag, int exp) noexcept {
    if (r.is_full)
        r.full->squares.add(mag, exp, false);
    else
        window_add_at(r.squares, mag, exp, 2 * r.lo, false);
}
inline void record_note_additions(ExactRecord& r, std::int64_t n) noexcept {
    if (r.is_full) note_additions(*r.full, n);
}

// The bits of a finite double as m * 2^e (m < 2^53), its sign apart.
struct Split {
    std::uint64_t m;
    int e;
};
inline Split split_finite(std::uint64_t bits) noexcept {
    const auto raw = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{raw != 0} << 52);
    return Split{m, (raw != 0 ? raw : 1) - 1075};
}

inline int lowest_bit(std::uint64_t m) noexcept { return std::countr_zero(m); }
inline int bit_length(std::uint64_t m) noexcept { return static_cast<int>(std::bit_width(m)); }

// A NaN or an infinity: counted, and the infinities are extremes.
inline void record_add_special(ExactRecord& r, std::uint64_t bits) noexcept {
    ++r.count;
    if ((bits & ((std::uint64_t{1} << 52) - 1)) != 0) {
        ++r.nan_count;
        return;
    }
    const std::int64_t k = order_key(bits);
    if (bits >> 63)
        ++r.neg_inf_count;
    else
        ++r.pos_inf_count;
    if (k < r.min_key) r.min_key = k;
    if (k > r.max_key) r.max_key = k;
}

inline bool is_special(std::uint64_t bits) noexcept { return ((bits >> 52) & 0x7ff) == 0x7ff; }

// One value. A compact record that this value takes past the compact span
// needs room set aside (record_reserve).
inline void record_add(ExactRecord& r, double x) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (is_special(bits)) {
        record_add_special(r, bits);
        return;
    }
    ++r.count;
    const std::int64_t k = order_key(bits);
    if (k < r.min_key) r.min_key = k;
    if (k > r.max_key) r.max_key = k;
    const Split s = split_finite(bits);
    if (s.m != 0) {
        record_widen(r, s.e + lowest_bit(s.m), s.e + bit_length(s.m));
        record_add_sum(r, U128{s.m, 0}, s.e, (bits >> 63) != 0);
        record_add_square(r, multiply_wide(s.m, s.m), 2 * s.e);
        record_note_additions(r, 2);
    }
}

inline bool record_merge_fits(const ExactRecord& a, const ExactRecord& b) noexcept {
    return a.count <= kMaxCount - b.count;
}

// Whether merging b into a moves a to the full form (so needs room).
inline bool record_merge_spills(const ExactRecord& a, const ExactRecord& b) noexcept {
    if (a.is_full || b.lo == kNoLow) return false;
    return !span_is_compact(b.lo < a.lo ? b.lo : a.lo, b.hi > a.hi ? b.hi : a.hi);
}

// b into a (b may be a). The caller has checked record_merge_fits, and set
// room aside where record_merge_spills. b's full sums are normalised on the
// way: their words change, their values do not.
inline void record_merge(ExactRecord& a, ExactRecord& b) noexcept {
    const ExactRecord src = b;  // b's fields and windows, whatever a becomes
    a.count += src.count;
    a.nan_count += src.nan_count;
    a.pos_inf_count += src.pos_inf_count;
    a.neg_inf_count += src.neg_inf_count;
    if (src.min_key < a.min_key) a.min_key = src.min_key;
    if (src.max_key > a.max_key) a.max_key = src.max_key;
    if (src.lo == kNoLow) return;  // no nonzero finite value: the sums are zero
    record_widen(a, src.lo, src.hi);
    if (a.is_full) {
        FullSums& f = *a.full;
        if (src.is_full) {
            full_normalize(*src.full);
            full_normalize(f);
            f.sum.merge(src.full->sum);
            f.squares.merge(src.full->squares);
            full_normalize(f);
        } else {
            window_into(f.sum, src.sum, src.lo);
            window_into(f.squares, src.squares, 2 * src.lo);
            note_additions(f, kSumWords + kSquareWords);
        }
        return;
    }
    // Both compact, a's windows from a.lo <= src.lo.
    std::uint64_t sum_mag[kSumWords];
    const bool negative = window_magnitude(src.sum, sum_mag);
    for (int i = 0; i < kSumWords; ++i)
        if (sum_mag[i] != 0) window_add(a.sum, U128{sum_mag[i], 0}, src.lo - a.lo + 64 * i, negative);
    std::uint64_t mag[kSquareWords];
    window_magnitude(src.squares, mag);
    for (int i = 0; i < kSquareWords; ++i)
        if (mag[i] != 0) window_add(a.squares, U128{mag[i], 0}, 2 * (src.lo - a.lo) + 64 * i, false);
}

}  // namespace merovant::exact
