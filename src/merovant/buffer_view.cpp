#include "buffer_view.hpp"

#include <new>
#include <string>

#include "pyref.hpp"

namespace merovant {

namespace {

// The text may quote a raw format byte: Latin-1 maps each byte to the code
// point of the same value, so no byte can make the decoding fail.
void raise_value_error(const std::string& text) {
    PyRef msg = PyRef::steal(PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
}

const char* plural(std::size_t n) { return n > 1 ? "s" : ""; }

// A request with PyBUF_RECORDS includes the shape; an exporter that leaves it
// out anyway describes one contiguous run of len bytes.
Py_ssize_t extent(const Py_buffer& buf) { return buf.shape ? buf.shape[0] : buf.len / buf.itemsize; }

// Checks an acquired buffer against element kind `kind`; raises and returns
// false when it does not fit.
bool check_buffer(const Py_buffer& buf, ElemKind kind) {
    if (buf.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                     buf.ndim);
        return false;
    }
    const char* fmt = buf.format ? buf.format : "B";
    try {
        std::string message;
        if (!check_format(fmt, std::strlen(fmt), kind, &message)) {
            raise_value_error(message);
            return false;
        }
    } catch (const std::bad_alloc&) {
        // A format deep enough to exhaust memory; nothing may unwind into
        // the interpreter.
        PyErr_NoMemory();
        return false;
    }
    std::size_t itemsize = static_cast<std::size_t>(buf.itemsize);
    std::size_t want = elem_size(kind);
    if (itemsize != want) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     itemsize, plural(itemsize), elem_name(kind), want, plural(want));
        return false;
    }
    if (buf.len > 0 && buf.suboffsets) {
        if (!buf.strides && extent(buf) >= 2) {
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            return false;
        }
        if (buf.suboffsets[0] >= 0) {
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
            return false;
        }
    }
    return true;
}

}  // namespace

template <typename T>
bool take_view(PyObject* obj, TypedView<T>& out) {
    out.reset();
    if (obj == Py_None) return true;
    // Held by a local view so that every refusal below gives the buffer back.
    TypedView<T> view;
    if (PyObject_GetBuffer(obj, &view.buf_, PyBUF_RECORDS) < 0) return false;
    view.held_ = true;
    const Py_buffer& buf = view.buf_;
    if (!check_buffer(buf, ElemTraits<T>::kind)) return false;
    view.size_ = extent(buf);
    view.stride_ = buf.strides ? buf.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
    view.data_ = static_cast<const char*>(buf.buf);
    out = std::move(view);
    return true;
}

template bool take_view<double>(PyObject*, TypedView<double>&);
template bool take_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&);
template bool take_view<std::int64_t>(PyObject*, TypedView<std::int64_t>&);

}  // namespace merovant
