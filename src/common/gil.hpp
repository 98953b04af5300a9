// Scoped release of the interpreter lock, around pure record arithmetic only:
// nothing inside such a scope may touch a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace merovant
