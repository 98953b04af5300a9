// NumPy StringDType text into a sketch, read through NumPy's own string API
// (the UTF-8 bytes where NumPy keeps them): no Python object and no copy
// per value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant::distinct {

// NumPy's C API for this module; false with ImportError set.
bool import_numpy_strings() noexcept;

// add_strings(sketch, array, skipna): a one-dimensional StringDType array.
PyObject* distinct_add_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// add_grouped_strings(sketches, group_ids, array, skipna): paired int64 ids
// and a StringDType array, on one thread.
PyObject* distinct_add_grouped_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace merovant::distinct
