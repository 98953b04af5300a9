// The function-like method objects stored in the type dictionaries. Each has
// __name__, __qualname__, __module__, a signature for inspect, and binds its
// arguments before the method body runs; a failing body gets a traceback
// entry named after the method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding.hpp"

namespace merovant {

// A method body: self is an instance of the owner type (or a subclass),
// `args` holds one bound argument per parameter.
using MethodBody = PyObject* (*)(PyObject* self, PyObject* const* args);

struct MethodSpec {
    const char* name;
    const char* doc;  // null for none
    Params params;    // func is the name again
    MethodBody body;
    int line;         // line of the traceback entry
};

bool ready_method_type() noexcept;

// A new method object for `spec` of `owner`, whose full name is
// "merovant._vorizi.<owner name>".
PyObject* make_method(PyTypeObject* owner, MethodSpec* spec) noexcept;

// Stores the methods in owner's dictionary, in order, replacing what stands
// under their names.
bool install_methods(PyTypeObject* owner, MethodSpec* specs, Py_ssize_t count) noexcept;

}  // namespace merovant
