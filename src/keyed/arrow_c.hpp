// The Arrow C data and stream interfaces, as the Arrow project documents
// them (ABI-stable structs), and the one way this module releases them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

extern "C" {
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
}

namespace merovant {

// Gives a struct back to its producer, once, with no exception pending while
// the callback runs: a producer whose callbacks run Python code (ctypes)
// refuses to run them while one is set, and would never free its memory.
// The pending exception, if any, is set again afterwards.
template <typename T>
void release_arrow(T* s) noexcept {
    if (s->release == nullptr) return;
    PyObject* pending = PyErr_GetRaisedException();
    s->release(s);
    s->release = nullptr;  // released, whatever the callback did
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);  // a release cannot fail
    PyErr_SetRaisedException(pending);
}

}  // namespace merovant
