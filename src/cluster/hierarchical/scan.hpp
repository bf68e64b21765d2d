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

// The value at position i of a run read through a gate: v[i] where gate[i]
// is 0, NaN where gate[i] is NaN. Formed as v[i] + gate[i], which keeps
// every value but the sign of a zero (-0 + 0 is +0, equal to -0), so that
// the comparisons below see what a scan over the open positions would.
template <class V>
inline V gated(const V& v, const V& gate) noexcept {
    return v + gate;
}

// The smallest value of v[0, len) that is not NaN (+inf when there is none;
// -0 or +0 when the smallest is zero), over the positions the gate leaves
// open (all of them without a gate), found eight lanes at a time.
template <math::Float T>
T smallest_value(const T* v, std::size_t len, const T* gate) noexcept {
    using L = math::Lanes<T>;
    const T inf = math::Traits<T>::infinity();
    T best = inf;
    std::size_t i = 0;
    if (len >= math::kLanes) {
        L lanes = L::splat(inf);
        if (gate == nullptr) {
            for (; i + math::kLanes <= len; i += math::kLanes) {
                const L x = L::load(v + i);
                lanes = math::select(x < lanes, x, lanes);
            }
        } else {
            for (; i + math::kLanes <= len; i += math::kLanes) {
                const L x = gated(L::load(v + i), L::load(gate + i));
                lanes = math::select(x < lanes, x, lanes);
            }
        }
        for (std::size_t k = 0; k < math::kLanes; ++k)
            if (lanes[k] < best) best = lanes[k];
    }
    for (; i < len; ++i) {
        const T x = gate == nullptr ? v[i] : gated(v[i], gate[i]);
        if (x < best) best = x;
    }
    return best;
}

// Whether position i holds `best`, with its gate open.
template <math::Float T>
inline bool holds(const T* v, const T* gate, std::size_t i, T best) noexcept {
    return (gate == nullptr ? v[i] : gated(v[i], gate[i])) == best;
}

// Which of the eight positions i .. i + 7 hold `best`: bit k for i + k.
template <math::Float T>
inline unsigned holding_bits(const T* v, const T* gate, std::size_t i, T best) noexcept {
    unsigned bits = 0;
    for (std::size_t k = 0; k < math::kLanes; ++k) bits |= static_cast<unsigned>(holds(v, gate, i + k, best)) << k;
    return bits;
}

// The first position of v[0, len) that holds `best` (len when none), eight
// positions at a time.
template <math::Float T>
std::size_t first_holding(const T* v, const T* gate, std::size_t len, T best) noexcept {
    std::size_t i = 0;
    for (; i + math::kLanes <= len; i += math::kLanes)
        if (const unsigned bits = holding_bits(v, gate, i, best)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
    for (; i < len; ++i)
        if (holds(v, gate, i, best)) return i;
    return len;
}

// The last position of v[0, len) that holds `best` (len when none), eight
// positions at a time from the end.
template <math::Float T>
std::size_t last_holding(const T* v, const T* gate, std::size_t len, T best) noexcept {
    std::size_t i = len - len % math::kLanes;
    for (std::size_t at = len; at-- > i;)
        if (holds(v, gate, at, best)) return at;
    while (i > 0) {
        i -= math::kLanes;
        if (const unsigned bits = holding_bits(v, gate, i, best))
            return i + static_cast<std::size_t>(31 - __builtin_clz(bits));
    }
    return len;
}

// The first position of the smallest value below +inf in v[0, len), as a
// left-to-right scan with `v[i] < best` (best starting at +inf) would find
// it: NaN and +inf are never taken, and among equal values (-0 and +0
// included) the first wins, its own value kept. With a gate (0 or NaN at
// every position), only the positions where it is 0 are candidates. The
// minimum is found in lanes and its first position by a second, short pass.
template <math::Float T>
Minimum<T> first_minimum(const T* v, std::size_t len, const T* gate = nullptr) noexcept {
    const T best = smallest_value(v, len, gate);
    Minimum<T> out;
    if (!(best < math::Traits<T>::infinity())) return out;
    const std::size_t at = first_holding(v, gate, len, best);
    out.value = v[at];
    out.index = at;
    out.found = true;
    return out;
}

// The smallest value below or at +inf in v[0, len) and the last position
// that holds it, as a left-to-right scan with `v[i] <= best` (best starting
// at +inf) would find them: NaN is never taken, +inf is, and among equal
// values (-0 and +0 included) the last wins, its own value kept. Not found
// when every candidate is NaN. The gate as for first_minimum. The minimum
// is found in lanes and its last position by a second, short pass from the
// end.
template <math::Float T>
Minimum<T> last_minimum(const T* v, std::size_t len, const T* gate = nullptr) noexcept {
    const T best = smallest_value(v, len, gate);
    Minimum<T> out;
    const std::size_t at = last_holding(v, gate, len, best);
    if (at == len) return out;
    out.value = v[at];
    out.index = at;
    out.found = true;
    return out;
}

}  // namespace cluster::hierarchical
