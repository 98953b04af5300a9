#include "keyed/table_object.hpp"

namespace merovant {

PyObject* keyed_dumps(PyObject*, PyObject* const*, Py_ssize_t) {
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}
PyObject* keyed_loads(PyObject*, PyObject* const*, Py_ssize_t) {
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}

}  // namespace merovant
