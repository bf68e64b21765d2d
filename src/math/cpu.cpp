#include "math/cpu.hpp"

#include <atomic>

namespace math::cpu {

namespace {

Tier detect() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Tier::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Tier::Avx2;
    return Tier::Plain;
}

std::atomic<Tier>& in_use() noexcept {
    static std::atomic<Tier> chosen{best_tier()};
    return chosen;
}

}  // namespace

Tier best_tier() noexcept {
    static const Tier best = detect();
    return best;
}

Tier tier() noexcept { return in_use().load(std::memory_order_relaxed); }

Tier force_tier(Tier wanted) noexcept {
    const Tier chosen = static_cast<int>(wanted) < static_cast<int>(best_tier()) ? wanted : best_tier();
    in_use().store(chosen, std::memory_order_relaxed);
    return chosen;
}

}  // namespace math::cpu
