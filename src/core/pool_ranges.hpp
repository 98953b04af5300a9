// Work over a large range of records shared out to the pool's threads. One
// thread alone gets a fraction of the machine's memory bandwidth, and fresh
// output memory costs a page fault per page, which threads take side by side;
// for the copies, read-outs and scans of large tables that is most of the
// time. Pure C++: the work must touch no Python object.
//
// The pool is reached through a RunTasks function, run_pool_tasks itself in
// merovant._vorizi and the published table's entry in the other modules, and
// `threads` is the pool's thread count read by the caller (with the
// interpreter lock held). More than one piece takes the pool: call from a
// section that has released the interpreter lock (common/object_lock.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/thread_pool.hpp"

namespace merovant {

using RunTasks = void (*)(int tasks, int threads, PoolTask fn, void* ctx) noexcept;

// Records per piece at least: 3 MiB of them. Waking the workers costs about
// what copying 100 KiB does, and smaller pieces gain no more bandwidth.
inline constexpr std::int64_t kRangeMinRecords = std::int64_t{1} << 16;

// Calls work(lo, hi) on consecutive pieces that cover [0, n), each piece
// once, one piece per thread (at most `threads` of them, each of at least
// `min_piece`), and returns when all are done.
template <typename Work>
void for_each_range(RunTasks run, int threads, std::int64_t n, Work&& work,
                    std::int64_t min_piece = kRangeMinRecords) noexcept {
    const std::int64_t wanted = std::min<std::int64_t>(n / min_piece, threads);
    const int pieces = static_cast<int>(std::max<std::int64_t>(wanted, 1));
    if (pieces == 1) {
        work(std::int64_t{0}, n);
        return;
    }
    // Equal cuts, without overflow.
    const std::int64_t q = n / pieces;
    const std::int64_t r = n % pieces;
    const auto cut = [&](int k) { return q * k + std::min<std::int64_t>(k, r); };
    auto piece = [&](int k) noexcept { work(cut(k), cut(k + 1)); };
    using Piece = decltype(piece);
    run(pieces, pieces, [](void* ctx, int k, int) noexcept { (*static_cast<Piece*>(ctx))(k); }, &piece);
}

// Every record of table[0, n) back to the empty record.
inline void reset_records(RunTasks run, int threads, Agg* table, std::int64_t n) noexcept {
    for_each_range(run, threads, n, [table](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) agg_reset(table[i]);
    });
}

// The least position that find(lo, hi) reports on the pieces of [0, n), or
// n; find returns hi when its piece holds none.
template <typename Find>
std::int64_t find_first_in_ranges(RunTasks run, int threads, std::int64_t n, Find&& find,
                                  std::int64_t min_piece = kRangeMinRecords) noexcept {
    std::atomic<std::int64_t> first{n};
    const auto piece = [&](std::int64_t lo, std::int64_t hi) {
        const std::int64_t at = find(lo, hi);
        if (at == hi) return;
        std::int64_t seen = first.load();
        while (at < seen && !first.compare_exchange_weak(seen, at)) {}
    };
    for_each_range(run, threads, n, piece, min_piece);
    return first.load();
}

}  // namespace merovant
