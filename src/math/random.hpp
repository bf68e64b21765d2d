// The PCG-XSH-RR 64/32 generator of the module's randomised steps, its
// 64-bit seed expansion, and the draws built on it. Every draw is fixed bit
// for bit, so seeded results are reproducible across runs and platforms.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "math/check.hpp"

namespace math {

struct Pcg32 {
    std::uint64_t state = 0;
    std::uint64_t increment = 1;  // always odd
};

inline constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ULL;
inline constexpr std::uint64_t kPcgSeedIncrement = 11634580027462260723ULL;

inline constexpr std::uint32_t pcg_output(std::uint64_t s) {
    auto x = static_cast<std::uint32_t>(((s ^ (s >> 18)) >> 27) & 0xffffffffu);
    unsigned rot = static_cast<unsigned>(s >> 59);
    return (x >> rot) | (x << ((32u - rot) & 31u));
}

// The standard seed expansion of the PCG family: four outputs of a PCG32
// stepped from the seed give the state and the stream.
inline constexpr Pcg32 pcg32_from_seed(std::uint64_t seed) {
    std::uint64_t s = seed;
    std::uint32_t w[4] = {};
    for (auto& word : w) {
        s = s * kPcgMultiplier + kPcgSeedIncrement;
        word = pcg_output(s);
    }
    std::uint64_t state0 = w[0] | (static_cast<std::uint64_t>(w[1]) << 32);
    std::uint64_t stream = w[2] | (static_cast<std::uint64_t>(w[3]) << 32);
    Pcg32 g;
    g.increment = stream | 1u;
    g.state = (state0 + g.increment) * kPcgMultiplier + g.increment;
    return g;
}

// One output, computed from the state before the step.
inline std::uint32_t draw_u32(Pcg32& g) {
    std::uint64_t old = g.state;
    g.state = old * kPcgMultiplier + g.increment;
    return pcg_output(old);
}

// Two outputs; the first is the low half.
inline std::uint64_t draw_u64(Pcg32& g) {
    std::uint64_t lo = draw_u32(g);
    std::uint64_t hi = draw_u32(g);
    return lo | (hi << 32);
}

// Uniform in [0, 1): 24 bits for float (one output), 53 for double (two).
template <class T>
T draw_unit_float(Pcg32& g) {
    static_assert(std::is_floating_point_v<T>);
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(draw_u32(g) >> 8) * 0x1p-24f;
    } else {
        return static_cast<double>(draw_u64(g) >> 11) * 0x1p-53;
    }
}

// Uniform in [0, r) by a widening multiply with at most one correction draw.
// r = 0 fails "cannot sample empty range".
std::uint64_t draw_below(Pcg32& g, std::uint64_t r);

// k distinct indices of [0, n) in the order of the sampling method chosen for
// (n, k): Floyd, in-place shuffle or rejection. k > n fails "`amount` of
// samples must be less than or equal to `length`" before any draw.
std::vector<std::uint64_t> sample_distinct_indices(Pcg32& g, std::uint64_t n, std::uint64_t k);

}  // namespace math
