#include "api/fork_guard.hpp"

#include <pthread.h>

#include <atomic>

#include "api/parallel.hpp"
#include "api/workers.hpp"

namespace api::fork_guard {
namespace {

std::atomic<std::uint64_t> forks_before{0};

// The locks held across a fork, in the order they are taken.
std::mutex* held[kHeldLocks] = {};
std::atomic<int> held_count{0};
std::mutex held_registration;
// How many of them the fork under way took (a lock registered meanwhile is
// not among them).
int taken = 0;

void prepare() {
    taken = held_count.load(std::memory_order_acquire);
    for (int i = 0; i < taken; ++i) held[i]->lock();
}

void parent() {
    for (int i = taken; i-- > 0;) held[i]->unlock();
}

void child() {
    // Only this thread came over: it holds the held locks, and nothing else
    // of this process runs.
    parent();
    forks_before.fetch_add(1, std::memory_order_relaxed);
    workers::forget_in_child();
    parallel::enter_child();
}

}  // namespace

std::uint64_t generation() noexcept { return forks_before.load(std::memory_order_relaxed); }

bool install() noexcept {
    static const bool registered = pthread_atfork(&prepare, &parent, &child) == 0;
    return registered;
}

bool hold_across_fork(std::mutex& lock) noexcept {
    std::lock_guard guard(held_registration);
    const int count = held_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        if (held[i] == &lock) return true;
    if (count == kHeldLocks) return false;
    held[count] = &lock;
    held_count.store(count + 1, std::memory_order_release);
    return true;
}

}  // namespace api::fork_guard
