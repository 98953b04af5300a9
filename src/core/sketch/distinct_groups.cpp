/*
 * Hashes each value and adds it to the sketch its paired id selects. Numbers can run on the pool,
 * split by group id and not by row, so a sketch is written by one thread and needs neither lock
 * nor merge. Cells come from one reader that moves forward in blocks on the calling thread.
 * first_bad_group belongs before both, since the cell path indexes the groups with no range check.
 */
#include "core/sketch/distinct_groups.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/element_load.hpp"
#include "core/keyed/cells.hpp"

namespace merovant::sketch {
namespace {

constexpr std::int64_t kBlock = 1024;

inline std::int64_t load_id(const char* ids, std::ptrdiff_t stride, std::ptrdiff_t i) noexcept {
    std::int64_t id;
    // memcpy, because the stride need not leave the ids aligned for an int64 read.
    std::memcpy(&id, ids + i * stride, sizeof id);
    return id;
}

// The pairs whose ids lie in [lo, hi), into their groups.
template <typename E>
void add_range(Groups& g, std::int64_t lo, std::int64_t hi, const char* ids, std::ptrdiff_t id_stride,
               const char* values, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_missing) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int64_t id = load_id(ids, id_stride, i);
        if (id < lo || id >= hi) continue;
        const char* p = values + i * stride;
        if constexpr (kMayBeNaN<E>) {
            // Only NaN differs from itself. Without skip_missing it goes on to hash_element, where
            // every NaN gets one hash, so they count as one value per group.
            if (skip_missing && load_as_double<E>(p) != load_as_double<E>(p)) continue;
        }
        g[static_cast<std::size_t>(id)].add_one(hash_element<E>(p));
    }
}

}  // namespace

std::ptrdiff_t first_bad_group(const char* ids, std::ptrdiff_t id_stride, std::ptrdiff_t n,
                               std::int64_t groups) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int64_t id = load_id(ids, id_stride, i);
        if (id < 0 || id >= groups) return i;
    }
    return n;
}

void add_grouped_numbers(RunTasks run, int threads, Groups& g, const char* ids, std::ptrdiff_t id_stride, Dtype d,
                         const char* values, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_missing) {
    const auto groups = static_cast<std::int64_t>(g.size());
    // A thread per range of groups; every thread reads all the ids.
    const int pieces =
        static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>(n / kParallelMinValues, groups), 1, threads));
    // The first groups % pieces ranges get one group more: 10 groups in 3 pieces cut at 0, 4, 7
    // and 10.
    const auto cut = [&](int k) { return groups / pieces * k + std::min<std::int64_t>(k, groups % pieces); };
    std::atomic<bool> failed{false};
    auto body = [&](int k) noexcept {
        try {
            visit_dtype(d, [&]<typename E>() {
                add_range<E>(g, cut(k), cut(k + 1), ids, id_stride, values, stride, n, skip_missing);
            });
        } catch (...) {
            // An exception must not leave the noexcept body, so the flag carries it to the throw
            // below.
            failed.store(true, std::memory_order_relaxed);
        }
    };
    if (pieces == 1) {
        body(0);
    } else {
        run(pieces, pieces, [](void* ctx, int k, int) noexcept { (*static_cast<decltype(body)*>(ctx))(k); }, &body);
    }
    if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

void add_grouped_cells(Groups& g, const char* ids, std::ptrdiff_t id_stride, const keyed::KeyColumn& column,
                       CellDomain domain, std::uint64_t unit_ns, bool skip_missing) {
    std::int64_t rows = 0;
    for (const keyed::KeyChunk& c : column) rows += c.length;
    keyed::CellReader reader(column, is_time(domain));
    keyed::Cell cells[kBlock];
    const std::uint64_t missing = hash_missing();
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t n = std::min<std::int64_t>(kBlock, rows - done);
        std::int64_t bad_row = -1;
        if (!reader.next(n, cells, &bad_row)) return;  // checked by the caller first
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint64_t h = missing;
            // hash_cell runs first, as it fills h. For a missing cell it leaves h alone, so h is
            // still the missing hash when such cells are counted.
            if (!hash_cell(cells[i], domain, unit_ns, &h) && skip_missing) continue;
            g[static_cast<std::size_t>(load_id(ids, id_stride, done + i))].add_one(h);
        }
        done += n;
    }
}

}  // namespace merovant::sketch
