// The read-outs of CyGroupedStreamStats: one dict per group, or one list per
// statistic. Both are built fresh on every call and change nothing.

#include "common/pyref.hpp"
#include "core/accumulator.hpp"
#include "vorizi/grouped_stats.hpp"
#include "vorizi/stats_dict.hpp"

namespace merovant {
namespace {

// Made once per call and shared by every empty group.
PyObject* new_nan() { return PyFloat_FromDouble(kNaN); }

}  // namespace

// Both read-outs build under the object's lock: making ints, floats, lists
// and dicts with keys of our own runs no Python code, and the result is then
// one consistent snapshot.
PyObject* grouped_to_dict(PyObject* self, PyObject* const*) {
    GroupedStatsObject* g = as_grouped(self);
    Locked section(g->_lock);
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return nullptr;
    for (std::int64_t i = 0; i < g->n_groups; ++i) {
        PyRef key = PyRef::steal(PyLong_FromLongLong(i));
        PyRef value = PyRef::steal(stats_dict(g->_aggs[i]));
        if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* grouped_result_arrays(PyObject* self, PyObject* const*) {
    GroupedStatsObject* g = as_grouped(self);
    Locked section(g->_lock);
    const Py_ssize_t n = static_cast<Py_ssize_t>(g->n_groups);
    // Empty groups share these; only non-empty ones make number objects.
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef zero_sum = PyRef::steal(PyFloat_FromDouble(0.0));
    PyRef nan = PyRef::steal(new_nan());
    if (!zero || !zero_sum || !nan) return nullptr;
    PyRef lists[kStatCount];
    for (PyRef& l : lists) {
        if (!(l = PyRef::steal(PyList_New(n)))) return nullptr;
    }
    PyObject* const empty[kStatCount] = {zero.get(), zero_sum.get(), nan.get(), nan.get(),
                                         nan.get(),  nan.get(),      nan.get()};
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Agg& a = g->_aggs[i];
        if (a.count == 0) {
            for (int k = 0; k < kStatCount; ++k) PyList_SET_ITEM(lists[k].get(), i, Py_NewRef(empty[k]));
            continue;
        }
        const Spread s = agg_spread(a);
        const Extremes e = agg_extremes(a);
        PyObject* const items[kStatCount] = {PyLong_FromLongLong(a.count), PyFloat_FromDouble(a.total),
                                             PyFloat_FromDouble(a.mean),   PyFloat_FromDouble(e.min),
                                             PyFloat_FromDouble(e.max),    PyFloat_FromDouble(s.var),
                                             PyFloat_FromDouble(s.std)};
        bool ok = true;
        for (int k = 0; k < kStatCount; ++k) {
            // A list owns what is stored in it, so a failed item still
            // leaves every made one owned and freed with the lists.
            ok = ok && items[k] != nullptr;
            PyList_SET_ITEM(lists[k].get(), i, items[k]);
        }
        if (!ok) return nullptr;
    }
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return nullptr;
    for (int k = 0; k < kStatCount; ++k) {
        if (PyDict_SetItem(out.get(), stat_key(k), lists[k].get()) < 0) return nullptr;
    }
    return out.release();
}

}  // namespace merovant
