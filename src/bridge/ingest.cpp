// add_values and add of the bridge: buffers of any accepted dtype, read in
// place (read-only ones too) and converted to double in the loops, or for the
// grouped table in bounded chunks; never a copy of the whole input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "bridge/ids.hpp"
#include "bridge/input_errors.hpp"
#include "bridge/module.hpp"
#include "bridge/view.hpp"
#include "core/element_load.hpp"
#include "core/feed.hpp"
#include "core/grouped_loop.hpp"
#include "core/pool_ranges.hpp"
#include "core/text.hpp"

namespace merovant {

namespace {

void feed_stream(StreamStatsObject* acc, const ReadView& v, bool skipna) noexcept {
    const char* const base = v.data();
    const std::ptrdiff_t stride = v.stride();
    const std::ptrdiff_t n = v.size();
    run_on_records(acc->_lock, Updates{n}, [&] {
        Agg& rec = acc->_a;
        if (v.dtype() == Dtype::Float64 && !skipna) {
            feed_doubles(rec, base, stride, n);
            return;
        }
        visit_dtype(v.dtype(), [&]<typename E>() {
            if (skipna) {
                feed_elements<E, true>(rec, base, stride, n);
            } else {
                feed_elements<E, false>(rec, base, stride, n);
            }
        });
    });
}

// --- grouped ---------------------------------------------------------------

// Whether ids [start, end) are all good. No early exit, so that the
// contiguous form vectorises; the check runs at the speed of memory.
template <typename Id, bool kContiguous>
bool all_good(const char* base, std::ptrdiff_t stride, std::ptrdiff_t start, std::ptrdiff_t end,
              std::int64_t ng) noexcept {
    const std::ptrdiff_t step = kContiguous ? std::ptrdiff_t{sizeof(Id)} : stride;
    bool bad = false;
    for (std::ptrdiff_t i = start; i < end; ++i) bad |= bad_id(load_id<Id>(base + i * step), ng);
    return !bad;
}

// The position of the first bad id in [lo, hi), or hi when all are good.
template <typename Id>
std::ptrdiff_t first_bad_id(const char* base, std::ptrdiff_t stride, std::ptrdiff_t lo, std::ptrdiff_t hi,
                            std::int64_t ng) noexcept {
    constexpr std::ptrdiff_t kScanBlock = 4096;
    const bool contiguous = stride == sizeof(Id);
    for (std::ptrdiff_t start = lo; start < hi; start += kScanBlock) {
        const std::ptrdiff_t end = hi - start > kScanBlock ? start + kScanBlock : hi;
        if (contiguous ? all_good<Id, true>(base, stride, start, end, ng)
                       : all_good<Id, false>(base, stride, start, end, ng)) {
            continue;
        }
        for (std::ptrdiff_t i = start;; ++i) {
            if (bad_id(load_id<Id>(base + i * stride), ng)) return i;
        }
    }
    return hi;
}

// The first bad id of all: a long input is read by the pool's threads at
// once, since this pass runs at the speed of memory.
template <typename Id>
std::ptrdiff_t first_bad_id(const ReadView& ids, std::int64_t ng, int threads) noexcept {
    constexpr std::int64_t kMinPiece = std::int64_t{1} << 18;
    const auto find = [&](std::int64_t lo, std::int64_t hi) {
        return first_bad_id<Id>(ids.data(), ids.stride(), lo, hi, ng);
    };
    return find_first_in_ranges(module_pool().run_tasks, threads, ids.size(), find, kMinPiece);
}

// Adds all pairs; returns where a bad id stopped it, or n. int32 and int64
// ids with float64 values, the common case, take _vorizi's own grouped loop,
// on its pool of `threads` threads (the same bits as one thread).
template <typename Id, typename E>
std::ptrdiff_t add_typed(Agg* aggs, std::int64_t ng, const ReadView& ids, const ReadView& vals, int threads) noexcept {
    const std::ptrdiff_t n = vals.size();
    if constexpr (std::is_same_v<E, double> && std::is_same_v<Id, std::int32_t>) {
        return module_pool().add_pairs_int32(aggs, ng, ids.data(), ids.stride(), vals.data(), vals.stride(), n,
                                             threads);
    } else if constexpr (std::is_same_v<E, double> && std::is_same_v<Id, std::int64_t>) {
        return module_pool().add_pairs_int64(aggs, ng, ids.data(), ids.stride(), vals.data(), vals.stride(), n,
                                             threads);
    } else {
        // Pairs of any other dtypes: the table's own loop (grouped_loop.hpp),
        // each element converted as it is read.
        const PairInput<Id, E, false> in{ids.data(), ids.stride(), vals.data(), vals.stride()};
        return add_pairs(aggs, ng, in, n).stop;
    }
}

// With NaN values left out: a batch at a time, the pairs whose value is not
// NaN gathered into local arrays (ids widened, values converted), then the
// table's loop on them.
constexpr std::ptrdiff_t kSkipnaBatch = 1024;

struct SkipnaBatch {
    std::int64_t ids[kSkipnaBatch];
    // Keeps ids[i] and values[i] from sharing their low 12 address bits,
    // which would make loads of the one wait on stores to the other.
    char gap[192];
    double values[kSkipnaBatch];
};

template <typename Id>
void widen_ids(const char* base, std::ptrdiff_t stride, std::ptrdiff_t m, SkipnaBatch& c) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) c.ids[i] = load_id<Id>(base + i * stride);
}

// Converts the values and keeps the pairs whose value is not NaN, in order;
// returns how many are kept.
template <typename E>
std::ptrdiff_t keep_non_nan(const char* base, std::ptrdiff_t stride, std::ptrdiff_t m, SkipnaBatch& c) noexcept {
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double x = load_as_double<E>(base + i * stride);
        c.ids[kept] = c.ids[i];
        c.values[kept] = x;
        kept += !std::isnan(x);
    }
    return kept;
}

template <typename E>
std::ptrdiff_t add_skipping_nan(Agg* aggs, std::int64_t ng, const ReadView& ids, const ReadView& vals) noexcept {
    SkipnaBatch chunk;
    const PairInput<std::int64_t, double, true> in{reinterpret_cast<const char*>(chunk.ids), 0,
                                                   reinterpret_cast<const char*>(chunk.values), 0};
    const std::ptrdiff_t n = vals.size();
    for (std::ptrdiff_t start = 0; start < n; start += kSkipnaBatch) {
        const std::ptrdiff_t m = n - start > kSkipnaBatch ? kSkipnaBatch : n - start;
        visit_id_dtype(ids.dtype(), [&]<typename Id>() {
            widen_ids<Id>(ids.data() + start * ids.stride(), ids.stride(), m, chunk);
        });
        const std::ptrdiff_t kept = keep_non_nan<E>(vals.data() + start * vals.stride(), vals.stride(), m, chunk);
        // The positions within the chunk are lost: tell only that one failed.
        if (add_pairs(aggs, ng, in, kept).stop < kept) return start;
    }
    return n;
}

// Checks every id (unless the caller did: the loop still stops at a bad one),
// then adds every pair; returns the position of the first bad id, or n.
std::ptrdiff_t feed_grouped(GroupedStatsObject* acc, const ReadView& ids, const ReadView& vals, bool skipna,
                            bool checked) noexcept {
    const std::ptrdiff_t n = vals.size();
    std::ptrdiff_t stop = n;
    const int threads = module_pool().get_threads();  // may read the environment: before the lock
    run_on_records(acc->_lock, Updates{n}, [&] {
        Agg* const aggs = acc->_aggs;
        const std::int64_t ng = acc->n_groups;
        const auto scan = [&]<typename Id>() { return first_bad_id<Id>(ids, ng, threads); };
        if (!checked && (stop = visit_id_dtype(ids.dtype(), scan)) < n) return;
        const std::ptrdiff_t added = visit_dtype(vals.dtype(), [&]<typename E>() {
            if constexpr (kMayBeNaN<E>) {
                if (skipna) return add_skipping_nan<E>(aggs, ng, ids, vals);
            }
            return visit_id_dtype(ids.dtype(),
                                  [&]<typename Id>() { return add_typed<Id, E>(aggs, ng, ids, vals, threads); });
        });
        // Only another thread writing to the ids meanwhile gets here: report
        // the bad id as the ids are now.
        if (added < n) stop = visit_id_dtype(ids.dtype(), scan);
    });
    return stop;
}

// The decimal text of the id at `pos`, for its message: as its own type
// holds it (an unsigned one past 2^63 as it is, not as the signed id the
// loop widens it to).
std::string id_text(const ReadView& ids, std::ptrdiff_t pos) {
    const char* p = ids.data() + pos * ids.stride();
    return visit_id_dtype(ids.dtype(), [&]<typename Id>() {
        Id raw;
        std::memcpy(&raw, p, sizeof raw);
        return std::to_string(raw);
    });
}

void raise_bad_id_at(const ReadView& ids, std::ptrdiff_t pos, Py_ssize_t offset, std::int64_t ng, bool codes) {
    raise_bad_id(id_text(ids, pos).c_str(), offset + pos, ng, codes);
}

}  // namespace

bool check_all_ids(GroupedStatsObject* acc, const ReadView& ids, Py_ssize_t offset, bool codes) {
    const std::int64_t ng = acc->n_groups;  // fixed at creation
    std::ptrdiff_t stop = ids.size();
    const int threads = module_pool().get_threads();
    // Only the ids are read, but under the table's lock all the same: the one
    // way this module lets the interpreter lock go.
    run_on_records(acc->_lock, Copies{ids.size()}, [&] {
        stop = visit_id_dtype(ids.dtype(), [&]<typename Id>() { return first_bad_id<Id>(ids, ng, threads); });
    });
    if (stop == ids.size()) return true;
    raise_bad_id_at(ids, stop, offset, ng, codes);
    return false;
}

PyObject* bridge_add_values(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_values", nargs, 3) || !check_instance("add_values", args[0], bridge_stream_type())) {
        return nullptr;
    }
    const int skipna = PyObject_IsTrue(args[2]);
    if (skipna < 0) return nullptr;
    ReadView vals;
    switch (vals.acquire(args[1], Accept::Real, "values")) {
        case ReadView::Taken::NoBuffer: Py_RETURN_FALSE;
        case ReadView::Taken::Failed: return nullptr;
        case ReadView::Taken::Yes: break;
    }
    feed_stream(as_stream(args[0]), vals, skipna != 0);
    vals.release();
    Py_RETURN_TRUE;
}

// add(acc, group_ids, values, skipna, codes, checked): codes marks a
// categorical's codes (for the message of a -1); checked, ids that check_ids
// has seen already.
PyObject* bridge_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add", nargs, 6) || !check_instance("add", args[0], bridge_grouped_type())) return nullptr;
    PyObject* const group_ids = args[1];
    PyObject* const values = args[2];
    const int skipna = PyObject_IsTrue(args[3]);
    const int codes = skipna < 0 ? -1 : PyObject_IsTrue(args[4]);
    const int checked = codes < 0 ? -1 : PyObject_IsTrue(args[5]);
    if (checked < 0) return nullptr;
    // Either one without a buffer sends both to the general path.
    if (!PyObject_CheckBuffer(group_ids) || !PyObject_CheckBuffer(values)) Py_RETURN_FALSE;
    ReadView ids;
    ReadView vals;
    if (ids.acquire(group_ids, Accept::Integer, "group_ids") != ReadView::Taken::Yes ||
        vals.acquire(values, Accept::Real, "values") != ReadView::Taken::Yes) {
        return nullptr;
    }
    if (ids.size() != vals.size()) {
        raise_length_mismatch(ids.size(), vals.size());
        return nullptr;
    }
    GroupedStatsObject* acc = as_grouped(args[0]);
    const std::ptrdiff_t stop = feed_grouped(acc, ids, vals, skipna != 0, checked != 0);
    if (stop < vals.size()) {
        raise_bad_id_at(ids, stop, 0, acc->n_groups, codes != 0);
        return nullptr;
    }
    Py_RETURN_TRUE;
}

// check_ids(acc, group_ids, offset, codes): every id of a buffer checked
// against the table's range, nothing added; a bad one is reported at its
// position plus offset (the start of a piece within its column).
PyObject* bridge_check_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("check_ids", nargs, 4) || !check_instance("check_ids", args[0], bridge_grouped_type())) {
        return nullptr;
    }
    const Py_ssize_t offset = PyLong_AsSsize_t(args[2]);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    const int codes = PyObject_IsTrue(args[3]);
    if (codes < 0) return nullptr;
    ReadView ids;
    if (ids.acquire(args[1], Accept::Integer, "group_ids") != ReadView::Taken::Yes) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "check_ids() takes a buffer");
        return nullptr;
    }
    if (!check_all_ids(as_grouped(args[0]), ids, offset, codes != 0)) return nullptr;
    Py_RETURN_NONE;
}

// check_dtype(probe, ids): raises the message a buffer of that dtype would
// get, for inputs checked before their data exist (Dask): probe is a buffer
// of the dtype (an empty array, say) or, for dtypes that have none, the
// dtype's name.
PyObject* bridge_check_dtype(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("check_dtype", nargs, 2)) return nullptr;
    const int is_ids = PyObject_IsTrue(args[1]);
    if (is_ids < 0) return nullptr;
    const Accept accept = is_ids ? Accept::Integer : Accept::Real;
    const char* role = is_ids ? "group_ids" : "values";
    if (PyUnicode_Check(args[0])) {
        const char* name = PyUnicode_AsUTF8(args[0]);
        if (name == nullptr) return nullptr;
        PyErr_SetString(PyExc_ValueError, unaccepted_dtype_message(role, name, accept).c_str());
        return nullptr;
    }
    ReadView view;
    switch (view.acquire(args[0], accept, role)) {
        case ReadView::Taken::Yes: break;
        case ReadView::Taken::Failed: return nullptr;
        case ReadView::Taken::NoBuffer:
            PyErr_Format(PyExc_TypeError, "check_dtype() takes a buffer or a dtype's name, not %T", args[0]);
            return nullptr;
    }
    view.release();
    Py_RETURN_NONE;
}

// check_lengths(ids, values): the length mismatch error of two known lengths.
PyObject* bridge_check_lengths(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("check_lengths", nargs, 2)) return nullptr;
    const Py_ssize_t ids = PyLong_AsSsize_t(args[0]);
    if (ids == -1 && PyErr_Occurred()) return nullptr;
    const Py_ssize_t values = PyLong_AsSsize_t(args[1]);
    if (values == -1 && PyErr_Occurred()) return nullptr;
    if (ids == values) Py_RETURN_NONE;
    raise_length_mismatch(ids, values);
    return nullptr;
}

}  // namespace merovant
