// merovant._keyed.KeyTable: the key table and its records as one Python
// object, and what the module's files share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "common/object_lock.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/keyed/key_table.hpp"
#include "core/keyed/keyed_records.hpp"

namespace merovant {

struct KeyedObject {
    PyObject_HEAD
    keyed::KeyTable* table;  // null until the first keys arrive (their types are not known before)
    keyed::RecordColumns* records;
    PyObject* key_types;     // a tuple of type names (str), or None with the table
    PyObject* names;         // the value columns' names: a tuple of str, or None
    int n_values;
    ObjectLock lock;
};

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
PyObject* keyed_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* keyed_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
bool keyed_import_numpy() noexcept;

// Arrow PyCapsule columns without pyarrow (arrow_import.cpp).
bool keyed_init_arrow(PyObject* module) noexcept;
PyObject* keyed_arrow_column(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// Raises ValueError with a std::string message.
void raise_value(const std::string& text) noexcept;

}  // namespace merovant
