// The module entry of merovant._bridge: functions that work on instances of
// merovant._vorizi's two types (and their subclasses) through the types'
// object structs, under each object's lock. It adds nothing to _vorizi.
#include "bridge/module.hpp"

#include "common/fast_method.hpp"
#include "common/module_def.hpp"
#include "common/pyref.hpp"

namespace merovant {

namespace {

// Set by execution, kept for the life of the process (like _vorizi itself,
// the module lives in one interpreter only).
PyTypeObject* stream_type = nullptr;
// Both pointers are null until module_exec succeeds, then hold strong references that are not
// released.
PyTypeObject* grouped_type = nullptr;

// One of _vorizi's types, checked to have the object layout this module was
// built against.
bool find_type(PyObject* vorizi, const char* name, Py_ssize_t basicsize, PyTypeObject** out) noexcept {
    PyRef attr = PyRef::steal(PyObject_GetAttrString(vorizi, name));
    // The AttributeError from the lookup stays pending for the import to report.
    if (!attr) return false;
    // The size must match exactly, since as_stream() and as_grouped() let this module read fields
    // straight from the object's struct. A type built with one more field would have a larger
    // tp_basicsize and is refused here, at import, before any field is read at a wrong offset.
    if (!PyType_Check(attr.get()) || reinterpret_cast<PyTypeObject*>(attr.get())->tp_basicsize != basicsize) {
        PyErr_Format(PyExc_ImportError,
                     "merovant._vorizi.%s does not have the layout merovant._bridge was built for; rebuild both", name);
        return false;
    }
    *out = reinterpret_cast<PyTypeObject*>(attr.release());
    // The caller now owns the reference; on the failure paths out is left untouched.
    return true;
}

int module_exec(PyObject*) noexcept {
    // Executing the module a second time in the process keeps the types found first. Testing one
    // pointer is enough because the two are set together at the end.
    if (stream_type != nullptr) return 0;
    if (!adopt_vorizi_c_api() || !import_numpy_api()) return -1;
    PyRef vorizi = PyRef::steal(PyImport_ImportModule("merovant._vorizi"));
    PyTypeObject* s = nullptr;
    PyTypeObject* g = nullptr;
    // The || chain stops at the first failure, with its exception set. If only the second lookup
    // fails, s already owns a reference, which is why it is dropped below; if the first fails, s
    // is still null and Py_XDECREF accepts that.
    if (!vorizi || !find_type(vorizi.get(), "CyStreamStats", sizeof(StreamStatsObject), &s) ||
        !find_type(vorizi.get(), "CyGroupedStreamStats", sizeof(GroupedStatsObject), &g)) {
        Py_XDECREF(s);
        return -1;
    }
    // Stored only once both types have passed, so a failed import leaves the pointers null and a
    // later attempt runs every step again.
    stream_type = s;
    grouped_type = g;
    return 0;
}

PyObject* n_groups(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("n_groups", nargs, 1) || !check_instance("n_groups", args[0], grouped_type)) return nullptr;
    // Fixed when the object is made: no lock needed to read it.
    return PyLong_FromLongLong(as_grouped(args[0])->n_groups);
}

// Each docstring opens with a signature closed by "--" and a blank line, which CPython splits off
// as the function's text signature; the "/" marks the arguments as positional only. The name given
// here should equal the one the function passes to check_nargs and check_instance, or its errors
// would name another function. The null entry at the end stops CPython's walk over the table.
PyMethodDef methods[] = {
    fast_method<bridge_add_values>("add_values",
                                   "add_values(acc, values, skipna, /)\n--\n\nFeeds a 1-D buffer of any real dtype "
                                   "into a CyStreamStats; False if values offers no buffer."),
    fast_method<bridge_add_items>("add_items",
                                  "add_items(acc, values, skipna, /)\n--\n\nFeeds the items of an iterable into a "
                                  "CyStreamStats, each converted as float() converts it."),
    fast_method<bridge_add>(
        "add",
        "add(acc, group_ids, values, skipna, codes, checked, /)\n--\n\nFeeds paired 1-D buffers into a "
        "CyGroupedStreamStats, every id checked first unless checked; False if either offers no buffer."),
    fast_method<bridge_add_pairs>(
        "add_pairs",
        "add_pairs(acc, group_ids, values, skipna, codes, /)\n--\n\nFeeds pairs from iterables or buffers into a "
        "CyGroupedStreamStats, ids through int(), values through float()."),
    fast_method<bridge_check_ids>("check_ids",
                                  "check_ids(acc, group_ids, offset, codes, /)\n--\n\nChecks every id of a buffer "
                                  "against the range of a CyGroupedStreamStats; adds nothing."),
    fast_method<bridge_check_dtype>("check_dtype",
                                    "check_dtype(probe, ids, /)\n--\n\nRaises the refusal a buffer of probe's dtype "
                                    "(or of the dtype named probe) would get."),
    fast_method<bridge_check_lengths>(
        "check_lengths",
        "check_lengths(ids, values, /)\n--\n\nRaises the length mismatch error unless the two lengths agree."),
    fast_method<n_groups>("n_groups", "n_groups(acc, /)\n--\n\nThe number of groups of a CyGroupedStreamStats."),
    fast_method<bridge_to_numpy>("to_numpy",
                                 "to_numpy(acc, ddof, /)\n--\n\nThe statistics of every group of a "
                                 "CyGroupedStreamStats as NumPy arrays, var and std divided by count - ddof."),
    fast_method<bridge_spread>(
        "spread", "spread(acc, ddof, /)\n--\n\n(count, var, std) of a CyStreamStats, var divided by count - ddof."),
    fast_method<bridge_reset>("reset", "reset(acc, /)\n--\n\nEmpties an accumulator of either type in place."),
    fast_method<bridge_dumps>("dumps", "dumps(acc, /)\n--\n\nThe exact state of an accumulator as bytes."),
    fast_method<bridge_loads>("loads",
                              "loads(data, stream_type, grouped_type, kinds=None, state_file=None, /)\n--\n\n"
                              "An accumulator made by stream_type() or grouped_type(n) and filled from the state "
                              "in data; a state of another kind goes to kinds[kind](data), a state file to "
                              "state_file(data)."),
    fast_method<bridge_csv_rows>(
        "csv_rows",
        "csv_rows(columns, head, /)\n--\n\nhead (bytes), then the rows of a result as CSV: columns a sequence of "
        "(values, empty) for "
        "float64 or int64 numbers and (offsets, bytes, empty) for text, empty None or a flag a row (an empty field "
        "where set); doubles as repr() writes them, text quoted where it must be and the empty string as \"\"."),
    fast_method<bridge_json_rows>(
        "json_rows",
        "json_rows(columns, names, /)\n--\n\nThe rows of a result as a JSON list of objects, one a line:"
        " columns as csv_rows takes them (and (offsets, bytes, None, \"json\") for text that is JSON "
        "already), names each column's key and \": \" as bytes; null for an empty field, NaN and infinities."),
    fast_method<bridge_table_rows>(
        "table_rows",
        "table_rows(columns, names, numeric, /)\n--\n\nOne block of the aligned table: names (bytes) and the "
        "columns (as csv_rows takes them), numbers to the right where numeric, \"null\" for a null key and \"-\" "
        "for a statistic without a value."),
    {nullptr, nullptr, 0, nullptr},
};

// Static storage is needed here: CPython keeps pointers to the definition and its method table for
// as long as the module exists.
PyModuleDef module_def = make_module_def<module_exec>(
    "merovant._bridge", "Compiled helpers on merovant._vorizi's types: any dtype, to_numpy, exact state as bytes.",
    methods);

}  // namespace

// Both accessors lend a borrowed reference: callers must not release it. They are functions so
// that the other sources read the pointer at call time, after module_exec has filled it in.
PyTypeObject* bridge_stream_type() noexcept { return stream_type; }
PyTypeObject* bridge_grouped_type() noexcept { return grouped_type; }

// Has to come first in an entry function, before args is indexed, as the || in n_groups above
// ensures. With two arguments n_groups reports "n_groups() takes exactly 1 positional argument (2
// given)".
bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", name, expected,
                 expected == 1 ? "" : "s", nargs);
    return false;
}

// Must pass before as_stream() or as_grouped() is used on the object. Instances of subclasses pass
// too, because a subclass keeps its base's struct at the start of its own. The type must not be
// null, which holds once the module has been executed.
bool check_instance(const char* function, PyObject* o, PyTypeObject* type) noexcept {
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a %s, not %T", function, type->tp_name, o);
    return false;
}

}  // namespace merovant

// Returns the definition, not a finished module: with multi-phase initialization the import system
// creates the module from it and then runs module_exec, whose -1 makes the import fail with the
// pending exception.
PyMODINIT_FUNC PyInit__bridge(void) { return PyModuleDef_Init(&merovant::module_def); }
