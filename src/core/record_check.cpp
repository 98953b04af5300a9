#include "core/record_check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace merovant {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Up to this count the rounding of mean, sum and m2 has the bounds below:
// counts convert to double exactly, and (1 + 2**-53)**count < 1 + 2**-12.
constexpr std::int64_t kBoundedCount = std::int64_t{1} << 40;

std::uint64_t bits(double x) noexcept { return std::bit_cast<std::uint64_t>(x); }

bool is_reset(const Agg& a) noexcept {
    return a.count == 0 && bits(a.total) == 0 && bits(a.mean) == 0 && bits(a.m2) == 0 &&
           bits(a.minimum) == bits(kEmptyMinimum) && bits(a.maximum) == bits(kEmptyMaximum);
}

// For 2 <= count <= kBoundedCount and finite extremes, with A the largest
// magnitude: the finite mean lies in [mean_lo, mean_hi] (within
// 9 (count - 1) max(2**-53 A, 2**-1021) of [min, max], the merges' rounding
// piling up); |sum| <= sum (count A, up to rounding of the sum's at most
// count steps); m2 <= m2 (count log2(count) W**2 with W the spread plus twice
// the mean's slack: each merge adds at most min(n1, n2) W**2, as long as
// W**2 count**2 cannot overflow inside a merge's term). The factors
// above 1 cover the rounding of these very expressions. Each bound at or
// above the largest double bounds nothing (an overflow may have happened).
struct Bounds {
    double magnitude;
    double mean_lo;
    double mean_hi;
    double sum;
    double m2;
};

Bounds bounds(const Agg& a) noexcept {
    const double n = static_cast<double>(a.count);
    const double magnitude = std::max(std::fabs(a.minimum), std::fabs(a.maximum));
    // max(x, 2**-1021) >= x + 2**-1075 up to a factor the 9 and the 2**-8
    // below cover; a subnormal operand would cost a microcode assist a record.
    const double slack = 9.0 * (n - 1.0) * std::max(magnitude * 0x1p-53, 0x1p-1021);
    const double spread = (a.maximum - a.minimum) + 2.0 * slack;
    const double log2n = static_cast<double>(std::bit_width(static_cast<std::uint64_t>(a.count)));
    // A merge's term is ((delta * delta) * n1) * n2 / c: unless spread**2
    // count**2 stays below the largest double, its product may overflow
    // before the division, and m2 is then +inf with no bound.
    const bool m2_bounded = spread * spread * n * n < kMaxFinite;
    return Bounds{magnitude, a.minimum - slack, a.maximum + slack, n * magnitude * (1.0 + 0x1p-11),
                  m2_bounded ? n * log2n * std::max(spread * spread, 0x1p-1020) * (1.0 + 0x1p-8) : kInf};
}

bool inf_or_nan(double x, double inf) noexcept { return x == inf || std::isnan(x); }

}  // namespace

Relation broken_relation(const Agg& a) noexcept {
    if (a.count < 0) return Relation::CountNotNegative;
    if (a.count > kMaxMergedCount) return Relation::CountWithinCap;
    if (a.count == 0) return is_reset(a) ? Relation::Holds : Relation::EmptyIsReset;
    const double lo = a.minimum, hi = a.maximum, sum = a.total, mean = a.mean, m2 = a.m2;
    if (std::isnan(lo) || std::isnan(hi)) return Relation::ExtremesNotNaN;
    if (lo == kInf && hi == -kInf) {
        return std::isnan(sum) && std::isnan(mean) && std::isnan(m2) ? Relation::Holds : Relation::OnlyNaN;
    }
    if (!(lo <= hi)) return Relation::MinNotAboveMax;
    if (a.count == 1) {
        // 0.0 + x for sum and mean, so -0.0 gives +0.0 there.
        if (bits(lo) != bits(hi)) return Relation::OneValueExtremes;
        if (!(sum == lo && mean == lo)) return Relation::OneValueSumMean;
        if (!(std::isfinite(lo) ? bits(m2) == 0 : std::isnan(m2))) return Relation::OneValueM2;
    }
    if (bits(sum) == bits(-0.0)) return Relation::SumNotNegativeZero;
    if (!std::isnan(m2) && std::signbit(m2) && !(m2 == -kInf && std::isinf(mean))) return Relation::M2NotNegative;
    if (hi == kInf && !(inf_or_nan(sum, kInf) && inf_or_nan(mean, kInf) && std::isnan(m2))) {
        return Relation::PositiveInfinity;
    }
    if (lo == -kInf && !(inf_or_nan(sum, -kInf) && inf_or_nan(mean, -kInf) && std::isnan(m2))) {
        return Relation::NegativeInfinity;
    }
    if (lo >= 0.0 && (sum < 0.0 || mean < 0.0)) return Relation::NonNegativeValues;
    if (hi <= 0.0 && (sum > 0.0 || mean > 0.0)) return Relation::NonPositiveValues;
    if (std::isfinite(mean) && std::isnan(m2)) return Relation::FiniteMeanM2;
    if (std::isnan(mean) && !inf_or_nan(m2, kInf)) return Relation::NaNMeanM2;
    if (a.count <= kBoundedCount && std::isfinite(lo) && std::isfinite(hi)) {
        const Bounds b = bounds(a);
        if (std::isfinite(mean)) {
            if (!(mean >= b.mean_lo && mean <= b.mean_hi)) return Relation::MeanWithinRange;
            if (b.sum < kMaxFinite && !(std::fabs(sum) <= b.sum)) return Relation::SumWithinBound;
            if (b.m2 < kMaxFinite && !(m2 <= b.m2)) return Relation::M2WithinBound;
        } else if (std::isinf(mean) && 2.0 * static_cast<double>(a.count) * b.magnitude < kMaxFinite) {
            return Relation::InfiniteMean;
        }
    }
    return Relation::Holds;
}

namespace {

// The relations of broken_relation for the usual record (2 <= count <=
// kBoundedCount, every field finite), where most of them cannot apply, in
// one expression; false sends the record to broken_relation.
bool plainly_reachable(const Agg& a) noexcept {
    const double lo = a.minimum, hi = a.maximum, sum = a.total, mean = a.mean, m2 = a.m2;
    const bool usual = a.count >= 2 && a.count <= kBoundedCount &&
                       (lo - lo) + (hi - hi) + (sum - sum) + (mean - mean) + (m2 - m2) == 0.0;
    if (!usual) return false;
    const Bounds b = bounds(a);
    return lo <= hi && !std::signbit(m2) && bits(sum) != bits(-0.0) && (lo < 0.0 || (sum >= 0.0 && mean >= 0.0)) &&
           (hi > 0.0 || (sum <= 0.0 && mean <= 0.0)) && mean >= b.mean_lo && mean <= b.mean_hi &&
           (b.sum >= kMaxFinite || std::fabs(sum) <= b.sum) && (b.m2 >= kMaxFinite || m2 <= b.m2);
}

}  // namespace

std::size_t first_unreachable(std::span<const Agg> records) noexcept {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!plainly_reachable(records[i]) && broken_relation(records[i]) != Relation::Holds) return i;
    }
    return records.size();
}

std::string unreachable_message(const Agg& a, std::int64_t index) {
    const std::string which = "record " + with_separators(static_cast<std::uint64_t>(index));
    const auto field = [](const char* name, double x) { return std::string(name) + " " + double_text(x); };
    const std::string count = "count " + std::to_string(a.count);
    const std::string min = field("min", a.minimum), max = field("max", a.maximum);
    const std::string sum = field("sum", a.total), mean = field("mean", a.mean), m2 = field("m2", a.m2);
    std::string relation, detail;
    switch (broken_relation(a)) {
        case Relation::Holds: return which + " is one merovant can produce";
        case Relation::CountNotNegative: return which + " has a negative count (" + std::to_string(a.count) + ")";
        case Relation::CountWithinCap: return which + " has a count above 2**62 (" + std::to_string(a.count) + ")";
        case Relation::EmptyIsReset:
            return which + " has count 0 but is not an empty record (sum 0.0, mean 0.0, m2 0.0, min +inf, max -inf)";
        case Relation::ExtremesNotNaN:
            relation = "min and max are never NaN";
            detail = min + ", " + max;
            break;
        case Relation::MinNotAboveMax:
            relation = "min <= max, unless only NaN values were taken (min inf, max -inf)";
            detail = min + ", " + max;
            break;
        case Relation::OnlyNaN:
            relation = "a record of only NaN values (min inf, max -inf) has sum, mean and m2 NaN";
            detail = sum + ", " + mean + ", " + m2;
            break;
        case Relation::OneValueExtremes:
            relation = "a record of one value has min and max equal to it";
            detail = min + ", " + max;
            break;
        case Relation::OneValueSumMean:
            relation = "a record of one value has sum and mean equal to it";
            detail = min + ", " + sum + ", " + mean;
            break;
        case Relation::OneValueM2:
            relation = "a record of one value has m2 0.0, or NaN for an infinity";
            detail = min + ", " + m2;
            break;
        case Relation::SumNotNegativeZero:
            relation = "the sum starts at 0.0 and never becomes -0.0";
            detail = sum;
            break;
        case Relation::M2NotNegative:
            relation = "m2 is never negative, but for -inf with an infinite mean where a difference overflowed";
            detail = m2 + ", " + mean;
            break;
        case Relation::PositiveInfinity:
            relation = "a record that took inf has sum and mean inf or NaN, and m2 NaN";
            detail = sum + ", " + mean + ", " + m2;
            break;
        case Relation::NegativeInfinity:
            relation = "a record that took -inf has sum and mean -inf or NaN, and m2 NaN";
            detail = sum + ", " + mean + ", " + m2;
            break;
        case Relation::NonNegativeValues:
            relation = "values with min >= 0 have sum and mean >= 0 or NaN";
            detail = min + ", " + sum + ", " + mean;
            break;
        case Relation::NonPositiveValues:
            relation = "values with max <= 0 have sum and mean <= 0 or NaN";
            detail = max + ", " + sum + ", " + mean;
            break;
        case Relation::FiniteMeanM2:
            relation = "a finite mean comes with an m2 that is not NaN";
            detail = mean + ", " + m2;
            break;
        case Relation::NaNMeanM2:
            relation = "a NaN mean comes with m2 NaN or inf";
            detail = mean + ", " + m2;
            break;
        case Relation::MeanWithinRange: {
            const Bounds b = bounds(a);
            relation = "a finite mean lies within [min, max] up to rounding, here [" + double_text(b.mean_lo) + ", " +
                       double_text(b.mean_hi) + "]";
            detail = count + ", " + min + ", " + max + ", " + mean;
            break;
        }
        case Relation::InfiniteMean:
            relation = "an infinite mean of finite values needs count * max(|min|, |max|) near the overflow threshold";
            detail = count + ", " + min + ", " + max + ", " + mean;
            break;
        case Relation::SumWithinBound:
            relation = "|sum| <= count * max(|min|, |max|) up to rounding, here " + double_text(bounds(a).sum);
            detail = count + ", " + min + ", " + max + ", " + sum;
            break;
        case Relation::M2WithinBound:
            relation = "m2 <= count * log2(count) * (max - min)**2 up to rounding, here " + double_text(bounds(a).m2);
            detail = count + ", " + min + ", " + max + ", " + m2;
            break;
    }
    return which + " cannot come from any values: " + relation + " (" + detail + ")";
}

}  // namespace merovant
