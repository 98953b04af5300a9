// What the module keeps process-wide after initialisation, for the pieces
// that need it at call time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

inline constexpr const char* kModuleName = "merovant._vorizi";

// The module's namespace (borrowed; null before initialisation).
PyObject* module_dict() noexcept;

// The builtin `object`, looked up at initialisation (borrowed).
PyObject* builtin_object() noexcept;

// A name looked up at call time in the module's namespace, then among the
// builtins: a new reference, or null with NameError set.
PyObject* lookup_global(PyObject* name) noexcept;

}  // namespace merovant
