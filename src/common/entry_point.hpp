// The boundary between the interpreter and the C++ behind it. Every function
// the interpreter calls runs its body through guarded(), the one place where
// C++ exceptions are caught: out of memory becomes MemoryError, anything else
// SystemError, and none ever unwinds into the interpreter (which would end in
// std::terminate). Owned references and buffers are given back by their
// destructors on the way out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <new>
#include <type_traits>

namespace merovant {

namespace entry_detail {

inline void raise_from_cxx_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "merovant._vorizi: out of memory");
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "merovant._vorizi: unexpected C++ exception");
    }
}

// The interpreter's rule for a result: null exactly when an exception is set.
inline bool keeps_error_rule(PyObject* result) noexcept { return (result == nullptr) == (PyErr_Occurred() != nullptr); }
inline bool keeps_error_rule(int status) noexcept { return (status < 0) == (PyErr_Occurred() != nullptr); }

}  // namespace entry_detail

// Runs body() (returning a new reference, or null with an exception set; or
// 0, or -1 with an exception set) for a function the interpreter calls.
template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    Result result;
    try {
        result = body();
    } catch (...) {
        entry_detail::raise_from_cxx_exception();
        if constexpr (std::is_pointer_v<Result>) {
            result = nullptr;
        } else {
            result = -1;
        }
    }
    assert(entry_detail::keeps_error_rule(result));
    return result;
}

}  // namespace merovant
