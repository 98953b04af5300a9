#include "exact/table.hpp"

#include <new>

#include "common/entry_point.hpp"

namespace merovant::exact {
namespace {

constexpr std::align_val_t kRecordAlign{64};

void table_dealloc(PyObject* self) noexcept {
    TableObject* t = as_table(self);
    if (t->records != nullptr) {
        records_release(t->records, t->n);
        ::operator delete[](t->records, kRecordAlign);
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject* table_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        long long n = 0;
        static const char* names[] = {"n", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:Table", const_cast<char**>(names), &n)) return nullptr;
        return new_table(n);
    });
}

}  // namespace

PyTypeObject TableType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "merovant._exact.Table",
    .tp_basicsize = sizeof(TableObject),
    .tp_dealloc = table_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Table(n)\n--\n\nn order-free records (exact sums, count, extremes), all empty.",
    .tp_new = table_new,
};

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
    auto* records = static_cast<ExactRecord*>(
        ::operator new[](static_cast<std::size_t>(n) * sizeof(ExactRecord), kRecordAlign, std::nothrow));
    if (records == nullptr) return PyErr_NoMemory();
    for (std::int64_t i = 0; i < n; ++i) record_reset(records[i]);
    PyObject* self = TableType.tp_alloc(&TableType, 0);
    if (self == nullptr) {
        ::operator delete[](records, kRecordAlign);
        return nullptr;
    }
    TableObject* t = as_table(self);
    t->n = n;
    t->records = records;
    new (&t->lock) ObjectLock{};
    t->compact_span = Span{};
    return self;
}

bool check_table(const char* function, PyObject* o) noexcept {
    if (PyObject_TypeCheck(o, &TableType)) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes a merovant._exact.Table, not %T", function, o);
    return false;
}

}  // namespace merovant::exact
