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
// - partition: else the pairs of the window are sorted by id range, or by
//   group for small tables (a stable counting sort), and each thread walks
//   the pairs of its own ranges or groups, in input order;
// - the sequential loop otherwise (short batches, and small tables whose
//   clustered-looking ids still overlap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/grouped_loop.hpp"

namespace merovant {

// Shorter batches stay on the calling thread: waking the workers and the
// scan before the split cost more than they save.
inline constexpr std::ptrdiff_t kParallelMinPairs = std::ptrdiff_t{1} << 16;

// Tables from this size on are sorted by id range (buckets of several
// groups) when the pieces overlap. Smaller ones are sorted by group, so that
// each group's values lie side by side and a thread takes each of its groups
// as one stream; but there the sequential loop is fast (the records stay in
// cache), and the sort's passes over memory pay only from about this many
// pairs (16 threads against one, ids at random over 16 to 10,000 groups, on
// a busy 16-core Xeon: 0.3-1.1x at 2^16 to 2^19 pairs, 1.0-1.6x at 2^20).
inline constexpr std::int64_t kPartitionMinGroups = 100'000;
inline constexpr std::ptrdiff_t kSmallTableSortMinPairs = std::ptrdiff_t{1} << 20;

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
LoopStop add_pairs_threaded(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride, const char* vals,
                            std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads) noexcept;

extern template LoopStop add_pairs_threaded<std::int32_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                          std::ptrdiff_t, std::ptrdiff_t, int) noexcept;
extern template LoopStop add_pairs_threaded<std::int64_t>(Agg*, std::int64_t, const char*, std::ptrdiff_t, const char*,
                                                          std::ptrdiff_t, std::ptrdiff_t, int) noexcept;

}  // namespace merovant
