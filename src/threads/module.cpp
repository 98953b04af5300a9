// merovant._threads: the run-time control of the process's one pool of
// worker threads, which every parallel step of merovant runs on. The pool
// itself lives in _vorizi, which publishes its control as a capsule
// (common/vorizi_c_api.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/module_def.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"

namespace merovant {
namespace {

PyObject* get_num_threads(PyObject*, PyObject*) noexcept { return PyLong_FromLong(module_pool().get_threads()); }

PyObject* set_num_threads(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"n", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_num_threads", const_cast<char**>(keywords), &arg)) {
        return nullptr;
    }
    // Accepts integers and objects with __index__; a float such as 4.0 raises TypeError here.
    PyRef index = PyRef::steal(PyNumber_Index(arg));
    if (!index) return nullptr;
    int overflow = 0;
    // A value beyond long returns -1 with overflow set and no exception, so 10**30 reaches the
    // range check and gets its ValueError instead of an OverflowError. A genuine -1 also passes
    // the next line, as no exception is pending, and fails n < 1.
    const long n = PyLong_AsLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || n < 1 || n > module_pool().max_threads) {
        // Prints the Python integer instead of n, which no longer holds the value after an
        // overflow.
        PyErr_Format(PyExc_ValueError, "number of threads must be from 1 to %d, not %R", module_pool().max_threads,
                     index.get());
        return nullptr;
    }
    // The range check has bounded n by max_threads, so the narrowing to int loses nothing.
    module_pool().set_threads(static_cast<int>(n));
    Py_RETURN_NONE;
}

// set_num_threads takes a third parameter for keywords, which PyCFunction lacks, so it is stored
// through a cast; METH_KEYWORDS makes CPython call it with all three arguments. The step through
// void (*)() keeps compilers from warning about mismatched function types.
PyMethodDef methods[] = {
    {"get_num_threads", get_num_threads, METH_NOARGS,
     "get_num_threads()\n--\n\n"
     "The number of threads a call of merovant may use (the grouped add, large\n"
     "read-outs, state copies and table creation), the calling thread included\n"
     "(1: no thread but the caller's)."},
    {"set_num_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_num_threads)),
     METH_VARARGS | METH_KEYWORDS,
     "set_num_threads(n)\n--\n\n"
     "Sets the number of threads for the calls that start from now on: an\n"
     "integer from 1 to 1024, up or down. Workers start when a call first needs them."},
    {nullptr, nullptr, 0, nullptr},
};

// Both functions reach the pool through module_pool(), so the import fails if its control cannot
// be adopted.
int module_exec(PyObject*) noexcept { return adopt_vorizi_c_api() ? 0 : -1; }

PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._threads", "The worker threads of merovant: get_num_threads, set_num_threads.", methods);

}  // namespace
}  // namespace merovant

PyMODINIT_FUNC PyInit__threads(void) { return PyModuleDef_Init(&merovant::module_def); }
