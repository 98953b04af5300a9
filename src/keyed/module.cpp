// The module entry of merovant._keyed: the KeyTable type (statistics per
// distinct key of any type) and its state functions. It works beside
// merovant._vorizi, whose pool it shares through the published capsule, and
// adds nothing to it.
#include "common/fast_method.hpp"
#include "common/module_def.hpp"
#include "keyed/hash_key.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

extern PyType_Spec keyed_type_spec;

namespace {

// Set by execution, kept for the life of the process (the module lives in
// one interpreter only, as _vorizi does).
PyTypeObject* table_type = nullptr;

int module_exec(PyObject* module) noexcept {
    if (table_type == nullptr) {
        if (!adopt_vorizi_c_api() || !keyed_import_numpy() || !keyed_init_arrow(module) || !keyed_init_hash_key())
            return -1;
        PyObject* t = PyType_FromModuleAndSpec(module, &keyed_type_spec, nullptr);
        if (t == nullptr) return -1;
        table_type = reinterpret_cast<PyTypeObject*>(t);
    }
    return PyModule_AddObjectRef(module, "KeyTable", reinterpret_cast<PyObject*>(table_type));
}

PyMethodDef methods[] = {
    fast_method<keyed_dumps>("dumps", "dumps(table, /)\n--\n\nThe exact state of a KeyTable as bytes."),
    fast_method<keyed_loads>(
        "loads",
        "loads(data, type, /)\n--\n\nA KeyTable made by type(n_values, names) and filled from the state in data."),
    fast_method<keyed_arrow_column>("arrow_column",
                                    "arrow_column(obj, /)\n--\n\nA key column offered through the Arrow PyCapsule "
                                    "interface: (key type, length, chunks, holder)."),
    fast_method<keyed_arrow_check>("arrow_check",
                                   "arrow_check(obj, /)\n--\n\nNone once the arrays of an Arrow PyCapsule column "
                                   "pass the checks of arrow_column."),
    fast_method<keyed_hash_spread>("_hash_spread",
                                   "_hash_spread(table, /)\n--\n\nFor tests: (keys per hash part, the most keys "
                                   "sharing their hash's top 32 bits)."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._keyed", "Statistics per distinct key of any type, the keys numbered by first appearance.", methods);

}  // namespace

PyTypeObject* keyed_type() noexcept { return table_type; }

}  // namespace merovant

PyMODINIT_FUNC PyInit__keyed(void) { return PyModuleDef_Init(&merovant::module_def); }
