// Values into a quantile sketch: a buffer of any real dtype read through its
// stride, a block at a time as doubles (as NumPy's astype(float64) converts
// them), on one thread or on several, each piece into a sketch of its own
// merged after (any split gives the same state). May throw std::bad_alloc.
#pragma once

#include <cstddef>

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

}  // namespace merovant::sketch
