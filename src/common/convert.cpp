// Conversion of single Python objects to doubles and integers.
//
// Text takes a short way for the common case, plain ASCII numbers, and hands
// everything else to the interpreter's own float-from-text conversion, so the
// results and the messages are always those of float().
#include "common/convert.hpp"

#include "common/pyref.hpp"

#include <climits>
#include <cstddef>

namespace merovant {
namespace {

// A NUL-terminated work copy of a text. Short texts, the common case, stay on
// the stack; longer ones go to the heap, so no length is too long.
class ScratchText {
public:
    explicit ScratchText(std::size_t size) noexcept
        : p_(size <= sizeof(local_) ? local_ : static_cast<char*>(PyMem_Malloc(size))) {}
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;
    ~ScratchText() {
        if (p_ != local_) PyMem_Free(p_);
    }

    char* data() const noexcept { return p_; }

private:
    char local_[64];
    char* p_;
};

// Reads an ASCII text as a number when it is one float() would take, without
// making a float object. Returns false, with no exception set, for every text
// it does not take whole; those go to the interpreter, which gives float()'s
// own result or message (and its MemoryError, should the copy fail here).
bool parse_plain_text(const char* s, Py_ssize_t n, double* out) noexcept {
    const char* p = s;
    const char* e = s + n;
    while (p < e && Py_ISSPACE(*p)) ++p;
    while (e > p && Py_ISSPACE(e[-1])) --e;
    if (p == e) return false;

    ScratchText copy(static_cast<std::size_t>(e - p) + 1);
    char* w = copy.data();
    if (w == nullptr) return false;
    for (const char* q = p; q < e; ++q) {
        if (*q == '_') {
            // Digit grouping: one underscore, between two digits.
            if (q == p || q + 1 == e || !Py_ISDIGIT(q[-1]) || !Py_ISDIGIT(q[1])) {
                return false;
            }
            continue;
        }
        *w++ = *q;
    }
    *w = '\0';

    // No overflow exception: 1e400 is infinity, as float() has it. A NUL in
    // the text stops the routine short of the end, so such text is not taken.
    char* end = nullptr;
    const double v = PyOS_string_to_double(copy.data(), &end, nullptr);
    if (end != w) {
        if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

// float(o) for a text object, through the interpreter.
bool float_from_text(PyObject* o, double* out) noexcept {
    const PyRef f = PyRef::steal(PyFloat_FromString(o));
    if (!f) return false;
    *out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

bool text_to_double(PyObject* o, const char* s, Py_ssize_t n, double* out) noexcept {
    return parse_plain_text(s, n, out) || float_from_text(o, out);
}

// The __float__ slot. compat: a float subclass result is taken silently
// (float() itself warns), since the value is all that is kept.
bool double_from_slot(PyObject* o, unaryfunc nb_float, double* out) noexcept {
    const PyRef r = PyRef::steal(nb_float(o));
    if (!r) return false;
    if (!PyFloat_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__float__ returned non-float (type %.200s)", Py_TYPE(r.get())->tp_name);
        return false;
    }
    *out = PyFloat_AS_DOUBLE(r.get());
    return true;
}

// An int (or int subclass) to signed 64-bit; a value that does not fit raises
// the interpreter's OverflowError for the C type used.
bool int_to_int64(PyObject* v, std::int64_t* out) noexcept {
#if LONG_MAX >= INT64_MAX
    const long w = PyLong_AsLong(v);
#else
    const long long w = PyLong_AsLongLong(v);
#endif
    if (w == -1 && PyErr_Occurred()) return false;
    *out = static_cast<std::int64_t>(w);
    return true;
}

bool int_to_int32(PyObject* v, std::int32_t* out) noexcept {
    std::int64_t w = 0;
    if (!int_to_int64(v, &w)) return false;
    // compat: the message of a C int conversion, whatever the width asked.
    if (w < INT32_MIN || w > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<std::int32_t>(w);
    return true;
}

}  // namespace

bool to_double_slow(PyObject* o, double* out) {
    if (PyLong_CheckExact(o)) {
        const double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return false;
        *out = v;
        return true;
    }
    if (PyUnicode_CheckExact(o)) {
        // Unicode digits and whitespace are the interpreter's to read.
        if (!PyUnicode_IS_ASCII(o)) return float_from_text(o, out);
        return text_to_double(o, static_cast<const char*>(PyUnicode_DATA(o)), PyUnicode_GET_LENGTH(o), out);
    }
    if (PyBytes_CheckExact(o)) {
        return text_to_double(o, PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), out);
    }
    if (PyByteArray_CheckExact(o)) {
        return text_to_double(o, PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), out);
    }
    const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb != nullptr && nb->nb_float != nullptr) return double_from_slot(o, nb->nb_float, out);

    // __index__, str subclasses and the rest: float() decides, and raises.
    const PyRef f = PyRef::steal(PyNumber_Float(o));
    if (!f) return false;
    *out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

bool to_int32(PyObject* o, std::int32_t* out) {
    if (PyLong_Check(o)) return int_to_int32(o, out);

    // compat: __int__ only, never __index__: a float truncates toward zero,
    // and a str or an object with only __index__ is "an integer is required".

    const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    const PyRef r = PyRef::steal(nb->nb_int(o));
    if (!r) return false;
    if (!PyLong_CheckExact(r.get())) {
        const char* type_name = Py_TYPE(r.get())->tp_name;
        if (!PyLong_Check(r.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name);
            return false;
        }
        // compat: an int subclass result is taken after a DeprecationWarning.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return "
                             "an instance of a strict subclass of int is deprecated, and may "
                             "be removed in a future version of Python.",
                             type_name) < 0) {
            return false;
        }
    }
    return int_to_int32(r.get(), out);
}

bool to_group_id(PyObject* o, std::int64_t* out) {
    // An exact int is read in place; int() would only hand it back.
    if (PyLong_CheckExact(o)) return int_to_int64(o, out);
    const PyRef v = PyRef::steal(PyNumber_Long(o));
    if (!v) return false;
    return int_to_int64(v.get(), out);
}

}  // namespace merovant
