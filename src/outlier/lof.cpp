// The local outlier factor and its simplified, flexible and distance-based
// forms: each compares a density around a row with the densities around its
// nearest neighbours.
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/detectors.hpp"

namespace outlier {

namespace {

// Scores rows from their nearest-neighbour lists. Each detector passes k through effective_k,
// fetches all lists once with neighbour_lists, and returns that call's error if it fails. The
// three density forms then work in passes: one density per row, finished for all rows, and only
// then density_ratio, which reads the neighbours' densities. ldof needs no density: it compares
// the distances to a row's neighbours with the distances among them. A score of 1 means no
// contrast and also serves as the answer for degenerate input.
template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

using std::size_t;

// The larger of two values with a NaN operand passed over.
template <class T>
T max_skip_nan(T a, T b) {
    if (std::isnan(a)) return b;
    // Needed because a > b is false for a NaN and would return b, the NaN itself. Two NaN operands
    // still give NaN.
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// The ratio of the mean density of the first r neighbours to the row's own:
// 1 for an empty list or an infinite own density.
template <class T>
T density_ratio(const search::NeighborList<T>& list, size_t r, const std::vector<T>& density, size_t i) {
    // Tested before dividing: among duplicates the neighbours' densities can be infinite too, and
    // infinity over infinity would be NaN. The caller keeps r within the list's size.
    if (list.empty() || r == 0 || std::isinf(density[i])) return T(1);
    T sum = 0;
    for (size_t j = 0; j < r; ++j) {
        check_row(list[j].index, density.size());
        sum += density[list[j].index];
    }
    // With an own density of 0.5 and neighbours at 1 and 2, the sum 3 over 0.5 * 2 gives 3: the
    // neighbours are denser, so the score rises above 1.
    const T denominator = density[i] * static_cast<T>(r);
    return sum / denominator;
}

template <class T>
OutlierResult<T> constant(size_t n, T value, const char* label) {
    return make_result(std::vector<T>(n, value), label);
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> lof(const Neighbourhood<T>& nb, std::uint64_t k) {
    VN_CHECK(k > 0, "k must be greater than 0");
    const size_t n = nb.rows();
    if (n <= 1) {
        auto r = constant<T>(n, T(1), "LOF");
        r.baseline = T(1);
        return r;
    }
    const std::uint64_t k_eff = effective_k(k, n);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    std::vector<T> kd(n);
    // Takes the last entry as the k-distance, which relies on lists in ascending order of
    // distance.
    for (size_t i = 0; i < n; ++i) kd[i] = N[i].empty() ? T(0) : N[i].back().distance;
    const auto lrd = map_points<T>(n, [&](size_t i) {
        if (N[i].empty()) return kInf<T>;
        T sum = 0;
        for (const auto& e : N[i]) {
            check_row(e.index, n);
            // A neighbour counts at no less than its own k-distance: one at distance 1 with
            // k-distance 3 adds 3, one at distance 1 with k-distance 0.5 adds 1. This evens out
            // densities inside a cluster.
            sum += max_skip_nan(kd[e.index], e.distance);
        }
        // Reach sums of 3 + 1 over two neighbours give 2 / 4 = 0.5. A zero sum (all duplicates) or
        // a NaN one fails the test and becomes infinite, which density_ratio scores as 1.
        return sum > T(0) ? static_cast<T>(N[i].size()) / sum : kInf<T>;
    });
    auto scores = map_points<T>(n, [&](size_t i) { return density_ratio(N[i], N[i].size(), lrd, i); });
    return make_result(std::move(scores), "LOF");
}

template <class T>
api::Result<OutlierResult<T>> simplified_lof(const Neighbourhood<T>& nb, std::uint64_t k) {
    const size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (n == 0 || k_eff == 0) return constant<T>(n, T(1), "SimplifiedLOF");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    const auto dens = map_points<T>(n, [&](size_t i) {
        if (N[i].empty()) return kInf<T>;
        T sum = 0;
        // Sums the plain distances where lof sums reachabilities, so no k-distance table is
        // needed.
        for (const auto& e : N[i]) sum += e.distance;
        return sum > T(0) ? static_cast<T>(N[i].size()) / sum : kInf<T>;
    });
    auto scores = map_points<T>(n, [&](size_t i) { return density_ratio(N[i], N[i].size(), dens, i); });
    return make_result(std::move(scores), "SimplifiedLOF");
}

template <class T>
api::Result<OutlierResult<T>> flexible_lof(const Neighbourhood<T>& nb, std::uint64_t krefer, std::uint64_t kreach) {
    const size_t n = nb.rows();
    const std::uint64_t k_ref = effective_k(krefer, n);
    const std::uint64_t k_reach = effective_k(kreach, n);
    // One search with the larger count serves both uses, each reading a prefix: krefer 5 and
    // kreach 3 fetch 5 neighbours, take the density from the first 3 and the ratio over all 5.
    const std::uint64_t k_max = k_ref > k_reach ? k_ref : k_reach;
    if (n == 0 || k_max == 0) return constant<T>(n, T(1), "FlexibleLOF");
    // Reference neighbours without a reachability neighbourhood have no
    // k-distance to read: refused, as LOF refuses k = 0.
    VN_CHECK(k_reach > 0, "kreach must be greater than 0 when krefer is");
    auto lists = neighbour_lists(nb, k_max);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    // The k_reach-th distance (the last when the list is shorter).
    std::vector<T> kd(n, kInf<T>);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = N[i].size() < k_reach ? N[i].size() : static_cast<size_t>(k_reach);
        if (at > 0) kd[i] = N[i][at - 1].distance;
    }
    const auto lrd = map_points<T>(n, [&](size_t i) {
        if (N[i].empty()) return kInf<T>;
        const size_t c = N[i].size() < k_reach ? N[i].size() : static_cast<size_t>(k_reach);
        T sum = 0;
        for (size_t j = 0; j < c; ++j) {
            const auto& e = N[i][j];
            check_row(e.index, n);
            sum += kd[e.index] > e.distance ? kd[e.index] : e.distance;
        }
        // Divides by c, the entries actually summed, since the list may hold more when k_ref is
        // the larger count.
        return sum > T(0) ? static_cast<T>(c) / sum : kInf<T>;
    });
    auto scores = map_points<T>(n, [&](size_t i) {
        // A k_ref of 0 makes r zero, for which density_ratio returns 1.
        const size_t r = N[i].size() < k_ref ? N[i].size() : static_cast<size_t>(k_ref);
        return density_ratio(N[i], r, lrd, i);
    });
    return make_result(std::move(scores), "FlexibleLOF");
}

template <class T>
api::Result<OutlierResult<T>> ldof(const Neighbourhood<T>& nb, std::uint64_t k) {
    const size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (n == 0 || k_eff == 0) return constant<T>(n, T(1), "LDOF");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    const auto& data = nb.context.data;
    const auto& distance = *nb.context.distance;
    auto scores = map_points<T>(n, [&](size_t i) {
        const auto& list = N[i];
        const size_t b = list.size();
        if (b == 0) return T(1);
        double near = 0;
        for (const auto& e : list) near += static_cast<double>(e.distance);
        const double dbar = near / static_cast<double>(b);
        double inner = 0;
        std::uint64_t count = 0;
        for (const auto& p : list)
            for (const auto& q : list) {
                // Keeps one order of each pair and drops a row paired with itself: three distinct
                // neighbours give 3 distances, not 9. The work per row still grows with the square
                // of k.
                if (!(p.index < q.index)) continue;
                inner += static_cast<double>(distance.distance(api::row(data, p.index), api::row(data, q.index)));
                ++count;
            }
        // A single neighbour forms no pair, so the mean stays 0 and the next test returns 1
        // instead of dividing by zero.
        const double Dbar = count >= 1 ? inner / static_cast<double>(count) : 0.0;
        if (!(Dbar > 0)) return T(1);
        // Neighbours at distances 2 and 4 that lie 1.5 apart give 3 / 1.5 = 2: the row is outside
        // their group.
        const double score = dbar / Dbar;
        return std::isfinite(score) ? static_cast<T>(score) : T(1);
    });
    return make_result(std::move(scores), "LDOF");
}

// The templates are defined in this source file, so each scalar type that callers use must be
// instantiated here.
#define VN_LOF_FAMILY(T)                                                                                     \
    template api::Result<OutlierResult<T>> lof<T>(const Neighbourhood<T>&, std::uint64_t);                   \
    template api::Result<OutlierResult<T>> simplified_lof<T>(const Neighbourhood<T>&, std::uint64_t);        \
    template api::Result<OutlierResult<T>> flexible_lof<T>(const Neighbourhood<T>&, std::uint64_t, std::uint64_t); \
    template api::Result<OutlierResult<T>> ldof<T>(const Neighbourhood<T>&, std::uint64_t);
VN_LOF_FAMILY(float)
VN_LOF_FAMILY(double)
#undef VN_LOF_FAMILY

}  // namespace outlier
