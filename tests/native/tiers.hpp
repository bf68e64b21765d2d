// Runs vector kernels on every instruction-set tier the processor has.
#pragma once

#include <cstring>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "harness.hpp"
#include "math/cpu.hpp"

namespace tiers {

// body() once per tier from the plain one up to the processor's best; the
// best tier is in use again afterwards.
template <class F>
void for_each_tier(F&& body) {
    using math::cpu::Tier;
    const Tier best = math::cpu::best_tier();
    for (int t = 0; t <= static_cast<int>(best); ++t) {
        math::cpu::force_tier(static_cast<Tier>(t));
        body();
    }
    math::cpu::force_tier(best);
}

// The bytes of a kernel's outputs, so that tiers can be compared bit for
// bit. NaNs are written as one NaN: which operand's NaN an operation passes
// on may follow the order the compiler put the operands in.
struct Bytes {
    std::string data;
    template <class X>
    Bytes& add(const std::vector<X>& v) {
        for (const X& x : v) add(x);
        return *this;
    }
    template <class X>
    Bytes& add(X x) {
        if constexpr (std::is_floating_point_v<X>)
            if (x != x) x = std::numeric_limits<X>::quiet_NaN();
        data.append(reinterpret_cast<const char*>(&x), sizeof(X));
        return *this;
    }
};

// run() (returning Bytes) on every tier, each tier's bytes checked against
// those of the plain tier, the reference.
template <class F>
void same_on_every_tier(const char* what, F&& run) {
    std::string plain;
    int tier = 0;
    for_each_tier([&] {
        const std::string got = run().data;
        if (tier == 0) {
            plain = got;
        } else if (got != plain) {
            std::size_t at = 0;
            while (at < got.size() && at < plain.size() && got[at] == plain[at]) ++at;
            std::fprintf(stderr, "%s: tier %d differs from the plain tier at byte %zu\n", what, tier, at);
            ++::harness::failures();
        }
        ++tier;
    });
}

}  // namespace tiers
