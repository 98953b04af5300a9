/*
 * Turns a static table of method specs into callable objects stored in a type's dictionary. The
 * method type must be readied first; install_methods then has make_method build one object per
 * spec and puts it in the owner's dictionary. A call enters method_vectorcall, which checks self,
 * binds the arguments into a small array and runs the spec's body. Objects keep plain pointers to
 * their spec and owner, so both must outlive them.
 */
#include "method.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "module.hpp"
#include "pyref.hpp"
#include "traceback.hpp"

namespace merovant {
namespace {

// Size of the array that arguments are bound into on each call; make_method refuses a spec with
// more, so a call needs no check.
constexpr Py_ssize_t kMaxParams = 2;

struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyTypeObject* owner;  // a static type: lives as long as the process
    MethodSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* full_name;  // what traceback entries show
};

MethodObject* as_method(PyObject* o) { return reinterpret_cast<MethodObject*>(o); }

// Runs the body only once self and the arguments are accepted. The type check matters because a
// body such as merge casts self without a test of its own; subclass instances pass.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    MethodObject* m = as_method(callable);
    const MethodSpec& spec = *m->spec;
    // nargsf may carry a flag bit beside the count. Keyword values are not counted, so a self
    // given by keyword leaves nargs at 0.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", spec.name, "needs an argument");
        return nullptr;
    }
    PyObject* self = args[0];
    if (!PyObject_TypeCheck(self, m->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                     spec.name, m->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* bound[kMaxParams] = {};
    const Params& p = spec.params;
    // Self is dropped from both pointer and count: obj.merge(x) arrives with nargs 2 and binds 1
    // argument from args + 1. Keyword values still start right after the positional ones.
    const bool ok = p.count == 0 ? reject_args(p.func, nargs - 1, kwnames)
                                 : bind_fastcall(p, args + 1, nargs - 1, kwnames, bound);
    PyObject* result = ok ? spec.body(self, bound) : nullptr;
    // A callable without parameters reports its binding errors without an
    // entry of its own.
    if (result == nullptr && (ok || p.count > 0)) {
        add_traceback_entry(PyUnicode_AsUTF8(m->full_name), spec.line);
    }
    return result;
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Looked up on the type itself, obj is null and the plain callable comes back.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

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

// Parameters "group_ids" and "values" give "(self, group_ids, values)"; none give "(self)".
std::string text_signature(const Params& p) {
    std::string s = "(self";
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        s += ", ";
        s += p.cnames[i];
    }
    return s + ")";
}

}  // namespace

// Also fills in inherited slots, among them the tp_free that method_dealloc calls.
bool ready_method_type() noexcept { return PyType_Ready(&MethodType) == 0; }

PyObject* make_method(PyTypeObject* owner, MethodSpec* spec) noexcept {
    if (spec->params.count > kMaxParams || !intern_params(spec->params)) {
        // Too large a count sets no exception by itself; an error already set is kept.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    // The owner's name without the module part.
    const char* dot = std::strrchr(owner->tp_name, '.');
    const char* type_name = dot ? dot + 1 : owner->tp_name;
    PyRef obj = PyRef::steal(reinterpret_cast<PyObject*>(PyObject_New(MethodObject, &MethodType)));
    if (!obj) return nullptr;
    MethodObject* m = as_method(obj.get());
    m->vectorcall = method_vectorcall;
    m->owner = owner;
    m->spec = spec;
    // PyObject_New leaves these fields uninitialised, so all are assigned before the joint null
    // check: an early return in between would let method_dealloc release garbage pointers.
    m->name = PyUnicode_InternFromString(spec->name);
    m->qualname = PyUnicode_FromFormat("%s.%s", type_name, spec->name);
    m->module = PyUnicode_InternFromString(kModuleName);
    // None rather than null, since a Py_T_OBJECT_EX member that is null raises AttributeError when
    // read.
    m->doc = spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None);
    m->text_signature = PyUnicode_FromString(text_signature(spec->params).c_str());
    m->full_name = PyUnicode_FromFormat("%s.%s", owner->tp_name, spec->name);
    if (!m->name || !m->qualname || !m->module || !m->doc || !m->text_signature || !m->full_name) {
        return nullptr;
    }
    return obj.release();
}

bool install_methods(PyTypeObject* owner, MethodSpec* specs, Py_ssize_t count) noexcept {
    PyRef dict = PyRef::steal(PyType_GetDict(owner));
    if (!dict) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef m = PyRef::steal(make_method(owner, &specs[i]));
        if (!m || PyDict_SetItemString(dict.get(), specs[i].name, m.get()) < 0) return false;
    }
    // Writing to the dictionary directly bypasses type attribute assignment, so cached lookups
    // must be invalidated by hand.
    PyType_Modified(owner);
    return true;
}

}  // namespace merovant
