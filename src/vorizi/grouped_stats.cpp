#include "vorizi/grouped_stats.hpp"

#include "common/convert.hpp"
#include "common/entry_point.hpp"
#include "common/grouped_fill.hpp"
#include "common/object_lock.hpp"
#include "common/pyref.hpp"
#include "core/pool_ranges.hpp"
#include "core/thread_pool.hpp"
#include "vorizi/binding.hpp"
#include "vorizi/count_overflow.hpp"
#include "vorizi/method.hpp"
#include "vorizi/traceback.hpp"

#include <cstdint>

namespace merovant {
namespace {

constexpr Params kCinitParams = params("__cinit__", Param::n_groups);
constexpr const char* kCinitEntry = "merovant._vorizi.CyGroupedStreamStats.__cinit__";

// A table of n reset records (or of the records `fill` writes), or null with
// MemoryError set.
Agg* new_table(std::int64_t n, GroupedFill* fill) noexcept {
    Agg* table = nullptr;
    if (static_cast<std::uint64_t>(n) <= PY_SSIZE_T_MAX / sizeof(Agg)) {
        table = static_cast<Agg*>(PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(Agg)));
    }
    if (table == nullptr) {
        // compat: MemoryError without a message, as the interpreter's allocator gives it.
        PyErr_NoMemory();
        return nullptr;
    }
    // No huge-page advice. It spares the one-thread loop TLB misses on large
    // tables (1.4x at 10^6 and 10^7 groups, random ids) and cuts the first
    // touch of a back-to-back table to a tenth, but the first touch of huge
    // pages can stall: where memory is fragmented the kernel compacts it
    // (after another library's large group-by, 10^6 groups stalled for about
    // 0.3 s and 10^7 groups for 1 to 4 s; 0.02 s and 0.23 s without), and on
    // a virtual machine that hands free memory back to its host every new
    // huge page is backed again (10^7 groups end to end: 220-310 ms for a
    // process's first table and 80-130 ms after 3 s idle, against 77-87 and
    // 67-77 ms with small pages). The add on all cores does not gain from it.
    // The reset (or the fill) is the table's first touch, a page fault per
    // page: a large table takes it on the pool's threads side by side.
    if (fill != nullptr) {
        run_released(Copies{n}, [&] { fill->fill(fill->ctx, table, n); });
        return table;
    }
    const int threads = pool_threads();
    run_released(Copies{n}, [&] { reset_records(run_pool_tasks, threads, table, n); });
    return table;
}

// Everything that can fail (binding, the caller's __int__, the table) runs
// before the object exists, so that no object, nor a subclass's finaliser,
// ever sees one half built.
PyObject* make_grouped(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyRef arg;
    std::int32_t n = 0;
    if (!bind_tuple_dict(kCinitParams, args, kwds, &arg) || !to_int32(arg.get(), &n)) {
        add_traceback_entry(kCinitEntry, tb_line::kCinitArgument);
        return nullptr;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "n_groups must be > 0");
        add_traceback_entry(kCinitEntry, tb_line::kCinitRange);
        return nullptr;
    }
    GroupedFill* fill = take_grouped_fill(n);
    Agg* table = new_table(n, fill);
    if (table == nullptr) {
        add_traceback_entry(kCinitEntry, tb_line::kCinitTable);
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        PyMem_Free(table);
        add_traceback_entry(kCinitEntry, tb_line::kCinitObject);
        return nullptr;
    }
    as_grouped(self)->n_groups = n;
    as_grouped(self)->_aggs = table;
    if (fill != nullptr) fill->made = Py_NewRef(self);
    return self;
}

PyObject* grouped_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    return guarded([&] { return make_grouped(type, args, kwds); });
}

void grouped_dealloc(PyObject* self) noexcept {
    GroupedStatsObject* g = as_grouped(self);
    if (g->_aggs != nullptr) {
        PyMem_Free(g->_aggs);
        g->_aggs = nullptr;
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject* merge(PyObject* self, PyObject* const* args) {
    PyObject* other = args[0];
    if (!PyObject_TypeCheck(other, &GroupedStatsType)) {
        PyErr_SetString(PyExc_TypeError, "other must be GroupedStreamStats");
        return nullptr;
    }
    GroupedStatsObject* a = as_grouped(self);
    GroupedStatsObject* b = as_grouped(other);
    if (a->n_groups != b->n_groups) {
        PyErr_SetString(PyExc_ValueError, "n_groups mismatch");
        return nullptr;
    }
    const std::int64_t ng = a->n_groups;
    Agg* const left = a->_aggs;
    const Agg* const right = b->_aggs;
    // Every group is checked before any is merged, so a refusal changes
    // nothing. When a is b the two tables are one; agg_merge allows that.
    bool fits = true;
    run_on_records(a->_lock, b->_lock, Updates{ng}, [&] {
        for (std::int64_t i = 0; i < ng && fits; ++i) fits = agg_merge_fits(left[i], right[i]);
        if (!fits) return;
        for (std::int64_t i = 0; i < ng; ++i) agg_merge(left[i], right[i]);
    });
    if (!fits) return raise_count_overflow();
    Py_RETURN_NONE;
}

constexpr MethodSpec kMethods[] = {
    {params("add", Param::group_ids, Param::values), grouped_add, tb_line::kAdd, nullptr},
    {params("merge", Param::other), merge, tb_line::kGroupedMerge, nullptr},
    {params("to_dict"), grouped_to_dict, tb_line::kToDict, nullptr},
    {params("result_arrays"), grouped_result_arrays, tb_line::kResultArrays, nullptr},
};

}  // namespace

PyTypeObject GroupedStatsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.CyGroupedStreamStats",
    .tp_basicsize = sizeof(GroupedStatsObject),
    .tp_dealloc = grouped_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_new = grouped_new,
};

MethodTable grouped_methods() noexcept { return kMethods; }

}  // namespace merovant
