// The functions of merovant._distinct on its sketches (the Python layer
// takes the inputs apart first: numbers as one buffer of a real dtype, the
// rest as key chunks).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant::distinct {

PyObject* distinct_add_numbers(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_add_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_add_grouped_numbers(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_add_grouped_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_estimates(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_info(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* distinct_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace merovant::distinct
