// add_values and add of the bridge: buffers of any accepted dtype, read in
// place (read-only ones too) and converted element by element in the loops.
#include <cmath>
#include <cstdint>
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

// Below this many values a batch keeps the interpreter lock: releasing and
// taking it back costs about what this many updates do.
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

// The position of the first bad id, or n when all are good.
template <typename Id>
std::ptrdiff_t first_bad_id(const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, std::int64_t ng) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!good_id(load_id<Id>(base + i * stride), ng)) return i;
    }
    return n;
}

// Pairs of any id and value dtypes for add_pairs (grouped_loop.hpp); float64
// values use its own PairInput, which knows contiguous strides.
template <typename Id, typename E>
struct ConvertedPairs {
    const char* id_base;
    std::ptrdiff_t id_stride;
    const char* val_base;
    std::ptrdiff_t val_stride;

    std::int64_t id(std::ptrdiff_t i) const noexcept {
        return static_cast<std::int64_t>(load_id<Id>(id_base + i * id_stride));
    }
    double value(std::ptrdiff_t i) const noexcept { return load_as_double<E>(val_base + i * val_stride); }
};

// The pairs whose value is NaN left out; the others in order. The ids were
// all checked before, but another thread may change them meanwhile: each is
// checked again where it is used.
template <typename In>
LoopStop add_pairs_skipping_nan(Agg* aggs, std::int64_t ng, const In& in, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = in.value(i);
        if (std::isnan(x)) continue;
        const std::int64_t g = in.id(i);
        if (bad_id(g, ng)) return {i, g};
        agg_add(aggs[g], x);
    }
    return {n, 0};
}

template <typename Id, typename E>
std::ptrdiff_t add_typed(Agg* aggs, std::int64_t ng, const ReadView& ids, const ReadView& vals, bool skipna) noexcept {
    const std::ptrdiff_t n = vals.size();
    const ConvertedPairs<Id, E> in{ids.data(), ids.stride(), vals.data(), vals.stride()};
    if constexpr (kMayBeNaN<E>) {
        if (skipna) return add_pairs_skipping_nan(aggs, ng, in, n).stop;
    }
    if constexpr (std::is_same_v<E, double>) {
        if (ids.stride() == sizeof(Id) && vals.stride() == sizeof(double)) {
            return add_pairs(aggs, ng, PairInput<Id, true>{ids.data(), 0, vals.data(), 0}, n).stop;
        }
        return add_pairs(aggs, ng, PairInput<Id, false>{ids.data(), ids.stride(), vals.data(), vals.stride()}, n)
            .stop;
    } else {
        return add_pairs(aggs, ng, in, n).stop;
    }
}

// Checks every id, then adds every pair; returns the position of the bad id
// that stopped it, or n.
std::ptrdiff_t feed_grouped(GroupedStatsObject* acc, const ReadView& ids, const ReadView& vals,
                            bool skipna) noexcept {
    const std::ptrdiff_t n = vals.size();
    std::ptrdiff_t stop = n;
    on_records(acc->_lock, n >= kDetachMinValues, [&] {
        const std::int64_t ng = acc->n_groups;
        visit_id_dtype(ids.dtype(), [&]<typename Id>() {
            stop = first_bad_id<Id>(ids.data(), ids.stride(), n, ng);
            if (stop < n) return;
            visit_dtype(vals.dtype(), [&]<typename E>() { stop = add_typed<Id, E>(acc->_aggs, ng, ids, vals, skipna); });
        });
    });
    return stop;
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
        PyErr_Format(PyExc_ValueError, "group_ids and values must have the same length (%zd and %zd)", ids.size(),
                     vals.size());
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
