// add_items and add_pairs of the bridge: inputs that are not buffers, taken
// item by item through the conversions of the Cy types (vorizi/convert.hpp:
// float() for values, int() for ids), so that the friendly types give the
// bits of the Cy types on the same items. Converted items are gathered into a
// local block first and the block is fed under the object's lock; no Python
// code runs while it is held. The block before a failing item is added, as
// the Cy types keep the items before a failure.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/ids.hpp"
#include "bridge/input_errors.hpp"
#include "bridge/module.hpp"
#include "bridge/view.hpp"
#include "common/convert.hpp"
#include "common/pyref.hpp"
#include "core/element_load.hpp"
#include "core/grouped_loop.hpp"
#include "core/stream_loop.hpp"

namespace merovant {

namespace {

// Items per block handed to the loops: large enough that taking the lock is
// rare, small enough to stay in the first-level cache.
constexpr std::ptrdiff_t kItemBlock = 1024;

// The error pending now, put aside while the block before it is added (which
// calls no Python code) and raised again after.
template <typename Flush>
PyObject* fail_after(Flush&& flush) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    flush();
    PyErr_SetRaisedException(error);
    return nullptr;
}

// The next item of an iterator: a new reference, or null at the end (no
// error) or on an error (set).
PyRef next_item(PyObject* it) noexcept { return PyRef::steal(PyIter_Next(it)); }

}  // namespace

// add_items(acc, values, skipna): every item of the iterable `values` through
// float()'s conversion into a CyStreamStats; NaN left out with skipna. A
// failing conversion is raised naming the argument and the item's position.
PyObject* bridge_add_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_items", nargs, 3) || !check_instance("add_items", args[0], bridge_stream_type())) {
        return nullptr;
    }
    const int skipna = PyObject_IsTrue(args[2]);
    if (skipna < 0) return nullptr;
    if (args[1] == Py_None) Py_RETURN_NONE;
    PyRef it = PyRef::steal(PyObject_GetIter(args[1]));
    if (!it) return nullptr;
    StreamStatsObject* acc = as_stream(args[0]);
    double block[kItemBlock];
    std::ptrdiff_t held = 0;
    const auto flush = [&] {
        if (held == 0) return;
        run_on_records(acc->_lock, Updates{held},
                       [&] { feed_doubles(acc->_a, reinterpret_cast<const char*>(block), sizeof(double), held); });
        held = 0;
    };
    for (Py_ssize_t position = 0;; ++position) {
        PyRef item = next_item(it.get());
        if (!item) {
            if (PyErr_Occurred()) return fail_after(flush);
            break;
        }
        double x;
        if (!to_double(item.get(), &x)) {
            name_conversion_error("values", position, item.get());
            return fail_after(flush);
        }
        if (skipna && std::isnan(x)) continue;
        block[held++] = x;
        if (held == kItemBlock) flush();
    }
    flush();
    Py_RETURN_NONE;
}

namespace {

// What one side of a pair input gave at a position.
enum class Got { Item, End, Failed };

// One side of a pair input: a buffer read through its view (its one request
// of this call), an iterator, or None (no items at all).
class Side {
public:
    Side(const char* role, Accept accept) noexcept : role_(role), accept_(accept) {}

    // False with an exception set.
    bool open(PyObject* obj) {
        if (obj == Py_None) return true;
        switch (view_.acquire(obj, accept_, role_)) {
            case ReadView::Taken::Yes: buffered_ = true; return true;
            case ReadView::Taken::Failed: return false;
            case ReadView::Taken::NoBuffer: break;
        }
        it_ = PyRef::steal(PyObject_GetIter(obj));
        return static_cast<bool>(it_);
    }

    bool buffered() const noexcept { return buffered_; }
    const ReadView& view() const noexcept { return view_; }

    // The next item of an iterated side (item set), End or Failed.
    Got next(PyRef& item) noexcept {
        if (!it_) return Got::End;
        item = PyRef::steal(PyIter_Next(it_.get()));
        if (item) return Got::Item;
        return PyErr_Occurred() ? Got::Failed : Got::End;
    }

    // Whether the side has an item at `position`, the others having ended
    // there: a buffer tells by its size, an iterator by one more item.
    Got more(Py_ssize_t position) noexcept {
        if (buffered_) return position < view_.size() ? Got::Item : Got::End;
        PyRef extra;
        return next(extra);
    }

private:
    const char* role_;
    Accept accept_;
    ReadView view_;
    PyRef it_;
    bool buffered_ = false;
};

// The pairs of one call, read position by position: ids converted as int()
// converts them and checked against the table, values as float() converts
// them. Each failure raises its message here.
class PairReader {
public:
    PairReader(std::int64_t n_groups, bool codes) noexcept : ng_(n_groups), codes_(codes) {}

    // False with an exception set. A buffer of ids is checked whole here,
    // before any pair is read, as for two buffers.
    bool open(GroupedStatsObject* acc, PyObject* group_ids, PyObject* values) {
        if (!ids_.open(group_ids) || !vals_.open(values)) return false;
        if (ids_.buffered()) {
            load_id_ = visit_id_dtype(ids_.view().dtype(), []<typename Id>() -> IdLoad { return &load_id<Id>; });
            if (!check_all_ids(acc, ids_.view(), 0, codes_)) return false;
        }
        if (vals_.buffered()) {
            load_value_ =
                visit_dtype(vals_.view().dtype(), []<typename E>() -> ValueLoad { return &load_as_double<E>; });
        }
        return true;
    }

    // The pair at `position`: Item (gid and x set), End when both sides
    // ended together, Failed (an exception set) for anything else.
    Got next(Py_ssize_t position, std::int64_t* gid, double* x) noexcept {
        switch (next_id(position, gid)) {
            case Got::Item: break;
            case Got::Failed: return Got::Failed;
            case Got::End: return ended("group_ids", vals_, position);
        }
        switch (next_value(position, x)) {
            case Got::Item: return Got::Item;
            case Got::Failed: return Got::Failed;
            case Got::End: break;
        }
        raise_ended("values", position);
        return Got::Failed;
    }

private:
    using IdLoad = std::int64_t (*)(const char*);
    using ValueLoad = double (*)(const char*);

    // One side ended at `position`: the end of the input if the other side
    // ended too, else the length mismatch.
    static Got ended(const char* shorter, Side& other, Py_ssize_t position) noexcept {
        switch (other.more(position)) {
            case Got::End: return Got::End;
            case Got::Failed: return Got::Failed;
            case Got::Item: break;
        }
        raise_ended(shorter, position);
        return Got::Failed;
    }

    Got next_id(Py_ssize_t position, std::int64_t* gid) noexcept {
        if (ids_.buffered()) {
            const ReadView& v = ids_.view();
            if (position == v.size()) return Got::End;
            *gid = load_id_(v.data() + position * v.stride());  // checked in open()
            return Got::Item;
        }
        PyRef item;
        const Got got = ids_.next(item);
        if (got != Got::Item) return got;
        if (!to_group_id(item.get(), gid)) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(item.get())) {
                // An int too wide for 64 bits is out of range like any other.
                PyErr_Clear();
                raise_bad_id(item.get(), position, ng_, codes_);
            } else {
                name_conversion_error("group_ids", position, item.get());
            }
            return Got::Failed;
        }
        if (bad_id(*gid, ng_)) {
            raise_bad_id(*gid, position, ng_, codes_);
            return Got::Failed;
        }
        return Got::Item;
    }

    Got next_value(Py_ssize_t position, double* x) noexcept {
        if (vals_.buffered()) {
            const ReadView& v = vals_.view();
            if (position == v.size()) return Got::End;
            *x = load_value_(v.data() + position * v.stride());
            return Got::Item;
        }
        PyRef item;
        const Got got = vals_.next(item);
        if (got != Got::Item) return got;
        if (!to_double(item.get(), x)) {
            name_conversion_error("values", position, item.get());
            return Got::Failed;
        }
        return Got::Item;
    }

    std::int64_t ng_;
    bool codes_;
    Side ids_{"group_ids", Accept::Integer};
    Side vals_{"values", Accept::Real};
    IdLoad load_id_ = nullptr;
    ValueLoad load_value_ = nullptr;
};

struct Pairs {
    std::int64_t ids[kItemBlock];
    // Keeps ids[i] and values[i] from sharing their low 12 address bits.
    char gap[192];
    double values[kItemBlock];
};

}  // namespace

// add_pairs(acc, group_ids, values, skipna, codes): pairs of which at least
// one side is no buffer, into a CyGroupedStreamStats. A buffer of ids is
// checked whole before any pair is added; otherwise pairs are taken in order
// and the pairs before a bad id, a failing conversion or the end of the
// shorter side stay added. Positions in messages count from 0.
PyObject* bridge_add_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("add_pairs", nargs, 5) || !check_instance("add_pairs", args[0], bridge_grouped_type())) {
        return nullptr;
    }
    const int skipna = PyObject_IsTrue(args[3]);
    const int codes = skipna < 0 ? -1 : PyObject_IsTrue(args[4]);
    if (codes < 0) return nullptr;
    GroupedStatsObject* acc = as_grouped(args[0]);
    PairReader pairs(acc->n_groups, codes != 0);
    if (!pairs.open(acc, args[1], args[2])) return nullptr;
    // 16 KiB: on the heap, not on the stack of a thread that may be small.
    const std::unique_ptr<Pairs> block(new (std::nothrow) Pairs);
    if (!block) return PyErr_NoMemory();
    std::ptrdiff_t held = 0;
    const auto flush = [&] {
        if (held == 0) return;
        const PairInput<std::int64_t, double, true> in{reinterpret_cast<const char*>(block->ids), 0,
                                                       reinterpret_cast<const char*>(block->values), 0};
        // Every id was checked on the way in: the loop adds them all.
        run_on_records(acc->_lock, Updates{held}, [&] { add_pairs(acc->_aggs, acc->n_groups, in, held); });
        held = 0;
    };
    for (Py_ssize_t position = 0;; ++position) {
        std::int64_t gid;
        double x;
        switch (pairs.next(position, &gid, &x)) {
            case Got::Item: break;
            case Got::End: flush(); Py_RETURN_NONE;
            case Got::Failed: return fail_after(flush);
        }
        if (skipna && std::isnan(x)) continue;
        block->ids[held] = gid;
        block->values[held] = x;
        if (++held == kItemBlock) flush();
    }
}

}  // namespace merovant
