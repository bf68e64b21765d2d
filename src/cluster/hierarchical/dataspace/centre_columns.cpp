// Reference: the plain x86-64 kernels of this file (distance_f64_sse2 and the other *_sse2 forms).
// Forced by: math::cpu::force_tier(Tier::Plain) (below the AVX2 tier the *_sse2 forms run).
// Differential test: tests/native/tiers_test.cpp, vector_kernels_equal_their_plain_form_on_every_tier (column kernels).
#include "cluster/hierarchical/dataspace/centre_columns.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

#include "api/result.hpp"
#include "math/cpu.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

// Below 16 coordinates the eight-lane order is the plain sum from the first
// term on (each partial sum holds at most one term), which a fixed count
// keeps in registers.
template <class T, std::size_t D>
[[gnu::always_inline]] inline void distance_fixed(const T* q, const T* coord, std::size_t stride, std::size_t count,
                                                  T* out) {
    T qc[D];
    for (std::size_t c = 0; c < D; ++c) qc[c] = q[c];
    // Sixteen columns at a time: independent sums in flight hide the
    // latency of each column's chain of additions.
    constexpr std::size_t kGroup = 16;
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) {
        T sum[kGroup];
        for (std::size_t j = 0; j < kGroup; ++j) sum[j] = T(0);
#pragma GCC unroll 16
        for (std::size_t c = 0; c < D; ++c) {
            const T* col = coord + c * stride + i;
            for (std::size_t j = 0; j < kGroup; ++j) {
                const T diff = qc[c] - col[j];
                sum[j] += diff * diff;
            }
        }
        for (std::size_t j = 0; j < kGroup; ++j) out[i + j] = sum[j];
    }
    for (; i < count; ++i) {
        T sum = T(0);
        for (std::size_t c = 0; c < D; ++c) {
            const T diff = qc[c] - coord[c * stride + i];
            sum += diff * diff;
        }
        out[i] = sum;
    }
}

// Any d: partial sum k takes coordinates k, k + 8, ... below `whole`, the
// partials are added left to right, and the rest follow one at a time. For
// d < 8 the partials are all 0 and the sum starts from 0, as in the
// per-pair kernel.
template <class T>
[[gnu::always_inline]] inline void distance_any(const T* q, std::size_t d, const T* coord, std::size_t stride,
                                                std::size_t count, T* out) {
    const std::size_t whole = d - d % math::kLanes;
    for (std::size_t i = 0; i < count; ++i) out[i] = T(0);
    if (whole > 0) {
        T part[kColumnTile];
        for (std::size_t k = 0; k < math::kLanes; ++k) {
            for (std::size_t i = 0; i < count; ++i) part[i] = T(0);
            for (std::size_t c = k; c < whole; c += math::kLanes) {
                const T qc = q[c];
                const T* col = coord + c * stride;
                for (std::size_t i = 0; i < count; ++i) {
                    const T diff = qc - col[i];
                    part[i] += diff * diff;
                }
            }
            if (k == 0) {
                for (std::size_t i = 0; i < count; ++i) out[i] = part[i];
            } else {
                for (std::size_t i = 0; i < count; ++i) out[i] += part[i];
            }
        }
    }
    for (std::size_t c = whole; c < d; ++c) {
        const T qc = q[c];
        const T* col = coord + c * stride;
        for (std::size_t i = 0; i < count; ++i) {
            const T diff = qc - col[i];
            out[i] += diff * diff;
        }
    }
}

template <class T>
[[gnu::always_inline]] inline bool distance_impl(const T* q, std::size_t d, const T* coord, std::size_t stride,
                                                 std::size_t count, T scale, T limit, T* out, std::uint8_t* near) {
    switch (d) {
        case 1: distance_fixed<T, 1>(q, coord, stride, count, out); break;
        case 2: distance_fixed<T, 2>(q, coord, stride, count, out); break;
        case 3: distance_fixed<T, 3>(q, coord, stride, count, out); break;
        case 4: distance_fixed<T, 4>(q, coord, stride, count, out); break;
        case 5: distance_fixed<T, 5>(q, coord, stride, count, out); break;
        case 6: distance_fixed<T, 6>(q, coord, stride, count, out); break;
        case 7: distance_fixed<T, 7>(q, coord, stride, count, out); break;
        case 8: distance_fixed<T, 8>(q, coord, stride, count, out); break;
        default: distance_any<T>(q, d, coord, stride, count, out);
    }
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flag = out[i] * scale <= limit ? 1 : 0;
        near[i] = flag;
        any |= flag;
    }
    return any != 0;
}

// Prim's update of a run: the squared distances from q, each kept where it
// is below the run's value (with `current` as its source), then the
// smallest value of the run by eight running minima.
template <class T>
[[gnu::always_inline]] inline T nearest_update_impl(const T* q, std::size_t d, const T* coord, std::size_t stride,
                                                    std::size_t count, T* nearest, std::uint32_t* from,
                                                    std::uint32_t current) {
    T dd[kColumnTile];
    std::uint8_t near[kColumnTile];
    distance_impl<T>(q, d, coord, stride, count, T(0), T(0), dd, near);
    for (std::size_t i = 0; i < count; ++i) {
        const bool closer = dd[i] < nearest[i];
        nearest[i] = closer ? dd[i] : nearest[i];
        from[i] = closer ? current : from[i];
    }
    T lanes[8];
    for (std::size_t k = 0; k < 8; ++k) lanes[k] = std::numeric_limits<T>::infinity();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] = nearest[i + k] < lanes[k] ? nearest[i + k] : lanes[k];
    for (; i < count; ++i) lanes[0] = nearest[i] < lanes[0] ? nearest[i] : lanes[0];
    T smallest = lanes[0];
    for (std::size_t k = 1; k < 8; ++k) smallest = lanes[k] < smallest ? lanes[k] : smallest;
    return smallest;
}

// Square roots of a run, element by element (sums are never negative, so no
// error is ever reported and the vector form is the scalar one).
template <class T>
[[gnu::always_inline]] inline void roots_impl(T* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = __builtin_sqrt(out[i]);
}

template <>
[[gnu::always_inline]] inline void roots_impl<float>(float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = __builtin_sqrtf(out[i]);
}

template <class T>
using RootsFn = void (*)(T*, std::size_t);
template <class T>
using UpdateFn = T (*)(const T*, std::size_t, const T*, std::size_t, std::size_t, T*, std::uint32_t*, std::uint32_t);

// Adds the terms of coordinates [C0, C1) to the running sums out[i] of a run
// (which start from 0 when C0 is 0), sixteen columns at a time as
// distance_fixed does; stopping after any coordinate and resuming later
// gives the same sums, term for term.
template <class T, std::size_t C0, std::size_t C1>
[[gnu::always_inline]] inline void add_coordinates(const T* q, const T* coord, std::size_t stride, std::size_t count,
                                                   T* out) {
    T qc[C1 - C0];
    for (std::size_t c = 0; c < C1 - C0; ++c) qc[c] = q[C0 + c];
    constexpr std::size_t kGroup = 16;
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) {
        T sum[kGroup];
        if constexpr (C0 == 0) {
            for (std::size_t j = 0; j < kGroup; ++j) sum[j] = T(0);
        } else {
            for (std::size_t j = 0; j < kGroup; ++j) sum[j] = out[i + j];
        }
#pragma GCC unroll 16
        for (std::size_t c = 0; c < C1 - C0; ++c) {
            const T* col = coord + (C0 + c) * stride + i;
            for (std::size_t j = 0; j < kGroup; ++j) {
                const T diff = qc[c] - col[j];
                sum[j] += diff * diff;
            }
        }
        for (std::size_t j = 0; j < kGroup; ++j) out[i + j] = sum[j];
    }
    for (; i < count; ++i) {
        T sum = C0 == 0 ? T(0) : out[i];
        for (std::size_t c = 0; c < C1 - C0; ++c) {
            const T diff = qc[c] - coord[(C0 + c) * stride + i];
            sum += diff * diff;
        }
        out[i] = sum;
    }
}

// Whether some out[i] <= bound[i].
template <class T>
[[gnu::always_inline]] inline bool any_within(const T* out, const T* bound, std::size_t count) {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < count; ++i) any |= out[i] <= bound[i] ? 1 : 0;
    return any != 0;
}

// The distances of a run for a fixed count D < 16 of coordinates, given
// each column's bound. Every term is a square (never negative), and adding
// one never lowers a rounded sum, so a column whose sum over the first half
// of the coordinates already lies above its bound (or is NaN) ends above it
// (or NaN): when that holds for every column the run is passed over before
// the second half is measured. The columns' flags are then all 0, so
// `out` is left unfinished and false returned.
template <class T, std::size_t D>
[[gnu::always_inline]] inline bool bounded_fixed(const T* q, const T* coord, std::size_t stride, std::size_t count,
                                                 const T* bound, T* out) {
    constexpr std::size_t kHalf = D / 2;
    if constexpr (D >= 4) {
        add_coordinates<T, 0, kHalf>(q, coord, stride, count, out);
        if (!any_within<T>(out, bound, count)) return false;
        add_coordinates<T, kHalf, D>(q, coord, stride, count, out);
    } else {
        add_coordinates<T, 0, D>(q, coord, stride, count, out);
    }
    return true;
}

// The squared distances of a run as above, with near[i] = 1 where the
// linkage value from a cluster of size na can be at most `limit`:
// ColumnFilter::Plain tests dd <= limit; Product (Ward, minimum sum of
// squares, whose value is at least dd / (1/na + 1/nb)) tests
// dd <= limit * (inv_a + inv[i]); Variance (minimum variance and its
// increase, at least dd / ((1/na + 1/nb) (na + nb))) tests
// dd <= limit * (inv_a + inv[i]) * (na + size[i]). The caller widens limit
// by far more than the rounding of these bounds. With fewer than nine
// coordinates a run none of whose columns can pass is found out halfway
// (see bounded_fixed); its `out` is then incomplete.
template <class T>
[[gnu::always_inline]] inline bool filtered_impl(const T* q, std::size_t d, const T* coord, std::size_t stride,
                                                 std::size_t count, ColumnFilter filter, T limit, T inv_a, T na,
                                                 const T* inv, const T* size, T* out, std::uint8_t* near) {
    T bound[kColumnTile];
    if (filter == ColumnFilter::Plain) {
        for (std::size_t i = 0; i < count; ++i) bound[i] = limit;
    } else if (filter == ColumnFilter::Product) {
        for (std::size_t i = 0; i < count; ++i) bound[i] = limit * (inv_a + inv[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i) bound[i] = (limit * (inv_a + inv[i])) * (na + size[i]);
    }
    bool measured = true;
    switch (d) {
        case 1: measured = bounded_fixed<T, 1>(q, coord, stride, count, bound, out); break;
        case 2: measured = bounded_fixed<T, 2>(q, coord, stride, count, bound, out); break;
        case 3: measured = bounded_fixed<T, 3>(q, coord, stride, count, bound, out); break;
        case 4: measured = bounded_fixed<T, 4>(q, coord, stride, count, bound, out); break;
        case 5: measured = bounded_fixed<T, 5>(q, coord, stride, count, bound, out); break;
        case 6: measured = bounded_fixed<T, 6>(q, coord, stride, count, bound, out); break;
        case 7: measured = bounded_fixed<T, 7>(q, coord, stride, count, bound, out); break;
        case 8: measured = bounded_fixed<T, 8>(q, coord, stride, count, bound, out); break;
        default: distance_any<T>(q, d, coord, stride, count, out);
    }
    if (!measured) return false;
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flag = out[i] <= bound[i] ? 1 : 0;
        near[i] = flag;
        any |= flag;
    }
    return any != 0;
}

template <class T>
using FilteredFn = bool (*)(const T*, std::size_t, const T*, std::size_t, std::size_t, ColumnFilter, T, T, T,
                            const T*, const T*, T*, std::uint8_t*);

template <class T>
using DistanceFn = bool (*)(const T*, std::size_t, const T*, std::size_t, std::size_t, T, T, T*, std::uint8_t*);

#define VN_COLUMN_KERNEL(ATTR, NAME, T)                                                                         \
    ATTR bool distance_##NAME(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count, \
                              T scale, T limit, T* out, std::uint8_t* near) {                                   \
        return distance_impl<T>(q, d, coord, stride, count, scale, limit, out, near);                           \
    }                                                                                                           \
    ATTR __attribute__((optimize("no-math-errno"))) void roots_##NAME(T* out, std::size_t count) {              \
        roots_impl<T>(out, count);                                                                              \
    }                                                                                                           \
    ATTR bool filtered_##NAME(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count, \
                              ColumnFilter filter, T limit, T inv_a, T na, const T* inv, const T* size, T* out, \
                              std::uint8_t* near) {                                                             \
        return filtered_impl<T>(q, d, coord, stride, count, filter, limit, inv_a, na, inv, size, out, near);    \
    }                                                                                                           \
    ATTR T update_##NAME(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,      \
                         T* nearest, std::uint32_t* from, std::uint32_t current) {                              \
        return nearest_update_impl<T>(q, d, coord, stride, count, nearest, from, current);                      \
    }

VN_COLUMN_KERNEL(, f64_sse2, double)
VN_COLUMN_KERNEL(, f32_sse2, float)
VN_COLUMN_KERNEL(__attribute__((target("avx2"))), f64_avx2, double)
VN_COLUMN_KERNEL(__attribute__((target("avx2"))), f32_avx2, float)
#undef VN_COLUMN_KERNEL

// The kernel of the widest vector unit in use (AVX2 or SSE2); element-wise
// IEEE arithmetic, so the choice never changes a value.
bool has_avx2() { return math::cpu::at_least(math::cpu::Tier::Avx2); }

template <class T>
DistanceFn<T> kernel() {
    if constexpr (std::is_same_v<T, double>) return has_avx2() ? &distance_f64_avx2 : &distance_f64_sse2;
    else return has_avx2() ? &distance_f32_avx2 : &distance_f32_sse2;
}

template <class T>
FilteredFn<T> filtered_kernel() {
    if constexpr (std::is_same_v<T, double>) return has_avx2() ? &filtered_f64_avx2 : &filtered_f64_sse2;
    else return has_avx2() ? &filtered_f32_avx2 : &filtered_f32_sse2;
}

template <class T>
UpdateFn<T> update_kernel() {
    if constexpr (std::is_same_v<T, double>) return has_avx2() ? &update_f64_avx2 : &update_f64_sse2;
    else return has_avx2() ? &update_f32_avx2 : &update_f32_sse2;
}

template <class T>
RootsFn<T> roots_kernel() {
    if constexpr (std::is_same_v<T, double>) return has_avx2() ? &roots_f64_avx2 : &roots_f64_sse2;
    else return has_avx2() ? &roots_f32_avx2 : &roots_f32_sse2;
}

}  // namespace

template <class T>
bool squared_distance_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                              T scale, T limit, T* out, std::uint8_t* near) {
    VN_CHECK(count <= kColumnTile, "column run longer than a tile");
    return kernel<T>()(q, d, coord, stride, count, scale, limit, out, near);
}

template <class T>
void square_roots(T* values, std::size_t count) {
    roots_kernel<T>()(values, count);
}

template <class T>
bool filtered_distance_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                               ColumnFilter filter, T limit, T inv_a, T na, const T* inv, const T* size, T* out,
                               std::uint8_t* near) {
    VN_CHECK(count <= kColumnTile, "column run longer than a tile");
    return filtered_kernel<T>()(q, d, coord, stride, count, filter, limit, inv_a, na, inv, size, out, near);
}

template bool filtered_distance_columns<float>(const float*, std::size_t, const float*, std::size_t, std::size_t,
                                               ColumnFilter, float, float, float, const float*, const float*, float*,
                                               std::uint8_t*);
template bool filtered_distance_columns<double>(const double*, std::size_t, const double*, std::size_t,
                                                std::size_t, ColumnFilter, double, double, double, const double*,
                                                const double*, double*, std::uint8_t*);

template <class T>
T nearest_update_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                         T* nearest, std::uint32_t* from, std::uint32_t current) {
    VN_CHECK(count <= kColumnTile, "column run longer than a tile");
    return update_kernel<T>()(q, d, coord, stride, count, nearest, from, current);
}

template float nearest_update_columns<float>(const float*, std::size_t, const float*, std::size_t, std::size_t,
                                             float*, std::uint32_t*, std::uint32_t);
template double nearest_update_columns<double>(const double*, std::size_t, const double*, std::size_t,
                                               std::size_t, double*, std::uint32_t*, std::uint32_t);
template void square_roots<float>(float*, std::size_t);
template void square_roots<double>(double*, std::size_t);
template bool squared_distance_columns<float>(const float*, std::size_t, const float*, std::size_t, std::size_t,
                                              float, float, float*, std::uint8_t*);
template bool squared_distance_columns<double>(const double*, std::size_t, const double*, std::size_t,
                                               std::size_t, double, double, double*, std::uint8_t*);

}  // namespace cluster::hierarchical
