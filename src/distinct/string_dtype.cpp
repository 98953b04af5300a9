/*
 * Feeds the strings of a NumPy StringDType array into distinct-count sketches by hashing each
 * string's bytes in place. Both entry points check their arguments, hold the array's string
 * allocator for a scope, and add inside run_on_records with the sketch object's lock. The
 * single-sketch path gathers hashes in blocks and may split the array among threads, while the
 * grouped path adds one hash at a time to the sketch its id names. Failures inside the section
 * come out as flags and become Python exceptions once the allocator is released.
 * import_numpy_strings must have succeeded before either entry point runs.
 */
#include "distinct/string_dtype.hpp"

// StringDType and its string API came with NumPy 2.0, which the package
// requires.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
// NumPy's headers read both macros while they are being included, so they have to stand before
// arrayobject.h.
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/buffer.hpp"
#include "common/object_lock.hpp"
#include "core/sketch/distinct_feed.hpp"
#include "core/sketch/distinct_groups.hpp"
#include "core/sketch/distinct_hash.hpp"
#include "distinct/sketch_object.hpp"

namespace merovant::distinct {
namespace {

// Hashes gathered before each add: 1024 of 8 bytes, so the block in add_packed takes 8 KiB of
// stack.
constexpr std::ptrdiff_t kBlock = 1024;

// The allocator of an array's strings, held for a scope: NumPy's lock on
// them, released on the way out.
class HeldAllocator {
public:
    // The cast holds only for a StringDType descriptor, which string_array has checked by type
    // number.
    explicit HeldAllocator(PyArray_Descr* descr) noexcept
        : allocator_(NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(descr))) {}
    ~HeldAllocator() { NpyString_release_allocator(allocator_); }
    // A copy would release the same lock a second time.
    HeldAllocator(const HeldAllocator&) = delete;
    HeldAllocator& operator=(const HeldAllocator&) = delete;
    npy_string_allocator* get() const noexcept { return allocator_; }

private:
    npy_string_allocator* allocator_;
};

// The hash of string i (n of them, `stride` bytes apart) to put(i, h), or
// nothing for a missing one when skip_missing; false if NumPy could not
// read one.
template <typename Put>
bool hash_strings(npy_string_allocator* allocator, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                  bool skip_missing, Put&& put) {
    // Missing strings all share this one hash, so when they are kept they count together as one
    // distinct value.
    const std::uint64_t missing = sketch::hash_missing();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // The load points text at bytes that NumPy owns, so each string is hashed right away,
        // while the allocator is still held.
        npy_static_string text{0, nullptr};
        const int rc =
            NpyString_load(allocator, reinterpret_cast<const npy_packed_static_string*>(base + i * stride), &text);
        if (rc < 0) return false;
        if (rc == 1) {  // NumPy's missing string
            if (!skip_missing) put(i, missing);
            continue;
        }
        // i is the position in the array, not a running count: with skip_missing, the strings "a",
        // missing, "b" give puts for 0 and 2. The grouped caller needs this to find the matching
        // id.
        put(i, sketch::hash_text(text.buf, text.size));
    }
    return true;
}

// n strings into s, a block of hashes at a time.
bool add_packed(sketch::DistinctSketch& s, npy_string_allocator* allocator, const char* base, std::ptrdiff_t stride,
                std::ptrdiff_t n, bool skip_missing) {
    std::uint64_t block[kBlock];
    // For n = 2500 the blocks start at 0, 1024 and 2048, and the last one covers 452 strings.
    for (std::ptrdiff_t lo = 0; lo < n; lo += kBlock) {
        std::size_t k = 0;
        // Skipped strings leave no gap, as k grows only when a hash arrives: 1024 strings with 24
        // skipped give k = 1000.
        const bool read = hash_strings(allocator, base + lo * stride, stride, std::min(kBlock, n - lo), skip_missing,
                                       [&](std::ptrdiff_t, std::uint64_t h) { block[k++] = h; });
        // Blocks before the failing one are already in s.
        if (!read) return false;
        s.add(block, k);
    }
    return true;
}

// The array that add_strings and add_grouped_strings take; TypeError if not.
PyArrayObject* string_array(const char* function, PyObject* o) noexcept {
    // PyArray_Check comes first because the casts after it need a real array. The result is the
    // argument itself, with no new reference.
    if (PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == 1 &&
        PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o))->type_num == NPY_VSTRING)
        return reinterpret_cast<PyArrayObject*>(o);
    PyErr_Format(PyExc_TypeError, "%s() takes a one-dimensional StringDType array", function);
    return nullptr;
}

}  // namespace

// Fills the table of NumPy functions that the array and string calls here go through; before that
// its pointer is null.
bool import_numpy_strings() noexcept { return _import_array() >= 0; }

PyObject* distinct_add_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "add_strings() takes exactly 3 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!check_sketch("add_strings", args[0])) return nullptr;
    if (as_sketch(args[0])->grouped) {
        PyErr_SetString(PyExc_TypeError, "add_strings() takes a single sketch");
        return nullptr;
    }
    PyArrayObject* array = string_array("add_strings", args[1]);
    if (array == nullptr) return nullptr;
    // Any object is taken for its truth value; -1 means that the test itself raised.
    const int skip = PyObject_IsTrue(args[2]);
    if (skip < 0) return nullptr;
    const auto n = static_cast<std::ptrdiff_t>(PyArray_DIM(array, 0));
    const auto stride = static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, 0));
    const char* base = PyArray_BYTES(array);
    SketchObject* o = as_sketch(args[0]);
    const int threads = worth_releasing(Updates{n}) ? module_pool().get_threads() : 1;
    bool read = true, out_of_memory = false;
    {
        // Loads only read the strings: the pieces share the one allocator.
        HeldAllocator allocator(PyArray_DESCR(array));
        // A piece gives -1 when all its strings were read and 0 when one was not, to match the < 0
        // test on the whole result.
        auto piece = [&](sketch::DistinctSketch& part, std::int64_t lo, std::int64_t hi) -> std::int64_t {
            return add_packed(part, allocator.get(), base + lo * stride, stride, hi - lo, skip != 0) ? -1 : 0;
        };
        run_on_records(o->lock, Updates{n}, [&] {
            try {
                read =
                    sketch::add_in_pieces<true>(module_pool().run_tasks, threads, o->sketches->front(), n, piece) < 0;
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
        });
    }
    // Tested first, since a bad_alloc skips the assignment and leaves read true.
    if (out_of_memory) return PyErr_NoMemory();
    if (!read) {
        PyErr_SetString(PyExc_ValueError, "NumPy could not read a string of the StringDType array; nothing was added");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// add_grouped_strings(sketches, group_ids, array, skipna): int64 ids, every
// one in range (checked by the caller), paired with a StringDType array.
PyObject* distinct_add_grouped_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "add_grouped_strings() takes exactly 4 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!check_sketch("add_grouped_strings", args[0])) return nullptr;
    SketchObject* o = as_sketch(args[0]);
    if (!o->grouped) {
        PyErr_SetString(PyExc_TypeError, "add_grouped_strings() takes grouped sketches");
        return nullptr;
    }
    PyArrayObject* array = string_array("add_grouped_strings", args[2]);
    if (array == nullptr) return nullptr;
    const auto n = static_cast<std::ptrdiff_t>(PyArray_DIM(array, 0));
    HeldBuffer ids;
    if (!ids.acquire(args[1], PyBUF_RECORDS_RO)) return nullptr;
    const Py_buffer& view = ids.get();
    const char* f = view.format != nullptr ? view.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    // The item size settles the meaning of 'l', which is 4 bytes wide on some platforms and 8 on
    // others.
    if (view.ndim != 1 || view.itemsize != 8 || (f[0] != 'q' && f[0] != 'l') || f[1] != '\0' ||
        buffer_extent(view) != n) {
        PyErr_SetString(PyExc_TypeError, "add_grouped_strings() takes int64 group ids of the array's length");
        return nullptr;
    }
    const int skip = PyObject_IsTrue(args[3]);
    if (skip < 0) return nullptr;
    sketch::Groups& g = *o->sketches;
    const auto* id_base = static_cast<const char*>(view.buf);
    const std::ptrdiff_t id_stride = buffer_stride(view);
    // The ids are checked before the first add, so an id found bad here leaves every group as it
    // was.
    if (sketch::first_bad_group(id_base, id_stride, n, static_cast<std::int64_t>(g.size())) < n) {
        PyErr_SetString(PyExc_ValueError, "add_grouped_strings(): a group id is out of range");
        return nullptr;
    }
    const auto base = PyArray_BYTES(array);
    const auto stride = static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, 0));
    bool read = true, out_of_memory = false;
    {
        HeldAllocator allocator(PyArray_DESCR(array));
        run_on_records(o->lock, Updates{n}, [&] {
            try {
                read =
                    hash_strings(allocator.get(), base, stride, n, skip != 0, [&](std::ptrdiff_t i, std::uint64_t h) {
                        std::int64_t id;
                        // Copied out with memcpy because a strided buffer need not align its
                        // elements for int64.
                        std::memcpy(&id, id_base + i * id_stride, sizeof id);
                        // Added at once rather than in blocks, because neighbouring strings may
                        // belong to different groups. Hashes added before a failed read stay in
                        // their groups.
                        g[static_cast<std::size_t>(id)].add_one(h);
                    });
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
        });
    }
    if (out_of_memory) return PyErr_NoMemory();
    if (!read) {
        PyErr_SetString(PyExc_ValueError, "NumPy could not read a string of the StringDType array");
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace merovant::distinct
