// The functions of merovant._exact on its tables: feeding float64 and int64
// buffers (the Python layer converts every other input first), merging,
// the correctly rounded read-out, equality, and the state as bytes.
#include "exact/functions.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "common/vorizi_c_api.hpp"
#include "core/exact/exact_loops.hpp"
#include "core/exact/exact_parallel.hpp"
#include "core/exact/exact_state.hpp"
#include "core/exact/exact_summary.hpp"
#include "exact/table.hpp"

namespace merovant::exact {
namespace {

// A one-dimensional buffer of 8-byte elements of one format letter, held
// for the call and released on the way out.
class Column {
public:
    Column() = default;
    // A copy would release the same buffer view twice.
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held_) PyBuffer_Release(&view_);
    }
    // false with TypeError/ValueError set unless o is such a buffer.
    bool take(PyObject* o, const char* name, char letter, const char* dtype) noexcept {
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) return false;
        // Set before the format is checked, so that a buffer refused below is still released by
        // the destructor.
        held_ = true;
        // By the buffer protocol a null format means unsigned bytes, which the checks below then
        // refuse.
        const char* f = view_.format != nullptr ? view_.format : "B";
        // One prefix for little-endian or native order is dropped, so "<d" and "d" both pass for
        // 'd'. ">d" keeps its prefix and fails.
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        // int64 is exported as 'l' where long has 8 bytes and as 'q' elsewhere, so both letters
        // are taken for 'q'.
        const bool letter_ok = f[0] == letter || (letter == 'q' && f[0] == 'l' && sizeof(long) == 8);
        // The test of f[1] refuses formats of more than one item, such as "dd".
        if (view_.ndim != 1 || view_.itemsize != 8 || !letter_ok || f[1] != '\0') {
            PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional %s buffer", name, dtype);
            return false;
        }
        return true;
    }
    const char* base() const noexcept { return static_cast<const char*>(view_.buf); }
    // The distance in bytes between elements, which need not be 8: every second element of a
    // float64 array gives 16, and a reversed array gives -8. Loops must step by it from base().
    Py_ssize_t stride() const noexcept { return view_.strides != nullptr ? view_.strides[0] : view_.itemsize; }
    Py_ssize_t size() const noexcept { return view_.shape != nullptr ? view_.shape[0] : view_.len / 8; }

private:
    Py_buffer view_{};
    // Tells the destructor whether view_ was ever filled; a failed PyObject_GetBuffer leaves
    // nothing to release.
    bool held_ = false;
};

// Has to pass before args is indexed, as METH_FASTCALL hands over only nargs entries.
bool check_nargs(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

}  // namespace

// Feeds the whole buffer into records[0]. Every argument is checked before the locked section, so
// a refused call leaves the table as it was.
PyObject* exact_add_values(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("add_values", nargs, 3) || !check_table("add_values", args[0])) return nullptr;
        TableObject* t = as_table(args[0]);
        Column values;
        if (!values.take(args[1], "values", 'd', "float64")) return nullptr;
        const int skip = PyObject_IsTrue(args[2]);
        if (skip < 0) return nullptr;
        // n never changes once the table is made, so it can be read without the lock.
        if (t->n != 1) {
            PyErr_SetString(PyExc_TypeError, "add_values() takes a table of one record");
            return nullptr;
        }
        const int threads = module_pool().get_threads();
        bool added = false;
        run_on_records(t->lock, Updates{values.size()}, [&] {
            added = add_stream_parallel(module_pool().run_tasks, threads, t->records[0], values.base(), values.stride(),
                                        values.size(), skip != 0);
            const ExactRecord& r = t->records[0];
            // The span is brought up to date in the same locked section as the record, so no
            // holder of the lock sees one without the other. Only a record that is not in the full
            // form hands over its lo and hi.
            if (!r.is_full) t->compact_span.take(r.lo, r.hi);
        });
        // The exception is set here, after the section has ended, from the flag it left behind.
        if (!added) return PyErr_NoMemory();
        Py_RETURN_NONE;
    });
}

// Adds values[i] to the record numbered ids[i]. A bad id is reported through the return value and
// not as an exception, while wrong types and unequal lengths raise.
PyObject* exact_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("add", nargs, 4) || !check_table("add", args[0])) return nullptr;
        TableObject* t = as_table(args[0]);
        Column ids, values;
        if (!ids.take(args[1], "group_ids", 'q', "int64") || !values.take(args[2], "values", 'd', "float64"))
            return nullptr;
        const int skip = PyObject_IsTrue(args[3]);
        if (skip < 0) return nullptr;
        if (ids.size() != values.size()) {
            PyErr_SetString(PyExc_ValueError, "group_ids and values differ in length");
            return nullptr;
        }
        // Every id is checked before any pair is added; the caller words the
        // message from the position.
        const std::ptrdiff_t bad = first_bad_id(ids.base(), ids.stride(), ids.size(), t->n);
        // With 3 records and ids 0, 2, 5 this returns 2, the position of the 5. A result equal to
        // the size means that no bad id was found.
        if (bad < ids.size()) return PyLong_FromSsize_t(bad);
        const int threads = module_pool().get_threads();
        bool added = false;
        run_on_records(t->lock, Updates{values.size()}, [&] {
            // compact_span is handed in along with the records, so unlike exact_add_values there
            // is no separate update after the call.
            added = add_pairs_parallel(module_pool().run_tasks, threads, t->records, t->n, t->compact_span, ids.base(),
                                       ids.stride(), values.base(), values.stride(), values.size(), skip != 0);
        });
        if (!added) return PyErr_NoMemory();
        // -1 cannot be mistaken for a position, since positions start at 0.
        return PyLong_FromLong(-1);
    });
}

// Merges record by record in three passes under both locks: check all counts, reserve all room,
// then write. The first two passes can fail, and they finish for the whole table before the third
// begins.
PyObject* exact_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("merge", nargs, 2) || !check_table("merge", args[0]) || !check_table("merge", args[1]))
            return nullptr;
        TableObject* a = as_table(args[0]);
        TableObject* b = as_table(args[1]);
        if (a->n != b->n) {
            PyErr_Format(PyExc_ValueError, "cannot merge a table of %lld groups with one of %lld groups",
                         static_cast<long long>(a->n), static_cast<long long>(b->n));
            return nullptr;
        }
        bool fits = true, room = true;
        run_on_records(a->lock, b->lock, Updates{static_cast<std::ptrdiff_t>(a->n)}, [&] {
            // Stops at the first pair that does not fit. If group 2 of 3 fails, groups 0 and 1 are
            // still unmerged, as the error message promises.
            for (std::int64_t i = 0; i < a->n && fits; ++i) fits = record_merge_fits(a->records[i], b->records[i]);
            // Room first for every record the merge moves to the full form.
            for (std::int64_t i = 0; i < a->n && fits && room; ++i)
                room = !record_merge_spills(a->records[i], b->records[i]) || record_reserve(a->records[i]);
            if (!fits || !room) return;
            // Nothing in this loop reports failure, so whatever could stop the merge has to be
            // found in the passes above.
            for (std::int64_t i = 0; i < a->n; ++i) record_merge(a->records[i], b->records[i]);
            // a's records may now reach wherever b's did, so a's span takes in b's as well.
            a->compact_span.take(b->compact_span);
        });
        if (!fits) {
            PyErr_SetString(PyExc_OverflowError, "merge would make a count exceed 2**62 values; nothing was merged");
            return nullptr;
        }
        if (!room) return PyErr_NoMemory();
        Py_RETURN_NONE;
    });
}

// Writes one row per record into seven arrays supplied by the caller: args[1] to args[7] are the
// arrays and args[8] is ddof.
PyObject* exact_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("summary", nargs, 9) || !check_table("summary", args[0])) return nullptr;
        TableObject* t = as_table(args[0]);
        const long long ddof = PyLong_AsLongLong(args[8]);
        // -1 is both the error mark and a possible argument. A real -1 leaves no exception set and
        // goes on to the ValueError below.
        if (ddof == -1 && PyErr_Occurred()) return nullptr;
        // Refused before any array's buffer is taken, so this return has nothing to release.
        if (ddof < 0) {
            PyErr_SetString(PyExc_ValueError, "summary() takes a ddof of 0 or more");
            return nullptr;
        }
        // count (int64), then sum, mean, min, max, var, std (float64): writable, n each.
        Py_buffer out[7];
        int held = 0;
        bool ok = true;
        for (; held < 7 && ok; ++held) {
            if (PyObject_GetBuffer(args[held + 1], &out[held], PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
                ok = false;
                break;
            }
            ok = out[held].len == t->n * 8;
            if (!ok) {
                ++held;
                PyErr_SetString(PyExc_ValueError, "summary() needs arrays of one element per record");
            }
        }
        if (ok) {
            auto* count = static_cast<std::int64_t*>(out[0].buf);
            double* cols[6];
            // out[0] is the count, so the float64 columns are shifted by one: cols[0] is the sum
            // from out[1] and cols[5] the std from out[6].
            for (int j = 0; j < 6; ++j) cols[j] = static_cast<double*>(out[j + 1].buf);
            // The read-out normalises the sums (their values stay), so it
            // holds the lock like a writer.
            Locked section(t->lock);
            for (std::int64_t i = 0; i < t->n; ++i) {
                ExactRecord& r = t->records[i];
                count[i] = r.count;
                // An empty record has a sum of 0.0 but no mean, extremes or spread, so those five
                // become NaN and summarize is not called. Counts of 3 and 0 thus give a filled
                // first row and a second of 0, 0.0 and five NaN.
                if (r.count == 0) {
                    cols[0][i] = 0.0;
                    for (int j = 1; j < 6; ++j) cols[j][i] = std::numeric_limits<double>::quiet_NaN();
                    continue;
                }
                const ExactSummary s = summarize(r, static_cast<std::int64_t>(ddof));
                cols[0][i] = s.sum;
                cols[1][i] = s.mean;
                cols[2][i] = s.minimum;
                cols[3][i] = s.maximum;
                cols[4][i] = s.var;
                cols[5][i] = s.std;
            }
        }
        for (int j = 0; j < held; ++j) PyBuffer_Release(&out[j]);
        if (!ok) return nullptr;
        Py_RETURN_NONE;
    });
}

// Compares record by record and stops at the first difference. Tables of different sizes are
// unequal, not an error.
PyObject* exact_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("equal", nargs, 2) || !check_table("equal", args[0]) || !check_table("equal", args[1]))
            return nullptr;
        TableObject* a = as_table(args[0]);
        TableObject* b = as_table(args[1]);
        if (a->n != b->n) Py_RETURN_FALSE;
        bool same = true;
        // Working space for records_equal, kept outside the loop so that its storage can serve
        // again for the next record.
        std::vector<unsigned char> x, y;
        Locked section(a->lock, b->lock);
        for (std::int64_t i = 0; i < a->n && same; ++i) same = records_equal(a->records[i], b->records[i], x, y);
        return PyBool_FromLong(same);
    });
}

// Encodes the whole table under its lock, so the bytes show one moment and never half of an update
// made under that lock.
PyObject* exact_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("dumps", nargs, 2) || !check_table("dumps", args[0])) return nullptr;
        TableObject* t = as_table(args[0]);
        const long kind = PyLong_AsLong(args[1]);
        if (kind == -1 && PyErr_Occurred()) return nullptr;
        const auto as_kind = static_cast<StateKind>(kind);
        // The grouped kind suits a table of any size, the stream kind only one of a single record:
        // 3 records with kind 4 are refused, while 1 record may be written as 4 or 5.
        if (as_kind != StateKind::ExactGrouped && (as_kind != StateKind::ExactStream || t->n != 1)) {
            PyErr_SetString(PyExc_ValueError, "dumps() takes the kind of the table (4: one stream, 5: grouped)");
            return nullptr;
        }
        std::vector<unsigned char> out;
        {
            // The lock covers the encoding only; out belongs to this call, so the bytes object is
            // built after it is let go.
            Locked section(t->lock);
            encode_exact(as_kind, t->records, t->n, out);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                         static_cast<Py_ssize_t>(out.size()));
    });
}

// Builds a new table from a state in bytes: copy, read the header, make the table, decode into it,
// rebuild the span. The table is returned only if every step succeeds.
PyObject* exact_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("loads", nargs, 2)) return nullptr;
        const long kind = PyLong_AsLong(args[1]);
        if (kind == -1 && PyErr_Occurred()) return nullptr;
        if (kind != static_cast<long>(StateKind::ExactStream) && kind != static_cast<long>(StateKind::ExactGrouped)) {
            PyErr_SetString(PyExc_ValueError, "loads() takes the kind to load (4: one stream, 5: grouped)");
            return nullptr;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(args[0], &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
        // One copy first: the checks and the decoding read the same bytes,
        // whatever another thread does to the caller's buffer meanwhile.
        std::vector<unsigned char> data(static_cast<const unsigned char*>(view.buf),
                                        static_cast<const unsigned char*>(view.buf) + view.len);
        PyBuffer_Release(&view);
        StateHeader header;
        std::string error;
        const auto as_kind = static_cast<StateKind>(kind);
        if (!read_exact_header(data.data(), data.size(), &header, &error, as_kind, as_kind)) {
            // The text goes in through "%s" so that a percent sign in it is not read as a format.
            PyErr_Format(PyExc_ValueError, "%s", error.c_str());
            return nullptr;
        }
        // new_table applies its own limits to the header's record count, so a count below 1 or
        // above the maximum raises here. PyRef drops the table again if the decoding fails.
        PyRef table = PyRef::steal(new_table(header.records));
        if (!table) return nullptr;
        TableObject* t = as_table(table.get());
        if (!decode_exact(data.data(), data.size(), header, t->records, &error)) {
            PyErr_Format(PyExc_ValueError, "not a valid order-free state: %s", error.c_str());
            return nullptr;
        }
        // decode_exact is given the records but not the span, so the span is gathered from them
        // afterwards. No lock is needed, as no other thread can reach the table yet.
        for (std::int64_t i = 0; i < header.records; ++i)
            if (!t->records[i].is_full) t->compact_span.take(t->records[i].lo, t->records[i].hi);
        return table.release();
    });
}

PyObject* exact_nbytes(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("nbytes", nargs, 1) || !check_table("nbytes", args[0])) return nullptr;
        TableObject* t = as_table(args[0]);
        // Needed because adds and merges can move a record to its full form, which changes the
        // total.
        Locked section(t->lock);
        return PyLong_FromLongLong(records_bytes(t->records, t->n));
    });
}

PyObject* exact_size(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("size", nargs, 1) || !check_table("size", args[0])) return nullptr;
        return PyLong_FromLongLong(as_table(args[0])->n);  // fixed when the table is made
    });
}

}  // namespace merovant::exact
