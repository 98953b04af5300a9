/*
 * Matches a call's arguments to a fixed list of required parameters, one slot of out per
 * parameter, or returns false with an exception set. Both call forms place the positional
 * arguments, null the remaining slots, let each keyword fill its slot and finally look for gaps; a
 * call without keywords needs only a count check. intern_params must have succeeded before
 * keywords are bound, because the lookup reads the interned names.
 */
#include "binding.hpp"

namespace merovant {
namespace {

void raise_count(const char* func, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                 "exactly", expected, expected == 1 ? "" : "s", given);
}

// Which parameter a keyword names: its index, -1 for none, -2 on error (an
// exception is set). Identity first; then by value, where a str subclass may
// run its own __eq__.
Py_ssize_t find_param(const Params& p, PyObject* key) {
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (p.names[i] == key) return i;
    }
    // For an exact str neither the hash nor the comparison runs user code, so no error check is
    // needed here. Comparing hashes first avoids most text comparisons.
    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t h = PyObject_Hash(key);
        for (Py_ssize_t i = 0; i < p.count; ++i) {
            if (PyObject_Hash(p.names[i]) == h && PyUnicode_Compare(key, p.names[i]) == 0) return i;
        }
        return -1;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
        return -2;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        const int eq = PyObject_RichCompareBool(key, p.names[i], Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// One keyword of the call: binds it or raises.
bool bind_keyword(const Params& p, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out) {
    const Py_ssize_t i = find_param(p, key);
    // On -2 the exception is already set and must not be replaced; -1 still needs one.
    if (i == -2) return false;
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
        return false;
    }
    // The slot is taken either by position or by an earlier keyword, since two distinct str
    // subclass keys can equal the same name.
    if (i < nargs || out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.func, key);
        return false;
    }
    out[i] = value;
    return true;
}

// After the keywords every parameter must be filled; the count reported is
// that of the parameters before the first gap.
bool check_filled(const Params& p, PyObject** out) {
    // With parameters a, b, c and a call f(1, c=3), slot 1 is the first gap, so the message says 1
    // given although two arguments came.
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (out[i] == nullptr) {
            raise_count(p.func, p.count, i);
            return false;
        }
    }
    return true;
}

bool bind_positional(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    if (nargs > p.count) {
        raise_count(p.func, p.count, nargs);
        return false;
    }
    // Unfilled slots must be null: bind_keyword and check_filled both take null to mean not yet
    // bound.
    for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    return true;
}

}  // namespace

bool intern_params(Params& p) {
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        // Names already interned are kept, so a call repeated after a failure resumes where it
        // stopped.
        if (p.names[i] != nullptr) continue;
        p.names[i] = PyUnicode_InternFromString(p.cnames[i]);
        if (p.names[i] == nullptr) return false;
    }
    return true;
}

bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != p.count) {
            raise_count(p.func, p.count, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        return true;
    }
    if (!bind_positional(p, args, nargs, out)) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        if (!bind_keyword(p, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
    return check_filled(p, out);
}

bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwds, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* pos = &PyTuple_GET_ITEM(args, 0);
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) return bind_fastcall(p, pos, nargs, nullptr, out);
    // Refuses keys that are not strings before any slot is written.
    if (!PyArg_ValidateKeywordArguments(kwds)) return false;
    if (!bind_positional(p, pos, nargs, out)) return false;
    Py_ssize_t at = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwds, &at, &key, &value)) {
        // The dict is the caller's: a str subclass's __eq__ could change it
        // while we walk, so hold the pair.
        Py_INCREF(key);
        Py_INCREF(value);
        const bool ok = bind_keyword(p, nargs, key, value, out);
        Py_DECREF(key);
        Py_DECREF(value);
        if (!ok) return false;
    }
    return check_filled(p, out);
}

// Positional arguments are reported first; otherwise only the first keyword is named.
bool reject_args(const char* func, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > 0) {
        // The zero is typed because %zd reads a Py_ssize_t from the variable arguments, and a
        // plain int may be narrower.
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                     "exactly", Py_ssize_t{0}, "s", nargs);
        return false;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
            return false;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
        return false;
    }
    return true;
}

}  // namespace merovant
