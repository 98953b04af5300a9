// merovant._exact's functions, as METH_FASTCALL passes them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant::exact {

// Needs a table of exactly one record; exact_add takes tables of any size.
PyObject* exact_add_values(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
// Returns -1 when all pairs went in, otherwise the position of the first bad id with no exception
// set, so the caller must look at the result.
PyObject* exact_add(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_merge(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_summary(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_equal(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
// Returns a new table that the caller owns.
PyObject* exact_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_nbytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* exact_size(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace merovant::exact
