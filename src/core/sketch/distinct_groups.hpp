// Values into the sketches of groups: a sketch per group id 0 .. n - 1,
// paired id and value buffers. Each value is hashed as for one sketch
// (distinct_hash.hpp) and goes into its group's sketch alone, so a group's
// state is that of a DistinctSketch fed its own values: order-free too. On
// the pool, each thread takes a range of group ids and walks every pair,
// hashing the values of its own groups only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dtype.hpp"
#include "core/keyed/key_input.hpp"
#include "core/pool_ranges.hpp"
#include "core/sketch/distinct_feed.hpp"
#include "core/sketch/distinct_sketch.hpp"

namespace merovant::sketch {

using Groups = std::vector<DistinctSketch>;

// The position of the first int64 id outside [0, groups), or n.
std::ptrdiff_t first_bad_group(const char* ids, std::ptrdiff_t id_stride, std::ptrdiff_t n,
                               std::int64_t groups) noexcept;

// Pairs of int64 ids (every one in range) and numbers of dtype d, on up to
// `threads` threads. May throw std::bad_alloc (then some pairs may be in).
void add_grouped_numbers(RunTasks run, int threads, Groups& g, const char* ids, std::ptrdiff_t id_stride, Dtype d,
                         const char* values, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_missing);

// Pairs of int64 ids (every one in range) and a column's cells, on one
// thread; first_bad_code(column) must be -1.
void add_grouped_cells(Groups& g, const char* ids, std::ptrdiff_t id_stride, const keyed::KeyColumn& column,
                       CellDomain domain, std::uint64_t unit_ns, bool skip_missing);

}  // namespace merovant::sketch
