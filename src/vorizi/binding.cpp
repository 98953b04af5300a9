#include "vorizi/binding.hpp"

#include <utility>

namespace merovant {
namespace {

// compat: "exactly" even where nothing else could be meant, and the plural
// suffix chosen by the expected count, not the given one.
void raise_count(const char* func, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, "exactly",
                 expected, expected == 1 ? "" : "s", given);
}

// Which parameter a keyword names: its index, -1 for none, -2 on error (an
// exception is set). Identity first; then by value, where a str subclass may
// run its own __eq__.
Py_ssize_t find_param(const Params& p, PyObject* key) {
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (param_name(p.names[i]) == key) return i;
    }
    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t h = PyObject_Hash(key);
        for (Py_ssize_t i = 0; i < p.count; ++i) {
            PyObject* name = param_name(p.names[i]);
            if (PyObject_Hash(name) == h && PyUnicode_Compare(key, name) == 0) return i;
        }
        return -1;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
        return -2;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        // compat: a str subclass is compared by its own __eq__, which may
        // run any code (the callers hold what they bound meanwhile).
        const int eq = PyObject_RichCompareBool(key, param_name(p.names[i]), Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// One keyword of the call: binds it and returns the parameter's index, or
// raises and returns -1.
Py_ssize_t bind_keyword(const Params& p, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out) {
    const Py_ssize_t i = find_param(p, key);
    if (i == -2) return -1;
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
        return -1;
    }
    // compat: a name given twice as a keyword gets the same message as one
    // already given by position.
    if (i < nargs || out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.func, key);
        return -1;
    }
    out[i] = value;
    return i;
}

// After the keywords every parameter must be filled. compat: the count
// reported as given is that of the parameters before the first gap, not of
// the arguments passed (add(values=v) reports 0 given).
bool check_filled(const Params& p, PyObject** out) {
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
    for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    return true;
}

}  // namespace

bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // compat: without keywords a wrong count is reported before anything
    // else, with the count given; an empty keyword tuple counts as none.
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
        if (bind_keyword(p, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out) < 0) return false;
    }
    return check_filled(p, out);
}

bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwds, PyRef* out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* pos = &PyTuple_GET_ITEM(args, 0);
    PyObject* bound[kMaxParams] = {};
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
        if (!bind_fastcall(p, pos, nargs, nullptr, bound)) return false;
    } else {
        // compat: the interpreter's own check for non-string keys comes
        // first, with its message.
        if (!PyArg_ValidateKeywordArguments(kwds)) return false;
        if (!bind_positional(p, pos, nargs, bound)) return false;
        Py_ssize_t at = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwds, &at, &key, &value)) {
            // The dict is the caller's: a str subclass's __eq__ may change it
            // while we walk, so the pair is held while it is looked at, and a
            // bound value for as long as the call needs it.
            const PyRef held_key = PyRef::borrow(key);
            PyRef held_value = PyRef::borrow(value);
            const Py_ssize_t i = bind_keyword(p, nargs, key, value, bound);
            if (i < 0) return false;
            out[i] = std::move(held_value);
        }
        if (!check_filled(p, bound)) return false;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (!out[i]) out[i] = PyRef::borrow(bound[i]);  // the tuple holds it
    }
    return true;
}

bool reject_args(const char* func, Py_ssize_t nargs, PyObject* kwnames) {
    // compat: positional arguments are reported before keywords, and only the
    // first keyword is named.
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, "exactly",
                     Py_ssize_t{0}, "s", nargs);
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
