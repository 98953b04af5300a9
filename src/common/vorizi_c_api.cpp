// The provider side of common/vorizi_c_api.hpp: the one table, filled from
// the pool and the gate of the core, published by _vorizi's execution.
#include "common/vorizi_c_api.hpp"

#include "common/grouped_fill.hpp"
#include "common/pyref.hpp"
#include "core/grouped_parallel.hpp"
#include "core/section_gate.hpp"
#include "core/thread_pool.hpp"

namespace merovant {
namespace {

int get_threads() noexcept { return pool_threads(); }
void set_threads(int n) noexcept { set_pool_threads(n); }

// One instantiation per id width; only the stop position of the threaded result goes back through
// the table.
template <typename Id>
std::ptrdiff_t add_pairs_on_pool(Agg* aggs, std::int64_t ng, const char* ids, std::ptrdiff_t id_stride,
                                 const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, int threads) noexcept {
    return add_pairs_threaded<Id>(aggs, ng, ids, id_stride, vals, val_stride, n, threads).stop;
}

// Filled by position, so the entries must keep the order of VoriziCApi's fields: the int32 and
// int64 loops share one signature, and swapping them would still compile.
VoriziCApi api = {sizeof(VoriziCApi),
                  kMaxPoolThreads,
                  get_threads,
                  set_threads,
                  add_pairs_on_pool<std::int32_t>,
                  add_pairs_on_pool<std::int64_t>,
                  run_pool_tasks,
                  gate_enter,
                  gate_leave,
                  wait_until_clear,
                  wake_waiters,
                  arm_grouped_fill};

}  // namespace

bool publish_vorizi_c_api() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) {
        // The call above can return null without an exception, while callers are promised one with
        // false.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary");
        return false;
    }
    // No destructor, as the table is static and outlives the capsule. PyCapsule_GetPointer
    // compares this name with the one adopters pass.
    PyRef capsule = PyRef::steal(PyCapsule_New(&api, kVoriziCApiCapsule, nullptr));
    if (!capsule || PyDict_SetItemString(dict, kVoriziCApiCapsule, capsule.get()) < 0) return false;
    // Reached only once the dictionary holds the capsule, so a failed publish changes neither the
    // pointer nor the fork handlers.
    module_c_api = &api;
    install_fork_handlers();
    return true;
}

}  // namespace merovant
