// A buffer taken from an exporter and held until released or destroyed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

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

    const Py_buffer& get() const noexcept { return buf_; }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

}  // namespace merovant
