// The boundary between the interpreter and the C++ behind it. Every function
// the interpreter calls runs its body through guarded(), the one place where
// C++ exceptions are caught: out of memory becomes MemoryError, anything else
// SystemError, and none ever unwinds into the interpreter (which would end in
// std::terminate). Owned references and buffers are given back by their
// destructors on the way out. The messages name the module the failure came
// from: MEROVANT_MODULE, which each module's meson.build sets for its own
// sources.
#pragma once

#ifndef MEROVANT_MODULE
#error "MEROVANT_MODULE must name the compiled module (set it in the module's meson.build)"
#endif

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
        PyErr_SetString(PyExc_MemoryError, MEROVANT_MODULE ": out of memory");
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, MEROVANT_MODULE ": unexpected C++ exception");
    }
}

// The interpreter's rule for a result: null exactly when an exception is set.
inline bool keeps_error_rule(PyObject* result) noexcept { return (result == nullptr) == (PyErr_Occurred() != nullptr); }
inline bool keeps_error_rule(int status) noexcept { return (status < 0) == (PyErr_Occurred() != nullptr); }

}  // namespace entry_detail

// Runs body() (returning a new reference, or null with an exception set; or
// 0, or -1 with an exception set) for a function the interpreter calls. A
// body that returns nothing is a helper that must return whatever happens
// (one that raises an error and lets its caller go on): an exception of it
// is raised as above and the helper returns.
template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            entry_detail::raise_from_cxx_exception();
        }
    } else {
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
}

}  // namespace merovant
