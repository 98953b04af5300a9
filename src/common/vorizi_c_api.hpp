// merovant._vorizi's C API for the modules beside it: the process's one
// pool (thread control, the grouped loop, any other parallel step), the fork
// gate of released-lock sections and the request to fill a grouped table as
// it is created. _vorizi publishes it when executed (vorizi_c_api.cpp,
// linked into _vorizi only) as a capsule in the interpreter's own dictionary,
// so that its module and type dictionaries stay as they are; the others
// adopt it when executed (adopt_vorizi_c_api) and reach it through
// module_pool() only, so that there is one of each in the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/accumulator.hpp"
#include "core/thread_pool.hpp"

namespace merovant {

inline constexpr const char* kVoriziCApiCapsule = "merovant._vorizi.c_api";

extern "C" {
// A grouped table to be filled by its creator's caller rather than reset:
// armed on one thread around a call that creates the object (loads calling
// grouped_type(n)), it is taken by the first CyGroupedStreamStats of
// n_groups records created on that thread, which then runs `fill` in place
// of the reset (the table's first touch, on the pool). So a table loaded
// from a state is written once.
struct GroupedFill {
    std::int64_t n_groups;
    // Writes records [0, n) of the fresh table, every one of them valid (a
    // refused state leaves them reset). Pure C++: it runs without the
    // interpreter lock and may take the pool.
    void (*fill)(void* ctx, Agg* table, std::int64_t n) noexcept;
    void* ctx;
    PyObject* made;  // set by the creation: a new reference to the object filled, or null
};

struct VoriziCApi {
    unsigned size;  // sizeof(VoriziCApi), so that a mismatched build is noticed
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
    // Arms `request` (or nothing, for null) on the calling thread and returns
    // what was armed before, to be armed again after the call; a request is
    // disarmed when a creation takes it. Call with the interpreter lock held.
    GroupedFill* (*arm_grouped_fill)(GroupedFill* request) noexcept;
};
}

// This module's pointer to the one table, set when the module is executed
// (_vorizi to its own, the others by adopt_vorizi_c_api); every module has
// its own copy of this variable. Named for what most callers take from it.
inline const VoriziCApi* module_c_api = nullptr;
inline const VoriziCApi& module_pool() noexcept { return *module_c_api; }

// For _vorizi's execution: puts the capsule into the interpreter's
// dictionary (replacing an older one), points _vorizi's module_c_api at it
// and installs the fork handlers; false with an exception set.
bool publish_vorizi_c_api() noexcept;

// For a module beside _vorizi: imports merovant._vorizi, which publishes
// its C API when executed, and points this module's module_c_api at it
// (borrowed; it lives as long as the process). False with ImportError set
// when _vorizi is missing or of another build.
inline bool adopt_vorizi_c_api() noexcept {
    if (module_c_api != nullptr) return true;
    PyObject* vorizi = PyImport_ImportModule("merovant._vorizi");
    if (vorizi == nullptr) return false;
    Py_DECREF(vorizi);  // sys.modules keeps it
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* capsule = nullptr;
    if (dict == nullptr || PyDict_GetItemStringRef(dict, kVoriziCApiCapsule, &capsule) < 0) return false;
    if (capsule == nullptr) {
        PyErr_SetString(PyExc_ImportError, "merovant._vorizi did not publish its C API");
        return false;
    }
    const auto* api = static_cast<const VoriziCApi*>(PyCapsule_GetPointer(capsule, kVoriziCApiCapsule));
    Py_DECREF(capsule);  // the interpreter's dictionary keeps it
    if (api == nullptr) return false;
    if (api->size < sizeof(VoriziCApi)) {
        PyErr_SetString(PyExc_ImportError, "merovant._vorizi's C API is of another build");
        return false;
    }
    module_c_api = api;
    return true;
}

}  // namespace merovant
