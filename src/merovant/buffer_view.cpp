#include "buffer_view.hpp"

#include <cstring>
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

// The first check an acquired buffer fails for element kind `kind`, if any.
enum class Unfit { None, Dimensions, Format, ItemSize, SuboffsetsNoStrides, Indirect };

// *format_message, when given, receives the format check's text.
Unfit find_unfit(const Py_buffer& buf, ElemKind kind, std::string* format_message) {
    if (buf.ndim != 1) return Unfit::Dimensions;
    const char* fmt = buf.format ? buf.format : "B";
    if (!check_format(fmt, std::strlen(fmt), kind, format_message)) return Unfit::Format;
    if (static_cast<std::size_t>(buf.itemsize) != elem_size(kind)) return Unfit::ItemSize;
    if (buf.len > 0 && buf.suboffsets) {
        if (!buf.strides && extent(buf) >= 2) return Unfit::SuboffsetsNoStrides;
        if (buf.suboffsets[0] >= 0) return Unfit::Indirect;
    }
    return Unfit::None;
}

void raise_unfit(Unfit why, const Py_buffer& buf, ElemKind kind, const std::string& format_message) {
    const std::size_t itemsize = static_cast<std::size_t>(buf.itemsize);
    const std::size_t want = elem_size(kind);
    switch (why) {
        case Unfit::Dimensions:
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                         buf.ndim);
            break;
        case Unfit::Format:
            raise_value_error(format_message);
            break;
        case Unfit::ItemSize:
            PyErr_Format(PyExc_ValueError,
                         "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)", itemsize,
                         plural(itemsize), elem_name(kind), want, plural(want));
            break;
        case Unfit::SuboffsetsNoStrides:
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            break;
        case Unfit::Indirect:
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
            break;
        case Unfit::None:
            break;
    }
}

}  // namespace

// Requests obj's buffer and checks it. Returns true with `out` holding it;
// otherwise false, with an exception set, or, when `unfit` is given and the
// buffer simply does not fit, with *unfit = true and none set.
template <typename T>
bool acquire(PyObject* obj, TypedView<T>& out, bool* unfit) {
    out.reset();
    if (obj == Py_None) return true;
    // Held by a local view so that every refusal below gives the buffer back.
    TypedView<T> view;
    if (PyObject_GetBuffer(obj, &view.buf_, PyBUF_RECORDS) < 0) return false;
    view.held_ = true;
    const Py_buffer& buf = view.buf_;
    try {
        std::string message;
        const Unfit why = find_unfit(buf, ElemTraits<T>::kind, unfit ? nullptr : &message);
        if (why != Unfit::None) {
            if (unfit) {
                *unfit = true;
            } else {
                raise_unfit(why, buf, ElemTraits<T>::kind, message);
            }
            return false;
        }
    } catch (const std::bad_alloc&) {
        // A format deep enough to exhaust memory; nothing may unwind into
        // the interpreter.
        PyErr_SetString(PyExc_MemoryError, "not enough memory to check the buffer format string");
        return false;
    }
    view.size_ = extent(buf);
    view.stride_ = buf.strides ? buf.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
    view.data_ = static_cast<const char*>(buf.buf);
    out = std::move(view);
    return true;
}


template <typename T>
bool take_view(PyObject* obj, TypedView<T>& out) {
    return acquire(obj, out, nullptr);
}

template <typename T>
bool probe_view(PyObject* obj, TypedView<T>& out, bool* unfit) {
    *unfit = false;
    return acquire(obj, out, unfit);
}

template bool take_view<double>(PyObject*, TypedView<double>&);
template bool take_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&);
template bool take_view<std::int64_t>(PyObject*, TypedView<std::int64_t>&);
template bool probe_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&, bool*);

}  // namespace merovant
