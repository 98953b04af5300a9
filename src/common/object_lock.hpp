// The lock of one statistics object, and the one place that releases the
// interpreter lock: every read or write of an object's record or table
// happens inside one of the sections below, so calls on one object serialise
// while separate objects stay fully parallel.
//
// Default (GIL) build. The interpreter lock already serialises everything that
// runs while it is held; the only overlap it lets through is a loop that runs
// with it released. So a lock is a flag, `busy`, set under the interpreter
// lock for the whole of such a loop. A section that keeps the interpreter
// lock and runs no Python code only has to see the flag clear: one load;
// while it is set, a waiter sleeps (core/section_gate.hpp) with the
// interpreter lock released. The flag is cleared, and the waiters woken,
// before the loop's thread takes the interpreter lock back.
//
// Fork. A released section also holds the process's fork gate shared
// (core/section_gate.hpp), which a fork closes first, so the child never sees
// a flag that a thread gone with the fork had set. The thread that forks
// holds the interpreter lock meanwhile, so no wait of a section may need it
// while the section holds the gate: the gate is entered only once both flags
// were seen clear, with the interpreter lock held throughout, and left before
// the interpreter lock is taken back. A waiter holds nothing while it waits.
//
// Free-threaded build (not supported by the module yet, kept beside for when
// it is): every section takes the object's mutex.
//
// Never hold a section while Python code can run (conversions, iteration,
// decrefs of caller objects): a callback into the same object would wait for
// itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/vorizi_c_api.hpp"
#include "core/compiler.hpp"
#include "core/pool_ranges.hpp"

namespace merovant {

struct ObjectLock {
#ifdef Py_GIL_DISABLED
    PyMutex mutex{};
#endif
    std::atomic<std::uint32_t> busy{0};  // 1 while a released section runs on the object
};

namespace lock_detail {

// The waits are kept out of line: every Locked section inlines its check,
// and the wait's code would crowd the callers.

// Returns once `l` has no released section, with the interpreter lock held.
MEROVANT_COLD inline void wait_idle(ObjectLock& l) noexcept {
#ifndef Py_GIL_DISABLED
    while (l.busy.load(std::memory_order_acquire) != 0) {
        PyThreadState* state = PyEval_SaveThread();
        module_pool().wait_until_clear(l.busy);
        PyEval_RestoreThread(state);
    }
#else
    (void)l;
#endif
}

// Two locks in one global order (by address), so that a.merge(b) and
// b.merge(a) on two threads cannot wait for each other.
inline void order(ObjectLock*& first, ObjectLock*& second) noexcept {
    if (std::less<ObjectLock*>{}(second, first)) std::swap(first, second);
}

// Returns, with the interpreter lock held, once neither flag is set.
inline void wait_both_idle(ObjectLock* first, ObjectLock* second) noexcept {
#ifndef Py_GIL_DISABLED
    // Waiting on one may let a released section start on the other.
    while ((first->busy.load(std::memory_order_acquire) | second->busy.load(std::memory_order_acquire)) != 0) {
        wait_idle(*first);
        wait_idle(*second);
    }
#else
    PyMutex_Lock(&first->mutex);
    if (second != first) PyMutex_Lock(&second->mutex);
#endif
}

inline void unlock_both(ObjectLock* first, ObjectLock* second) noexcept {
#ifdef Py_GIL_DISABLED
    if (second != first) PyMutex_Unlock(&second->mutex);
    PyMutex_Unlock(&first->mutex);
#else
    (void)first;
    (void)second;
#endif
}

}  // namespace lock_detail

// A section that keeps the interpreter lock: short record arithmetic, copies
// of a record or table for a read-out. On one or two objects (the same one
// twice is fine).
class Locked {
public:
    explicit Locked(ObjectLock& a) noexcept : Locked(a, a) {}
    Locked(ObjectLock& a, ObjectLock& b) noexcept : first_(&a), second_(&b) {
        lock_detail::order(first_, second_);
        lock_detail::wait_both_idle(first_, second_);
    }
    ~Locked() { lock_detail::unlock_both(first_, second_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ObjectLock* first_;
    ObjectLock* second_;
};

// The interpreter lock released for a scope that touches no object's
// records (a check of the caller's bytes, a table not yet in an object),
// inside the fork gate. Entered with the interpreter lock held.
class Released {
public:
    Released() noexcept {
        module_pool().gate_enter();
        state_ = PyEval_SaveThread();
    }
    ~Released() {
        module_pool().gate_leave();
        PyEval_RestoreThread(state_);
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// A section that releases the interpreter lock for its whole length: the
// buffer loops, large merges, read-outs and state copies. Waits for the
// object(s) to be idle, marks them busy and releases the interpreter lock;
// on the way out clears the marks, then takes the interpreter lock back.
class Detached {
public:
    explicit Detached(ObjectLock& a) noexcept : Detached(a, a) {}
    Detached(ObjectLock& a, ObjectLock& b) noexcept : first_(&a), second_(&b) {
        lock_detail::order(first_, second_);
        lock_detail::wait_both_idle(first_, second_);
        // Both idle, and the interpreter lock held since they were seen so:
        // nobody else can mark them now. A fork waiting for the gate would
        // hold the interpreter lock, so the gate is open here.
        module_pool().gate_enter();
#ifndef Py_GIL_DISABLED
        first_->busy.store(1, std::memory_order_relaxed);
        second_->busy.store(1, std::memory_order_relaxed);
#endif
        state_ = PyEval_SaveThread();
    }
    ~Detached() {
#ifndef Py_GIL_DISABLED
        // The records' writes are published with the flag.
        first_->busy.store(0, std::memory_order_release);
        second_->busy.store(0, std::memory_order_release);
        module_pool().wake_waiters();
#endif
        lock_detail::unlock_both(first_, second_);
        module_pool().gate_leave();
        PyEval_RestoreThread(state_);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    ObjectLock* first_;
    ObjectLock* second_;
    PyThreadState* state_ = nullptr;
};

// When the interpreter lock is released: from these amounts of work on.
// Measured uncontended (add_values at 511 against 512 values, best of 15
// rounds, three runs), a released section costs 45-50 ns more than a kept
// one (the release and taking the lock back, the flags; the fork gate and
// the check for waiters are 15-20 ns of it), 13-15 updates at 3.5 ns: from
// 512 updates on that is under 3 % of a call and falls with its size (NumPy
// releases from 500 items on too); shorter batches would hand the lock to
// other threads only to wait up to a switch interval to get it back. A record read out or copied costs about 1 ns
// (dumps) to 3 ns (to_numpy), so copies are released from 4,096 records on (4-12 us a call, the release 1-2 % of it).
inline constexpr std::ptrdiff_t kReleaseMinUpdates = 512;
inline constexpr std::ptrdiff_t kReleaseMinCopies = 4096;
// The pool is only ever taken with the interpreter lock released.
static_assert(kRangeMinRecords >= kReleaseMinCopies, "a range split must come after the release");

// How much work a section does, in the unit of its threshold.
struct Updates {
    std::ptrdiff_t n;  // values added or records merged
};
struct Copies {
    std::ptrdiff_t n;  // records read out, written or checked
};

inline bool worth_releasing(Updates w) noexcept { return w.n >= kReleaseMinUpdates; }
inline bool worth_releasing(Copies w) noexcept { return w.n >= kReleaseMinCopies; }

// Runs `work` on one object's records (or two objects' records) inside a
// Locked section, or a Detached one when the work is large enough to gain
// from it. `work` must touch no Python object.
template <typename Amount, typename Work>
void run_on_records(ObjectLock& a, ObjectLock& b, Amount amount, Work&& work) noexcept {
    if (worth_releasing(amount)) {
        Detached section(a, b);
        work();
    } else {
        Locked section(a, b);
        work();
    }
}

template <typename Amount, typename Work>
void run_on_records(ObjectLock& a, Amount amount, Work&& work) noexcept {
    run_on_records(a, a, amount, static_cast<Work&&>(work));
}

// For work whose inputs are made before its section: a buffer sized from a
// table that can grow, a check of the object's types. Sizing under the lock
// and filling after a wait is the fault to avoid: the wait may let another
// thread's section run on the object (an add that grew the table, a reset).
// So the object's shape is read in a Locked section, the inputs are made for
// it, and the work's section reads the shape again and runs the work only if
// it is the same; else all of it goes round again.
//
// measure(): the object's shape now (no Python: it runs in either section).
// Shape has == and a member `amount` (Updates or Copies) that picks the kind
// of the work's section. prepare(const Shape&): with the interpreter lock
// held and no section, so it may run Python code and make Python objects;
// false with an exception set on an error. work(const Shape&): the records'
// work for that shape. Returns prepare's false, or true once the work ran.
template <typename Measure, typename Prepare, typename Work>
bool run_prepared(ObjectLock& a, ObjectLock& b, Measure&& measure, Prepare&& prepare, Work&& work) {
    for (;;) {
        const auto shape = [&] {
            Locked section(a, b);
            return measure();
        }();
        if (!prepare(shape)) return false;
        bool held = false;
        run_on_records(a, b, shape.amount, [&] {
            held = measure() == shape;
            if (held) work(shape);
        });
        if (held) return true;
    }
}

template <typename Measure, typename Prepare, typename Work>
bool run_prepared(ObjectLock& a, Measure&& measure, Prepare&& prepare, Work&& work) {
    return run_prepared(a, a, static_cast<Measure&&>(measure), static_cast<Prepare&&>(prepare),
                        static_cast<Work&&>(work));
}

// Runs `work`, which touches no object's records and no Python object, with
// the interpreter lock released when it is large enough.
template <typename Amount, typename Work>
void run_released(Amount amount, Work&& work) noexcept {
    if (worth_releasing(amount)) {
        Released section;
        work();
    } else {
        work();
    }
}

}  // namespace merovant
