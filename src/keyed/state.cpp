// dumps and loads of a KeyTable: its exact state as bytes and back, in the
// keyed kind of the state format (core/keyed/keyed_state.hpp).
#include <new>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "core/exact/keyed_state.hpp"
#include "core/keyed/keyed_state.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

namespace {

// Appends to *out and does not clear it. None adds nothing and still succeeds, so a table without
// keys gets a layout with empty key types. The size is taken with the pointer, so a str with a NUL
// inside is copied whole. A false return leaves the exception of the failed conversion set.
bool strings_of(PyObject* tuple, std::vector<std::string>* out) {
    if (tuple == Py_None) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(tuple, i), &size);
        if (s == nullptr) return false;
        out->emplace_back(s, static_cast<std::size_t>(size));
    }
    return true;
}

// PyTuple_SET_ITEM takes over the reference to s, so s is not released here. If a later item fails
// to decode, out drops the tuple with its unfilled slots still null, which tuple deallocation
// allows.
PyObject* tuple_of(const std::vector<std::string>& items) {
    PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), nullptr);
        if (s == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), s);
    }
    return out.release();
}

}  // namespace

PyObject* keyed_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 1 || !PyObject_TypeCheck(args[0], keyed_type())) {
            PyErr_Format(PyExc_TypeError, "dumps() takes a KeyedStreamStats, not %T", nargs == 1 ? args[0] : Py_None);
            return nullptr;
        }
        KeyedObject* self = as_keyed(args[0]);
        // The table may grow while this waits for a section: its size is
        // taken, and the bytes made, for one shape, and written only if the
        // section that writes them finds the same.
        keyed::KeyedLayout layout;
        PyRef out;
        const auto measure = [&] { return read_shape(self, 1); };
        const auto prepare = [&](const ReadShape&) {
            layout = keyed::KeyedLayout{};
            layout.n_values = self->n_values;
            std::size_t size = 0;
            {
                Locked section(self->lock);  // the types' text is read as is: no Python code runs
                if (!strings_of(self->key_types, &layout.key_types) || !strings_of(self->names, &layout.names) ||
                    !strings_of(self->key_names, &layout.key_names))
                    return false;
                size = keyed_state_bytes(self->table, layout);
            }
            if (self->order_free) return true;  // the size follows the records: bytes after the section
            out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            return static_cast<bool>(out);
        };
        std::vector<unsigned char> exact_bytes;
        const int threads = module_pool().get_threads();
        // A state holds counts up to 2**62 only (loads refuses more): a
        // record that went past it, by adds after merges to the cap, is
        // reported instead of written.
        std::int64_t over_key = -1;
        int over_column = 0;
        std::int64_t over_count = 0;
        const auto work = [&](const ReadShape& shape) {
            if (self->order_free) {
                // The keys sorted on the pool only where the section releases the interpreter lock.
                const keyed::KeyThreads pool{module_pool().run_tasks, worth_releasing(shape.amount) ? threads : 1};
                exact::encode_keyed_exact(self->table, self->exact_records, layout, exact_bytes, pool);
                return;
            }
            const std::int64_t n = shape.keys;
            for (int j = 0; j < self->n_values && n > 0 && over_key < 0; ++j) {
                const Agg* column = self->records->column(j);
                for (std::int64_t i = 0; i < n; ++i) {
                    if (column[i].count > kMaxMergedCount) {
                        over_key = i;
                        over_column = j;
                        over_count = column[i].count;
                        break;
                    }
                }
            }
            if (over_key < 0) {
                auto* bytes = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.get()));
                keyed::encode_keyed_state(self->table, self->records, layout, bytes);
            }
        };
        if (!run_prepared(self->lock, measure, prepare, work)) return nullptr;
        if (over_key >= 0) {
            PyErr_Format(PyExc_OverflowError,
                         "dumps: the record of key %lld in value column %d has a count above 2**62 (%lld), more than "
                         "a state holds",
                         static_cast<long long>(over_key), over_column, static_cast<long long>(over_count));
            return nullptr;
        }
        if (self->order_free) {
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(exact_bytes.data()),
                                             static_cast<Py_ssize_t>(exact_bytes.size()));
        }
        return out.release();
    });
}

PyObject* keyed_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "loads(data, type)");
            return nullptr;
        }
        HeldBuffer held;
        if (!held.acquire(args[0], PyBUF_SIMPLE)) return nullptr;
        keyed::KeyedLayout layout;
        bool order_free = false;
        std::unique_ptr<keyed::KeyTable> table;
        std::unique_ptr<keyed::RecordColumns> records;
        std::unique_ptr<keyed::ExactColumns> exact_records;
        std::string error;
        bool ok = false;
        {
            const auto* data = static_cast<const unsigned char*>(held.get().buf);
            const auto len = static_cast<std::size_t>(held.get().len);
            // The decoder reads some bytes twice (checked, then kept): bytes
            // cannot change meanwhile, any other buffer is copied once first.
            std::vector<unsigned char> copy;
            if (!PyBytes_CheckExact(args[0])) {
                copy.assign(data, data + len);
                data = copy.data();
            }
            // The kind picks the records' decoder; the plain one reports any other.
            StateHeader header;
            std::string ignored;
            order_free = read_state_header(data, len, &header, &ignored) && header.kind == StateKind::ExactKeyed;
            const auto decode = [&] {
                return order_free ? exact::decode_keyed_exact(data, len, &layout, &table, &exact_records, &error)
                                  : keyed::decode_keyed_state(data, len, &layout, &table, &records, &error);
            };
            const bool large = len >= (std::size_t{1} << 16);
            if (large) {
                PyThreadState* state = PyEval_SaveThread();
                try {
                    ok = decode();
                } catch (...) {
                    PyEval_RestoreThread(state);
                    throw;
                }
                PyEval_RestoreThread(state);
            } else {
                ok = decode();
            }
        }
        if (!ok) {
            raise_value(error);
            return nullptr;
        }
        PyRef names = PyRef::steal(layout.names.empty() ? Py_NewRef(Py_None) : tuple_of(layout.names));
        PyRef n_values = PyRef::steal(PyLong_FromLong(layout.n_values));
        if (!names || !n_values) return nullptr;
        PyRef made = PyRef::steal(PyObject_CallFunctionObjArgs(args[1], n_values.get(), names.get(), nullptr));
        if (!made) return nullptr;
        bool empty = PyObject_TypeCheck(made.get(), keyed_type()) &&
                     as_keyed(made.get())->n_values == layout.n_values &&
                     as_keyed(made.get())->order_free == order_free;
        PyRef types;
        if (empty && !layout.key_types.empty()) {
            types = PyRef::steal(tuple_of(layout.key_types));
            if (!types) return nullptr;
        }
        PyRef key_names;
        if (empty && !layout.key_names.empty()) {
            key_names = PyRef::steal(tuple_of(layout.key_names));
            if (!key_names) return nullptr;
        }
        if (empty) {
            // The type's code may have shared the object with a thread that
            // adds to it: empty is checked where the table goes in.
            KeyedObject* t = as_keyed(made.get());
            Locked section(t->lock);
            empty = t->table == nullptr;
            if (empty && types) {
                t->table = table.release();
                t->records = records.release();
                t->exact_records = exact_records.release();
                Py_SETREF(t->key_types, types.release());  // None before: its release runs no code
                ++t->generation;
            }
            if (empty && key_names) Py_SETREF(t->key_names, key_names.release());  // a tuple of str: no code runs
        }
        if (!empty) {
            PyErr_Format(PyExc_TypeError, "loads: the type made a %T, not an empty %sKeyTable of %d value columns",
                         made.get(), order_free ? "order-free " : "", layout.n_values);
            return nullptr;
        }
        return made.release();
    });
}

}  // namespace merovant
