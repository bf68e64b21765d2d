// Searches for the smallest value of a run of working values.
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/kernels.hpp"
#include "math/traits.hpp"

namespace cluster::hierarchical {

template <math::Float T>
struct Minimum {
    T value = math::Traits<T>::infinity();
    std::size_t index = 0;
    bool found = false;
};

// The first position of the smallest value below +inf in v[0, len), as a
// left-to-right scan with `v[i] < best` (best starting at +inf) would find
// it: NaN and +inf are never taken, and among equal values (-0 and +0
// included) the first wins. The minimum is found eight lanes at a time and
// its first position by a second, short pass.
template <math::Float T>
Minimum<T> first_minimum(const T* v, std::size_t len) noexcept {
    using L = math::Lanes<T>;
    const T inf = math::Traits<T>::infinity();
    T best = inf;
    std::size_t i = 0;
    if (len >= math::kLanes) {
        L lanes = L::splat(inf);
        for (; i + math::kLanes <= len; i += math::kLanes) {
            const L x = L::load(v + i);
            lanes = math::select(x < lanes, x, lanes);
        }
        for (std::size_t k = 0; k < math::kLanes; ++k)
            if (lanes[k] < best) best = lanes[k];
    }
    for (; i < len; ++i)
        if (v[i] < best) best = v[i];
    Minimum<T> out;
    if (!(best < inf)) return out;
    std::size_t at = 0;
    while (!(v[at] == best)) ++at;
    out.value = v[at];
    out.index = at;
    out.found = true;
    return out;
}

}  // namespace cluster::hierarchical
