// The order of a key table's keys, sorted on the pool: column after column,
// a missing key (and NaT) after every other, text by its bytes, integers by
// value. The keys are distinct, so the order is one and the same for any
// thread count and any sort.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pool_ranges.hpp"

namespace merovant::keyed {

struct KeyColumnStore;

// -1, 0 or 1 as key i of the column sorts before, with or after key j.
int compare_keys(const KeyColumnStore& s, std::int64_t i, std::int64_t j) noexcept;

// The indices [0, n) in key order. More than one thread takes the pool:
// call from a section that has released the interpreter lock.
std::vector<std::int64_t> sort_keys(const std::vector<KeyColumnStore>& stores, std::int64_t n, RunTasks run,
                                    int threads);

}  // namespace merovant::keyed
