// The seven statistics of a record as Python objects: the keys, and the
// per-stream dictionary that result() and to_dict() return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accumulator.hpp"

namespace merovant {

inline constexpr int kStatCount = 7;

// "count", "sum", "mean", "min", "max", "var", "std", interned once.
bool init_stat_keys() noexcept;
PyObject* stat_key(int i) noexcept;  // borrowed

// A new dict of the seven statistics of `a`; None for mean, min, max, var
// and std of an empty record.
PyObject* stats_dict(const Agg& a) noexcept;

}  // namespace merovant
