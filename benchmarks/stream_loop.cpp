// The single-stream loop against the loop it replaced, in one process.
//
// "before" is the loop the buffer path ran before the fast loop (agg_add_raw,
// the update's arithmetic as it was), compiled here with the module's flags
// (so with the SLP vectoriser on, as it was);
// "plain" is agg_add per value as stream_loop.cpp builds it (no SLP); "fast"
// is feed_doubles, and "var0", "var1" the fast loop's variants (one of them
// is "fast"). Every variant runs once per round, round-robin, and a ratio is
// the median over rounds of before / variant within a round. Run it pinned
// to one core:
//
//   make bench-kernel        (builds it and runs taskset -c 2 ... )
//
// The records are compared after every run: a mismatch (NaNs equal as NaNs)
// ends the benchmark with an error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/accumulator.hpp"
#include "core/stream_loop.hpp"

using merovant::Agg;

namespace {

[[gnu::noinline]] void before_loop(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) {
    Agg a = rec;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double x;
        std::memcpy(&x, base + i * stride, sizeof x);
        merovant::agg_add_raw(a, x);
    }
    rec = a;
}

using Feed = void (*)(Agg&, const char*, std::ptrdiff_t, std::ptrdiff_t);

struct Variant {
    const char* name;
    Feed feed;
};

const Variant kVariants[] = {
    {"before", [](Agg& r, const char* b, std::ptrdiff_t s, std::ptrdiff_t n) { before_loop(r, b, s, n); }},
    {"plain",
     [](Agg& r, const char* b, std::ptrdiff_t s, std::ptrdiff_t n) { merovant::feed_doubles_plain(r, b, s, n); }},
    {"fast", [](Agg& r, const char* b, std::ptrdiff_t s, std::ptrdiff_t n) { merovant::feed_doubles(r, b, s, n); }},
    // The fast loop's variants, whichever this CPU takes: what the choice by
    // CPU family gains here.
    {"var0",
     [](Agg& r, const char* b, std::ptrdiff_t s, std::ptrdiff_t n) { merovant::feed_doubles_variant(r, b, s, n, 0); }},
    {"var1",
     [](Agg& r, const char* b, std::ptrdiff_t s, std::ptrdiff_t n) { merovant::feed_doubles_variant(r, b, s, n, 1); }},
};
static_assert(merovant::kFastLoopVariants == 2, "one column per variant");
constexpr int kNumVariants = sizeof kVariants / sizeof kVariants[0];

struct Case {
    std::string name;
    std::vector<double> data;
    std::ptrdiff_t call;  // values per call
};

bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const Agg& a, const Agg& b) {
    return a.count == b.count && same(a.total, b.total) && same(a.mean, b.mean) && same(a.m2, b.m2) &&
           same(a.minimum, b.minimum) && same(a.maximum, b.maximum);
}

double run_once(const Variant& v, const Case& c, Agg& out) {
    Agg a;
    merovant::agg_reset(a);
    const char* base = reinterpret_cast<const char*>(c.data.data());
    const auto n = static_cast<std::ptrdiff_t>(c.data.size());
    const auto t0 = std::chrono::steady_clock::now();
    for (std::ptrdiff_t i = 0; i < n; i += c.call) {
        v.feed(a, base + i * 8, 8, std::min(c.call, n - i));
    }
    const auto t1 = std::chrono::steady_clock::now();
    out = a;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::ptrdiff_t n = argc > 1 ? std::atol(argv[1]) : 10'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Case> cases;
    auto make = [&](const char* name, std::function<double()> gen, std::ptrdiff_t call) {
        Case c{name, std::vector<double>(static_cast<std::size_t>(n)), call};
        for (double& x : c.data) x = gen();
        cases.push_back(std::move(c));
    };
    make("N(0,1)", [&] { return normal(rng); }, n);
    make("1e6+N(0,1)", [&] { return 1e6 + normal(rng); }, n);
    make("constant", [] { return 3.25; }, n);
    make("1e12+1e-3*N(0,1)", [&] { return 1e12 + 1e-3 * normal(rng); }, n);
    make("N(0,1), calls of 1000", [&] { return normal(rng); }, 1000);
    make("N(0,1), NaN every 100", [&, k = 0]() mutable { return ++k % 100 == 0 ? NAN : normal(rng); }, n);

    std::printf("fast loop in use: %s; n = %td, %d rounds\n", merovant::feed_doubles_is_fast() ? "yes" : "no", n,
                rounds);
    std::printf("%-24s", "case");
    for (const Variant& v : kVariants) std::printf(" %9s ns", v.name);
    for (int k = 1; k < kNumVariants; ++k) std::printf(" %12s", (std::string("x ") + kVariants[k].name).c_str());
    std::printf("\n");
    for (const Case& c : cases) {
        std::vector<double> ns[kNumVariants];
        std::vector<double> ratio[kNumVariants];
        for (int r = 0; r < rounds; ++r) {
            double t[kNumVariants];
            Agg rec[kNumVariants];
            for (int k = 0; k < kNumVariants; ++k) {
                t[k] = run_once(kVariants[k], c, rec[k]);
                ns[k].push_back(t[k]);
                ratio[k].push_back(t[0] / t[k]);
                if (!same(rec[k], rec[0])) {
                    std::fprintf(stderr, "%s: %s differs from %s\n", c.name.c_str(), kVariants[k].name,
                                 kVariants[0].name);
                    return 1;
                }
            }
        }
        std::printf("%-24s", c.name.c_str());
        for (int k = 0; k < kNumVariants; ++k) std::printf(" %12.2f", median(ns[k]));
        for (int k = 1; k < kNumVariants; ++k) std::printf(" %12.2f", median(ratio[k]));
        std::printf("\n");
    }
    return 0;
}
