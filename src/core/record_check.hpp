// Which records merovant can produce. Every record that agg_reset, agg_add
// and agg_merge (core/accumulator.hpp) make, in any order of updates and
// merges, keeps the relations below; a record from outside (a loaded state)
// that breaks one is refused. Why each relation holds is set out in
// docs/state-format.md ("Which records load"): a check stricter than what the
// arithmetic guarantees would refuse a state that merovant itself saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/accumulator.hpp"

namespace merovant {

// The relations, in the order they are checked (a record is reported by the
// first one it breaks).
enum class Relation : std::uint8_t {
    Holds,
    CountNotNegative,   // count >= 0
    CountWithinCap,     // count <= kMaxMergedCount
    EmptyIsReset,       // count 0: the reset record, bit for bit
    ExtremesNotNaN,     // min and max are never NaN
    MinNotAboveMax,     // min <= max, or (+inf, -inf) after only NaN values
    OnlyNaN,            // (+inf, -inf): sum, mean and m2 are NaN
    OneValueExtremes,   // count 1: min and max are that value
    OneValueSumMean,    // count 1: sum and mean are that value
    OneValueM2,         // count 1: m2 is +0.0, or NaN for an infinity
    SumNotNegativeZero, // the sum starts at +0.0 and never becomes -0.0
    M2NotNegative,      // m2 is NaN or >= +0.0, or -inf with an infinite mean
    PositiveInfinity,   // max +inf: sum and mean +inf or NaN, m2 NaN
    NegativeInfinity,   // min -inf: sum and mean -inf or NaN, m2 NaN
    NonNegativeValues,  // min >= 0: sum and mean >= 0 or NaN
    NonPositiveValues,  // max <= 0: sum and mean <= 0 or NaN
    FiniteMeanM2,       // a finite mean: m2 is not NaN
    NaNMeanM2,          // a NaN mean: m2 is NaN or +inf
    MeanWithinRange,    // a finite mean within [min, max] up to rounding
    InfiniteMean,       // an infinite mean of finite values needs an overflow
    SumWithinBound,     // |sum| <= count * max(|min|, |max|) up to rounding
    M2WithinBound,      // m2 <= count * log2(count) * (max - min)**2 up to rounding
};

// The first relation that `a` breaks, or Relation::Holds.
Relation broken_relation(const Agg& a) noexcept;

// The index of the first record that breaks a relation, or records.size().
std::size_t first_unreachable(std::span<const Agg> records) noexcept;

// The message for record `index`, which breaks `broken_relation(a)`: names
// the record, the relation and the fields that break it.
std::string unreachable_message(const Agg& a, std::int64_t index);

}  // namespace merovant
