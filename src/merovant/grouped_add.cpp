// CyGroupedStreamStats.add: the fast loops over id and value buffers, and the
// general path over any two iterables.
#include <cstring>
#include <new>

#include "buffer_view.hpp"
#include "convert.hpp"
#include "grouped_loop.hpp"
#include "grouped_stats.hpp"
#include "handled_exception.hpp"
#include "module.hpp"
#include "pyref.hpp"

namespace merovant {
namespace {

GroupedStatsObject* as_grouped(PyObject* o) { return reinterpret_cast<GroupedStatsObject*>(o); }

PyObject* raise_length_mismatch() {
    PyErr_SetString(PyExc_ValueError, "group_ids and values must have the same length");
    return nullptr;
}

PyObject* raise_out_of_range(std::int64_t gid, std::int64_t ng) {
    PyErr_Format(PyExc_ValueError, "group id %lld out of range [0, %lld)", static_cast<long long>(gid),
                 static_cast<long long>(ng));
    return nullptr;
}

// One template for int32 and int64 ids: the loop (grouped_loop.hpp) widens
// each id to 64 bits and checks it; the first bad one ends it, and the pairs
// before it stay added.
template <typename Id>
PyObject* add_fast(GroupedStatsObject* self, const TypedView<Id>& ids, const TypedView<double>& vals) {
    if (ids.size() != vals.size()) return raise_length_mismatch();
    const Py_ssize_t n = vals.size();
    const std::int64_t ng = self->n_groups;
    const bool contiguous = ids.stride() == sizeof(Id) && vals.stride() == sizeof(double);
    LoopStop s{n, 0};
    run_on_record(self->_lock, n, [&] {
        if (contiguous) {
            s = add_pairs(self->_aggs, ng, PairInput<Id, true>{ids.data(), 0, vals.data(), 0}, n);
        } else {
            s = add_pairs(self->_aggs, ng, PairInput<Id, false>{ids.data(), ids.stride(), vals.data(), vals.stride()}, n);
        }
    });
    if (s.stop < n) return raise_out_of_range(s.bad, ng);
    Py_RETURN_NONE;
}

// --- the doubles of a values buffer, handed to the general path as floats ---

struct ValuesIterObject {
    PyObject_HEAD
    TypedView<double> view;  // owns the buffer until the iterator goes
    Py_ssize_t next;
};

void values_iter_dealloc(PyObject* self) noexcept {
    reinterpret_cast<ValuesIterObject*>(self)->view.~TypedView();
    Py_TYPE(self)->tp_free(self);
}

PyObject* values_iter_next(PyObject* self) noexcept {
    auto* it = reinterpret_cast<ValuesIterObject*>(self);
    // Read when reached, like the fast loop: the length is fixed while the
    // buffer is held, the contents are not.
    if (it->next >= it->view.size()) return nullptr;
    return PyFloat_FromDouble(it->view[it->next++]);
}

PyTypeObject ValuesIterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.values_iterator",
    .tp_basicsize = sizeof(ValuesIterObject),
    .tp_dealloc = values_iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = values_iter_next,
};

PyObject* new_values_iter(TypedView<double>&& view) {
    PyObject* self = PyType_GenericAlloc(&ValuesIterType, 0);
    if (self == nullptr) return nullptr;
    auto* it = reinterpret_cast<ValuesIterObject*>(self);
    new (&it->view) TypedView<double>(std::move(view));
    it->next = 0;
    return self;
}

// --- the general path ---

// A pair from the pairing iterator as (g, v): new references in out.
bool unpack_pair(PyObject* pair, PyRef out[2]) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        out[0] = PyRef::borrow(PyTuple_GET_ITEM(pair, 0));
        out[1] = PyRef::borrow(PyTuple_GET_ITEM(pair, 1));
        return true;
    }
    // Only a replaced zip_longest gets here: unpack as a for statement would.
    PyRef it = PyRef::steal(PyObject_GetIter(pair));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        out[k] = PyRef::steal(PyIter_Next(it.get()));
        if (!out[k]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            }
            return false;
        }
    }
    PyRef extra = PyRef::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// Made on first use and kept; a failed attempt is retried by the next call.
PyObject* zip_longest_name() {
    static PyObject* name = nullptr;
    if (name == nullptr) name = PyUnicode_InternFromString("zip_longest");
    return name;
}

PyObject* fillvalue_kwnames() {
    static PyObject* names = nullptr;
    if (names == nullptr) names = Py_BuildValue("(s)", "fillvalue");
    return names;
}

PyObject* add_general(GroupedStatsObject* self, PyObject* group_ids, PyObject* second) {
    const std::int64_t ng = self->n_groups;
    Agg* const aggs = self->_aggs;
    PyObject* name = zip_longest_name();
    PyObject* kwnames = fillvalue_kwnames();
    if (name == nullptr || kwnames == nullptr) return nullptr;
    PyRef sentinel = PyRef::steal(PyObject_CallNoArgs(builtin_object()));
    if (!sentinel) return nullptr;
    PyRef zip = PyRef::steal(lookup_global(name));
    if (!zip) return nullptr;
    PyObject* const zip_args[] = {group_ids, second, sentinel.get()};
    PyRef pairs = PyRef::steal(PyObject_Vectorcall(zip.get(), zip_args, 2, kwnames));
    if (!pairs) return nullptr;
    PyRef it = PyRef::steal(PyObject_GetIter(pairs.get()));
    if (!it) return nullptr;
    while (PyRef pair = PyRef::steal(PyIter_Next(it.get()))) {
        PyRef gv[2];
        if (!unpack_pair(pair.get(), gv)) return nullptr;
        if (gv[0].get() == sentinel.get() || gv[1].get() == sentinel.get()) return raise_length_mismatch();
        std::int64_t gid;
        if (!to_group_id(gv[0].get(), &gid)) return nullptr;
        if (gid < 0 || gid >= ng) return raise_out_of_range(gid, ng);
        double x;
        if (!to_double(gv[1].get(), &x)) return nullptr;
        // The conversions above may call back into this object: lock only
        // for the update.
        Locked section(self->_lock);
        agg_add(aggs[gid], x);
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

bool ready_values_iterator_type() noexcept { return PyType_Ready(&ValuesIterType) == 0; }

// Path choice: values as doubles; ids as int32, then int64. Only the refusals
// named here are dropped; nothing is added before a path is chosen.
PyObject* grouped_add(PyObject* self_obj, PyObject* const* args) {
    GroupedStatsObject* self = as_grouped(self_obj);
    PyObject* group_ids = args[0];
    PyObject* values = args[1];

    TypedView<double> vals;
    if (!take_view(values, vals)) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        HandledException refusal;
        return add_general(self, group_ids, values);
    }
    {
        // Its own refusals are ValueErrors this step drops, so they are not
        // even made: int64 ids, NumPy's default, come through here.
        TypedView<std::int32_t> ids;
        bool unfit = false;
        if (probe_view(group_ids, ids, &unfit)) return add_fast(self, ids, vals);
        if (!unfit) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
                return nullptr;
            }
            PyErr_Clear();
        }
    }
    {
        TypedView<std::int64_t> ids;
        if (take_view(group_ids, ids)) return add_fast(self, ids, vals);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
    }
    if (vals.is_null()) return add_general(self, group_ids, Py_None);
    PyRef second = PyRef::steal(new_values_iter(std::move(vals)));
    if (!second) return nullptr;
    return add_general(self, group_ids, second.get());
}

}  // namespace merovant
