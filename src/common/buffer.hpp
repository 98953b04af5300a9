// A buffer taken from an exporter and held until released or destroyed, and
// the rules every view over one shares: its extent, its stride, and how a
// message quoting its format is raised. The views differ in policy only (the
// element types they accept, writable or read-only, their messages).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "common/pyref.hpp"

namespace merovant {

// Not copyable and never moved: some exporters find what they handed out by
// the address of the Py_buffer, so it is released at the address it was
// filled at.
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { release(); }

    // PyObject_GetBuffer with `flags`; false with an exception set.
    bool acquire(PyObject* o, int flags) noexcept {
        release();
        held_ = PyObject_GetBuffer(o, &buf_, flags) == 0;
        return held_;
    }

    // Gives the buffer back now. Runs the exporter's code: never inside a
    // lock section.
    void release() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&buf_);
        }
    }

    bool held() const noexcept { return held_; }
    const Py_buffer& get() const noexcept { return buf_; }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

// Elements along the one dimension. A request with PyBUF_RECORDS includes the
// shape; an exporter that leaves it out anyway describes one contiguous run
// of len bytes.
inline Py_ssize_t buffer_extent(const Py_buffer& buf) noexcept {
    return buf.shape ? buf.shape[0] : buf.len / buf.itemsize;
}

// Bytes from one element to the next; without strides, the run is contiguous.
inline Py_ssize_t buffer_stride(const Py_buffer& buf) noexcept { return buf.strides ? buf.strides[0] : buf.itemsize; }

// A ValueError whose text may quote raw format bytes: Latin-1 maps each byte
// to the code point of the same value, so no byte can make the decoding fail.
inline void raise_value_error_latin1(const std::string& text) noexcept {
    PyRef msg = PyRef::steal(PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
}

}  // namespace merovant
