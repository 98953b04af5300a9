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
#include "common/pyref.hpp"
#include "core/element_load.hpp"
#include "core/grouped_loop.hpp"
#include "core/stream_loop.hpp"
#include "common/convert.hpp"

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
PyObject* bridge_add_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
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
        run_on_record(acc->_lock, held, [&] {
            feed_doubles(acc->_a, reinterpret_cast<const char*>(block), sizeof(double), held);
        });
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

// One side of a pair input: a buffer read through its view, or an iterator.
class Side {
public:
    Side(const char* role, Accept accept) noexcept : role_(role), accept_(accept) {}

    // False with an exception set.
    bool open(PyObject* obj) noexcept {
        if (obj == Py_None) {
            empty_ = true;
            return true;
        }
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
    const char* role() const noexcept { return role_; }

    // The item at `position` of an iterated side: Yes (item set), End, or
    // Failed (an exception set). Buffered sides are read by the caller.
    enum class Got { Yes, End, Failed };
    Got next(PyRef& item) noexcept {
        if (empty_) return Got::End;
        item = next_item(it_.get());
        if (item) return Got::Yes;
        return PyErr_Occurred() ? Got::Failed : Got::End;
    }

private:
    const char* role_;
    Accept accept_;
    ReadView view_;
    PyRef it_;
    bool buffered_ = false;
    bool empty_ = false;
};

template <typename Id>
std::int64_t read_id(const char* p) noexcept {
    Id v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int64_t>(v);
}

using IdLoad = std::int64_t (*)(const char*);
using ValueLoad = double (*)(const char*);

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
PyObject* bridge_add_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_nargs("add_pairs", nargs, 5) || !check_instance("add_pairs", args[0], bridge_grouped_type())) {
        return nullptr;
    }
    const int skipna = PyObject_IsTrue(args[3]);
    const int codes = skipna < 0 ? -1 : PyObject_IsTrue(args[4]);
    if (codes < 0) return nullptr;
    GroupedStatsObject* acc = as_grouped(args[0]);
    const std::int64_t ng = acc->n_groups;
    Side ids("group_ids", Accept::Integer);
    Side vals("values", Accept::Real);
    if (!ids.open(args[1]) || !vals.open(args[2])) return nullptr;

    IdLoad load_id = nullptr;
    ValueLoad load_value = nullptr;
    if (ids.buffered()) {
        const ReadView& v = ids.view();
        load_id = visit_id_dtype(v.dtype(), []<typename Id>() -> IdLoad { return &read_id<Id>; });
        // Every id of a buffer first, as for two buffers: nothing is added
        // when one is bad.
        if (!check_all_ids(acc, v, 0, codes != 0)) return nullptr;
    }
    if (vals.buffered()) {
        load_value = visit_dtype(vals.view().dtype(), []<typename E>() -> ValueLoad { return &load_as_double<E>; });
    }

    // 16 KiB: on the heap, not the stack of a thread that may be small.
    const std::unique_ptr<Pairs> block(new (std::nothrow) Pairs);
    if (!block) return PyErr_NoMemory();
    std::ptrdiff_t held = 0;
    const auto flush = [&] {
        if (held == 0) return;
        const PairInput<std::int64_t, true> in{reinterpret_cast<const char*>(block->ids), 0,
                                               reinterpret_cast<const char*>(block->values), 0};
        // Every id was checked on the way in: the loop adds them all.
        run_on_record(acc->_lock, held, [&] { add_pairs(acc->_aggs, ng, in, held); });
        held = 0;
    };
    for (Py_ssize_t position = 0;; ++position) {
        std::int64_t gid;
        if (ids.buffered()) {
            const ReadView& v = ids.view();
            if (position == v.size()) {
                if (vals.buffered()) {
                    if (position < vals.view().size()) {
                        raise_ended("group_ids", position);
                        return fail_after(flush);
                    }
                } else {
                    PyRef extra;
                    switch (vals.next(extra)) {
                        case Side::Got::End: break;
                        case Side::Got::Failed: return fail_after(flush);
                        case Side::Got::Yes: raise_ended("group_ids", position); return fail_after(flush);
                    }
                }
                break;
            }
            gid = load_id(v.data() + position * v.stride());
        } else {
            PyRef item;
            switch (ids.next(item)) {
                case Side::Got::Failed: return fail_after(flush);
                case Side::Got::End: {
                    bool more = false;
                    if (vals.buffered()) {
                        more = position < vals.view().size();
                    } else {
                        PyRef extra;
                        const Side::Got got = vals.next(extra);
                        if (got == Side::Got::Failed) return fail_after(flush);
                        more = got == Side::Got::Yes;
                    }
                    if (more) {
                        raise_ended("group_ids", position);
                        return fail_after(flush);
                    }
                    flush();
                    return Py_NewRef(Py_None);
                }
                case Side::Got::Yes: break;
            }
            if (!to_group_id(item.get(), &gid)) {
                if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(item.get())) {
                    // An int too wide for 64 bits is out of range like any other.
                    PyErr_Clear();
                    raise_bad_id(item.get(), position, ng, codes != 0);
                } else {
                    name_conversion_error("group_ids", position, item.get());
                }
                return fail_after(flush);
            }
            if (bad_id(gid, ng)) {
                raise_bad_id(gid, position, ng, codes != 0);
                return fail_after(flush);
            }
        }
        double x;
        if (vals.buffered()) {
            const ReadView& v = vals.view();
            if (position == v.size()) {
                raise_ended("values", position);
                return fail_after(flush);
            }
            x = load_value(v.data() + position * v.stride());
        } else {
            PyRef item;
            switch (vals.next(item)) {
                case Side::Got::Failed: return fail_after(flush);
                case Side::Got::End: raise_ended("values", position); return fail_after(flush);
                case Side::Got::Yes: break;
            }
            if (!to_double(item.get(), &x)) {
                name_conversion_error("values", position, item.get());
                return fail_after(flush);
            }
        }
        if (skipna && std::isnan(x)) continue;
        block->ids[held] = gid;
        block->values[held] = x;
        if (++held == kItemBlock) flush();
    }
    flush();
    return Py_NewRef(Py_None);
}

}  // namespace merovant
