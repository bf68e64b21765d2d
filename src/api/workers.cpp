#include "api/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "api/fork_state.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"

namespace api::workers {

thread_local bool own = false;

// A worker thread and the one job it is handed at a time.
struct Runner {
    std::mutex mutex;
    std::condition_variable woken;
    Job* job = nullptr;

    static void* main(void* self);
    // Waits for the next job; null when this worker ended its own life
    // (idle too long, with enough others idle).
    Job* next_job();
};

namespace {

// The idle workers, the one idle last at the back (the others are running
// a job, each known to the thread that handed it over). Never destroyed
// (workers may outlive static destruction at the process's exit).
struct Registry {
    std::mutex mutex;
    std::vector<Runner*> idle;
};

fork_guard::ForkState<Registry> registry_state;

Registry& registry() { return registry_state.get(); }

// Idle workers kept however long they wait: the pool's size, as the
// environment sets it (one calling thread per pool thread at most runs
// pooled work usefully at once).
std::size_t kept_idle() {
    static const std::size_t kept = settings::pool_size(parallel::available_processors());
    return kept;
}

// Takes `r` out of the registry when it is idle and more than kept_idle()
// workers are; true when it was taken out (nothing refers to it then).
bool retire(Runner* r) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.idle.size() <= kept_idle()) return false;
    auto at = std::find(reg.idle.begin(), reg.idle.end(), r);
    // Not idle any more: start() took it and is handing it a job.
    if (at == reg.idle.end()) return false;
    reg.idle.erase(at);
    return true;
}

}  // namespace

Job* Runner::next_job() {
    std::unique_lock lock(mutex);
    if (!woken.wait_for(lock, kIdleRetire, [&] { return job != nullptr; })) {
        lock.unlock();
        if (retire(this)) return nullptr;
        lock.lock();
        woken.wait(lock, [&] { return job != nullptr; });
    }
    return std::exchange(job, nullptr);
}

void* Runner::main(void* self) {
    auto* r = static_cast<Runner*>(self);
    own = true;
    while (Job* job = r->next_job()) {
        job->run_(job->context_);
        // Idle again before the job's end is told, so that the caller's next
        // call finds this thread rather than starting another.
        {
            Registry& reg = registry();
            std::lock_guard lock(reg.mutex);
            reg.idle.push_back(r);
        }
        job->finish();
    }
    delete r;
    return nullptr;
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

// The stack size of the module's threads.
static std::size_t stack_bytes() {
    static const std::size_t bytes = [] {
        std::size_t b = settings::min_stack_bytes().value_or(std::size_t{4} << 20);
        return std::max<std::size_t>(b, PTHREAD_STACK_MIN);
    }();
    return bytes;
}

int start_thread(void* (*main)(void*), void* arg) noexcept {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes());
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, main, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void read_settings() {
    registry();
    stack_bytes();
    kept_idle();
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
        made->job = &job;
        const int rc = start_thread(&Runner::main, made.get());
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
        made.release();
        return;
    }
    {
        std::lock_guard lock(r->mutex);
        r->job = &job;
    }
    r->woken.notify_one();
}

bool own_thread() noexcept { return own; }

void mark_own_thread() noexcept { own = true; }

void forget_in_child() noexcept {
    // The parent's workers did not come over.
    registry_state.forget_in_child();
}

}  // namespace api::workers
