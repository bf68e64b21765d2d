// Keeping the module usable in a process made by fork().
//
// fork() copies only the thread that calls it. A child made while the
// shared pool's threads exist would find the pool's bookkeeping saying they
// are there and wait for ever for them; one made while another thread held
// a lock of the module (a kd-tree's node build) would wait for ever for that
// lock. So a fork waits until no thread does the module's work and lets the
// module's threads and the pool's end; both processes then make them again
// on their next call, with the same pool size (so the same results). Work
// started while a fork is under way waits for it to end.
#pragma once

#include <cstddef>

namespace api::fork_guard {

// Marks the calling thread as doing the module's work for a scope. A fork
// waits until no thread is so marked; a thread that would be marked while a
// fork is under way waits for the fork to end first. Nested scopes on one
// thread count once, and only the outermost one waits. Never made by a
// thread that holds the interpreter lock (the fork may be waiting with that
// lock let go, and would not get it back).
class Busy {
public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// Marks the calling thread as doing work that a busy thread handed to it
// and waits for (a worker running a job): counted as part of that thread's
// work, so it neither waits for a fork nor holds one up by itself.
class Covered {
public:
    Covered() noexcept;
    ~Covered();
    Covered(const Covered&) = delete;
    Covered& operator=(const Covered&) = delete;
};

// How the forking thread lets go of the interpreter lock while it waits for
// the module's work to end (that work may need the lock for a moment to
// check for signals): `release` returns a handle when the calling thread
// held the lock (null otherwise) and `retake` takes it back.
struct LockHooks {
    void* (*release)();
    void (*retake)(void*);
};

// Registers the fork handlers (once per process; later calls only replace
// the hooks).
void install(LockHooks hooks) noexcept;

// What a fork needs before it, run by the interpreter's own before-fork hook
// (os.register_at_fork), where the interpreter lock may still be let go of
// while the module's work ends: the interpreter takes its own locks only
// after its hooks, and a thread that got the lock in between would wait for
// those. The fork handlers then find it done.
void prepare_in_interpreter();
// The interpreter's after-fork hook in the parent: opens the gate again when
// the fork failed (the fork handlers did it otherwise).
void after_in_interpreter_parent();


}  // namespace api::fork_guard
