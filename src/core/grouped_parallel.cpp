#include "core/grouped_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cache_line.hpp"
#include "core/stream_loop.hpp"
#include "core/thread_pool.hpp"

namespace merovant {
namespace {

// Position k of the T + 1 equal cuts of [0, n), without overflow.
std::ptrdiff_t cut(std::ptrdiff_t n, int parts, int k) noexcept {
    const std::ptrdiff_t q = n / parts;
    const std::ptrdiff_t r = n % parts;
    return q * k + std::min<std::ptrdiff_t>(k, r);
}

// --- pieces: equal cuts of the window, moved to where the id changes ---

struct Piece {
    std::ptrdiff_t begin;      // the equal cut [begin, end)
    std::ptrdiff_t end;
    std::ptrdiff_t first_bad;  // position of the piece's first bad id, or end
    std::ptrdiff_t lead;       // end of the run of equal ids that begins it
    std::uint64_t first;       // the id at begin
    std::uint64_t lo;          // smallest and largest id in [lead, first_bad),
    std::uint64_t hi;          // later those of [from, to); lo > hi for none
    std::ptrdiff_t from;       // the pairs a thread walks, cut so that no run
    std::ptrdiff_t to;         // of equal ids spans two pieces
};

// Ids are compared and scanned this many at a time, without an early exit
// inside a step, so that the loops vectorise.
constexpr std::ptrdiff_t kScanStep = 1024;

// The end of the run of id g from i on (at most end). Whole chunks are
// compared first, without an early exit, so that the loop vectorises.
template <typename In>
std::ptrdiff_t run_end(const In& in, std::int64_t g, std::ptrdiff_t i, std::ptrdiff_t end) noexcept {
    for (; i < end; i += kScanStep) {
        const std::ptrdiff_t stop = std::min(end, i + kScanStep);
        bool differs = false;
        for (std::ptrdiff_t j = i; j < stop; ++j) differs |= in.id(j) != g;
        if (differs) {
            while (in.id(i) == g) ++i;
            return i;
        }
    }
    return end;
}

// The piece's leading run, the id range after it and its first bad id, and
// `count(g, k)` for its good ids (k of id g). As unsigned, a bad id is one
// at or past ng, so a chunk's maximum tells whether it holds one; only then
// is it walked again to find the first. The ids of a good chunk are counted
// in a second loop over it, while it is still in the nearest cache, so that
// the first stays one of plain minima and maxima.
template <typename In, typename Count>
void scan_piece(const In& in, std::int64_t ng, Piece& p, Count count) noexcept {
    const auto limit = static_cast<std::uint64_t>(ng);
    p.lo = std::numeric_limits<std::uint64_t>::max();
    p.hi = 0;
    p.first = p.begin < p.end ? static_cast<std::uint64_t>(in.id(p.begin)) : 0;
    if (p.begin == p.end || p.first >= limit) {  // nothing, or bad at once
        p.first_bad = p.lead = p.begin;
        return;
    }
    p.lead = run_end(in, static_cast<std::int64_t>(p.first), p.begin + 1, p.end);
    count(p.first, static_cast<std::uint32_t>(p.lead - p.begin));
    std::uint64_t lo = p.lo;
    std::uint64_t hi = p.hi;
    for (std::ptrdiff_t i = p.lead; i < p.end; i += kScanStep) {
        const std::ptrdiff_t stop = std::min(p.end, i + kScanStep);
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
                count(g, 1);
                lo = g < lo ? g : lo;
                hi = g > hi ? g : hi;
            }
        }
        for (std::ptrdiff_t j = i; j < stop; ++j) count(static_cast<std::uint64_t>(in.id(j)), 1);
        lo = clo;
        hi = chi;
    }
    p.first_bad = p.end;
    p.lo = lo;
    p.hi = hi;
}

// For ids all over a small table, which the pieces cannot take: only the
// first bad id of the piece and `count(g, 1)` for each good id before it.
// (Unsigned 64-bit minima and maxima do not vectorise on baseline x86-64; a
// flag per chunk does.)
template <typename In, typename Count>
void count_piece(const In& input, std::int64_t ng, Piece& p, Count count) noexcept {
    const In in = input;
    const auto limit = static_cast<std::uint64_t>(ng);
    p.lo = std::numeric_limits<std::uint64_t>::max();
    p.hi = 0;
    for (std::ptrdiff_t i = p.begin; i < p.end; i += kScanStep) {
        const std::ptrdiff_t stop = std::min(p.end, i + kScanStep);
        bool bad = false;
        for (std::ptrdiff_t j = i; j < stop; ++j) bad |= static_cast<std::uint64_t>(in.id(j)) >= limit;
        if (bad) {
            for (std::ptrdiff_t j = i;; ++j) {
                const auto g = static_cast<std::uint64_t>(in.id(j));
                if (g >= limit) {
                    p.first_bad = j;
                    return;
                }
                count(g);
            }
        }
        for (std::ptrdiff_t j = i; j < stop; ++j) count(static_cast<std::uint64_t>(in.id(j)));
    }
    p.first_bad = p.end;
}

// Sets [from, to) of pieces [0, used) (the last ending at the batch's stop):
// a run of equal ids that crosses a cut goes to the piece where it starts,
// and the id ranges become those of [from, to). A piece that continues the
// run before it gives up its leading run; the run it takes in from the next
// piece has the id it ends with, already in its range.
template <typename In>
void place_pieces(const In& in, Piece* pieces, int used) noexcept {
    std::ptrdiff_t next = pieces[used - 1].end;
    for (int k = used - 1; k >= 0; --k) {
        Piece& p = pieces[k];
        const bool held = p.begin < p.end;
        const bool continues = held && k > 0 && static_cast<std::uint64_t>(in.id(p.begin - 1)) == p.first;
        p.to = next;
        p.from = !continues ? p.begin : p.lead < p.end ? p.lead : next;
        if (held && !continues) {
            p.lo = std::min(p.lo, p.first);
            p.hi = std::max(p.hi, p.first);
        }
        if (p.from >= p.to) {
            p.lo = std::numeric_limits<std::uint64_t>::max();
            p.hi = 0;
        }
        next = p.from;
    }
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

// --- partition: a stable counting sort of the window by id range ---

// The sorted pairs are kept as two arrays, ids (4 bytes) and values.
//
// The scatter writes each array of each bucket through a line of its own and
// stores whole lines at once, with streaming stores where there are: those
// do not read the line from memory first, which the scattered stores of one
// pair at a time would, for a line that the walk reads only much later.
template <typename T>
struct alignas(kCacheLine) Line {
    static constexpr std::uint32_t kSize = kCacheLine / sizeof(T);
    T v[kSize];
};

#if defined(__SSE2__)
// The line's last 16 bytes with its last element x from the register: the
// store of x into the line has not reached the cache yet, and a 16-byte load
// over it would wait for that (no store forwarding into a wider load).
inline __m128i last_part(const Line<double>& line, double x) noexcept {
    return _mm_castpd_si128(_mm_set_pd(x, line.v[6]));
}

inline __m128i last_part(const Line<std::uint32_t>& line, std::uint32_t x) noexcept {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.v + 12));
    const __m128i high =
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(line.v[14])), _mm_cvtsi32_si128(static_cast<int>(x)));
    return _mm_unpacklo_epi64(low, high);
}
#endif

// Line `src`, whose last element is x, to dst.
template <typename T>
inline void store_line(T* dst, const Line<T>& src, T x) noexcept {
#if defined(__SSE2__)
    const auto* from = reinterpret_cast<const __m128i*>(&src);
    auto* to = reinterpret_cast<__m128i*>(dst);
    _mm_stream_si128(to, _mm_load_si128(from));
    _mm_stream_si128(to + 1, _mm_load_si128(from + 1));
    _mm_stream_si128(to + 2, _mm_load_si128(from + 2));
    _mm_stream_si128(to + 3, last_part(src, x));
#else
    (void)x;
    std::memcpy(dst, &src, sizeof src);
#endif
}

// Element k of a slice's bucket goes to line k / kSize of the array: a line
// that the slice holds whole (from its first place `first` on) is stored
// whole when its last element comes; the ends of the slice's run, lines
// shared with the slice or bucket before or after, element by element.
template <typename T>
inline void put(T* out, Line<T>& line, std::uint32_t first, std::uint32_t k, T x) noexcept {
    constexpr std::uint32_t kSize = Line<T>::kSize;
    line.v[k % kSize] = x;
    if (k % kSize != kSize - 1) return;
    if (k - (kSize - 1) >= first) {
        store_line(out + (k - (kSize - 1)), line, x);
    } else {
        for (std::uint32_t j = first; j <= k; ++j) out[j] = line.v[j % kSize];
    }
}

// The elements of the last, unfinished line before `end`.
template <typename T>
inline void put_rest(T* out, const Line<T>& line, std::uint32_t first, std::uint32_t end) noexcept {
    constexpr std::uint32_t kSize = Line<T>::kSize;
    for (std::uint32_t j = std::max(first, end - end % kSize); j < end; ++j) out[j] = line.v[j % kSize];
}

// Streaming stores are ordered with nothing else: fenced before the scatter
// reports its task done.
inline void end_stores() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

using SortedInput = PairInput<std::uint32_t, double, true>;

SortedInput sorted_input(const std::uint32_t* ids, const double* vals) noexcept {
    return SortedInput{reinterpret_cast<const char*>(ids), 0, reinterpret_cast<const char*>(vals), 0};
}

// Id g falls in bucket (g + offset) >> shift. A bucket holds a multiple of 4
// records (192 bytes, three cache lines), and the offset puts every bucket's
// first record at the start of a line: threads that own different buckets
// never write the same line. Small tables have a bucket per group instead
// (shift and offset 0; see add_by_group).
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

// Tables of at most this many groups get a bucket per group: each group's
// values then lie side by side after the sort, and a thread takes each of
// its groups as one stream, by the single-stream loop.
constexpr std::int64_t kMaxGroupBuckets = kMaxBuckets;

Buckets plan_buckets(const Agg* aggs, std::int64_t ng, int tasks) noexcept {
    Buckets b{};
    if (ng <= kMaxGroupBuckets) {
        b.count = static_cast<int>(ng);
        b.stride = (b.count + 15) & ~15;
        return b;  // shift 0, offset 0: bucket g is group g
    }
    const auto addr = reinterpret_cast<std::uintptr_t>(aggs);
    for (std::uint64_t k = 0; k < 4; ++k) {
        if ((addr - k * sizeof(Agg)) % kCacheLine == 0) {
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

constexpr std::size_t round_line(std::size_t bytes) noexcept {
    return (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
}

// The scratch memory of a window's sort: the sorted pairs, the counts (then
// places) of each slice per bucket, where each bucket starts, which buckets
// each task walks, and each thread's lines and first places for the
// scatter.
struct Partition {
    Buckets bk;
    std::uint32_t* ids;
    double* vals;
    std::uint32_t* places;
    std::uint32_t* starts;
    int* deal;
    Line<std::uint32_t>* id_lines;  // bk.count lines of each per thread
    Line<double>* val_lines;
    std::uint32_t* firsts;  // bk.stride counters per thread

    std::uint32_t* counts(int t) const noexcept { return places + static_cast<std::size_t>(t) * bk.stride; }
};

// Null members when no scratch memory could be had.
Partition plan_partition(PoolSession& session, const Agg* aggs, std::int64_t ng, int tasks,
                         std::ptrdiff_t pairs) noexcept {
    Partition pt{};
    pt.bk = plan_buckets(aggs, ng, tasks);
    const std::size_t id_bytes = round_line(static_cast<std::size_t>(pairs) * sizeof(std::uint32_t));
    const std::size_t val_bytes = round_line(static_cast<std::size_t>(pairs) * sizeof(double));
    const std::size_t place_bytes = round_line(static_cast<std::size_t>(tasks) * pt.bk.stride * sizeof(std::uint32_t));
    const std::size_t start_bytes = round_line((static_cast<std::size_t>(pt.bk.count) + 1) * sizeof(std::uint32_t));
    const std::size_t deal_bytes = round_line((static_cast<std::size_t>(tasks) + 1) * sizeof(int));
    const std::size_t line_bytes = static_cast<std::size_t>(session.threads()) * pt.bk.count * kCacheLine;
    const std::size_t first_bytes =
        round_line(static_cast<std::size_t>(session.threads()) * pt.bk.stride * sizeof(std::uint32_t));
    char* mem = static_cast<char*>(
        session.scratch(id_bytes + val_bytes + place_bytes + start_bytes + deal_bytes + 2 * line_bytes + first_bytes));
    if (mem == nullptr) return pt;
    pt.ids = reinterpret_cast<std::uint32_t*>(mem);
    mem += id_bytes;
    pt.vals = reinterpret_cast<double*>(mem);
    mem += val_bytes;
    pt.places = reinterpret_cast<std::uint32_t*>(mem);
    mem += place_bytes;
    pt.starts = reinterpret_cast<std::uint32_t*>(mem);
    mem += start_bytes;
    pt.deal = reinterpret_cast<int*>(mem);
    mem += deal_bytes;
    pt.id_lines = reinterpret_cast<Line<std::uint32_t>*>(mem);
    mem += line_bytes;
    pt.val_lines = reinterpret_cast<Line<double>*>(mem);
    mem += line_bytes;
    pt.firsts = reinterpret_cast<std::uint32_t*>(mem);
    return pt;
}

// Scatters the pairs of slice t (all ids good) to their places, the slice's
// counts per bucket turned into places (pt.counts(t)), on thread `thread`.
// kIds: the sorted ids are kept too (buckets of several groups). Every
// pointer in locals, where the stores through them cannot change them.
template <bool kIds, typename In>
void scatter_slice(const Partition& pt, const In& input, const Piece& slice, int t, int thread) noexcept {
    const In in = input;
    const Buckets bk = pt.bk;
    std::uint32_t* const ids = pt.ids;
    double* const vals = pt.vals;
    std::uint32_t* const mine = pt.counts(t);
    std::uint32_t* const first = pt.firsts + static_cast<std::size_t>(thread) * bk.stride;
    Line<std::uint32_t>* const id_lines = pt.id_lines + static_cast<std::size_t>(thread) * bk.count;
    Line<double>* const val_lines = pt.val_lines + static_cast<std::size_t>(thread) * bk.count;
    std::copy(mine, mine + bk.count, first);
    const std::ptrdiff_t end = slice.end;
    for (std::ptrdiff_t i = slice.begin; i < end; ++i) {
        const auto g = static_cast<std::uint64_t>(in.id(i));
        const std::uint32_t b = bk.of(g);
        const std::uint32_t k = mine[b]++;
        if constexpr (kIds) put(ids, id_lines[b], first[b], k, static_cast<std::uint32_t>(g));
        put(vals, val_lines[b], first[b], k, in.value(i));
    }
    for (int b = 0; b < bk.count; ++b) {
        if constexpr (kIds) put_rest(ids, id_lines[b], first[b], mine[b]);
        put_rest(vals, val_lines[b], first[b], mine[b]);
    }
    end_stores();
}

// Adds the pairs of slices [0, used) of `in` (slice t is [begin, end) of
// pieces[t], all ids good), whose pairs per bucket are counted in
// pt.counts(t): turn the counts into places, scatter the pairs there (bucket
// by bucket, input order within a bucket), then each task walks the buckets
// dealt to it.
template <typename In>
void add_partitioned(PoolSession& session, const Partition& pt, Agg* aggs, std::int64_t ng, TableView& table,
                     const In& in, const Piece* slices, int used, std::ptrdiff_t len) noexcept {
    const int T = session.threads() * kTasksPerThread;
    const Buckets& bk = pt.bk;
    // A thread walks about its share of the table: the sequential loop's
    // rule applies to that share.
    const TableView share{ng / session.threads() >= kPrefetchMinGroups, table.plain};
    std::atomic<bool> cleared{false};

    // Bucket-major places: all of bucket 0 (slice 0's pairs, then slice 1's,
    // ...), then bucket 1, and so on.
    std::uint32_t pos = 0;
    for (int b = 0; b < bk.count; ++b) {
        pt.starts[b] = pos;
        for (int t = 0; t < used; ++t) {
            std::uint32_t& c = pt.counts(t)[b];
            const std::uint32_t k = c;
            c = pos;
            pos += k;
        }
    }
    pt.starts[bk.count] = pos;
    // Task w walks buckets [deal[w], deal[w + 1]): the bucket boundary
    // nearest to an even share of the pairs.
    pt.deal[0] = 0;
    pt.deal[T] = bk.count;
    for (int w = 1; w < T; ++w) {
        const auto target = static_cast<std::uint32_t>(cut(len, T, w));
        int b = static_cast<int>(std::lower_bound(pt.starts, pt.starts + bk.count + 1, target) - pt.starts);
        if (b > 0 && target - pt.starts[b - 1] < pt.starts[b] - target) --b;
        pt.deal[w] = std::max(b, pt.deal[w - 1]);
    }

    auto scatter = [&](int t, int thread) noexcept { scatter_slice<true>(pt, in, slices[t], t, thread); };
    session.run(used, scatter);

    auto walk = [&](int w) noexcept {
        const std::uint32_t s = pt.starts[pt.deal[w]];
        const std::uint32_t e = pt.starts[pt.deal[w + 1]];
        if (s >= e) return;
        TableView mine = share;
        add_pairs(aggs, ng, sorted_input(pt.ids + s, pt.vals + s), e - s, mine);
        if (!mine.plain) cleared.store(true, std::memory_order_relaxed);
    };
    session.run(T, walk);
    if (cleared.load(std::memory_order_relaxed)) table.plain = false;
}

// --- the choice ---

// A window over a table of a bucket per group, ids all over it: each slice
// counts its pairs per group and at once, while its ids are still in the
// core's cache, sorts them by group into its own part of the scratch (so no
// pass over the ids waits for every slice's counts); then each task takes
// its groups, each as one stream: its part in slice 0, then in slice 1, and
// so on, by the single-stream loop. The slices are fewer for more groups, so
// that the parts stay long enough for that loop (a few hundred values).
template <typename In>
LoopStop add_by_group(PoolSession& session, const Partition& pt, Agg* aggs, std::int64_t ng, TableView& table,
                      const In& in, Piece* slices, std::ptrdiff_t len) noexcept {
    const int T = session.threads() * kTasksPerThread;
    const int S = std::max(session.threads(), std::min<int>(T, static_cast<int>(65536 / ng)));
    const int G = pt.bk.count;
    auto sort_slice = [&](int t, int thread) noexcept {
        Piece& p = slices[t];
        p.begin = cut(len, S, t);
        p.end = cut(len, S, t + 1);
        std::uint32_t* const ends = pt.counts(t);
        std::fill(ends, ends + G, 0u);
        count_piece(in, ng, p, [&](std::uint64_t g) noexcept { ++ends[g]; });
        auto pos = static_cast<std::uint32_t>(p.begin);
        for (int g = 0; g < G; ++g) {
            const std::uint32_t k = ends[g];
            ends[g] = pos;
            pos += k;
        }
        Piece part = p;
        part.end = p.first_bad;
        scatter_slice<false>(pt, in, part, t, thread);  // leaves ends[g] at the end of group g's part
    };
    session.run(S, sort_slice);

    std::ptrdiff_t stop = len;
    int used = S;
    for (int t = 0; t < S; ++t) {
        if (slices[t].first_bad < slices[t].end) {
            stop = slices[t].first_bad;
            used = t + 1;
            break;
        }
    }
    const LoopStop result{stop, stop < len ? in.id(stop) : 0};
    if (stop < kParallelMinPairs) return add_pairs(aggs, ng, in, len, table);

    // Group g's part of slice t is [ends[g - 1], ends[g]) (from the slice's
    // start for g = 0). Tasks get runs of groups of about equal pairs.
    std::uint32_t* const totals = pt.starts;  // G + 1 places
    totals[0] = 0;
    for (int g = 0; g < G; ++g) {
        std::uint32_t sum = 0;
        for (int t = 0; t < used; ++t) {
            const std::uint32_t* ends = pt.counts(t);
            sum += ends[g] - (g > 0 ? ends[g - 1] : static_cast<std::uint32_t>(slices[t].begin));
        }
        totals[g + 1] = totals[g] + sum;
    }
    pt.deal[0] = 0;
    pt.deal[T] = G;
    for (int w = 1; w < T; ++w) {
        const auto target = static_cast<std::uint32_t>(cut(totals[G], T, w));
        int g = static_cast<int>(std::lower_bound(totals, totals + G + 1, target) - totals);
        if (g > 0 && target - totals[g - 1] < totals[g] - target) --g;
        pt.deal[w] = std::max(g, pt.deal[w - 1]);
    }
    auto walk = [&](int w) noexcept {
        for (int g = pt.deal[w]; g < pt.deal[w + 1]; ++g) {
            // In locals: the neighbouring records' owners write their lines
            // only once per window.
            Agg a = aggs[g];
            for (int t = 0; t < used; ++t) {
                const std::uint32_t* ends = pt.counts(t);
                const std::uint32_t s = g > 0 ? ends[g - 1] : static_cast<std::uint32_t>(slices[t].begin);
                if (ends[g] > s)
                    feed_doubles(a, reinterpret_cast<const char*>(pt.vals + s), sizeof(double), ends[g] - s);
            }
            aggs[g] = a;
        }
    };
    session.run(T, walk);
    return result;
}

// Adds a window of len pairs of the batch; `pt` has room for them, or null
// members when the window is not to be sorted. `count_early`: the scan
// counts the pairs per bucket as it goes (ids that look all over the table,
// which the pieces will not take).
template <typename In>
LoopStop add_window(PoolSession& session, const Partition& pt, bool count_early, Piece* pieces, int* order, Agg* aggs,
                    std::int64_t ng, TableView& table, const In& in, std::ptrdiff_t len) noexcept {
    if (len < kParallelMinPairs) return add_pairs(aggs, ng, in, len, table);
    if (count_early && pt.bk.shift == 0) return add_by_group(session, pt, aggs, ng, table, in, pieces, len);
    const int T = session.threads() * kTasksPerThread;
    const Buckets& bk = pt.bk;
    // Ids all over a small table: the pieces are not even tried.
    const bool count_only = count_early && ng < kPartitionMinGroups;
    auto scan = [&](int k) noexcept {
        Piece& p = pieces[k];
        p.begin = cut(len, T, k);
        p.end = cut(len, T, k + 1);
        if (count_only) {
            std::uint32_t* const mine = pt.counts(k);
            std::fill(mine, mine + bk.count, 0u);
            const Buckets b = bk;
            count_piece(in, ng, p, [&](std::uint64_t g) noexcept { ++mine[b.of(g)]; });
        } else if (count_early) {
            std::uint32_t* const mine = pt.counts(k);
            std::fill(mine, mine + bk.count, 0u);
            scan_piece(in, ng, p, [&](std::uint64_t g, std::uint32_t c) noexcept { mine[bk.of(g)] += c; });
        } else {
            scan_piece(in, ng, p, [](std::uint64_t, std::uint32_t) noexcept {});
        }
    };
    session.run(T, scan);

    // The batch ends at the first bad id; the pieces after it do not count,
    // and the one that holds it ends there.
    std::ptrdiff_t stop = len;
    int used = T;
    for (int k = 0; k < T; ++k) {
        if (pieces[k].first_bad < pieces[k].end) {
            stop = pieces[k].first_bad;
            pieces[k].end = stop;
            used = k + 1;
            break;
        }
    }
    const LoopStop result{stop, stop < len ? in.id(stop) : 0};
    if (stop < kParallelMinPairs) return add_pairs(aggs, ng, in, len, table);

    if (!count_only) place_pieces(in, pieces, used);
    if (!count_only && disjoint(pieces, used, order)) {
        // Only the pieces that hold pairs become tasks, so that they are
        // dealt out evenly (few groups leave most pieces empty).
        int full = 0;
        for (int k = 0; k < used; ++k) {
            if (pieces[k].from < pieces[k].to) order[full++] = k;
        }
        std::atomic<bool> cleared{false};
        auto walk = [&](int j) noexcept {
            const Piece& p = pieces[order[j]];
            TableView mine = table;
            add_pairs(aggs, ng, in.from(p.from), p.to - p.from, mine);
            if (!mine.plain) cleared.store(true, std::memory_order_relaxed);
        };
        session.run(full, walk);
        if (cleared.load(std::memory_order_relaxed)) table.plain = false;
        return result;
    }
    if (pt.ids == nullptr) return add_pairs(aggs, ng, in, len, table);
    if (!count_early) {
        auto count = [&](int t) noexcept {
            std::uint32_t* const mine = pt.counts(t);
            std::fill(mine, mine + bk.count, 0u);
            for (std::ptrdiff_t i = pieces[t].begin; i < pieces[t].end; ++i) {
                ++mine[bk.of(static_cast<std::uint64_t>(in.id(i)))];
            }
        };
        session.run(used, count);
    }
    add_partitioned(session, pt, aggs, ng, table, in, pieces, used, stop);
    return result;
}

template <typename In>
LoopStop add_threaded(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n, int threads) noexcept {
    // Partitioned ids are kept in 32 bits; n_groups fits there anyway.
    const bool sortable = ng <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
    if (threads <= 1 || n < kParallelMinPairs) return add_pairs(aggs, ng, in, n);
    const bool clustered = looks_clustered(in, n);
    if (!clustered && ng < kPartitionMinGroups && n < kSmallTableSortMinPairs) return add_pairs(aggs, ng, in, n);
    // Small tables with clustered ids take the pieces in one window (few
    // groups give few pieces, which windows would cut into fewer still), and
    // the sequential loop where they overlap.
    const bool large = sortable && (ng >= kPartitionMinGroups || !clustered);
    if (!large && !clustered) return add_pairs(aggs, ng, in, n);
    PoolSession session(threads);
    // Looked at once for the batch: the walks of a window touch disjoint
    // records, each clearing its own copy of `plain`, and the window's
    // table has it cleared when any of them did. Large tables are not
    // looked at: their walks wait for memory, and one thread's pass over
    // the records would cost more than the tests it saves.
    TableView table = ng < kPartitionMinGroups ? view_table(aggs, ng, n) : TableView{ng >= kPrefetchMinGroups, false};
    const int T = session.threads() * kTasksPerThread;
    std::unique_ptr<Piece[]> pieces(new (std::nothrow) Piece[T]);
    std::unique_ptr<int[]> order(new (std::nothrow) int[T]);
    if (session.threads() <= 1 || !pieces || !order) return add_pairs(aggs, ng, in, n);

    // Equal windows of at most kWindowPairs pairs, where the partition may
    // need its scratch memory; else one: the pieces need none, and few
    // groups give few pieces, which windows would cut into fewer still.
    const std::ptrdiff_t windows = large ? (n + kWindowPairs - 1) / kWindowPairs : 1;
    const std::ptrdiff_t window = (n + windows - 1) / windows;
    const Partition pt = large ? plan_partition(session, aggs, ng, T, window) : Partition{};
    const bool count_early = pt.ids != nullptr && !clustered;
    for (std::ptrdiff_t first = 0; first < n; first += window) {
        const std::ptrdiff_t len = std::min(window, n - first);
        const LoopStop s =
            add_window(session, pt, count_early, pieces.get(), order.get(), aggs, ng, table, in.from(first), len);
        if (s.stop < len) return {first + s.stop, s.bad};
    }
    return {n, 0};
}

}  // namespace

template <typename Id>
LoopStop add_pairs_threaded(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride, const char* vals,
                            std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads) noexcept {
    if (id_stride == std::ptrdiff_t{sizeof(Id)} && val_stride == std::ptrdiff_t{sizeof(double)}) {
        return add_threaded(aggs, ng, PairInput<Id, double, true>{ids, 0, vals, 0}, n, threads);
    }
    return add_threaded(aggs, ng, PairInput<Id, double, false>{ids, id_stride, vals, val_stride}, n, threads);
}

template LoopStop add_pairs_threaded<std::int32_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                   std::ptrdiff_t, std::ptrdiff_t, int) noexcept;
template LoopStop add_pairs_threaded<std::int64_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                   std::ptrdiff_t, std::ptrdiff_t, int) noexcept;

}  // namespace merovant
