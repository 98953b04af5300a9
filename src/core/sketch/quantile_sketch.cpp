/*
 * Classes each double by its bits as a NaN, a zero, an infinity or a bucket of its magnitude, and
 * answers rank questions by walking those classes back in value order. Both stores are indexed by
 * |x|, so the negative one is read from its greatest index down and the positive one from its
 * least up. add and add_one must class a value alike, or the state would depend on how the values
 * were fed. count_ leaves the NaNs out, and quantile and rank measure against it.
 */
#include "core/sketch/quantile_sketch.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace merovant::sketch {
namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
// A zero field marks a zero or a subnormal, a field of all ones an infinity or a NaN.
constexpr std::uint64_t kExponent = std::uint64_t{0x7ff} << 52;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Values per block of bucket indices: 4 KiB on the stack per sign.
constexpr std::size_t kBlock = 1024;

}  // namespace

void QuantileSketch::add(const double* values, std::size_t n) {
    // A value enters at most one of the two buffers, so a block cannot overrun either.
    std::uint32_t pos[kBlock], neg[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = std::min(n, start + kBlock);
        const std::uint64_t nan_before = nan_;
        double lo = min_, hi = max_;
        std::size_t np = 0, nn = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double x = values[i];
            const std::uint64_t b = bits_of(x);
            const std::uint64_t e = b & kExponent;
            // One branch takes the normal numbers; everything else falls through to the tests
            // below.
            if (e != 0 && e != kExponent) [[likely]] {
                lo = x < lo ? x : lo;
                hi = x > hi ? x : hi;
                const std::uint32_t k = map_.index(b & ~kSign);
                if (b & kSign) {
                    neg[nn++] = k;
                } else {
                    pos[np++] = k;
                }
                continue;
            }
            if (x != x) {
                ++nan_;
                continue;
            }
            // True for both zeros, so the sign bit has to tell them apart. They leave lo and hi
            // alone because min() and max() place the zeros themselves.
            if (x == 0) {
                ++(b & kSign ? zeros_negative_ : zeros_positive_);
                continue;
            }
            // Only infinities and subnormals get this far, and both move the extremes.
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
            if (e == kExponent) {
                ++(x < 0 ? inf_negative_ : inf_positive_);
            } else {
                (b & kSign ? neg[nn++] : pos[np++]) = map_.subnormal_index(b & ~kSign);
            }
        }
        positive_.add(pos, np);
        negative_.add(neg, nn);
        min_ = lo;
        max_ = hi;
        // A block of 1024 values with 3 NaNs adds 1021.
        count_ += (end - start) - (nan_ - nan_before);
    }
}

void QuantileSketch::add_one(double x) {
    const std::uint64_t b = bits_of(x);
    if (x != x) {
        ++nan_;
        return;
    }
    ++count_;
    if (x == 0) {
        ++(b & kSign ? zeros_negative_ : zeros_positive_);
        return;
    }
    min_ = x < min_ ? x : min_;
    max_ = x > max_ ? x : max_;
    // NaNs have returned already, so this is an infinity. It must not reach map_.index, which
    // would give map_.buckets, one past the last bucket.
    if ((b & kExponent) == kExponent) {
        ++(x < 0 ? inf_negative_ : inf_positive_);
        return;
    }
    (b & kSign ? negative_ : positive_).add(map_.index(b & ~kSign), 1);
}

// Bucket indices are added as they stand, so both sketches must share one alpha. An empty sketch
// changes no extreme, since its own are +inf and -inf.
void QuantileSketch::merge(const QuantileSketch& other) {
    positive_.merge(other.positive_);
    negative_.merge(other.negative_);
    count_ += other.count_;
    nan_ += other.nan_;
    zeros_negative_ += other.zeros_negative_;
    zeros_positive_ += other.zeros_positive_;
    inf_negative_ += other.inf_negative_;
    inf_positive_ += other.inf_positive_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

void QuantileSketch::reset() noexcept {
    positive_.reset();
    negative_.reset();
    count_ = nan_ = zeros_negative_ = zeros_positive_ = inf_negative_ = inf_positive_ = 0;
    min_ = kInf;
    max_ = -kInf;
}

// `bucketed` must be the sum of the counts in both stores, and the whole sum below must fit 64
// bits.
void QuantileSketch::set(const Scalars& s, BucketStore negative, BucketStore positive,
                         std::uint64_t bucketed) noexcept {
    nan_ = s.nan;
    zeros_negative_ = s.zeros_negative;
    zeros_positive_ = s.zeros_positive;
    inf_negative_ = s.inf_negative;
    inf_positive_ = s.inf_positive;
    min_ = s.min_nonzero;
    max_ = s.max_nonzero;
    negative_ = std::move(negative);
    positive_ = std::move(positive);
    count_ = bucketed + s.zeros_negative + s.zeros_positive + s.inf_negative + s.inf_positive;
}

// The zeros sort between the negative and the positive values: -0.0 is the
// least of them and 0.0 the greatest, whatever the order they came in.
double QuantileSketch::min() const noexcept {
    if (count_ == 0) return kNaN;
    // A negative extreme lies below any zero; otherwise the zeros come first, so -0.0 and 3 give
    // -0.0.
    if (min_ < 0) return min_;
    if (zeros_negative_ != 0) return -0.0;
    if (zeros_positive_ != 0) return 0.0;
    return min_;
}

double QuantileSketch::max() const noexcept {
    if (count_ == 0) return kNaN;
    if (max_ > 0) return max_;
    if (zeros_positive_ != 0) return 0.0;
    if (zeros_negative_ != 0) return -0.0;
    return max_;
}

// Takes each class's count off r until r falls inside one. With one -inf, a negative bucket of 2,
// one -0.0 and two 0.0, rank 5 becomes 4, then 2, which is past the single -0.0 and gives 0.0.
double QuantileSketch::value_at(std::uint64_t r) const noexcept {
    if (r <= inf_negative_) return -kInf;
    r -= inf_negative_;
    double out = kNaN;
    negative_.for_each_descending([&](std::uint32_t index, std::uint64_t c) {
        if (r <= c) {
            out = -map_.bucket(index).value;
            return false;
        }
        r -= c;
        return true;
    });
    // NaN stands for "not found yet", as no bucket's value is NaN.
    if (out == out) return out;
    const std::uint64_t zeros = zeros_negative_ + zeros_positive_;
    if (r <= zeros) return r <= zeros_negative_ ? -0.0 : 0.0;
    r -= zeros;
    positive_.for_each([&](std::uint32_t index, std::uint64_t c) {
        if (r <= c) {
            out = map_.bucket(index).value;
            return false;
        }
        r -= c;
        return true;
    });
    return out == out ? out : kInf;
}

double QuantileSketch::quantile(double q) const noexcept {
    // Written so that a NaN q fails it too.
    if (count_ == 0 || !(q >= 0 && q <= 1)) return kNaN;
    // numpy's inverted_cdf arithmetic, to the bit: the 0-based index is
    // ceil(n q - 1), clipped to the values.
    const double index = std::ceil(static_cast<double>(count_) * q - 1.0);
    const std::uint64_t last = count_ - 1;
    // Clipped before the cast, which needs a value in range. For 10 values q = 0.25 gives
    // ceil(1.5) = 2, the third value, and q = 0 gives -1, clipped to 0.
    const std::uint64_t i = index <= 0                           ? 0
                            : index >= static_cast<double>(last) ? last
                                                                 : static_cast<std::uint64_t>(index);
    if (i == 0) return min();
    if (i == last) return max();
    // The extremes are exact, so clamping to them only comes nearer.
    return std::clamp(value_at(i + 1), min(), max());
}

double QuantileSketch::rank(double x) const noexcept {
    if (x != x) return kNaN;
    if (count_ == 0) return kNaN;
    if (x < min()) return 0;
    if (x >= max()) return 1;
    std::uint64_t below = inf_negative_;
    if (x < 0) {
        // For x = -inf this is map_.buckets, above every held index, so the walk stops at once and
        // only the -inf count remains.
        const std::uint32_t k = map_.index(bits_of(x) & ~kSign);
        negative_.for_each_descending([&](std::uint32_t index, std::uint64_t c) {
            if (index < k) return false;
            below += c;
            return true;
        });
    } else {
        negative_.for_each([&](std::uint32_t, std::uint64_t c) {
            below += c;
            return true;
        });
        // Reached for x = -0.0 as well, so both zeros count as at or below either zero.
        below += zeros_negative_ + zeros_positive_;
        if (x > 0) {
            const std::uint32_t k = map_.index(bits_of(x));
            positive_.for_each([&](std::uint32_t index, std::uint64_t c) {
                if (index > k) return false;
                below += c;
                return true;
            });
        }
    }
    // x is below max() here, so any +inf values are rightly left out of `below`.
    return static_cast<double>(below) / static_cast<double>(count_);
}

std::vector<QuantileSketch::Row> QuantileSketch::histogram() const {
    std::vector<Row> rows;
    rows.reserve(negative_.used() + positive_.used() + 3);
    if (inf_negative_ != 0) rows.push_back(Row{-kInf, -kInf, inf_negative_});
    negative_.for_each_descending([&](std::uint32_t index, std::uint64_t c) {
        const BucketMap::Bucket b = map_.bucket(index);
        // Mirroring swaps the ends: magnitudes in [2, 3) become the row -3 to -2, with -2 the end
        // that belongs to it.
        rows.push_back(Row{-b.upper, -b.lower, c});
        return true;
    });
    if (zeros_negative_ + zeros_positive_ != 0) rows.push_back(Row{0.0, 0.0, zeros_negative_ + zeros_positive_});
    positive_.for_each([&](std::uint32_t index, std::uint64_t c) {
        const BucketMap::Bucket b = map_.bucket(index);
        rows.push_back(Row{b.lower, b.upper, c});
        return true;
    });
    if (inf_positive_ != 0) rows.push_back(Row{kInf, kInf, inf_positive_});
    return rows;
}

}  // namespace merovant::sketch
