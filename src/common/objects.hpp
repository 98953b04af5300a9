// The object structs of merovant._vorizi's two types, alone: the modules
// beside it (the bridge) work on these records without compiling against
// the first module's argument binding, methods or state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/object_lock.hpp"
#include "core/accumulator.hpp"

namespace merovant {

// CyStreamStats: one stream's record.
struct StreamStatsObject {
    PyObject_HEAD
    Agg _a;
    ObjectLock _lock;  // see object_lock.hpp
};

// CyGroupedStreamStats: a fixed table of records, one per group id.
struct GroupedStatsObject {
    PyObject_HEAD
    std::int64_t n_groups;
    Agg* _aggs;  // n_groups records from PyMem_Malloc
    ObjectLock _lock;  // see object_lock.hpp
};

// self of a method of either type (or of a subclass).
inline StreamStatsObject* as_stream(PyObject* o) noexcept { return reinterpret_cast<StreamStatsObject*>(o); }
inline GroupedStatsObject* as_grouped(PyObject* o) noexcept { return reinterpret_cast<GroupedStatsObject*>(o); }

}  // namespace merovant
