/*
 * Defines the Python type that owns a heap-allocated vector of sketches, its lock and its grouped
 * flag. Construction from Python and from C++ both end in wrap_sketches, the one place where an
 * instance is built, so an instance always has its vector and lock set. The type pointer is shared
 * by the whole process and must be created by make_sketch_type before any other function here is
 * used.
 */
#include "distinct/sketch_object.hpp"

#include <new>
#include <utility>

#include "common/entry_point.hpp"

namespace merovant::distinct {
namespace {

PyTypeObject* type = nullptr;

void sketch_dealloc(PyObject* self) noexcept {
    delete as_sketch(self)->sketches;
    // The type is read before the memory is freed, because self cannot be touched after tp_free.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of a heap type hold a reference to it
}

PyObject* sketch_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        int precision = sketch::kDefaultPrecision;
        long long n_groups = -1;
        static const char* names[] = {"precision", "n_groups", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iL:Sketch", const_cast<char**>(names), &precision, &n_groups))
            return nullptr;
        // -1 stands for a single ungrouped sketch. Zero is refused here because new_sketches would
        // build an empty vector from it, and front() needs an element.
        if (n_groups < 1 && n_groups != -1) {
            PyErr_Format(PyExc_ValueError, "n_groups must be at least 1, not %lld", n_groups);
            return nullptr;
        }
        return new_sketches(precision, n_groups);
    });
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sketch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sketch_dealloc)},
    {Py_tp_doc, const_cast<char*>("Sketch(precision=12, n_groups=-1)\n--\n\nEmpty distinct-count sketches of "
                                  "2**precision registers: one, or one per group.")},
    {0, nullptr},
};

// Neither subclassed nor changed from Python.
PyType_Spec spec = {
    .name = "merovant._distinct.Sketch",
    .basicsize = sizeof(SketchObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

bool make_sketch_type(PyObject* module) noexcept {
    // A repeated call keeps the first type, so existing instances still pass check_sketch.
    if (type != nullptr) return true;
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
    return type != nullptr;
}

PyTypeObject* sketch_type() noexcept { return type; }

PyObject* wrap_sketches(sketch::Groups&& sketches, bool grouped) noexcept {
    auto* held = new (std::nothrow) sketch::Groups();
    if (held == nullptr) return PyErr_NoMemory();
    // Swapping moves the sketches without copying and cannot throw.
    held->swap(sketches);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete held;
        return nullptr;
    }
    SketchObject* o = as_sketch(self);
    o->sketches = held;
    o->grouped = grouped;
    // tp_alloc hands out zeroed memory and runs no C++ constructor, so the lock is constructed in
    // place.
    new (&o->lock) ObjectLock{};
    return self;
}

PyObject* new_sketches(int precision, std::int64_t n_groups) noexcept {
    if (precision < sketch::kMinPrecision || precision > sketch::kMaxPrecision) {
        PyErr_Format(PyExc_ValueError, "precision must be %d to %d (2**precision registers), not %d",
                     sketch::kMinPrecision, sketch::kMaxPrecision, precision);
        return nullptr;
    }
    if (n_groups > kMaxGroups) {
        PyErr_Format(PyExc_ValueError, "n_groups must be at most %lld, not %lld", static_cast<long long>(kMaxGroups),
                     static_cast<long long>(n_groups));
        return nullptr;
    }
    try {
        // Copies one empty prototype: n_groups -1 gives one ungrouped sketch, 1 gives one grouped
        // sketch.
        sketch::Groups sketches(static_cast<std::size_t>(n_groups < 0 ? 1 : n_groups),
                                sketch::DistinctSketch(precision));
        return wrap_sketches(std::move(sketches), n_groups >= 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

bool check_sketch(const char* function, PyObject* o) noexcept {
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a merovant._distinct.Sketch, not %T", function, o);
    return false;
}

}  // namespace merovant::distinct
