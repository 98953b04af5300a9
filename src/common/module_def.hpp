// The definition every compiled module beside merovant._vorizi shares:
// multi-phase start-up through one exec function, one interpreter per
// process (the modules hold process-wide state set at exec, as _vorizi
// does), and the interpreter lock declared used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

using ModuleExec = int (*)(PyObject*) noexcept;

template <ModuleExec Exec>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

template <ModuleExec Exec>
PyModuleDef make_module_def(const char* name, const char* doc, PyMethodDef* methods) noexcept {
    return PyModuleDef{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = methods,
        .m_slots = module_slots<Exec>,
    };
}

}  // namespace merovant
