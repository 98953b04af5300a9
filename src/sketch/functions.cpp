#include "sketch/functions.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer.hpp"
#include "common/object_lock.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/dtype.hpp"
#include "core/sketch/quantile_feed.hpp"
#include "core/sketch/quantile_state.hpp"
#include "sketch/sketch_object.hpp"

namespace merovant::quantile {
namespace {

using sketch::QuantileSketch;

bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

QuantileSketch& sketch_of(PyObject* o) noexcept { return *as_sketch(o)->sketch; }

// Runs `work` (which may throw std::bad_alloc) on one or two sketches in
// their lock section; false with MemoryError set if it ran out of memory.
template <typename Amount, typename Work>
bool on_sketches(PyObject* a, PyObject* b, Amount amount, Work&& work) noexcept {
    bool out_of_memory = false;
    run_on_records(as_sketch(a)->lock, as_sketch(b)->lock, amount, [&] {
        try {
            work();
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    if (out_of_memory) PyErr_NoMemory();
    return !out_of_memory;
}

PyObject* bytes_of(const void* p, std::size_t n) noexcept {
    return PyBytes_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n));
}

}  // namespace

// add(sketch, values): a 1-D buffer of any real dtype.
PyObject* sketch_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add", nargs, 2) || !check_sketch("add", args[0])) return nullptr;
    HeldBuffer held;
    if (!held.acquire(args[1], PyBUF_RECORDS_RO)) return nullptr;
    const Py_buffer& view = held.get();
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "values must be one-dimensional (ndim 1), got ndim %d", view.ndim);
        return nullptr;
    }
    Dtype d{};
    std::string message;
    if (!parse_dtype(view.format, static_cast<std::size_t>(view.itemsize), Accept::Real, "values", &d, &message)) {
        raise_value_error_latin1(message);
        return nullptr;
    }
    const char* base = static_cast<const char*>(view.buf);
    const std::ptrdiff_t stride = buffer_stride(view), n = buffer_extent(view);
    const int threads = module_pool().get_threads();
    if (!on_sketches(args[0], args[0], Updates{n}, [&] {
            if (worth_releasing(Updates{n})) {
                sketch::add_values_parallel(module_pool().run_tasks, threads, sketch_of(args[0]), d, base, stride, n);
            } else {
                sketch::add_values(sketch_of(args[0]), d, base, stride, n);
            }
        }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* sketch_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("merge", nargs, 2) || !check_sketch("merge", args[0]) || !check_sketch("merge", args[1]))
        return nullptr;
    const double aa = sketch_of(args[0]).alpha(), ab = sketch_of(args[1]).alpha();
    if (aa != ab) {
        PyErr_Format(PyExc_ValueError, "cannot merge a sketch of alpha %S into one of alpha %S",
                     PyRef::steal(PyFloat_FromDouble(ab)).get(), PyRef::steal(PyFloat_FromDouble(aa)).get());
        return nullptr;
    }
    if (args[0] == args[1]) {
        // The sketch with itself: merge a copy, so the loop reads no store it grows.
        QuantileSketch copy(aa);
        if (!on_sketches(args[0], args[0], Copies{0}, [&] {
                copy = sketch_of(args[0]);
                sketch_of(args[0]).merge(copy);
            }))
            return nullptr;
        Py_RETURN_NONE;
    }
    if (!on_sketches(args[0], args[1], Copies{0}, [&] { sketch_of(args[0]).merge(sketch_of(args[1])); }))
        return nullptr;
    Py_RETURN_NONE;
}

// quantiles(sketch, qs): qs a buffer of doubles, each checked by the
// caller; the answers as the bytes of as many doubles.
PyObject* sketch_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("quantiles", nargs, 2) || !check_sketch("quantiles", args[0])) return nullptr;
    HeldBuffer held;
    if (!held.acquire(args[1], PyBUF_C_CONTIGUOUS)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(held.get().len) / sizeof(double);
    std::vector<double> qs(n), out(n);
    std::memcpy(qs.data(), held.get().buf, n * sizeof(double));
    held.release();
    {
        Locked section(as_sketch(args[0])->lock);
        for (std::size_t i = 0; i < n; ++i) out[i] = sketch_of(args[0]).quantile(qs[i]);
    }
    return bytes_of(out.data(), n * sizeof(double));
}

PyObject* sketch_rank(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("rank", nargs, 2) || !check_sketch("rank", args[0])) return nullptr;
    const double x = PyFloat_AsDouble(args[1]);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    double r = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        r = sketch_of(args[0]).rank(x);
    }
    return PyFloat_FromDouble(r);
}

// histogram(sketch): (lower, upper, counts) as the bytes of doubles, doubles
// and unsigned 64-bit counts, one of each per nonzero bucket in value order.
PyObject* sketch_histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("histogram", nargs, 1) || !check_sketch("histogram", args[0])) return nullptr;
    std::vector<QuantileSketch::Row> rows;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { rows = sketch_of(args[0]).histogram(); })) return nullptr;
    std::vector<double> lower(rows.size()), upper(rows.size());
    std::vector<std::uint64_t> counts(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        lower[i] = rows[i].lower;
        upper[i] = rows[i].upper;
        counts[i] = rows[i].count;
    }
    const std::size_t n = rows.size();
    PyRef a = PyRef::steal(bytes_of(lower.data(), n * 8)), b = PyRef::steal(bytes_of(upper.data(), n * 8)),
          c = PyRef::steal(bytes_of(counts.data(), n * 8));
    if (!a || !b || !c) return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

// info(sketch): (alpha, count, nan count, min, max, bytes held, nonzero buckets).
PyObject* sketch_info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("info", nargs, 1) || !check_sketch("info", args[0])) return nullptr;
    double alpha = 0, lo = 0, hi = 0;
    unsigned long long count = 0, nan = 0;
    std::size_t bytes = 0, used = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        const QuantileSketch& s = sketch_of(args[0]);
        alpha = s.alpha();
        count = s.count();
        nan = s.nan_count();
        lo = s.min();
        hi = s.max();
        bytes = sizeof(QuantileSketch) + s.held_bytes();
        used = s.negative().used() + s.positive().used();
    }
    return Py_BuildValue("(dKKddnn)", alpha, count, nan, lo, hi, static_cast<Py_ssize_t>(bytes),
                         static_cast<Py_ssize_t>(used));
}

PyObject* sketch_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("reset", nargs, 1) || !check_sketch("reset", args[0])) return nullptr;
    {
        Locked section(as_sketch(args[0])->lock);
        sketch_of(args[0]).reset();
    }
    Py_RETURN_NONE;
}

PyObject* sketch_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("copy", nargs, 1) || !check_sketch("copy", args[0])) return nullptr;
    QuantileSketch copy(sketch_of(args[0]).alpha());
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { copy = sketch_of(args[0]); })) return nullptr;
    return wrap_sketch(std::move(copy));
}

PyObject* sketch_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("dumps", nargs, 1) || !check_sketch("dumps", args[0])) return nullptr;
    std::vector<unsigned char> out;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { out = sketch::encode_quantile(sketch_of(args[0])); }))
        return nullptr;
    return bytes_of(out.data(), out.size());
}

PyObject* sketch_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("loads", nargs, 1)) return nullptr;
    HeldBuffer held;
    if (!held.acquire(args[0], PyBUF_C_CONTIGUOUS)) return nullptr;
    // One copy first: the checks and the decoding read the same bytes,
    // whatever another thread does to the caller's buffer meanwhile.
    const auto* p = static_cast<const unsigned char*>(held.get().buf);
    std::vector<unsigned char> data(p, p + held.get().len);
    held.release();
    QuantileSketch s;
    std::string error;
    if (!sketch::decode_quantile(data.data(), data.size(), &s, &error)) {
        raise_value_error_latin1(error);
        return nullptr;
    }
    return wrap_sketch(std::move(s));
}

// buckets(alpha, values): for each double of a buffer, its bucket's index,
// lower and upper edges and returned value (the bytes of uint32, double,
// double, double arrays); the values must be finite and positive. For the
// tests of the bucket map.
PyObject* sketch_buckets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("buckets", nargs, 2)) return nullptr;
    const double alpha = PyFloat_AsDouble(args[0]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(alpha >= sketch::kMinAlpha && alpha <= sketch::kMaxAlpha)) {
        PyErr_SetString(PyExc_ValueError, "alpha must be 1e-05 to 0.5");
        return nullptr;
    }
    HeldBuffer held;
    if (!held.acquire(args[1], PyBUF_C_CONTIGUOUS)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(held.get().len) / sizeof(double);
    std::vector<double> x(n), lower(n), upper(n), value(n);
    std::vector<std::uint32_t> index(n);
    std::memcpy(x.data(), held.get().buf, n * sizeof(double));
    held.release();
    const sketch::BucketMap map = sketch::bucket_map(alpha);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(x[i] > 0 && x[i] < HUGE_VAL)) {
            PyErr_SetString(PyExc_ValueError, "buckets() takes finite positive values");
            return nullptr;
        }
        index[i] = map.index(sketch::bits_of(x[i]));
        const sketch::BucketMap::Bucket b = map.bucket(index[i]);
        lower[i] = b.lower;
        upper[i] = b.upper;
        value[i] = b.value;
    }
    PyRef a = PyRef::steal(bytes_of(index.data(), n * 4)), b = PyRef::steal(bytes_of(lower.data(), n * 8)),
          c = PyRef::steal(bytes_of(upper.data(), n * 8)), d = PyRef::steal(bytes_of(value.data(), n * 8));
    if (!a || !b || !c || !d) return nullptr;
    return Py_BuildValue("(OOOOkkk)", a.get(), b.get(), c.get(), d.get(), static_cast<unsigned long>(map.per_binade),
                         static_cast<unsigned long>(map.subnormals), static_cast<unsigned long>(map.buckets));
}

}  // namespace merovant::quantile
