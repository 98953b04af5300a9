// Plain C++ threads on their own chunks: how far this machine lets the
// single-stream loop scale, measured in the same run as the parallel helpers.
// Each thread runs the floor's loop over one contiguous chunk into its own
// record; the records are merged in chunk order. Threads are started for
// every call, as a plain program would (a few tens of microseconds, small
// against a call on millions of values).
#include <cstdint>
#include <thread>
#include <vector>

#include "core/accumulator.hpp"

using merovant::Agg;

namespace {

void plain_loop(const double* x, std::int64_t n, Agg* out) {
    Agg a = *out;
    for (std::int64_t i = 0; i < n; ++i) merovant::agg_add_raw(a, x[i]);
    *out = a;
}

}  // namespace

// The module's flags hide every symbol; the library's entry points are shown.
#pragma GCC visibility push(default)
extern "C" {

void floor_stream_threads(const double* x, std::int64_t n, std::int64_t threads, Agg* out) {
    std::vector<Agg> parts(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    pool.reserve(parts.size());
    const std::int64_t size = n / threads;
    const std::int64_t extra = n % threads;
    std::int64_t start = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::int64_t len = size + (static_cast<std::int64_t>(k) < extra ? 1 : 0);
        merovant::agg_reset(parts[k]);
        pool.emplace_back(plain_loop, x + start, len, &parts[k]);
        start += len;
    }
    for (auto& t : pool) t.join();
    for (const Agg& p : parts) merovant::agg_merge(*out, p);
}

}  // extern "C"
#pragma GCC visibility pop
