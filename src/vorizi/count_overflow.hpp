// The refusal of a merge whose count would not fit in signed 64 bits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

// Only merges get there (a count doubles with each s.merge(s)); see
// kMaxMergedCount. Returns null for the caller.
inline PyObject* raise_count_overflow() noexcept {
    PyErr_SetString(PyExc_OverflowError, "merge would make a count exceed 2**62 values; nothing was merged");
    return nullptr;
}

}  // namespace merovant
