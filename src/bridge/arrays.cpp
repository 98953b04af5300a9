// to_numpy: a grouped table's statistics as seven NumPy arrays, filled
// straight from the records. The one file of the bridge that uses NumPy's
// extension API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

#include "bridge/module.hpp"
#include "common/pyref.hpp"
#include "core/accumulator.hpp"
#include "core/huge_pages.hpp"
#include "core/pool_ranges.hpp"
#include "core/spread.hpp"
#include "core/statistics.hpp"

namespace merovant {

namespace {
struct Columns {
    std::int64_t* count;
    double* sum;
    double* mean;
    double* min;
    double* max;
    double* var;
    double* std;
};

// The read-out of result_arrays, value for value, of records [lo, hi); var
// and std with the divisor count - ddof.
void fill(const Agg* aggs, std::int64_t lo, std::int64_t hi, const Columns& c, std::int64_t ddof) noexcept {
    const double nan = kNaN;
    for (std::int64_t i = lo; i < hi; ++i) {
        const Agg& a = aggs[i];
        c.count[i] = a.count;
        if (a.count == 0) {
            c.sum[i] = 0.0;
            c.mean[i] = c.min[i] = c.max[i] = c.var[i] = c.std[i] = nan;
            continue;
        }
        const Spread s = spread_with_ddof(a, ddof);
        const Extremes e = agg_extremes(a);
        c.sum[i] = a.total;
        c.mean[i] = a.mean;
        c.min[i] = e.min;
        c.max[i] = e.max;
        c.var[i] = s.var;
        c.std[i] = s.std;
    }
}

template <typename T>
T* data_of(const PyRef& array) noexcept {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace

bool import_numpy_api() noexcept { return _import_array() >= 0; }

bool is_ndarray(PyObject* o) noexcept { return PyArray_Check(o); }

PyObject* bridge_to_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("to_numpy", nargs, 2) || !check_instance("to_numpy", args[0], bridge_grouped_type())) {
        return nullptr;
    }
    const long long ddof = PyLong_AsLongLong(args[1]);
    if (ddof == -1 && PyErr_Occurred()) return nullptr;
    GroupedStatsObject* acc = as_grouped(args[0]);
    npy_intp n = static_cast<npy_intp>(acc->n_groups);
    // Every array exists before the records are read.
    PyRef arrays[kStatCount];
    for (int k = 0; k < kStatCount; ++k) {
        arrays[k] = PyRef::steal(PyArray_SimpleNew(1, &n, k == 0 ? NPY_INT64 : NPY_FLOAT64));
        if (!arrays[k]) return nullptr;
        // NumPy asks for huge pages on large arrays; at 10**7 groups that
        // made a read-out take 45 to 430 ms, as memory was or was not
        // fragmented, against 130 ms with small pages.
        advise_small_pages(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arrays[k].get())),
                           static_cast<std::size_t>(n) * 8);
    }
    const Columns columns{data_of<std::int64_t>(arrays[0]), data_of<double>(arrays[1]), data_of<double>(arrays[2]),
                          data_of<double>(arrays[3]),       data_of<double>(arrays[4]), data_of<double>(arrays[5]),
                          data_of<double>(arrays[6])};
    const int threads = module_pool().get_threads();
    run_on_records(acc->_lock, Copies{acc->n_groups}, [&] {
        for_each_range(module_pool().run_tasks, threads, acc->n_groups,
                       [&](std::int64_t lo, std::int64_t hi) { fill(acc->_aggs, lo, hi, columns, ddof); });
    });
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return nullptr;
    for (int k = 0; k < kStatCount; ++k) {
        if (PyDict_SetItemString(out.get(), kStatNames[k], arrays[k].get()) < 0) return nullptr;
    }
    return out.release();
}

}  // namespace merovant
