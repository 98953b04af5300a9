// A read-only one-dimensional view of any accepted dtype over the buffer
// protocol. Nothing is ever written through it, so read-only exporters are
// as good as writable ones.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/buffer.hpp"
#include "core/dtype.hpp"

namespace merovant {

class ReadView {
public:
    ReadView() noexcept = default;
    ReadView(const ReadView&) = delete;
    ReadView& operator=(const ReadView&) = delete;

    enum class Taken { Yes, NoBuffer, Failed };

    // Takes obj's buffer as a 1-D view of a dtype that `accept` allows;
    // `role` names the argument in messages. NoBuffer: obj offers no buffer
    // interface at all (nothing raised). Failed: an exception is set and
    // nothing is held. Throws std::bad_alloc if a message cannot be built.
    Taken acquire(PyObject* obj, Accept accept, const char* role);

    Dtype dtype() const noexcept { return dtype_; }
    const char* data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }
    Py_ssize_t stride() const noexcept { return stride_; }

    // Gives the buffer back now (the destructor does otherwise). Runs the
    // exporter's code: never inside a lock section.
    void release() noexcept { buffer_.release(); }

private:
    // Whether the held buffer is one this view can read; raises if not.
    bool fits(Accept accept, const char* role);

    HeldBuffer buffer_;
    Dtype dtype_ = Dtype::Float64;
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t stride_ = 0;
};

}  // namespace merovant
