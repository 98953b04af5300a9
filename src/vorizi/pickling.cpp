/*
 * Makes a type refuse pickling through two methods that raise TypeError. install_pickling writes
 * straight into the type's dictionary: None under regular names not yet there, then descriptors
 * for the two methods. A refusal sets its exception first and calls add_entry after, since a
 * traceback entry needs a pending exception.
 */
#include "vorizi/pickling.hpp"

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "vorizi/binding.hpp"
#include "vorizi/traceback.hpp"

namespace merovant {
namespace {

constexpr const char* kRefusal = "no default __reduce__ due to non-trivial __cinit__";

constexpr Params kSetstateParams = params("__setstate__", Param::state);

// Traceback entries name the method by the type that defines it, even when
// called on a subclass that does not override it.
void add_entry(PyObject* self, const char* method, int line) {
    // Stops at the first static type: for a Python subclass of CyStreamStats the entry reads
    // "merovant._vorizi.CyStreamStats.__reduce__".
    PyTypeObject* t = Py_TYPE(self);
    while (t->tp_base != nullptr && (t->tp_flags & Py_TPFLAGS_HEAPTYPE)) t = t->tp_base;
    // Taken out so that the name is built with no exception pending; it must be back before
    // add_traceback_entry, which does nothing without one.
    PyObject* exc = PyErr_GetRaisedException();
    PyRef name = PyRef::steal(PyUnicode_FromFormat("%s.%s", t->tp_name, method));
    PyErr_Clear();  // no name loses the entry, not the error
    PyErr_SetRaisedException(exc);
    if (name) add_traceback_entry(PyUnicode_AsUTF8(name.get()), line);
}

PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        // compat: a binding failure of this parameterless method gets no entry.
        if (!reject_args("__reduce__", nargs, kwnames)) return nullptr;
        PyErr_SetString(PyExc_TypeError, kRefusal);
        add_entry(self, "__reduce__", tb_line::kReduce);
        return nullptr;
    });
}

PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        PyObject* state = nullptr;
        // A failed binding keeps its own exception, and it gets the entry below too.
        if (bind_fastcall(kSetstateParams, args, nargs, kwnames, &state)) {
            PyErr_SetString(PyExc_TypeError, kRefusal);
        }
        add_entry(self, "__setstate__", tb_line::kSetstate);
        return nullptr;
    });
}

// The descriptors keep pointers to these definitions, which must therefore outlive the type.
PyMethodDef reduce_def = {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_def = {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

bool install_pickling(PyTypeObject* type, MethodTable regular) noexcept {
    PyRef dict = PyRef::steal(PyType_GetDict(type));
    bool ok = bool(dict);
    for (const MethodSpec& spec : regular) {
        if (!ok) break;
        // Keep the slot of a method installed by an earlier attempt.
        const int has = PyDict_ContainsString(dict.get(), spec.name());
        // 1 keeps the slot, 0 adds None, and -1 (failed lookup) ends the loop. Replacing a value
        // later leaves its key in place.
        ok = has > 0 || (has == 0 && PyDict_SetItemString(dict.get(), spec.name(), Py_None) == 0);
    }
    for (PyMethodDef* def : {&reduce_def, &setstate_def}) {
        if (!ok) break;
        PyRef descr = PyRef::steal(PyDescr_NewMethod(type, def));
        ok = descr && PyDict_SetItemString(dict.get(), def->ml_name, descr.get()) == 0;
    }
    if (!ok) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        return false;
    }
    // Direct dictionary writes bypass the type's attribute setter, so cached lookups must be
    // invalidated here.
    PyType_Modified(type);
    return true;
}

}  // namespace merovant
