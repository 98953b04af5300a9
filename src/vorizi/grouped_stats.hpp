// CyGroupedStreamStats: the type and its methods (the object struct:
// common/objects.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/objects.hpp"
#include "vorizi/method.hpp"

namespace merovant {

extern PyTypeObject GroupedStatsType;

// The regular methods, in their order in the type's dictionary.
MethodTable grouped_methods() noexcept;

// Method bodies kept in files of their own: ingestion and the read-outs.
PyObject* grouped_add(PyObject* self, PyObject* const* args);
PyObject* grouped_to_dict(PyObject* self, PyObject* const* args);
PyObject* grouped_result_arrays(PyObject* self, PyObject* const* args);

// The iterator type that the general path of add() walks a values buffer
// with; made ready at initialisation.
bool ready_values_iterator_type() noexcept;

}  // namespace merovant
