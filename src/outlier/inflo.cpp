// Influenced outlierness: the k-distance of a row times the mean inverse
// k-distance over its influence space (its neighbours and the rows that have
// it as a neighbour). Rows whose neighbourhood is mostly mutual are pruned
// and score 1.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/density.hpp"

namespace outlier {

namespace {

// Distinct row numbers of a list, increasing.
template <class T>
std::vector<std::uint64_t> index_set(const search::NeighborList<T>& list) {
    std::vector<std::uint64_t> s;
    s.reserve(list.size());
    for (const auto& e : list) s.push_back(e.index);
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// Members of a that are also members of b (both sorted, distinct).
std::size_t count_common_members(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    std::size_t common = 0;
    auto at = b.begin();
    for (std::uint64_t v : a) {
        at = std::lower_bound(at, b.end(), v);
        if (at == b.end()) break;
        if (*at == v) ++common;
    }
    return common;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> influence_outlier(const Neighbourhood<T>& nb, std::uint64_t k, double m) {
    const std::size_t n = nb.rows();
    if (n == 0) {
        auto r = make_result(std::vector<T>(), "INFLO");
        r.baseline = T(1);
        return r;
    }
    const std::uint64_t k_eff = effective_k(k, n);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    // Reverse lists, each in increasing order of the row that names it.
    std::vector<std::vector<std::uint64_t>> reverse(n);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : N[i])
            if (e.index < n) reverse[e.index].push_back(i);
    const std::vector<double> kd = k_distances(N);
    const double threshold = m * static_cast<double>(k_eff + 1);
    std::vector<char> pruned(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (N[i].empty()) continue;
        const auto a = index_set(N[i]);
        auto b = reverse[i];  // increasing and distinct already
        const std::size_t common = b.size() < a.size() ? count_common_members(b, a) : count_common_members(a, b);
        if (threshold <= static_cast<double>(common + 1)) pruned[i] = 1;
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto scores = map_points<T>(n, [&](std::size_t p) {
        if (pruned[p]) return T(1);
        // The influence space in increasing row order, so that the sum is
        // reproducible.
        std::vector<std::uint64_t> space;
        space.reserve(N[p].size() + reverse[p].size());
        for (const auto& e : N[p]) space.push_back(e.index);
        space.insert(space.end(), reverse[p].begin(), reverse[p].end());
        std::sort(space.begin(), space.end());
        space.erase(std::unique(space.begin(), space.end()), space.end());
        double sum = 0.0;
        std::uint64_t count = 0;
        for (std::uint64_t o : space) {
            if (o == p) continue;
            check_row(o, kd.size());
            ++count;
            const double d = kd[o];
            if (d > 0.0 && d < inf)
                sum += 1.0 / d;
            else
                sum = inf;
        }
        const double kdp = kd[p];
        if (!(kdp > 0.0 && kdp < inf)) return T(1);
        const double prod = sum * kdp;
        if (prod == 0.0 || std::isnan(prod)) return T(1);
        return static_cast<T>(prod / static_cast<double>(count));
    });
    return make_result(std::move(scores), "INFLO");
}

template api::Result<OutlierResult<float>> influence_outlier<float>(const Neighbourhood<float>&, std::uint64_t,
                                                                    double);
template api::Result<OutlierResult<double>> influence_outlier<double>(const Neighbourhood<double>&, std::uint64_t,
                                                                      double);

}  // namespace outlier
