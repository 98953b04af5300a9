#include "vorizi/stream_stats.hpp"

#include "common/convert.hpp"
#include "common/entry_point.hpp"
#include "common/handled_exception.hpp"
#include "common/pyref.hpp"
#include "core/stream_loop.hpp"
#include "vorizi/buffer_view.hpp"
#include "vorizi/count_overflow.hpp"
#include "vorizi/method.hpp"
#include "vorizi/stats_dict.hpp"
#include "vorizi/traceback.hpp"

namespace merovant {
namespace {

// The buffer path: the record lives in registers for the whole walk and is
// written back once (see stream_loop.hpp).
void feed_view(Agg& rec, const TypedView<double>& view) noexcept {
    feed_doubles(rec, view.data(), view.stride(), view.size());
}

// What the walk of a list and of a tuple differs in.
struct ListWalk {
    static Py_ssize_t size(PyObject* l) noexcept { return PyList_GET_SIZE(l); }
    static PyObject* item(PyObject* l, Py_ssize_t i) noexcept { return PyList_GET_ITEM(l, i); }
    // A conversion may shrink the list and so drop its reference to the item
    // being converted.
    static constexpr bool kHoldItem = true;
};

struct TupleWalk {
    static Py_ssize_t size(PyObject* t) noexcept { return PyTuple_GET_SIZE(t); }
    static PyObject* item(PyObject* t, Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(t, i); }
    static constexpr bool kHoldItem = false;  // a tuple keeps its items
};

// One converted item: the conversion may run the caller's code, which may
// call back into this object, so the record is only locked for the update.
bool feed_item(StreamStatsObject* s, PyObject* item) {
    double x;
    if (!to_double(item, &x)) return false;
    Locked section(s->_lock);
    agg_add(s->_a, x);
    return true;
}

// Exact floats from position i, up to the first other item: taking them runs
// no code of the caller, so one section covers the run and the record stays
// in locals meanwhile. Returns where it stopped.
template <typename Walk>
Py_ssize_t feed_exact_floats(StreamStatsObject* s, PyObject* seq, Py_ssize_t i) noexcept {
    Locked section(s->_lock);  // may wait with the interpreter lock released: read seq after it
    const Py_ssize_t n = Walk::size(seq);
    Agg a = s->_a;
    for (; i < n; ++i) {
        PyObject* o = Walk::item(seq, i);
        if (!PyFloat_CheckExact(o)) break;
        agg_add<true>(a, PyFloat_AS_DOUBLE(o));
    }
    s->_a = a;
    return i;
}

// A list or tuple: runs of exact floats, and the other items one by one. The
// length is read again after every conversion, which may have changed it.
template <typename Walk>
bool feed_sequence(StreamStatsObject* s, PyObject* seq) {
    for (Py_ssize_t i = 0;; ++i) {
        i = feed_exact_floats<Walk>(s, seq, i);
        if (i >= Walk::size(seq)) return true;
        PyObject* item = Walk::item(seq, i);
        const PyRef held = Walk::kHoldItem ? PyRef::borrow(item) : PyRef();
        if (!feed_item(s, item)) return false;
    }
}

// The fallback path, for anything that offers no buffer.
bool feed_iterable(StreamStatsObject* s, PyObject* values) {
    if (PyList_CheckExact(values)) return feed_sequence<ListWalk>(s, values);
    if (PyTuple_CheckExact(values)) return feed_sequence<TupleWalk>(s, values);
    PyRef it = PyRef::steal(PyObject_GetIter(values));
    if (!it) return false;
    // PyIter_Next ends the walk on StopIteration (and its subclasses).
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (!feed_item(s, item.get())) return false;
    }
    return !PyErr_Occurred();
}

PyObject* add_values(PyObject* self, PyObject* const* args) {
    StreamStatsObject* s = as_stream(self);
    PyObject* values = args[0];
    {
        TypedView<double> view;
        switch (find_view(values, view, OnUnfit::Raise)) {
            case Found::View:
                run_on_records(s->_lock, Updates{view.size()}, [&] { feed_view(s->_a, view); });
                Py_RETURN_NONE;
            case Found::NoBuffer: break;
            case Found::Unfit:
            case Found::Error: return nullptr;
        }
    }
    // No buffer at all: iterate. compat: the refusal stays the context of
    // anything raised on the way, as if raised in its except block.
    HandledException refusal;
    if (!feed_iterable(s, values)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* merge(PyObject* self, PyObject* const* args) {
    PyObject* other = args[0];
    if (!PyObject_TypeCheck(other, &StreamStatsType)) {
        PyErr_SetString(PyExc_TypeError, "other must be StreamStats");
        return nullptr;
    }
    StreamStatsObject* a = as_stream(self);
    StreamStatsObject* b = as_stream(other);
    // One record is far too little work to give the interpreter lock up for.
    Locked section(a->_lock, b->_lock);
    if (!agg_merge_fits(a->_a, b->_a)) return raise_count_overflow();
    agg_merge(a->_a, b->_a);
    Py_RETURN_NONE;
}

PyObject* result(PyObject* self, PyObject* const*) {
    StreamStatsObject* s = as_stream(self);
    Agg copy;
    {
        Locked section(s->_lock);
        copy = s->_a;
    }
    return stats_dict(copy);
}

constexpr MethodSpec kMethods[] = {
    {params("add_values", Param::values), add_values, tb_line::kAddValues,
     "\n        Fast path: buffer (numpy/memoryview) float64.\n        Fallback: iterable.\n        "},
    {params("merge", Param::other), merge, tb_line::kStreamMerge, nullptr},
    {params("result"), result, tb_line::kResult, nullptr},
};

PyObject* stream_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // compat: arguments are ignored: the type has no initialiser of its own,
    // and object's accepts anything when __new__ is overridden.
    return guarded([&] {
        PyObject* self = type->tp_alloc(type, 0);
        if (self != nullptr) agg_reset(as_stream(self)->_a);
        return self;
    });
}

void stream_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }

}  // namespace

PyTypeObject StreamStatsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.CyStreamStats",
    .tp_basicsize = sizeof(StreamStatsObject),
    .tp_dealloc = stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_new = stream_new,
};

MethodTable stream_methods() noexcept { return kMethods; }

}  // namespace merovant
