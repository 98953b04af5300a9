// Work over a large range of records shared out to a few threads at once.
// One thread alone gets a fraction of the machine's memory bandwidth, and
// fresh output memory costs a page fault per page, which threads take side
// by side; for the copies and read-outs of large tables that is most of the
// time. Pure C++: the work must touch no Python object.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

namespace merovant {

// At most this many threads, each with at least `min_piece` records (by
// default kSplitMinRecords, 3 MiB of them: starting a thread costs what
// copying some 100 KiB does).
inline constexpr unsigned kSplitMaxThreads = 4;
inline constexpr std::int64_t kSplitMinRecords = std::int64_t{1} << 16;

// Calls work(lo, hi) on consecutive pieces that cover [0, n), each piece
// once, on up to kSplitMaxThreads threads (the caller's among them), and
// returns when all are done. A thread that cannot be started leaves its
// piece to the caller.
template <typename Work>
void split_records(std::int64_t n, Work&& work, std::int64_t min_piece = kSplitMinRecords) noexcept {
    const std::int64_t cores = std::thread::hardware_concurrency();
    const std::int64_t wanted = std::min<std::int64_t>({n / min_piece, cores, kSplitMaxThreads});
    const int pieces = static_cast<int>(std::max<std::int64_t>(wanted, 1));
    const auto lo = [&](int k) { return n * k / pieces; };
    int started = 0;
    std::thread helpers[kSplitMaxThreads];
    try {
        for (int k = 1; k < pieces; ++k, ++started) helpers[k] = std::thread([&work, &lo, k] { work(lo(k), lo(k + 1)); });
    } catch (const std::exception&) {
        // No more threads now: the caller takes the rest.
    }
    work(lo(0), lo(1));
    for (int k = started + 1; k < pieces; ++k) work(lo(k), lo(k + 1));
    for (int k = 1; k <= started; ++k) helpers[k].join();
}

// The least position that find(lo, hi) reports on the pieces of [0, n), or
// n; find returns hi when its piece holds none.
template <typename Find>
std::int64_t split_find_first(std::int64_t n, Find&& find, std::int64_t min_piece = kSplitMinRecords) noexcept {
    std::atomic<std::int64_t> first{n};
    const auto piece = [&](std::int64_t lo, std::int64_t hi) {
        const std::int64_t at = find(lo, hi);
        if (at == hi) return;
        std::int64_t seen = first.load();
        while (at < seen && !first.compare_exchange_weak(seen, at)) {
        }
    };
    split_records(n, piece, min_piece);
    return first.load();
}

}  // namespace merovant
