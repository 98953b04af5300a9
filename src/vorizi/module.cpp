// The module entry: multi-phase initialisation of merovant._vorizi.
//
// Creation hands out one module object per process, for the first
// interpreter only. Execution imports NumPy and itertools.zip_longest, makes
// the two statistics types ready and installs their methods; when it fails,
// it leaves no module behind, so that the next import starts again.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cstdint>

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"
#include "vorizi/grouped_stats.hpp"
#include "vorizi/method.hpp"
#include "vorizi/module_state.hpp"
#include "vorizi/pickling.hpp"
#include "vorizi/stream_stats.hpp"
#include "vorizi/traceback.hpp"

namespace merovant {
namespace {

ModuleState state;

PyObject* raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// --- creation ---------------------------------------------------------------

// Copies spec.<attr> to module.<key>; a missing attribute is skipped, and a
// None only copied when allowed.
bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* attr, const char* key, bool allow_none) {
    PyObject* value = nullptr;
    const int found = PyObject_GetOptionalAttrString(spec, attr, &value);
    if (found < 0) return false;
    PyRef held = PyRef::steal(value);
    if (found == 0 || (!allow_none && value == Py_None)) return true;
    return PyDict_SetItemString(dict, key, value) == 0;
}

PyObject* create_module(PyObject* spec) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // compat: the first interpreter that asks is the only one that ever can,
    // whether or not its import succeeded.
    if (state.first_interpreter == -1) {
        state.first_interpreter = id;
    } else if (id != state.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // compat: every import in the process gets the same module object, also
    // after it was taken out of sys.modules.
    if (state.module != nullptr) return Py_NewRef(state.module);
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!copy_spec_attr(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attr(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attr(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    return guarded([&] { return create_module(spec); });
}

// --- execution --------------------------------------------------------------

bool check_version() {
    // compat: a different runtime only warns, at stack level 1.
    const int major = (Py_Version >> 24) & 0xff;
    const int minor = (Py_Version >> 16) & 0xff;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor) == 0;
}

// compat: the module is in sys.modules during the rest of execution, so code
// it runs can import it. Inserts the module unless the name is taken; tells
// whether it did, so that a failure can take out only its own entry.
bool insert_into_sys_modules(PyObject* module, bool* inserted) {
    PyObject* modules = PyImport_GetModuleDict();
    const int has = PyDict_ContainsString(modules, kModuleName);
    if (has < 0) return false;
    if (has == 0) {
        if (PyDict_SetItemString(modules, kModuleName, module) < 0) return false;
        *inserted = true;
    }
    return true;
}

void remove_from_sys_modules(PyObject* module) {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = nullptr;
    if (PyDict_GetItemStringRef(modules, kModuleName, &entry) > 0 && entry == module) {
        PyDict_DelItemString(modules, kModuleName);
    }
    Py_XDECREF(entry);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

bool lookup_builtins() {
    for (std::size_t i = 0; i < std::size(kBuiltinNames); ++i) {
        if (state.builtin[i] != nullptr) continue;
        PyRef name = PyRef::steal(PyUnicode_FromString(kBuiltinNames[i]));
        if (!name) return false;
        PyObject* value = nullptr;
        const int found = PyObject_GetOptionalAttr(state.builtins, name.get(), &value);
        if (found < 0) return false;
        if (found == 0) return raise_name_error(name.get()) != nullptr;
        state.builtin[i] = value;
    }
    return true;
}

// The names the methods use at call time, interned once; kept across failed
// executions (a later one fills only what is missing).
bool intern(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool intern_names() {
    for (int i = 0; i < kStatCount; ++i) {
        if (!intern(state.stat_keys[i], kStatNames[i])) return false;
    }
    for (std::size_t i = 0; i < kParamCount; ++i) {
        if (!intern(state.params[i], kParamNames[i])) return false;
    }
    if (!intern(state.zip_longest, "zip_longest")) return false;
    if (state.fillvalue_kwnames == nullptr) state.fillvalue_kwnames = Py_BuildValue("(s)", "fillvalue");
    return state.fillvalue_kwnames != nullptr;
}

bool ready_type(PyTypeObject* type, const char* attr, MethodTable methods) {
    return PyType_Ready(type) == 0 &&
           PyModule_AddObjectRef(state.module, attr, reinterpret_cast<PyObject*>(type)) == 0 &&
           install_pickling(type, methods);
}

// The instance size this build was compiled against must still fit the
// running type; a larger one only warns for the types whose size the module
// relies on least.
struct TypeCheck {
    const char* name;
    Py_ssize_t size;
    bool warn_if_larger;
};

bool check_type(PyObject* module, const char* module_name, const TypeCheck& c) {
    PyRef attr = PyRef::steal(PyObject_GetAttrString(module, c.name));
    if (!attr) return false;
    if (!PyType_Check(attr.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, c.name);
        return false;
    }
    const Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(attr.get())->tp_basicsize;
    if (actual < c.size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                     "got %zd from PyObject",
                     module_name, c.name, c.size, actual);
        return false;
    }
    if (c.warn_if_larger && actual > c.size) {
        return PyErr_WarnFormat(nullptr, 0,
                                "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from "
                                "C header, got %zd from PyObject",
                                module_name, c.name, c.size, actual) == 0;
    }
    return true;
}

bool check_numpy_types() {
    if (!check_type(state.builtins, "builtins", {"type", sizeof(PyHeapTypeObject), true})) return false;
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    const TypeCheck checks[] = {
        {"dtype", sizeof(PyArray_Descr), false},
        {"flatiter", sizeof(PyArrayIterObject), false},
        {"broadcast", sizeof(PyArrayMultiIterObject), false},
        {"ndarray", sizeof(PyArrayObject_fields), false},
        {"generic", sizeof(PyObject), true},
        {"number", sizeof(PyObject), true},
        {"integer", sizeof(PyObject), true},
        {"signedinteger", sizeof(PyObject), true},
        {"unsignedinteger", sizeof(PyObject), true},
        {"inexact", sizeof(PyObject), true},
        {"floating", sizeof(PyObject), true},
        {"complexfloating", sizeof(PyObject), true},
        {"flexible", sizeof(PyObject), true},
        {"character", sizeof(PyObject), true},
        {"ufunc", sizeof(PyUFuncObject), false},
    };
    for (const TypeCheck& c : checks) {
        if (!check_type(numpy.get(), "numpy", c)) return false;
    }
    return true;
}

// from itertools import zip_longest
bool import_zip_longest() {
    PyRef fromlist = PyRef::steal(Py_BuildValue("(s)", "zip_longest"));
    if (!fromlist) return false;
    PyRef itertools = PyRef::steal(PyImport_ImportModuleLevel("itertools", state.dict, nullptr, fromlist.get(), 0));
    if (!itertools) return false;
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(itertools.get(), "zip_longest", &value) < 0) return false;
    if (value == nullptr) {
        // As for any from-import, a loaded submodule of that name will do.
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemStringRef(modules, "itertools.zip_longest", &value) < 0) return false;
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", PyTuple_GET_ITEM(fromlist.get(), 0));
        return false;
    }
    PyRef held = PyRef::steal(value);
    return PyDict_SetItemString(state.dict, "zip_longest", value) == 0;
}

// import numpy as np
bool import_np() {
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    return numpy && PyDict_SetItemString(state.dict, "np", numpy.get()) == 0;
}

// NumPy's extension API. compat: its failures of class Exception become one
// ImportError that keeps the cause as context (not as cause).
bool import_numpy_api() {
    if (_import_array() >= 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetContext(replacement, cause);
    PyErr_SetRaisedException(replacement);
    return false;
}

bool install_all_methods() {
    return ready_method_type() && ready_values_iterator_type() && install_methods(&StreamStatsType, stream_methods()) &&
           install_methods(&GroupedStatsType, grouped_methods());
}

// Steps 4 onwards of execution; *inserted tells whether sys.modules got our
// entry.
bool exec_rest(PyObject* module, bool* inserted) {
    return insert_into_sys_modules(module, inserted) && lookup_builtins() && intern_names() &&
           ready_type(&StreamStatsType, "CyStreamStats", stream_methods()) &&
           ready_type(&GroupedStatsType, "CyGroupedStreamStats", grouped_methods()) && check_numpy_types() &&
           import_zip_longest() && import_np() && import_numpy_api() && install_all_methods() && publish_vorizi_c_api();
}

void forget_module() {
    Py_CLEAR(state.module);
    state.dict = nullptr;
    Py_CLEAR(state.builtins);
}

int exec_module(PyObject* module) {
    if (state.module != nullptr) {
        // compat: a reload runs execution again on the same module: nothing
        // to do.
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_vorizi' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    state.dict = PyModule_GetDict(module);
    state.builtins = PyImport_ImportModule("builtins");
    if (state.builtins == nullptr || PyDict_SetItemString(state.dict, "__builtins__", state.builtins) < 0 ||
        !check_version()) {
        forget_module();
        return -1;
    }
    bool inserted = false;
    if (!exec_rest(module, &inserted)) {
        add_traceback_entry("init merovant._vorizi", tb_line::kInit);
        if (inserted) remove_from_sys_modules(module);
        forget_module();
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) noexcept {
    return guarded([&] { return exec_module(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_vorizi",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
};

}  // namespace

ModuleState& module_state() noexcept { return state; }

PyObject* lookup_global(PyObject* name) noexcept {
    PyObject* value = nullptr;
    if (state.dict != nullptr && PyDict_GetItemRef(state.dict, name, &value) != 0) return value;
    if (state.builtins != nullptr) {
        if (PyObject_GetOptionalAttr(state.builtins, name, &value) < 0) return nullptr;
        if (value != nullptr) return value;
    }
    return raise_name_error(name);
}

}  // namespace merovant

PyMODINIT_FUNC PyInit__vorizi(void) { return PyModuleDef_Init(&merovant::module_def); }
