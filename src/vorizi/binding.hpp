// Argument binding: positional and keyword arguments to a fixed list of
// required parameters, with the messages every callable of the module uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/pyref.hpp"
#include "vorizi/module_state.hpp"

namespace merovant {

// The most parameters a callable of the module has.
inline constexpr Py_ssize_t kMaxParams = 2;

// The parameters of one callable: the name its messages use, and its
// parameters in order (their interned names are in the module state).
struct Params {
    const char* func;
    Param names[kMaxParams];
    Py_ssize_t count;
};

// Params of `func` with the given parameters, counted for the caller.
template <typename... P>
constexpr Params params(const char* func, P... names) noexcept {
    static_assert(sizeof...(P) <= kMaxParams, "raise kMaxParams");
    return Params{func, {names...}, static_cast<Py_ssize_t>(sizeof...(P))};
}

// Fast-call form: args[0, nargs) by position, then one value per name in
// kwnames (may be null). Fills out[0, p.count) with borrowed references.
bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Tuple/dict form, for a constructor. kwds may be null. Fills out[0,
// p.count) with strong references: the keyword dict is the caller's, and
// code run during binding may change it.
bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwds, PyRef* out);

// For callables without parameters: any argument is refused.
bool reject_args(const char* func, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace merovant
