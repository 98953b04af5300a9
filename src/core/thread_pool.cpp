#include "core/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cache_line.hpp"
#include "core/compiler.hpp"
#include "core/section_gate.hpp"

#if defined(__has_include)
#if __has_include(<pthread.h>)
#include <pthread.h>
#define MEROVANT_HAVE_PTHREAD 1
#endif
#if __has_include(<sched.h>)
#include <sched.h>
#endif
#endif

namespace merovant {

using TaskFn = PoolTask;

struct Pool {
    std::mutex session;  // held for a whole session, and across a fork
    std::mutex m;        // guards the job fields and the worker list
    std::condition_variable wake;  // workers that take part in the session's jobs
    std::condition_variable idle;  // the others, so that a job does not wake them all
    std::condition_variable done;
    std::vector<std::thread> workers;

    // The current job; a new one bumps `generation`. Written under `m`; the
    // atomics are also read without it by the spinning waits.
    std::atomic<std::uint64_t> generation{0};
    TaskFn fn = nullptr;
    void* ctx = nullptr;
    int tasks = 0;
    int helpers = 0;  // workers 0 .. helpers-1 take part; the rest stay asleep
    bool stopping = false;
    std::atomic<int> inside{0};  // workers that took the job and have not left it yet
    std::atomic<int> finished{0};
    std::atomic<bool> claimed[kMaxPoolTasks] = {};

    void* scratch = nullptr;
    std::size_t scratch_bytes = 0;
};

namespace {

std::atomic<Pool*> the_pool{nullptr};
std::atomic<int> configured_threads{0};  // 0: not decided yet

// Participant `me` of `participants` (the caller is 0, worker w is w + 1)
// runs its own tasks first, me, me + participants, ..., so that a task of
// the same number lands on the same thread run after run and finds its data
// in that core's cache; then whatever is still unclaimed, from the end.
void work(Pool* p, TaskFn fn, void* ctx, int tasks, int me, int participants) noexcept {
    auto take = [&](int k) noexcept {
        if (p->claimed[k].exchange(true, std::memory_order_relaxed)) return;
        fn(ctx, k, me);
        p->finished.fetch_add(1, std::memory_order_release);
    };
    for (int k = me; k < tasks; k += participants) take(k);
    for (int k = tasks - 1; k >= 0; --k) {
        if (!p->claimed[k].load(std::memory_order_relaxed)) take(k);
    }
}

// The phases of one batch follow each other within microseconds, and waking
// a sleeping thread costs more than that: wait by spinning a little first.
template <typename Ready>
bool spin_until(Ready ready) noexcept {
    constexpr auto kSpin = std::chrono::microseconds(50);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

void worker_main(Pool* p, int index) noexcept {
#if defined(__linux__) && defined(MEROVANT_HAVE_PTHREAD)
    pthread_setname_np(pthread_self(), "merovant-pool");
#endif
    std::uint64_t seen = p->generation.load(std::memory_order_relaxed);
    for (;;) {
        spin_until([&] { return p->generation.load(std::memory_order_relaxed) != seen; });
        std::unique_lock<std::mutex> lock(p->m);
        for (;;) {
            if (p->stopping) return;
            if (index >= p->helpers) {
                p->idle.wait(lock);
            } else if (p->generation.load() == seen) {
                p->wake.wait(lock);
            } else {
                break;
            }
        }
        seen = p->generation.load(std::memory_order_relaxed);
        const TaskFn fn = p->fn;
        void* const ctx = p->ctx;
        const int tasks = p->tasks;
        const int participants = p->helpers + 1;
        p->inside.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        work(p, fn, ctx, tasks, index + 1, participants);
        if (p->inside.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            lock.lock();  // so that a waiter that saw it nonzero is asleep by now
            p->done.notify_one();
        }
    }
}

// Waits, holding the session, until no worker is inside a job (and, with
// `tasks`, until all of its tasks have finished).
void wait_idle(Pool* p, int tasks) noexcept {
    auto idle = [&] {
        return p->inside.load(std::memory_order_acquire) == 0 &&
               (tasks < 0 || p->finished.load(std::memory_order_acquire) == tasks);
    };
    if (spin_until(idle)) return;
    std::unique_lock<std::mutex> lock(p->m);
    p->done.wait(lock, idle);
}

// Stops and joins every worker; the caller holds the session.
void stop_workers(Pool* p) noexcept {
    {
        std::lock_guard<std::mutex> lock(p->m);
        p->stopping = true;
    }
    p->wake.notify_all();
    p->idle.notify_all();
    for (std::thread& t : p->workers) t.join();
    std::lock_guard<std::mutex> lock(p->m);
    p->workers.clear();
    p->stopping = false;
}

// Starts workers until there are `wanted`, or until the system refuses one;
// returns how many there are. The caller holds the session.
int start_workers(Pool* p, int wanted) noexcept {
    std::lock_guard<std::mutex> lock(p->m);
    try {
        p->workers.reserve(static_cast<std::size_t>(wanted));
        while (static_cast<int>(p->workers.size()) < wanted) {
            const int index = static_cast<int>(p->workers.size());
            p->workers.emplace_back(worker_main, p, index);
        }
    } catch (const std::exception&) {
        // Out of threads or memory: go on with the workers there are.
    }
    return static_cast<int>(p->workers.size());
}

// The fork sees no section, no worker and no lock taken: the prepare step
// closes the gate (sections end, and sessions run only inside them), then
// keeps the pool taken and stops the workers; both sides give the pool back
// and open the gate, and the next session starts workers anew.
void before_fork() noexcept {
    gate_close();
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p == nullptr) return;
    p->session.lock();
    stop_workers(p);
}

void after_fork_in_parent() noexcept {
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p != nullptr) p->session.unlock();
    gate_open_in_parent();
}

void after_fork_in_child() noexcept {
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p != nullptr) p->session.unlock();
    gate_open_in_child();
}

// Made on first use, never destroyed (see the header).
Pool* get_pool() noexcept {
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    Pool* fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) return nullptr;
    if (!the_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return p;
    }
    return fresh;
}

int cpus_available() noexcept {
#if defined(__linux__) && defined(CPU_ALLOC)
    for (int n = 1024; n <= (1 << 16); n *= 4) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const bool ok = sched_getaffinity(0, size, set) == 0;
        const int count = ok ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (ok) return count;
        // A smaller mask than the kernel's is refused: try a larger one.
    }
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

// A decimal integer from 1 to kMaxPoolThreads, blanks around it allowed;
// 0 for anything else.
int parse_threads(const char* text) noexcept {
    if (text == nullptr) return 0;
    const char* s = text;
    while (*s == ' ' || *s == '\t') ++s;
    int value = 0;
    const char* digits = s;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + (*s - '0');
        if (value > kMaxPoolThreads) return 0;
    }
    if (s == digits) return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
    return *s == '\0' && value >= 1 ? value : 0;
}

int default_threads() noexcept {
    const int from_env = parse_threads(std::getenv("MEROVANT_NUM_THREADS"));
    if (from_env > 0) return from_env;
    const int cpus = cpus_available();
    return cpus < 1 ? 1 : cpus > kMaxPoolThreads ? kMaxPoolThreads : cpus;
}

}  // namespace

int pool_threads() noexcept {
    int n = configured_threads.load(std::memory_order_relaxed);
    if (n > 0) return n;
    int unset = 0;
    const int chosen = default_threads();
    // A set_pool_threads in between wins.
    configured_threads.compare_exchange_strong(unset, chosen, std::memory_order_relaxed);
    return configured_threads.load(std::memory_order_relaxed);
}

void set_pool_threads(int n) noexcept { configured_threads.store(n, std::memory_order_relaxed); }

void install_fork_handlers() noexcept {
#ifdef MEROVANT_HAVE_PTHREAD
    // Once per process: a child inherits the registration.
    static const bool installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)installed;
#endif
}

PoolSession::PoolSession(int threads) noexcept {
    if (threads <= 1) return;
    Pool* p = get_pool();
    if (p == nullptr) return;
    p->session.lock();
    pool_ = p;
    // Workers started for an earlier, larger session stay asleep.
    threads_ = std::min(start_workers(p, threads - 1), threads - 1) + 1;
    std::lock_guard<std::mutex> lock(p->m);
    const bool more = threads_ - 1 > p->helpers;
    p->helpers = threads_ - 1;
    if (more) p->idle.notify_all();
}

PoolSession::~PoolSession() {
    if (pool_ != nullptr) pool_->session.unlock();
}

void PoolSession::run_erased(int tasks, TaskFn fn, void* ctx) noexcept {
    Pool* p = pool_;
    if (p == nullptr || threads_ <= 1 || tasks <= 1 || tasks > kMaxPoolTasks) {
        for (int k = 0; k < tasks; ++k) fn(ctx, k, 0);
        return;
    }
    // A worker that woke late for the last job may still be leaving it; it
    // must not see this job's claims. It counts itself in under `m`, so
    // the count seen under `m` is the true one.
    for (;;) {
        wait_idle(p, -1);
        std::lock_guard<std::mutex> lock(p->m);
        if (p->inside.load(std::memory_order_relaxed) != 0) continue;
        p->fn = fn;
        p->ctx = ctx;
        p->tasks = tasks;
        for (int k = 0; k < tasks; ++k) p->claimed[k].store(false, std::memory_order_relaxed);
        p->finished.store(0, std::memory_order_relaxed);
        p->generation.fetch_add(1, std::memory_order_release);
        break;
    }
    p->wake.notify_all();
    work(p, fn, ctx, tasks, 0, threads_);
    wait_idle(p, tasks);
}

void run_pool_tasks(int tasks, int threads, PoolTask fn, void* ctx) noexcept {
    if (threads <= 1 || tasks <= 1) {
        for (int k = 0; k < tasks; ++k) fn(ctx, k, 0);
        return;
    }
    PoolSession session(std::min(threads, tasks));
    session.run_erased(tasks, fn, ctx);
}

void* PoolSession::scratch(std::size_t bytes) noexcept {
    Pool* p = pool_;
    if (p == nullptr) return nullptr;
    if (bytes <= p->scratch_bytes) return p->scratch;
    free_lines(p->scratch);
    p->scratch = nullptr;
    p->scratch_bytes = 0;
    const std::size_t rounded = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
    p->scratch = allocate_lines(rounded);
    if (p->scratch != nullptr) p->scratch_bytes = rounded;
    return p->scratch;
}

}  // namespace merovant
