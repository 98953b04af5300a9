// The module entry of merovant._exact: the order-free records (exact sums,
// correctly rounded read-outs) behind merovant.ExactStreamStats and
// merovant.ExactGroupedStreamStats.
#include "common/module_def.hpp"
#include "common/thread_pool_api.hpp"
#include "exact/functions.hpp"
#include "exact/table.hpp"

namespace merovant::exact {
namespace {

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t) noexcept>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef methods[] = {
    {"add_values", fastcall<exact_add_values>(), METH_FASTCALL,
     "add_values(table, values, skipna, /)\n--\n\nFeeds a 1-D float64 buffer into a table of one record."},
    {"add", fastcall<exact_add>(), METH_FASTCALL,
     "add(table, group_ids, values, skipna, /)\n--\n\n"
     "Feeds paired int64 and float64 buffers; returns -1, or the position of the first id out of range "
     "(then nothing was added)."},
    {"merge", fastcall<exact_merge>(), METH_FASTCALL, "merge(a, b, /)\n--\n\nAdds b's records into a's."},
    {"summary", fastcall<exact_summary>(), METH_FASTCALL,
     "summary(table, count, sum, mean, min, max, var, std, ddof, /)\n--\n\n"
     "Fills the arrays with every record's correctly rounded statistics."},
    {"equal", fastcall<exact_equal>(), METH_FASTCALL, "equal(a, b, /)\n--\n\nWhether two tables hold the same state."},
    {"dumps", fastcall<exact_dumps>(), METH_FASTCALL, "dumps(table, kind, /)\n--\n\nThe state as bytes (no trailer)."},
    {"loads", fastcall<exact_loads>(), METH_FASTCALL, "loads(data, /)\n--\n\nA table from a checked state."},
    {"size", fastcall<exact_size>(), METH_FASTCALL, "size(table, /)\n--\n\nThe number of records."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) noexcept {
    // The pool, and the fork gate of released sections, are merovant._vorizi's.
    if (!adopt_thread_pool_api() || PyType_Ready(&TableType) < 0) return -1;
    if (PyModule_AddIntConstant(module, "MAX_RECORDS", static_cast<long>(kMaxTableRecords)) < 0) return -1;
    return PyModule_AddObjectRef(module, "Table", reinterpret_cast<PyObject*>(&TableType));
}

PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._exact", "Order-free records: exact sums of values and squares, correctly rounded statistics.", methods);

}  // namespace
}  // namespace merovant::exact

PyMODINIT_FUNC PyInit__exact(void) { return PyModuleDef_Init(&merovant::exact::module_def); }
