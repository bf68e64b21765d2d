#include "api/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "api/fork_guard.hpp"
#include "api/settings.hpp"

namespace api::workers {

thread_local bool own = false;

// A worker thread and the one job it is handed at a time.
struct Runner {
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable woken;
    Job* job = nullptr;
    bool stop = false;

    static void* main(void* self);
};

namespace {

// Every worker, and the idle ones among them. Made once and never destroyed
// (workers may outlive static destruction at the process's exit); a child
// made by fork makes it anew.
struct Registry {
    std::mutex mutex;
    std::vector<Runner*> all;
    std::vector<Runner*> idle;
};

alignas(Registry) unsigned char registry_storage[sizeof(Registry)];

Registry& registry() {
    static Registry* r = new (registry_storage) Registry;
    return *r;
}

std::size_t stack_bytes() {
    static const std::size_t bytes = [] {
        std::size_t b = settings::min_stack_bytes().value_or(std::size_t{4} << 20);
        return std::max<std::size_t>(b, PTHREAD_STACK_MIN);
    }();
    return bytes;
}

}  // namespace

void* Runner::main(void* self) {
    auto* r = static_cast<Runner*>(self);
    own = true;
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(r->mutex);
            r->woken.wait(lock, [&] { return r->job != nullptr || r->stop; });
            if (r->job == nullptr) return nullptr;
            job = r->job;
            r->job = nullptr;
        }
        {
            // Jobs are handed over only by threads marked busy, which wait
            // for them.
            fork_guard::Covered covered;
            job->run_(job->context_);
        }
        // Idle again before the job's end is told, so that the caller's next
        // call finds this thread rather than starting another.
        {
            Registry& reg = registry();
            std::lock_guard lock(reg.mutex);
            reg.idle.push_back(r);
        }
        job->finish();
    }
}

void Job::finish() noexcept {
    // Told under the lock: the waiting thread may see ended_ on a timed
    // wake of its own and return, destroying the job (it lives on that
    // thread's stack), so nothing of the job may be touched once the lock
    // is let go of.
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
}

bool Job::wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, wait, [&] { return ended_; });
}

void Job::wait() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return ended_; });
}

void start(Job& job) {
    Registry& reg = registry();
    Runner* r = nullptr;
    {
        std::lock_guard lock(reg.mutex);
        if (!reg.idle.empty()) {
            r = reg.idle.back();
            reg.idle.pop_back();
        }
    }
    if (r == nullptr) {
        auto made = std::make_unique<Runner>();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stack_bytes());
        int rc = pthread_create(&made->thread, &attr, &Runner::main, made.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
        r = made.release();
        std::lock_guard lock(reg.mutex);
        reg.all.push_back(r);
    }
    {
        std::lock_guard lock(r->mutex);
        r->job = &job;
    }
    r->woken.notify_one();
}

bool own_thread() noexcept { return own; }

void end_idle_for_fork() noexcept {
    Registry& reg = registry();
    std::vector<Runner*> all;
    {
        std::lock_guard lock(reg.mutex);
        all.swap(reg.all);
        reg.idle.clear();
    }
    for (Runner* r : all) {
        {
            std::lock_guard lock(r->mutex);
            r->stop = true;
        }
        r->woken.notify_one();
    }
    for (Runner* r : all) {
        pthread_join(r->thread, nullptr);
        delete r;
    }
    std::lock_guard lock(reg.mutex);
    reg.idle.clear();
}

void forget_in_child() noexcept {
    // The registry is empty (the fork ended every worker first); its lock is
    // made anew all the same.
    new (&registry()) Registry;
}

}  // namespace api::workers
