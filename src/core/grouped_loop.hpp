// The fast loop of CyGroupedStreamStats.add over raw id and value memory.
//
// Pure record arithmetic: no Python, so it runs with the interpreter lock
// released. Every value still goes through Welford's update on its group's
// record in input order; the variants below differ only in where the record
// lives meanwhile, in what memory is asked for ahead and in which tests the
// update needs, never in the bits they leave.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/accumulator.hpp"
#include "core/element_load.hpp"

// Built without GCC's straight-line vectoriser (meson.build: record_args),
// which would merge a record's mean and m2 stores into one vector store that
// the next update of the same record cannot forward its loads from.

namespace merovant {

// Tables at least this large (1.5 MiB of records, past a core's own cache)
// have the records of the ids a few positions ahead requested early; on
// smaller ones that only costs.
inline constexpr std::int64_t kPrefetchMinGroups = std::int64_t{1} << 15;
inline constexpr std::ptrdiff_t kPrefetchAhead = 16;

// The input is taken in blocks of pairs; a look at the first ids of each
// block decides whether it is walked run by run (ids sorted or clustered) or
// pair by pair, and one pass over its ids and values whether it needs the
// per-pair tests at all.
inline constexpr std::ptrdiff_t kPairBlock = 1024;
inline constexpr int kRunSample = 8;

// An id is good when 0 <= id < ng; as unsigned, one comparison tells (ids are
// widened to signed 64 bits first, so an unsigned id past 2^63 is bad too).
inline bool bad_id(std::int64_t id, std::int64_t ng) noexcept {
    return static_cast<std::uint64_t>(id) >= static_cast<std::uint64_t>(ng);
}

template <typename Id>
inline std::int64_t load_id(const char* p) noexcept {
    Id raw;
    std::memcpy(&raw, p, sizeof raw);
    return static_cast<std::int64_t>(raw);
}

// The pairs of both grouped loops: ids of any integer type Id and values of
// any element type E (element_load.hpp), read in place and converted as
// they are read. Contiguous inputs, the common case, get strides the
// compiler knows, which saves a register and the address arithmetic.
template <typename Id, typename E, bool kContiguous>
struct PairInput {
    const char* id_base;
    std::ptrdiff_t id_stride;
    const char* val_base;
    std::ptrdiff_t val_stride;

    std::ptrdiff_t id_step() const noexcept { return kContiguous ? std::ptrdiff_t{sizeof(Id)} : id_stride; }
    std::ptrdiff_t val_step() const noexcept { return kContiguous ? std::ptrdiff_t{sizeof(E)} : val_stride; }
    std::int64_t id(std::ptrdiff_t i) const noexcept { return load_id<Id>(id_base + i * id_step()); }
    double value(std::ptrdiff_t i) const noexcept { return load_as_double<E>(val_base + i * val_step()); }
    // The input from position i on.
    PairInput from(std::ptrdiff_t i) const noexcept {
        PairInput r = *this;
        r.id_base += i * id_step();
        r.val_base += i * val_step();
        return r;
    }
};

// Where a walk stopped: `stop` is the position of the first bad id (whose
// value is `bad`), or the end when every id was good.
struct LoopStop {
    std::ptrdiff_t stop;
    std::int64_t bad;
};

// --- the plain update ---
//
// agg_add tests the value, the mean and m2 on every update, for the mend of
// an infinite mean and the record's NaN rule (accumulator.hpp). None of it
// changes a bit where |x| <= kPlainLimit and the record's mean and extremes
// are within the same bound: the delta, its quotient and every new mean stay
// finite and within the bound (a new mean lies between the old one and x),
// so do the deltas' product and the m2 it meets, and no NaN is made or meets
// another (a NaN total or m2 only meets numbers and keeps its bits).
//
// So a table whose records are all bounded takes its pairs by that update,
// with no test beyond the id's. A value out of the bound, or a NaN, is found
// on the way for free: it fails the record's minimum or maximum comparison,
// a branch taken only a few times per record, where the walk then falls back
// to agg_add for the rest of the batch.
inline constexpr double kPlainLimit = 0x1p500;

inline bool plain_value(double x) noexcept { return std::fabs(x) <= kPlainLimit; }

// Whether record a is bounded: its mean within the bound, and its extremes
// too or still the empty markers (no value taken yet).
inline bool bounded(const Agg& a) noexcept {
    const bool no_number_yet = a.minimum == kEmptyMinimum && a.maximum == kEmptyMaximum;
    return (no_number_yet || (plain_value(a.minimum) && plain_value(a.maximum))) && plain_value(a.mean);
}

// Whether every record of the table is bounded: a pass over the table, so a
// walk makes it only for a table small against the batch (kPlainScanRatio
// pairs per record at least: a record read costs about what the tests save
// on one update); larger tables keep the tests, where the walk waits for
// memory and they cost next to nothing.
inline constexpr std::int64_t kPlainScanRatio = 16;

inline bool table_bounded(const Agg* aggs, std::int64_t lo, std::int64_t hi) noexcept {
    bool all = true;
    for (std::int64_t g = lo; g < hi; ++g) all &= bounded(aggs[g]);
    return all;
}

// What a walk knows of the table: whether its records are past a core's own
// cache (`big`: the pair-by-pair walk prefetches), and whether the records
// it touches are bounded (`plain`; cleared by the walk when a value out of
// the bound comes).
struct TableView {
    bool big;
    bool plain;
};

inline bool scans_table(std::int64_t ng, std::ptrdiff_t n) noexcept { return ng <= n / kPlainScanRatio; }

inline TableView view_table(const Agg* aggs, std::int64_t ng, std::ptrdiff_t n) noexcept {
    return TableView{ng >= kPrefetchMinGroups, scans_table(ng, n) && table_bounded(aggs, 0, ng)};
}

inline void prefetch_record(const Agg* aggs, std::int64_t ng, std::int64_t id) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    // A bad id is only reported when reached; ahead, it prefetches record 0.
    const std::size_t k =
        static_cast<std::uint64_t>(id) < static_cast<std::uint64_t>(ng) ? static_cast<std::size_t>(id) : 0;
    const char* p = reinterpret_cast<const char*>(aggs + k);
    __builtin_prefetch(p, 1, 3);
    __builtin_prefetch(p + sizeof(Agg) - 1, 1, 3);  // a record may straddle two lines
#else
    (void)aggs;
    (void)ng;
    (void)id;
#endif
}

// Pair by pair by agg_add, updating the record in the table. With
// kPrefetch, the record of the id kPrefetchAhead positions on (within the
// whole input of n) is requested first.
template <bool kPrefetch, typename In>
inline LoopStop add_each(Agg* aggs, std::int64_t ng, const In& input, std::ptrdiff_t i, std::ptrdiff_t end,
                         std::ptrdiff_t n) noexcept {
    const In in = input;  // in locals: the record stores might otherwise alias it
    for (; i < end; ++i) {
        if constexpr (kPrefetch) {
            if (i + kPrefetchAhead < n) prefetch_record(aggs, ng, in.id(i + kPrefetchAhead));
        }
        const std::int64_t g = in.id(i);
        if (bad_id(g, ng)) return {i, g};
        agg_add(aggs[g], in.value(i));
    }
    return {end, 0};
}

// The same by the plain update, while t.plain holds; from a value out of the
// bound on, by add_each.
template <bool kPrefetch, typename In>
inline LoopStop add_each_plain(Agg* aggs, std::int64_t ng, const In& input, std::ptrdiff_t i, std::ptrdiff_t end,
                               std::ptrdiff_t n, TableView& t) noexcept {
    const In in = input;
    for (; i < end; ++i) {
        if constexpr (kPrefetch) {
            if (i + kPrefetchAhead < n) prefetch_record(aggs, ng, in.id(i + kPrefetchAhead));
        }
        const std::int64_t g = in.id(i);
        if (bad_id(g, ng)) return {i, g};
        const double x = in.value(i);
        Agg& a = aggs[g];
        // Negated, so that a NaN fails them too.
        const bool below = !(x >= a.minimum);
        const bool above = !(x <= a.maximum);
        if (below || above) {
            if (!plain_value(x)) {
                t.plain = false;
                return add_each<kPrefetch>(aggs, ng, in, i, end, n);
            }
            if (below) a.minimum = x;
            if (above) a.maximum = x;
        }
        a.count += 1;
        a.total = a.total + x;
        const double delta = x - a.mean;
        a.mean = a.mean + delta / static_cast<double>(a.count);
        const double delta2 = x - a.mean;
        a.m2 = a.m2 + delta * delta2;
    }
    return {end, 0};
}

// Run by run: the record of a run of equal ids stays in locals and is written
// back when the id changes, so the run costs what one stream does.
template <typename In>
inline LoopStop add_runs(Agg* aggs, std::int64_t ng, const In& input, std::ptrdiff_t i, std::ptrdiff_t end,
                         TableView& t) noexcept {
    const In in = input;
    std::int64_t g = in.id(i);
    for (;;) {
        if (bad_id(g, ng)) return {i, g};
        Agg a = aggs[g];
        std::int64_t next = g;
        do {
            agg_add(a, in.value(i));
            ++i;
        } while (i < end && (next = in.id(i)) == g);
        t.plain = t.plain && bounded(a);
        aggs[g] = a;
        if (i >= end) return {end, 0};
        g = next;
    }
}

template <typename In>
inline bool starts_with_runs(const In& in, std::ptrdiff_t i, std::ptrdiff_t end) noexcept {
    if (end - i <= kRunSample) return false;
    int equal = 0;
    std::int64_t prev = in.id(i);
    for (int k = 1; k <= kRunSample; ++k) {
        const std::int64_t cur = in.id(i + k);
        equal += cur == prev;
        prev = cur;
    }
    return equal >= kRunSample / 2;
}

template <bool kPrefetch, typename In>
inline LoopStop add_block(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t i, std::ptrdiff_t end,
                          std::ptrdiff_t n, TableView& t) noexcept {
    return t.plain ? add_each_plain<kPrefetch>(aggs, ng, in, i, end, n, t)
                   : add_each<kPrefetch>(aggs, ng, in, i, end, n);
}

// Adds the n pairs in order, up to the first bad id. Ids are widened to signed
// 64 bits and checked against [0, ng). t.plain ends cleared when a record
// the walk touched may no longer be bounded.
template <typename In>
LoopStop add_pairs(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n, TableView& t) noexcept {
    for (std::ptrdiff_t i = 0; i < n;) {
        const std::ptrdiff_t end = n - i > kPairBlock ? i + kPairBlock : n;
        const LoopStop s = starts_with_runs(in, i, end) ? add_runs(aggs, ng, in, i, end, t)
                           : t.big                      ? add_block<true>(aggs, ng, in, i, end, n, t)
                                                        : add_block<false>(aggs, ng, in, i, end, n, t);
        if (s.stop < end) return s;
        i = end;
    }
    return {n, 0};
}

template <typename In>
LoopStop add_pairs(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n) noexcept {
    TableView t = view_table(aggs, ng, n);
    return add_pairs(aggs, ng, in, n, t);
}

}  // namespace merovant
