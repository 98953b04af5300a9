// merovant._keyed.KeyTable: the key table and its records as one Python
// object, and what the module's files share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "common/object_lock.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/keyed/key_table.hpp"
#include "core/keyed/keyed_records.hpp"

namespace merovant {

// The table grows in sections that release the interpreter lock (a large
// add or merge), so its key count and records are read only inside a section
// of `lock`. A call that sizes something from them first (a read-out's
// arrays, a state's bytes) goes through run_prepared, which reads them again
// in the section that fills it.
struct KeyedObject {
    PyObject_HEAD
    keyed::KeyTable* table;  // null until the first keys arrive (their types are not known before)
    keyed::RecordColumns* records;
    PyObject* key_types;     // a tuple of type names (str), or None with the table
    PyObject* names;         // the value columns' names: a tuple of str, or None
    PyObject* key_names;     // the key columns' names: a tuple of str, or None
    int n_values;
    // Counts the tables made, dropped or retyped (with key_types): a call
    // prepared for one generation finds out, in its section, that another
    // came. Changed only inside a Locked section, so that it is read with
    // the interpreter lock alone; the key count of one generation only grows,
    // its first keys never change.
    std::uint64_t generation;
    ObjectLock lock;
};

// A read-out's view of a table: its generation and key count, and the
// records it copies (`per_key` a key).
struct ReadShape {
    std::uint64_t generation = 0;
    std::int64_t keys = 0;
    Copies amount{0};
    bool operator==(const ReadShape& o) const noexcept { return generation == o.generation && keys == o.keys; }
};

// Read inside a section of self's lock.
inline ReadShape read_shape(const KeyedObject* self, std::int64_t per_key) noexcept {
    const std::int64_t keys = self->table == nullptr ? 0 : self->table->size();
    return ReadShape{self->generation, keys, Copies{keys * per_key}};
}

inline KeyedObject* as_keyed(PyObject* o) noexcept { return reinterpret_cast<KeyedObject*>(o); }

// The type, set at module execution.
PyTypeObject* keyed_type() noexcept;

// The ordering of a key type's values ("int64", "uint8", "bool",
// "datetime64[ns]", "str", ...); false with ValueError set for an unknown one.
bool order_of_type(PyObject* name, keyed::KeyOrder* out) noexcept;

// Makes the table for the key types (a tuple of str); false with an
// exception set.
bool ensure_table(KeyedObject* self, PyObject* key_types);

// Methods, as METH_FASTCALL passes them (readout.cpp, state.cpp).
PyObject* keyed_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_text_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
bool keyed_import_numpy() noexcept;

// Arrow PyCapsule columns without pyarrow (arrow_import.cpp).
bool keyed_init_arrow(PyObject* module) noexcept;
PyObject* keyed_arrow_column(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_arrow_check(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// Raises ValueError with a std::string message.
void raise_value(const std::string& text) noexcept;

}  // namespace merovant
