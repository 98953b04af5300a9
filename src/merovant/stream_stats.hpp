// CyStreamStats: one stream's record and its methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accumulator.hpp"
#include "object_lock.hpp"

namespace merovant {

struct StreamStatsObject {
    PyObject_HEAD
    Agg _a;
    ObjectLock _lock;  // see object_lock.hpp
};

extern PyTypeObject StreamStatsType;

// Regular method names in order, and their installation (after the type is
// ready and the module initialised).
extern const char* const kStreamMethodNames[];
extern const Py_ssize_t kStreamMethodCount;
bool install_stream_methods() noexcept;

}  // namespace merovant
