#include "api/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api/arena.hpp"
#include "api/plain_pool.hpp"
#include "api/settings.hpp"
#include "api/workers.hpp"

namespace api::parallel {

namespace {

// The control-group CPU quota (v2 cpu.max, else v1 cfs quota/period) as a
// whole number of processors, rounded up; nothing when there is none.
std::optional<std::size_t> cgroup_quota() {
    auto quota_to_cpus = [](double quota, double period) -> std::optional<std::size_t> {
        if (quota <= 0 || period <= 0) return std::nullopt;
        auto cpus = static_cast<std::size_t>((quota + period - 1) / period);
        return std::max<std::size_t>(cpus, 1);
    };
    {
        std::ifstream f("/sys/fs/cgroup/cpu.max");
        std::string quota, period;
        if (f >> quota >> period && quota != "max") {
            try {
                return quota_to_cpus(std::stod(quota), std::stod(period));
            } catch (...) {
            }
        }
    }
    std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quota = 0, period = 0;
    if (q >> quota && p >> period) return quota_to_cpus(quota, period);
    return std::nullopt;
}

}  // namespace

std::size_t available_processors() {
    std::size_t count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
    if (count == 0) count = std::thread::hardware_concurrency();
    if (auto quota = cgroup_quota()) count = count == 0 ? *quota : std::min(count, *quota);
    return count == 0 ? 1 : count;
}

namespace {

struct SharedPool {
    PoolMark mark;
    tbb::global_control* parallelism;
    tbb::global_control* stack;
};

std::atomic<SharedPool*> made_pool{nullptr};

SharedPool& pool() {
    // Created once and never destroyed: worker threads may outlive static
    // destruction at interpreter exit.
    static SharedPool* p = [] {
        plain::note_tbb_use();
        std::size_t size = settings::pool_size(available_processors());
        std::size_t hw = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
        auto* parallelism = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                    std::max<std::size_t>({size, hw, 256}));
        tbb::global_control* stack = nullptr;
        // Without the setting the pool's threads keep oneTBB's own stack size.
        if (auto bytes = settings::min_stack_bytes())
            stack = new tbb::global_control(tbb::global_control::thread_stack_size, *bytes);
        auto* arena = new tbb::task_arena(arena_concurrency(size), kEnteringSlots);
        arena->initialize();
        auto* made = new SharedPool{PoolMark{arena, size}, parallelism, stack};
        made_pool.store(made, std::memory_order_release);
        return made;
    }();
    return *p;
}

std::atomic<void* (*)()> release_hook{nullptr};
std::atomic<void (*)(void*)> retake_hook{nullptr};

// Lets go of the interpreter lock for a scope, when this thread holds it.
class LockReleased {
public:
    LockReleased() {
        auto release = release_hook.load(std::memory_order_acquire);
        handle_ = release ? release() : nullptr;
    }
    ~LockReleased() {
        if (handle_ != nullptr) retake_hook.load(std::memory_order_acquire)(handle_);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    void* handle_;
};

}  // namespace

// The shared pool's mark in a child whose loops run on the plain pool.
PoolMark plain_shared{nullptr, 0};

const PoolMark& shared_pool_mark() {
    if (plain::active()) return plain_shared;
    return pool().mark;
}

std::size_t shared_pool_size() { return shared_pool_mark().size; }

std::size_t current_pool_size() {
    if (const PoolMark* p = current_pool) return p->size;
    return shared_pool_size();
}

void start_on_shared_pool(std::function<void()> fn) {
    if (plain::active()) return plain::enqueue(std::move(fn));
    pool().mark.arena->enqueue(std::move(fn));
}

void set_lock_hooks(LockHooks hooks) noexcept {
    retake_hook.store(hooks.retake, std::memory_order_release);
    release_hook.store(hooks.release, std::memory_order_release);
}

void enter_child() noexcept {
    plain::enter_child();
    if (!plain::active()) return;
    // Only this thread runs: the parent's pool, if it made one, is whole (it
    // is published once made), and the settings are the parent's.
    if (const SharedPool* p = made_pool.load(std::memory_order_acquire)) {
        plain_shared.size = p->mark.size;
    } else if (plain_shared.size == 0) {
        plain_shared.size = settings::pool_size(available_processors());
    }
}

namespace {

// Runs work(context) as a piece of `pool`'s work on this thread, one of the
// module's own.
void execute(const PoolMark& pool, void (*work)(void*), void* context) {
    if (pool.arena == nullptr) return work(context);
    pool.arena->execute([&] { work(context); });
}

}  // namespace

void run_in_pool(const PoolMark& pool, void (*work)(void*), void* context) {
    LockReleased released;
    if (workers::own_thread()) return execute(pool, work, context);
    // An interpreter thread hands the work to one of the module's own
    // threads, which enters the pool (see api/workers.hpp). A thread that
    // checks signals does not wait inside the pool either: there it could
    // run (and hold up) pieces of other calls' work, and its checks take the
    // interpreter lock. It checks signals while it waits.
    std::exception_ptr failure;
    auto run = [&] {
        try {
            execute(pool, work, context);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    workers::Job job([](void* c) { (*static_cast<decltype(run)*>(c))(); }, &run);
    workers::start(job);
    if (signal_check_thread) {
        while (!job.wait_for(std::chrono::milliseconds(10))) {
            // A signal sets the interruption flag (and this run's token); the
            // work stops at its next check, and the caller's own next check
            // reports the signal.
            (void)check_interrupted();
        }
    } else {
        job.wait();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace api::parallel
