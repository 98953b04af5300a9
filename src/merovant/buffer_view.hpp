// Typed one-dimensional views over the buffer protocol: doubles, int32 and
// int64 read in place through the exporter's stride.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "format_check.hpp"

namespace merovant {

template <typename T>
struct ElemTraits;
template <>
struct ElemTraits<double> {
    static constexpr ElemKind kind = ElemKind::Double;
};
template <>
struct ElemTraits<std::int32_t> {
    static constexpr ElemKind kind = ElemKind::Int32;
};
template <>
struct ElemTraits<std::int64_t> {
    static constexpr ElemKind kind = ElemKind::Int64;
};

// Owns the exporter's buffer (and so a reference to the exporter) until it is
// destroyed. A default-constructed view is the null view: no elements, holds
// nothing; None is taken as it.
template <typename T>
class TypedView {
public:
    TypedView() noexcept = default;
    TypedView(TypedView&& other) noexcept { *this = std::move(other); }
    TypedView& operator=(TypedView&& other) noexcept {
        if (this != &other) {
            reset();
            buf_ = other.buf_;
            // Exporters filled in by PyBuffer_FillInfo point shape and strides
            // into the struct itself: keep them pointing into this copy.
            if (buf_.shape == &other.buf_.len) buf_.shape = &buf_.len;
            if (buf_.strides == &other.buf_.itemsize) buf_.strides = &buf_.itemsize;
            held_ = std::exchange(other.held_, false);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            stride_ = std::exchange(other.stride_, 0);
        }
        return *this;
    }
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { reset(); }

    Py_ssize_t size() const noexcept { return size_; }
    const char* data() const noexcept { return data_; }
    Py_ssize_t stride() const noexcept { return stride_; }
    bool is_null() const noexcept { return !held_; }

    // Element i. The exporter may hand out unaligned memory: a memcpy into a
    // local is defined for any address and compiles to one load.
    T operator[](Py_ssize_t i) const noexcept {
        T v;
        std::memcpy(&v, data_ + i * stride_, sizeof v);
        return v;
    }

    // Gives the buffer back now (the destructor does it otherwise).
    void reset() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&buf_);
        }
        data_ = nullptr;
        size_ = 0;
        stride_ = 0;
    }

private:
    template <typename U>
    friend bool acquire(PyObject* obj, TypedView<U>& out, bool* unfit);

    Py_buffer buf_{};
    bool held_ = false;
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t stride_ = 0;
};

// Takes obj as a one-dimensional writable view of T into `out` (None gives the
// null view). On failure returns false with an exception set and `out` left
// null; a pending TypeError (or subclass) means obj offers no buffer at all,
// since none of the checks made here raises TypeError.
template <typename T>
bool take_view(PyObject* obj, TypedView<T>& out);

// The same, for an attempt whose ValueError the caller drops: a buffer that
// does not fit sets *unfit and raises nothing (making the message would be
// the attempt's main cost). Other failures raise as take_view does.
template <typename T>
bool probe_view(PyObject* obj, TypedView<T>& out, bool* unfit);

extern template bool take_view<double>(PyObject*, TypedView<double>&);
extern template bool take_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&);
extern template bool take_view<std::int64_t>(PyObject*, TypedView<std::int64_t>&);
extern template bool probe_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&, bool*);

}  // namespace merovant
