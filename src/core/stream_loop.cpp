#include "core/stream_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/exact_quotient.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace merovant {
namespace {

inline double load(const char* p) noexcept {
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void plain_loop(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    Agg a = rec;
    for (std::ptrdiff_t i = 0; i < n; ++i) agg_add<true>(a, load(base + i * stride));
    rec = a;
}

#if defined(__x86_64__) || defined(__aarch64__)
#define MEROVANT_FAST_LOOP 1

// Every function of the fast loop is compiled for FMA and inlined into
// fast_loop, so that std::fma is the fused instruction and the record stays
// in registers. x86-64 picks it at run time (the build targets baseline
// x86-64); on arm64 FMA is baseline.
#if defined(__x86_64__)
#define FAST_TARGET [[gnu::target("avx2,fma")]]
#else
#define FAST_TARGET
#endif
#define FAST_INLINE FAST_TARGET [[gnu::always_inline]] inline

constexpr std::ptrdiff_t kBlock = 256;
// Reciprocals are made for this many counts at a time, one group ahead.
constexpr std::ptrdiff_t kGroup = 8;
// |x| <= 2^899 for every value of a block keeps the mean within the same
// bound and every delta within 2^900: the look-behind form's range.
constexpr double kValueLimit = 0x1p899;

// Values this many positions ahead are asked for on the way: the loop is
// latency-bound, and on the machines measured the hardware prefetcher alone
// left it waiting for memory on large arrays (4.1 against 2.8 ns a value).
constexpr std::ptrdiff_t kPrefetchAhead = 256;

// Prefetches the cache lines of values [i, i + kGroup) ahead, one per line
// for small strides.
FAST_INLINE void prefetch_group(const char* p, std::ptrdiff_t stride, std::ptrdiff_t i) noexcept {
    const std::ptrdiff_t ahead = i + kPrefetchAhead;
    if (stride >= -64 && stride <= 64) {
        __builtin_prefetch(p + ahead * stride);
    } else {
        for (std::ptrdiff_t k = 0; k < kGroup; ++k) __builtin_prefetch(p + (ahead + k) * stride);
    }
}

// The quotient for one value wherever the look-behind form may not hold: the
// two-term form where it is exact, the division everywhere else (NaN,
// infinities, tiny deltas); zero is its own quotient, which keeps constant
// data off the divider.
FAST_INLINE double quotient_any(double d, double n, Reciprocal rc) noexcept {
    if (two_term_fits(d)) return quotient_two_term(d, rc);
    if (d == 0.0) return d;
    return d / n;
}

// Exact for every input with counts up to the forms' bound: agg_add with the
// quotient from quotient_any where agg_add takes its plain arithmetic, and
// agg_add itself elsewhere (the infinite mean's rule, the record's NaN rule).
FAST_INLINE void run_any(Agg& a, const char* p, std::ptrdiff_t stride, std::ptrdiff_t len) noexcept {
    std::int64_t count = a.count;
    double total = a.total, mean = a.mean, m2 = a.m2, mn = a.minimum, mx = a.maximum;
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        if (i % kGroup == 0) prefetch_group(p, stride, i);
        const double x = load(p + i * stride);
        if (!(std::isfinite(x) && std::isfinite(mean) && std::isfinite(m2))) [[unlikely]] {
            Agg s{count, total, mean, m2, mn, mx};
            agg_add<true>(s, x);
            count = s.count, total = s.total, mean = s.mean, m2 = s.m2, mn = s.minimum, mx = s.maximum;
            continue;
        }
        count += 1;
        const double n = static_cast<double>(count);
        const Reciprocal rc = reciprocal_of(n);
        total = total + x;
        if (x < mn) mn = x;
        if (x > mx) mx = x;
        const double delta = x - mean;
        mean = mean + quotient_any(delta, n, rc);
        const double delta2 = x - mean;
        m2 = m2 + delta * delta2;
    }
    a = Agg{count, total, mean, m2, mn, mx};
}

// r, rho and n * 2^-51 for the counts n0 + 1 ... n0 + kGroup, vectorised:
// none of it waits for the chain, so it costs next to nothing there.
struct Reciprocals {
    alignas(32) double r[kGroup];
    alignas(32) double rho[kGroup];
    alignas(32) double n_scaled[kGroup];
};

#if defined(__x86_64__)
FAST_INLINE void fill_reciprocals(Reciprocals& out, double n0) noexcept {
    const __m256d one = _mm256_set1_pd(1.0);
    for (int k = 0; k < kGroup; k += 4) {
        const __m256d n = _mm256_add_pd(_mm256_set1_pd(n0 + static_cast<double>(k)), _mm256_set_pd(4.0, 3.0, 2.0, 1.0));
        const __m256d r = _mm256_div_pd(one, n);
        _mm256_store_pd(out.r + k, r);
        _mm256_store_pd(out.rho + k, _mm256_mul_pd(_mm256_fnmadd_pd(r, n, one), r));
        _mm256_store_pd(out.n_scaled + k, _mm256_mul_pd(n, _mm256_set1_pd(0x1p-51)));
    }
}
#else
FAST_INLINE void fill_reciprocals(Reciprocals& out, double n0) noexcept {
    for (int k = 0; k < kGroup; ++k) {
        const double n = n0 + static_cast<double>(k + 1);
        const Reciprocal rc = reciprocal_of(n);
        out.r[k] = rc.r;
        out.rho[k] = rc.rho;
        out.n_scaled[k] = n * 0x1p-51;
    }
}
#endif

struct BlockOutcome {
    bool out_of_range;      // a NaN or some |x| > 2^899: the block must be redone
    std::ptrdiff_t misses;  // values where the look-behind test failed
};

// The second difference x - mean of a step, for m2, by the adder or as
// fma(-1, mean, x): the same double either way (one rounding of the exact
// difference). It waits for the new mean, as do the next step's two
// differences; on AMD family 1Ah (Zen 5), with two adders beside two FMA
// units, the three then queue for the adders and the one on the chain often
// waits a cycle. Taking the FMA unit there measured 1.75 x the loop before
// the fast one on N(0,1) against 1.61 x (make bench-kernel; block size and
// prefetch distance changed nothing); other CPUs keep the adder, as measured.
template <bool kDelta2OnFma>
FAST_INLINE double second_delta(double x, double mean) noexcept {
    if constexpr (kDelta2OnFma) {
        return std::fma(-1.0, mean, x);
    } else {
        return x - mean;
    }
}

// One block (len a multiple of kGroup) by the look-behind form,
// optimistically. Its own minimum and maximum, merged into the record's at
// the end (strict comparisons keep the first of equals either way), bound
// its values, and a NaN value leaves the mean NaN: so the range is checked
// once, after the block, and the caller throws away a block that breaks it.
// The caller has checked |mean| <= 2^899 and count + len <= 2^45.
template <bool kDelta2OnFma>
FAST_INLINE BlockOutcome run_look_behind(Agg& a, const char* p, std::ptrdiff_t stride, std::ptrdiff_t len) noexcept {
    const double n0 = static_cast<double>(a.count);
    double n = n0;
    double total = a.total, mean = a.mean, m2 = a.m2;
    double mn = kEmptyMinimum, mx = kEmptyMaximum;
    // mean = RN(mp + qp) holds with qp = 0; the first step is then two-term.
    double mp = mean, qp = 0.0;
    std::ptrdiff_t misses = 0;
    Reciprocals ring[2];
    fill_reciprocals(ring[0], n0);
    for (std::ptrdiff_t g = 0; g < len; g += kGroup) {
        const Reciprocals& rs = ring[(g / kGroup) & 1];
        fill_reciprocals(ring[((g / kGroup) + 1) & 1], n0 + static_cast<double>(g + kGroup));
        prefetch_group(p, stride, g);
        for (std::ptrdiff_t j = 0; j < kGroup; ++j) {
            const double x = load(p + (g + j) * stride);
            n += 1.0;
            const Reciprocal rc{rs.r[j], rs.rho[j]};
            total = total + x;
            if (x < mn) mn = x;
            if (x > mx) mx = x;
            const double t = x - mp;
            const double delta = x - mean;
            double q;
            if (look_behind_fits(delta, t, mean, rs.n_scaled[j])) {
                q = quotient_look_behind(delta, t, qp, rc);
            } else {
                ++misses;
                q = quotient_any(delta, n, rc);
            }
            mp = mean;
            qp = q;
            mean = mean + q;
            const double delta2 = second_delta<kDelta2OnFma>(x, mean);
            m2 = m2 + delta * delta2;
        }
    }
    const bool in_range = mn >= -kValueLimit && mx <= kValueLimit && std::isfinite(mean);
    if (mn < a.minimum) a.minimum = mn;
    if (mx > a.maximum) a.maximum = mx;
    a.count += len;
    a.total = total;
    a.mean = mean;
    a.m2 = m2;
    return BlockOutcome{!in_range, misses};
}

// Blocks by the look-behind form while they stay in range and its test
// mostly passes. A block with an out-of-range value is redone by run_any,
// and so are the next 1, 2, 4 ... 64 blocks while that repeats. A block whose
// test failed often but irregularly (mispredicted branches) hands the next 64
// blocks to run_any, whose branches are then regular. What is left over
// from the groups, and counts beyond 2^45, take run_any and the plain loop.
template <bool kDelta2OnFma>
FAST_TARGET void fast_loop(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    Agg a = rec;
    std::ptrdiff_t i = 0;
    int skip = 0;
    int backoff = 0;
    while (i < n) {
        std::ptrdiff_t len = std::min(kBlock, n - i);
        const char* const p = base + i * stride;
        if (a.count < 0 || a.count > kExactQuotientCountLimit - len) break;
        if (len >= kGroup) len -= len % kGroup;
        // m2 = -inf (only after deltas overflowed) would make a NaN with the
        // look-behind block's products, which may overflow too.
        if (len < kGroup || skip > 0 || !(std::fabs(a.mean) <= kValueLimit) || a.m2 == -HUGE_VAL) {
            skip = std::max(skip - 1, 0);
            run_any(a, p, stride, len);
        } else {
            const Agg saved = a;
            const BlockOutcome out = run_look_behind<kDelta2OnFma>(a, p, stride, len);
            if (out.out_of_range) {
                a = saved;
                run_any(a, p, stride, len);
                backoff = std::min(backoff == 0 ? 1 : 2 * backoff, 64);
                skip = backoff;
            } else {
                backoff = 0;
                if (out.misses > 8 && out.misses < len - 8) skip = 64;
            }
        }
        i += len;
    }
    for (; i < n; ++i) agg_add<true>(a, load(base + i * stride));
    rec = a;
}

using Loop = void (*)(Agg&, const char*, std::ptrdiff_t, std::ptrdiff_t) noexcept;
constexpr Loop kFastLoops[kFastLoopVariants] = {fast_loop<false>, fast_loop<true>};

#if defined(__x86_64__)
bool cpu_has_fma() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The variant for this CPU, from its vendor and family (CPUID leaves 0 and 1).
int cpu_fast_variant() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return 0;
    const bool amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;  // "AuthenticAMD"
    if (!amd || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const unsigned family = ((eax >> 8) & 0xfu) + ((eax >> 20) & 0xffu);
    return family == 0x1a ? 1 : 0;
}
#else
bool cpu_has_fma() noexcept { return true; }
int cpu_fast_variant() noexcept { return 0; }
#endif

Loop chosen_fast_loop() noexcept {
    static const Loop loop = kFastLoops[cpu_fast_variant()];
    return loop;
}

#endif  // x86-64 or arm64

}  // namespace

void feed_doubles_plain(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    plain_loop(rec, base, stride, n);
}

bool feed_doubles_is_fast() noexcept {
#ifdef MEROVANT_FAST_LOOP
    static const bool fast = cpu_has_fma();
    return fast;
#else
    return false;
#endif
}

void feed_doubles(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
#ifdef MEROVANT_FAST_LOOP
    if (feed_doubles_is_fast()) {
        chosen_fast_loop()(rec, base, stride, n);
        return;
    }
#endif
    plain_loop(rec, base, stride, n);
}

void feed_doubles_variant(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, int variant) noexcept {
#ifdef MEROVANT_FAST_LOOP
    if (feed_doubles_is_fast() && variant >= 0 && variant < kFastLoopVariants) {
        kFastLoops[variant](rec, base, stride, n);
        return;
    }
#endif
    (void)variant;
    plain_loop(rec, base, stride, n);
}

}  // namespace merovant
