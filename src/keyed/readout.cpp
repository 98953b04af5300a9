// The read-outs of KeyTable: one key column's keys, the sort order, and the
// seven statistics as NumPy arrays filled straight from the records. The
// one file of the module that uses NumPy's extension API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>

#include "common/buffer.hpp"
#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "core/pool_ranges.hpp"
#include "core/spread.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

namespace {

PyRef new_array(std::int64_t n, int type) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return PyRef::steal(PyArray_SimpleNew(1, dims, type));
}

PyRef new_array_2d(std::int64_t n, int k, int type) {
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(k)};
    return PyRef::steal(PyArray_SimpleNew(2, dims, type));
}

template <typename T>
T* data_of(const PyRef& array) noexcept {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The quiet NaN with the sign bit clear, the one the grouped read-outs give.
double plain_nan() noexcept {
    const std::uint64_t bits = 0x7ff8000000000000ULL;
    double nan;
    std::memcpy(&nan, &bits, sizeof nan);
    return nan;
}

bool has_table(KeyedObject* self) noexcept { return self->table != nullptr; }

// An order argument: a contiguous int64 buffer, held for the call.
bool take_order(PyObject* o, HeldBuffer& held, const std::int64_t** order, Py_ssize_t* n) noexcept {
    if (!held.acquire(o, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    const Py_buffer& b = held.get();
    if (b.itemsize != 8 || b.format == nullptr || std::strchr("ql", b.format[0]) == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the order must be int64");
        return false;
    }
    *order = static_cast<const std::int64_t*>(b.buf);
    *n = buffer_extent(b);
    return true;
}

// Whether each row of the order is an index of one of the n keys (the
// order may have been read before another thread added keys).
bool order_in_range(const std::int64_t* order, Py_ssize_t n_order, std::int64_t n) noexcept {
    if (n_order > n) return false;
    for (Py_ssize_t i = 0; i < n_order; ++i) {
        if (order[i] < 0 || order[i] >= n) return false;
    }
    return true;
}

PyObject* order_mismatch(const char* method) noexcept {
    PyErr_Format(PyExc_ValueError, "%s: the order is not one of the table's keys", method);
    return nullptr;
}

}  // namespace

bool keyed_import_numpy() noexcept { return _import_array() >= 0; }

// _keys(c): integers as (uint64 words, uint8 missing flags); text as a list
// of str (or bytes for the "bytes" type), None for the missing key.
PyObject* keyed_keys(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        const long c = nargs == 1 ? PyLong_AsLong(args[0]) : -1;
        if (c == -1 && PyErr_Occurred()) return nullptr;
        // Kept to the end: the arrays and strings made inside run no Python
        // code, so no other thread's section starts meanwhile.
        Locked section(self->lock);
        if (!has_table(self) || c < 0 || c >= self->table->columns()) {
            PyErr_SetString(PyExc_IndexError, "_keys: no such key column");
            return nullptr;
        }
        const keyed::KeyColumnStore& s = self->table->column(static_cast<int>(c));
        const std::int64_t n = self->table->size();
        if (!s.text()) {
            PyRef words = new_array(n, NPY_UINT64);
            PyRef missing = new_array(n, NPY_UINT8);
            if (!words || !missing) return nullptr;
            if (n > 0) {
                std::memcpy(data_of<std::uint64_t>(words), s.words.data(), static_cast<std::size_t>(n) * 8);
                std::memcpy(data_of<std::uint8_t>(missing), s.missing.data(), static_cast<std::size_t>(n));
            }
            return PyTuple_Pack(2, words.get(), missing.get());
        }
        const char* type = PyUnicode_AsUTF8(PyTuple_GET_ITEM(self->key_types, c));
        if (type == nullptr) return nullptr;
        const bool as_bytes = std::strcmp(type, "bytes") == 0;
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        for (std::int64_t i = 0; i < n; ++i) {
            const keyed::Cell cell = s.cell(i);
            PyObject* item;
            if (cell.missing) {
                item = Py_NewRef(Py_None);
            } else if (as_bytes) {
                item = PyBytes_FromStringAndSize(cell.ptr, static_cast<Py_ssize_t>(cell.word));
            } else {
                item = PyUnicode_DecodeUTF8(cell.ptr, static_cast<Py_ssize_t>(cell.word), "surrogatepass");
            }
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
    });
}

// _text_keys(c, order): a text key column as Arrow lays it out, (int64
// offsets, one more than the keys; uint8 bytes; uint8 missing flags), in
// index order or in `order` (an int64 buffer of every index once, as _order
// gives it): the keys straight from the table's arena, no object per key.
PyObject* keyed_text_keys(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "_text_keys takes a column and an order");
            return nullptr;
        }
        const long c = PyLong_AsLong(args[0]);
        if (c == -1 && PyErr_Occurred()) return nullptr;
        HeldBuffer held;
        const std::int64_t* order = nullptr;
        Py_ssize_t n_order = 0;
        if (args[1] != Py_None && !take_order(args[1], held, &order, &n_order)) return nullptr;
        // Kept to the end: the arrays made inside run no Python code.
        Locked section(self->lock);
        if (!has_table(self) || c < 0 || c >= self->table->columns() ||
            !self->table->column(static_cast<int>(c)).text()) {
            PyErr_SetString(PyExc_IndexError, "_text_keys: no such text key column");
            return nullptr;
        }
        const keyed::KeyColumnStore& s = self->table->column(static_cast<int>(c));
        const std::int64_t n = self->table->size();
        if (order != nullptr && !order_in_range(order, n_order, n)) return order_mismatch("_text_keys");
        const std::int64_t rows = order != nullptr ? n_order : n;
        std::int64_t total = n == 0 ? 0 : s.offsets[static_cast<std::size_t>(n)];
        if (rows < n) {
            total = 0;
            for (std::int64_t i = 0; i < rows; ++i) total += static_cast<std::int64_t>(s.cell(order[i]).word);
        }
        PyRef offsets = new_array(rows + 1, NPY_INT64);
        PyRef bytes = new_array(total, NPY_UINT8);
        PyRef missing = new_array(rows, NPY_UINT8);
        if (!offsets || !bytes || !missing) return nullptr;
        std::int64_t* off = data_of<std::int64_t>(offsets);
        char* out = data_of<char>(bytes);
        std::uint8_t* gap = data_of<std::uint8_t>(missing);
        off[0] = 0;
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t k = order != nullptr ? order[i] : i;
            const keyed::Cell cell = s.cell(k);
            gap[i] = cell.missing ? 1 : 0;
            const std::int64_t length = cell.missing ? 0 : static_cast<std::int64_t>(cell.word);
            if (length > 0) std::memcpy(out + off[i], cell.ptr, static_cast<std::size_t>(length));
            off[i + 1] = off[i] + length;
        }
        return PyTuple_Pack(3, offsets.get(), bytes.get(), missing.get());
    });
}

PyObject* keyed_order(PyObject* o, PyObject* const*, Py_ssize_t) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        std::int64_t n = 0;
        {
            Locked section(self->lock);
            n = read_shape(self, 1).keys;
        }
        // Sized where it is filled, for the keys there are then.
        std::vector<std::int64_t> order;
        // The pool only where the section releases the interpreter lock.
        const keyed::KeyThreads pool{module_pool().run_tasks,
                                     worth_releasing(Copies{n}) ? module_pool().get_threads() : 1};
        run_on_records(self->lock, Copies{n}, [&] {
            if (has_table(self)) order = self->table->sorted_order(pool);
        });
        PyRef out = new_array(static_cast<std::int64_t>(order.size()), NPY_INT64);
        if (!out) return nullptr;
        if (!order.empty()) std::memcpy(data_of<std::int64_t>(out), order.data(), order.size() * 8);
        return out.release();
    });
}

// _stats(ddof=0): {statistic: array of shape (keys, value columns)}, as the
// grouped table's to_numpy fills them: an empty record has sum 0.0 and NaN for
// the rest.
PyObject* keyed_stats(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        // ddof: var and std divided by count - ddof (checked by the caller).
        const long long ddof = nargs >= 1 ? PyLong_AsLongLong(args[0]) : 0;
        if (ddof == -1 && PyErr_Occurred()) return nullptr;
        // order: row i of the arrays is key order[i] (as _order gives it).
        HeldBuffer held;
        const std::int64_t* order = nullptr;
        Py_ssize_t n_order = 0;
        if (nargs >= 2 && args[1] != Py_None && !take_order(args[1], held, &order, &n_order)) return nullptr;
        const int k = self->n_values;
        static const char* const names[7] = {"count", "sum", "mean", "min", "max", "var", "std"};
        PyRef arrays[7];
        // The arrays are made for the keys there are, and filled only if the
        // section that fills them finds as many (another thread's add may
        // run while this waits for it).
        const auto measure = [&] { return read_shape(self, k); };
        const auto rows_of = [&](const ReadShape& shape) { return order != nullptr ? n_order : shape.keys; };
        const auto prepare = [&](const ReadShape& shape) {
            for (int s = 0; s < 7; ++s) {
                arrays[s] = new_array_2d(rows_of(shape), k, s == 0 ? NPY_INT64 : NPY_DOUBLE);
                if (!arrays[s]) return false;
            }
            return true;
        };
        const int threads = module_pool().get_threads();
        bool order_fits = true;
        const auto work = [&](const ReadShape& shape) {
            const std::int64_t n = rows_of(shape);
            order_fits = order == nullptr || order_in_range(order, n_order, shape.keys);
            if (n == 0 || !order_fits) return;
            std::int64_t* count = data_of<std::int64_t>(arrays[0]);
            double* out[6];
            for (int s = 1; s < 7; ++s) out[s - 1] = data_of<double>(arrays[s]);
            const double nan = plain_nan();
            // Each record's figures are its own: ranges of keys go to the pool.
            for_each_range(module_pool().run_tasks, threads, n, [&](std::int64_t lo, std::int64_t hi) {
                for (int j = 0; j < k; ++j) {
                    const Agg* aggs = self->records->column(j);
                    for (std::int64_t i = lo; i < hi; ++i) {
                        const Agg& a = aggs[order != nullptr ? order[i] : i];
                        const std::int64_t at = i * k + j;
                        count[at] = a.count;
                        if (a.count == 0) {
                            out[0][at] = 0.0;
                            out[1][at] = out[2][at] = out[3][at] = out[4][at] = out[5][at] = nan;
                            continue;
                        }
                        const Spread sp = spread_with_ddof(a, ddof);
                        const Extremes e = agg_extremes(a);
                        out[0][at] = a.total;
                        out[1][at] = a.mean;
                        out[2][at] = e.min;
                        out[3][at] = e.max;
                        out[4][at] = sp.var;
                        out[5][at] = sp.std;
                    }
                }
            });
        };
        if (!run_prepared(self->lock, measure, prepare, work)) return nullptr;
        if (!order_fits) return order_mismatch("_stats");
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (int s = 0; s < 7; ++s) {
            if (PyDict_SetItemString(dict.get(), names[s], arrays[s].get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

}  // namespace merovant
