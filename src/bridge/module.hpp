// What the pieces of merovant._bridge share: the statistics types it works
// on (found at module execution) and the module's functions, one file each.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/object_lock.hpp"
#include "common/objects.hpp"
#include "common/vorizi_c_api.hpp"

namespace merovant {

// merovant._vorizi's two types (borrowed; set once the module has executed).
PyTypeObject* bridge_stream_type() noexcept;
PyTypeObject* bridge_grouped_type() noexcept;

// merovant._vorizi's thread pool (module_pool(), set once the module has
// executed) runs the grouped loop and every parallel step of the bridge.

// Checks a function's positional argument count; raises TypeError if wrong.
bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept;

// Raises TypeError unless o is an instance of `type` (or a subclass).
bool check_instance(const char* function, PyObject* o, PyTypeObject* type) noexcept;

// NumPy's extension API (arrays.cpp, the one file that uses it).
bool import_numpy_api() noexcept;
bool is_ndarray(PyObject* o) noexcept;

// The module's functions: args as METH_FASTCALL passes them. They may throw:
// the module's method table runs them through the entry guard
// (common/fast_method.hpp).
PyObject* bridge_add_values(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_add(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_check_ids(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_check_dtype(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_add_items(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_add_pairs(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_check_lengths(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_reset(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_spread(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_to_numpy(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_csv_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_json_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_table_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace merovant
