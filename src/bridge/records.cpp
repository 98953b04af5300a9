// reset and spread of the bridge: an accumulator emptied in place, and one
// stream's variance with another divisor. The records themselves never
// change for a read-out.
#include <cstdint>

#include "bridge/module.hpp"
#include "core/accumulator.hpp"
#include "core/pool_ranges.hpp"
#include "core/spread.hpp"

namespace merovant {

// reset(acc): every record of either type back to the empty record.
PyObject* bridge_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("reset", nargs, 1)) return nullptr;
    if (PyObject_TypeCheck(args[0], bridge_stream_type())) {
        StreamStatsObject* acc = as_stream(args[0]);
        run_on_records(acc->_lock, Copies{1}, [&] { agg_reset(acc->_a); });
        Py_RETURN_NONE;
    }
    if (!check_instance("reset", args[0], bridge_grouped_type())) return nullptr;
    GroupedStatsObject* acc = as_grouped(args[0]);
    const int threads = module_pool().get_threads();
    run_on_records(acc->_lock, Copies{acc->n_groups},
                   [&] { reset_records(module_pool().run_tasks, threads, acc->_aggs, acc->n_groups); });
    Py_RETURN_NONE;
}

// spread(acc, ddof): (count, var, std) of a CyStreamStats with the divisor
// count - ddof; var and std None when the stream is empty.
PyObject* bridge_spread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("spread", nargs, 2) || !check_instance("spread", args[0], bridge_stream_type())) return nullptr;
    const long long ddof = PyLong_AsLongLong(args[1]);
    if (ddof == -1 && PyErr_Occurred()) return nullptr;
    StreamStatsObject* acc = as_stream(args[0]);
    Agg a;
    run_on_records(acc->_lock, Copies{1}, [&] { a = acc->_a; });
    if (a.count == 0) return Py_BuildValue("(LOO)", 0LL, Py_None, Py_None);
    const Spread s = spread_with_ddof(a, ddof);
    return Py_BuildValue("(Ldd)", static_cast<long long>(a.count), s.var, s.std);
}

}  // namespace merovant
