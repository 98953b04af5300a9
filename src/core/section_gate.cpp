#include "core/section_gate.hpp"

#include <condition_variable>
#include <mutex>
#include <new>

namespace merovant {
namespace {

// The sections inside, and the top bit while a fork holds or waits for the
// gate. Sections come and go by the atomic alone; the mutex is taken only to
// wait, and by the last section out while a fork waits.
constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
std::atomic<std::uint32_t> gate{0};
std::atomic<int> sleepers{0};  // threads in wait_until_clear

struct Waits {
    std::mutex m;
    std::condition_variable gate_changed;
    std::condition_variable flag_cleared;
};
Waits waits;

}  // namespace

void gate_enter() noexcept {
    std::uint32_t s = gate.load(std::memory_order_relaxed);
    while ((s & kClosed) == 0) {
        if (gate.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    std::unique_lock<std::mutex> lock(waits.m);
    for (;;) {
        s = gate.load(std::memory_order_relaxed);
        if ((s & kClosed) != 0) {
            waits.gate_changed.wait(lock);
        } else if (gate.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
}

void gate_leave() noexcept {
    // The last one out tells a waiting fork (under the mutex, so that the
    // fork is either before its check or asleep).
    if (gate.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) {
        std::lock_guard<std::mutex> lock(waits.m);
        waits.gate_changed.notify_all();
    }
}

void gate_close() noexcept {
    std::unique_lock<std::mutex> lock(waits.m);
    for (;;) {
        std::uint32_t s = gate.load(std::memory_order_relaxed);
        if ((s & kClosed) != 0) {  // another fork, from a thread without the interpreter lock
            waits.gate_changed.wait(lock);
        } else if (gate.compare_exchange_weak(s, s | kClosed, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            break;
        }
    }
    while (gate.load(std::memory_order_acquire) != kClosed) waits.gate_changed.wait(lock);
}

void gate_open_in_parent() noexcept {
    {
        std::lock_guard<std::mutex> lock(waits.m);
        gate.store(0, std::memory_order_release);
    }
    waits.gate_changed.notify_all();
}

void gate_open_in_child() noexcept {
    // The one thread of the child: no section, no sleeper; the waits' old
    // state may belong to threads the child does not have.
    new (&waits) Waits;
    sleepers.store(0, std::memory_order_relaxed);
    gate.store(0, std::memory_order_release);
}

void wait_until_clear(const std::atomic<std::uint32_t>& flag) noexcept {
    // Counted before the flag is read, and the clearing thread stores the
    // flag before it reads the count, a full fence between each pair: one of
    // the two sees the other.
    sleepers.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(waits.m);
        while (flag.load(std::memory_order_acquire) != 0) waits.flag_cleared.wait(lock);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void wake_waiters() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) == 0) return;
    // Taken so that a sleeper is either before its check or asleep.
    { std::lock_guard<std::mutex> lock(waits.m); }
    waits.flag_cleared.notify_all();
}

}  // namespace merovant
