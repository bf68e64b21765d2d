// Summation kernels with a fixed operation order.
//
// Every result here is specified bit for bit: products and quotients are
// rounded before they are added (the build never contracts to fused
// multiply-add) and sums are never reassociated. The eight-lane sum keeps
// eight independent partial sums; they live in a `Lanes<T>` value, eight
// values of T held in 16-byte vector registers, so that the eight partial
// sums advance with vector instructions on any x86-64 (no -march needed)
// while the combination order still fixes the result. Lane arithmetic is
// element-wise IEEE arithmetic, so a lane computes exactly what the scalar
// code computes for its element.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "math/check.hpp"
#include "math/traits.hpp"

namespace math {

inline constexpr std::size_t kLanes = 8;

namespace detail {

// The 16-byte vector of T and the integer vector of its comparison masks.
template <class T>
struct Native;
// Unaligned is the same vector type read from any address of a T.
template <>
struct Native<double> {
    typedef double V __attribute__((vector_size(16)));
    typedef double Unaligned __attribute__((vector_size(16), aligned(alignof(double)), may_alias));
    typedef std::int64_t Mask __attribute__((vector_size(16)));
};
template <>
struct Native<float> {
    typedef float V __attribute__((vector_size(16)));
    typedef float Unaligned __attribute__((vector_size(16), aligned(alignof(float)), may_alias));
    typedef std::int32_t Mask __attribute__((vector_size(16)));
};

}  // namespace detail

template <Float T>
struct LaneMask;

// Eight values of T, element k in register k / per_reg at position
// k % per_reg. Only element-wise operations are offered.
template <Float T>
struct Lanes {
    using V = typename detail::Native<T>::V;
    using Mask = typename detail::Native<T>::Mask;
    static constexpr std::size_t per_reg = sizeof(V) / sizeof(T);
    static constexpr std::size_t regs = kLanes / per_reg;

    V reg[regs];

    static Lanes zero() noexcept {
        Lanes r;
        for (auto& v : r.reg) v = V{};
        return r;
    }
    static Lanes splat(T x) noexcept {
        Lanes r;
        for (auto& v : r.reg)
            for (std::size_t j = 0; j < per_reg; ++j) v[j] = x;
        return r;
    }
    // Elements p[0] .. p[7] (any alignment).
    static Lanes load(const T* p) noexcept {
        using Unaligned = typename detail::Native<T>::Unaligned;
        Lanes r;
        for (std::size_t i = 0; i < regs; ++i) r.reg[i] = *reinterpret_cast<const Unaligned*>(p + i * per_reg);
        return r;
    }
    // Element k taken from rows[k][c].
    static Lanes gather(const T* const* rows, std::size_t c) noexcept {
        Lanes r;
        for (std::size_t i = 0; i < regs; ++i)
            for (std::size_t j = 0; j < per_reg; ++j) r.reg[i][j] = rows[i * per_reg + j][c];
        return r;
    }

    // Columns c .. c + per_reg - 1 of the eight rows, out[q] holding column
    // c + q: per_reg values are read from each row with one vector load and
    // transposed in registers, which is much cheaper than per_reg gathers.
    static void gather_columns(const T* const* rows, std::size_t c, Lanes (&out)[per_reg]) noexcept;

    T operator[](std::size_t k) const noexcept { return reg[k / per_reg][k % per_reg]; }

    // The eight elements in order.
    void store(T* out) const noexcept {
        for (std::size_t i = 0; i < regs; ++i)
            for (std::size_t j = 0; j < per_reg; ++j) out[i * per_reg + j] = reg[i][j];
    }

    Lanes& operator+=(const Lanes& o) noexcept {
        for (std::size_t i = 0; i < regs; ++i) reg[i] += o.reg[i];
        return *this;
    }
};

#if defined(__clang__)
#define VN_SHUFFLE2(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VN_SHUFFLE2(a, b, ...) __builtin_shuffle(a, b, typename Lanes<T>::Mask{__VA_ARGS__})
#endif

template <Float T>
inline void Lanes<T>::gather_columns(const T* const* rows, std::size_t c, Lanes (&out)[per_reg]) noexcept {
    using Unaligned = typename detail::Native<T>::Unaligned;
    for (std::size_t i = 0; i < regs; ++i) {
        const T* const* group = rows + i * per_reg;
        if constexpr (per_reg == 2) {
            const V r0 = *reinterpret_cast<const Unaligned*>(group[0] + c);
            const V r1 = *reinterpret_cast<const Unaligned*>(group[1] + c);
            out[0].reg[i] = VN_SHUFFLE2(r0, r1, 0, 2);
            out[1].reg[i] = VN_SHUFFLE2(r0, r1, 1, 3);
        } else {
            static_assert(per_reg == 4);
            const V r0 = *reinterpret_cast<const Unaligned*>(group[0] + c);
            const V r1 = *reinterpret_cast<const Unaligned*>(group[1] + c);
            const V r2 = *reinterpret_cast<const Unaligned*>(group[2] + c);
            const V r3 = *reinterpret_cast<const Unaligned*>(group[3] + c);
            const V lo01 = VN_SHUFFLE2(r0, r1, 0, 4, 1, 5);
            const V hi01 = VN_SHUFFLE2(r0, r1, 2, 6, 3, 7);
            const V lo23 = VN_SHUFFLE2(r2, r3, 0, 4, 1, 5);
            const V hi23 = VN_SHUFFLE2(r2, r3, 2, 6, 3, 7);
            out[0].reg[i] = VN_SHUFFLE2(lo01, lo23, 0, 1, 4, 5);
            out[1].reg[i] = VN_SHUFFLE2(lo01, lo23, 2, 3, 6, 7);
            out[2].reg[i] = VN_SHUFFLE2(hi01, hi23, 0, 1, 4, 5);
            out[3].reg[i] = VN_SHUFFLE2(hi01, hi23, 2, 3, 6, 7);
        }
    }
}

#undef VN_SHUFFLE2

template <Float T>
struct LaneMask {
    typename Lanes<T>::Mask reg[Lanes<T>::regs];
};

#define VN_LANES_BINARY(op)                                                          \
    template <Float T>                                                               \
    inline Lanes<T> operator op(const Lanes<T>& a, const Lanes<T>& b) noexcept {     \
        Lanes<T> r;                                                                  \
        for (std::size_t i = 0; i < Lanes<T>::regs; ++i) r.reg[i] = a.reg[i] op b.reg[i]; \
        return r;                                                                    \
    }
VN_LANES_BINARY(+)
VN_LANES_BINARY(-)
VN_LANES_BINARY(*)
VN_LANES_BINARY(/)
#undef VN_LANES_BINARY

// Comparisons give all-ones (true) or all-zeros masks per element, with the
// scalar rules: ordered comparisons are false for NaN, != is true.
#define VN_LANES_COMPARE(op)                                                         \
    template <Float T>                                                               \
    inline LaneMask<T> operator op(const Lanes<T>& a, const Lanes<T>& b) noexcept {  \
        LaneMask<T> r;                                                               \
        for (std::size_t i = 0; i < Lanes<T>::regs; ++i) r.reg[i] = a.reg[i] op b.reg[i]; \
        return r;                                                                    \
    }
VN_LANES_COMPARE(==)
VN_LANES_COMPARE(!=)
VN_LANES_COMPARE(<)
VN_LANES_COMPARE(>)
#undef VN_LANES_COMPARE

// Element-wise helpers with one spelling for T and for Lanes<T>, so that a
// kernel's term is written once and serves the scalar tail and the lanes.

template <Float T>
inline T select(bool m, T a, T b) noexcept {
    return m ? a : b;
}

template <Float T>
inline Lanes<T> select(const LaneMask<T>& m, const Lanes<T>& a, const Lanes<T>& b) noexcept {
    Lanes<T> r;
    for (std::size_t i = 0; i < Lanes<T>::regs; ++i) r.reg[i] = m.reg[i] ? a.reg[i] : b.reg[i];
    return r;
}

template <Float T>
inline T abs_of(T x) noexcept {
    return std::fabs(x);
}

// Clears the sign bit, as fabs does (NaN payloads included).
template <Float T>
inline Lanes<T> abs_of(const Lanes<T>& x) noexcept {
    using Mask = typename Lanes<T>::Mask;
    using Bits = std::remove_cvref_t<decltype(Mask{}[0])>;
    const Bits magnitude = static_cast<Bits>(~(static_cast<std::make_unsigned_t<Bits>>(1) << (8 * sizeof(Bits) - 1)));
    Lanes<T> r;
    for (std::size_t i = 0; i < Lanes<T>::regs; ++i)
        r.reg[i] = (typename Lanes<T>::V)((Mask)x.reg[i] & magnitude);
    return r;
}

// IEEE maxNum / minNum: a NaN operand yields the other operand.
template <class V>
inline V max_num(const V& a, const V& b) noexcept {
    return select(a != a, b, select(b > a, b, a));
}

template <class V>
inline V min_num(const V& a, const V& b) noexcept {
    return select(a != a, b, select(b < a, b, a));
}

// The constant x as a V (T itself or Lanes<T>).
template <class V, Float T>
inline V broadcast(T x) noexcept {
    if constexpr (std::is_same_v<V, T>)
        return x;
    else
        return V::splat(x);
}

// Eight-lane sum of term(a_i, b_i) over i < n: lane k takes the terms of the
// indices i = k (mod 8) below 8 * floor(n / 8), each lane in increasing index
// order; the lanes are combined strictly left to right, ((s0 + s1) + s2) ...
// + s7, and the remaining n mod 8 terms are added to that total one at a
// time. For n < 8 this is the plain left-to-right sum starting from 0.
// `term` is called with Lanes<T> for whole blocks and with T for the rest.
template <Float T, class Term>
inline T eight_lane_sum(const T* a, const T* b, std::size_t n, Term&& term) noexcept {
    Lanes<T> acc = Lanes<T>::zero();
    const std::size_t whole = n - n % kLanes;
    std::size_t i = 0;
    for (; i < whole; i += kLanes) acc += term(Lanes<T>::load(a + i), Lanes<T>::load(b + i));
    T total = acc.reg[0][0];
    for (std::size_t k = 1; k < kLanes; ++k) total += acc.reg[k / Lanes<T>::per_reg][k % Lanes<T>::per_reg];
    for (; i < n; ++i) total += term(a[i], b[i]);
    return total;
}

struct SquaredDifference {
    template <class V>
    V operator()(const V& a, const V& b) const noexcept {
        const V diff = a - b;
        return diff * diff;
    }
};

// Sum over i < n of (a_i - b_i)^2 by the eight-lane sum.
template <Float T>
inline T squared_euclidean_distance(const T* a, const T* b, std::size_t n) noexcept {
    return eight_lane_sum(a, b, n, SquaredDifference{});
}

// Squared Euclidean distance over the first min(len a, len b) elements;
// elements of the longer sequence beyond that are ignored.
template <Float T>
inline T squared_euclidean_distance(std::span<const T> a, std::span<const T> b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    return squared_euclidean_distance(a.data(), b.data(), n);
}

// Weighted mean of two centres with integer weights (cluster sizes):
// result_k = f2 * c2_k + (f1 * c1_k) with f1 = w1 / (w1 + w2) and
// f2 = w2 / (w1 + w2) computed in T (weights 0 and 0 give NaN everywhere).
// The result has len c1 entries; an empty c1 gives an empty result. c2 must
// hold at least len c1 values (failed internal assertion otherwise); values
// beyond that are ignored.
template <Float T>
std::vector<T> merge_centres(std::span<const T> c1, std::uint64_t w1, std::span<const T> c2,
                             std::uint64_t w2) {
    if (c1.empty()) return {};
    const T weight1 = static_cast<T>(w1);
    const T weight2 = static_cast<T>(w2);
    const T total = weight1 + weight2;
    const T f1 = weight1 / total;
    const T f2 = weight2 / total;
    std::vector<T> merged(c1.begin(), c1.end());
    for (T& value : merged) value *= f1;
    VN_CHECK(c2.size() >= c1.size(), "assertion failed: v1.len() >= d && v2.len() >= d");
    for (std::size_t k = 0; k < merged.size(); ++k) merged[k] = f2 * c2[k] + merged[k];
    return merged;
}

}  // namespace math
