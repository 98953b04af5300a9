// The function-like method objects stored in the type dictionaries. Each has
// __name__, __qualname__, __module__, a signature for inspect, and binds its
// arguments before the method body runs; a failing body gets a traceback
// entry named after the method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "vorizi/binding.hpp"

namespace merovant {

// A method body: self is an instance of the owner type (or a subclass),
// `args` holds one bound argument per parameter.
using MethodBody = PyObject* (*)(PyObject * self, PyObject* const* args);

// One row of a type's method table: everything else (the name, the binding,
// the signature, the traceback entry, the order in the type's dictionary) is
// derived from it.
struct MethodSpec {
    Params params;  // params.func is the method's name
    MethodBody body;
    int line;         // of its traceback entry (see traceback.hpp)
    const char* doc;  // null for none

    constexpr const char* name() const noexcept { return params.func; }
};

using MethodTable = std::span<const MethodSpec>;

bool ready_method_type() noexcept;

// Stores a method object for each row in owner's dictionary, in order,
// replacing what stands under their names. The table must outlive them.
bool install_methods(PyTypeObject* owner, MethodTable methods) noexcept;

}  // namespace merovant
