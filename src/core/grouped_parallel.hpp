// The fast loop of CyGroupedStreamStats.add on several threads, with the bits
// of the sequential loop (grouped_loop.hpp).
//
// Every group still takes its values one by one in input order, on one
// thread: the threads split the groups, never a group's values. So the table
// ends bit-identical to the sequential walk's, and a bad id stops the batch
// where that walk stops, with the same pairs added. Three ways, chosen per
// window of the batch (windows are added one after the other):
// - pieces: when the window, cut into a few pieces per thread at id changes,
//   gives pieces whose id ranges do not overlap (sorted or clustered ids),
//   each thread walks its own pieces;
// - partition: else, for large tables, the pairs of the window are sorted by
//   id range (a stable counting sort) and each thread walks the pairs of its
//   own ranges, in input order;
// - the sequential loop otherwise (small tables with ids all over them: the
//   sort would cost as much as the updates it spreads).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/grouped_loop.hpp"

namespace merovant {

// Shorter batches stay on the calling thread: waking the workers and the
// scan before the split cost more than they save.
inline constexpr std::ptrdiff_t kParallelMinPairs = std::ptrdiff_t{1} << 16;

// Tables from this size on are partitioned when the pieces overlap: below,
// the records fit in cache and the sequential loop is as fast as the sort.
inline constexpr std::int64_t kPartitionMinGroups = 100'000;

// A batch is taken in equal windows of at most this many pairs, one after
// the other, which bounds the partition's scratch memory (12 bytes a pair).
// A window holds several pairs per record of a table up to about a million
// groups, so that a thread's share of the table is read from memory once
// per window and then stays in its cache.
inline constexpr std::ptrdiff_t kWindowPairs = std::ptrdiff_t{1} << 23;

// Adds the n pairs at ids and vals (strides in bytes) to the table of ng
// records on up to `threads` threads; the same stop and the same bits as
// add_pairs. Pure C++: runs with the interpreter lock released.
template <typename Id>
LoopStop add_pairs_threaded(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride,
                            const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads) noexcept;

extern template LoopStop add_pairs_threaded<std::int32_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t,
                                                          const char*, std::ptrdiff_t, std::ptrdiff_t, int) noexcept;
extern template LoopStop add_pairs_threaded<std::int64_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t,
                                                          const char*, std::ptrdiff_t, std::ptrdiff_t, int) noexcept;

}  // namespace merovant
