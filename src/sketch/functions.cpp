/*
 * Implements the Python-callable operations on quantile sketches, from adding values to saving and
 * restoring state. Each function checks its argument count before reading any argument, then the
 * sketch type where it takes one, and pins or copies its inputs. Work on the object's vector of
 * per-group sketches runs in its lock section, mostly through on_sketches, which turns a failed
 * allocation into MemoryError. Read-outs fill plain C++ vectors there and build Python objects
 * only afterwards, mostly as bytes of raw arrays. A one-stream sketch goes the same way, as group
 * 0 of a vector.
 */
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
#include "core/state_header.hpp"
#include "sketch/sketch_object.hpp"

namespace merovant::quantile {
namespace {

using sketch::QuantileSketch;

// The functions receive a bare argument array, so nothing else guards args[i]. Callers put this
// check first in an || chain, whose short circuit keeps args[0] from being read when the count is
// wrong.
bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

// Gives the live vector, not a copy, so its contents are to be read or changed inside the object's
// lock section.
std::vector<QuantileSketch>& groups_of(PyObject* o) noexcept { return *as_sketch(o)->groups; }
// Needs at least one group, since operator[] does not check for an empty vector.
QuantileSketch& sketch_of(PyObject* o) noexcept { return groups_of(o)[0]; }
double alpha_of(PyObject* o) noexcept { return sketch_of(o).alpha(); }

// Rows of a read-out: the group count, or (for `what`) an error past it.
bool check_group(const char* what, PyObject* o, Py_ssize_t g) noexcept {
    // The size is made signed so that a negative g compares as negative. There is no counting from
    // the end: with 3 groups, both -1 and 3 are refused as outside [0, 3).
    const auto n = static_cast<Py_ssize_t>(groups_of(o).size());
    if (g >= 0 && g < n) return true;
    PyErr_Format(PyExc_IndexError, "%s: group %zd out of range [0, %zd)", what, g, n);
    return false;
}

// Runs `work` (which may throw std::bad_alloc) on one or two sketches in
// their lock section; false with MemoryError set if it ran out of memory.
template <typename Amount, typename Work>
bool on_sketches(PyObject* a, PyObject* b, Amount amount, Work&& work) noexcept {
    // The handler only sets this flag. MemoryError is raised after run_on_records has returned, so
    // the handler itself makes no Python call inside the section.
    bool out_of_memory = false;
    // Callers with one sketch pass it as both a and b, so run_on_records then gets the same lock
    // twice.
    run_on_records(as_sketch(a)->lock, as_sketch(b)->lock, amount, [&] {
        // The exception is caught inside the callback and so does not unwind through
        // run_on_records. Since on_sketches is noexcept, work that throws anything but
        // std::bad_alloc would terminate the process.
        try {
            work();
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    if (out_of_memory) PyErr_NoMemory();
    return !out_of_memory;
}

// Copies n bytes into a new bytes object, so the source vector may be destroyed afterwards.
// Returns null with an exception set on failure; n of 0 gives empty bytes.
PyObject* bytes_of(const void* p, std::size_t n) noexcept {
    return PyBytes_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n));
}

}  // namespace

// Takes a 1-D buffer of a real dtype; false with an exception set.
bool take_values(PyObject* obj, const char* role, HeldBuffer* held, Dtype* d) noexcept {
    // This request accepts read-only and strided buffers and asks for the format, which
    // parse_dtype needs below. The data pointer is good only while the caller keeps held acquired.
    if (!held->acquire(obj, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& view = held->get();
    // A zero-dimensional buffer is refused as well, not treated as one value.
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional (ndim 1), got ndim %d", role, view.ndim);
        return false;
    }
    std::string message;
    if (!parse_dtype(view.format, static_cast<std::size_t>(view.itemsize), Accept::Real, role, d, &message)) {
        raise_value_error_latin1(message);
        return false;
    }
    return true;
}

// add(sketch, values): a 1-D buffer of any real dtype, into group 0.
PyObject* sketch_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add", nargs, 2) || !check_sketch("add", args[0])) return nullptr;
    HeldBuffer held;
    Dtype d{};
    if (!take_values(args[1], "values", &held, &d)) return nullptr;
    const Py_buffer& view = held.get();
    const char* base = static_cast<const char*>(view.buf);
    const std::ptrdiff_t stride = buffer_stride(view), n = buffer_extent(view);
    // Fetched before the section starts, since ThreadPoolApi asks for the interpreter lock to be
    // held around get_threads.
    const int threads = module_pool().get_threads();
    if (!on_sketches(args[0], args[0], Updates{n}, [&] {
            // The same Updates{n} is passed to on_sketches, so both decisions rest on the same
            // amount; keep the two in step.
            if (worth_releasing(Updates{n})) {
                sketch::add_values_parallel(module_pool().run_tasks, threads, sketch_of(args[0]), d, base, stride, n);
            } else {
                sketch::add_values(sketch_of(args[0]), d, base, stride, n);
            }
        }))
        return nullptr;
    Py_RETURN_NONE;
}

// add_grouped(sketch, ids, values): ids an int64 buffer as long as values;
// -1, or the first row whose id is out of range (nothing added then).
PyObject* sketch_add_grouped(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_grouped", nargs, 3) || !check_sketch("add_grouped", args[0])) return nullptr;
    HeldBuffer ids, values;
    Dtype d{}, id_type{};
    // The ids are taken first, so when both buffers are unusable the error names group_ids.
    if (!take_values(args[1], "group_ids", &ids, &id_type) || !take_values(args[2], "values", &values, &d))
        return nullptr;
    // No id conversion takes place: a float or int32 buffer passes take_values but is refused
    // here.
    if (id_type != Dtype::Int64) {
        PyErr_SetString(PyExc_TypeError, "add_grouped() takes int64 group ids");
        return nullptr;
    }
    // Only one length is handed to the core function, so the two buffers must agree on it before
    // any row is read.
    const std::ptrdiff_t n = buffer_extent(values.get());
    if (buffer_extent(ids.get()) != n) {
        PyErr_Format(PyExc_ValueError, "group_ids and values must have the same length, got %zd and %zd",
                     buffer_extent(ids.get()), n);
        return nullptr;
    }
    std::ptrdiff_t bad = -1;
    const int threads = module_pool().get_threads();
    // A refused id is not a Python exception: the callback returns early with the row left in bad,
    // and that row becomes the result. With 3 groups and ids 0, 5, 1 the call returns 1.
    if (!on_sketches(args[0], args[0], Updates{n}, [&] {
            const bool threaded = worth_releasing(Updates{n});
            // A null task runner is passed for amounts not worth releasing the lock for.
            if (!sketch::add_grouped(threaded ? module_pool().run_tasks : nullptr, threads, groups_of(args[0]),
                                     static_cast<const char*>(ids.get().buf), buffer_stride(ids.get()), d,
                                     static_cast<const char*>(values.get().buf), buffer_stride(values.get()), n, &bad))
                return;
            // Reached only on success; it makes sure the result is -1 whatever the core function
            // left in bad.
            bad = -1;
        }))
        return nullptr;
    return PyLong_FromSsize_t(bad);
}

PyObject* sketch_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("merge", nargs, 2) || !check_sketch("merge", args[0]) || !check_sketch("merge", args[1]))
        return nullptr;
    const double aa = alpha_of(args[0]), ab = alpha_of(args[1]);
    // Alphas are compared exactly, without a tolerance, and group 0 speaks for the whole object on
    // each side.
    if (aa != ab) {
        // PyErr_Format has no conversion for doubles, so they go in as float objects through %S.
        // The temporary references live until the end of this statement, which covers the
        // formatting.
        PyErr_Format(PyExc_ValueError, "cannot merge a sketch of alpha %S into one of alpha %S",
                     PyRef::steal(PyFloat_FromDouble(ab)).get(), PyRef::steal(PyFloat_FromDouble(aa)).get());
        return nullptr;
    }
    // Groups are paired by position, g into g, so the counts must match. The grouped flag is not
    // compared: a one-stream sketch can merge with a grouped one that has a single group.
    const std::size_t na = groups_of(args[0]).size(), nb = groups_of(args[1]).size();
    if (na != nb) {
        PyErr_Format(PyExc_ValueError, "cannot merge %zu groups into %zu groups", nb, na);
        return nullptr;
    }
    const auto amount = Copies{static_cast<std::ptrdiff_t>(na)};
    if (!on_sketches(args[0], args[1], amount, [&] {
            std::vector<QuantileSketch>& into = groups_of(args[0]);
            if (args[0] == args[1]) {
                // With itself: from a copy, so no loop reads a store it grows.
                const std::vector<QuantileSketch> copy = into;
                for (std::size_t g = 0; g < na; ++g) into[g].merge(copy[g]);
                return;
            }
            const std::vector<QuantileSketch>& from = groups_of(args[1]);
            for (std::size_t g = 0; g < na; ++g) into[g].merge(from[g]);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

// quantiles(sketch, qs): qs a buffer of doubles, each checked by the
// caller; the answers as the bytes of groups x len(qs) doubles, by group.
PyObject* sketch_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("quantiles", nargs, 2) || !check_sketch("quantiles", args[0])) return nullptr;
    HeldBuffer held;
    // No format is requested, so the bytes are read as native doubles whatever the exporter calls
    // them. The length is divided by 8 and rounded down: 16 bytes give n = 2.
    if (!held.acquire(args[1], PyBUF_C_CONTIGUOUS)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(held.get().len) / sizeof(double);
    std::vector<double> qs(n), out;
    // Copying lets the caller's buffer go before the section starts, and memcpy needs no alignment
    // of the source.
    std::memcpy(qs.data(), held.get().buf, n * sizeof(double));
    held.release();
    if (!on_sketches(args[0], args[0], Copies{0}, [&] {
            const std::vector<QuantileSketch>& groups = groups_of(args[0]);
            // Sized inside the section, where the group count is read and where a failed
            // allocation becomes MemoryError. Answers are laid out group by group: with n = 2, the
            // second quantile of group 1 lands at 1 * 2 + 1 = 3.
            out.resize(groups.size() * n);
            for (std::size_t g = 0; g < groups.size(); ++g)
                for (std::size_t i = 0; i < n; ++i) out[g * n + i] = groups[g].quantile(qs[i]);
        }))
        return nullptr;
    return bytes_of(out.data(), out.size() * sizeof(double));
}

PyObject* sketch_rank(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("rank", nargs, 2) || !check_sketch("rank", args[0])) return nullptr;
    const double x = PyFloat_AsDouble(args[1]);
    // -1.0 is both a legal argument and the error mark, so only a pending exception tells them
    // apart.
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    std::vector<double> out;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] {
            const std::vector<QuantileSketch>& groups = groups_of(args[0]);
            out.resize(groups.size());
            for (std::size_t g = 0; g < groups.size(); ++g) out[g] = groups[g].rank(x);
        }))
        return nullptr;
    return bytes_of(out.data(), out.size() * sizeof(double));
}

// histogram(sketch, group): (lower, upper, counts) as the bytes of doubles, doubles
// and unsigned 64-bit counts, one of each per nonzero bucket in value order.
PyObject* sketch_histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("histogram", nargs, 2) || !check_sketch("histogram", args[0])) return nullptr;
    const Py_ssize_t g = PyLong_AsSsize_t(args[1]);
    // An argument of -1 gets past this test and is then refused by check_group with IndexError; an
    // integer too large for Py_ssize_t fails here with OverflowError.
    if (g == -1 && PyErr_Occurred()) return nullptr;
    if (!check_group("histogram()", args[0], g)) return nullptr;
    std::vector<QuantileSketch::Row> rows;
    // Only the rows are collected in the section; splitting them into columns works on this
    // private copy afterwards.
    if (!on_sketches(args[0], args[0], Copies{0},
                     [&] { rows = groups_of(args[0])[static_cast<std::size_t>(g)].histogram(); }))
        return nullptr;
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
    // If any of the three failed, its exception is already set and the PyRefs drop the others.
    // PyTuple_Pack takes references of its own, so the PyRefs can drop theirs on success too.
    if (!a || !b || !c) return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

// info(sketch): (alpha, groups, grouped, bytes held, nonzero buckets).
PyObject* sketch_info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("info", nargs, 1) || !check_sketch("info", args[0])) return nullptr;
    std::size_t bytes = 0, used = 0, n = 0;
    {
        Locked section(as_sketch(args[0])->lock);
        const std::vector<QuantileSketch>& groups = groups_of(args[0]);
        n = groups.size();
        // Counts the vector's capacity, not its size, because spare slots occupy memory too: 3
        // groups in a capacity of 4 count as 4. What each sketch holds beyond its own object is
        // added in the loop.
        bytes = sizeof(SketchObject) + sizeof(groups) + groups.capacity() * sizeof(QuantileSketch);
        for (const QuantileSketch& s : groups) {
            bytes += s.held_bytes();
            used += s.negative().used() + s.positive().used();
        }
    }
    // The N code hands over the new reference from PyBool_FromLong, where O would leave one too
    // many. The n codes read Py_ssize_t from the variable arguments, hence the casts.
    return Py_BuildValue("(dnNnn)", alpha_of(args[0]), static_cast<Py_ssize_t>(n),
                         PyBool_FromLong(as_sketch(args[0])->grouped), static_cast<Py_ssize_t>(bytes),
                         static_cast<Py_ssize_t>(used));
}

// summary(sketch): the bytes of four arrays over the groups: counts and NaN
// counts (uint64), minima and maxima (doubles, NaN where empty).
PyObject* sketch_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("summary", nargs, 1) || !check_sketch("summary", args[0])) return nullptr;
    std::vector<std::uint64_t> counts, nans;
    std::vector<double> lo, hi;
    // All four arrays are filled in one section, so that entry g of each describes the same state
    // of group g.
    if (!on_sketches(args[0], args[0], Copies{0}, [&] {
            const std::vector<QuantileSketch>& groups = groups_of(args[0]);
            const std::size_t n = groups.size();
            counts.resize(n);
            nans.resize(n);
            lo.resize(n);
            hi.resize(n);
            for (std::size_t g = 0; g < n; ++g) {
                counts[g] = groups[g].count();
                nans[g] = groups[g].nan_count();
                lo[g] = groups[g].min();
                hi[g] = groups[g].max();
            }
        }))
        return nullptr;
    // The factor 8 is the element width of both uint64 and double; it must change with the vector
    // types.
    const std::size_t n = counts.size();
    PyRef a = PyRef::steal(bytes_of(counts.data(), n * 8)), b = PyRef::steal(bytes_of(nans.data(), n * 8)),
          c = PyRef::steal(bytes_of(lo.data(), n * 8)), d = PyRef::steal(bytes_of(hi.data(), n * 8));
    if (!a || !b || !c || !d) return nullptr;
    return PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get());
}

// group(sketch, g): a new one-stream sketch holding group g's state.
PyObject* sketch_group(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("group", nargs, 2) || !check_sketch("group", args[0])) return nullptr;
    const Py_ssize_t g = PyLong_AsSsize_t(args[1]);
    if (g == -1 && PyErr_Occurred()) return nullptr;
    if (!check_group("group()", args[0], g)) return nullptr;
    std::vector<QuantileSketch> one;
    // The group is copied, not moved, so the source stays as it was and the new sketch shares no
    // vector with it.
    if (!on_sketches(args[0], args[0], Copies{0},
                     [&] { one.push_back(groups_of(args[0])[static_cast<std::size_t>(g)]); }))
        return nullptr;
    // The result is marked as not grouped even when it comes from a grouped sketch.
    return wrap_sketch(std::move(one), false);
}

PyObject* sketch_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("reset", nargs, 1) || !check_sketch("reset", args[0])) return nullptr;
    {
        Locked section(as_sketch(args[0])->lock);
        // Resets each group in place, so the number of groups and the grouped flag stay as they
        // are.
        for (QuantileSketch& s : groups_of(args[0])) s.reset();
    }
    Py_RETURN_NONE;
}

PyObject* sketch_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("copy", nargs, 1) || !check_sketch("copy", args[0])) return nullptr;
    std::vector<QuantileSketch> copy;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] { copy = groups_of(args[0]); })) return nullptr;
    // The flag is carried over because the vector cannot show it: a grouped sketch may have just
    // one group.
    return wrap_sketch(std::move(copy), as_sketch(args[0])->grouped);
}

PyObject* sketch_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("dumps", nargs, 1) || !check_sketch("dumps", args[0])) return nullptr;
    std::vector<unsigned char> out;
    if (!on_sketches(args[0], args[0], Copies{0}, [&] {
            // The flag, not the group count, picks the encoding, so a grouped sketch of one group
            // is still written as grouped and sketch_loads can restore it as such.
            out = as_sketch(args[0])->grouped ? sketch::encode_grouped_quantile(groups_of(args[0]))
                                              : sketch::encode_quantile(sketch_of(args[0]));
        }))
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
    // The kind picks the decoder; the front words any other kind's refusal.
    const bool grouped =
        data.size() >= 8 && data[6] == static_cast<unsigned char>(StateKind::GroupedQuantile) && data[7] == 0;
    std::vector<QuantileSketch> groups;
    std::string error;
    try {
        // Both arms are true on failure. The one-stream arm first appends an empty sketch through
        // the comma operator, since &groups[0] needs an element to point to. Input shorter than 8
        // bytes also takes that arm, because the kind at bytes 6 and 7 cannot be read.
        if (grouped ? !sketch::decode_grouped_quantile(data.data(), data.size(), &groups, &error)
                    : (groups.emplace_back(), !sketch::decode_quantile(data.data(), data.size(), &groups[0], &error))) {
            raise_value_error_latin1(error);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return wrap_sketch(std::move(groups), grouped);
}

// buckets(alpha, values): for each double of a buffer, its bucket's index,
// lower and upper edges and returned value (the bytes of uint32, double,
// double, double arrays); the values must be finite and positive. For the
// tests of the bucket map.
PyObject* sketch_buckets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("buckets", nargs, 2)) return nullptr;
    const double alpha = PyFloat_AsDouble(args[0]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Both limits are allowed.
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
        // The negated form refuses NaN along with zero, negatives and infinity, while subnormals
        // pass. One bad value fails the whole call, and no partial arrays are returned.
        if (!(x[i] > 0 && x[i] < HUGE_VAL)) {
            PyErr_SetString(PyExc_ValueError, "buckets() takes finite positive values");
            return nullptr;
        }
        index[i] = map.index(sketch::bits_of(x[i]));
        // The edges and value come from the index alone, so inputs that share a bucket get the
        // same three numbers.
        const sketch::BucketMap::Bucket b = map.bucket(index[i]);
        lower[i] = b.lower;
        upper[i] = b.upper;
        value[i] = b.value;
    }
    // The index array is uint32, hence 4 bytes per entry against 8 for the doubles.
    PyRef a = PyRef::steal(bytes_of(index.data(), n * 4)), b = PyRef::steal(bytes_of(lower.data(), n * 8)),
          c = PyRef::steal(bytes_of(upper.data(), n * 8)), d = PyRef::steal(bytes_of(value.data(), n * 8));
    if (!a || !b || !c || !d) return nullptr;
    // Seven entries: the four arrays, then three numbers of the map itself. Each k reads an
    // unsigned long, so the casts must stay whatever the fields' own types are.
    return Py_BuildValue("(OOOOkkk)", a.get(), b.get(), c.get(), d.get(), static_cast<unsigned long>(map.per_binade),
                         static_cast<unsigned long>(map.subnormals), static_cast<unsigned long>(map.buckets));
}

}  // namespace merovant::quantile
