// merovant._vorizi's pool as the modules beside it find it (merovant._threads
// for the thread control, merovant._bridge for the grouped loop, its
// read-outs and state copies): a capsule in the interpreter's own dictionary
// (the module's and its types' dictionaries stay as they are), set when
// _vorizi is executed. Every module reaches the pool, and the fork gate of
// its released-lock sections, through this table only (module_pool()), so
// that there is one of each in the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/thread_pool.hpp"

namespace merovant {

inline constexpr const char* kThreadPoolCapsule = "merovant._vorizi.thread_pool";

extern "C" {
struct ThreadPoolApi {
    unsigned size;  // sizeof(ThreadPoolApi), so that a mismatched build is noticed
    int max_threads;
    int (*get_threads)(void);    // call with the interpreter lock held
    void (*set_threads)(int n);  // 1 <= n <= max_threads, checked by the caller
    // The grouped loop on up to `threads` threads (from get_threads): the
    // same stop and bits as the one-thread loop; returns the position of the
    // first bad id, or n. Pure C++: call without the interpreter lock, inside
    // the object's detached section.
    std::ptrdiff_t (*add_pairs_int32)(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride,
                                      const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads);
    std::ptrdiff_t (*add_pairs_int64)(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride,
                                      const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads);
    // Any other parallel step: fn(ctx, task, thread) for every task in [0,
    // tasks) on up to `threads` threads, as run_pool_tasks in
    // core/thread_pool.hpp (pure C++; more than one task and thread only
    // from a released-lock section).
    void (*run_tasks)(int tasks, int threads, PoolTask fn, void* ctx) noexcept;
    // What released-lock sections share (core/section_gate.hpp): the fork
    // gate each holds, and the one place where threads wait for a section
    // on their object to end.
    void (*gate_enter)(void) noexcept;
    void (*gate_leave)(void) noexcept;
    void (*wait_until_clear)(const std::atomic<std::uint32_t>& flag) noexcept;
    void (*wake_waiters)(void) noexcept;
};
}

// This module's pointer to the one table, set when the module is executed
// (_vorizi to its own, the others by adopt_thread_pool_api); every
// module has its own copy of this variable.
inline const ThreadPoolApi* module_pool_api = nullptr;
inline const ThreadPoolApi& module_pool() noexcept { return *module_pool_api; }

// Puts the capsule into the interpreter's dictionary (replacing an older
// one), points _vorizi's module_pool_api at it and installs the fork
// handlers; false with an exception set.
bool publish_thread_pool_api() noexcept;

// For a module beside _vorizi: imports merovant._vorizi, which publishes
// its pool when executed, and points this module's module_pool_api at it
// (borrowed; it lives as long as the process). False with ImportError set
// when _vorizi is missing or of another build.
inline bool adopt_thread_pool_api() noexcept {
    if (module_pool_api != nullptr) return true;
    PyObject* vorizi = PyImport_ImportModule("merovant._vorizi");
    if (vorizi == nullptr) return false;
    Py_DECREF(vorizi);  // sys.modules keeps it
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* capsule = nullptr;
    if (dict == nullptr || PyDict_GetItemStringRef(dict, kThreadPoolCapsule, &capsule) < 0) return false;
    if (capsule == nullptr) {
        PyErr_SetString(PyExc_ImportError, "merovant._vorizi did not publish its thread pool");
        return false;
    }
    const auto* api = static_cast<const ThreadPoolApi*>(PyCapsule_GetPointer(capsule, kThreadPoolCapsule));
    Py_DECREF(capsule);  // the interpreter's dictionary keeps it
    if (api == nullptr) return false;
    if (api->size < sizeof(ThreadPoolApi)) {
        PyErr_SetString(PyExc_ImportError, "merovant._vorizi's thread pool is of another build");
        return false;
    }
    module_pool_api = api;
    return true;
}

}  // namespace merovant
