/*
 * Hashes values into distinct-count sketches held by Python objects, and merges, reads, compares,
 * copies and serialises them. An entry point checks its argument count and types first, then
 * gathers plain pointers and sizes from the Python inputs, and works on the sketches under their
 * object's lock. Adds, merges, copies and dumps go through on_sketches, which turns memory
 * exhaustion into MemoryError, while short reads and resets take the lock directly. Results become
 * Python objects after the locked section has ended. One sketch and many groups share a
 * representation, a vector of sketches, with a flag telling them apart.
 */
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
#include "core/sketch/distinct_groups.hpp"
#include "core/sketch/distinct_state.hpp"
#include "distinct/sketch_object.hpp"

namespace merovant::distinct {
namespace {

using sketch::DistinctSketch;

// Must run before any args[i] is read, since the callers index the raw argument array; they rely
// on || stopping at the first failure.
bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

// Needs a non-empty vector: front() on an empty one is undefined. A single sketch is stored as a
// vector of one.
DistinctSketch& sketch_of(PyObject* o) noexcept { return as_sketch(o)->sketches->front(); }
// Gives the whole vector, so merge, equal, reset and copy need no separate path for a single
// sketch, which is just size 1.
sketch::Groups& groups_of(PyObject* o) noexcept { return *as_sketch(o)->sketches; }

// Checks that o is sketches made for groups (or not); TypeError if not.
bool check_made(const char* function, PyObject* o, bool grouped) noexcept {
    // The type check comes first because the next line reads a field that exists only in a sketch
    // object.
    if (!check_sketch(function, o)) return false;
    if (as_sketch(o)->grouped == grouped) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %s", function, grouped ? "grouped sketches" : "a single sketch");
    return false;
}

// A one-dimensional buffer of a real dtype, held for the call.
struct Numbers {
    // Keeps the exporter's memory pinned; base points into it, so a Numbers must outlive the
    // section that reads through base.
    HeldBuffer held;
    Dtype dtype{};
    const char* base = nullptr;
    std::ptrdiff_t stride = 0, n = 0;

    // Leaves a Python exception set whenever it returns false. The fields below are filled only
    // after every check has passed.
    bool take(PyObject* o, const char* role, Accept accept) noexcept {
        // This request allows strides and read-only memory and asks for the format, so a slice
        // with gaps is taken without a copy and its dtype can still be parsed.
        if (!held.acquire(o, PyBUF_RECORDS_RO)) return false;
        const Py_buffer& view = held.get();
        if (view.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%s must be one-dimensional (ndim 1), got ndim %d", role, view.ndim);
            return false;
        }
        std::string message;
        if (!parse_dtype(view.format, static_cast<std::size_t>(view.itemsize), accept, role, &dtype, &message)) {
            raise_value_error_latin1(message);
            return false;
        }
        base = static_cast<const char*>(view.buf);
        stride = buffer_stride(view);
        n = buffer_extent(view);
        return true;
    }
};

// Group ids as int64 (the Python layer converts them), of length n.
bool take_ids(PyObject* o, std::ptrdiff_t n, Numbers* ids) noexcept {
    if (!ids->take(o, "group_ids", Accept::Integer)) return false;
    if (ids->dtype != Dtype::Int64) {
        PyErr_SetString(PyExc_TypeError, "group_ids must be an int64 buffer");
        return false;
    }
    // Ids and values are paired by position, so unequal lengths would make the add read past the
    // shorter buffer.
    if (ids->n != n) {
        PyErr_Format(PyExc_ValueError, "group_ids and values differ in length: %zd and %zd", ids->n, n);
        return false;
    }
    return true;
}

// Reads the domain code and the unit together. The outputs may be half written on failure, so
// callers must return at once when this is false.
bool take_domain(PyObject* domain_arg, PyObject* unit_arg, sketch::CellDomain* domain, std::uint64_t* unit_ns) {
    const long d = PyLong_AsLong(domain_arg);
    // -1 is both a legal integer and the error result, so only the pending exception tells them
    // apart. A real -1 falls through to the range check and gets the ValueError.
    if (d == -1 && PyErr_Occurred()) return false;
    if (d < 0 || d > static_cast<long>(sketch::CellDomain::Duration)) {
        PyErr_Format(PyExc_ValueError, "unknown domain %ld", d);
        return false;
    }
    *domain = static_cast<sketch::CellDomain>(d);
    *unit_ns = PyLong_AsUnsignedLongLong(unit_arg);
    // The error result of the unsigned conversion is also a possible value, so the exception state
    // decides here too.
    return !PyErr_Occurred();
}

// Runs `work` (which may throw std::bad_alloc) on one or two sketches in
// their lock section; false with MemoryError set if it ran out of memory.
template <typename Amount, typename Work>
bool on_sketches(PyObject* a, PyObject* b, Amount amount, Work&& work) noexcept {
    // The section may run with the interpreter lock released, where no Python error may be set.
    // The handler therefore only records the failure, and MemoryError is raised once the section
    // is over. Catching inside also keeps the exception from leaving a noexcept function. Callers
    // with one object pass it as both a and b.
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

// Splits [0, n) into pieces that each hash a range of rows, and returns None, since a number has
// no failing row to report.
PyObject* distinct_add_numbers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_numbers", nargs, 3) || !check_made("add_numbers", args[0], false)) return nullptr;
    Numbers values;
    if (!values.take(args[1], "values", Accept::Real)) return nullptr;
    const int skip = PyObject_IsTrue(args[2]);
    if (skip < 0) return nullptr;
    const std::ptrdiff_t n = values.n;
    // The pool only from a released section.
    const int threads = worth_releasing(Updates{n}) ? module_pool().get_threads() : 1;
    // Strides count bytes, so row lo starts at base + lo * stride: with stride 8, the piece from
    // row 1000 starts 8000 bytes in. The constant -1 means no bad row.
    auto piece = [&](DistinctSketch& part, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        sketch::add_numbers(part, values.dtype, values.base + lo * values.stride, values.stride, hi - lo, skip != 0);
        return -1;
    };
    // The amount given here must match the one that chose threads above; if they differed, the
    // pool could be entered while the interpreter lock is still held.
    if (!on_sketches(args[0], args[0], Updates{n}, [&] {
            sketch::add_in_pieces<false>(module_pool().run_tasks, threads, sketch_of(args[0]), n, piece);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

// add_cells(sketch, chunks, domain, unit_ns, skipna): -1, or the row of a
// dictionary code past its dictionary (then nothing was added).
PyObject* distinct_add_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_cells", nargs, 5) || !check_made("add_cells", args[0], false)) return nullptr;
    sketch::CellDomain domain{};
    std::uint64_t unit_ns = 0;
    if (!take_domain(args[2], args[3], &domain, &unit_ns)) return nullptr;
    const int skip = PyObject_IsTrue(args[4]);
    if (skip < 0) return nullptr;
    // KeyBatch takes a tuple of columns, so the chunks of this one column are wrapped in a tuple
    // of length 1 and read back as columns()[0].
    PyRef columns = PyRef::steal(PyTuple_Pack(1, args[1]));
    if (!columns) return nullptr;
    KeyBatch batch;
    if (!batch.take(columns.get())) return nullptr;
    // A reference into batch, which therefore has to stay alive until the adding is done.
    const keyed::KeyColumn& column = batch.columns()[0];
    const std::int64_t rows = batch.rows();
    const int threads = worth_releasing(Updates{static_cast<std::ptrdiff_t>(rows)}) ? module_pool().get_threads() : 1;
    // Unlike the numbers' piece, this one can fail: it passes on the row that add_cells reports,
    // hence the true template argument below and the result kept in bad.
    auto piece = [&](DistinctSketch& part, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        return sketch::add_cells(part, sketch::slice_column(column, lo, hi), domain, unit_ns, skip != 0);
    };
    std::int64_t bad = -1;
    if (!on_sketches(args[0], args[0], Updates{static_cast<std::ptrdiff_t>(rows)}, [&] {
            bad = sketch::add_in_pieces<true>(module_pool().run_tasks, threads, sketch_of(args[0]), rows, piece);
        }))
        return nullptr;
    return PyLong_FromLongLong(bad);
}

// add_grouped_numbers(sketches, group_ids, values, skipna): -1, or the
// position of the first id out of range (then nothing was added).
PyObject* distinct_add_grouped_numbers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_grouped_numbers", nargs, 4) || !check_made("add_grouped_numbers", args[0], true))
        return nullptr;
    Numbers values, ids;
    // Values are taken first because their length is what the ids are checked against.
    if (!values.take(args[2], "values", Accept::Real) || !take_ids(args[1], values.n, &ids)) return nullptr;
    const int skip = PyObject_IsTrue(args[3]);
    if (skip < 0) return nullptr;
    sketch::Groups& g = groups_of(args[0]);
    const auto groups = static_cast<std::int64_t>(g.size());  // fixed when the object is made
    // All ids are checked before the first add, which is what makes the call all or nothing. The
    // result equals ids.n when every id is fine: with 3 groups, ids 0, 2, 5 give position 2 and
    // return early, while 0, 2, 1 give 3 and go on.
    const std::ptrdiff_t bad = sketch::first_bad_group(ids.base, ids.stride, ids.n, groups);
    if (bad < ids.n) return PyLong_FromSsize_t(bad);
    const int threads = worth_releasing(Updates{values.n}) ? module_pool().get_threads() : 1;
    if (!on_sketches(args[0], args[0], Updates{values.n}, [&] {
            sketch::add_grouped_numbers(module_pool().run_tasks, threads, g, ids.base, ids.stride, values.dtype,
                                        values.base, values.stride, values.n, skip != 0);
        }))
        return nullptr;
    return PyLong_FromLong(-1);
}

// add_grouped_cells(sketches, group_ids, chunks, domain, unit_ns, skipna):
// (-1, -1), or the position of the first id out of range, or of the first
// dictionary code past its dictionary (then nothing was added).
PyObject* distinct_add_grouped_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_grouped_cells", nargs, 6) || !check_made("add_grouped_cells", args[0], true)) return nullptr;
    sketch::CellDomain domain{};
    std::uint64_t unit_ns = 0;
    if (!take_domain(args[3], args[4], &domain, &unit_ns)) return nullptr;
    const int skip = PyObject_IsTrue(args[5]);
    if (skip < 0) return nullptr;
    PyRef columns = PyRef::steal(PyTuple_Pack(1, args[2]));
    if (!columns) return nullptr;
    KeyBatch batch;
    if (!batch.take(columns.get())) return nullptr;
    const keyed::KeyColumn& column = batch.columns()[0];
    Numbers ids;
    // The row count comes from the batch, so the cells have to be taken before the ids.
    if (!take_ids(args[1], static_cast<std::ptrdiff_t>(batch.rows()), &ids)) return nullptr;
    sketch::Groups& g = groups_of(args[0]);
    const std::ptrdiff_t bad =
        sketch::first_bad_group(ids.base, ids.stride, ids.n, static_cast<std::int64_t>(g.size()));
    if (bad < ids.n) return Py_BuildValue("(nn)", bad, Py_ssize_t{-1});
    // Codes get their own pass before anything is added. Ids are checked earlier, so when both are
    // bad only the id is reported: a bad id at 2 gives (2, -1), a bad code at 7 with good ids
    // gives (-1, 7).
    const std::int64_t bad_code = sketch::first_bad_code(column);
    if (bad_code >= 0) return Py_BuildValue("(nn)", Py_ssize_t{-1}, static_cast<Py_ssize_t>(bad_code));
    // Runs on the calling thread alone: neither the pool's runner nor a thread count is handed
    // over.
    if (!on_sketches(args[0], args[0], Updates{ids.n},
                     [&] { sketch::add_grouped_cells(g, ids.base, ids.stride, column, domain, unit_ns, skip != 0); }))
        return nullptr;
    return Py_BuildValue("(nn)", Py_ssize_t{-1}, Py_ssize_t{-1});
}

// Changes the first argument and leaves the second as it was. The grouped flag is not compared, so
// a single sketch can merge with a grouped object of exactly one group.
PyObject* distinct_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("merge", nargs, 2) || !check_sketch("merge", args[0]) || !check_sketch("merge", args[1]))
        return nullptr;
    // The first sketch stands for the rest, as new_sketches fills an object with copies of one
    // prototype.
    const int pa = sketch_of(args[0]).precision(), pb = sketch_of(args[1]).precision();
    if (pa != pb) {
        PyErr_Format(PyExc_ValueError, "cannot merge a sketch of precision %d into one of precision %d", pb, pa);
        return nullptr;
    }
    sketch::Groups& a = groups_of(args[0]);
    const sketch::Groups& b = groups_of(args[1]);
    if (a.size() != b.size()) {
        PyErr_Format(PyExc_ValueError, "cannot merge the sketches of %zu groups into those of %zu groups", b.size(),
                     a.size());
        return nullptr;
    }
    if (args[0] == args[1]) Py_RETURN_NONE;  // a set's union with itself
    // The work is weighed in registers, not sketches: 100 groups at precision 12 count as 100 *
    // 4096 = 409600.
    const auto m = static_cast<std::ptrdiff_t>(a.size() * sketch_of(args[0]).registers_count());
    if (!on_sketches(args[0], args[1], Copies{m}, [&] {
            for (std::size_t i = 0; i < a.size(); ++i) a[i].merge(b[i]);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* distinct_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("estimate", nargs, 1) || !check_made("estimate", args[0], false)) return nullptr;
    double e = 0;
    {
        // The inner block ends the lock before the float object is made, so no Python allocation
        // happens while it is held.
        Locked section(as_sketch(args[0])->lock);
        e = sketch_of(args[0]).estimate();
    }
    return PyFloat_FromDouble(e);
}

// estimates(sketches, estimate, exact): fills a float64 and a bool array of
// one element per sketch.
PyObject* distinct_estimates(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("estimates", nargs, 3) || !check_sketch("estimates", args[0])) return nullptr;
    const sketch::Groups& g = groups_of(args[0]);
    HeldBuffer estimates, exact;
    if (!estimates.acquire(args[1], PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) ||
        !exact.acquire(args[2], PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS))
        return nullptr;
    const auto n = static_cast<Py_ssize_t>(g.size());
    // Lengths are in bytes: 3 sketches need 24 for the estimates and 3 for the flags. The element
    // format is not requested, so passing arrays of the right dtype is up to the caller.
    if (estimates.get().len != n * 8 || exact.get().len != n) {
        PyErr_SetString(PyExc_ValueError, "estimates() needs a float64 and a bool array of one element per sketch");
        return nullptr;
    }
    auto* e = static_cast<double*>(estimates.get().buf);
    auto* x = static_cast<unsigned char*>(exact.get().buf);
    // Both buffers stay held through the section, so e and x remain valid even if the interpreter
    // lock is released in it.
    run_on_records(as_sketch(args[0])->lock, Copies{n}, [&] {
        for (Py_ssize_t i = 0; i < n; ++i) {
            e[i] = g[static_cast<std::size_t>(i)].estimate();
            // A sketch that is not dense still has its exact set, so 1 means the count is exact.
            x[i] = g[static_cast<std::size_t>(i)].dense() ? 0 : 1;
        }
    });
    Py_RETURN_NONE;
}

// info(sketches): (precision, every one exact, held bytes, sketches).
PyObject* distinct_info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("info", nargs, 1) || !check_sketch("info", args[0])) return nullptr;
    int precision = 0;
    bool exact = true;
    std::size_t bytes = 0, n = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        const sketch::Groups& g = groups_of(args[0]);
        precision = g.front().precision();
        n = g.size();
        for (const DistinctSketch& s : g) {
            // One dense sketch makes the whole answer false, while the byte count goes on adding
            // up over all of them.
            exact = exact && !s.dense();
            bytes += s.held_bytes();
        }
    }
    // N hands the new bool reference over to the tuple; O would add a second one and leak it.
    return Py_BuildValue("(iNnn)", precision, PyBool_FromLong(exact), static_cast<Py_ssize_t>(bytes),
                         static_cast<Py_ssize_t>(n));
}

PyObject* distinct_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("equal", nargs, 2) || !check_sketch("equal", args[0]) || !check_sketch("equal", args[1]))
        return nullptr;
    bool same = false;
    {
        Locked section(as_sketch(args[0])->lock, as_sketch(args[1])->lock);
        // Vector equality compares sizes first, then sketches in order. The grouped flag takes no
        // part, so a single sketch can equal a grouped object of one.
        same = groups_of(args[0]) == groups_of(args[1]);
    }
    return PyBool_FromLong(same);
}

PyObject* distinct_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("reset", nargs, 1) || !check_sketch("reset", args[0])) return nullptr;
    {
        Locked section(as_sketch(args[0])->lock);
        // Resets each sketch in place and keeps the vector's size, on which the grouped adds rely.
        for (DistinctSketch& g : groups_of(args[0])) g.reset();
    }
    Py_RETURN_NONE;
}

PyObject* distinct_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("copy", nargs, 1) || !check_sketch("copy", args[0])) return nullptr;
    sketch::Groups copy;
    const auto n = static_cast<std::ptrdiff_t>(groups_of(args[0]).size());
    // The assignment allocates, so it runs where bad_alloc is caught. The Python object is made
    // afterwards, with the interpreter lock held.
    if (!on_sketches(args[0], args[0], Copies{n}, [&] { copy = groups_of(args[0]); })) return nullptr;
    return wrap_sketches(std::move(copy), as_sketch(args[0])->grouped);
}

PyObject* distinct_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("dumps", nargs, 1) || !check_sketch("dumps", args[0])) return nullptr;
    const SketchObject* o = as_sketch(args[0]);
    // The kind records whether the object is grouped, so loads must be called with the matching
    // flag to read the state back.
    const StateKind kind = o->grouped ? StateKind::DistinctGrouped : StateKind::Distinct;
    std::vector<unsigned char> out;
    const auto n = static_cast<std::ptrdiff_t>(o->sketches->size());
    if (!on_sketches(args[0], args[0], Copies{n},
                     [&] { out = sketch::encode_distinct(kind, o->sketches->data(), o->sketches->size()); }))
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

// loads(data, grouped): the sketches of a checked state of kind 9 (one) or
// 10 (grouped).
PyObject* distinct_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("loads", nargs, 2)) return nullptr;
    const int grouped = PyObject_IsTrue(args[1]);
    if (grouped < 0) return nullptr;
    const StateKind kind = grouped ? StateKind::DistinctGrouped : StateKind::Distinct;
    HeldBuffer held;
    if (!held.acquire(args[0], PyBUF_C_CONTIGUOUS)) return nullptr;
    // One copy first: the checks and the decoding read the same bytes,
    // whatever another thread does to the caller's buffer meanwhile.
    const auto* p = static_cast<const unsigned char*>(held.get().buf);
    std::vector<unsigned char> data(p, p + held.get().len);
    held.release();
    std::string error;
    std::int64_t count = 0;
    // The header is read first because the count sizes the vector that the decoder then fills.
    if (!sketch::read_distinct_header(data.data(), data.size(), kind, &count, &error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    // The count is at most what the bytes can hold (16 bytes a sketch at
    // least: the front checked the length), so this allocation is bounded.
    sketch::Groups sketches(static_cast<std::size_t>(count));
    // Decoding goes into a local vector, so a state that fails halfway is dropped whole and no
    // Python object ever holds part of it.
    if (!sketch::decode_distinct(data.data(), data.size(), kind, count, sketches.data(), &error)) {
        PyErr_Format(PyExc_ValueError, "not a valid %s state: %s",
                     grouped ? "grouped distinct-count" : "distinct-count", error.c_str());
        return nullptr;
    }
    return wrap_sketches(std::move(sketches), grouped != 0);
}

}  // namespace merovant::distinct
