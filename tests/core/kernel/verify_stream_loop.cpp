// Bit-identity of the fast single-stream loop, checked exhaustively enough to
// trust it for every input:
//
//   pairs    the quotient forms against d / n: every count up to a bound and
//            counts of every size up to 2^45, random deltas of every exponent,
//            deltas whose quotient lies next to a rounding midpoint, and
//            special values (both forms where their tests pass, and the
//            per-value fallback everywhere);
//   steps    the look-behind form on random (n, mp, qp, x) steps, from tiny
//            to huge means against the delta, half of them near midpoints;
//   streams  feed_doubles, and each variant of the fast loop whichever this
//            CPU takes, against the plain loop on many kinds of data,
//            lengths, strides and starting records, fed whole and in random
//            resumed pieces.
//
// Quotients are compared bit for bit, NaNs equal as NaNs (which NaN survives
// two NaN operands depends on the operand order a compiler picks); records
// bit for bit, NaNs included, since both loops follow the record's NaN rule
// (accumulator.hpp).
//
//   verify_stream_loop sample   a few seconds (the test suite runs this)
//   verify_stream_loop full     billions of pairs on every core (make verify-kernel)
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/accumulator.hpp"
#include "core/exact_quotient.hpp"
#include "core/stream_loop.hpp"

using merovant::Agg;
using merovant::Reciprocal;

#if defined(__x86_64__)
#define VERIFY_TARGET [[gnu::target("avx2,fma")]]
#else
#define VERIFY_TARGET
#endif

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

bool same(const Agg& a, const Agg& b) {
    return a.count == b.count && bits_of(a.total) == bits_of(b.total) && bits_of(a.mean) == bits_of(b.mean) &&
           bits_of(a.m2) == bits_of(b.m2) && bits_of(a.minimum) == bits_of(b.minimum) &&
           bits_of(a.maximum) == bits_of(b.maximum);
}

struct Tally {
    std::atomic<std::uint64_t> checked{0};
    std::atomic<std::uint64_t> fast{0};
    std::atomic<std::uint64_t> mismatches{0};
    std::atomic<int> reported{0};
};

void report(Tally& t, const char* what, double a, double b, double c, double got, double want) {
    if (t.reported.fetch_add(1) < 10) {
        std::printf("MISMATCH %s: %a %a %a -> %a, want %a\n", what, a, b, c, got, want);
    }
    t.mismatches.fetch_add(1);
}

// A random double of a uniformly chosen exponent (subnormals and the largest
// binade included), random significand and sign.
double any_exponent(std::mt19937_64& rng) {
    const std::uint64_t e = rng() % 2047;  // 0 (subnormal) .. 2046
    const std::uint64_t m = rng() & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t s = rng() & 1;
    return from_bits((s << 63) | (e << 52) | m);
}

const double kSpecials[] = {
    0.0,
    -0.0,
    INFINITY,
    -INFINITY,
    NAN,
    -NAN,
    from_bits(0x7ff0000000000001u),
    from_bits(0xfff8dead00000000u),
    DBL_MIN,
    -DBL_MIN,
    DBL_MAX,
    -DBL_MAX,
    DBL_TRUE_MIN,
    -DBL_TRUE_MIN,
    0x1p-900,
    -0x1p-900,
    std::nextafter(0x1p-900, 0.0),
    std::nextafter(0x1p-899, 0.0),
    0x1p-899,
    0x1p899,
    -0x1p899,
    std::nextafter(0x1p899, INFINITY),
    0x1p900,
    1.0,
    -1.0,
};

// One count: every kind of delta against d / n.
VERIFY_TARGET void check_count(double n, int randoms, std::mt19937_64& rng, Tally& t) {
    const Reciprocal rc = merovant::reciprocal_of(n);
    std::uint64_t checked = 0, fast = 0;
    auto check = [&](double d) {
        const double want = d / n;
        ++checked;
        if (merovant::two_term_fits(d)) {
            ++fast;
            const double got = merovant::quotient_two_term(d, rc);
            if (bits_of(got) != bits_of(want)) report(t, "two-term", d, n, 0, got, want);
        }
        // The per-value fallback of the loop: two-term, zero, or division.
        const double any = merovant::two_term_fits(d) ? merovant::quotient_two_term(d, rc) : d == 0.0 ? d : d / n;
        if (!same(any, want) || (d == 0.0 && bits_of(any) != bits_of(want))) report(t, "any", d, n, 0, any, want);
    };
    for (double s : kSpecials) check(s);
    for (int k = 0; k < randoms; ++k) {
        check(any_exponent(rng));
        // d = RN(n * M) for the midpoint M above a random quotient q, and its
        // neighbours: quotients as close to a rounding boundary as they come.
        double q = any_exponent(rng);
        if (!std::isfinite(q) || q == 0.0) continue;
        const double half_ulp = (std::nextafter(std::fabs(q), INFINITY) - std::fabs(q)) * 0.5;
        const double d = std::fma(n, q, std::copysign(half_ulp, q) * n);
        if (!std::isfinite(d)) continue;
        check(d);
        check(std::nextafter(d, INFINITY));
        check(std::nextafter(d, -INFINITY));
    }
    t.checked.fetch_add(checked);
    t.fast.fetch_add(fast);
}

// Random look-behind steps at one count.
VERIFY_TARGET void check_steps(double n, int steps, std::mt19937_64& rng, Tally& t) {
    const Reciprocal rc = merovant::reciprocal_of(n);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uint64_t checked = 0, fast = 0;
    for (int k = 0; k < steps; ++k) {
        // The size of the delta, of the mean against it, of the previous
        // quotient against d / n.
        const double dsize = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 1700) - 850);
        const double q_ratio = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 41) - 20);
        const double sign_d = rng() & 1 ? 1.0 : -1.0;
        const double qp = (rng() & 1 ? 1.0 : -1.0) * dsize / n * q_ratio;
        double mp, mean, x;
        if (rng() & 1) {
            const double mean_ratio = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 141) - 40);
            mp = (rng() & 1 ? 1.0 : -1.0) * dsize * mean_ratio;
            mean = mp + qp;
            x = mean + sign_d * dsize;
        } else {
            // A delta whose quotient lies next to a rounding midpoint, with a
            // mean that puts the look-behind test near its threshold
            // ((2|t| + |mean|) n / (2^51 |d|) from 2^-6 to 2^6): the mean is
            // a multiple of the delta's ulp, so that x - mean is exact.
            const double q = sign_d * dsize / n;
            const double half_ulp = (std::nextafter(std::fabs(q), INFINITY) - std::fabs(q)) * 0.5;
            const double d = std::fma(n, q, std::copysign(half_ulp, q) * n);
            const double ulp_d = std::nextafter(std::fabs(d), INFINITY) - std::fabs(d);
            const double ratio = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 13) - 6);
            const double target = std::fabs(d) * 0x1p51 * ratio / n;
            mean = (rng() & 1 ? 1.0 : -1.0) * std::round(target / ulp_d) * ulp_d;
            mp = mean - qp;
            mean = mp + qp;
            x = mean + d;
        }
        if (!(std::fabs(x) <= 0x1p899 && std::fabs(mean) <= 0x1p899 && std::fabs(mp) <= 0x1p899)) continue;
        const double t_ = x - mp;
        const double d = x - mean;
        ++checked;
        if (!merovant::look_behind_fits(d, t_, mean, n * 0x1p-51)) continue;
        ++fast;
        const double got = merovant::quotient_look_behind(d, t_, qp, rc);
        const double want = d / n;
        if (bits_of(got) != bits_of(want)) report(t, "look-behind", d, t_, qp, got, want);
    }
    t.checked.fetch_add(checked);
    t.fast.fetch_add(fast);
}

// ---- streams ----

using Gen = double (*)(std::mt19937_64&, std::int64_t);

double gauss(std::mt19937_64& rng) { return std::normal_distribution<double>(0.0, 1.0)(rng); }

struct Kind {
    const char* name;
    Gen gen;
};

const Kind kKinds[] = {
    {"N(0,1)", [](std::mt19937_64& r, std::int64_t) { return gauss(r); }},
    {"1e6+N(0,1)", [](std::mt19937_64& r, std::int64_t) { return 1e6 + gauss(r); }},
    {"1e12+1e-3N", [](std::mt19937_64& r, std::int64_t) { return 1e12 + 1e-3 * gauss(r); }},
    {"1+1e-15N", [](std::mt19937_64& r, std::int64_t) { return 1.0 + 1e-15 * gauss(r); }},
    {"constant", [](std::mt19937_64&, std::int64_t) { return 3.25; }},
    {"signed zeros", [](std::mt19937_64& r, std::int64_t) { return r() & 1 ? 0.0 : -0.0; }},
    {"-0.0", [](std::mt19937_64&, std::int64_t) { return -0.0; }},
    {"random bits", [](std::mt19937_64& r, std::int64_t) { return from_bits(r()); }},
    {"any exponent", [](std::mt19937_64& r, std::int64_t) { return any_exponent(r); }},
    {"sprinkled specials",
     [](std::mt19937_64& r, std::int64_t) {
         const std::uint64_t k = r() % 64;
         return k < std::size(kSpecials) ? kSpecials[k] : gauss(r);
     }},
    {"NaN every 100", [](std::mt19937_64& r, std::int64_t i) { return i % 100 == 99 ? NAN : gauss(r); }},
    // NaNs of both signs, quiet and signalling, with payloads, and the
    // infinities that make NaNs, around the block edges (every 256 values).
    {"NaN payloads at block edges",
     [](std::mt19937_64& r, std::int64_t i) {
         static const std::uint64_t nans[] = {0x7ff8000000000000u, 0xfff8000000000000u, 0x7ff0000000000001u,
                                              0xfff4000000000abcu, 0x7ffc00000000dead};
         const std::int64_t k = (i + 2) % 256;
         return k < 5 && r() % 3 == 0 ? from_bits(nans[r() % 5]) : k == 5 && r() % 4 == 0 ? INFINITY : gauss(r);
     }},
    {"inf then -inf",
     [](std::mt19937_64& r, std::int64_t i) { return i == 300   ? INFINITY
                                                     : i == 555 ? -INFINITY
                                                                : gauss(r); }},
    {"3 2 inf nan 1.5",
     [](std::mt19937_64&, std::int64_t i) {
         const double v[] = {3.0, 2.0, INFINITY, NAN, 1.5};
         return v[i % 5];
     }},
    {"subnormals", [](std::mt19937_64& r, std::int64_t) { return from_bits(r() & 0x800fffffffffffffu); }},
    {"tiny", [](std::mt19937_64& r, std::int64_t) { return 0x1p-1000 * gauss(r); }},
    {"1e300", [](std::mt19937_64& r, std::int64_t) { return 1e300 * gauss(r); }},
    {"1e-300", [](std::mt19937_64& r, std::int64_t) { return 1e-300 * gauss(r); }},
    {"near 2^899", [](std::mt19937_64& r,
                      std::int64_t) { return from_bits(bits_of(0x1p899) + (r() % 5) - 2) * (r() & 1 ? 1.0 : -1.0); }},
    {"+-DBL_MAX then N",
     [](std::mt19937_64& r, std::int64_t i) { return i < 3 ? (i % 2 ? DBL_MAX : -DBL_MAX) : gauss(r); }},
    {"mean overflows mid-block",
     [](std::mt19937_64& r, std::int64_t i) { return i >= 100 && i < 200 ? 1.7e308
                                                     : i == 200          ? -1.7e308
                                                                         : gauss(r); }},
    {"huge rare", [](std::mt19937_64& r, std::int64_t) { return r() % 500 == 0 ? DBL_MAX : gauss(r); }},
    {"inf once", [](std::mt19937_64& r, std::int64_t i) { return i == 700 ? INFINITY : gauss(r); }},
    {"ramp", [](std::mt19937_64&, std::int64_t i) { return static_cast<double>(i); }},
    {"small integers", [](std::mt19937_64& r, std::int64_t) { return static_cast<double>(r() % 7); }},
    {"zeros and ones", [](std::mt19937_64& r, std::int64_t) { return static_cast<double>(r() % 2); }},
    {"mixed scales",
     [](std::mt19937_64& r, std::int64_t) { return std::ldexp(gauss(r), static_cast<int>(r() % 200) - 100); }},
};

struct Start {
    const char* name;
    Agg rec;
};

Agg empty_record() {
    Agg a;
    merovant::agg_reset(a);
    return a;
}

std::vector<Start> starts() {
    std::vector<Start> s;
    s.push_back({"empty", empty_record()});
    Agg a = empty_record();
    for (double x : {1.0, 2.0, 4.5}) merovant::agg_add(a, x);
    s.push_back({"three values", a});
    a = empty_record();
    merovant::agg_add(a, -0.0);
    a.mean = -0.0;
    s.push_back({"mean -0.0", a});
    a = Agg{(std::int64_t{1} << 40) + 3, 1.5e18, 1e6, 2e12, -5.0, 2e6};
    s.push_back({"count 2^40, mean 1e6", a});
    // Across the forms' count bound, in the middle of a block.
    a = Agg{(std::int64_t{1} << 45) - 300, 0.0, 0.25, 1e13, -10.0, 10.0};
    s.push_back({"count 2^45 - 300", a});
    a = Agg{(std::int64_t{1} << 45) + 7, 0.0, -0.5, 1e13, -10.0, 10.0};
    s.push_back({"count 2^45 + 7", a});
    a = Agg{12, INFINITY, INFINITY, NAN, 1.0, INFINITY};
    s.push_back({"infinite mean", a});
    a = Agg{5, 0.0, 0x1p900, 0.0, 0x1p900, 0x1p900};
    s.push_back({"mean 2^900", a});
    // NaN fields of different bits: each keeps its own.
    a = Agg{9,  from_bits(0xfff8000000000123u), from_bits(0x7ff8000000000000u), from_bits(0xfff8000000000000u), 1.0,
            2.0};
    s.push_back({"NaN fields", a});
    a = Agg{9, 4.0, 0.5, -INFINITY, 1.0, 2.0};
    s.push_back({"m2 -inf", a});
    return s;
}

struct StreamCase {
    const Kind* kind;
    const Start* start;
    std::ptrdiff_t len;
    std::ptrdiff_t stride;  // in doubles
    bool pieces;
};

// Feeds data (len values at the given stride) to the fast loop chosen for this
// CPU, to each of its variants and to the plain loop, whole or in random
// pieces; returns whether the records agree.
bool run_stream(const StreamCase& c, std::mt19937_64& rng, std::string& why) {
    const std::ptrdiff_t span = c.len * std::abs(c.stride) + 1;
    std::vector<double> buf(static_cast<std::size_t>(span), 7.0);
    const std::ptrdiff_t first = c.stride < 0 ? span - 1 : 0;
    for (std::ptrdiff_t i = 0; i < c.len; ++i)
        buf[static_cast<std::size_t>(first + i * c.stride)] = c.kind->gen(rng, i);
    const char* base = reinterpret_cast<const char*>(buf.data() + first);
    const std::ptrdiff_t stride = c.stride * static_cast<std::ptrdiff_t>(sizeof(double));
    Agg fast = c.start->rec, plain = c.start->rec;
    Agg variants[merovant::kFastLoopVariants];
    std::fill(std::begin(variants), std::end(variants), c.start->rec);
    std::ptrdiff_t i = 0;
    while (i < c.len) {
        std::ptrdiff_t piece = c.len - i;
        if (c.pieces) piece = std::min<std::ptrdiff_t>(piece, static_cast<std::ptrdiff_t>(rng() % 700));
        merovant::feed_doubles(fast, base + i * stride, stride, piece);
        merovant::feed_doubles_plain(plain, base + i * stride, stride, piece);
        for (int k = 0; k < merovant::kFastLoopVariants; ++k)
            merovant::feed_doubles_variant(variants[k], base + i * stride, stride, piece, k);
        i += piece;
        for (int k = 0; k < merovant::kFastLoopVariants; ++k) {
            if (!same(variants[k], plain)) {
                why = "variant " + std::to_string(k) + " after " + std::to_string(i) + " values";
                return false;
            }
        }
        if (!same(fast, plain)) {
            char msg[400];
            std::snprintf(msg, sizeof msg,
                          "after %td values: fast {%" PRId64 " %a %a %a %a %a} plain {%" PRId64 " %a %a %a %a %a}", i,
                          fast.count, fast.total, fast.mean, fast.m2, fast.minimum, fast.maximum, plain.count,
                          plain.total, plain.mean, plain.m2, plain.minimum, plain.maximum);
            why = msg;
            return false;
        }
    }
    return true;
}

struct Scale {
    std::int64_t all_counts;     // every n in [1, all_counts]
    std::int64_t other_counts;   // plus this many larger counts up to 2^45
    int randoms;                 // random and midpoint deltas per count
    int steps;                   // look-behind steps per count
    int stream_rounds;           // rounds over every stream case
    std::vector<std::ptrdiff_t> lengths;
};

// The larger counts: powers of two and their neighbours, and random counts
// of every size.
std::vector<double> other_counts(std::int64_t how_many, std::mt19937_64& rng) {
    std::vector<double> ns;
    for (int k = 1; k <= 45; ++k) {
        for (std::int64_t off = -64; off <= 64; ++off) {
            const std::int64_t n = (std::int64_t{1} << k) + off;
            if (n >= 1 && n <= merovant::kExactQuotientCountLimit) ns.push_back(static_cast<double>(n));
        }
    }
    while (static_cast<std::int64_t>(ns.size()) < how_many) {
        const int k = static_cast<int>(rng() % 45) + 1;
        ns.push_back(
            static_cast<double>((std::int64_t{1} << k) + static_cast<std::int64_t>(rng() % (std::uint64_t{1} << k))));
    }
    ns.resize(static_cast<std::size_t>(std::min<std::int64_t>(how_many, static_cast<std::int64_t>(ns.size()))));
    return ns;
}

template <typename Body>
void on_threads(std::size_t items, Body body) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            std::mt19937_64 rng(0x5eed + w);
            for (std::size_t i; (i = next.fetch_add(256)) < items;) {
                for (std::size_t j = i; j < std::min(items, i + 256); ++j) body(j, rng);
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "sample";
    Scale s;
    if (mode == "full") {
        s = Scale{std::int64_t{1} << 24, 2'000'000, 40, 64, 40, {0, 1, 7, 8, 255, 256, 257, 1000, 4099, 70'000}};
    } else if (mode == "sample") {
        s = Scale{std::int64_t{1} << 17, 200'000, 16, 64, 2, {0, 1, 7, 8, 255, 256, 257, 1000, 4099}};
    } else {
        std::fprintf(stderr, "usage: %s [sample|full]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("fast loop in use: %s\n", merovant::feed_doubles_is_fast() ? "yes" : "no");

    Tally pairs, steps;
    std::mt19937_64 seed_rng(42);
    std::vector<double> counts = other_counts(s.other_counts, seed_rng);
    const std::size_t n_all = static_cast<std::size_t>(s.all_counts);
    on_threads(n_all + counts.size(), [&](std::size_t i, std::mt19937_64& rng) {
        const double n = i < n_all ? static_cast<double>(i + 1) : counts[i - n_all];
        check_count(n, s.randoms, rng, pairs);
        check_steps(n, s.steps, rng, steps);
    });
    std::printf("pairs: %" PRIu64 " checked against d / n, %" PRIu64 " on the two-term form, %" PRIu64 " mismatches\n",
                pairs.checked.load(), pairs.fast.load(), pairs.mismatches.load());
    std::printf("look-behind steps: %" PRIu64 " checked, %" PRIu64 " passed its test, %" PRIu64 " mismatches\n",
                steps.checked.load(), steps.fast.load(), steps.mismatches.load());

    const std::vector<Start> st = starts();
    std::vector<StreamCase> cases;
    for (const Kind& k : kKinds) {
        for (const Start& start : st) {
            for (std::ptrdiff_t len : s.lengths) {
                for (std::ptrdiff_t stride : {1, 3, -1}) {
                    for (bool pieces : {false, true}) cases.push_back({&k, &start, len, stride, pieces});
                }
            }
        }
    }
    std::atomic<std::uint64_t> streams{0}, stream_mismatches{0};
    std::atomic<int> shown{0};
    on_threads(cases.size() * static_cast<std::size_t>(s.stream_rounds), [&](std::size_t i, std::mt19937_64& rng) {
        const StreamCase& c = cases[i % cases.size()];
        std::string why;
        streams.fetch_add(1);
        if (!run_stream(c, rng, why)) {
            stream_mismatches.fetch_add(1);
            if (shown.fetch_add(1) < 10) {
                std::printf("MISMATCH stream %s from %s, %td values, stride %td%s: %s\n", c.kind->name, c.start->name,
                            c.len, c.stride, c.pieces ? ", in pieces" : "", why.c_str());
            }
        }
    });
    // One long stream, past many mode switches.
    {
        StreamCase c{&kKinds[1], &st[0], std::ptrdiff_t{1} << (mode == "full" ? 25 : 20), 1, true};
        std::mt19937_64 rng(7);
        std::string why;
        streams.fetch_add(1);
        if (!run_stream(c, rng, why)) {
            stream_mismatches.fetch_add(1);
            std::printf("MISMATCH long stream: %s\n", why.c_str());
        }
    }
    std::printf("streams: %" PRIu64
                " compared with the plain loop (%zu kinds, %zu starting records, %d variants), %" PRIu64
                " mismatches\n",
                streams.load(), std::size(kKinds), st.size(), merovant::kFastLoopVariants, stream_mismatches.load());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool ok = pairs.mismatches == 0 && steps.mismatches == 0 && stream_mismatches == 0;
    std::printf("%s in %.1f s\n", ok ? "OK" : "FAILED", secs);
    return ok ? 0 : 1;
}
