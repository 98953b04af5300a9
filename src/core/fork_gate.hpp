// The gate between released-lock sections and fork.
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
#pragma once

namespace merovant {

// A section comes in; waits while a fork holds the gate (or waits for it).
void gate_enter() noexcept;
void gate_leave() noexcept;

// Before a fork: waits until no section is inside and keeps new ones out.
void gate_close() noexcept;
// After it, in the parent and in the child.
void gate_open() noexcept;

}  // namespace merovant
