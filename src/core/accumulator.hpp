// The accumulator record of one stream and its three operations.
//
// Header-only and free of Python so that every per-value loop can inline the
// update. The order of the floating-point operations is fixed: it decides the
// exact bits of every statistic, so nothing here may be reassociated, fused or
// computed in wider precision (the build passes -ffp-contract=off).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace merovant {

struct Agg {
    std::int64_t count;
    double total;
    double mean;
    double m2;
    double minimum;
    double maximum;
};

// Empty markers: +inf for the minimum and -inf for the maximum, so that every
// value, the infinities included, is exact once taken. A record that took in
// only NaN values keeps minimum > maximum; read-outs report NaN for both then.
inline constexpr double kEmptyMinimum = std::numeric_limits<double>::infinity();
inline constexpr double kEmptyMaximum = -std::numeric_limits<double>::infinity();

// Which NaN a record holds. IEEE 754 leaves it open when two NaNs meet or
// when an operation makes a new one, and hardware and compilers then differ:
// x86 returns the first operand's NaN but makes new ones with the sign bit
// set, arm64 makes them without it, and a compiler may swap the operands of
// a commutative + or *, differently in each loop. The record's NaNs follow
// one rule instead, as if each operation ran in the written order on a CPU
// that returns the first operand's NaN: the result of `p op q` that is NaN
// is p (quieted) when p is NaN, else q when q is NaN, else kNaN, the quiet
// NaN with the sign bit clear that float("nan") gives. So a NaN field keeps
// the bits it first took for good, a NaN value passes its bits on, and NaNs
// made from infinities are kNaN, on every path and CPU.
// compat: kNaN is also the one every read-out reports for a statistic
// without a value.
inline constexpr std::uint64_t kNaNBits = 0x7ff8000000000000ULL;
inline constexpr double kNaN = std::bit_cast<double>(kNaNBits);

inline double quieted(double v) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | (std::uint64_t{1} << 51));
}

// The result r of `p op q` with its NaN by the rule above.
inline double nan_of(double r, double p, double q) noexcept {
    if (r == r) return r;
    return p != p ? quieted(p) : q != q ? quieted(q) : kNaN;
}

inline void agg_reset(Agg& a) noexcept {
    a.count = 0;
    a.total = 0.0;
    a.mean = 0.0;
    a.m2 = 0.0;
    a.minimum = kEmptyMinimum;
    a.maximum = kEmptyMaximum;
}

// Welford's update. Ordered comparisons keep NaN out of min and max, and the
// strict ones keep the first of equal values (-0.0 before +0.0 stays -0.0).
//
// An infinite mean is where the update's own arithmetic goes wrong (inf - 5
// over n, added back to inf, is NaN): there the mean is mean + x instead,
// which keeps it for a finite value or the same infinity and makes it NaN for
// the opposite infinity or a NaN. Nothing else changes: delta, delta2 and m2
// are computed as always, from the mean as now updated.
//
// The count cannot overflow here: merges stop at kMaxMergedCount, and the
// 2**62 values still to go from there would take centuries at one value per
// nanosecond. Only merge, which doubles a count per call, could get there.
//
// agg_add_raw is that arithmetic as the hardware does it; agg_add gives the
// same numbers with the record's NaN rule, by the raw arithmetic where no NaN
// can meet another or be made (a finite value, mean and m2; a NaN total
// only meets finite values then) and agg_add_special everywhere else.
inline void agg_add_raw(Agg& a, double x) noexcept {
    a.count += 1;
    a.total = a.total + x;
    if (x < a.minimum) a.minimum = x;
    if (x > a.maximum) a.maximum = x;
    const double delta = x - a.mean;
    a.mean = std::isinf(a.mean) ? a.mean + x : a.mean + delta / static_cast<double>(a.count);
    const double delta2 = x - a.mean;
    a.m2 = a.m2 + delta * delta2;
}

// Every operation with its NaN by the rule. Out of line: it is the rare case.
//
// A record a NaN reached (mean and m2 NaN) keeps those NaNs for good, each
// the first operand of its operation: only its count, sum and extremes still
// change, which agg_add_after_nan does without the rest.
inline void agg_add_after_nan(Agg& a, double x) noexcept {
    a.count += 1;
    a.total = nan_of(a.total + x, a.total, x);
    if (x < a.minimum) a.minimum = x;
    if (x > a.maximum) a.maximum = x;
    a.mean = quieted(a.mean);
    a.m2 = quieted(a.m2);
}

inline bool nan_reached(const Agg& a) noexcept { return a.mean != a.mean && a.m2 != a.m2; }

[[gnu::noinline, gnu::cold]] inline void agg_add_special(Agg& a, double x) noexcept {
    if (nan_reached(a)) {
        agg_add_after_nan(a, x);
        return;
    }
    a.count += 1;
    a.total = nan_of(a.total + x, a.total, x);
    if (x < a.minimum) a.minimum = x;
    if (x > a.maximum) a.maximum = x;
    const double old = a.mean;
    const double delta = nan_of(x - old, x, old);
    if (std::isinf(old)) {
        a.mean = nan_of(old + x, old, x);
    } else {
        const double q = delta / static_cast<double>(a.count);  // a NaN delta passes on as it is
        a.mean = nan_of(old + q, old, q);
    }
    const double delta2 = nan_of(x - a.mean, x, a.mean);
    const double product = nan_of(delta * delta2, delta, delta2);
    a.m2 = nan_of(a.m2 + product, a.m2, product);
}

// kNaNInline: a record a NaN reached is updated in line, for the loops over
// one record (NaN data would otherwise call out for every value); elsewhere
// out of line, which keeps the grouped walks' code small (inlined there, it
// measured 5 to 10 % slower on the plain update beside it).
template <bool kNaNInline = false>
inline void agg_add(Agg& a, double x) noexcept {
    if (std::isfinite(x) && std::isfinite(a.mean) && std::isfinite(a.m2)) [[likely]] {
        a.count += 1;
        a.total = a.total + x;
        if (x < a.minimum) a.minimum = x;
        if (x > a.maximum) a.maximum = x;
        const double delta = x - a.mean;
        a.mean = a.mean + delta / static_cast<double>(a.count);
        const double delta2 = x - a.mean;
        a.m2 = a.m2 + delta * delta2;
    } else if (kNaNInline && nan_reached(a)) {
        agg_add_after_nan(a, x);
    } else {
        agg_add_special(a, x);
    }
}

// The largest count a merge may leave: half the signed 64-bit range, so that
// adding values one at a time after it can never overflow either.
inline constexpr std::int64_t kMaxMergedCount = std::int64_t{1} << 62;

// Whether merging b into a keeps the count within kMaxMergedCount (b may be a).
inline bool agg_merge_fits(const Agg& a, const Agg& b) noexcept {
    return a.count <= kMaxMergedCount && b.count <= kMaxMergedCount - a.count;
}

// Pairwise combination (Chan, Golub, LeVeque). Every field of b is read before
// a is written, so b may alias a. The caller has checked agg_merge_fits. NaNs
// follow the record's rule (a product or quotient by a count passes its NaN
// on as it is).
inline void agg_merge(Agg& a, const Agg& b) noexcept {
    const Agg r = b;
    if (r.count == 0) return;
    if (a.count == 0) {
        a = r;
        return;
    }
    const std::int64_t n1 = a.count;
    const std::int64_t n2 = r.count;
    const std::int64_t combined = n1 + n2;
    const double dn1 = static_cast<double>(n1);
    const double dn2 = static_cast<double>(n2);
    const double dc = static_cast<double>(combined);
    const double delta = nan_of(r.mean - a.mean, r.mean, a.mean);
    const double weighted1 = a.mean * dn1;
    const double weighted2 = r.mean * dn2;
    const double m2s = nan_of(a.m2 + r.m2, a.m2, r.m2);
    const double spread = (((delta * delta) * dn1) * dn2) / dc;
    a.count = combined;
    a.total = nan_of(a.total + r.total, a.total, r.total);
    a.mean = nan_of(weighted1 + weighted2, weighted1, weighted2) / dc;
    a.m2 = nan_of(m2s + spread, m2s, spread);
    if (r.minimum < a.minimum) a.minimum = r.minimum;
    if (r.maximum > a.maximum) a.maximum = r.maximum;
}

// Finalisation of a non-empty record: population variance, clamped at zero
// (a NaN stays NaN), and its correctly rounded square root.
struct Spread {
    double var;
    double std;
};

inline Spread agg_spread(const Agg& a) noexcept {
    double var = a.m2 / static_cast<double>(a.count);
    if (var < 0.0) var = 0.0;
    return Spread{var, std::sqrt(var)};
}

// The minimum and maximum a non-empty record reports: NaN for both when it
// never took a non-NaN value (the markers are still crossed), as NumPy's and
// pandas' NaN-skipping reductions report an all-NaN input.
struct Extremes {
    double min;
    double max;
};

inline Extremes agg_extremes(const Agg& a) noexcept {
    if (a.minimum > a.maximum) return Extremes{kNaN, kNaN};
    return Extremes{a.minimum, a.maximum};
}

}  // namespace merovant
