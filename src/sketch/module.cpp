// The module entry of merovant._sketch: the quantile sketch behind
// merovant.QuantileSketch (log-bucketed counts of relative accuracy alpha).
#include "common/fast_method.hpp"
#include "common/module_def.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/sketch/quantile_index.hpp"
#include "sketch/functions.hpp"
#include "sketch/sketch_object.hpp"

namespace merovant::quantile {
namespace {

// CPython walks this table until the all-null entry at the end, and the function objects it makes
// point into it, so it needs static storage. In each doc string the part before `--` becomes the
// text signature that inspect.signature() reads, and its slash marks the parameters as
// positional-only.
PyMethodDef methods[] = {
    fast_method<sketch_add>("add", "add(sketch, values, /)\n--\n\nCounts a 1-D buffer of a real dtype in."),
    fast_method<sketch_add_grouped>("add_grouped",
                                    "add_grouped(sketch, ids, values, /)\n--\n\nCounts each value into its group; "
                                    "-1, or the first row of an id out of range (nothing added)."),
    fast_method<sketch_merge>("merge", "merge(a, b, /)\n--\n\nAdds b's counts to a's, group by group."),
    fast_method<sketch_quantiles>(
        "quantiles", "quantiles(sketch, qs, /)\n--\n\nEach group's quantiles of a buffer of doubles, as bytes."),
    fast_method<sketch_rank>("rank", "rank(sketch, x, /)\n--\n\nEach group's share of values at or below x, as bytes."),
    fast_method<sketch_histogram>(
        "histogram", "histogram(sketch, group, /)\n--\n\n(lower, upper, counts) of a group's buckets, as bytes."),
    fast_method<sketch_info>("info", "info(sketch, /)\n--\n\n(alpha, groups, grouped, bytes held, buckets)."),
    fast_method<sketch_summary>("summary",
                                "summary(sketch, /)\n--\n\n(counts, nan counts, minima, maxima) by group, as bytes."),
    fast_method<sketch_group>("group", "group(sketch, g, /)\n--\n\nA one-stream sketch of group g's state."),
    fast_method<sketch_reset>("reset", "reset(sketch, /)\n--\n\nEmpties the sketch."),
    fast_method<sketch_copy>("copy", "copy(sketch, /)\n--\n\nA new sketch with the same state."),
    fast_method<sketch_dumps>("dumps", "dumps(sketch, /)\n--\n\nThe state as bytes, checksum included."),
    fast_method<sketch_loads>("loads", "loads(data, /)\n--\n\nA sketch from a checked state."),
    fast_method<sketch_buckets>("buckets",
                                "buckets(alpha, values, /)\n--\n\n(index, lower, upper, value) of each value's bucket, "
                                "as bytes, and (K, S, buckets)."),
    {nullptr, nullptr, 0, nullptr},
};

// Runs when an import executes the new module object; -1 fails that import with the pending
// exception. The order matters: the || stops at the first failure, and the type must have been
// made before sketch_type() is added below, as it is null until then.
int module_exec(PyObject* module) noexcept {
    // The pool, and the fork gate of released sections, are merovant._vorizi's.
    if (!adopt_vorizi_c_api() || !make_sketch_type(module)) return -1;
    // PyModule_AddObjectRef takes a reference of its own, so the temporary float is dropped by its
    // PyRef. If the float could not be made, the call gets null with MemoryError pending and
    // returns -1.
    if (PyModule_AddObjectRef(module, "MIN_ALPHA", PyRef::steal(PyFloat_FromDouble(sketch::kMinAlpha)).get()) < 0)
        return -1;
    // The module gets its own reference; the one behind sketch_type() stays, so deleting the
    // module's attribute does not free the type.
    return PyModule_AddObjectRef(module, "Sketch", reinterpret_cast<PyObject*>(sketch_type()));
}

PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._sketch", "Quantile sketches: log-bucketed counts of relative accuracy alpha, order-free.", methods);

}  // namespace
}  // namespace merovant::quantile

// Returns the definition, not a finished module: under multi-phase initialisation the interpreter
// creates the module from it and then runs module_exec.
PyMODINIT_FUNC PyInit__sketch(void) { return PyModuleDef_Init(&merovant::quantile::module_def); }
