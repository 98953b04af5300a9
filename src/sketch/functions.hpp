// merovant._sketch's functions, each on a Sketch (sketch_object.hpp) in its
// lock section; the friendly layer (merovant._kinds.quantile) wraps them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant::quantile {

// These signatures are the fastcall form: args holds nargs borrowed references, and the unnamed
// first parameter is not used. A null return means that an exception is set.
PyObject* sketch_add(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_add_grouped(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// Changes args[0] only, unless both arguments are the same sketch.
PyObject* sketch_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_rank(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_info(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_group(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sketch_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// Takes alpha and a buffer instead of a Sketch, so no lock section is involved.
PyObject* sketch_buckets(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// Builds a new Sketch from bytes written by sketch_dumps.
PyObject* sketch_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace merovant::quantile
