// What released-lock sections share across the process: the fork gate, and
// the place where a thread sleeps until a section on its object ends.
//
// A section that runs with the interpreter lock released (a large add, merge,
// read-out or state copy) marks its object busy and may run on the pool's
// workers. A fork in the middle of one would give the child an object marked
// busy by a thread it does not have, and every use of that object in the
// child would wait for ever. So such sections hold the gate shared, and a
// fork closes it first: it waits for the sections inside to leave and lets no
// new one in, and opens it again in the parent and the child after the fork.
// In the child, then, no section runs and every object is free.
//
// A section must be able to leave the gate without the interpreter lock: the
// thread that forks holds that lock while it waits here.
//
// One mutex and two condition variables serve all of it; the child makes
// them anew, since a thread gone with the fork may have held or waited on
// them. (Plain C++ for every platform the wheels are built for.)
#pragma once

#include <atomic>
#include <cstdint>

namespace merovant {

// A section comes in; waits while a fork holds the gate (or waits for it).
void gate_enter() noexcept;
void gate_leave() noexcept;

// Before a fork: waits until no section is inside and keeps new ones out.
void gate_close() noexcept;
// After it: the parent opens the gate, the child starts afresh.
void gate_open_in_parent() noexcept;
void gate_open_in_child() noexcept;

// Sleeps until `flag` reads 0: call without the interpreter lock.
void wait_until_clear(const std::atomic<std::uint32_t>& flag) noexcept;
// Wakes the sleepers after a flag was set to 0, if there are any: a fence
// and one load when there are none.
void wake_waiters() noexcept;

}  // namespace merovant
