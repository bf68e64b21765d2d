// Process-wide state of the module's threads that a child made by fork()
// makes anew: threads of the parent may have held its lock or been changing
// it at the fork, so the child forgets the parent's copy (left as it was, not
// destroyed: destroying a lock or a condition that gone threads used can
// wait for them) and makes a fresh one on first use.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace api::fork_guard {

template <class T>
class ForkState {
public:
    // The state, made on first use.
    T& get() {
        T* made = made_.load(std::memory_order_acquire);
        if (made != nullptr) return *made;
        std::lock_guard lock(making_);
        made = made_.load(std::memory_order_relaxed);
        if (made == nullptr) {
            made = new (storage_) T;
            made_.store(made, std::memory_order_release);
        }
        return *made;
    }

    // In a child, from the fork handler (only one thread runs): the next
    // get() makes the state anew.
    void forget_in_child() noexcept {
        new (&making_) std::mutex;
        made_.store(nullptr, std::memory_order_relaxed);
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    std::atomic<T*> made_{nullptr};
    std::mutex making_;
};

}  // namespace api::fork_guard
