// Reference: the plain x86-64 kernels of this file (16 bytes a vector, VN_SPHERICAL_TIERS' first tier).
// Forced by: math::cpu::force_tier(Tier::Plain) (kernel_for picks the width of the tier in use at each call).
// Differential test: tests/native/tiers_test.cpp, vector_kernels_equal_their_plain_form_on_every_tier.
#include "cluster/kmeans/spherical/centre_dots.hpp"

#include <algorithm>
#include <cstdint>

#include "api/allocation.hpp"
#include "api/parallel.hpp"
#include "cluster/kmeans/centre_kernels.hpp"

// The vector helpers are always inlined into functions compiled for one
// instruction set, so no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace cluster::kmeans::spherical {

namespace {

template <class T, int Bytes>
struct Vector;
#define VN_DOT_VECTOR(T, B)                                                          \
    template <>                                                                      \
    struct Vector<T, B> {                                                            \
        typedef T V __attribute__((vector_size(B)));                                 \
        typedef T U __attribute__((vector_size(B), aligned(alignof(T)), may_alias)); \
    };
VN_DOT_VECTOR(float, 16)
VN_DOT_VECTOR(float, 32)
VN_DOT_VECTOR(float, 64)
VN_DOT_VECTOR(double, 16)
VN_DOT_VECTOR(double, 32)
VN_DOT_VECTOR(double, 64)
#undef VN_DOT_VECTOR

// The dot products of one row with the W centres of one group (values at
// cg[t * W + w]), in the order of `dot`.
template <class T, int W>
[[gnu::always_inline]] inline typename Vector<T, W * static_cast<int>(sizeof(T))>::V group_dot(const T* cg,
                                                                                            std::size_t d,
                                                                                            const T* x) {
    using Vec = Vector<T, W * static_cast<int>(sizeof(T))>;
    using V = typename Vec::V;
    auto at = [&](std::size_t t) { return *reinterpret_cast<const typename Vec::U*>(cg + t * W); };
    if (d < 4) {
        if (d == 0) return -V{};  // -0 in every lane
        V s = x[0] * at(0);
        if (d >= 2) s += x[1] * at(1);
        if (d == 3) s += x[2] * at(2);
        return s;
    }
    const std::size_t whole = d - d % 8;
    V total = V{};  // below eight coordinates the sum starts from +0
    std::size_t t = 0;
    if (whole != 0) {
        V acc[8];
        for (int l = 0; l < 8; ++l) acc[l] = V{};
        for (; t < whole; t += 8)
            for (int l = 0; l < 8; ++l) acc[l] += x[t + l] * at(t + l);
        total = acc[0];
        for (int l = 1; l < 8; ++l) total += acc[l];
    }
    for (; t < d; ++t) total += x[t] * at(t);
    return total;
}

template <class T, int W>
[[gnu::always_inline]] inline void dots_impl(const T* packed, std::size_t k, std::size_t d, const T* const* xs,
                                             std::size_t count, T* out) {
    using U = typename Vector<T, W * static_cast<int>(sizeof(T))>::U;
    const std::size_t groups = (k + W - 1) / W;
    // The last group's spare lanes may be stored past the row's end while
    // the next row is still to be written over them (and stays in `out`).
    const std::size_t spare = groups * W - k;
    for (std::size_t p = 0; p < count; ++p) {
        const T* x = xs[p];
        T* row = out + p * k;
        const bool room = p + 1 < count && spare <= k;
        for (std::size_t g = 0; g < groups; ++g) {
            const auto v = group_dot<T, W>(packed + g * d * W, d, x);
            if (g + 1 < groups || spare == 0 || room) {
                // A whole vector store: lane by lane the values go through
                // memory and stall on the vector's store.
                *reinterpret_cast<U*>(row + g * W) = v;
            } else {
                for (std::size_t w = 0; w < W - spare; ++w) row[g * W + w] = v[w];
            }
        }
    }
}

// The sparse form: one row's stored values against the centres by column
// (`padded` values per column, a multiple of W); the eight lane sums of all
// centres live in `lanes` (8 x padded values, all zero on entry and left all
// zero: each is cleared as the lanes are added up, which saves clearing them
// all again for the next row).
template <class T, int W>
[[gnu::always_inline]] inline void sparse_impl(const T* by_column, std::size_t padded, std::size_t k, std::size_t d,
                                               const std::uint64_t* cols, const T* vals, std::size_t count,
                                               T* lanes, T* out) {
    using Vec = Vector<T, W * static_cast<int>(sizeof(T))>;
    using V = typename Vec::V;
    using U = typename Vec::U;
    const std::size_t groups = padded / W;
    const std::uint64_t whole = d - d % 8;
    std::size_t p = 0;
    for (; p < count && cols[p] < whole; ++p) {
        const T v = vals[p];
        const T* c = by_column + cols[p] * padded;
        T* lane = lanes + (cols[p] % 8) * padded;
        for (std::size_t g = 0; g < groups; ++g) {
            U& acc = *reinterpret_cast<U*>(lane + g * W);
            acc = acc + v * *reinterpret_cast<const U*>(c + g * W);
        }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        U& first = *reinterpret_cast<U*>(lanes + g * W);
        V total = first;
        first = V{};
        for (int l = 1; l < 8; ++l) {
            U& lane = *reinterpret_cast<U*>(lanes + l * padded + g * W);
            total += lane;
            lane = V{};
        }
        for (std::size_t q = p; q < count; ++q)
            total += vals[q] * *reinterpret_cast<const U*>(by_column + cols[q] * padded + g * W);
        const std::size_t valid = std::min<std::size_t>(W, k - g * W);
        for (std::size_t w = 0; w < valid; ++w) out[g * W + w] = total[w];
    }
}

template <class T>
using SparseKernel = void (*)(const T*, std::size_t, std::size_t, std::size_t, const std::uint64_t*, const T*,
                              std::size_t, T*, T*);

template <class T>
using DotsKernel = void (*)(const T*, std::size_t, std::size_t, const T* const*, std::size_t, T*);

#define VN_DOT_KERNEL(ATTR, NAME, T, W)                                                                  \
    ATTR void dots_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,   \
                          T* out) {                                                                     \
        dots_impl<T, W>(c, k, d, xs, n, out);                                                           \
    }                                                                                                   \
    ATTR void sparse_##NAME(const T* c, std::size_t padded, std::size_t k, std::size_t d,                \
                            const std::uint64_t* cols, const T* vals, std::size_t n, T* lanes, T* out) { \
        sparse_impl<T, W>(c, padded, k, d, cols, vals, n, lanes, out);                                  \
    }
VN_SPHERICAL_TIERS(VN_DOT_KERNEL)
#undef VN_DOT_KERNEL

// The kernel of a group width (the width of the instruction set in use).
DotsKernel<double> kernel_for(std::size_t width, double*) {
    return width == 8 ? &dots_f64_w8 : width == 4 ? &dots_f64_w4 : &dots_f64_w2;
}
DotsKernel<float> kernel_for(std::size_t width, float*) {
    return width == 16 ? &dots_f32_w16 : width == 8 ? &dots_f32_w8 : &dots_f32_w4;
}

SparseKernel<double> sparse_kernel_for(std::size_t width, double*) {
    return width == 8 ? &sparse_f64_w8 : width == 4 ? &sparse_f64_w4 : &sparse_f64_w2;
}
SparseKernel<float> sparse_kernel_for(std::size_t width, float*) {
    return width == 16 ? &sparse_f32_w16 : width == 8 ? &sparse_f32_w8 : &sparse_f32_w4;
}

}  // namespace

template <math::Float T>
void CentreDots<T>::pack(const T* centers, std::size_t k, std::size_t d) {
    const std::size_t w = packed_width<T>();
    const std::size_t groups = (k + w - 1) / w;
    values_.assign(api::require_buffer<T>(groups * w, d), T(0));
    for (std::size_t j = 0; j < k; ++j) {
        T* dst = values_.data() + (j / w) * d * w + j % w;
        const T* src = centers + j * d;
        for (std::size_t t = 0; t < d; ++t) dst[t * w] = src[t];
    }
    k_ = k;
    d_ = d;
    width_ = w;
}

template <math::Float T>
void CentreDots<T>::dots(const T* const* xs, std::size_t count, T* out) const {
    if (k_ == 0 || count == 0) return;
    kernel_for(width_, static_cast<T*>(nullptr))(values_.data(), k_, d_, xs, count, out);
}

template <math::Float T>
void CentreColumns<T>::pack(const T* centers, std::size_t k, std::size_t d) {
    const std::size_t w = packed_width<T>();
    const std::size_t padded = (k + w - 1) / w * w;
    values_.assign(api::require_buffer<T>(padded, d), T(0));
    // Blocks of columns, on the pool when there are many values (each block
    // writes its own columns).
    constexpr std::size_t kColumns = 256;
    // Below this many values the copy takes less than a pool loop costs.
    constexpr std::size_t kParallelValues = std::size_t{1} << 14;
    auto block = [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            for (std::size_t j = 0; j < k; ++j) values_[t * padded + j] = centers[j * d + t];
    };
    if (k * d < kParallelValues) {
        block(0, d);
    } else {
        api::parallel::for_each_piece(d, kColumns, block);
    }
    k_ = k;
    d_ = d;
    padded_ = padded;
    width_ = w;
}

template <math::Float T>
void CentreColumns<T>::dots(const std::uint64_t* columns, const T* values, std::size_t count, T* lanes,
                            T* out) const {
    if (k_ == 0) return;
    sparse_kernel_for(width_, static_cast<T*>(nullptr))(values_.data(), padded_, k_, d_, columns, values, count,
                                                        lanes, out);
}

template class CentreColumns<float>;
template class CentreColumns<double>;
template class CentreDots<float>;
template class CentreDots<double>;

}  // namespace cluster::kmeans::spherical
