/*
 * Makes, wraps and frees the Python objects that own a heap-allocated vector of quantile sketches.
 * A constructor call runs from sketch_new through the range checks of new_sketch to wrap_sketch,
 * which hands the vector to the object; sketch_dealloc deletes it. The type object sits in one
 * file-level pointer that wrap_sketch and check_sketch use without a null test, so
 * make_sketch_type must have succeeded first.
 */
#include "sketch/sketch_object.hpp"

#include <cstdio>
#include <new>
#include <utility>

#include "common/entry_point.hpp"

namespace merovant::quantile {
namespace {

PyTypeObject* type = nullptr;

void sketch_dealloc(PyObject* self) noexcept {
    delete as_sketch(self)->groups;
    // The type is read before tp_free, because self's memory is gone afterwards.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of a heap type hold a reference to it
}

PyObject* sketch_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        double alpha = sketch::kDefaultAlpha;
        Py_ssize_t groups = 0;
        static const char* names[] = {"alpha", "groups", nullptr};
        // Both arguments are optional, and an omitted one keeps its initial value: Sketch() asks
        // for the default alpha and groups = 0, a single stream.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dn:Sketch", const_cast<char**>(names), &alpha, &groups))
            return nullptr;
        return new_sketch(alpha, groups);
    });
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sketch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sketch_dealloc)},
    {Py_tp_doc,
     const_cast<char*>("Sketch(alpha=0.01, groups=0)\n--\n\nEmpty quantile sketches of relative accuracy alpha: one "
                       "stream, or `groups` groups.")},
    {0, nullptr},
};

// Neither subclassed nor changed from Python.
PyType_Spec spec = {
    .name = "merovant._sketch.Sketch",
    .basicsize = sizeof(SketchObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

bool make_sketch_type(PyObject* module) noexcept {
    // A module executed again in the same process shares the first type, so sketches made earlier
    // still pass check_sketch.
    if (type != nullptr) return true;
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
    return type != nullptr;
}

PyTypeObject* sketch_type() noexcept { return type; }

PyObject* wrap_sketch(std::vector<sketch::QuantileSketch>&& groups, bool grouped) noexcept {
    // The vector is allocated before the object, so sketch_dealloc never meets an object without
    // one; if tp_alloc then fails, it is deleted here.
    auto* held = new (std::nothrow) std::vector<sketch::QuantileSketch>(std::move(groups));
    if (held == nullptr) return PyErr_NoMemory();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete held;
        return nullptr;
    }
    SketchObject* o = as_sketch(self);
    o->groups = held;
    o->grouped = grouped;
    // tp_alloc returns zeroed memory and runs no C++ constructor, so the lock is constructed in
    // place.
    new (&o->lock) ObjectLock{};
    return self;
}

PyObject* new_sketch(double alpha, Py_ssize_t groups) noexcept {
    // Written as a negated range so that a NaN alpha, for which both comparisons are false, is
    // refused too.
    if (!(alpha >= sketch::kMinAlpha && alpha <= sketch::kMaxAlpha)) {
        char text[32];
        // PyErr_Format has no conversion for doubles, hence the detour; 17 significant digits show
        // the exact value that was refused.
        std::snprintf(text, sizeof text, "%.17g", alpha);
        PyErr_Format(PyExc_ValueError, "alpha must be 1e-05 to 0.5 (the relative error of a quantile), not %s", text);
        return nullptr;
    }
    if (groups < 0 || groups > kMaxGroups) {
        PyErr_Format(PyExc_ValueError, "groups must be 1 to %zd, got %zd", kMaxGroups, groups);
        return nullptr;
    }
    // Copying `empty` into each element may throw, which would end the process if it left this
    // noexcept function. groups = 0 gives one sketch with grouped false, groups = 1 one sketch
    // with grouped true.
    try {
        const sketch::QuantileSketch empty(alpha);
        return wrap_sketch(
            std::vector<sketch::QuantileSketch>(groups == 0 ? 1 : static_cast<std::size_t>(groups), empty),
            groups != 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

bool check_sketch(const char* function, PyObject* o) noexcept {
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a merovant._sketch.Sketch, not %T", function, o);
    return false;
}

}  // namespace merovant::quantile
