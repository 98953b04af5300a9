// KeyTable's creation, release, add, look-up and merge.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/entry_point.hpp"
#include "common/fast_method.hpp"
#include "common/key_batch.hpp"
#include "common/pyref.hpp"
#include "core/dtype.hpp"
#include "core/element_load.hpp"
#include "core/keyed/keyed_feed.hpp"
#include "core/text.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

namespace {

using keyed::KeyOrder;
using keyed::MapStatus;

// A value column of a batch: a one-dimensional buffer of a real dtype.
struct ValueView {
    // Keeps the exporter's buffer, and with it the memory data points into, for as long as the
    // view lives. The fields below hold the batch's values once take has returned true.
    HeldBuffer held;
    Dtype dtype = Dtype::Float64;
    const char* data = nullptr;
    // In bytes, as data is a char pointer: a float64 array sliced with [::2] has stride 16, not 2.
    std::ptrdiff_t stride = 0;
    std::int64_t size = 0;

    bool take(PyObject* obj) {
        // The request allows strides and asks for the format but not for write access, so slices
        // and read-only arrays are taken as they are, without a copy.
        if (!held.acquire(obj, PyBUF_RECORDS_RO)) return false;
        const Py_buffer& b = held.get();
        if (b.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "values must be one-dimensional (ndim 1), got ndim %d", b.ndim);
            return false;
        }
        std::string message;
        if (!parse_dtype(b.format, static_cast<std::size_t>(b.itemsize), Accept::Real, "values", &dtype, &message)) {
            raise_value_error_latin1(message);
            return false;
        }
        size = buffer_extent(b);
        stride = buffer_stride(b);
        data = static_cast<const char*>(b.buf);
        return true;
    }
};

// Equality as Python sees it, so two separate tuples with the same type names match. A comparison
// that fails gives -1, which counts as unequal.
bool same_types(PyObject* a, PyObject* b) {
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    return eq > 0;
}

// The table's key types must be these (the friendly layer has widened
// either side first).
bool check_types(KeyedObject* self, PyObject* key_types) {
    // Checked before ensure_table, which reads key_types with the unchecked tuple macros and makes
    // one key column per entry.
    if (!PyTuple_Check(key_types) || PyTuple_GET_SIZE(key_types) < 1) {
        PyErr_SetString(PyExc_TypeError, "key types must be a non-empty tuple of str");
        return false;
    }
    // Another thread may have made the table first, of other types.
    if (self->table == nullptr && !ensure_table(self, key_types)) return false;
    // Compared even when ensure_table has just returned true: it also does so when another thread
    // made the table first, perhaps with other types.
    if (same_types(self->key_types, key_types)) return true;
    PyErr_Format(PyExc_TypeError, "keys of types %R do not match the table's %R", key_types, self->key_types);
    return false;
}

// To be called for a status other than Ok, and where Python's API may be used, so after the
// section that mapped the keys. Whatever is not TooManyKeys is reported as a code out of range, so
// a new status in MapStatus would need a branch of its own.
void raise_map_failure(const keyed::MapResult& r) {
    if (r.status == MapStatus::TooManyKeys) {
        raise_value("a KeyedStreamStats holds at most " + with_separators(keyed::kMaxKeys) +
                    " keys, and this would make more; nothing was added (split the keys over several tables, by a "
                    "hash of the key, say)");
    } else {
        raise_value("key code at position " + with_separators(static_cast<std::uint64_t>(r.row)) +
                    " is past the end of its categories; nothing was added");
    }
}

// What an add or a merge prepared for: the generations of the tables (a
// table made, dropped or retyped meanwhile is not the one checked).
struct Generations {
    // The generation goes up when a table is made, retyped, reset or filled by loads, but not when
    // an add appends keys.
    std::uint64_t mine = 0;
    std::uint64_t theirs = 0;
    Updates amount{0};
    // The amount is left out on purpose: growth by another thread's add does not make what was
    // checked wrong, while a new generation does. With generations 3 and 0 on both sides, amounts
    // of 100 and 200 still compare equal.
    bool operator==(const Generations& o) const noexcept { return mine == o.mine && theirs == o.theirs; }
};

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        int n_values = 0;
        PyObject* names = Py_None;
        static const char* kw[] = {"n_values", "names", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|O:KeyTable", const_cast<char**>(kw), &n_values, &names)) {
            return nullptr;
        }
        // With no value column there would be no records to keep, and add could not tell how many
        // columns to expect.
        if (n_values < 1) {
            PyErr_SetString(PyExc_ValueError, "a keyed table needs at least one value column");
            return nullptr;
        }
        // The length is compared with n_values, so ("a", "b") fits a table of 2 value columns and
        // is refused for one of 3. What the entries are is not looked at here.
        if (names != Py_None && (!PyTuple_Check(names) || PyTuple_GET_SIZE(names) != n_values)) {
            PyErr_SetString(PyExc_TypeError, "names must be None or a tuple of one name per value column");
            return nullptr;
        }
        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        KeyedObject* t = as_keyed(self.get());
        t->table = nullptr;
        t->records = nullptr;
        // The three object fields hold None rather than null, so the getters can hand them out and
        // Py_SETREF can replace them without a null check.
        t->key_types = Py_NewRef(Py_None);
        t->names = Py_NewRef(names);
        t->key_names = Py_NewRef(Py_None);
        t->n_values = n_values;
        t->generation = 0;
        // tp_alloc returns plain zeroed memory and runs no C++ constructor, so the lock is
        // constructed in place before anything can take it.
        new (&t->lock) ObjectLock();
        return self.release();
    });
}

void table_dealloc(PyObject* o) {
    KeyedObject* t = as_keyed(o);
    // Read before tp_free, after which o may not be touched. An instance of a heap type owns a
    // reference to its type, which is given back last because tp_free is still reached through the
    // type.
    PyTypeObject* type = Py_TYPE(o);
    // Both are null for a table that has had no keys or was reset; delete accepts that.
    delete t->table;
    delete t->records;
    Py_CLEAR(t->key_types);
    Py_CLEAR(t->names);
    Py_CLEAR(t->key_names);
    type->tp_free(o);
    Py_DECREF(type);
}

Py_ssize_t table_len(PyObject* o) {
    KeyedObject* t = as_keyed(o);
    // Without the section another thread's _reset could delete the table between the null test and
    // the call of size.
    Locked section(t->lock);
    return t->table == nullptr ? 0 : static_cast<Py_ssize_t>(t->table->size());
}

// _add(key_types, columns, values, skipna): the keys of every row mapped
// (new ones appended), then each value column into its records; nothing
// changes on an error.
PyObject* table_add(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        if (nargs != 4 || !PyTuple_Check(args[2])) {
            PyErr_SetString(PyExc_TypeError, "_add(key_types, columns, values, skipna)");
            return nullptr;
        }
        // This may run the object's own __bool__, which can raise or call back into the table, so
        // it is settled before any section is entered.
        const int skipna = PyObject_IsTrue(args[3]);
        if (skipna < 0) return nullptr;
        KeyBatch batch;
        if (!batch.take(args[1])) return nullptr;
        const std::int64_t n = batch.rows();
        // rows() answers with a negative number when the key columns disagree; past this check n
        // can be used as a size.
        if (n < 0) {
            PyErr_SetString(PyExc_ValueError, "the key columns differ in length");
            return nullptr;
        }
        const Py_ssize_t k = PyTuple_GET_SIZE(args[2]);
        if (k != self->n_values) {
            PyErr_Format(PyExc_ValueError, "expected %d value columns, got %zd", self->n_values, k);
            return nullptr;
        }
        // Made at its full size at once, so each view is filled where it stays and the held
        // buffers are not moved. They are released when the call ends, after the section that
        // reads them.
        std::vector<ValueView> values(static_cast<std::size_t>(k));
        for (Py_ssize_t j = 0; j < k; ++j) {
            if (!values[static_cast<std::size_t>(j)].take(PyTuple_GET_ITEM(args[2], j))) return nullptr;
            // Checked for each column before the table is touched: the feed loops below run to n
            // for all columns and would read past the end of a shorter one.
            if (values[static_cast<std::size_t>(j)].size != n) {
                raise_value("keys and values must have the same length (" +
                            with_separators(static_cast<std::uint64_t>(n)) + " and " +
                            with_separators(static_cast<std::uint64_t>(values[static_cast<std::size_t>(j)].size)) +
                            ")");
                return nullptr;
            }
        }
        // One dictionary chunk without a mask (a pandas Categorical, say):
        // the key of each code is found once, and rows go by their codes.
        const keyed::KeyChunk* coded = nullptr;
        if (batch.columns().size() == 1 && batch.columns()[0].size() == 1) {
            const keyed::KeyChunk& c = batch.columns()[0][0];
            if (c.kind == keyed::ChunkKind::Dict && c.missing == nullptr && c.int_type != keyed::IntType::Bool)
                coded = &c;
        }
        // One slot per dictionary entry and one more for the missing code. With 3 categories there
        // are 4 slots, and with 2 value columns slot_records holds 8 records, those of column 1
        // from position 4 on. Without a dictionary slots is 0 and the vectors stay empty.
        const std::size_t slots = coded != nullptr ? static_cast<std::size_t>(coded->dictionary->length) + 1 : 0;
        std::vector<std::int32_t> code_keys(slots);
        std::vector<Agg> slot_records(slots * values.size());
        std::vector<std::int32_t> sorted_keys(slots);
        // The key index of each row, left uninitialised because map fills it. A dictionary batch
        // normally needs none and gets one element as a placeholder; the real size is allocated
        // below if its codes turn out to share keys.
        std::unique_ptr<std::int32_t[]> index(
            new std::int32_t[coded != nullptr || n == 0 ? 1 : static_cast<std::size_t>(n)]);
        // Several value columns of one dtype go row by row (keyed_feed.hpp).
        bool one_dtype = values.size() > 1;
        // Two float64 columns go row by row; a float64 and an int32 column go one after the other,
        // as does a single column, for which the flag starts out false.
        for (const ValueView& v : values) one_dtype = one_dtype && v.dtype == values[0].dtype;
        std::vector<Agg*> records(values.size());
        std::vector<const char*> bases(values.size());
        std::vector<std::ptrdiff_t> strides(values.size());
        const int threads = module_pool().get_threads();
        keyed::MapResult result{MapStatus::Ok, 0};
        // Failures inside work are noted in result and no_memory and raised after run_prepared,
        // since the section may have released the interpreter lock and no exception can be set
        // there.
        bool no_memory = false;
        const auto measure = [&] { return Generations{self->generation, 0, Updates{n}}; };
        // The table's types are set by its first batch, once that has checked out.
        const auto prepare = [&](const Generations&) {
            if (!check_types(self, args[0])) return false;
            // The mapping goes through the batch's and the table's columns side by side, so their
            // numbers have to agree before it starts.
            if (static_cast<int>(batch.columns().size()) != self->table->columns()) {
                PyErr_SetString(PyExc_ValueError, "the number of key columns differs from the table's");
                return false;
            }
            return true;
        };
        const auto work = [&](const Generations&) {
            keyed::KeyTable& table = *self->table;
            // The number of keys to go back to if memory runs out part way.
            const std::int64_t before = table.size();
            try {
                const keyed::KeyThreads pool{module_pool().run_tasks, threads};
                // The true lets map append keys it has not seen, where _find passes false. A
                // dictionary batch is mapped per code instead: code_keys[s] becomes the key index
                // of slot s, and the rows are not looked up one by one.
                result = coded != nullptr ? table.map_dictionary(*coded, code_keys.data())
                                          : table.map(batch.columns(), n, index.get(), true, &pool);
                if (result.status != MapStatus::Ok) return;
                // Every key needs a record in each value column before the feed, which writes by
                // key index without growing anything.
                self->records->resize(table.size());
            } catch (const std::bad_alloc&) {
                // The keys may already be in when the records fail to grow. If a table of 10 keys
                // gained 3 and the resize to 13 threw, the table goes back to 10, so that no key
                // is left without a record.
                table.truncate(before);
                no_memory = true;
                return;
            }
            const std::int64_t n_keys = table.size();
            // The records fed: the table's, or the slots of the codes (see CodeSlot).
            const auto column = [&](std::size_t j) {
                // coded is looked at on each call, not when the lambda is made: once the code
                // below sets it to null, the same feed writes to the table's records instead of
                // the slots.
                return coded == nullptr ? self->records->column(static_cast<int>(j)) : slot_records.data() + j * slots;
            };
            // ids turns a row number into a position among n_records records. per_row says that
            // the positions also lie in index as plain int32, which the pool's loop needs.
            const auto feed = [&](const auto& ids, std::int64_t n_records, bool per_row) {
                if (one_dtype) {
                    for (std::size_t j = 0; j < values.size(); ++j) {
                        // The record pointers are fetched here, after the resize, which may have
                        // moved the columns.
                        records[j] = column(j);
                        bases[j] = values[j].data;
                        strides[j] = values[j].stride;
                    }
                    // The dtype is resolved once, outside the row loop, so the loop is compiled
                    // for one element type and does not branch on it per value.
                    visit_dtype(values[0].dtype, [&]<typename E>() {
                        keyed::feed_rows<E>(records.data(), static_cast<int>(values.size()), ids, bases.data(),
                                            strides.data(), n, skipna != 0);
                    });
                    return;
                }
                for (std::size_t j = 0; j < values.size(); ++j) {
                    const ValueView& v = values[j];
                    Agg* aggs = column(j);
                    // The pool's loop takes float64 values and an int32 index array, and has no
                    // argument for skipping NaN. Other dtypes, skipna and slots computed from
                    // codes go through feed_column below.
                    if (per_row && v.dtype == Dtype::Float64 && !skipna) {
                        // The grouped table's loop on the pool: the bits of one thread.
                        module_pool().add_pairs_int32(aggs, n_records, reinterpret_cast<const char*>(index.get()), 4,
                                                      v.data, v.stride, n, threads);
                        continue;
                    }
                    visit_dtype(v.dtype, [&]<typename E>() {
                        keyed::feed_column<E>(aggs, n_records, ids, v.data, v.stride, n, skipna != 0);
                    });
                }
            };
            if (coded != nullptr) {
                // Slots stand for their keys only when no two share one (an
                // Arrow dictionary may repeat a value, or hold a null beside
                // the missing code): else the rows go by key index after all.
                std::copy(code_keys.begin(), code_keys.end(), sorted_keys.begin());
                // A sorted copy brings equal keys next to each other, while code_keys keeps its
                // order, as it is looked up by slot. For code_keys {4, 7, 4, -1} the copy becomes
                // {-1, 4, 4, 7}: the two 4s are found, and negative entries, which stand for no
                // key, are not compared.
                std::sort(sorted_keys.begin(), sorted_keys.end());
                bool shared = false;
                for (std::size_t k = 1; k < slots; ++k)
                    shared |= sorted_keys[k] >= 0 && sorted_keys[k] == sorted_keys[k - 1];
                // With a shared key both slots would start from the same record and be written
                // back one after the other, so the second would wipe out the rows fed to the
                // first.
                if (shared) {
                    try {
                        index.reset(new std::int32_t[static_cast<std::size_t>(n > 0 ? n : 1)]);
                    } catch (const std::bad_alloc&) {
                        // Here the records have grown too, so keys and records are both cut back
                        // to the earlier size. No value has been fed yet, so nothing else needs
                        // undoing.
                        table.truncate(before);
                        self->records->resize(before);
                        no_memory = true;
                        return;
                    }
                    keyed::visit_code_type(coded->int_type, [&]<typename C>() {
                        // Row to slot to key: with code_keys {4, 7, 4}, rows in slots 0, 2 and 1
                        // get the indices 4, 4 and 7.
                        const keyed::CodeSlot<C> slot{coded->data, coded->stride};
                        for (std::int64_t i = 0; i < n; ++i)
                            index[static_cast<std::size_t>(i)] = code_keys[static_cast<std::size_t>(slot(i))];
                    });
                    // From here on the batch counts as an ordinary one: column() gives the table's
                    // records, and the branch below feeds by row index.
                    coded = nullptr;
                }
            }
            if (coded == nullptr) {
                feed(keyed::RowIndex{index.get()}, n_keys, true);
                return;
            }
            // The keys' records into the slots of their codes, fed, and back.
            const auto move = [&](bool in) {
                // Copies whole records, without merging: each slot starts from what its key has so
                // far, so the rows are folded onto it in the same order as if they went straight
                // to the table.
                for (std::size_t j = 0; j < values.size(); ++j) {
                    Agg* table_records = self->records->column(static_cast<int>(j));
                    Agg* slot = slot_records.data() + j * slots;
                    for (std::size_t k = 0; k < slots; ++k) {
                        // A slot without a key has no record to load, and a negative index must
                        // not reach the table's columns.
                        if (code_keys[k] < 0) continue;
                        if (in) {
                            slot[k] = table_records[code_keys[k]];
                        } else {
                            table_records[code_keys[k]] = slot[k];
                        }
                    }
                }
            };
            // The order matters: load, feed, store. Feeding first would have the load overwrite
            // the new rows, and without the store the table would not change.
            move(true);
            keyed::visit_code_type(coded->int_type, [&]<typename C>() {
                // per_row is false because index is only a placeholder here; the slot comes from
                // each row's code.
                feed(keyed::CodeSlot<C>{coded->data, coded->stride}, static_cast<std::int64_t>(slots), false);
            });
            move(false);
        };
        // False means that an exception is already set, such as a type mismatch found by prepare.
        // The flags are read after it, as they say something only once work has run.
        if (!run_prepared(self->lock, measure, prepare, work)) return nullptr;
        if (no_memory) return PyErr_NoMemory();
        if (result.status != MapStatus::Ok) {
            raise_map_failure(result);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// _find(key_types, columns): the index of each row's key, or -1, as a list
// (short look-ups: `in` and result()).
PyObject* table_find(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "_find(key_types, columns)");
            return nullptr;
        }
        KeyBatch batch;
        if (!batch.take(args[1])) return nullptr;
        const std::int64_t n = batch.rows();
        if (n < 0) {
            PyErr_SetString(PyExc_ValueError, "the key columns differ in length");
            return nullptr;
        }
        // Filled with -1 first, so a table without keys, with other key types or with another
        // number of columns answers "not found" for every row instead of raising.
        std::vector<std::int32_t> index(static_cast<std::size_t>(n), -1);
        {
            Locked section(self->lock);
            if (self->table != nullptr && same_types(self->key_types, args[0]) &&
                static_cast<int>(batch.columns().size()) == self->table->columns()) {
                // With false no key is appended, so a look-up leaves the table's size and its
                // records as they were.
                self->table->map(batch.columns(), n, index.data(), false);
            }
        }
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        for (std::int64_t i = 0; i < n; ++i) {
            PyObject* v = PyLong_FromLong(index[static_cast<std::size_t>(i)]);
            if (v == nullptr) return nullptr;
            // The list takes over the reference to v, so it is not released here; on an early
            // return the list frees the items already placed.
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
        }
        return out.release();
    });
}

// _merge(other): the other's keys aligned by value (new ones appended in
// its order), records combined pairwise.
PyObject* table_merge(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        if (nargs != 1 || !PyObject_TypeCheck(args[0], keyed_type())) {
            PyErr_Format(PyExc_TypeError, "merge() takes a KeyedStreamStats, not %T", nargs == 1 ? args[0] : Py_None);
            return nullptr;
        }
        KeyedObject* other = as_keyed(args[0]);
        // Read without a section: n_values is set when the table is created and the methods here
        // do not change it.
        if (other->n_values != self->n_values) {
            PyErr_Format(PyExc_ValueError, "cannot merge a table of %d value columns into one of %d", other->n_values,
                         self->n_values);
            return nullptr;
        }
        // Both tables may grow (or be dropped) while this one waits for the
        // other's section: what is checked here is checked again there by
        // generation, and the other's keys are counted there.
        const auto measure = [&] {
            // The work is counted in records: 1000 keys with 3 value columns make 3000 updates. It
            // feeds the decision in work whether the pool is used.
            const std::int64_t keys = other->table == nullptr ? 0 : other->table->size();
            return Generations{self->generation, other->generation, Updates{keys * self->n_values}};
        };
        const auto prepare = [&](const Generations&) {
            if (other->table == nullptr) return true;  // nothing to merge: not even the key types
            // The friendly layer has checked the key types and widened ours
            // to take theirs; only the form of the keys must agree here.
            if (self->table == nullptr) return ensure_table(self, other->key_types);
            // Only text against number matters: int32 and int64 columns agree in form, as do str
            // and bytes, while int64 and str do not. The comparison stops at the first column that
            // differs.
            bool same_form = self->table->columns() == other->table->columns();
            for (int c = 0; same_form && c < self->table->columns(); ++c) {
                same_form = self->table->column(c).text() == other->table->column(c).text();
            }
            if (same_form) return true;
            PyErr_Format(PyExc_TypeError, "cannot merge a table with keys of types %R into one with keys of types %R",
                         other->key_types, self->key_types);
            return false;
        };
        std::vector<std::int32_t> index;
        bool overflow = false;
        bool no_memory = false;
        keyed::MapResult result{MapStatus::Ok, 0};
        const int threads = module_pool().get_threads();
        const auto work = [&](const Generations& shape) {
            if (other->table == nullptr) return;
            // The pool only where the section releases the interpreter lock.
            const keyed::KeyThreads pool{module_pool().run_tasks, worth_releasing(shape.amount) ? threads : 1};
            keyed::KeyTable& table = *self->table;
            // Counted again inside the section, as the other table may have gained keys since
            // measure ran; index has to cover all of them.
            const std::int64_t n = other->table->size();
            const std::int64_t before = table.size();
            try {
                index.resize(static_cast<std::size_t>(n));
                // index[i] becomes this table's number for the other's key i. If this table holds
                // a, b and the other b, c, index is {1, 2} and the table grows to 3 keys.
                result = table.map_table(*other->table, index.data(), &pool);
                if (result.status != MapStatus::Ok) return;
                // Gives the appended keys records too, so that the check and the merge below can
                // treat new and old keys alike.
                self->records->resize(table.size());
            } catch (const std::bad_alloc&) {
                table.truncate(before);
                no_memory = true;
                return;
            }
            // Each of their keys goes to a key of its own: ranges of them
            // merge side by side, each record in the one order of the fold.
            for (int j = 0; j < self->n_values && !overflow; ++j) {
                const Agg* theirs = other->records->column(j);
                const Agg* mine = self->records->column(j);
                // Every column is checked before any record is changed, because a merged record
                // cannot be split again. The range function returns the first row that does not
                // fit, or hi if all do, so a result below n means overflow. Counts of 2**62 - 1
                // and 2, for example, are too much together.
                overflow = find_first_in_ranges(pool.run, pool.threads, n, [&](std::int64_t lo, std::int64_t hi) {
                               for (std::int64_t i = lo; i < hi; ++i) {
                                   if (!agg_merge_fits(mine[index[static_cast<std::size_t>(i)]], theirs[i])) return i;
                               }
                               return hi;
                           }) < n;
            }
            if (overflow) {
                // The keys appended for this merge go away again, and their records with them; the
                // older records have not been written yet.
                table.truncate(before);
                self->records->resize(before);
                return;
            }
            // Reached only when each pair in each column fits, so this pass has no failure to
            // handle and the merge is not left half done.
            for (int j = 0; j < self->n_values; ++j) {
                const Agg* theirs = other->records->column(j);
                Agg* mine = self->records->column(j);
                for_each_range(pool.run, pool.threads, n, [&](std::int64_t lo, std::int64_t hi) {
                    for (std::int64_t i = lo; i < hi; ++i)
                        agg_merge(mine[index[static_cast<std::size_t>(i)]], theirs[i]);
                });
            }
        };
        if (!run_prepared(self->lock, other->lock, measure, prepare, work)) return nullptr;
        if (no_memory) return PyErr_NoMemory();
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "merge would make a count exceed 2**62 values; nothing was merged");
            return nullptr;
        }
        if (result.status != MapStatus::Ok) {
            raise_map_failure(result);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// _retag(key_types): the same keys read as other (wider) types.
PyObject* table_retag(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        KeyedObject* self = as_keyed(o);
        // A lambda, so that args[0] is not read until nargs and the tuple check have passed in the
        // condition below, and so that the same test can be repeated under the lock.
        const auto fits = [&] { return self->table != nullptr && PyTuple_GET_SIZE(args[0]) == self->table->columns(); };
        if (nargs != 1 || !PyTuple_Check(args[0]) || !fits()) {
            PyErr_SetString(PyExc_TypeError, "_retag(key_types) on a table with keys");
            return nullptr;
        }
        // The type names are parsed before the section, since order_of_type may set an exception;
        // inside it a refusal is kept as a message and raised afterwards.
        std::vector<KeyOrder> orders(static_cast<std::size_t>(PyTuple_GET_SIZE(args[0])));
        for (std::size_t c = 0; c < orders.size(); ++c) {
            if (!order_of_type(PyTuple_GET_ITEM(args[0], static_cast<Py_ssize_t>(c)), &orders[c])) return nullptr;
        }
        const char* refused = nullptr;
        {
            // The table checked above may have been dropped or remade while this waits.
            Locked section(self->lock);
            if (!fits()) {
                refused = "_retag(key_types) on a table with keys";
            } else {
                // All columns are checked before the first one is changed, so a refusal at the
                // last column leaves the earlier ones as they were. Going from "int32" to "int64"
                // passes, "int32" to "str" is refused.
                for (int c = 0; c < self->table->columns() && refused == nullptr; ++c) {
                    if ((orders[static_cast<std::size_t>(c)] == KeyOrder::Text) != self->table->column(c).text())
                        refused = "_retag cannot turn text keys into numbers or back";
                }
            }
            if (refused == nullptr) {
                for (int c = 0; c < self->table->columns(); ++c)
                    self->table->set_order(c, orders[static_cast<std::size_t>(c)]);
                Py_SETREF(self->key_types, Py_NewRef(args[0]));  // a tuple of str: its release runs no code
                // Tells an add or a merge that was prepared against the old types that its checks
                // no longer hold.
                ++self->generation;
            }
        }
        if (refused != nullptr) {
            PyErr_SetString(PyExc_TypeError, refused);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// _reset(): back to a table without keys (the value columns stay).
PyObject* table_reset(PyObject* o, PyObject*) {
    KeyedObject* self = as_keyed(o);
    keyed::KeyTable* table = nullptr;
    keyed::RecordColumns* records = nullptr;
    PyObject* key_types = nullptr;
    {
        Locked section(self->lock);
        // The table is only unhooked under the lock: the three fields change together, and another
        // thread then sees a table without keys, which the next add can fill with keys of other
        // types.
        table = std::exchange(self->table, nullptr);
        records = std::exchange(self->records, nullptr);
        key_types = std::exchange(self->key_types, Py_NewRef(Py_None));
        // An add or merge that prepared for the dropped table finds another generation and does
        // not take its checks as still valid.
        ++self->generation;
    }
    // Freed after the section, so that other threads do not wait while a large table is torn down.
    // Nobody else can reach these pointers by now.
    delete table;
    delete records;
    Py_DECREF(key_types);
    Py_RETURN_NONE;
}

PyObject* table_memory(PyObject* o, PyObject*) {
    KeyedObject* self = as_keyed(o);
    Locked section(self->lock);
    // Counts the object itself, the keys and the records; the small tuples of types and names are
    // left out.
    std::size_t bytes = sizeof(KeyedObject);
    if (self->table != nullptr) bytes += self->table->memory_bytes() + self->records->memory_bytes();
    return PyLong_FromSize_t(bytes);
}

// The tuple is replaced as a whole by a retag or a reset, not edited, so one handed out earlier
// keeps its contents.
PyObject* get_key_types(PyObject* o, void*) { return Py_NewRef(as_keyed(o)->key_types); }
PyObject* get_names(PyObject* o, void*) { return Py_NewRef(as_keyed(o)->names); }
PyObject* get_n_values(PyObject* o, void*) { return PyLong_FromLong(as_keyed(o)->n_values); }
PyObject* get_key_names(PyObject* o, void*) { return Py_NewRef(as_keyed(o)->key_names); }

// The Python layer checks the names against the keys; here only their form.
int set_key_names(PyObject* o, PyObject* value, void*) {
    // value is null when the attribute is deleted, which is refused like a wrong type. An empty
    // tuple is refused as well: None is the way to say that there are no names.
    bool ok = value != nullptr && (value == Py_None || (PyTuple_Check(value) && PyTuple_GET_SIZE(value) > 0));
    for (Py_ssize_t i = 0; ok && value != Py_None && i < PyTuple_GET_SIZE(value); ++i)
        ok = PyUnicode_Check(PyTuple_GET_ITEM(value, i));
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "_key_names must be None or a non-empty tuple of str");
        return -1;
    }
    // The new reference is taken before the old one is dropped, so setting the same tuple again is
    // harmless.
    Py_SETREF(as_keyed(o)->key_names, Py_NewRef(value));
    return 0;
}

// The part of each text before "--" is the signature that Python's inspect reads, so it has to
// follow the arguments the function takes. Python stops at the null entry, which must stay last.
PyMethodDef methods[] = {
    fast_method<table_add>(
        "_add", "_add($self, key_types, columns, values, skipna, /)\n--\n\nAdds a batch of described columns."),
    fast_method<table_find>("_find", "_find($self, key_types, columns, /)\n--\n\nThe index of each row's key, or -1."),
    fast_method<table_merge>("_merge", "_merge($self, other, /)\n--\n\nFolds another table in, keys aligned by value."),
    fast_method<table_retag>("_retag", "_retag($self, key_types, /)\n--\n\nReads the keys as other integer types."),
    fast_method<keyed_keys>("_keys", "_keys($self, column, /)\n--\n\nOne key column's keys in index order."),
    fast_method<keyed_order>("_order", "_order($self, /)\n--\n\nThe key indices in key order."),
    fast_method<keyed_text_keys>("_text_keys",
                                 "_text_keys($self, column, order, /)\n--\n\nA text key column as (offsets, "
                                 "bytes, missing) arrays, in index order or in order."),
    fast_method<keyed_stats>("_stats",
                             "_stats($self, ddof=0, order=None, /)\n--\n\nThe seven statistics, shape (keys, value "
                             "columns), row i for key order[i] with an order."),
    {"_reset", table_reset, METH_NOARGS, "_reset($self, /)\n--\n\nDrops every key and record."},
    {"_memory", table_memory, METH_NOARGS,
     "_memory($self, /)\n--\n\nBytes held by the keys, the hash table and the records."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the first three read-only from Python; _key_names is the one attribute
// that can be assigned.
PyGetSetDef getset[] = {
    {"_key_types", get_key_types, nullptr, "The key columns' types (None before the first keys).", nullptr},
    {"_names", get_names, nullptr, "The value columns' names, or None.", nullptr},
    {"_n_values", get_n_values, nullptr, "The number of value columns.", nullptr},
    {"_key_names", get_key_names, set_key_names, "The key columns' names, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// sq_length also decides the truth value, as no bool slot is given: a table without keys is false
// in an if.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(table_len)},
    {Py_tp_doc, const_cast<char*>("KeyTable(n_values, names=None)\n--\n\n"
                                  "Statistics per distinct key, the keys numbered by first appearance.")},
    {0, nullptr},
};

}  // namespace

// Outside the unnamed namespace because module.cpp declares it extern and creates the type from
// it. BASETYPE allows subclasses, which is why arguments are tested with PyObject_TypeCheck and
// not for the exact type.
PyType_Spec keyed_type_spec = {
    .name = "merovant._keyed.KeyTable",
    .basicsize = sizeof(KeyedObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = slots,
};

bool order_of_type(PyObject* name, KeyOrder* out) noexcept {
    // Two cases give null: name is not a str, with no exception set yet, or it has no UTF-8 form,
    // where the error already raised is kept.
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (s == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a key type must be a str");
        return false;
    }
    // Sorts type names into four kinds of key order. Names are matched in full except the time
    // types, which are matched up to the bracket: "datetime64[ns]" gives Time, while a bare
    // "datetime64" is unknown. "bool" goes with the unsigned integers.
    if (std::strcmp(s, "str") == 0 || std::strcmp(s, "bytes") == 0) {
        *out = KeyOrder::Text;
    } else if (std::strncmp(s, "datetime64[", 11) == 0 || std::strncmp(s, "timedelta64[", 12) == 0) {
        *out = KeyOrder::Time;
    } else if (std::strcmp(s, "bool") == 0 || std::strcmp(s, "uint8") == 0 || std::strcmp(s, "uint16") == 0 ||
               std::strcmp(s, "uint32") == 0 || std::strcmp(s, "uint64") == 0) {
        *out = KeyOrder::Unsigned;
    } else if (std::strcmp(s, "int8") == 0 || std::strcmp(s, "int16") == 0 || std::strcmp(s, "int32") == 0 ||
               std::strcmp(s, "int64") == 0) {
        *out = KeyOrder::Signed;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown key type %R", name);
        return false;
    }
    return true;
}

// Expects key_types to be a tuple, as its callers have made sure. True means that the table exists
// afterwards, not that it has these types.
bool ensure_table(KeyedObject* self, PyObject* key_types) {
    std::vector<KeyOrder> orders(static_cast<std::size_t>(PyTuple_GET_SIZE(key_types)));
    for (std::size_t c = 0; c < orders.size(); ++c) {
        if (!order_of_type(PyTuple_GET_ITEM(key_types, static_cast<Py_ssize_t>(c)), &orders[c])) return false;
    }
    // Both parts are built before the lock is taken, so running out of memory leaves the object
    // untouched. If another thread was first, the unique_ptrs free them on return.
    auto table = std::make_unique<keyed::KeyTable>(orders);
    auto records = std::make_unique<keyed::RecordColumns>(self->n_values);
    Locked section(self->lock);
    if (self->table != nullptr) return true;  // made by another thread while this one waited
    // Table, records and types are set in one section, so a thread that holds the lock does not
    // see a table without its records or types.
    self->table = table.release();
    self->records = records.release();
    Py_SETREF(self->key_types, Py_NewRef(key_types));  // None before: its release runs no code
    ++self->generation;
    return true;
}

// The text goes through a C string, so it ends at the first NUL byte, and Python reads it as
// UTF-8.
void raise_value(const std::string& text) noexcept { PyErr_SetString(PyExc_ValueError, text.c_str()); }

}  // namespace merovant
