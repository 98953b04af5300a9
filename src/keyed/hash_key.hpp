// The process's key of the key hash, set at the module's start, and the
// test-only view of how a table's keys spread over it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

// Sets the key from MEROVANT_HASH_SEED (an integer fixes it, for tests and
// debugging) or else from the system's randomness; false with an exception
// set if the variable is malformed or the randomness cannot be read.
bool keyed_init_hash_key() noexcept;

// _hash_spread(table): (keys per part, the most keys sharing the top 32 bits
// of their hash); (None, 0) for a table without keys.
PyObject* keyed_hash_spread(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace merovant
