// The instruction-set tier of the vector kernels: detected once, the same
// answer for every kernel, and lowered by tests so that every tier the
// machine has can be run against the plain one.
//
// A kernel written for several tiers keeps a plain form (the reference) and
// asks tier() at each call which form to run; all forms compute the same
// values bit for bit, so the tier only changes the speed.
#pragma once

#include <atomic>

namespace math::cpu {

enum class Tier : int {
    Plain = 0,   // x86-64 baseline (SSE2)
    Avx2 = 1,    // AVX2 with fused multiply-add
    Avx512 = 2,  // AVX-512 foundation
};

// The best tier the processor has (asked of the processor once).
Tier best_tier() noexcept;

namespace detail {
// The tier in use, set to the best tier during the module's static
// initialisation (Plain, always correct, before that).
extern std::atomic<Tier> in_use;
}  // namespace detail

// The tier the kernels use: the best one unless a test forced a lower one.
// One relaxed load, cheap enough for every kernel call.
inline Tier tier() noexcept { return detail::in_use.load(std::memory_order_relaxed); }

// Makes the kernels use `wanted`, or the best tier when `wanted` is above it
// (Tier::Avx512 restores the best); returns the tier now in use. For tests
// only: data laid out for one tier (packed centres) must not be used after a
// change.
Tier force_tier(Tier wanted) noexcept;

inline bool at_least(Tier t) noexcept { return static_cast<int>(tier()) >= static_cast<int>(t); }

}  // namespace math::cpu
