// The record of the order-free types: the count, the extremes, and the exact
// sums of the finite values and of their squares. Every operation here is
// integer arithmetic or an exact comparison, so a record's contents depend
// only on the multiset of values it took, never on their order, on how they
// were split into batches, or on the order of merges.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/exact/fixed_sum.hpp"
#include "core/exact/wide_multiply.hpp"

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

struct ExactRecord {
    std::int64_t count;           // every value taken, NaN included
    std::int64_t nan_count;
    std::int64_t pos_inf_count;
    std::int64_t neg_inf_count;
    std::int64_t min_key;         // order_key of the smallest non-NaN value, or kNoMinimum
    std::int64_t max_key;         // likewise the largest, or kNoMaximum
    std::int64_t pending;         // additions to the sums since they were normalised
    std::int64_t reserved;        // keeps the sums 64-byte aligned in a table
    ValueSum sum;                 // of the finite values
    SquareSum squares;            // of their squares
};

inline void record_reset(ExactRecord& r) noexcept {
    std::memset(&r, 0, sizeof r);
    r.min_key = kNoMinimum;
    r.max_key = kNoMaximum;
}

inline void note_additions(ExactRecord& r, std::int64_t n) noexcept {
    r.pending += n;
    if (r.pending >= kAddsBeforeNormalize) {
        r.sum.normalize();
        r.squares.normalize();
        r.pending = 0;
    }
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
        r.sum.add(U128{s.m, 0}, s.e, (bits >> 63) != 0);
        r.squares.add(multiply_wide(s.m, s.m), 2 * s.e, false);
        note_additions(r, 1);
    }
}

inline bool record_merge_fits(const ExactRecord& a, const ExactRecord& b) noexcept {
    return a.count <= kMaxCount - b.count;
}

// b into a (b may be a). The caller has checked record_merge_fits. b's sums
// are normalised on the way: their words change, their values do not.
inline void record_merge(ExactRecord& a, ExactRecord& b) noexcept {
    b.sum.normalize();
    b.squares.normalize();
    b.pending = 0;
    a.sum.normalize();
    a.squares.normalize();
    const ExactRecord* src = &b;
    a.count += src->count;
    a.nan_count += src->nan_count;
    a.pos_inf_count += src->pos_inf_count;
    a.neg_inf_count += src->neg_inf_count;
    if (src->min_key < a.min_key) a.min_key = src->min_key;
    if (src->max_key > a.max_key) a.max_key = src->max_key;
    a.sum.merge(src->sum);
    a.squares.merge(src->squares);
    a.sum.normalize();
    a.squares.normalize();
    a.pending = 0;
}

}  // namespace merovant::exact
