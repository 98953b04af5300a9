/*
 * Builds all seven value objects first and then stores them in index order, so slot i of the array
 * must hold the statistic that stat_key(i) names. Spread and extremes are computed only for a
 * record that has counted something.
 */
#include "vorizi/stats_dict.hpp"

#include "common/pyref.hpp"

namespace merovant {
PyObject* stats_dict(const Agg& a) noexcept {
    PyRef values[kStatCount];
    values[0] = PyRef::steal(PyLong_FromLongLong(a.count));
    values[1] = PyRef::steal(PyFloat_FromDouble(a.total));
    // compat: an empty record reports None, where result_arrays() has NaN.
    if (a.count == 0) {
        for (int i = 2; i < kStatCount; ++i) values[i] = PyRef::borrow(Py_None);
    } else {
        const Spread s = agg_spread(a);
        const Extremes e = agg_extremes(a);
        values[2] = PyRef::steal(PyFloat_FromDouble(a.mean));
        values[3] = PyRef::steal(PyFloat_FromDouble(e.min));
        values[4] = PyRef::steal(PyFloat_FromDouble(e.max));
        values[5] = PyRef::steal(PyFloat_FromDouble(s.var));
        values[6] = PyRef::steal(PyFloat_FromDouble(s.std));
    }
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    for (int i = 0; i < kStatCount; ++i) {
        // A null slot is a conversion that failed above. Returning here also releases the partly
        // filled dict and the remaining values.
        if (!values[i] || PyDict_SetItem(d.get(), stat_key(i), values[i].get()) < 0) return nullptr;
    }
    return d.release();
}

}  // namespace merovant
