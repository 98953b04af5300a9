// The quantile sketch: every value's bucket counted (quantile_index.hpp),
// one store per sign, and apart from them the zeros (by sign), the
// infinities (by sign) and the NaNs, with the exact minimum and maximum of
// the nonzero values. Counts add on merge and the extremes are a min and a
// max, so the state is a function of the multiset of values only: any
// order, split, merge tree and thread count give the same state.
//
// Read-outs follow numpy.quantile(method="inverted_cdf") over the values
// that are not NaN: quantile(q) returns the representative of the bucket
// holding the value of that rank (within alpha of it, relatively), the
// exact minimum and maximum for the first and last rank, an infinity or a
// zero exactly. May throw std::bad_alloc (a store growing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/sketch/bucket_store.hpp"
#include "core/sketch/quantile_index.hpp"

namespace merovant::sketch {

class QuantileSketch {
public:
    explicit QuantileSketch(double alpha = kDefaultAlpha) : alpha_(alpha), map_(bucket_map(alpha)) {}

    double alpha() const noexcept { return alpha_; }
    const BucketMap& map() const noexcept { return map_; }

    // Takes n values (any order).
    void add(const double* values, std::size_t n);
    // Takes one value (the grouped loop's step).
    void add_one(double x);
    // Takes another sketch of the same alpha.
    void merge(const QuantileSketch& other);
    void reset() noexcept;

    // The values that are not NaN, and the NaNs.
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t nan_count() const noexcept { return nan_; }
    // NaN when empty; -0.0 below 0.0.
    double min() const noexcept;
    double max() const noexcept;

    // The value of the inverted-CDF rank of q (0 <= q <= 1); NaN if empty.
    double quantile(double q) const noexcept;
    // The share of the values at or below x, x's whole bucket counted as
    // below (so at least the true share, and more by at most the share of
    // x's bucket); 0 below the minimum, 1 from the maximum on; NaN for NaN.
    double rank(double x) const noexcept;

    // The nonzero buckets in value order: the negative ones, the zeros (0 to
    // 0), the positive ones, the infinities (inf to inf) at either end.
    struct Row {
        double lower, upper;
        std::uint64_t count;
    };
    std::vector<Row> histogram() const;

    // The bytes held by the stores.
    std::size_t held_bytes() const noexcept { return negative_.held_bytes() + positive_.held_bytes(); }

    // The parts of the state, for its codec.
    struct Scalars {
        std::uint64_t nan, zeros_negative, zeros_positive, inf_negative, inf_positive;
        double min_nonzero, max_nonzero;  // +inf and -inf while no nonzero value came
    };
    Scalars scalars() const noexcept {
        return {nan_, zeros_negative_, zeros_positive_, inf_negative_, inf_positive_, min_, max_};
    }
    const BucketStore& negative() const noexcept { return negative_; }
    const BucketStore& positive() const noexcept { return positive_; }
    // For the decoder, after its checks (count_ is derived).
    void set(const Scalars& s, BucketStore negative, BucketStore positive, std::uint64_t bucketed) noexcept;

private:
    // The value of 1-based rank r (1 <= r <= count_), before clamping.
    double value_at(std::uint64_t r) const noexcept;

    double alpha_;
    BucketMap map_;
    BucketStore negative_, positive_;  // by |x|
    std::uint64_t count_ = 0, nan_ = 0;
    std::uint64_t zeros_negative_ = 0, zeros_positive_ = 0, inf_negative_ = 0, inf_positive_ = 0;
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
};

}  // namespace merovant::sketch
