// The count that HyperLogLog registers estimate: Ertl's improved estimator
// ("New cardinality estimation algorithms for HyperLogLog sketches", 2017),
// which corrects the raw estimate's bias for small and middle counts (where
// the classic one falls back to linear counting) and for counts near the
// hash's range, with no table of empirical corrections. Its relative
// standard error is about 1.04 / sqrt(m) for m registers over the whole
// range. Only additions, multiplications, divisions and square roots, all
// correctly rounded: the same bits on every platform.
#pragma once

#include <cstdint>

namespace merovant::sketch {

// The estimate of 2^precision registers, each at most 64 - precision + 1.
double hll_estimate(const std::uint8_t* registers, int precision) noexcept;

}  // namespace merovant::sketch
