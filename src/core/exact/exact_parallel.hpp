// The order-free loops on the pool's threads. A record does not depend on the
// order of its values nor on how they were split, so any sharing-out gives
// the bits of one thread: no care for cut points or merge order is needed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exact/exact_loops.hpp"
#include "core/exact/exact_record.hpp"
#include "core/pool_ranges.hpp"

namespace merovant::exact {

// Values per thread at least: below this the wake-up of the workers and the
// merge of their records cost more than the loop saves.
inline constexpr std::ptrdiff_t kParallelMinValues = std::ptrdiff_t{1} << 16;

// Private tables of every thread for the grouped add, at most: beyond it the
// threads take ranges of ids over all the pairs instead.
inline constexpr std::int64_t kPrivateTablesMaxBytes = std::int64_t{64} << 20;

// add_stream on up to `threads` threads: each on a piece of its own into a
// fresh record, the records then merged into r. False, with nothing added,
// when there is no memory for the room r's full form may need.
bool add_stream_parallel(RunTasks run, int threads, ExactRecord& r, const char* base, std::ptrdiff_t stride,
                         std::ptrdiff_t n, bool skip_nan) noexcept;

// add_pairs over the whole table on up to `threads` threads: small tables
// as private tables per piece of the pairs, merged by group ranges; large
// ones by ranges of ids, each thread walking all the pairs for its own.
// compact_span covers the bits of every compact record's values (a
// superset) and is kept so. While the batch's values stay inside it with
// them, no record changes form; otherwise a first pass finds the records
// the batch takes past the compact span and moves them to the full form,
// so that the loops never allocate. False, with nothing added, when there
// is no memory for those.
bool add_pairs_parallel(RunTasks run, int threads, ExactRecord* records, std::int64_t n_records, Span& compact_span,
                        const char* ids, std::ptrdiff_t id_stride, const char* vals, std::ptrdiff_t val_stride,
                        std::ptrdiff_t n, bool skip_nan) noexcept;

}  // namespace merovant::exact
