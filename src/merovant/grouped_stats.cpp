#include "grouped_stats.hpp"

#include "binding.hpp"
#include "convert.hpp"
#include "count_overflow.hpp"
#include "method.hpp"
#include "traceback.hpp"

#include <cstdint>

#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#endif

namespace merovant {
namespace {

GroupedStatsObject* as_grouped(PyObject* o) { return reinterpret_cast<GroupedStatsObject*>(o); }

const char* const kNGroupsParam[] = {"n_groups"};
PyObject* n_groups_name[1] = {};
Params cinit_params{"__cinit__", kNGroupsParam, 1, n_groups_name};

// Large tables are read at random: ask for huge pages on the whole 2 MiB
// pages inside the block, before the reset touches them, to spare the TLB
// misses. Only advice: where it is unknown or refused nothing changes.
void advise_huge_pages(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// A table of n reset records, or null with MemoryError set.
Agg* new_table(std::int64_t n) noexcept {
    if (static_cast<std::uint64_t>(n) > PY_SSIZE_T_MAX / sizeof(Agg)) {
        PyErr_NoMemory();
        return nullptr;
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(Agg);
    Agg* table = static_cast<Agg*>(PyMem_Malloc(bytes));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    advise_huge_pages(table, bytes);
    for (std::int64_t i = 0; i < n; ++i) agg_reset(table[i]);
    return table;
}

// Everything that can fail (binding, the caller's __int__, the table) runs
// before the object exists, so that no object, nor a subclass's finaliser,
// ever sees one half built.
PyObject* grouped_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* arg = nullptr;
    std::int32_t n = 0;
    Agg* table = nullptr;
    if (!intern_params(cinit_params) || !bind_tuple_dict(cinit_params, args, kwds, &arg) ||
        !to_int32(arg, &n)) {
        add_traceback_entry("merovant._vorizi.CyGroupedStreamStats.__cinit__", 70);
        return nullptr;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "n_groups must be > 0");
        add_traceback_entry("merovant._vorizi.CyGroupedStreamStats.__cinit__", 72);
        return nullptr;
    }
    if ((table = new_table(n)) == nullptr) {
        add_traceback_entry("merovant._vorizi.CyGroupedStreamStats.__cinit__", 75);
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        PyMem_Free(table);
        add_traceback_entry("merovant._vorizi.CyGroupedStreamStats.__cinit__", 77);
        return nullptr;
    }
    as_grouped(self)->n_groups = n;
    as_grouped(self)->_aggs = table;
    return self;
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
    run_on_records(a->_lock, b->_lock, ng, [&] {
        for (std::int64_t i = 0; i < ng && fits; ++i) fits = agg_merge_fits(left[i], right[i]);
        if (!fits) return;
        for (std::int64_t i = 0; i < ng; ++i) agg_merge(left[i], right[i]);
    });
    if (!fits) return raise_count_overflow();
    Py_RETURN_NONE;
}

const char* const kAddParams[] = {"group_ids", "values"};
const char* const kOtherParam[] = {"other"};
PyObject* add_names[2] = {};
PyObject* other_name[1] = {};

MethodSpec methods[] = {
    {"add", nullptr, {"add", kAddParams, 2, add_names}, grouped_add, 120},
    {"merge", nullptr, {"merge", kOtherParam, 1, other_name}, merge, 95},
    {"to_dict", nullptr, {"to_dict", nullptr, 0, nullptr}, grouped_to_dict, 200},
    {"result_arrays", nullptr, {"result_arrays", nullptr, 0, nullptr}, grouped_result_arrays, 230},
};

}  // namespace

const char* const kGroupedMethodNames[] = {"add", "merge", "to_dict", "result_arrays"};
const Py_ssize_t kGroupedMethodCount = 4;

PyTypeObject GroupedStatsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.CyGroupedStreamStats",
    .tp_basicsize = sizeof(GroupedStatsObject),
    .tp_dealloc = grouped_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_new = grouped_new,
};

bool install_grouped_methods() noexcept {
    return install_methods(&GroupedStatsType, methods, kGroupedMethodCount);
}

}  // namespace merovant
