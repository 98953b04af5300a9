// merovant._distinct's one type: distinct-count sketches of one precision
// (one, or one per group), with the object lock every access to them goes
// through. merovant.DistinctSketch holds one of one sketch,
// merovant.GroupedDistinctSketch one of n_groups.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/object_lock.hpp"
#include "core/sketch/distinct_groups.hpp"

namespace merovant::distinct {

struct SketchObject {
    PyObject_HEAD
    sketch::Groups* sketches;  // at least one
    bool grouped;              // made for groups (even of one)
    ObjectLock lock;
};

// The largest number of groups: as many as a state's count can say.
inline constexpr std::int64_t kMaxGroups = 2147483647;

// The Sketch type, made from its spec when the module is executed (false
// with an exception set) and kept for the life of the process; null before.
bool make_sketch_type(PyObject* module) noexcept;
PyTypeObject* sketch_type() noexcept;

inline SketchObject* as_sketch(PyObject* o) noexcept { return reinterpret_cast<SketchObject*>(o); }

// New empty sketches of `precision` (n_groups of them, or one when
// n_groups is -1), or null with ValueError/MemoryError set.
PyObject* new_sketches(int precision, std::int64_t n_groups) noexcept;
// An object holding `sketches` (moved in), or null with MemoryError set.
PyObject* wrap_sketches(sketch::Groups&& sketches, bool grouped) noexcept;

// Checks that o is a sketch; raises TypeError naming the function if not.
bool check_sketch(const char* function, PyObject* o) noexcept;

}  // namespace merovant::distinct
