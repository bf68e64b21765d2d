// Angle-based outlier factors: the exact form over all other points, the
// fast form over the k nearest neighbours and LB-ABOD, which refines only
// the points whose lower bound can reach the l lowest factors.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "api/interrupt.hpp"
#include "outlier/angle.hpp"

namespace outlier {

namespace {

using std::size_t;

// Result where no spread of angles can be measured; as low factors are the ones sought, it sorts a
// point behind every finite factor.
template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// Kernel values of one candidate against a, computed once so that the pair loop evaluates only
// k(B, C).
template <class T>
struct Retained {
    std::uint64_t index;
    T k_bb;
    T k_ab;
    T s_ab;
};

template <class T>
const T* row_at(const api::View2D<T>& data, std::uint64_t i) {
    VN_CHECK(i < data.rows, "assertion failed: index < dim");
    return data.row_start(static_cast<size_t>(i));
}

// Row a against all other rows in ascending order.
inline std::vector<std::uint64_t> all_but(size_t n, size_t a) {
    std::vector<std::uint64_t> list;
    // The test keeps n - 1 from wrapping around when n is 0.
    list.reserve(n > 0 ? n - 1 : 0);
    for (size_t b = 0; b < n; ++b)
        if (b != a) list.push_back(b);
    return list;
}

}  // namespace

// The match is exact and case-sensitive; any other spelling gives nullopt.
std::optional<AbodKernel> abod_kernel_from_name(std::string_view name) noexcept {
    if (name == "linear") return AbodKernel{1};
    if (name == "poly2") return AbodKernel{2};
    if (name == "poly3") return AbodKernel{3};
    return std::nullopt;
}

// Weighted variance, over all pairs of kept candidates, of the inner product of AB and AC divided
// by both squared lengths, with weight 1 / (|AB| |AC|). Mean and moment are updated pair by pair,
// so no pair is stored. Lengths and products come from the kernel alone.
template <class T>
T abof_with_kernel(const api::View2D<T>& data, std::uint64_t a, std::span<const std::uint64_t> candidates,
                   const AbodKernel& kernel) {
    const size_t d = data.cols;
    const T* xa = row_at(data, a);
    const T k_aa = kernel(xa, xa, d);
    std::vector<Retained<T>> kept;
    kept.reserve(candidates.size());
    for (std::uint64_t b : candidates) {
        // Callers may pass lists that contain a itself.
        if (b == a) continue;
        const T* xb = row_at(data, b);
        const T k_bb = kernel(xb, xb, d);
        const T k_ab = kernel(xa, xb, d);
        const T s_ab = (k_aa + k_bb) - k_ab - k_ab;
        // Rows at kernel distance 0 from a, such as duplicates, have no direction and would divide
        // by zero below; a NaN distance fails the test too.
        if (s_ab > T(0)) kept.push_back({b, k_bb, k_ab, s_ab});
    }
    if (kept.size() < 2) return kInf<T>;
    T weights = 0, mean = 0, moment = 0;
    for (size_t p = 0; p < kept.size(); ++p) {
        const auto& B = kept[p];
        const T* xb = data.row_start(static_cast<size_t>(B.index));
        for (size_t q = p + 1; q < kept.size(); ++q) {
            const auto& C = kept[q];
            // k(A, C) and the kernel distance of C are the values retained
            // for C: the kernel is deterministic.
            const T s_ac = C.s_ab;
            // For a = (0,0), B = (1,0), C = (2,0) and a plain dot product the squared distances
            // are 1 and 4, so div = 0.25, w = 0.5 and x = 0.25 * 2 = 0.5.
            const T div = T(1) / (s_ac * B.s_ab);
            const T w = std::sqrt(div);
            weights += w;
            // While every weight so far has underflowed to 0, w / weights would be 0 / 0 and turn
            // the mean into NaN.
            if (!(weights > T(0))) continue;
            const T k_bc = kernel(xb, data.row_start(static_cast<size_t>(C.index)), d);
            const T x = div * (k_aa + ((k_bc - B.k_ab) - C.k_ab));
            const T delta = x - mean;
            mean += (w / weights) * delta;
            moment += (w * delta) * (x - mean);
        }
    }
    if (!(weights > T(0))) return kInf<T>;
    const T v = moment / weights;
    // Exactly two kept rows form a single pair, whose variance is 0, so they end here as well. A
    // NaN passes this test and is returned.
    if (v <= T(0)) return kInf<T>;
    return v;
}

// Each of the n points visits all pairs of the other rows, so the work grows with the cube of n.
template <class T>
api::Result<OutlierResult<T>> abod(const api::View2D<T>& data, const AbodKernel& kernel) {
    const size_t n = data.rows;
    auto scores = map_points<T>(n, [&](size_t i) {
        // Stops early once an interrupt is seen; the run then fails.
        if (api::interrupted_now()) return T(0);
        const auto list = all_but(n, i);
        return abof_with_kernel(data, i, list, kernel);
    });
    // The zeros returned by interrupted points are placeholders; this check after the loop keeps
    // them from being handed out as scores.
    if (n > 0)
        if (auto e = api::interruption()) return *e;
    return make_result(std::move(scores), "ABOD");
}

template <class T>
api::Result<OutlierResult<T>> fast_abod(const Neighbourhood<T>& nb, std::uint64_t k, const AbodKernel& kernel) {
    const size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    // Fewer than two neighbours form no pair, so every point gets infinity without any neighbour
    // search.
    if (n == 0 || k_eff < 2) return make_result(std::vector<T>(n, kInf<T>), "FastABOD");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& data = nb.context.data;
    auto scores = map_points<T>(n, [&](size_t i) {
        if (api::interrupted_now()) return T(0);
        std::vector<std::uint64_t> list;
        list.reserve((*lists)[i].size());
        for (const auto& e : (*lists)[i]) list.push_back(e.index);
        return abof_with_kernel(data, i, list, kernel);
    });
    if (auto e = api::interruption()) return *e;
    return make_result(std::move(scores), "FastABOD");
}

namespace {

// One row b as seen from a: s is the squared kernel distance, g the kernel value of the two rows.
template <class T>
struct BoundRecord {
    std::uint64_t index;
    T s;
    T g;
};

// Ascending value, NaN after every number, then the smaller index.
template <class T>
bool value_then_index(T a, std::uint64_t ia, T b, std::uint64_t ib) noexcept {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na != nb) return nb;
    if (!na && a != b) return a < b;
    return ia < ib;
}

// The lower bound of the factor of row a from its m nearest rows in kernel
// distance; the other pairs are bounded through U and V.
template <class T>
T lower_bound_abof(const api::View2D<T>& data, size_t a, std::uint64_t k, const AbodKernel& g,
                   std::vector<BoundRecord<T>>& records) {
    const size_t n = data.rows, d = data.cols;
    const T* xa = data.row_start(a);
    const T g_aa = g(xa, xa, d);
    T V = 0, U = 0;
    records.clear();
    for (size_t b = 0; b < n; ++b) {
        if (b == a) continue;
        const T* xb = data.row_start(b);
        const T g_bb = g(xb, xb, d);
        const T g_ab = g(xa, xb, d);
        const T s = (g_aa + g_bb) - g_ab - g_ab;
        if (s > T(0)) {
            // V and U run over all rows at a positive distance, not just the m nearest, so that V
            // * V and U * U cover the far pairs without visiting them.
            V += T(1) / s;
            U += std::sqrt(T(1) / s);
        }
        // Rows with s <= 0 are recorded too: they take places among the m nearest and are skipped
        // in the pair loop.
        records.push_back({b, s, g_ab});
    }
    // With n = 5 and k = 10, m is 4. The caller passes a < n, so n - 1 cannot wrap.
    const size_t m = static_cast<size_t>(std::min<std::uint64_t>(n - 1, k));
    if (m < 2 || U <= T(0)) return kInf<T>;
    std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(m), records.end(),
                      [](const BoundRecord<T>& x, const BoundRecord<T>& y) {
                          return value_then_index(x.s, x.index, y.s, y.index);
                      });
    T S0 = 0, S1 = 0, S2 = 0;
    for (size_t j = 0; j < m; ++j) {
        const auto& B = records[j];
        if (!(B.s > T(0))) continue;
        const T* xb = data.row_start(static_cast<size_t>(B.index));
        for (size_t c = j + 1; c < m; ++c) {
            const auto& C = records[c];
            if (!(C.s > T(0))) continue;
            const T g_bc = g(xb, data.row_start(static_cast<size_t>(C.index)), d);
            const T div = T(1) / (B.s * C.s);
            const T x = div * (g_aa + ((g_bc - B.g) - C.g));
            const T r = std::sqrt(div);
            S0 += div;
            S1 += r * x;
            S2 += r * (x * x);
        }
    }
    const T Q = U * U;
    if (!(Q > T(0))) return kInf<T>;
    // U * U and V * V count each pair twice and each row with itself, hence the doubled sums. V *
    // V - 2 S0 stands in for r * x of the far pairs, which by Cauchy-Schwarz cannot exceed div.
    // For s = 1 and 4, both near, V = 1.25 and S0 = 0.25 leave 1.0625, just the two self terms.
    const T shift = ((S1 + S1) + ((V * V) - (S0 + S0))) / Q;
    // Far pairs add nothing to the second moment. The result can be negative, unlike an exact
    // factor.
    return (S2 + S2) / Q - shift * shift;
}

// The largest value, folded from the first: t = t > u ? t : u.
template <class T>
T fold_max(const std::vector<T>& v) {
    // The vector must not be empty.
    T t = v.front();
    for (size_t i = 1; i < v.size(); ++i) t = t > v[i] ? t : v[i];
    return t;
}

}  // namespace

// Bounds every point first, then computes exact factors in ascending order of bound until no
// remaining bound can matter. The scores returned are therefore mixed: exact for refined points,
// the bound for the rest, and bounds throughout when l is 0.
template <class T>
api::Result<OutlierResult<T>> lb_abod(const api::View2D<T>& data, std::uint64_t k, std::uint64_t l,
                                      const AbodKernel& kernel) {
    const size_t n = data.rows;
    std::vector<T> bounds(n);
    {
        std::vector<BoundRecord<T>> records;
        records.reserve(n);
        for (size_t a = 0; a < n; ++a) {
            if (auto e = api::interruption()) return *e;
            bounds[a] = lower_bound_abof(data, a, k, kernel, records);
        }
    }
    // A separate copy, because the order and the stop test still read the bounds while scores are
    // overwritten.
    std::vector<T> scores = bounds;
    if (l > 0 && n > 0) {
        std::vector<std::uint64_t> order(n);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        // The NaN rule and the index tie-break give the strict ordering std::sort requires; a
        // plain < on values with NaN would not.
        std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
            return value_then_index(bounds[x], x, bounds[y], y);
        });
        const size_t L = static_cast<size_t>(std::min<std::uint64_t>(n, l));
        std::vector<T> top;
        top.reserve(L);
        for (std::uint64_t c : order) {
            // Bounds ascend, so once one exceeds the largest of the L lowest exact factors, all
            // later ones do too. With L = 2 and top {0.3, 0.5}, a bound of 0.6 stops the loop
            // while 0.5 is still refined.
            if (!top.empty() && top.size() == L && bounds[c] > fold_max(top)) break;
            if (auto e = api::interruption()) return *e;
            const auto list = all_but(n, static_cast<size_t>(c));
            const T e = abof_with_kernel(data, c, list, kernel);
            scores[c] = e;
            if (top.size() < L) {
                top.push_back(e);
            } else {
                const T t = fold_max(top);
                // A lower factor replaces the largest one held, so top stays at the L lowest found
                // so far.
                if (e < t) {
                    auto it = std::find(top.begin(), top.end(), t);
                    if (it != top.end()) *it = e;
                }
            }
        }
    }
    return make_result(std::move(scores), "LBABOD");
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated here.
#define VN_ANGLE(T)                                                                                              \
    template T abof_with_kernel<T>(const api::View2D<T>&, std::uint64_t, std::span<const std::uint64_t>,        \
                                   const AbodKernel&);                                                           \
    template api::Result<OutlierResult<T>> abod<T>(const api::View2D<T>&, const AbodKernel&);                    \
    template api::Result<OutlierResult<T>> fast_abod<T>(const Neighbourhood<T>&, std::uint64_t, const AbodKernel&); \
    template api::Result<OutlierResult<T>> lb_abod<T>(const api::View2D<T>&, std::uint64_t, std::uint64_t,      \
                                                      const AbodKernel&);
VN_ANGLE(float)
VN_ANGLE(double)
#undef VN_ANGLE

}  // namespace outlier
