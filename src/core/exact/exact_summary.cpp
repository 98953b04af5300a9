#include "core/exact/exact_summary.hpp"

#include <gmp.h>

#include <cmath>
#include <limits>

namespace merovant::exact {
namespace {

// An owned GMP integer.
struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// GMP's long is 32 bits on Windows: 64-bit counts go in through mpz_import.
void set_int64(mpz_t out, std::int64_t v) {
    const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    mpz_import(out, 1, -1, sizeof mag, 0, 0, &mag);
    if (v < 0) mpz_neg(out, out);
}

// The value of a normalised sum, as an integer in units of 2^low.
template <typename Sum>
void to_integer(const Sum& s, mpz_t out) {
    // Words 0 .. K-2 are digits in [0, 2^32); the top word is signed.
    std::uint32_t digits[Sum::words - 1];
    for (int i = 0; i < Sum::words - 1; ++i) digits[i] = static_cast<std::uint32_t>(s.w[i]);
    mpz_import(out, Sum::words - 1, -1, sizeof(std::uint32_t), 0, 0, digits);
    Z top;
    set_int64(top.v, s.w[Sum::words - 1]);
    mpz_mul_2exp(top.v, top.v, 32 * (Sum::words - 1));
    mpz_add(out, out, top.v);
}

// The value of a window, as an integer in units of its base.
template <int N>
void to_integer(const std::uint64_t (&w)[N], mpz_t out) {
    std::uint64_t mag[N];
    const bool negative = window_magnitude(w, mag);
    mpz_import(out, N, -1, sizeof(std::uint64_t), 0, 0, mag);
    if (negative) mpz_neg(out, out);
}

// The record's sums as integers: S1 in units of 2^*low, S2 in units of
// 2^(2 *low). Normalises the full form's sums (their values stay).
void sums_of(ExactRecord& r, mpz_t s1, mpz_t s2, long* low) {
    if (r.is_full) {
        full_normalize(*r.full);
        to_integer(r.full->sum, s1);
        to_integer(r.full->squares, s2);
        *low = ValueSum::low;
        return;
    }
    to_integer(r.sum, s1);
    to_integer(r.squares, s2);
    *low = r.lo != kNoLow ? r.lo : 0;
}

// t * 2^e rounded to the nearest double, ties to even, where the true value
// is above t * 2^e (but below (t+1) * 2^e) when sticky is set. t > 0 has at
// least 55 bits unless it is exact.
double round_scaled(const mpz_t t, bool sticky, long e, bool negative) {
    const long bits = static_cast<long>(mpz_sizeinbase(t, 2));
    const long top = e + bits - 1;  // the exponent of t's leading bit
    const long lsb = top - 52 > -1074 ? top - 52 : -1074;
    const long drop = lsb - e;
    double m;
    if (drop <= 0) {
        m = mpz_get_d(t);  // t < 2^53: exact
        return std::ldexp(negative ? -m : m, static_cast<int>(e));
    }
    if (drop > bits + 1) return negative ? -0.0 : 0.0;  // below half the smallest subnormal
    Z q, r;
    mpz_tdiv_q_2exp(q.v, t, static_cast<mp_bitcnt_t>(drop));
    mpz_tdiv_r_2exp(r.v, t, static_cast<mp_bitcnt_t>(drop));
    Z half;
    mpz_set_ui(half.v, 1);
    mpz_mul_2exp(half.v, half.v, static_cast<mp_bitcnt_t>(drop - 1));
    const int c = mpz_cmp(r.v, half.v);
    const bool up = c > 0 || (c == 0 && (sticky || mpz_odd_p(q.v)));
    if (up) mpz_add_ui(q.v, q.v, 1);
    m = mpz_get_d(q.v);  // at most 2^53: exact; ldexp overflows to infinity
    return std::ldexp(negative ? -m : m, static_cast<int>(lsb));
}

// num / den * 2^exp2, den > 0, correctly rounded.
double round_ratio(const mpz_t num, const mpz_t den, long exp2) {
    const int sign = mpz_sgn(num);
    if (sign == 0) return 0.0;
    Z a, t, r;
    mpz_abs(a.v, num);
    const long nb = static_cast<long>(mpz_sizeinbase(a.v, 2)), db = static_cast<long>(mpz_sizeinbase(den, 2));
    // A quotient of at least 56 bits: the rounding bit, and sticky below it.
    const long shift = 56 - (nb - db);
    if (shift >= 0) {
        mpz_mul_2exp(a.v, a.v, static_cast<mp_bitcnt_t>(shift));
        mpz_tdiv_qr(t.v, r.v, a.v, den);
    } else {
        Z d;
        mpz_mul_2exp(d.v, den, static_cast<mp_bitcnt_t>(-shift));
        mpz_tdiv_qr(t.v, r.v, a.v, d.v);
    }
    return round_scaled(t.v, mpz_sgn(r.v) != 0, exp2 - shift, sign < 0);
}

// sqrt(num / den * 2^exp2), num >= 0, den > 0, exp2 even, correctly rounded.
double round_sqrt_ratio(const mpz_t num, const mpz_t den, long exp2) {
    if (mpz_sgn(num) == 0) return 0.0;
    const long nb = static_cast<long>(mpz_sizeinbase(num, 2)), db = static_cast<long>(mpz_sizeinbase(den, 2));
    // floor(num * 2^(2s) / den) of at least 114 bits, so its root has 57.
    long s = (116 - (nb - db)) / 2 + 1;
    Z a, t, r;
    if (s >= 0) {
        mpz_mul_2exp(a.v, num, static_cast<mp_bitcnt_t>(2 * s));
        mpz_tdiv_qr(t.v, r.v, a.v, den);
    } else {
        Z d;
        mpz_mul_2exp(d.v, den, static_cast<mp_bitcnt_t>(-2 * s));
        mpz_tdiv_qr(t.v, r.v, num, d.v);
    }
    const bool exact_quotient = mpz_sgn(r.v) == 0;
    Z root, rem;
    // floor(sqrt(floor(x))) == floor(sqrt(x)): the root of the exact ratio.
    mpz_sqrtrem(root.v, rem.v, t.v);
    const bool sticky = !(exact_quotient && mpz_sgn(rem.v) == 0);
    return round_scaled(root.v, sticky, exp2 / 2 - s, false);
}

}  // namespace

double round_quotient(std::int64_t num, std::int64_t den, long exp2) {
    Z n, d;
    set_int64(n.v, num);
    set_int64(d.v, den);
    return round_ratio(n.v, d.v, exp2);
}

ExactSummary summarize(ExactRecord& r, std::int64_t ddof) {
    ExactSummary out{};
    out.count = r.count;
    const bool any_value = r.count > r.nan_count;
    out.minimum = any_value ? from_order_key(r.min_key) : kNaN;
    out.maximum = any_value ? from_order_key(r.max_key) : kNaN;
    if (r.nan_count > 0 || (r.pos_inf_count > 0 && r.neg_inf_count > 0)) {
        out.sum = out.mean = out.var = out.std = kNaN;
        return out;
    }
    if (r.pos_inf_count > 0 || r.neg_inf_count > 0) {
        out.sum = out.mean = r.pos_inf_count > 0 ? HUGE_VAL : -HUGE_VAL;
        out.var = out.std = kNaN;
        return out;
    }
    Z s1, s2, n, one;
    long low = 0;
    sums_of(r, s1.v, s2.v, &low);
    set_int64(n.v, r.count);
    mpz_set_ui(one.v, 1);
    out.sum = round_ratio(s1.v, one.v, low);
    out.mean = round_ratio(s1.v, n.v, low);
    if (ddof >= r.count) {  // no divisor left
        out.var = out.std = kNaN;
        return out;
    }
    // (n*S2 - S1^2) / (n * (n - ddof)), in units of 2^(2*low): never negative.
    Z p, q, d;
    mpz_mul(p.v, n.v, s2.v);
    mpz_submul(p.v, s1.v, s1.v);
    set_int64(d.v, r.count - ddof);
    mpz_mul(q.v, n.v, d.v);
    if (mpz_sgn(p.v) < 0) {  // no stream gives this; a loaded state is checked for it
        out.var = out.std = kNaN;
        return out;
    }
    out.var = round_ratio(p.v, q.v, 2 * low);
    out.std = round_sqrt_ratio(p.v, q.v, 2 * low);
    return out;
}

bool spread_is_possible(ExactRecord& r) {
    Z s1, s2, n, p;
    long low = 0;
    sums_of(r, s1.v, s2.v, &low);
    set_int64(n.v, r.count - r.nan_count - r.pos_inf_count - r.neg_inf_count);
    mpz_mul(p.v, n.v, s2.v);
    mpz_submul(p.v, s1.v, s1.v);
    return mpz_sgn(p.v) >= 0;
}

}  // namespace merovant::exact

namespace merovant::exact {

int square_top(ExactRecord& r) {
    Z s1, s2, n, t;
    long low = 0;
    sums_of(r, s1.v, s2.v, &low);
    set_int64(n.v, r.count - r.nan_count - r.pos_inf_count - r.neg_inf_count);
    // S2 = s2 * 2^(2 low) <= n * 2^(2h), compared as integers.
    const auto holds = [&](long h) {
        const long shift = 2 * h - 2 * low;
        if (shift >= 0) {
            mpz_mul_2exp(t.v, n.v, static_cast<mp_bitcnt_t>(shift));
            return mpz_cmp(s2.v, t.v) <= 0;
        }
        mpz_mul_2exp(t.v, s2.v, static_cast<mp_bitcnt_t>(-shift));
        return mpz_cmp(t.v, n.v) <= 0;
    };
    // S2 < 2^(2h) from its length; n < 2^63 halves it at most 32 times more.
    long h = (static_cast<long>(mpz_sizeinbase(s2.v, 2)) + 2 * low + 1) / 2 + 1;
    while (h > -1100 && holds(h - 1)) --h;
    return static_cast<int>(h);
}

}  // namespace merovant::exact
