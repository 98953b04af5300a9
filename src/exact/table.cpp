/*
 * Makes and frees the Python object that owns an aligned array of order-free records. Table(n)
 * from Python and exact_loads both go through new_table, which checks the size, allocates and
 * resets the records, and only then creates the object around them. make_table_type must have
 * succeeded first, since new_table and check_table use the type it stores.
 */
#include "exact/table.hpp"

#include <new>

#include "common/entry_point.hpp"

namespace merovant::exact {
namespace {

// The same alignment must be given to new and to delete, so both take it from here.
constexpr std::align_val_t kRecordAlign{64};

PyTypeObject* type = nullptr;

// records_release has to run before the array is freed, as it reads the records.
void table_dealloc(PyObject* self) noexcept {
    TableObject* t = as_table(self);
    if (t->records != nullptr) {
        records_release(t->records, t->n);
        ::operator delete[](t->records, kRecordAlign);
    }
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of a heap type hold a reference to it
}

// The type argument is ignored because the type cannot be subclassed.
PyObject* table_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        long long n = 0;
        static const char* names[] = {"n", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:Table", const_cast<char**>(names), &n)) return nullptr;
        return new_table(n);
    });
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_doc, const_cast<char*>("Table(n)\n--\n\nn order-free records (exact sums, count, extremes), all empty.")},
    {0, nullptr},
};

// Neither subclassed nor changed from Python.
PyType_Spec spec = {
    .name = "merovant._exact.Table",
    .basicsize = sizeof(TableObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

bool make_table_type(PyObject* module) noexcept {
    // A repeated call keeps the first type, so existing tables still pass check_table.
    if (type != nullptr) return true;
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
    return type != nullptr;
}

PyTypeObject* table_type() noexcept { return type; }

PyObject* new_table(std::int64_t n) noexcept {
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "an order-free table needs at least one record, not %lld",
                     static_cast<long long>(n));
        return nullptr;
    }
    if (n > kMaxTableRecords) {
        PyErr_Format(PyExc_MemoryError,
                     "an order-free table of %lld groups would take %lld bytes (%zu a group); "
                     "the limit is %lld bytes, %lld groups",
                     static_cast<long long>(n), static_cast<long long>(n) * static_cast<long long>(sizeof(ExactRecord)),
                     sizeof(ExactRecord), static_cast<long long>(kMaxTableBytes),
                     static_cast<long long>(kMaxTableRecords));
        return nullptr;
    }
    // The size checks above bound n, so this product is computed only for an allowed count.
    // nothrow gives null instead of an exception.
    auto* records = static_cast<ExactRecord*>(
        ::operator new[](static_cast<std::size_t>(n) * sizeof(ExactRecord), kRecordAlign, std::nothrow));
    if (records == nullptr) return PyErr_NoMemory();
    // The allocation is raw memory; each record needs this before it is used.
    for (std::int64_t i = 0; i < n; ++i) record_reset(records[i]);
    // Made last, so no table ever exists without its records; on failure only the array has to be
    // freed.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        ::operator delete[](records, kRecordAlign);
        return nullptr;
    }
    TableObject* t = as_table(self);
    t->n = n;
    t->records = records;
    // tp_alloc returns zeroed memory and runs no constructors, so the lock is constructed in
    // place.
    new (&t->lock) ObjectLock{};
    t->compact_span = Span{};
    return self;
}

// as_table is a bare cast, so this must pass before it is used on an argument.
bool check_table(const char* function, PyObject* o) noexcept {
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a merovant._exact.Table, not %T", function, o);
    return false;
}

}  // namespace merovant::exact
