// The one way the modules beside merovant._vorizi declare a function or
// method that takes its arguments as METH_FASTCALL passes them: an entry of
// a PyMethodDef table made by fast_method<F>(name, doc). The interpreter
// calls F through guarded() (common/entry_point.hpp), so F may throw; no C++
// exception reaches the interpreter. _vorizi keeps its own method objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/entry_point.hpp"

namespace merovant {

// (self, args, nargs): self is the module for a module's function, the
// instance for a method.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

template <FastFunction F>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] { return F(self, args, nargs); });
}

template <FastFunction F>
PyMethodDef fast_method(const char* name, const char* doc) noexcept {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<F>)), METH_FASTCALL, doc};
}

}  // namespace merovant
