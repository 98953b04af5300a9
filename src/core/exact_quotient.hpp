// Exact stand-ins for the quotient delta / n of Welford's mean update.
//
// The division is the slowest step on the mean's dependency chain. Each form
// below returns exactly RN(d / n), the correctly rounded quotient, under the
// conditions it names, with the reciprocal of n computed off the chain:
//
//   r = RN(1/n), rho = RN(fma(-r, n, 1) * r)   (fma(-r, n, 1) = 1 - n*r exactly)
//
// so that r + rho is 1/n to about 106 bits. No rounding midpoint lies closer
// to d/n than |d| * 2^-54 / n^2 (an odd 54-bit significand times an integer n
// is never a 53-bit double), and for counts up to 2^45 both forms err by far
// less than that, so they round to the same double as the division.
//
// The fused operations are essential: callers compile these where FMA is an
// instruction (see stream_loop.cpp); elsewhere std::fma is a slow library call.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/compiler.hpp"

namespace merovant {

// Inlined into callers compiled for FMA (a target attribute may differ).
#define QUOTIENT_INLINE MEROVANT_ALWAYS_INLINE

// The forms are exact for counts up to this bound.
inline constexpr std::int64_t kExactQuotientCountLimit = std::int64_t{1} << 45;
// Below this magnitude d/n may come close to the subnormal range, where the
// midpoint argument no longer holds: such deltas take the real division.
inline constexpr double kTinyDelta = 0x1p-900;

struct Reciprocal {
    double r;
    double rho;
};

QUOTIENT_INLINE Reciprocal reciprocal_of(double n) noexcept {
    const double r = 1.0 / n;
    return Reciprocal{r, std::fma(-r, n, 1.0) * r};
}

// RN(d / n) for 2^-900 <= |d| <= DBL_MAX and n <= 2^45.
QUOTIENT_INLINE double quotient_two_term(double d, Reciprocal rc) noexcept { return std::fma(d, rc.r, d * rc.rho); }

QUOTIENT_INLINE bool two_term_fits(double d) noexcept {
    const double ad = std::fabs(d);
    return ad >= kTinyDelta && ad <= DBL_MAX;
}

// The look-behind form: with the previous step's mean mp and quotient qp (so
// that mean = RN(mp + qp)), t = RN(x - mp) is known one step before
// d = RN(x - mean), and t - qp stands in for d in the small correction term.
// That takes the correction off the chain: only fma(d, r, c) waits for d.
QUOTIENT_INLINE double quotient_look_behind(double d, double t, double qp, Reciprocal rc) noexcept {
    return std::fma(d, rc.r, std::fma(-qp, rc.rho, t * rc.rho));
}

// When the look-behind form is RN(d / n): every operand finite with
// |x|, |mean|, |mp| <= 2^899, n <= 2^45, and this test, which folds
// |d| >= 2^-899 and (2|t| + |mean|) * n <= 2^51 * |d| into one comparison
// (n_scaled = n * 2^-51, exact). Large means against tiny deltas (heavy
// cancellation) fail it; the two-term form is exact there.
QUOTIENT_INLINE bool look_behind_fits(double d, double t, double mean, double n_scaled) noexcept {
    return std::fma(std::fma(std::fabs(t), 2.0, std::fabs(mean)), n_scaled, 0x1p-899) <= std::fabs(d);
}

}  // namespace merovant
