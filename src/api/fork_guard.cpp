#include "api/fork_guard.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "api/parallel.hpp"
#include "api/workers.hpp"

namespace api::fork_guard {
namespace {

// What the busy threads and a fork share. Made once and never destroyed; the
// child makes it anew, as the threads that waited on it are not there.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t busy = 0;
    bool forking = false;
};

alignas(Gate) unsigned char gate_storage[sizeof(Gate)];

Gate& gate() {
    static Gate* g = new (gate_storage) Gate;
    return *g;
}

thread_local std::size_t busy_depth = 0;

std::atomic<void* (*)()> release_hook{nullptr};
std::atomic<void (*)(void*)> retake_hook{nullptr};

// Closes the gate, waits until no thread is busy and lets the module's and
// the pool's threads end. With the interpreter lock released meanwhile when
// `release` is given and this thread holds it.
void quiesce(bool let_go_of_lock) {
    Gate& g = gate();
    void* handle = nullptr;
    if (let_go_of_lock) {
        auto release = release_hook.load(std::memory_order_acquire);
        handle = release ? release() : nullptr;
    }
    {
        std::unique_lock lock(g.mutex);
        // One fork at a time; then no thread but this one busy (this one
        // stays so if it forks from inside the module's work).
        g.changed.wait(lock, [&] { return !g.forking; });
        g.forking = true;
        const std::size_t own = busy_depth > 0 ? 1 : 0;
        g.changed.wait(lock, [&] { return g.busy <= own; });
    }
    if (handle != nullptr) retake_hook.load(std::memory_order_acquire)(handle);
    // No work runs now: the module's threads and the pool's can end.
    workers::end_idle_for_fork();
    parallel::release_pool_for_fork();
}

// Set by prepare_in_interpreter() for the fork that follows it.
thread_local bool prepared = false;

void prepare() {
    if (prepared) {
        prepared = false;
        return;
    }
    // A fork that did not come through the interpreter's own hooks: the
    // interpreter may hold its own locks by now, so the lock is kept.
    quiesce(false);
}

void parent() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.forking = false;
    }
    g.changed.notify_all();
}

void child() {
    // Only this thread came over: no other is busy or waits. The gate is
    // made anew over the old one, which is not destroyed (destroying a
    // condition variable waits for its waiters, here threads that are gone).
    Gate* g = &gate();
    new (g) Gate;
    g->busy = busy_depth > 0 ? 1 : 0;
    workers::forget_in_child();
}

}  // namespace

Busy::Busy() {
    if (busy_depth++ > 0) return;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.forking; });
    ++g.busy;
}

Busy::~Busy() {
    if (--busy_depth > 0) return;
    Gate& g = gate();
    bool forking;
    {
        std::lock_guard lock(g.mutex);
        --g.busy;
        forking = g.forking;
    }
    if (forking) g.changed.notify_all();
}

void prepare_in_interpreter() {
    quiesce(true);
    prepared = true;
}

void after_in_interpreter_parent() {
    // Still set: the fork itself failed, so no handler opened the gate.
    if (!prepared) return;
    prepared = false;
    parent();
}

Covered::Covered() noexcept { ++busy_depth; }

Covered::~Covered() { --busy_depth; }

void install(LockHooks hooks) noexcept {
    retake_hook.store(hooks.retake, std::memory_order_release);
    release_hook.store(hooks.release, std::memory_order_release);
    static const bool registered = [] {
        gate();
        return pthread_atfork(&prepare, &parent, &child) == 0;
    }();
    (void)registered;
}


}  // namespace api::fork_guard
