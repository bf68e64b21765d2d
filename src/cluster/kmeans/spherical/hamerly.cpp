// Spherical Hamerly and its simplified form: two bounds per point, a lower
// bound on the similarity to its own centre and an upper bound on the
// similarity to every other centre, loosened after each centre update. The
// full form also prunes with each centre's nearest half-angle cosine and
// prunes its first assignment with the half-angle cosines between centres.
#include "cluster/kmeans/spherical/common.hpp"
#include "cluster/kmeans/spherical/similarities.hpp"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "cluster/kmeans/centre_kernels.hpp"

// The vector helpers are always inlined into functions compiled for one
// instruction set, so no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace cluster::kmeans::spherical {

namespace {

// The turns a row's bounds are loosened by, per centre: its own turn
// (angle, cosine, sine), the largest turn among the other centres, and the
// centre's nearest half-angle cosine.
constexpr std::size_t kShiftFields = 8;

template <math::Float T>
void fill_shifts(const std::vector<Turn<T>>& turns, const TurnExtremes<T>& ext, const std::vector<T>* nearest,
                 std::vector<T>& table) {
    const std::size_t k = turns.size();
    table.assign(k * kShiftFields, T(0));
    for (std::size_t a = 0; a < k; ++a) {
        const Turn<T>& own = turns[a];
        const Turn<T>& other = ext.other_than(a);
        T* f = table.data() + a * kShiftFields;
        f[0] = own.angle;
        f[1] = own.cos;
        f[2] = own.sin;
        f[3] = other.angle;
        f[4] = other.cos;
        f[5] = other.sin;
        f[6] = nearest != nullptr ? (*nearest)[a] : T(0);
    }
}

// Lanes Offset .. Offset + n - 1 of v, and two halves joined, in registers.
template <std::size_t Offset, class V, std::size_t... I>
[[gnu::always_inline]] inline auto pick(V v, std::index_sequence<I...>) noexcept {
    return __builtin_shufflevector(v, v, (I + Offset)...);
}
template <class H, std::size_t... J>
[[gnu::always_inline]] inline auto join(H lo, H hi, std::index_sequence<J...>) noexcept {
    return __builtin_shufflevector(lo, hi, J...);
}

// Square roots of every lane, through the 16-byte instructions every x86-64
// processor has (so that any caller may inline them), half by half.
template <class V>
[[gnu::always_inline]] inline V root(V t) noexcept {
    using E = std::remove_cvref_t<decltype(t[0])>;
    constexpr std::size_t N = sizeof(V) / sizeof(E);
    if constexpr (sizeof(V) == 16) {
        if constexpr (std::is_same_v<E, double>) {
            return reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(t)));
        } else {
            return reinterpret_cast<V>(_mm_sqrt_ps(reinterpret_cast<__m128>(t)));
        }
    } else {
        const auto lo = root(pick<0>(t, std::make_index_sequence<N / 2>{}));
        const auto hi = root(pick<N / 2>(t, std::make_index_sequence<N / 2>{}));
        return join(lo, hi, std::make_index_sequence<N>{});
    }
}

// lower_shift and upper_shift of a vector of rows, every lane taking the
// same operations in the same order as the scalar forms; the branches become
// selections. Sets e to the rows' allowances.
template <class V, class T>
[[gnu::always_inline]] inline void shift_bounds(V& lo, V& up, V& e, V r, const V (&f)[kShiftFields],
                                                const Allowance<T>& allow) noexcept {
    const V zero = V{}, one = zero + T(1);
    e = r * allow.relative + allow.absolute;
    const V two_e = T(2) * e;
    {
        const V g = lo - two_e;
        const V c = g / r;
        const V cc = one < c ? one : c;
        const V t = one - cc * cc;
        const V sp = t > zero ? root(t) : zero;
        const V moved = r * (cc * f[1] - sp * f[2]);
        const V s = r > zero ? (c <= -f[1] ? -r : moved) : g;
        lo = f[0] > zero ? s - two_e : lo;
    }
    {
        const V g = up + two_e;
        const V c = g / r;
        const V cc = c < -one ? -one : c;
        const V t = one - cc * cc;
        const V sp = t > zero ? root(t) : zero;
        const V moved = r * (cc * f[4] + sp * f[5]);
        const V s = r > zero ? (c >= f[4] ? r : moved) : g;
        const V none = zero - std::numeric_limits<T>::infinity();
        up = (f[3] > zero) & (up != none) ? s + two_e : up;
    }
}

// Loosens the bounds of rows from .. to - 1 (labels, lengths and bounds
// indexed alike) and appends the rows they leave unsettled to `open`
// (from its entry `unsettled` on); returns the new count. A vector of
// `Bytes` bytes of rows at a time.
template <class T, int Bytes>
[[gnu::always_inline]] inline std::size_t loosen_impl(const std::uint64_t* labels, const T* norms, T* lower,
                                                      T* upper, std::size_t from, std::size_t to, const T* table,
                                                      std::size_t k, const Allowance<T>& allow, bool half,
                                                      std::size_t* open, std::size_t unsettled) {
    typedef T V __attribute__((vector_size(Bytes)));
    constexpr std::size_t W = sizeof(V) / sizeof(T);
    std::size_t j = from;
    for (; j + W <= to; j += W) {
        const T* at[W];
        for (std::size_t l = 0; l < W; ++l) {
            const std::size_t a = static_cast<std::size_t>(labels[j + l]);
            VN_CHECK(a < k, "assertion failed: index < dim");
            at[l] = table + a * kShiftFields;
        }
        V f[kShiftFields];
        for (std::size_t q = 0; q < kShiftFields; ++q) {
            T lane[W];
            for (std::size_t l = 0; l < W; ++l) lane[l] = at[l][q];
            std::memcpy(&f[q], lane, sizeof(V));
        }
        V r, lo, up, e;
        std::memcpy(&r, norms + j, sizeof(V));
        std::memcpy(&lo, lower + j, sizeof(V));
        std::memcpy(&up, upper + j, sizeof(V));
        shift_bounds(lo, up, e, r, f, allow);
        std::memcpy(lower + j, &lo, sizeof(V));
        std::memcpy(upper + j, &up, sizeof(V));
        auto settled = lo >= up;
        if (half) settled |= lo >= r * f[6] + T(4) * e;
        for (std::size_t l = 0; l < W; ++l) {
            open[unsettled] = j + l;
            unsettled += settled[l] ? 0 : 1;
        }
    }
    for (; j < to; ++j) {
        const std::size_t a = static_cast<std::size_t>(labels[j]);
        VN_CHECK(a < k, "assertion failed: index < dim");
        const T* f = table + a * kShiftFields;
        const T r = norms[j];
        const T e = allow.of(r);
        lower[j] = lower_shift(lower[j], Turn<T>{f[0], f[1], f[2]}, r, e);
        upper[j] = upper_shift(upper[j], Turn<T>{f[3], f[4], f[5]}, r, e);
        const bool settled = (lower[j] >= upper[j]) | (half && within_half_angle(lower[j], f[6], r, e));
        open[unsettled] = j;
        unsettled += settled ? 0 : 1;
    }
    return unsettled;
}

template <class T>
using LoosenKernel = std::size_t (*)(const std::uint64_t*, const T*, T*, T*, std::size_t, std::size_t, const T*,
                                     std::size_t, const Allowance<T>&, bool, std::size_t*, std::size_t);

#define VN_LOOSEN_KERNEL(ATTR, NAME, T, W)                                                                        \
    ATTR std::size_t loosen_##NAME(const std::uint64_t* labels, const T* norms, T* lower, T* upper,              \
                                   std::size_t from, std::size_t to, const T* table, std::size_t k,              \
                                   const Allowance<T>& allow, bool half, std::size_t* open, std::size_t count) { \
        return loosen_impl<T, W * static_cast<int>(sizeof(T))>(labels, norms, lower, upper, from, to, table, k,  \
                                                              allow, half, open, count);                         \
    }
VN_SPHERICAL_TIERS(VN_LOOSEN_KERNEL)
#undef VN_LOOSEN_KERNEL

// The kernel for the vector width of the instruction set in use.
LoosenKernel<double> loosen_kernel(double*) {
    const std::size_t w = packed_width<double>();
    return w == 8 ? &loosen_f64_w8 : w == 4 ? &loosen_f64_w4 : &loosen_f64_w2;
}
LoosenKernel<float> loosen_kernel(float*) {
    const std::size_t w = packed_width<float>();
    return w == 16 ? &loosen_f32_w16 : w == 8 ? &loosen_f32_w8 : &loosen_f32_w4;
}

}  // namespace

template <math::Float T, class Rows>
api::Result<KMeansResult<T>> hamerly(const Rows& rows, KMeansInit<T>& init, std::uint64_t k,
                                     std::uint64_t max_iter, T tol, bool simplified) {
    auto made = make_model<T>(rows, init, static_cast<std::size_t>(k));
    if (!made) return std::move(made).error();
    Model<T> m = std::move(*made);
    const std::size_t n = rows.rows();
    const std::size_t kk = m.k;
    // Per row, a lower bound on the similarity to its own centre and an
    // upper bound on the similarities to the others.
    std::vector<T> lower(n, T(0)), upper(n, -std::numeric_limits<T>::infinity());
    std::vector<T> norms(n, T(0));
    std::vector<T> nearest;
    std::vector<Turn<T>> turns;
    std::vector<T> shifts;
    const Allowance<T> allow(m.d);

    auto first = chunked_pass<T>(
        rows, m, std::span<T>(), 0, [&](std::size_t start, std::span<std::uint64_t> labels, std::span<T>, Log<T>& part) {
            VN_CHECK(labels.empty() || kk > 0, "assertion failed: index < dim");
            with_similarities<T>(rows, m, start, labels.size(), [&](std::size_t j, const auto& x, const T* values) {
                                     norms[start + j] = x.length();
                                     T sb = T(0);
                                     const std::size_t best = scan_best(values, kk, sb, kk);
                                     labels[j] = best;
                                     lower[start + j] = sb;
                                     upper[start + j] = largest_other(values, kk, best);
                                     part.add(start + j, best, x, m.d);
                                 });
        });
    merge(m, std::move(first));
    if (auto e = api::interruption()) return *e;
    std::uint64_t iter = 1;
    if (max_iter < 2) return finish(std::move(m), iter, std::optional<T>());

    auto step = [&] {
        return chunked_pass<T>(
            rows, m, std::span<T>(), 0,
            [&](std::size_t start, std::span<std::uint64_t> labels, std::span<T>, Log<T>& part) {
                auto x = cursor(rows);
                const std::size_t count = labels.size();
                // First the bounds of every row, collecting (without
                // branches) the rows they do not settle; then those rows'
                // similarities to their own centres, so that the row loads
                // are not held up by mispredicted branches; last the rows
                // that stay open, with their own centre's similarity, to be
                // scanned in order.
                std::vector<std::size_t> open(count);
                std::vector<T> own(count);
                std::size_t unsettled = 0;
                const LoosenKernel<T> loosen_rows = loosen_kernel(static_cast<T*>(nullptr));
                api::WorkChecks checks(kRowsPerCheck);
                for (std::size_t j = 0; j < count; j += 64) {
                    if (checks(64)) return;
                    unsettled = loosen_rows(labels.data(), norms.data() + start, lower.data() + start,
                                               upper.data() + start, j, std::min(count, j + 64), shifts.data(), kk,
                                               allow, !simplified, open.data(), unsettled);
                }
                // A row whose own similarity reaches its upper bound keeps
                // its centre with that similarity as its lower bound; the
                // bounds of the others are rewritten by the scan.
                std::size_t left = 0;
                for (std::size_t q = 0; q < unsettled; ++q) {
                    const std::size_t j = open[q];
                    x.load(start + j);
                    const T v = x.sim(m, static_cast<std::size_t>(labels[j]));
                    lower[start + j] = v;
                    open[left] = start + j;
                    own[left] = v;
                    left += v >= upper[start + j] ? 0 : 1;
                }
                with_similarities<T>(rows, m, open.data(), left,
                                     [&](std::size_t q, const auto& row, const T* values) {
                                         const std::size_t i = open[q];
                                         const std::size_t j = i - start;
                                         const std::size_t a = static_cast<std::size_t>(labels[j]);
                                         T sb = own[q];
                                         const std::size_t best = scan_best_from(values, kk, a, sb);
                                         if (best != a) {
                                             labels[j] = best;
                                             part.move(i, a, best, row, m.d);
                                         }
                                         lower[i] = sb;
                                         upper[i] = largest_other(values, kk, best);
                                     });
            });
    };

    ShiftTest<T> shift{tol, {}};
    for (;;) {
        shift.before_update(m);
        update_with_moves(m, turns);
        if (simplified) {
            ++iter;
            if (shift.converged(m)) break;
        }
        if (!simplified) centre_half_angles<T>(m, nullptr, &nearest);
        fill_shifts(turns, turn_extremes(turns), simplified ? nullptr : &nearest, shifts);
        const std::uint64_t moved = merge(m, step());
        if (auto e = api::interruption()) return *e;
        if (!simplified) {
            ++iter;
            if (moved == 0 || n == 0 || shift.converged(m) || iter == max_iter) break;
        } else if (moved == 0 || iter == max_iter) {
            break;
        }
    }
    return finish(std::move(m), iter, std::optional<T>());
}

#define VN_SPHERICAL_HAMERLY(T, R)                                                                           \
    template api::Result<KMeansResult<T>> hamerly<T, R<T>>(const R<T>&, KMeansInit<T>&, std::uint64_t,       \
                                                           std::uint64_t, T, bool);
VN_SPHERICAL_HAMERLY(float, DenseRows)
VN_SPHERICAL_HAMERLY(double, DenseRows)
VN_SPHERICAL_HAMERLY(float, CompactSparseRows)
VN_SPHERICAL_HAMERLY(double, CompactSparseRows)
#undef VN_SPHERICAL_HAMERLY

}  // namespace cluster::kmeans::spherical
