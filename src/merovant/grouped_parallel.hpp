// The fast loop of CyGroupedStreamStats.add on several threads, with the bits
// of the sequential loop (grouped_loop.hpp).
//
// Every group still takes its values one by one in input order, on one
// thread: the threads split the groups, never a group's values. So the table
// ends bit-identical to the sequential walk's, and a bad id stops the batch
// where that walk stops, with the same pairs added. Three ways, chosen per
// batch:
// - pieces: when the input, cut into one piece per thread at id changes,
//   gives pieces whose id ranges do not overlap (sorted or clustered ids),
//   each thread walks its own piece;
// - partition: else, for large tables, the pairs of each block are sorted by
//   id range (a stable counting sort) and each thread walks the pairs of its
//   own ranges, in input order;
// - the sequential loop otherwise (small tables with ids all over them: the
//   sort would cost as much as the updates it spreads).
#pragma once

#include <cstddef>
#include <cstdint>

#include "accumulator.hpp"
#include "grouped_loop.hpp"

namespace merovant {

// Shorter batches stay on the calling thread: waking the workers and the
// scan before the split cost more than they save.
inline constexpr std::ptrdiff_t kParallelMinPairs = std::ptrdiff_t{1} << 16;

// Tables from this size on are partitioned when the pieces overlap: below,
// the records fit in cache and the sequential loop is as fast as the sort.
inline constexpr std::int64_t kPartitionMinGroups = 100'000;

// The partition sorts this many pairs at a time (16 bytes each), which
// bounds its scratch memory.
inline constexpr std::ptrdiff_t kPartitionBlock = std::ptrdiff_t{1} << 20;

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
