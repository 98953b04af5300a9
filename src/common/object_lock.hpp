// The lock of one statistics object: every read or write of its record or
// table happens inside one of the sections below, so calls on one object
// serialise while separate objects stay fully parallel.
//
// Default (GIL) build. The interpreter lock already serialises everything that
// runs while it is held; the only overlap it lets through is a loop that runs
// with it released. So a lock is a flag, `busy`, set under the interpreter
// lock for the whole of such a loop, and a PyMutex held meanwhile for waiters
// to park on (PyMutex_Lock releases the interpreter lock while it blocks, so
// the holder can always take it back). A section that keeps the interpreter
// lock and runs no Python code only has to see the flag clear: one load.
//
// Free-threaded build (not supported by the module yet, kept beside for when
// it is): every section takes the mutex.
//
// Never hold a section while Python code can run (conversions, iteration,
// decrefs of caller objects): a callback into the same object would wait for
// itself. Caveat: a fork while another thread is inside a detached section
// leaves the child's object marked busy for good.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace merovant {

struct ObjectLock {
    PyMutex mutex{};
    bool busy = false;  // a detached section runs on the object
};

namespace lock_detail {

// Returns once `l` has no detached section, with the interpreter lock held.
// The flag is set only while its mutex is held (see Detached), so the lock
// below blocks, with the interpreter lock released, until the section ends.
inline void wait_idle(ObjectLock& l) noexcept {
#ifndef Py_GIL_DISABLED
    while (l.busy) {
        PyMutex_Lock(&l.mutex);  // parks with the interpreter lock released
        PyMutex_Unlock(&l.mutex);
    }
#else
    (void)l;
#endif
}

inline void give(ObjectLock& l) noexcept {
#ifndef Py_GIL_DISABLED
    l.busy = false;
#endif
    PyMutex_Unlock(&l.mutex);
}

// Two locks in one global order (by address), so that a.merge(b) and
// b.merge(a) on two threads cannot wait for each other.
inline void order(ObjectLock*& first, ObjectLock*& second) noexcept {
    if (std::less<ObjectLock*>{}(second, first)) std::swap(first, second);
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
#ifndef Py_GIL_DISABLED
        // Waiting on one may let a detached section start on the other.
        while (first_->busy || second_->busy) {
            lock_detail::wait_idle(*first_);
            lock_detail::wait_idle(*second_);
        }
#else
        PyMutex_Lock(&first_->mutex);
        if (second_ != first_) PyMutex_Lock(&second_->mutex);
#endif
    }
    ~Locked() {
#ifdef Py_GIL_DISABLED
        if (second_ != first_) PyMutex_Unlock(&second_->mutex);
        PyMutex_Unlock(&first_->mutex);
#endif
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ObjectLock* first_;
    ObjectLock* second_;
};

// A section that releases the interpreter lock for its whole length: the
// buffer loops and large merges. Takes the object's lock(s), then releases
// the interpreter lock; on the way out takes it back, then unlocks.
class Detached {
public:
    explicit Detached(ObjectLock& a) noexcept : Detached(a, a) {}
    Detached(ObjectLock& a, ObjectLock& b) noexcept : first_(&a), second_(&b) {
        lock_detail::order(first_, second_);
        // The mutexes first (a wait parks with the interpreter lock
        // released), then the flags: a flag is only ever set by the holder
        // of its mutex, so a waiter that sees it set blocks on the mutex
        // instead of spinning with the interpreter lock held.
        PyMutex_Lock(&first_->mutex);
        if (second_ != first_) PyMutex_Lock(&second_->mutex);
#ifndef Py_GIL_DISABLED
        first_->busy = true;
        second_->busy = true;
#endif
        state_ = PyEval_SaveThread();
    }
    ~Detached() {
        PyEval_RestoreThread(state_);
        if (second_ != first_) lock_detail::give(*second_);
        lock_detail::give(*first_);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    ObjectLock* first_;
    ObjectLock* second_;
    PyThreadState* state_ = nullptr;
};

// Work this small (in record updates: one value added or one record merged)
// runs with the interpreter lock kept. Measured uncontended, a detached
// section costs 20-40 ns against 5.6 ns per update, so from 500 updates on
// it is at most 1.5 % of the loop (NumPy releases from 500 items on too);
// below that it buys nothing, and a thread that gives the interpreter lock up
// may wait a whole switch interval to get it back.
inline constexpr std::ptrdiff_t kDetachMinWork = 500;

// Runs `work` on one object's record (or two objects' records) inside a
// Locked section, or a Detached one when it is large enough to gain from it.
// `work` must touch no Python object.
template <typename Work>
void run_on_records(ObjectLock& a, ObjectLock& b, std::ptrdiff_t size, Work&& work) noexcept {
    if (size >= kDetachMinWork) {
        Detached section(a, b);
        work();
    } else {
        Locked section(a, b);
        work();
    }
}

template <typename Work>
void run_on_record(ObjectLock& a, std::ptrdiff_t size, Work&& work) noexcept {
    run_on_records(a, a, size, static_cast<Work&&>(work));
}

}  // namespace merovant
