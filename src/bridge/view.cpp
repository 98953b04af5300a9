/*
 * Turns a Python object's exported buffer into a pointer, an element count and a byte stride that
 * callers read in place. The buffer is requested first, then checked for shape, dtype and
 * directness, and the view's fields are set only once every check passes. They describe the held
 * buffer only after Taken::Yes and until release().
 */
#include "bridge/view.hpp"

#include <string>

#include "bridge/module.hpp"
#include "common/entry_point.hpp"
#include "common/pyref.hpp"

namespace merovant {

namespace {

// NumPy refuses to export some dtypes at all (datetime64, timedelta64); for
// its arrays that refusal becomes the usual message naming the dtype, with
// NumPy's as its context.
void rename_numpy_refusal(PyObject* obj, Accept accept, const char* role) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) || !is_ndarray(obj)) return;
    PyObject* refusal = PyErr_GetRaisedException();
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(obj, "dtype"));
    PyRef name = dtype ? PyRef::steal(PyObject_Str(dtype.get())) : PyRef();
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // The dtype could not be named: drop that second error and put NumPy's own back.
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_SetRaisedException(refusal);
        return;
    }
    // Building the message can throw; guarded() turns that into a Python exception, so there is
    // still one to fetch below.
    guarded([&] { raise_value_error_latin1(unaccepted_dtype_message(role, text, accept)); });
    PyObject* replacement = PyErr_GetRaisedException();
    // Steals the reference to refusal, so it is not released here.
    PyException_SetContext(replacement, refusal);
    PyErr_SetRaisedException(replacement);
}

}  // namespace

ReadView::Taken ReadView::acquire(PyObject* obj, Accept accept, const char* role) {
    release();
    if (!PyObject_CheckBuffer(obj)) return Taken::NoBuffer;
    if (!buffer_.acquire(obj, PyBUF_RECORDS_RO)) {
        rename_numpy_refusal(obj, accept, role);
        return Taken::Failed;
    }
    if (!fits(accept, role)) {
        release();
        return Taken::Failed;
    }
    const Py_buffer& buf = buffer_.get();
    // For a float64 array of 10 sliced [::2], size_ is 5 and stride_ 16.
    size_ = buffer_extent(buf);
    stride_ = buffer_stride(buf);
    data_ = static_cast<const char*>(buf.buf);
    return Taken::Yes;
}

bool ReadView::fits(Accept accept, const char* role) {
    const Py_buffer& buf = buffer_.get();
    // Comes first: shape[0], strides[0] and suboffsets[0] need a dimension to exist.
    if (buf.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional (ndim 1), got ndim %d", role, buf.ndim);
        return false;
    }
    std::string message;
    if (!parse_dtype(buf.format, static_cast<std::size_t>(buf.itemsize), accept, role, &dtype_, &message)) {
        raise_value_error_latin1(message);
        return false;
    }
    if (buf.suboffsets && buf.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "%s is an indirect buffer (suboffsets), which cannot be read in place", role);
        return false;
    }
    return true;
}

}  // namespace merovant
