#include "distinct/string_dtype.hpp"

// StringDType and its string API came with NumPy 2.0, which the package
// requires.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "common/object_lock.hpp"
#include "core/sketch/distinct_feed.hpp"
#include "core/sketch/distinct_hash.hpp"
#include "distinct/sketch_object.hpp"

namespace merovant::distinct {
namespace {

constexpr std::ptrdiff_t kBlock = 1024;

// The allocator of an array's strings, held for a scope: NumPy's lock on
// them, released on the way out.
class HeldAllocator {
public:
    explicit HeldAllocator(PyArray_Descr* descr) noexcept
        : allocator_(NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(descr))) {}
    ~HeldAllocator() { NpyString_release_allocator(allocator_); }
    HeldAllocator(const HeldAllocator&) = delete;
    HeldAllocator& operator=(const HeldAllocator&) = delete;
    npy_string_allocator* get() const noexcept { return allocator_; }

private:
    npy_string_allocator* allocator_;
};

// Hashes n strings, `stride` bytes apart, into s; false if NumPy could not
// read one.
bool add_packed(sketch::DistinctSketch& s, npy_string_allocator* allocator, const char* base, std::ptrdiff_t stride,
                std::ptrdiff_t n, bool skip_missing) {
    std::uint64_t block[kBlock];
    const std::uint64_t missing = sketch::hash_missing();
    for (std::ptrdiff_t i = 0; i < n;) {
        const std::ptrdiff_t end = std::min(n, i + kBlock);
        std::size_t k = 0;
        for (; i < end; ++i) {
            npy_static_string text{0, nullptr};
            const int rc =
                NpyString_load(allocator, reinterpret_cast<const npy_packed_static_string*>(base + i * stride), &text);
            if (rc < 0) return false;
            if (rc == 1) {  // NumPy's missing string
                if (!skip_missing) block[k++] = missing;
                continue;
            }
            block[k++] = sketch::hash_text(text.buf, text.size);
        }
        s.add(block, k);
    }
    return true;
}

}  // namespace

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
    if (!PyArray_Check(args[1]) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(args[1])) != 1 ||
        PyArray_DESCR(reinterpret_cast<PyArrayObject*>(args[1]))->type_num != NPY_VSTRING) {
        PyErr_SetString(PyExc_TypeError, "add_strings() takes a one-dimensional StringDType array");
        return nullptr;
    }
    const int skip = PyObject_IsTrue(args[2]);
    if (skip < 0) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(args[1]);
    const auto n = static_cast<std::ptrdiff_t>(PyArray_DIM(array, 0));
    const auto stride = static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, 0));
    const char* base = PyArray_BYTES(array);
    SketchObject* o = as_sketch(args[0]);
    const int threads = worth_releasing(Updates{n}) ? module_pool().get_threads() : 1;
    bool read = true, out_of_memory = false;
    {
        // Loads only read the strings: the pieces share the one allocator.
        HeldAllocator allocator(PyArray_DESCR(array));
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
    if (out_of_memory) return PyErr_NoMemory();
    if (!read) {
        PyErr_SetString(PyExc_ValueError, "NumPy could not read a string of the StringDType array; nothing was added");
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace merovant::distinct
