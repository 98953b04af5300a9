#include "distinct/functions.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer.hpp"
#include "common/key_batch.hpp"
#include "common/object_lock.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/dtype.hpp"
#include "core/sketch/distinct_feed.hpp"
#include "core/sketch/distinct_state.hpp"
#include "distinct/sketch_object.hpp"

namespace merovant::distinct {
namespace {

using sketch::DistinctSketch;

bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

DistinctSketch& sketch_of(PyObject* o) noexcept { return *as_sketch(o)->sketch; }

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

}  // namespace

PyObject* distinct_add_numbers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_numbers", nargs, 3) || !check_sketch("add_numbers", args[0])) return nullptr;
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
    const int skip = PyObject_IsTrue(args[2]);
    if (skip < 0) return nullptr;
    const char* base = static_cast<const char*>(view.buf);
    const std::ptrdiff_t stride = buffer_stride(view), n = buffer_extent(view);
    // The pool only from a released section.
    const int threads = worth_releasing(Updates{n}) ? module_pool().get_threads() : 1;
    auto piece = [&](DistinctSketch& part, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        sketch::add_numbers(part, d, base + lo * stride, stride, hi - lo, skip != 0);
        return -1;
    };
    if (!on_sketches(args[0], args[0], Updates{n}, [&] {
            sketch::add_in_pieces<false>(module_pool().run_tasks, threads, sketch_of(args[0]), n, piece);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

// add_cells(sketch, chunks, domain, unit_ns, skipna): -1, or the row of a
// dictionary code past its dictionary (then nothing was added).
PyObject* distinct_add_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_cells", nargs, 5) || !check_sketch("add_cells", args[0])) return nullptr;
    const long domain = PyLong_AsLong(args[2]);
    if (domain == -1 && PyErr_Occurred()) return nullptr;
    if (domain < 0 || domain > static_cast<long>(sketch::CellDomain::Duration)) {
        PyErr_Format(PyExc_ValueError, "add_cells(): unknown domain %ld", domain);
        return nullptr;
    }
    const unsigned long long unit_ns = PyLong_AsUnsignedLongLong(args[3]);
    if (PyErr_Occurred()) return nullptr;
    const int skip = PyObject_IsTrue(args[4]);
    if (skip < 0) return nullptr;
    PyRef columns = PyRef::steal(PyTuple_Pack(1, args[1]));
    if (!columns) return nullptr;
    KeyBatch batch;
    if (!batch.take(columns.get())) return nullptr;
    const keyed::KeyColumn& column = batch.columns()[0];
    std::int64_t rows = 0;
    for (const keyed::KeyChunk& c : column) rows += c.length;
    const int threads = worth_releasing(Updates{static_cast<std::ptrdiff_t>(rows)}) ? module_pool().get_threads() : 1;
    const auto domain_of = static_cast<sketch::CellDomain>(domain);
    auto piece = [&](DistinctSketch& part, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        return sketch::add_cells(part, sketch::slice_column(column, lo, hi), domain_of, unit_ns, skip != 0);
    };
    std::int64_t bad = -1;
    if (!on_sketches(args[0], args[0], Updates{static_cast<std::ptrdiff_t>(rows)}, [&] {
            bad = sketch::add_in_pieces<true>(module_pool().run_tasks, threads, sketch_of(args[0]), rows, piece);
        }))
        return nullptr;
    return PyLong_FromLongLong(bad);
}

PyObject* distinct_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("merge", nargs, 2) || !check_sketch("merge", args[0]) || !check_sketch("merge", args[1]))
        return nullptr;
    const int pa = sketch_of(args[0]).precision(), pb = sketch_of(args[1]).precision();
    if (pa != pb) {
        PyErr_Format(PyExc_ValueError, "cannot merge a sketch of precision %d into one of precision %d", pb, pa);
        return nullptr;
    }
    if (args[0] == args[1]) Py_RETURN_NONE;  // a set's union with itself
    const auto m = static_cast<std::ptrdiff_t>(sketch_of(args[0]).registers_count());
    if (!on_sketches(args[0], args[1], Copies{m}, [&] { sketch_of(args[0]).merge(sketch_of(args[1])); }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* distinct_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("estimate", nargs, 1) || !check_sketch("estimate", args[0])) return nullptr;
    double e = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        e = sketch_of(args[0]).estimate();
    }
    return PyFloat_FromDouble(e);
}

// info(sketch): (precision, exact, held bytes).
PyObject* distinct_info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("info", nargs, 1) || !check_sketch("info", args[0])) return nullptr;
    int precision = 0;
    bool exact = true;
    std::size_t bytes = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        const DistinctSketch& s = sketch_of(args[0]);
        precision = s.precision();
        exact = !s.dense();
        bytes = s.held_bytes();
    }
    return Py_BuildValue("(iNn)", precision, PyBool_FromLong(exact), static_cast<Py_ssize_t>(bytes));
}

PyObject* distinct_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("equal", nargs, 2) || !check_sketch("equal", args[0]) || !check_sketch("equal", args[1]))
        return nullptr;
    bool same = false;
    {
        Locked section(as_sketch(args[0])->lock, as_sketch(args[1])->lock);
        same = sketch_of(args[0]) == sketch_of(args[1]);
    }
    return PyBool_FromLong(same);
}

PyObject* distinct_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("reset", nargs, 1) || !check_sketch("reset", args[0])) return nullptr;
    {
        Locked section(as_sketch(args[0])->lock);
        sketch_of(args[0]).reset();
    }
    Py_RETURN_NONE;
}

PyObject* distinct_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("copy", nargs, 1) || !check_sketch("copy", args[0])) return nullptr;
    DistinctSketch copy(sketch_of(args[0]).precision());
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { copy = sketch_of(args[0]); })) return nullptr;
    return wrap_sketch(std::move(copy));
}

PyObject* distinct_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("dumps", nargs, 1) || !check_sketch("dumps", args[0])) return nullptr;
    std::vector<unsigned char> out;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { out = sketch::encode_distinct(sketch_of(args[0])); }))
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

PyObject* distinct_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("loads", nargs, 1)) return nullptr;
    HeldBuffer held;
    if (!held.acquire(args[0], PyBUF_C_CONTIGUOUS)) return nullptr;
    // One copy first: the checks and the decoding read the same bytes,
    // whatever another thread does to the caller's buffer meanwhile.
    const auto* p = static_cast<const unsigned char*>(held.get().buf);
    std::vector<unsigned char> data(p, p + held.get().len);
    held.release();
    DistinctSketch s;
    std::string error;
    if (!sketch::read_distinct_header(data.data(), data.size(), &error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    if (!sketch::decode_distinct(data.data(), data.size(), &s, &error)) {
        PyErr_Format(PyExc_ValueError, "not a valid distinct-count state: %s", error.c_str());
        return nullptr;
    }
    return wrap_sketch(std::move(s));
}

}  // namespace merovant::distinct
