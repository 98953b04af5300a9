// CyGroupedStreamStats: a fixed table of records, one per group id.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "accumulator.hpp"
#include "method.hpp"
#include "object_lock.hpp"

namespace merovant {

struct GroupedStatsObject {
    PyObject_HEAD
    std::int64_t n_groups;
    Agg* _aggs;  // n_groups records from PyMem_Malloc
    ObjectLock _lock;  // see object_lock.hpp
};

extern PyTypeObject GroupedStatsType;

// The regular methods, in their order in the type's dictionary.
MethodTable grouped_methods() noexcept;

// self of a method of the type (or of a subclass).
inline GroupedStatsObject* as_grouped(PyObject* o) noexcept { return reinterpret_cast<GroupedStatsObject*>(o); }

// Method bodies kept in files of their own: ingestion and the read-outs.
PyObject* grouped_add(PyObject* self, PyObject* const* args);
PyObject* grouped_to_dict(PyObject* self, PyObject* const* args);
PyObject* grouped_result_arrays(PyObject* self, PyObject* const* args);

// The iterator type that the general path of add() walks a values buffer
// with; made ready at initialisation.
bool ready_values_iterator_type() noexcept;

}  // namespace merovant
