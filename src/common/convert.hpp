// Conversion of single Python objects: to a double (float() semantics, with
// fast paths), to a signed 32-bit integer, and a group id to signed 64-bit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace merovant {

// Everything but an exact float. Returns false with an exception set.
bool to_double_slow(PyObject* o, double* out);

// An object to a double as float(o) would give it. Returns false with an
// exception set. Exact floats are taken inline: they are the common item.
inline bool to_double(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return to_double_slow(o, out);
}

// An int (or its __int__) to a signed 32-bit integer. Returns false with an
// exception set.
bool to_int32(PyObject* o, std::int32_t* out);

// int(o) brought to signed 64-bit, for group ids of the general path. Returns
// false with an exception set (int()'s own, or OverflowError).
bool to_group_id(PyObject* o, std::int64_t* out);

}  // namespace merovant
