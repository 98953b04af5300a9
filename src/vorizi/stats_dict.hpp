// The seven statistics of a record as the per-stream dictionary that result()
// and to_dict() return (the keys are in the module state).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/accumulator.hpp"
#include "vorizi/module_state.hpp"

namespace merovant {

// A new dict of the seven statistics of `a`; None for mean, min, max, var
// and std of an empty record.
PyObject* stats_dict(const Agg& a) noexcept;

}  // namespace merovant
