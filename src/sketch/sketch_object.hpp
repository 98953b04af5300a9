// merovant._sketch's one type: quantile sketches of one alpha, one per group
// (a single stream is one sketch, kept apart by its state's kind), with the
// object lock every access goes through. merovant.QuantileSketch and
// merovant.GroupedQuantileSketch hold one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

#include "common/object_lock.hpp"
#include "core/sketch/quantile_sketch.hpp"

namespace merovant::quantile {

// As many groups as a grouped table of the other kinds may have.
inline constexpr Py_ssize_t kMaxGroups = 2147483647;

struct SketchObject {
    PyObject_HEAD
    std::vector<sketch::QuantileSketch>* groups;
    bool grouped;  // a GroupedQuantileSketch's, of 1 group or more
    ObjectLock lock;
};

// The Sketch type, made from its spec when the module is executed (false
// with an exception set) and kept for the life of the process; null before.
bool make_sketch_type(PyObject* module) noexcept;
PyTypeObject* sketch_type() noexcept;

inline SketchObject* as_sketch(PyObject* o) noexcept { return reinterpret_cast<SketchObject*>(o); }

// New empty sketches of `alpha`: `groups` of them for a grouped one, one for
// groups = 0; null with ValueError/MemoryError set.
PyObject* new_sketch(double alpha, Py_ssize_t groups) noexcept;
// A new object holding `groups` (moved in), or null with MemoryError set.
PyObject* wrap_sketch(std::vector<sketch::QuantileSketch>&& groups, bool grouped) noexcept;

// Checks that o is a sketch; raises TypeError naming the function if not.
bool check_sketch(const char* function, PyObject* o) noexcept;

}  // namespace merovant::quantile
