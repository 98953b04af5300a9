/*
 * Gives a type `__reduce__` and `__setstate__` methods that raise TypeError, so its instances
 * refuse to be pickled. install_pickling writes straight into the type's dictionary: first None
 * under the regular method names not there yet, then the two refusing methods. Calls to either end
 * in an exception plus a traceback entry from add_entry.
 */
#include "pickling.hpp"

#include <string>

#include "binding.hpp"
#include "pyref.hpp"
#include "traceback.hpp"

namespace merovant {
namespace {

constexpr const char* kRefusal = "no default __reduce__ due to non-trivial __cinit__";

const char* const kStateParam[] = {"state"};
PyObject* state_name[1] = {};
Params setstate_params{"__setstate__", kStateParam, 1, state_name};

// Traceback entries name the method by the type that defines it, even when
// called on a subclass that does not override it.
void add_entry(PyObject* self, const char* method, int line) {
    // Classes made by a Python `class` statement are heap types, so the walk ends at the first
    // static type: a Python subclass of CyStreamStats is reported as
    // merovant._vorizi.CyStreamStats.
    PyTypeObject* t = Py_TYPE(self);
    while (t->tp_base != nullptr && (t->tp_flags & Py_TPFLAGS_HEAPTYPE)) t = t->tp_base;
    add_traceback_entry((std::string(t->tp_name) + "." + method).c_str(), line);
}

PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!reject_args("__reduce__", nargs, kwnames)) return nullptr;
    PyErr_SetString(PyExc_TypeError, kRefusal);
    add_entry(self, "__reduce__", 2);
    return nullptr;
}

PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* state = nullptr;
    // Both outcomes leave a TypeError or another binding error pending, so the entry below always
    // has an exception to attach to.
    if (bind_fastcall(setstate_params, args, nargs, kwnames, &state)) {
        PyErr_SetString(PyExc_TypeError, kRefusal);
    }
    add_entry(self, "__setstate__", 4);
    return nullptr;
}

// The descriptor keeps a pointer to this definition, so it must have static storage. The flags
// tell the interpreter the real signature behind the cast.
PyMethodDef reduce_def = {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_def = {"__setstate__",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

bool install_pickling(PyTypeObject* type, const char* const* regular, Py_ssize_t nregular) noexcept {
    bool ok = intern_params(setstate_params);
    if (ok) {
        PyRef dict = PyRef::steal(PyType_GetDict(type));
        ok = bool(dict);
        for (Py_ssize_t i = 0; ok && i < nregular; ++i) {
            // Keep the slot of a method installed by an earlier attempt.
            const int has = PyDict_ContainsString(dict.get(), regular[i]);
            // A dict key keeps its position when its value is replaced, so these placeholders fix
            // the regular methods ahead of the two pickling ones.
            ok = has > 0 || (has == 0 && PyDict_SetItemString(dict.get(), regular[i], Py_None) == 0);
        }
        for (PyMethodDef* def : {&reduce_def, &setstate_def}) {
            if (!ok) break;
            PyRef descr = PyRef::steal(PyDescr_NewMethod(type, def));
            ok = descr && PyDict_SetItemString(dict.get(), def->ml_name, descr.get()) == 0;
        }
    }
    if (!ok) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        return false;
    }
    // The dictionary was changed behind the type's back, so cached attribute lookups must be
    // dropped.
    PyType_Modified(type);
    return true;
}

}  // namespace merovant
