// CyStreamStats: one stream's record and its methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accumulator.hpp"
#include "method.hpp"
#include "object_lock.hpp"

namespace merovant {

struct StreamStatsObject {
    PyObject_HEAD
    Agg _a;
    ObjectLock _lock;  // see object_lock.hpp
};

extern PyTypeObject StreamStatsType;

// The regular methods, in their order in the type's dictionary.
MethodTable stream_methods() noexcept;

}  // namespace merovant
