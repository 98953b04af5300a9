// Argument binding: positional and keyword arguments to a fixed list of
// required parameters, with the messages every callable of the module uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

// The parameters of one callable. `names` are interned once at module
// initialisation (see intern_params) so that keywords usually match by
// identity.
struct Params {
    const char* func;           // the name the messages use
    const char* const* cnames;  // parameter names, `count` of them
    Py_ssize_t count;
    PyObject** names;           // interned `cnames`, filled by intern_params
};

// Interns the names of p; false with an exception set on failure.
bool intern_params(Params& p);

// Fast-call form: args[0, nargs) by position, then one value per name in
// kwnames (may be null). Fills out[0, p.count) with borrowed references.
bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);

// Tuple/dict form, for a constructor. kwds may be null.
bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwds, PyObject** out);

// For callables without parameters: any argument is refused.
bool reject_args(const char* func, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace merovant
