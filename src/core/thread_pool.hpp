// The process's one pool of worker threads: every step of merovant that runs
// on more than one thread runs on it (the threaded add, read-outs, state
// copies, id scans, table creation), so that set_pool_threads bounds them all.
//
// No worker ever touches a Python object: a task is plain C++ over memory the
// caller holds. Workers start when a session first needs them, never at
// import. The pool is made once on the heap and never destroyed, so process
// exit never waits for it nor destroys a joinable thread. Around a fork the
// gate of released-lock sections is closed (core/section_gate.hpp) and the
// workers are stopped, so the fork sees one thread and every lock free; they
// start again on the next session, in the parent and the child alike.
#pragma once

#include <cstddef>
#include <type_traits>

namespace merovant {

struct Pool;

// The number of threads a session may use, the caller's own included: set
// by set_pool_threads, else MEROVANT_NUM_THREADS (a decimal integer from 1 to
// kMaxPoolThreads; anything else is ignored), else the CPUs the process may
// run on. Decided on first call; call with the interpreter lock held, since
// it may read the environment.
int pool_threads() noexcept;

// Changes it for the sessions that start from now on (1 <= n <=
// kMaxPoolThreads, checked by the caller).
void set_pool_threads(int n) noexcept;

inline constexpr int kMaxPoolThreads = 1024;
inline constexpr int kMaxPoolTasks = 4 * kMaxPoolThreads;

// Registers the fork handlers (the gate, then the pool) once per process.
void install_fork_handlers() noexcept;

// A task of a run: fn(ctx, task, thread), thread from 0 (the caller) to the
// run's threads - 1. Must not throw.
using PoolTask = void (*)(void* ctx, int task, int thread) noexcept;

// The pool's general entry: runs fn(ctx, k, thread) for every k in [0,
// tasks) on up to `threads` threads (the caller's own included, from
// pool_threads() as a rule), and returns once all have finished. Tasks of
// one thread run one after the other. With `threads` or `tasks` at most 1
// everything runs on the caller and the pool is not touched; else the call
// takes the pool for the run (see PoolSession), so it must come from a
// section that has released the interpreter lock. The other modules reach it
// through the published table (common/vorizi_c_api.hpp).
void run_pool_tasks(int tasks, int threads, PoolTask fn, void* ctx) noexcept;

// Exclusive use of the pool by one caller for a whole batch: tasks of one
// run never interleave with another caller's, and the scratch memory is the
// session's alone. A second caller waits for the session to end; it must
// not hold the interpreter lock meanwhile (nor may any task wait for it).
class PoolSession {
public:
    // Takes the pool, with up to `threads` threads (at least the caller).
    explicit PoolSession(int threads) noexcept;
    ~PoolSession();
    PoolSession(const PoolSession&) = delete;
    PoolSession& operator=(const PoolSession&) = delete;

    // The threads a run may use: as many as asked, or fewer if workers
    // failed to start (never more, even when more were started before).
    int threads() const noexcept { return threads_; }

    // Runs body(k) for every k in [0, tasks), the caller taking its share,
    // and returns once all have finished. `body` must not throw. Task k goes
    // to the same thread in every run while that thread keeps up (others
    // take over what it leaves). Up to kMaxPoolTasks tasks run in parallel;
    // more run on the caller alone. A body that takes (k, thread) also
    // learns which thread runs it, from 0 (the caller) to threads() - 1: the
    // tasks of one thread run one after the other, so they may share memory
    // set aside for that thread.
    template <typename F>
    void run(int tasks, F& body) noexcept {
        run_erased(
            tasks,
            [](void* ctx, int k, int thread) noexcept {
                if constexpr (std::is_invocable_v<F&, int, int>) {
                    (*static_cast<F*>(ctx))(k, thread);
                } else {
                    (void)thread;
                    (*static_cast<F*>(ctx))(k);
                }
            },
            &body);
    }

    // At least `bytes` of memory aligned to 64 bytes, kept by the pool between
    // sessions so that a batch does not pay fresh pages; null when it cannot
    // be had. Only the last request's block is valid.
    void* scratch(std::size_t bytes) noexcept;

private:
    friend void run_pool_tasks(int, int, PoolTask, void*) noexcept;
    void run_erased(int tasks, PoolTask fn, void* ctx) noexcept;
    Pool* pool_ = nullptr;  // taken by this session; null when running alone
    int threads_ = 1;
};

}  // namespace merovant
