// The module entry of merovant._distinct: the distinct-count sketch behind
// merovant.DistinctSketch (an exact set of the values' fixed hashes while it
// is small, HyperLogLog registers after).
#include "common/fast_method.hpp"
#include "common/module_def.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/sketch/distinct_sketch.hpp"
#include "distinct/functions.hpp"
#include "distinct/sketch_object.hpp"
#include "distinct/string_dtype.hpp"

namespace merovant::distinct {
namespace {

// The functions are bound at compile time as template arguments, and the docstrings open with a
// signature line ended by "--", from which Python derives __text_signature__. The row of nulls at
// the end is required: the interpreter walks the table until it meets a null name. The string
// functions come from distinct/string_dtype.hpp, the others from distinct/functions.hpp.
PyMethodDef methods[] = {
    fast_method<distinct_add_numbers>(
        "add_numbers", "add_numbers(sketch, values, skipna, /)\n--\n\nHashes a 1-D buffer of a real dtype in."),
    fast_method<distinct_add_cells>("add_cells",
                                    "add_cells(sketch, chunks, domain, unit_ns, skipna, /)\n--\n\n"
                                    "Hashes a column given as key chunks in; returns -1, or the row of a "
                                    "dictionary code past its dictionary."),
    fast_method<distinct_add_strings>(
        "add_strings", "add_strings(sketch, array, skipna, /)\n--\n\nHashes a 1-D StringDType array's text in."),
    fast_method<distinct_add_grouped_numbers>("add_grouped_numbers",
                                              "add_grouped_numbers(sketches, group_ids, values, skipna, /)\n--\n\n"
                                              "Hashes paired int64 ids and numbers in; returns -1, or the position "
                                              "of the first id out of range (then nothing was added)."),
    fast_method<distinct_add_grouped_cells>("add_grouped_cells",
                                            "add_grouped_cells(sketches, group_ids, chunks, domain, unit_ns, skipna, "
                                            "/)\n--\n\nHashes paired int64 ids and a column given as key chunks "
                                            "in; returns (bad id position, bad code position), -1 for none."),
    fast_method<distinct_estimates>("estimates",
                                    "estimates(sketches, estimate, exact, /)\n--\n\nFills a float64 and a bool "
                                    "array with every sketch's count and whether it is exact."),
    fast_method<distinct_add_grouped_strings>("add_grouped_strings",
                                              "add_grouped_strings(sketches, group_ids, array, skipna, /)\n--\n\n"
                                              "Hashes paired int64 ids and a StringDType array's text in."),
    fast_method<distinct_merge>("merge", "merge(a, b, /)\n--\n\nTakes b's values into a."),
    fast_method<distinct_estimate>("estimate", "estimate(sketch, /)\n--\n\nThe count (exact while it is small)."),
    fast_method<distinct_info>("info", "info(sketches, /)\n--\n\n(precision, every one exact, bytes held, sketches)."),
    fast_method<distinct_equal>("equal", "equal(a, b, /)\n--\n\nWhether two sketches hold the same state."),
    fast_method<distinct_reset>("reset", "reset(sketch, /)\n--\n\nEmpties the sketch."),
    fast_method<distinct_copy>("copy", "copy(sketch, /)\n--\n\nA new sketch with the same state."),
    fast_method<distinct_dumps>("dumps", "dumps(sketch, /)\n--\n\nThe state as bytes, checksum included."),
    fast_method<distinct_loads>(
        "loads", "loads(data, grouped, /)\n--\n\nSketches from a checked state of kind 9 (one) or 10 (grouped)."),
    {nullptr, nullptr, 0, nullptr},
};

// Fills a fresh module object. The steps run left to right and stop at the first failure, and -1
// tells the import machinery to fail the import with the exception that is set. The pool table has
// to be adopted before any add can ask module_pool() for threads, and the type has to exist before
// the last line publishes it.
int module_exec(PyObject* module) noexcept {
    // The pool, and the fork gate of released sections, are merovant._vorizi's.
    if (!adopt_vorizi_c_api() || !import_numpy_strings() || !make_sketch_type(module)) return -1;
    // The limits are exported from the same constants that new_sketches checks, so the Python side
    // can read them and need not repeat them.
    if (PyModule_AddIntConstant(module, "MIN_PRECISION", sketch::kMinPrecision) < 0 ||
        PyModule_AddIntConstant(module, "MAX_GROUPS", static_cast<long>(kMaxGroups)) < 0 ||
        PyModule_AddIntConstant(module, "MAX_PRECISION", sketch::kMaxPrecision) < 0 ||
        PyModule_AddIntConstant(module, "DEFAULT_PRECISION", sketch::kDefaultPrecision) < 0)
        return -1;
    // AddObjectRef takes a reference of its own and does not steal one, so the pointer kept in
    // sketch_object.cpp stays valid even if the attribute is deleted. Its result, 0 or -1, is the
    // result of the whole step.
    return PyModule_AddObjectRef(module, "Sketch", reinterpret_cast<PyObject*>(sketch_type()));
}

// Has to stay in static storage, since the interpreter keeps using the definition after the init
// function has returned.
PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._distinct", "Distinct-count sketches: an exact set of fixed hashes, then HyperLogLog registers.",
    methods);

}  // namespace
}  // namespace merovant::distinct

// Returns the definition and not a finished module, which is multi-phase initialisation: the
// import machinery creates the module and then runs its exec step. The function's name must match
// the last part of the module's name, or the import cannot find it.
PyMODINIT_FUNC PyInit__distinct(void) { return PyModuleDef_Init(&merovant::distinct::module_def); }
