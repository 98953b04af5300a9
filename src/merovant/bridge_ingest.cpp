// add_values and add of the bridge: buffers of any accepted dtype, read in
// place (read-only ones too) and converted element by element in the loops.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "bridge_convert.hpp"
#include "bridge_feed.hpp"
#include "bridge_module.hpp"
#include "bridge_text.hpp"
#include "bridge_view.hpp"
#include "grouped_loop.hpp"

namespace merovant {

void feed_doubles(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    feed_elements<double, false>(rec, base, stride, n);
}

namespace {

// Below this many values a batch keeps the interpreter lock. Releasing and
// taking it back costs about 45 ns, the time of 7 updates (measured); from
// here on that is under 2 % of the batch, and shorter batches do not hand
// the lock to other threads only to wait for it again.
constexpr Py_ssize_t kDetachMinValues = 512;

void feed_stream(StreamStatsObject* acc, const ReadView& v, bool skipna) noexcept {
    const char* const base = v.data();
    const std::ptrdiff_t stride = v.stride();
    const std::ptrdiff_t n = v.size();
    on_records(acc->_lock, n >= kDetachMinValues, [&] {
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

// An id of type Id is good when it lies in [0, ng); as unsigned 64 bits (a
// signed id widened first) one comparison tells.
template <typename Id>
bool good_id(Id id, std::int64_t ng) noexcept {
    using Wide = std::conditional_t<std::is_signed_v<Id>, std::int64_t, std::uint64_t>;
    return static_cast<std::uint64_t>(static_cast<Wide>(id)) < static_cast<std::uint64_t>(ng);
}

template <typename Id>
Id load_id(const char* p) noexcept {
    Id v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether ids [start, end) are all good. No early exit, so that the
// contiguous form vectorises; the check runs at the speed of memory.
template <typename Id, bool kContiguous>
bool all_good(const char* base, std::ptrdiff_t stride, std::ptrdiff_t start, std::ptrdiff_t end,
              std::int64_t ng) noexcept {
    const std::ptrdiff_t step = kContiguous ? std::ptrdiff_t{sizeof(Id)} : stride;
    bool bad = false;
    for (std::ptrdiff_t i = start; i < end; ++i) bad |= !good_id(load_id<Id>(base + i * step), ng);
    return !bad;
}

// The position of the first bad id, or n when all are good.
template <typename Id>
std::ptrdiff_t first_bad_id(const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, std::int64_t ng) noexcept {
    constexpr std::ptrdiff_t kScanBlock = 4096;
    const bool contiguous = stride == sizeof(Id);
    for (std::ptrdiff_t start = 0; start < n; start += kScanBlock) {
        const std::ptrdiff_t end = n - start > kScanBlock ? start + kScanBlock : n;
        if (contiguous ? all_good<Id, true>(base, stride, start, end, ng)
                       : all_good<Id, false>(base, stride, start, end, ng)) {
            continue;
        }
        for (std::ptrdiff_t i = start;; ++i) {
            if (!good_id(load_id<Id>(base + i * stride), ng)) return i;
        }
    }
    return n;
}

// int32 and int64 ids with float64 values: the ids and values are read in
// place by the table's own loop (grouped_loop.hpp), as _vorizi reads them.
template <typename Id>
std::ptrdiff_t add_in_place(Agg* aggs, std::int64_t ng, const ReadView& ids, const ReadView& vals) noexcept {
    const std::ptrdiff_t n = vals.size();
    if (ids.stride() == sizeof(Id) && vals.stride() == sizeof(double)) {
        return add_pairs(aggs, ng, PairInput<Id, true>{ids.data(), 0, vals.data(), 0}, n).stop;
    }
    return add_pairs(aggs, ng, PairInput<Id, false>{ids.data(), ids.stride(), vals.data(), vals.stride()}, n).stop;
}

// Any other pairing, or NaN values to leave out: a chunk at a time, ids
// widened to int64 and values converted to double into a local array of
// pairs (those whose value is NaN dropped with skipna), then the table's loop
// on it. Pairs side by side, not two arrays: arrays 8 KiB apart alias in
// the load-store unit and cost a third of the time.
constexpr std::ptrdiff_t kChunk = 1024;

struct Pair {
    std::int64_t id;
    double value;
};

template <typename Id>
void widen_ids(const char* base, std::ptrdiff_t stride, std::ptrdiff_t m, Pair* out) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) out[i].id = static_cast<std::int64_t>(load_id<Id>(base + i * stride));
}

template <typename E>
void convert_values(const char* base, std::ptrdiff_t stride, std::ptrdiff_t m, Pair* out) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) out[i].value = load_as_double<E>(base + i * stride);
}

// Keeps the pairs whose value is not NaN, in order; returns how many.
std::ptrdiff_t drop_nan_pairs(Pair* pairs, std::ptrdiff_t m) noexcept {
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        pairs[kept] = pairs[i];
        kept += !std::isnan(pairs[i].value);
    }
    return kept;
}

// Returns false when a bad id turned up (the ids changed after the check).
bool add_in_chunks(Agg* aggs, std::int64_t ng, const ReadView& ids, const ReadView& vals, bool skipna) noexcept {
    Pair chunk[kChunk];
    const char* const base = reinterpret_cast<const char*>(chunk);
    const PairInput<std::int64_t, false> in{base, sizeof(Pair), base + offsetof(Pair, value), sizeof(Pair)};
    const std::ptrdiff_t n = vals.size();
    for (std::ptrdiff_t start = 0; start < n; start += kChunk) {
        const std::ptrdiff_t m = n - start > kChunk ? kChunk : n - start;
        visit_id_dtype(ids.dtype(), [&]<typename Id>() {
            widen_ids<Id>(ids.data() + start * ids.stride(), ids.stride(), m, chunk);
        });
        visit_dtype(vals.dtype(), [&]<typename E>() {
            convert_values<E>(vals.data() + start * vals.stride(), vals.stride(), m, chunk);
        });
        const std::ptrdiff_t kept = skipna ? drop_nan_pairs(chunk, m) : m;
        if (add_pairs(aggs, ng, in, kept).stop < kept) return false;
    }
    return true;
}

// Checks every id, then adds every pair; returns the position of the first
// bad id, or n.
std::ptrdiff_t feed_grouped(GroupedStatsObject* acc, const ReadView& ids, const ReadView& vals,
                            bool skipna) noexcept {
    const std::ptrdiff_t n = vals.size();
    // Only floating-point values can be NaN.
    const bool drop_nan = skipna && !dtype_is_integer(vals.dtype()) && vals.dtype() != Dtype::Bool;
    std::ptrdiff_t stop = n;
    on_records(acc->_lock, n >= kDetachMinValues, [&] {
        const std::int64_t ng = acc->n_groups;
        const auto scan = [&]<typename Id>() { return first_bad_id<Id>(ids.data(), ids.stride(), n, ng); };
        if ((stop = visit_id_dtype(ids.dtype(), scan)) < n) return;
        bool done = true;
        if (vals.dtype() == Dtype::Float64 && !drop_nan && ids.dtype() == Dtype::Int64) {
            done = add_in_place<std::int64_t>(acc->_aggs, ng, ids, vals) == n;
        } else if (vals.dtype() == Dtype::Float64 && !drop_nan && ids.dtype() == Dtype::Int32) {
            done = add_in_place<std::int32_t>(acc->_aggs, ng, ids, vals) == n;
        } else {
            done = add_in_chunks(acc->_aggs, ng, ids, vals, drop_nan);
        }
        // Only another thread writing to the ids meanwhile gets here.
        if (!done) stop = visit_id_dtype(ids.dtype(), scan);
    });
    return stop;
}

void raise_length_mismatch(Py_ssize_t ids, Py_ssize_t values) noexcept {
    try {
        const std::string text = "group_ids and values must have the same length (" +
                                 with_separators(static_cast<std::uint64_t>(ids)) + " and " +
                                 with_separators(static_cast<std::uint64_t>(values)) + ")";
        PyErr_SetString(PyExc_ValueError, text.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

void raise_bad_id(const ReadView& ids, std::ptrdiff_t pos, std::int64_t ng) noexcept {
    const char* p = ids.data() + pos * ids.stride();
    try {
        const std::string id = visit_id_dtype(ids.dtype(), [&]<typename Id>() { return std::to_string(load_id<Id>(p)); });
        const std::string text = "group id " + id + " at position " + with_separators(static_cast<std::uint64_t>(pos)) +
                                 " is out of range [0, " + std::to_string(ng) + ")";
        PyErr_SetString(PyExc_ValueError, text.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace

PyObject* bridge_add_values(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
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
    feed_stream(as_stream_object(args[0]), vals, skipna != 0);
    vals.release();
    Py_RETURN_TRUE;
}

PyObject* bridge_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_nargs("add", nargs, 4) || !check_instance("add", args[0], bridge_grouped_type())) return nullptr;
    PyObject* const group_ids = args[1];
    PyObject* const values = args[2];
    const int skipna = PyObject_IsTrue(args[3]);
    if (skipna < 0) return nullptr;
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
    GroupedStatsObject* acc = as_grouped_object(args[0]);
    const std::ptrdiff_t stop = feed_grouped(acc, ids, vals, skipna != 0);
    if (stop < vals.size()) {
        raise_bad_id(ids, stop, acc->n_groups);
        return nullptr;
    }
    Py_RETURN_TRUE;
}

}  // namespace merovant
