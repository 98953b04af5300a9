#include "core/sketch/quantile_feed.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/element_load.hpp"

namespace merovant::sketch {
namespace {

constexpr std::ptrdiff_t kBlock = 1024;
// Up to this many groups the rows go straight to their groups' sketches
// (their records stay in cache) on one thread; above it, a piece of rows at
// a time is sorted by group first. On several threads the sort pays from a
// few groups on (16 groups, 10^7 rows: 5.3 ns a row straight, 3.8 sorted).
// 2^20 rows keep the sorted copy at 8 MiB.
constexpr std::uint64_t kGroupedDirectMost = 64;
constexpr std::uint64_t kGroupedDirectMostThreaded = 4;
constexpr std::ptrdiff_t kGroupedPiece = std::ptrdiff_t{1} << 20;

template <typename E>
void add_typed(QuantileSketch& s, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) {
    if constexpr (std::is_same_v<E, double>) {
        if (stride == sizeof(double) && reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
            // Aligned contiguous doubles are the block already.
            s.add(reinterpret_cast<const double*>(base), static_cast<std::size_t>(n));
            return;
        }
    }
    double block[kBlock];
    for (std::ptrdiff_t i = 0; i < n;) {
        const std::ptrdiff_t end = std::min(n, i + kBlock);
        std::size_t k = 0;
        for (; i < end; ++i) block[k++] = load_as_double<E>(base + i * stride);
        s.add(block, k);
    }
}

// Equal cuts of [0, n) into `pieces`.
std::ptrdiff_t cut(std::ptrdiff_t n, int k, int pieces) noexcept {
    return n / pieces * k + std::min<std::ptrdiff_t>(k, n % pieces);
}

}  // namespace

void add_values(QuantileSketch& s, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) {
    visit_dtype(d, [&]<typename E>() { add_typed<E>(s, base, stride, n); });
}

void add_values_parallel(RunTasks run, int threads, QuantileSketch& s, Dtype d, const char* base, std::ptrdiff_t stride,
                         std::ptrdiff_t n) {
    const int pieces = static_cast<int>(std::clamp<std::ptrdiff_t>(n / kQuantileParallelMinValues, 1, threads));
    if (pieces == 1) {
        add_values(s, d, base, stride, n);
        return;
    }
    std::vector<QuantileSketch> parts(static_cast<std::size_t>(pieces), QuantileSketch(s.alpha()));
    std::atomic<bool> failed{false};
    struct Context {
        std::vector<QuantileSketch>* parts;
        std::atomic<bool>* failed;
        Dtype d;
        const char* base;
        std::ptrdiff_t stride, n;
        int pieces;
    } ctx{&parts, &failed, d, base, stride, n, pieces};
    run(
        pieces, pieces,
        [](void* p, int k, int) noexcept {
            auto& c = *static_cast<Context*>(p);
            const std::ptrdiff_t lo = cut(c.n, k, c.pieces), hi = cut(c.n, k + 1, c.pieces);
            try {
                add_values((*c.parts)[static_cast<std::size_t>(k)], c.d, c.base + lo * c.stride, c.stride, hi - lo);
            } catch (...) {
                c.failed->store(true, std::memory_order_relaxed);
            }
        },
        &ctx);
    if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
    for (const QuantileSketch& part : parts) s.merge(part);
}

namespace {

// Groups [lo, hi) of a sorted piece take their values; ends[g] is where
// group g's values end, and group lo's start at `from`.
void add_sorted(std::vector<QuantileSketch>& groups, const double* sorted, const std::size_t* ends, std::size_t lo,
                std::size_t hi) {
    std::size_t from = lo == 0 ? 0 : ends[lo - 1];
    for (std::size_t g = lo; g < hi; ++g) {
        if (ends[g] != from) groups[g].add(sorted + from, ends[g] - from);
        from = ends[g];
    }
}

}  // namespace

bool add_grouped(RunTasks run, int threads, std::vector<QuantileSketch>& groups, const char* ids,
                 std::ptrdiff_t id_stride, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                 std::ptrdiff_t* bad_row) {
    const auto size = static_cast<std::uint64_t>(groups.size());
    auto id_at = [&](std::ptrdiff_t i) {
        std::int64_t g;
        std::memcpy(&g, ids + i * id_stride, sizeof g);
        return static_cast<std::uint64_t>(g);
    };
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (id_at(i) >= size) {
            *bad_row = i;
            return false;
        }
    }
    visit_dtype(d, [&]<typename E>() {
        if (size <= (run == nullptr ? kGroupedDirectMost : kGroupedDirectMostThreaded)) {
            for (std::ptrdiff_t i = 0; i < n; ++i) groups[id_at(i)].add_one(load_as_double<E>(base + i * stride));
            return;
        }
        // Many groups: a row a group is a cache miss a row. The rows of a
        // piece are put in group order first (a counting sort), and each
        // group takes its values as one block; the order within a group is
        // no matter to its state, and the groups are independent, so they
        // take their blocks on several threads.
        std::vector<std::size_t> ends(size + 1);
        std::vector<double> sorted;
        for (std::ptrdiff_t lo = 0; lo < n; lo += kGroupedPiece) {
            const std::ptrdiff_t hi = std::min(n, lo + kGroupedPiece);
            std::fill(ends.begin(), ends.end(), 0);
            for (std::ptrdiff_t i = lo; i < hi; ++i) ++ends[id_at(i) + 1];
            for (std::size_t g = 0; g < size; ++g) ends[g + 1] += ends[g];
            sorted.resize(static_cast<std::size_t>(hi - lo));
            for (std::ptrdiff_t i = lo; i < hi; ++i) sorted[ends[id_at(i)]++] = load_as_double<E>(base + i * stride);
            // ends[g] is now where group g's values end.
            const int tasks = run == nullptr ? 1 : static_cast<int>(std::min<std::uint64_t>(4 * threads, size));
            if (tasks <= 1) {
                add_sorted(groups, sorted.data(), ends.data(), 0, size);
                continue;
            }
            std::atomic<bool> failed{false};
            struct Context {
                std::vector<QuantileSketch>* groups;
                const double* sorted;
                const std::size_t* ends;
                std::size_t size;
                int tasks;
                std::atomic<bool>* failed;
            } ctx{&groups, sorted.data(), ends.data(), size, tasks, &failed};
            run(
                tasks, threads,
                [](void* p, int k, int) noexcept {
                    auto& c = *static_cast<Context*>(p);
                    const std::size_t a = c.size * k / c.tasks, b = c.size * (k + 1) / c.tasks;
                    try {
                        add_sorted(*c.groups, c.sorted, c.ends, a, b);
                    } catch (...) {
                        c.failed->store(true, std::memory_order_relaxed);
                    }
                },
                &ctx);
            if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
        }
    });
    return true;
}

}  // namespace merovant::sketch
