// Connectivity outlier factor: the average chaining distance of a row (a
// chain grown through its neighbours, cheapest link first, early links
// weighing most) against the mean of its neighbours' chaining distances.
#include <limits>
#include <vector>

#include "outlier/density.hpp"

namespace outlier {

// Works in two passes: the first stores each row's weighted chaining distance in acd, the second
// relates that value to the sum over the row's neighbours. The second pass reads acd at arbitrary
// rows, so the first must finish for all rows before it starts.
template <class T>
api::Result<OutlierResult<T>> connectivity_outlier_factor(const Neighbourhood<T>& nb, std::uint64_t k) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    auto finish = [](std::vector<T>&& scores) {
        auto r = make_result(std::move(scores), "COF");
        r.baseline = T(1);
        return r;
    };
    // With no rows, a single row or k of 0 there is no neighbour to chain to, so every score is 1
    // and the index is not requested.
    if (n == 0 || k_eff == 0) return finish(std::vector<T>(n, T(1)));
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    const auto& data = nb.context.data;
    const auto& distance = *nb.context.distance;
    constexpr T inf = std::numeric_limits<T>::infinity();
    // The sum of the link weights k_eff, ..., 1, which turns the weighted sum into an average. For
    // k_eff = 3 the weights 3, 2, 1 add up to 6, so links of 1, 1 and 2 give 7 / 6.
    const T denominator = ((static_cast<T>(k_eff) + T(1)) * T(0.5)) * static_cast<T>(k_eff);
    const auto acd = map_points<T>(n, [&](std::size_t p) {
        const auto& list = N[p];
        if (list.empty()) return T(0);
        const std::size_t size = list.size() + 1;
        std::vector<std::uint64_t> member(size);
        std::vector<T> cost(size);
        std::vector<char> open(size, 0);  // the position still holds a cost
        // Position 0 is the row itself, in the chain from the start. It is never opened, which
        // lets q == 0 below mean that no link was found.
        member[0] = p;
        const auto own = api::row(data, p);
        for (std::size_t j = 1; j < size; ++j) {
            member[j] = list[j - 1].index;
            cost[j] = distance.distance(own, api::row(data, member[j]));
            open[j] = 1;
        }
        T sum = 0;
        for (std::uint64_t t = 1; t <= k_eff; ++t) {
            std::size_t q = 0;
            T best = inf;
            for (std::size_t s = 0; s < size; ++s)
                if (open[s] && cost[s] < best) {
                    best = cost[s];
                    q = s;
                }
            if (q == 0) break;  // nothing reachable: no cost changes any more
            sum += best * static_cast<T>(k_eff + 1 - t);
            open[q] = 0;
            const auto from = api::row(data, member[q]);
            for (std::size_t s = 0; s < size; ++s) {
                if (!open[s]) continue;
                const T e = distance.distance(from, api::row(data, member[s]));
                // Each cost is the distance to the nearest chain member, not to row p, so a newly
                // added neighbour can only lower it.
                if (e < cost[s]) cost[s] = e;
            }
        }
        return denominator > T(0) ? sum / denominator : T(0);
    });
    const T multiplier = static_cast<T>(k_eff + 1);
    auto scores = map_points<T>(n, [&](std::size_t p) {
        if (N[p].empty()) return T(1);
        T s = T(-0.0);
        for (const auto& e : N[p]) {
            check_row(e.index, acd.size());
            s += acd[e.index];
        }
        if (s > T(0)) return (acd[p] * multiplier) / s;
        // No positive sum, as when the neighbours all lie on duplicates: a row with a positive
        // chaining distance gets infinity, another gets 1.
        return acd[p] > T(0) ? inf : T(1);
    });
    return finish(std::move(scores));
}

template api::Result<OutlierResult<float>> connectivity_outlier_factor<float>(const Neighbourhood<float>&,
                                                                              std::uint64_t);
template api::Result<OutlierResult<double>> connectivity_outlier_factor<double>(const Neighbourhood<double>&,
                                                                                std::uint64_t);

}  // namespace outlier
