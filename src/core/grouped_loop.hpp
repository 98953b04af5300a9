// The fast loop of CyGroupedStreamStats.add over raw id and value memory.
//
// Pure record arithmetic: no Python, so it runs with the interpreter lock
// released. Every value still goes through agg_add on its group's record in
// input order; the variants below differ only in where the record lives
// meanwhile and in what memory is asked for ahead, never in the arithmetic,
// so all of them leave the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/accumulator.hpp"

// Built without GCC's straight-line vectoriser (meson.build: record_args),
// which would merge a record's mean and m2 stores into one vector store that
// the next update of the same record cannot forward its loads from.

namespace merovant {

// Tables at least this large (1.5 MiB of records, past a core's own cache)
// have the records of the ids a few positions ahead requested early; on
// smaller ones that only costs.
inline constexpr std::int64_t kPrefetchMinGroups = std::int64_t{1} << 15;
inline constexpr std::ptrdiff_t kPrefetchAhead = 16;

// The input is taken in blocks; a look at the first ids of each block decides
// whether it is walked run by run (ids sorted or clustered) or pair by pair.
inline constexpr std::ptrdiff_t kBlock = 1024;
inline constexpr int kSample = 8;

// The raw memory of the id and value views. Contiguous inputs, the common
// case, get strides the compiler knows, which saves a register and the
// address arithmetic in the loops.
template <typename Id, bool kContiguous>
struct PairInput {
    const char* id_base;
    std::ptrdiff_t id_stride;
    const char* val_base;
    std::ptrdiff_t val_stride;

    std::int64_t id(std::ptrdiff_t i) const noexcept {
        Id raw;
        std::memcpy(&raw, id_base + i * (kContiguous ? std::ptrdiff_t{sizeof(Id)} : id_stride), sizeof raw);
        return raw;
    }
    double value(std::ptrdiff_t i) const noexcept {
        double x;
        std::memcpy(&x, val_base + i * (kContiguous ? std::ptrdiff_t{sizeof(double)} : val_stride), sizeof x);
        return x;
    }
    // The input from position i on.
    PairInput from(std::ptrdiff_t i) const noexcept {
        PairInput r = *this;
        r.id_base += i * (kContiguous ? std::ptrdiff_t{sizeof(Id)} : id_stride);
        r.val_base += i * (kContiguous ? std::ptrdiff_t{sizeof(double)} : val_stride);
        return r;
    }
};

// An id is good when 0 <= id < ng; as unsigned, one comparison tells.
inline bool bad_id(std::int64_t id, std::int64_t ng) noexcept {
    return static_cast<std::uint64_t>(id) >= static_cast<std::uint64_t>(ng);
}

// Where a walk stopped: `stop` is the position of the first bad id (whose
// value is `bad`), or the end when every id was good.
struct LoopStop {
    std::ptrdiff_t stop;
    std::int64_t bad;
};

inline void prefetch_record(const Agg* aggs, std::int64_t ng, std::int64_t id) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    // A bad id is only reported when reached; ahead, it prefetches record 0.
    const std::size_t k = static_cast<std::uint64_t>(id) < static_cast<std::uint64_t>(ng)
                              ? static_cast<std::size_t>(id)
                              : 0;
    const char* p = reinterpret_cast<const char*>(aggs + k);
    __builtin_prefetch(p, 1, 3);
    __builtin_prefetch(p + sizeof(Agg) - 1, 1, 3);  // a record may straddle two lines
#else
    (void)aggs;
    (void)ng;
    (void)id;
#endif
}

// Pair by pair, updating the record in the table. With kPrefetch, the record
// of the id kPrefetchAhead positions on (within the whole input of n) is
// requested first.
template <bool kPrefetch, typename In>
inline LoopStop add_each(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t i,
                         std::ptrdiff_t end, std::ptrdiff_t n) noexcept {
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

// Run by run: the record of a run of equal ids stays in locals and is written
// back when the id changes, so the run costs what one stream does.
template <typename In>
inline LoopStop add_runs(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t i,
                         std::ptrdiff_t end) noexcept {
    std::int64_t g = in.id(i);
    for (;;) {
        if (bad_id(g, ng)) return {i, g};
        Agg a = aggs[g];
        std::int64_t next = g;
        do {
            agg_add(a, in.value(i));
            ++i;
        } while (i < end && (next = in.id(i)) == g);
        aggs[g] = a;
        if (i >= end) return {end, 0};
        g = next;
    }
}

template <typename In>
inline bool starts_with_runs(const In& in, std::ptrdiff_t i, std::ptrdiff_t end) noexcept {
    if (end - i <= kSample) return false;
    int equal = 0;
    std::int64_t prev = in.id(i);
    for (int k = 1; k <= kSample; ++k) {
        const std::int64_t cur = in.id(i + k);
        equal += cur == prev;
        prev = cur;
    }
    return equal >= kSample / 2;
}

// Adds the n pairs in order, up to the first bad id. Ids are widened to signed
// 64 bits and checked against [0, ng). `big`: the records the ids reach are
// too many for a core's own cache, so the pair-by-pair walk prefetches.
template <typename In>
LoopStop add_pairs(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n,
                                          bool big) noexcept {
    for (std::ptrdiff_t i = 0; i < n;) {
        const std::ptrdiff_t end = n - i > kBlock ? i + kBlock : n;
        const LoopStop s = starts_with_runs(in, i, end) ? add_runs(aggs, ng, in, i, end)
                           : big                        ? add_each<true>(aggs, ng, in, i, end, n)
                                                        : add_each<false>(aggs, ng, in, i, end, n);
        if (s.stop < end) return s;
        i = end;
    }
    return {n, 0};
}

template <typename In>
LoopStop add_pairs(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n) noexcept {
    return add_pairs(aggs, ng, in, n, ng >= kPrefetchMinGroups);
}

}  // namespace merovant
