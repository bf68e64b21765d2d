// PAMSIL: the swap search that maximises the average silhouette. Every
// trial exchange relabels all points and evaluates the full silhouette, so
// an iteration costs O(k n^3).
#pragma once

#include "cluster/kmedoids/silhouette.hpp"
#include "cluster/kmedoids/swap.hpp"

namespace cluster::kmedoids {

// Each iteration tries every (position, non-medoid point) exchange and makes
// the best one if its average silhouette is strictly above the current
// value (the first in position-then-point order on ties; NaN never wins).
// k = 1 gives the best single medoid and its summed distance instead. When
// `checks` answers true the search ends at once.
template <class T>
SwapResult<double> pamsil_swap(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                               Checks& checks) {
    std::vector<std::uint64_t> labels;
    assign_nearest(mat, meds, labels);
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    const std::size_t n = mat.n, k = meds.size();
    SwapResult<double> out;
    double current = average_silhouette(mat, labels, false, checks).score;
    std::vector<char> is_medoid(n);
    std::uint64_t iter = 0;
    while (iter != max_iter && !checks.stopped()) {
        std::fill(is_medoid.begin(), is_medoid.end(), 0);
        for (auto m : meds) is_medoid[m] = 1;
        double best = current;
        std::optional<std::pair<std::size_t, std::size_t>> chosen;
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint64_t saved = meds[i];
            for (std::size_t j = 0; j < n; ++j) {
                if (is_medoid[j]) continue;
                if (checks(n * k)) break;
                meds[i] = j;
                assign_nearest(mat, meds, labels);
                const double s = average_silhouette(mat, labels, false, checks).score;
                if (s > best) {
                    best = s;
                    chosen.emplace(i, j);
                }
            }
            meds[i] = saved;
        }
        if (!chosen || checks.stopped()) break;
        meds[chosen->first] = chosen->second;
        current = best;
        ++iter;
    }
    out.swaps = iter;
    out.iterations = iter == max_iter ? iter : iter + 1;
    assign_nearest(mat, meds, labels);
    out.loss = current;
    out.labels = std::move(labels);
    return out;
}

}  // namespace cluster::kmedoids
