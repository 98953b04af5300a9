#include "stream_stats.hpp"

#include "buffer_view.hpp"
#include "convert.hpp"
#include "gil.hpp"
#include "handled_exception.hpp"
#include "method.hpp"
#include "pyref.hpp"
#include "stats_dict.hpp"
#include "stream_loop.hpp"

namespace merovant {
namespace {

Agg& record(PyObject* self) { return reinterpret_cast<StreamStatsObject*>(self)->_a; }

// The buffer path: the record lives in registers for the whole walk and is
// written back once (see stream_loop.hpp).
void feed_view(Agg& rec, const TypedView<double>& view) noexcept {
    feed_doubles(rec, view.data(), view.stride(), view.size());
}

bool feed_item(Agg& a, PyObject* item) {
    double x;
    if (!to_double(item, &x)) return false;
    agg_add(a, x);
    return true;
}

// Exact floats from position i of a list or tuple, up to the first other
// item: converting them runs no code of the caller, so the record stays in
// locals meanwhile and nothing needs to see it. Returns where it stopped.
template <typename Size, typename Item>
Py_ssize_t feed_exact_floats(Agg& rec, PyObject* seq, Py_ssize_t i, Size size, Item item) noexcept {
    Agg a = rec;
    for (; i < size(seq); ++i) {
        PyObject* o = item(seq, i);
        if (!PyFloat_CheckExact(o)) break;
        agg_add(a, PyFloat_AS_DOUBLE(o));
    }
    rec = a;
    return i;
}

// The fallback path. Other items update the record in place, since their own
// conversions may call back into this object and must see it current.
bool feed_iterable(Agg& a, PyObject* values) {
    if (PyList_CheckExact(values)) {
        const auto size = [](PyObject* l) { return PyList_GET_SIZE(l); };
        const auto item = [](PyObject* l, Py_ssize_t i) { return PyList_GET_ITEM(l, i); };
        // The length is read again for each item: a conversion may shrink the
        // list, and the strong reference keeps the item alive meanwhile.
        for (Py_ssize_t i = 0; (i = feed_exact_floats(a, values, i, size, item)) < PyList_GET_SIZE(values); ++i) {
            PyRef it = PyRef::borrow(PyList_GET_ITEM(values, i));
            if (!feed_item(a, it.get())) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(values)) {
        const auto size = [](PyObject* t) { return PyTuple_GET_SIZE(t); };
        const auto item = [](PyObject* t, Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); };
        for (Py_ssize_t i = 0; (i = feed_exact_floats(a, values, i, size, item)) < PyTuple_GET_SIZE(values); ++i) {
            if (!feed_item(a, PyTuple_GET_ITEM(values, i))) return false;
        }
        return true;
    }
    PyRef it = PyRef::steal(PyObject_GetIter(values));
    if (!it) return false;
    // PyIter_Next ends the walk on StopIteration (and its subclasses).
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (!feed_item(a, item.get())) return false;
    }
    return !PyErr_Occurred();
}

PyObject* add_values(PyObject* self, PyObject* const* args) {
    PyObject* values = args[0];
    Agg& a = record(self);
    {
        TypedView<double> view;
        if (take_view(values, view)) {
            if (view.size() > 0) {
                ReleasedGil nogil;
                feed_view(a, view);
            }
            Py_RETURN_NONE;
        }
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    // No buffer at all: iterate, with the refusal as the context of anything
    // raised on the way.
    HandledException refusal;
    if (!feed_iterable(a, values)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* merge(PyObject* self, PyObject* const* args) {
    PyObject* other = args[0];
    if (!PyObject_TypeCheck(other, &StreamStatsType)) {
        PyErr_SetString(PyExc_TypeError, "other must be StreamStats");
        return nullptr;
    }
    {
        ReleasedGil nogil;
        agg_merge(record(self), record(other));
    }
    Py_RETURN_NONE;
}

PyObject* result(PyObject* self, PyObject* const*) { return stats_dict(record(self)); }

const char* const kValuesParam[] = {"values"};
const char* const kOtherParam[] = {"other"};
PyObject* values_name[1] = {};
PyObject* other_name[1] = {};

MethodSpec methods[] = {
    {"add_values", "\n        Fast path: buffer (numpy/memoryview) float64.\n        Fallback: iterable.\n        ",
     {"add_values", kValuesParam, 1, values_name}, add_values, 10},
    {"merge", nullptr, {"merge", kOtherParam, 1, other_name}, merge, 40},
    {"result", nullptr, {"result", nullptr, 0, nullptr}, result, 52},
};

PyObject* stream_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // Arguments are ignored: the type has no initialiser of its own, and
    // object's accepts anything when __new__ is overridden.
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) agg_reset(record(self));
    return self;
}

void stream_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }

}  // namespace

const char* const kStreamMethodNames[] = {"add_values", "merge", "result"};
const Py_ssize_t kStreamMethodCount = 3;

PyTypeObject StreamStatsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._vorizi.CyStreamStats",
    .tp_basicsize = sizeof(StreamStatsObject),
    .tp_dealloc = stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_new = stream_new,
};

bool install_stream_methods() noexcept { return install_methods(&StreamStatsType, methods, kStreamMethodCount); }

}  // namespace merovant
