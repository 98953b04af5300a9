/*
 * Turns the rows of a method table into Python callables and runs their calls. install_methods
 * makes one object per row and stores it in the owner type's dictionary. A call then enters
 * through method_vectorcall, and call_method checks self, binds the arguments and runs the row's
 * body. ready_method_type must succeed first, since every object made here is an instance of the
 * type it readies.
 */
#include "vorizi/method.hpp"

#include <cstddef>
#include <cstring>

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "vorizi/module_state.hpp"
#include "vorizi/traceback.hpp"

namespace merovant {
namespace {

// The owner and spec pointers are borrowed, while each PyObject* field below them is an owned
// reference that method_dealloc releases.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyTypeObject* owner;  // a static type: lives as long as the process
    const MethodSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* full_name;  // what traceback entries show
};

MethodObject* as_method(PyObject* o) { return reinterpret_cast<MethodObject*>(o); }

PyObject* call_method(const MethodObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& spec = *m->spec;
    // Must precede the read of args[0]. Keyword arguments are not counted in nargs, so a call
    // passing self by keyword also ends here.
    if (nargs < 1) {
        // compat: a call through the type without self.
        PyErr_Format(PyExc_TypeError, "%.200s() %s", spec.name(), "needs an argument");
        return nullptr;
    }
    // The bodies cast self to their object struct without checking it, so this test is what makes
    // the cast valid. Subclass instances pass.
    PyObject* self = args[0];
    // compat: the wording of the interpreter's own method descriptors.
    if (!PyObject_TypeCheck(self, m->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object", spec.name(),
                     m->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* bound[kMaxParams] = {};
    const Params& p = spec.params;
    // self is not a parameter of the spec, so binding starts at args + 1: obj.merge(x) arrives
    // with nargs 2 and binds 1 argument.
    const bool ok =
        p.count == 0 ? reject_args(p.func, nargs - 1, kwnames) : bind_fastcall(p, args + 1, nargs - 1, kwnames, bound);
    PyObject* result = ok ? guarded([&] { return spec.body(self, bound); }) : nullptr;
    // compat: a callable without parameters reports its binding errors
    // without an entry of its own.
    if (result == nullptr && (ok || p.count > 0)) add_traceback_entry(PyUnicode_AsUTF8(m->full_name), spec.line);
    return result;
}

// nargsf can carry the vectorcall offset flag in its top bit; PyVectorcall_NARGS strips it to
// leave the plain count.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return guarded([&] { return call_method(as_method(callable), args, PyVectorcall_NARGS(nargsf), kwnames); });
}

// Access through the type yields the method object itself. Access through an instance yields a
// bound method, which puts obj back in front as args[0] when called.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

// Any string may be null here, because make_method drops a half-filled object when one of them
// fails.
void method_dealloc(PyObject* self) noexcept {
    MethodObject* m = as_method(self);
    Py_XDECREF(m->name);
    Py_XDECREF(m->qualname);
    Py_XDECREF(m->module);
    Py_XDECREF(m->doc);
    Py_XDECREF(m->text_signature);
    Py_XDECREF(m->full_name);
    Py_TYPE(self)->tp_free(self);
}

PyMemberDef method_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(MethodObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(MethodObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(MethodObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(MethodObject, doc), Py_READONLY, nullptr},
    // inspect.signature reads this, as for any builtin callable.
    {"__text_signature__", Py_T_OBJECT_EX, offsetof(MethodObject, text_signature), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject MethodType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.method",
    .tp_basicsize = sizeof(MethodObject),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(MethodObject, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    // METHOD_DESCRIPTOR lets obj.meth(...) call us with obj first, without
    // making a bound method for each call.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_members = method_members,
    .tp_descr_get = method_descr_get,
};

// "(self, a, b)", as inspect reads __text_signature__.
PyObject* text_signature(const Params& p) {
    // Each pass replaces s with a longer string: for parameters a and b, "(self" becomes "(self,
    // a", then "(self, a, b". A failed step leaves s null, which ends the loop with the error set.
    PyRef s = PyRef::steal(PyUnicode_FromString("(self"));
    for (Py_ssize_t i = 0; s && i < p.count; ++i) {
        s = PyRef::steal(PyUnicode_FromFormat("%U, %U", s.get(), param_name(p.names[i])));
    }
    return s ? PyUnicode_FromFormat("%U)", s.get()) : nullptr;
}

// A new method object for `spec` of `owner`, whose full name is
// "merovant._vorizi.<owner name>".
PyObject* make_method(PyTypeObject* owner, const MethodSpec* spec) {
    // The owner's name without the module part.
    const char* dot = std::strrchr(owner->tp_name, '.');
    const char* type_name = dot ? dot + 1 : owner->tp_name;
    // PyObject_New leaves the fields after the header uninitialised. Each one must be assigned
    // before the next return, as dropping obj runs method_dealloc on them; hence the single null
    // check after the last string.
    PyRef obj = PyRef::steal(reinterpret_cast<PyObject*>(PyObject_New(MethodObject, &MethodType)));
    if (!obj) return nullptr;
    MethodObject* m = as_method(obj.get());
    m->vectorcall = method_vectorcall;
    m->owner = owner;
    m->spec = spec;
    m->name = PyUnicode_InternFromString(spec->name());
    m->qualname = PyUnicode_FromFormat("%s.%s", type_name, spec->name());
    m->module = PyUnicode_InternFromString(kModuleName);
    m->doc = spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None);
    m->text_signature = text_signature(spec->params);
    m->full_name = PyUnicode_FromFormat("%s.%s", owner->tp_name, spec->name());
    if (!m->name || !m->qualname || !m->module || !m->doc || !m->text_signature || !m->full_name) {
        return nullptr;
    }
    return obj.release();
}

}  // namespace

// Repeating this after a failed import is harmless: PyType_Ready returns 0 at once for a type that
// is already ready.
bool ready_method_type() noexcept { return PyType_Ready(&MethodType) == 0; }

bool install_methods(PyTypeObject* owner, MethodTable methods) noexcept {
    // The owner types are immutable to setattr, so the entries go straight into the type's
    // dictionary. A failure part way leaves the earlier rows stored.
    PyRef dict = PyRef::steal(PyType_GetDict(owner));
    if (!dict) return false;
    for (const MethodSpec& spec : methods) {
        PyRef m = PyRef::steal(make_method(owner, &spec));
        if (!m || PyDict_SetItemString(dict.get(), spec.name(), m.get()) < 0) return false;
    }
    // Direct dictionary writes bypass the interpreter's attribute cache, so without this call a
    // lookup could still find the replaced entry.
    PyType_Modified(owner);
    return true;
}

}  // namespace merovant
