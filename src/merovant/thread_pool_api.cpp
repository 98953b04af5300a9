/*
 * Publishes the pool's thread getter and setter as a capsule in the interpreter's dictionary,
 * stored under the capsule's own name.
 */
#include "thread_pool_api.hpp"

#include "pyref.hpp"
#include "thread_pool.hpp"

namespace merovant {
namespace {

int get_threads() noexcept { return pool_threads(); }
void set_threads(int n) noexcept { set_pool_threads(n); }

ThreadPoolApi api = {sizeof(ThreadPoolApi), kMaxPoolThreads, get_threads, set_threads};

}  // namespace

bool publish_thread_pool_api() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) {
        // PyInterpreterState_GetDict can return null without an exception.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary");
        return false;
    }
    // No destructor is needed: the table is static, and so is the name, which the capsule does not
    // copy.
    PyRef capsule = PyRef::steal(PyCapsule_New(&api, kThreadPoolCapsule, nullptr));
    return capsule && PyDict_SetItemString(dict, kThreadPoolCapsule, capsule.get()) == 0;
}

}  // namespace merovant
