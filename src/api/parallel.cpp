#include "api/parallel.hpp"

#include <oneapi/tbb/global_control.h>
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
#include "api/settings.hpp"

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

SharedPool& pool() {
    // Created once and never destroyed: worker threads may outlive static
    // destruction at interpreter exit.
    static SharedPool* p = [] {
        std::size_t size = settings::pool_size(available_processors());
        std::size_t hw = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
        auto* parallelism = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                    std::max<std::size_t>({size, hw, 256}));
        tbb::global_control* stack = nullptr;
        // Without the setting the pool's threads keep oneTBB's own stack size.
        if (auto bytes = settings::min_stack_bytes())
            stack = new tbb::global_control(tbb::global_control::thread_stack_size, *bytes);
        // No slot is kept for external threads: work handed to the pool by a
        // thread that waits outside it must find pool threads to run it, even
        // in a pool of one.
        auto* arena = new tbb::task_arena(arena_concurrency(size), 0);
        arena->initialize();
        return new SharedPool{PoolMark{arena, size}, parallelism, stack};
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

// What a thread waiting outside the pool shares with the work it handed over.
struct Handover {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
};

}  // namespace

tbb::task_arena& shared_pool() { return *pool().mark.arena; }

const PoolMark& shared_pool_mark() { return pool().mark; }

std::size_t shared_pool_size() { return pool().mark.size; }

std::size_t current_pool_size() {
    if (const PoolMark* p = current_pool) return p->size;
    return shared_pool_size();
}

void set_lock_hooks(LockHooks hooks) noexcept {
    retake_hook.store(hooks.retake, std::memory_order_release);
    release_hook.store(hooks.release, std::memory_order_release);
}

void run_in_pool(const PoolMark& pool, void (*work)(void*), void* context) {
    LockReleased released;
    if (!signal_check_thread) {
        pool.arena->execute([&] { work(context); });
        return;
    }
    // This thread checks signals, which takes the interpreter lock: it must
    // not do so inside the arena, where it could run (and hold up) pieces of
    // other calls' work. Hand the work over and watch for signals meanwhile.
    auto shared = std::make_shared<Handover>();
    pool.arena->enqueue([shared, work, context] {
        try {
            work(context);
        } catch (...) {
            shared->failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    });
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return shared->done; })) break;
        }
        // A signal sets the interruption flag (and this run's token); the
        // work stops at its next check, and the caller's own next check
        // reports the signal.
        (void)check_interrupted();
    }
    if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace api::parallel
