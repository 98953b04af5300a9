// The module entry of merovant._exact: the order-free records (exact sums,
// correctly rounded read-outs) behind merovant.ExactStreamStats and
// merovant.ExactGroupedStreamStats.
#include "common/fast_method.hpp"
#include "common/module_def.hpp"
#include "common/vorizi_c_api.hpp"
#include "exact/functions.hpp"
#include "exact/table.hpp"

namespace merovant::exact {
namespace {

// Each entry ties a Python name to a function declared in functions.hpp. The first line of a text,
// up to the "--", is what Python shows as the signature, so it must follow the function's argument
// order. The row of nulls ends the table.
PyMethodDef methods[] = {
    fast_method<exact_add_values>(
        "add_values",
        "add_values(table, values, skipna, /)\n--\n\nFeeds a 1-D float64 buffer into a table of one record."),
    fast_method<exact_add>("add",
                           "add(table, group_ids, values, skipna, /)\n--\n\n"
                           "Feeds paired int64 and float64 buffers; returns -1, or the position of the first id out "
                           "of range (then nothing was added)."),
    fast_method<exact_merge>("merge", "merge(a, b, /)\n--\n\nAdds b's records into a's."),
    fast_method<exact_summary>("summary",
                               "summary(table, count, sum, mean, min, max, var, std, ddof, /)\n--\n\n"
                               "Fills the arrays with every record's correctly rounded statistics."),
    fast_method<exact_equal>("equal", "equal(a, b, /)\n--\n\nWhether two tables hold the same state."),
    fast_method<exact_dumps>("dumps", "dumps(table, kind, /)\n--\n\nThe state as bytes."),
    fast_method<exact_loads>("loads", "loads(data, kind, /)\n--\n\nThe table of a state of that kind, checked."),
    fast_method<exact_size>("size", "size(table, /)\n--\n\nThe number of records."),
    fast_method<exact_nbytes>("nbytes",
                              "nbytes(table, /)\n--\n\nThe bytes the records take, their full forms included."),
    {nullptr, nullptr, 0, nullptr},
};

// Returns 0, or -1 with an exception set. The pool and the type have to be ready before any
// function can run: the adding functions call module_pool(), and check_table compares against the
// type.
int module_exec(PyObject* module) noexcept {
    // The pool, and the fork gate of released sections, are merovant._vorizi's.
    if (!adopt_vorizi_c_api() || !make_table_type(module)) return -1;
    // Lets Python code read the limit that new_table enforces.
    if (PyModule_AddIntConstant(module, "MAX_RECORDS", static_cast<long>(kMaxTableRecords)) < 0) return -1;
    // PyModule_AddObjectRef takes a reference of its own, so the one held by table.cpp stays valid
    // even if the module's attribute is deleted.
    return PyModule_AddObjectRef(module, "Table", reinterpret_cast<PyObject*>(table_type()));
}

PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._exact", "Order-free records: exact sums of values and squares, correctly rounded statistics.", methods);

}  // namespace
}  // namespace merovant::exact

// Only hands the definition to Python (multi-phase initialisation); the module itself is made
// afterwards, and module_exec then fills it.
PyMODINIT_FUNC PyInit__exact(void) { return PyModuleDef_Init(&merovant::exact::module_def); }
