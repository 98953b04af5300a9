// Values into a quantile sketch: a buffer of any real dtype read through its
// stride, a block at a time as doubles (as NumPy's astype(float64) converts
// them), on one thread or on several, each piece into a sketch of its own
// merged after (any split gives the same state). May throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <vector>

#include "core/dtype.hpp"
#include "core/pool_ranges.hpp"
#include "core/sketch/quantile_sketch.hpp"

namespace merovant::sketch {

// Values per thread at least: below this the workers' wake-up and the merge
// of their sketches cost more than the loop saves.
inline constexpr std::ptrdiff_t kQuantileParallelMinValues = std::ptrdiff_t{1} << 16;

void add_values(QuantileSketch& s, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n);

void add_values_parallel(RunTasks run, int threads, QuantileSketch& s, Dtype d, const char* base, std::ptrdiff_t stride,
                         std::ptrdiff_t n);

// Row i's value into groups[ids[i]], the ids (int64, `id_stride` bytes
// apart) checked first: false with *bad_row set, and nothing added, if one
// is outside [0, groups.size()). The groups' adds run on up to `threads`
// threads (run null: on this one), each group on one.
bool add_grouped(RunTasks run, int threads, std::vector<QuantileSketch>& groups, const char* ids,
                 std::ptrdiff_t id_stride, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                 std::ptrdiff_t* bad_row);

}  // namespace merovant::sketch
