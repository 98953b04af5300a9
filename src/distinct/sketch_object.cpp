#include "distinct/sketch_object.hpp"

#include <new>
#include <utility>

#include "common/entry_point.hpp"

namespace merovant::distinct {
namespace {

PyTypeObject* type = nullptr;

void sketch_dealloc(PyObject* self) noexcept {
    delete as_sketch(self)->sketch;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of a heap type hold a reference to it
}

PyObject* sketch_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        int precision = sketch::kDefaultPrecision;
        static const char* names[] = {"precision", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:Sketch", const_cast<char**>(names), &precision))
            return nullptr;
        return new_sketch(precision);
    });
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sketch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sketch_dealloc)},
    {Py_tp_doc, const_cast<char*>("Sketch(precision=12)\n--\n\nAn empty distinct-count sketch of 2**precision "
                                  "registers.")},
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
    if (type != nullptr) return true;
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
    return type != nullptr;
}

PyTypeObject* sketch_type() noexcept { return type; }

PyObject* wrap_sketch(sketch::DistinctSketch&& s) noexcept {
    auto* held = new (std::nothrow) sketch::DistinctSketch(s.precision());
    if (held == nullptr) return PyErr_NoMemory();
    *held = std::move(s);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete held;
        return nullptr;
    }
    SketchObject* o = as_sketch(self);
    o->sketch = held;
    new (&o->lock) ObjectLock{};
    return self;
}

PyObject* new_sketch(int precision) noexcept {
    if (precision < sketch::kMinPrecision || precision > sketch::kMaxPrecision) {
        PyErr_Format(PyExc_ValueError, "precision must be %d to %d (2**precision registers), not %d",
                     sketch::kMinPrecision, sketch::kMaxPrecision, precision);
        return nullptr;
    }
    return wrap_sketch(sketch::DistinctSketch(precision));
}

bool check_sketch(const char* function, PyObject* o) noexcept {
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a merovant._distinct.Sketch, not %T", function, o);
    return false;
}

}  // namespace merovant::distinct
