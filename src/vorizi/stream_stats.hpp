// CyStreamStats: the type and its methods (the object struct: common/objects.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/objects.hpp"
#include "vorizi/method.hpp"

namespace merovant {

extern PyTypeObject StreamStatsType;

// The regular methods, in their order in the type's dictionary.
MethodTable stream_methods() noexcept;

}  // namespace merovant
