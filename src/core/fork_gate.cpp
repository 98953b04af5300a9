#include "core/fork_gate.hpp"

#include <atomic>
#include <cstdint>

namespace merovant {
namespace {

// The sections inside, and the top bit while a fork holds or waits for the
// gate. Waits go through the atomic's own wait and notify (a futex on Linux):
// unlike a mutex and a condition variable they leave no state in the child
// that a thread gone with the fork could still own.
constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
std::atomic<std::uint32_t> gate{0};

}  // namespace

void gate_enter() noexcept {
    std::uint32_t s = gate.load(std::memory_order_relaxed);
    for (;;) {
        if (s & kClosed) {
            gate.wait(s, std::memory_order_relaxed);
            s = gate.load(std::memory_order_relaxed);
        } else if (gate.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
}

void gate_leave() noexcept {
    // The last one out tells a waiting fork.
    if (gate.fetch_sub(1, std::memory_order_release) - 1 == kClosed) gate.notify_all();
}

void gate_close() noexcept {
    std::uint32_t s = gate.load(std::memory_order_relaxed);
    for (;;) {
        if (s & kClosed) {  // another fork, from a thread without the interpreter lock
            gate.wait(s, std::memory_order_relaxed);
            s = gate.load(std::memory_order_relaxed);
        } else if (gate.compare_exchange_weak(s, s | kClosed, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
    }
    for (s = gate.load(std::memory_order_acquire); s != kClosed; s = gate.load(std::memory_order_acquire)) {
        gate.wait(s, std::memory_order_acquire);
    }
}

void gate_open() noexcept {
    gate.store(0, std::memory_order_release);
    gate.notify_all();
}

}  // namespace merovant
