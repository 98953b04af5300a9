// Makes the pending exception the one "being handled", as inside an except
// block, for the lifetime of the guard: anything raised meanwhile carries it
// as __context__. The previous handled exception comes back at the end, and
// the guarded one is dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

class HandledException {
public:
    HandledException() noexcept : previous_(PyErr_GetHandledException()) {
        PyObject* exc = PyErr_GetRaisedException();
        PyErr_SetHandledException(exc);
        Py_XDECREF(exc);
    }
    ~HandledException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    PyObject* previous_;
};

}  // namespace merovant
