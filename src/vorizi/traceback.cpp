#include "vorizi/traceback.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "common/pyref.hpp"
#include "vorizi/module_state.hpp"

namespace merovant {

void add_traceback_entry(const char* func, int line) noexcept {
    // Making the code and frame objects must not disturb the exception
    // being reported; hold it aside meanwhile.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, func, line)));
    PyRef globals = PyRef::borrow(module_state().dict);
    if (!globals) globals = PyRef::steal(PyDict_New());
    PyRef frame;
    if (code && globals) {
        frame = PyRef::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    }
    PyErr_Clear();  // a failure to make them loses the entry, not the error
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace merovant
