// The thread control of merovant._vorizi's pool, as merovant._threads finds
// it: a capsule in the interpreter's own dictionary (the module's and its
// types' dictionaries stay as they are), set when _vorizi is executed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace merovant {

inline constexpr const char* kThreadPoolCapsule = "merovant._vorizi.thread_pool";

extern "C" {
struct ThreadPoolApi {
    unsigned size;  // sizeof(ThreadPoolApi), so that a mismatched build is noticed
    int max_threads;
    int (*get_threads)(void);    // call with the interpreter lock held
    void (*set_threads)(int n);  // 1 <= n <= max_threads, checked by the caller
};
}

// Puts the capsule into the interpreter's dictionary (replacing an older
// one); false with an exception set.
bool publish_thread_pool_api() noexcept;

}  // namespace merovant
