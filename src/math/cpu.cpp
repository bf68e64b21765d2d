/*
 * Asks the processor once for its widest supported vector tier and caps each forced tier at that
 * answer.
 */
#include "math/cpu.hpp"

namespace math::cpu {

namespace {

Tier detect() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Tier::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Tier::Avx2;
    return Tier::Plain;
}

}  // namespace

std::atomic<Tier> detail::in_use{best_tier()};

Tier best_tier() noexcept {
    // The local static is filled on first use, so the initialiser of in_use can already call this
    // during static initialisation.
    static const Tier best = detect();
    return best;
}

Tier force_tier(Tier wanted) noexcept {
    const Tier chosen = static_cast<int>(wanted) < static_cast<int>(best_tier()) ? wanted : best_tier();
    detail::in_use.store(chosen, std::memory_order_relaxed);
    return chosen;
}

}  // namespace math::cpu
