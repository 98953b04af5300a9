/*
 * Turns a Python object into a typed one-dimensional view by acquiring its buffer and checking
 * that the elements can be read in place. find_view passes the work to ViewFiller, the friend that
 * may write TypedView's private fields; find_unfit names the first failed check and raise_unfit
 * words its ValueError. Extent, stride and data pointer are set only once the checks have passed,
 * and a refused buffer is given back before returning.
 */
#include "vorizi/buffer_view.hpp"

#include <cstring>
#include <string>

namespace merovant {

namespace {

// Zero counts as singular: an item size of 0 reads "0 byte".
const char* plural(std::size_t n) { return n > 1 ? "s" : ""; }

// The first check an acquired buffer fails for element kind `kind`, if any.
enum class Unfit { None, Dimensions, Format, ItemSize, SuboffsetsNoStrides, Indirect };

// *format_message, when given, receives the format check's text.
Unfit find_unfit(const Py_buffer& buf, ElemKind kind, std::string* format_message) {
    // Comes first because the checks below, such as the look at suboffsets[0], take exactly one
    // dimension for granted.
    if (buf.ndim != 1) return Unfit::Dimensions;
    // In the buffer protocol a null format means unsigned bytes.
    const char* fmt = buf.format ? buf.format : "B";
    if (!check_format(fmt, std::strlen(fmt), kind, format_message)) return Unfit::Format;
    // The item size is a separate number from the exporter, and element reads copy sizeof(T) bytes
    // whatever it says, so a matching format is not enough.
    if (static_cast<std::size_t>(buf.itemsize) != elem_size(kind)) return Unfit::ItemSize;
    // A suboffset of 0 or more means that each slot holds a pointer to follow, which the view's
    // plain stride arithmetic cannot do; a negative one means direct access. An empty buffer has
    // no element to reach, so its suboffsets do not matter.
    if (buf.len > 0 && buf.suboffsets) {
        if (!buf.strides && buffer_extent(buf) >= 2) return Unfit::SuboffsetsNoStrides;
        if (buf.suboffsets[0] >= 0) return Unfit::Indirect;
    }
    return Unfit::None;
}

void raise_unfit(Unfit why, const Py_buffer& buf, ElemKind kind, const std::string& format_message) {
    const std::size_t itemsize = static_cast<std::size_t>(buf.itemsize);
    const std::size_t want = elem_size(kind);
    switch (why) {
        case Unfit::Dimensions:
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, buf.ndim);
            break;
        case Unfit::Format: raise_value_error_latin1(format_message); break;
        case Unfit::ItemSize:
            PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                         itemsize, plural(itemsize), elem_name(kind), want, plural(want));
            break;
        case Unfit::SuboffsetsNoStrides:
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            break;
        case Unfit::Indirect:
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
            break;
        case Unfit::None: break;
    }
}

}  // namespace

template <typename T>
struct ViewFiller {
    static Found fill(PyObject* obj, TypedView<T>& out, OnUnfit on_unfit) {
        // `out` is left untouched, so it must come in as the null view.
        if (obj == Py_None) return Found::View;
        if (!out.buffer_.acquire(obj, PyBUF_RECORDS)) {
            // The exporter's exception stays pending in all three cases; only its type decides the
            // result, and a BufferError, for example, gives Error.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) return Found::NoBuffer;
            return PyErr_ExceptionMatches(PyExc_ValueError) ? Found::Unfit : Found::Error;
        }
        const Py_buffer& buf = out.buffer_.get();
        const bool quiet = on_unfit == OnUnfit::Quiet;
        std::string message;
        Unfit why;
        try {
            why = find_unfit(buf, ElemTraits<T>::kind, quiet ? nullptr : &message);
        } catch (const std::bad_alloc&) {
            // A format deep enough to exhaust memory: say which step ran out.
            out.reset();
            PyErr_SetString(PyExc_MemoryError, "not enough memory to check the buffer format string");
            return Found::Error;
        }
        if (why != Unfit::None) {
            // Must precede the reset: buf refers to the buffer inside `out`, and the message reads
            // its dimensions and item size.
            if (!quiet) raise_unfit(why, buf, ElemTraits<T>::kind, message);
            out.reset();
            return Found::Unfit;
        }
        out.size_ = buffer_extent(buf);
        out.stride_ = buffer_stride(buf);
        // Points into the exporter's memory, so it is valid only while buffer_ is held; reset()
        // clears both together.
        out.data_ = static_cast<const char*>(buf.buf);
        return Found::View;
    }
};

template <typename T>
Found find_view(PyObject* obj, TypedView<T>& out, OnUnfit on_unfit) {
    return ViewFiller<T>::fill(obj, out, on_unfit);
}

template Found find_view<double>(PyObject*, TypedView<double>&, OnUnfit);
template Found find_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&, OnUnfit);
template Found find_view<std::int64_t>(PyObject*, TypedView<std::int64_t>&, OnUnfit);

}  // namespace merovant
