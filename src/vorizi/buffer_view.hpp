// Typed one-dimensional views over the buffer protocol: doubles, int32 and
// int64 read in place through the exporter's stride.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "common/buffer.hpp"
#include "core/format/format_check.hpp"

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
// nothing; None is taken as it. Filled in place, never moved (HeldBuffer).
template <typename T>
class TypedView {
public:
    TypedView() noexcept = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { reset(); }

    Py_ssize_t size() const noexcept { return size_; }
    const char* data() const noexcept { return data_; }
    Py_ssize_t stride() const noexcept { return stride_; }
    bool is_null() const noexcept { return !buffer_.held(); }

    // Element i. The exporter may hand out unaligned memory: a memcpy into a
    // local is defined for any address and compiles to one load.
    T operator[](Py_ssize_t i) const noexcept {
        T v;
        std::memcpy(&v, data_ + i * stride_, sizeof v);
        return v;
    }

    // Gives the buffer back now (the destructor does it otherwise).
    void reset() noexcept {
        buffer_.release();
        data_ = nullptr;
        size_ = 0;
        stride_ = 0;
    }

private:
    template <typename U>
    friend struct ViewFiller;

    HeldBuffer buffer_;
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t stride_ = 0;
};

// What an attempt to take an object as a view found.
enum class Found {
    View,      // `out` holds the view (the null view for None)
    NoBuffer,  // the object offers no buffer at all: a TypeError is pending
    Unfit,     // a buffer, but not one of T (or the exporter refused with
               // ValueError, as NumPy does for a read-only array)
    Error,     // any other failure: its exception is pending
};

// Whether an unfit buffer raises its ValueError. Quiet is for an attempt whose
// ValueError the caller drops anyway: making the message would be its main
// cost. (An exporter's own ValueError is pending either way.)
enum class OnUnfit { Raise, Quiet };

// Takes obj as a one-dimensional writable view of T, filling the null view
// `out` in place. Only View leaves it holding anything. None of the checks
// made here raises TypeError, so NoBuffer means no buffer at all.
template <typename T>
Found find_view(PyObject* obj, TypedView<T>& out, OnUnfit on_unfit);

extern template Found find_view<double>(PyObject*, TypedView<double>&, OnUnfit);
extern template Found find_view<std::int32_t>(PyObject*, TypedView<std::int32_t>&, OnUnfit);
extern template Found find_view<std::int64_t>(PyObject*, TypedView<std::int64_t>&, OnUnfit);

}  // namespace merovant
