// Values into a distinct-count sketch: a buffer of any real dtype, or a
// column of cells (text, bytes, integers, bools and times as the key
// table's readers give them). Values are hashed a block at a time
// (distinct_hash.hpp) and the block goes into the sketch; nothing is kept
// per value. May throw std::bad_alloc (an exact set growing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dtype.hpp"
#include "core/keyed/key_input.hpp"
#include "core/pool_ranges.hpp"
#include "core/sketch/distinct_sketch.hpp"

namespace merovant::sketch {

// Values per thread at least: below this the workers' wake-up and the merge
// of their sketches cost more than the loop saves.
inline constexpr std::ptrdiff_t kParallelMinValues = std::ptrdiff_t{1} << 16;

// n elements of dtype d, `stride` bytes apart; skip_missing leaves NaN out.
void add_numbers(DistinctSketch& s, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                 bool skip_missing);

// The same on up to `threads` threads: each piece into a sketch of its own,
// merged after (any split gives the same state).
void add_numbers_parallel(RunTasks run, int threads, DistinctSketch& s, Dtype d, const char* base,
                          std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_missing);

// What the cells of a column are, and so how they hash.
enum class CellDomain : std::uint8_t { Text, Bytes, Signed, Unsigned, Datetime, Duration };

// A column's cells; `unit_ns` the nanoseconds of a time tick. False, with
// *bad_row set, when a dictionary code is past its dictionary's end (the
// rows before it are in the sketch).
bool add_cells(DistinctSketch& s, const keyed::KeyColumn& column, CellDomain domain, std::uint64_t unit_ns,
               bool skip_missing, std::int64_t* bad_row);

}  // namespace merovant::sketch
