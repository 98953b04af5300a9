// Refusal to pickle: __reduce__ and __setstate__ for both types. The types
// hold raw records whose only safe constructor is their own; object's
// __reduce_ex__ defers to this __reduce__, so pickle and copy refuse too.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vorizi/method.hpp"

namespace merovant {

// Adds __reduce__ and __setstate__ to the dictionary of `type` (made ready)
// as method descriptors, after placeholders for the regular methods so that
// those keep their place when they are installed. Failure raises
// RuntimeError "Unable to initialize pickling for <type>".
bool install_pickling(PyTypeObject* type, MethodTable regular) noexcept;

}  // namespace merovant
