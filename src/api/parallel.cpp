#include "api/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace api::parallel {

namespace {

constexpr std::size_t kMaxThreads = 65535;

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

std::size_t stack_size_setting() {
    const char* text = std::getenv("DOVARURI_MIN_STACK");
    if (text == nullptr) return 0;
    auto v = parse_count(text);
    return v ? static_cast<std::size_t>(*v) : 0;
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(ch - '0'), &value))
            return std::nullopt;
    }
    return value;
}

std::size_t available_processors() {
    std::size_t count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
    if (count == 0) count = std::thread::hardware_concurrency();
    if (auto quota = cgroup_quota()) count = count == 0 ? *quota : std::min(count, *quota);
    return count == 0 ? 1 : count;
}

std::size_t pool_size_from(const char* num_threads, const char* threads, std::size_t processors) {
    std::size_t size = 0;
    std::optional<std::uint64_t> first = num_threads ? parse_count(num_threads) : std::nullopt;
    if (first) {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(*first, kMaxThreads));
    } else if (auto second = threads ? parse_count(threads) : std::nullopt) {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(*second, kMaxThreads));
    }
    if (size == 0) size = processors;
    return std::clamp<std::size_t>(size, 1, kMaxThreads);
}

namespace {

struct SharedPool {
    std::size_t size;
    tbb::global_control* parallelism;
    tbb::global_control* stack;
    tbb::task_arena* arena;
};

SharedPool& pool() {
    // Created once and never destroyed: worker threads may outlive static
    // destruction at interpreter exit.
    static SharedPool* p = [] {
        std::size_t size = pool_size_from(std::getenv("DOVARURI_NUM_THREADS"), std::getenv("DOVARURI_THREADS"),
                                          available_processors());
        std::size_t hw = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
        auto* parallelism = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                    std::max<std::size_t>({size, hw, 256}));
        tbb::global_control* stack = nullptr;
        if (std::size_t bytes = stack_size_setting(); bytes > 0)
            stack = new tbb::global_control(tbb::global_control::thread_stack_size, bytes);
        auto* arena = new tbb::task_arena(static_cast<int>(size));
        arena->initialize();
        return new SharedPool{size, parallelism, stack, arena};
    }();
    return *p;
}

}  // namespace

tbb::task_arena& shared_pool() { return *pool().arena; }

std::size_t shared_pool_size() { return pool().size; }

bool in_pool() {
    return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

std::size_t current_pool_size() {
    if (in_pool()) return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    return shared_pool_size();
}

}  // namespace api::parallel
