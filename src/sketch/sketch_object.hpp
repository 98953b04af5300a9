// merovant._sketch's one type: a quantile sketch, with the object lock every
// access to it goes through. merovant.QuantileSketch holds one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/object_lock.hpp"
#include "core/sketch/quantile_sketch.hpp"

namespace merovant::quantile {

struct SketchObject {
    PyObject_HEAD
    sketch::QuantileSketch* sketch;
    ObjectLock lock;
};

// The Sketch type, made from its spec when the module is executed (false
// with an exception set) and kept for the life of the process; null before.
bool make_sketch_type(PyObject* module) noexcept;
PyTypeObject* sketch_type() noexcept;

inline SketchObject* as_sketch(PyObject* o) noexcept { return reinterpret_cast<SketchObject*>(o); }

// A new empty sketch of `alpha`, or null with ValueError/MemoryError set.
PyObject* new_sketch(double alpha) noexcept;
// A new sketch holding `s` (moved in), or null with MemoryError set.
PyObject* wrap_sketch(sketch::QuantileSketch&& s) noexcept;

// Checks that o is a sketch; raises TypeError naming the function if not.
bool check_sketch(const char* function, PyObject* o) noexcept;

}  // namespace merovant::quantile
