#include "grouped_parallel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "thread_pool.hpp"

namespace merovant {
namespace {

// Position k of the T + 1 equal cuts of [0, n), without overflow.
std::ptrdiff_t cut(std::ptrdiff_t n, int parts, int k) noexcept {
    const std::ptrdiff_t q = n / parts;
    const std::ptrdiff_t r = n % parts;
    return q * k + std::min<std::ptrdiff_t>(k, r);
}

// --- pieces: one per thread, cut where the id changes ---

struct Piece {
    std::ptrdiff_t begin;
    std::ptrdiff_t end;
    std::ptrdiff_t first_bad;  // position of the piece's first bad id, or end
    std::uint64_t lo;          // smallest and largest id before first_bad;
    std::uint64_t hi;          // lo > hi when there is none
};

// The first position from c on where the id differs from the one before, so
// that a run of equal ids never spans two pieces.
template <typename In>
std::ptrdiff_t next_change(const In& in, std::ptrdiff_t c, std::ptrdiff_t n) noexcept {
    if (c <= 0 || c >= n) return c;
    const std::int64_t prev = in.id(c - 1);
    while (c < n && in.id(c) == prev) ++c;
    return c;
}

// The piece's id range and its first bad id. As unsigned, a bad id is one
// at or past ng, so a chunk's maximum tells whether it holds one; only then
// is it walked again to find the first.
template <typename In>
void scan_piece(const In& in, std::int64_t ng, Piece& p) noexcept {
    constexpr std::ptrdiff_t kChunk = 1024;
    const auto limit = static_cast<std::uint64_t>(ng);
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    for (std::ptrdiff_t i = p.begin; i < p.end; i += kChunk) {
        const std::ptrdiff_t stop = std::min(p.end, i + kChunk);
        std::uint64_t clo = lo;
        std::uint64_t chi = hi;
        for (std::ptrdiff_t j = i; j < stop; ++j) {
            const auto g = static_cast<std::uint64_t>(in.id(j));
            clo = g < clo ? g : clo;
            chi = g > chi ? g : chi;
        }
        if (chi >= limit) {
            for (std::ptrdiff_t j = i;; ++j) {
                const auto g = static_cast<std::uint64_t>(in.id(j));
                if (g >= limit) {
                    p.first_bad = j;
                    p.lo = lo;
                    p.hi = hi;
                    return;
                }
                lo = g < lo ? g : lo;
                hi = g > hi ? g : hi;
            }
        }
        lo = clo;
        hi = chi;
    }
    p.first_bad = p.end;
    p.lo = lo;
    p.hi = hi;
}

// Whether no id occurs in two of the pieces; `order` has room for `used`.
bool disjoint(const Piece* pieces, int used, int* order) noexcept {
    int m = 0;
    for (int k = 0; k < used; ++k) {
        if (pieces[k].lo <= pieces[k].hi) order[m++] = k;
    }
    std::sort(order, order + m, [&](int a, int b) { return pieces[a].lo < pieces[b].lo; });
    for (int i = 1; i < m; ++i) {
        if (pieces[order[i - 1]].hi >= pieces[order[i]].lo) return false;
    }
    return true;
}

// A few ids spread over the batch: mostly equal to their neighbour (runs)
// or in order. Small tables take the pieces only then, so that ids all over
// a small table do not pay a scan that cannot succeed.
template <typename In>
bool looks_clustered(const In& in, std::ptrdiff_t n) noexcept {
    constexpr int kProbes = 64;
    int equal = 0;
    int up = 0;
    int down = 0;
    std::int64_t prev = 0;
    for (int j = 0; j < kProbes; ++j) {
        const std::ptrdiff_t i = cut(n - 1, kProbes, j);
        const std::int64_t g = in.id(i);
        equal += in.id(i + 1) == g;
        if (j > 0) {
            up += g >= prev;
            down += g <= prev;
        }
        prev = g;
    }
    return equal >= kProbes * 3 / 4 || up == kProbes - 1 || down == kProbes - 1;
}

// --- partition: a stable counting sort of each block by id range ---

struct Entry {
    std::uint32_t id;
    std::uint32_t unused;
    double x;
};

struct EntryInput {
    const Entry* e;
    std::int64_t id(std::ptrdiff_t i) const noexcept { return e[i].id; }
    double value(std::ptrdiff_t i) const noexcept { return e[i].x; }
};

// Id g falls in bucket (g + offset) >> shift. A bucket holds a multiple of 4
// records (192 bytes, three cache lines), and the offset puts every bucket's
// first record at the start of a line: threads that own different buckets
// never write the same line.
struct Buckets {
    std::uint64_t offset;
    int shift;
    int count;
    int stride;  // counters per slice, a whole number of cache lines
    std::uint32_t of(std::uint64_t g) const noexcept { return static_cast<std::uint32_t>((g + offset) >> shift); }
};

// Work is cut into a few tasks per thread, so that when the system holds a
// thread back the others take over its tasks (thread_pool.hpp); and into a
// few buckets per task, so that whole buckets can be dealt out to the tasks
// evenly by the number of pairs they hold.
constexpr int kTasksPerThread = 4;
constexpr int kBucketsPerTask = 2;
constexpr int kMaxBuckets = 4096;

Buckets plan_buckets(const Agg* aggs, std::int64_t ng, int tasks) noexcept {
    Buckets b{};
    const auto addr = reinterpret_cast<std::uintptr_t>(aggs);
    for (std::uint64_t k = 0; k < 4; ++k) {
        if ((addr - k * sizeof(Agg)) % 64 == 0) {
            b.offset = k;
            break;
        }
    }
    const std::uint64_t last = static_cast<std::uint64_t>(ng - 1) + b.offset;
    const std::uint64_t wanted = static_cast<std::uint64_t>(std::min(tasks * kBucketsPerTask, kMaxBuckets));
    b.shift = 2;
    while ((last >> b.shift) + 1 > wanted) ++b.shift;
    b.count = static_cast<int>((last >> b.shift) + 1);
    b.stride = (b.count + 15) & ~15;
    return b;
}

constexpr std::size_t round_line(std::size_t bytes) noexcept { return (bytes + 63) & ~std::size_t{63}; }

// Adds the n pairs of `in` (all ids good) block by block: count the pairs
// of each slice per bucket, turn the counts into places, scatter the pairs
// there (bucket by bucket, input order within a bucket), then each thread
// walks the buckets dealt to it. False when no scratch memory could be had;
// nothing is added then.
template <typename In>
bool add_partitioned(PoolSession& session, Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n) noexcept {
    const int T = session.threads() * kTasksPerThread;
    const Buckets bk = plan_buckets(aggs, ng, T);
    // A thread walks about its share of the table, block after block: the
    // sequential loop's rule applies to that share.
    const bool prefetch = ng / session.threads() >= kPrefetchMinGroups;
    const std::ptrdiff_t block = std::min(n, kPartitionBlock);
    const std::size_t entry_bytes = round_line(static_cast<std::size_t>(block) * sizeof(Entry));
    const std::size_t place_bytes = round_line(static_cast<std::size_t>(T) * bk.stride * sizeof(std::uint32_t));
    const std::size_t start_bytes = round_line((static_cast<std::size_t>(bk.count) + 1) * sizeof(std::uint32_t));
    const std::size_t deal_bytes = round_line((static_cast<std::size_t>(T) + 1) * sizeof(int));
    char* mem = static_cast<char*>(session.scratch(entry_bytes + place_bytes + start_bytes + deal_bytes));
    if (mem == nullptr) return false;
    Entry* const entries = reinterpret_cast<Entry*>(mem);
    std::uint32_t* const places = reinterpret_cast<std::uint32_t*>(mem + entry_bytes);
    std::uint32_t* const starts = reinterpret_cast<std::uint32_t*>(mem + entry_bytes + place_bytes);
    int* const deal = reinterpret_cast<int*>(mem + entry_bytes + place_bytes + start_bytes);

    for (std::ptrdiff_t first = 0; first < n; first += block) {
        const std::ptrdiff_t len = std::min(block, n - first);
        const In part = in.from(first);

        auto count = [&](int t) noexcept {
            std::uint32_t* const mine = places + static_cast<std::size_t>(t) * bk.stride;
            std::fill(mine, mine + bk.count, 0u);
            const std::ptrdiff_t end = cut(len, T, t + 1);
            for (std::ptrdiff_t i = cut(len, T, t); i < end; ++i) ++mine[bk.of(static_cast<std::uint64_t>(part.id(i)))];
        };
        session.run(T, count);

        // Bucket-major places: all of bucket 0 (slice 0's pairs, then slice
        // 1's, ...), then bucket 1, and so on.
        std::uint32_t pos = 0;
        for (int b = 0; b < bk.count; ++b) {
            starts[b] = pos;
            for (int t = 0; t < T; ++t) {
                std::uint32_t& c = places[static_cast<std::size_t>(t) * bk.stride + b];
                const std::uint32_t k = c;
                c = pos;
                pos += k;
            }
        }
        starts[bk.count] = pos;
        // Thread w walks buckets [deal[w], deal[w + 1]): the bucket boundary
        // nearest to an even share of the pairs.
        deal[0] = 0;
        deal[T] = bk.count;
        for (int w = 1; w < T; ++w) {
            const auto target = static_cast<std::uint32_t>(cut(len, T, w));
            int b = static_cast<int>(std::lower_bound(starts, starts + bk.count + 1, target) - starts);
            if (b > 0 && target - starts[b - 1] < starts[b] - target) --b;
            deal[w] = std::max(b, deal[w - 1]);
        }

        auto scatter = [&](int t) noexcept {
            std::uint32_t* const mine = places + static_cast<std::size_t>(t) * bk.stride;
            const std::ptrdiff_t end = cut(len, T, t + 1);
            for (std::ptrdiff_t i = cut(len, T, t); i < end; ++i) {
                const auto g = static_cast<std::uint64_t>(part.id(i));
                Entry& e = entries[mine[bk.of(g)]++];
                e.id = static_cast<std::uint32_t>(g);
                e.x = part.value(i);
            }
        };
        session.run(T, scatter);

        auto walk = [&](int w) noexcept {
            const std::uint32_t s = starts[deal[w]];
            const std::uint32_t e = starts[deal[w + 1]];
            if (s >= e) return;
            add_pairs(aggs, ng, EntryInput{entries + s}, e - s, prefetch);
        };
        session.run(T, walk);
    }
    return true;
}

// --- the choice ---

template <typename In>
LoopStop add_threaded(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n, int threads) noexcept {
    // Partitioned ids are kept in 32 bits; n_groups fits there anyway.
    const bool large = ng >= kPartitionMinGroups && ng <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
    if (threads <= 1 || n < kParallelMinPairs || (!large && !looks_clustered(in, n))) {
        return add_pairs(aggs, ng, in, n);
    }
    PoolSession session(threads);
    const int T = session.threads() * kTasksPerThread;
    std::unique_ptr<Piece[]> pieces(new (std::nothrow) Piece[T]);
    std::unique_ptr<int[]> order(new (std::nothrow) int[T]);
    if (session.threads() <= 1 || !pieces || !order) return add_pairs(aggs, ng, in, n);

    auto scan = [&](int k) noexcept {
        Piece& p = pieces[k];
        p.begin = next_change(in, cut(n, T, k), n);
        p.end = next_change(in, cut(n, T, k + 1), n);
        scan_piece(in, ng, p);
    };
    session.run(T, scan);

    // The batch ends at the first bad id; the pieces after it do not count.
    std::ptrdiff_t stop = n;
    int used = T;
    for (int k = 0; k < T; ++k) {
        if (pieces[k].first_bad < pieces[k].end) {
            stop = pieces[k].first_bad;
            used = k + 1;
            break;
        }
    }
    const LoopStop result{stop, stop < n ? in.id(stop) : 0};
    if (stop < kParallelMinPairs) return add_pairs(aggs, ng, in, n);

    if (disjoint(pieces.get(), used, order.get())) {
        // Only the pieces that hold pairs become tasks, so that they are
        // dealt out evenly (few groups leave most cuts without a piece).
        int full = 0;
        for (int k = 0; k < used; ++k) {
            if (pieces[k].begin < std::min(pieces[k].end, stop)) order[full++] = k;
        }
        auto walk = [&](int j) noexcept {
            const Piece& p = pieces[order[j]];
            add_pairs(aggs, ng, in.from(p.begin), std::min(p.end, stop) - p.begin);
        };
        session.run(full, walk);
        return result;
    }
    if (large && add_partitioned(session, aggs, ng, in, stop)) return result;
    return add_pairs(aggs, ng, in, n);
}

}  // namespace

template <typename Id>
LoopStop add_pairs_threaded(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride,
                            const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads) noexcept {
    if (id_stride == std::ptrdiff_t{sizeof(Id)} && val_stride == std::ptrdiff_t{sizeof(double)}) {
        return add_threaded(aggs, ng, PairInput<Id, true>{ids, 0, vals, 0}, n, threads);
    }
    return add_threaded(aggs, ng, PairInput<Id, false>{ids, id_stride, vals, val_stride}, n, threads);
}

template LoopStop add_pairs_threaded<std::int32_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                   std::ptrdiff_t, std::ptrdiff_t, int) noexcept;
template LoopStop add_pairs_threaded<std::int64_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                   std::ptrdiff_t, std::ptrdiff_t, int) noexcept;

}  // namespace merovant
