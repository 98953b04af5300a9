// CyGroupedStreamStats.add: the fast loops over id and value buffers, and the
// general path over any two iterables.
#include <cstring>

#include "common/convert.hpp"
#include "common/handled_exception.hpp"
#include "common/pyref.hpp"
#include "core/grouped_loop.hpp"
#include "core/grouped_parallel.hpp"
#include "core/thread_pool.hpp"
#include "vorizi/buffer_view.hpp"
#include "vorizi/grouped_stats.hpp"
#include "vorizi/module_state.hpp"

namespace merovant {
namespace {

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
    LoopStop s{n, 0};
    const int threads = pool_threads();  // may read the environment: before the lock goes
    run_on_records(self->_lock, Updates{n}, [&] {
        s = add_pairs_threaded<Id>(self->_aggs, ng, ids.data(), ids.stride(), vals.data(), vals.stride(), n, threads);
    });
    if (s.stop < n) return raise_out_of_range(s.bad, ng);
    Py_RETURN_NONE;
}

// --- the doubles of a values buffer, handed to the general path as floats ---

// The iterator only borrows the view, which belongs to the add() call that
// made it: when the call ends the iterator is cut loose and yields nothing
// more, so the buffer goes back on return even when a replaced zip_longest,
// or a traceback the caller keeps, still holds the iterator.
struct ValuesIterObject {
    PyObject_HEAD
    const TypedView<double>* view;  // null once the call has ended
    Py_ssize_t next;
};

ValuesIterObject* as_values_iter(PyObject* o) { return reinterpret_cast<ValuesIterObject*>(o); }

PyObject* values_iter_next(PyObject* self) noexcept {
    ValuesIterObject* it = as_values_iter(self);
    // Read when reached, like the fast loop: the length is fixed while the
    // buffer is held, the contents are not.
    if (it->view == nullptr || it->next >= it->view->size()) return nullptr;
    return PyFloat_FromDouble((*it->view)[it->next++]);
}

PyTypeObject ValuesIterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.values_iterator",
    .tp_basicsize = sizeof(ValuesIterObject),
    .tp_dealloc = [](PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); },
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = values_iter_next,
};

// An iterator over `view` for the length of one scope.
class LentValues {
public:
    explicit LentValues(const TypedView<double>& view) noexcept
        : it_(PyRef::steal(PyType_GenericAlloc(&ValuesIterType, 0))) {
        if (it_) {
            as_values_iter(it_.get())->view = &view;
            as_values_iter(it_.get())->next = 0;
        }
    }
    ~LentValues() {
        if (it_) as_values_iter(it_.get())->view = nullptr;
    }
    LentValues(const LentValues&) = delete;
    LentValues& operator=(const LentValues&) = delete;

    PyObject* get() const noexcept { return it_.get(); }  // null when it could not be made

private:
    PyRef it_;
};

// --- the general path ---

// A pair from the pairing iterator as (g, v): new references in out.
bool unpack_pair(PyObject* pair, PyRef out[2]) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        out[0] = PyRef::borrow(PyTuple_GET_ITEM(pair, 0));
        out[1] = PyRef::borrow(PyTuple_GET_ITEM(pair, 1));
        return true;
    }
    // compat: only a replaced zip_longest gets here; unpack as a for
    // statement would, with its messages.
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

PyObject* add_general(GroupedStatsObject* self, PyObject* group_ids, PyObject* second) {
    const std::int64_t ng = self->n_groups;
    Agg* const aggs = self->_aggs;
    const ModuleState& state = module_state();
    // compat: a fresh object() per call marks the end of the shorter input,
    // and zip_longest is looked up at each call, in the module's namespace
    // and then among the builtins, so that replacing it there takes effect.
    PyRef sentinel = PyRef::steal(PyObject_CallNoArgs(state.builtin[kBuiltinObject]));
    if (!sentinel) return nullptr;
    PyRef zip = PyRef::steal(lookup_global(state.zip_longest));
    if (!zip) return nullptr;
    PyObject* const zip_args[] = {group_ids, second, sentinel.get()};
    PyRef pairs = PyRef::steal(PyObject_Vectorcall(zip.get(), zip_args, 2, state.fillvalue_kwnames));
    if (!pairs) return nullptr;
    PyRef it = PyRef::steal(PyObject_GetIter(pairs.get()));
    if (!it) return nullptr;
    while (PyRef pair = PyRef::steal(PyIter_Next(it.get()))) {
        PyRef gv[2];
        if (!unpack_pair(pair.get(), gv)) return nullptr;
        // compat: a length mismatch is only found when the shorter input runs
        // out, so the complete pairs before it stay added.
        if (gv[0].get() == sentinel.get() || gv[1].get() == sentinel.get()) return raise_length_mismatch();
        // compat: the id is converted and checked before the value is.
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

// The path choice, as the rules go: values as doubles, or no buffer (both
// iterated); then ids as int32, else as int64; ids without a buffer are
// iterated beside the values' buffer. Nothing is added before a path is
// chosen, and only the refusals named here are dropped.
PyObject* grouped_add(PyObject* self_obj, PyObject* const* args) {
    GroupedStatsObject* self = as_grouped(self_obj);
    PyObject* group_ids = args[0];
    PyObject* values = args[1];

    TypedView<double> vals;
    switch (find_view(values, vals, OnUnfit::Raise)) {
        case Found::View: break;
        case Found::NoBuffer: {
            // compat: the values' refusal is the context of anything the
            // general path raises.
            HandledException refusal;
            return add_general(self, group_ids, values);
        }
        case Found::Unfit:
        case Found::Error: return nullptr;
    }
    {
        // Any refusal but an error of its own sends the ids on to int64,
        // NumPy's default, which is why this attempt makes no message.
        TypedView<std::int32_t> ids;
        switch (find_view(group_ids, ids, OnUnfit::Quiet)) {
            case Found::View: return add_fast(self, ids, vals);
            case Found::NoBuffer:
            case Found::Unfit: PyErr_Clear(); break;
            case Found::Error: return nullptr;
        }
    }
    {
        TypedView<std::int64_t> ids;
        switch (find_view(group_ids, ids, OnUnfit::Raise)) {
            case Found::View: return add_fast(self, ids, vals);
            case Found::NoBuffer:
                // compat: unlike the values' refusal, this one is not kept
                // as a context.
                PyErr_Clear();
                break;
            case Found::Unfit:
            case Found::Error: return nullptr;
        }
    }
    // compat: values None with ids that are no buffer pairs the ids with
    // None itself, so zip_longest raises its TypeError.
    if (vals.is_null()) return add_general(self, group_ids, Py_None);
    LentValues lent(vals);
    if (lent.get() == nullptr) return nullptr;
    return add_general(self, group_ids, lent.get());
}

}  // namespace merovant
