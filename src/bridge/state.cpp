// dumps and loads: an accumulator's exact state as bytes and back, in the
// format of core/state_format.hpp; loads is also the one entry for states of
// every kind, which it tells apart by the front (core/state_header.hpp) and
// hands to the loader given for the kind.
#include <cstdint>
#include <new>
#include <string>

#include "bridge/module.hpp"
#include "common/buffer.hpp"
#include "common/pyref.hpp"
#include "core/huge_pages.hpp"
#include "core/pool_ranges.hpp"
#include "core/state_format.hpp"
#include "core/state_header.hpp"
#include "core/text.hpp"

namespace merovant {

namespace {

// The records of either kind of object, and the lock that guards them.
struct Target {
    StateKind kind;
    std::int64_t n;
    Agg* records;
    ObjectLock* lock;
};

bool target_of(PyObject* o, Target* out) noexcept {
    if (PyObject_TypeCheck(o, bridge_stream_type())) {
        StreamStatsObject* s = as_stream(o);
        *out = Target{StateKind::Stream, 1, &s->_a, &s->_lock};
        return true;
    }
    if (PyObject_TypeCheck(o, bridge_grouped_type())) {
        GroupedStatsObject* g = as_grouped(o);
        *out = Target{StateKind::Grouped, g->n_groups, g->_aggs, &g->_lock};
        return true;
    }
    return false;
}

// The checks of core/state_format.hpp, raising ValueError with their
// message.
bool raise_state_error(const std::string& error) noexcept {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    return false;
}

// The header through the front: of any kind when loaders for the other
// kinds come (then *h may be of any kind), else of the two kinds loaded here.
bool header_fits(const unsigned char* data, std::size_t len, bool any_kind, StateHeader* h) {
    std::string error;
    const bool fits = any_kind ? read_state_header(data, len, h, &error) : check_header(data, len, h, &error);
    return fits || raise_state_error(error);
}

// The loader of a state the front did not hand to this module: kinds[kind]
// or state_file, called with the data; null with an exception otherwise.
PyObject* load_elsewhere(PyObject* data, PyObject* loader, const char* what) noexcept {
    if (loader == nullptr || loader == Py_None) {
        PyErr_Format(PyExc_ValueError, "loads: no loader was given for %s", what);
        return nullptr;
    }
    return PyObject_CallOneArg(loader, data);
}

PyObject* kind_loader(PyObject* kinds, StateKind kind) noexcept {
    PyRef number = PyRef::steal(PyLong_FromLong(static_cast<long>(kind)));
    if (!number) return nullptr;
    PyObject* loader = nullptr;
    if (PyDict_GetItemRef(kinds, number.get(), &loader) < 0) return nullptr;
    return loader;  // new reference, or null without an exception: none given
}

// The state data as one contiguous block, held for the call: a bytes-like
// object that is not contiguous is refused with BufferError, as from any
// exporter (NumPy's own refusal of a simple request is a ValueError).
bool acquire_state_data(PyObject* o, HeldBuffer* held) noexcept {
    if (!held->acquire(o, PyBUF_STRIDES)) return false;
    if (!PyBuffer_IsContiguous(&held->get(), 'C')) {
        PyErr_Format(PyExc_BufferError,
                     "loads: the state data must be a contiguous buffer (pass bytes(data)), not a "
                     "non-contiguous %T",
                     o);
        return false;
    }
    return true;
}

// A load's verdict on the records it copied: sound, or the message of the
// first thing wrong, or no memory for that message.
struct Fill {
    const unsigned char* data;
    const StateHeader* header;
    int threads;  // the pool's count, read with the interpreter lock held
    bool sound = false;
    bool no_memory = false;
    std::string error;
};

// Copies and checks the state's records into records[0, n) on the pool;
// the caller holds the section.
void fill_records(Fill& f, Agg* records, std::int64_t n) noexcept {
    StateLoad load(*f.header);
    for_each_range(module_pool().run_tasks, f.threads, n,
                   [&](std::int64_t lo, std::int64_t hi) { load.load(f.data, records, lo, hi); });
    // Without the interpreter lock, so not through the entry guard: the
    // verdict carries the failure out.
    try {
        f.sound = load.finish(records, &f.error);
    } catch (const std::bad_alloc&) {
        f.no_memory = true;
    }
}

// GroupedFill's fill: the state straight into a table no one has seen yet.
// A refused state leaves the table reset, as if it had been created plainly.
void fill_fresh_table(void* ctx, Agg* table, std::int64_t n) noexcept {
    Fill& f = *static_cast<Fill*>(ctx);
    fill_records(f, table, n);
    if (!f.sound) reset_records(module_pool().run_tasks, f.threads, table, n);
}

// Whether grouped_type(n) can have its table filled as it is created: a type
// with no __init__ of its own (CyGroupedStreamStats, GroupedStreamStats),
// so that no code but its __new__ sees the object before loads returns it.
bool fills_on_creation(PyObject* grouped_type) noexcept {
    return PyType_Check(grouped_type) &&
           reinterpret_cast<PyTypeObject*>(grouped_type)->tp_init == PyBaseObject_Type.tp_init;
}

// stream_type() or grouped_type(n), checked to be what the state fills. A
// grouped table is filled from the state while it is created where that is
// safe (*filled then holds the object filled: the one made, unless
// grouped_type made another first); *fill has the verdict.
PyObject* make_target(const StateHeader& h, PyObject* stream_type, PyObject* grouped_type, Fill* fill, PyRef* filled,
                      Target* out) noexcept {
    PyRef made;
    if (h.kind == StateKind::Stream) {
        made = PyRef::steal(PyObject_CallNoArgs(stream_type));
    } else {
        PyRef n = PyRef::steal(PyLong_FromLongLong(h.records));
        if (!n) return nullptr;
        GroupedFill request{h.records, fill_fresh_table, fill, nullptr};
        const bool armed = fills_on_creation(grouped_type);
        GroupedFill* before = armed ? module_pool().arm_grouped_fill(&request) : nullptr;
        made = PyRef::steal(PyObject_CallOneArg(grouped_type, n.get()));
        if (armed) module_pool().arm_grouped_fill(before);
        *filled = PyRef::steal(request.made);
    }
    if (!made) return nullptr;
    if (!target_of(made.get(), out) || out->kind != h.kind || out->n != h.records) {
        if (h.kind == StateKind::Stream) {
            PyErr_Format(PyExc_TypeError, "loads: stream_type() made a %T, not a CyStreamStats", made.get());
        } else {
            PyErr_Format(PyExc_TypeError,
                         "loads: grouped_type(%lld) made a %T, not a CyGroupedStreamStats of %lld groups",
                         static_cast<long long>(h.records), made.get(), static_cast<long long>(h.records));
        }
        return nullptr;
    }
    return made.release();
}

// Puts back the reset table of an object grouped_type(n) made besides the
// one it returned, which took the state meant for the other.
void unfill(PyObject* stray, const Fill& fill) noexcept {
    if (!fill.sound) return;  // already reset
    GroupedStatsObject* g = as_grouped(stray);
    run_on_records(g->_lock, Copies{g->n_groups},
                   [&] { reset_records(module_pool().run_tasks, fill.threads, g->_aggs, g->n_groups); });
}

}  // namespace

PyObject* bridge_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("dumps", nargs, 1)) return nullptr;
    Target t;
    if (!target_of(args[0], &t)) {
        PyErr_Format(PyExc_TypeError, "dumps() takes a CyStreamStats or CyGroupedStreamStats, not %T", args[0]);
        return nullptr;
    }
    PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(state_bytes(t.n))));
    if (!out) return nullptr;
    auto* bytes = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.get()));
    // Fresh and untouched: a large state is written with a fraction of the
    // page faults.
    advise_huge_pages(bytes, state_bytes(t.n));
    std::int64_t over = t.n;
    std::int64_t count = 0;
    const int threads = module_pool().get_threads();
    run_on_records(*t.lock, Copies{t.n}, [&] {
        StateWrite write(t.kind, t.n, bytes);
        for_each_range(module_pool().run_tasks, threads, t.n,
                       [&](std::int64_t lo, std::int64_t hi) { write.write(t.records, lo, hi); });
        over = write.finish();
        if (over < t.n) count = t.records[over].count;
    });
    if (over < t.n) {
        // loads would refuse it: better no state than one that cannot be read.
        const std::string which = with_separators(static_cast<std::uint64_t>(over));
        PyErr_Format(PyExc_OverflowError, "dumps: record %s has a count above 2**62 (%lld), more than a state holds",
                     which.c_str(), static_cast<long long>(count));
        return nullptr;
    }
    return out.release();
}

PyObject* bridge_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 3 || nargs > 5) {
        PyErr_Format(PyExc_TypeError, "loads() takes from 3 to 5 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* kinds = nargs > 3 && args[3] != Py_None ? args[3] : nullptr;
    PyObject* state_file = nargs > 4 ? args[4] : nullptr;
    if (kinds != nullptr && !PyDict_Check(kinds)) {
        PyErr_Format(PyExc_TypeError, "loads: kinds must be a dict of loaders by kind number, not %T", kinds);
        return nullptr;
    }
    HeldBuffer held;
    if (!acquire_state_data(args[0], &held)) return nullptr;
    const auto* data = static_cast<const unsigned char*>(held.get().buf);
    const auto len = static_cast<std::size_t>(held.get().len);
    if (kinds != nullptr && is_state_file(data, len)) {
        held.release();
        return load_elsewhere(args[0], state_file, "the state files of merovant describe --save-state");
    }
    StateHeader h;
    if (!header_fits(data, len, kinds != nullptr, &h)) return nullptr;
    if (h.kind != StateKind::Stream && h.kind != StateKind::Grouped) {
        held.release();  // the loader takes the data itself
        PyRef loader = PyRef::steal(kind_loader(kinds, h.kind));
        if (!loader && PyErr_Occurred()) return nullptr;
        return load_elsewhere(args[0], loader.get(), h.info->state);
    }
    // Made only after the header checks out, so the table is as large as the
    // data (nothing larger than the input is allocated). The records are
    // copied into it once and checked there: the caller's bytes may change
    // under a thread of theirs meanwhile, the copy cannot. A grouped table
    // is written once: by the copy as it is created, not reset first.
    Fill fill{data, &h, module_pool().get_threads()};
    PyRef filled;
    Target t;
    PyRef made = PyRef::steal(make_target(h, args[1], args[2], &fill, &filled, &t));
    if (!made) return nullptr;
    if (made.get() != filled.get()) {
        if (filled) unfill(filled.get(), fill);
        fill = Fill{data, &h, fill.threads};
        run_on_records(*t.lock, Copies{t.n}, [&] {
            fill_records(fill, t.records, t.n);
            // The type's own code may have kept the object: not with a state refused.
            if (!fill.sound) reset_records(module_pool().run_tasks, fill.threads, t.records, t.n);
        });
    }
    if (fill.no_memory) return PyErr_NoMemory();
    if (!fill.sound) {
        raise_state_error(fill.error);
        return nullptr;
    }
    return made.release();
}

}  // namespace merovant
