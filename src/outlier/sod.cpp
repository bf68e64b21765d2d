// Subspace outlier degree: the distance of a row from the mean of its
// shared-nearest-neighbour reference set, measured in the dimensions where
// that set varies little.
#include <algorithm>
#include <cmath>
#include <vector>

#include "outlier/angle.hpp"

namespace outlier {

namespace {

using std::size_t;

// Scores each row against a reference set chosen by shared neighbours. sod fetches all neighbour
// lists, reduces them to row indexes, and hands them read-only to sod_point_score for each row.
// That function ranks the other rows by the size of the overlap between lists, takes the mean and
// variance of the best ones per dimension, and measures the row's distance from the mean in the
// low-variance dimensions only.
struct Shared {
    std::uint64_t index;
    std::uint64_t count;
};

// Needs k_eff of at least 1 and indexes below n, since marks are read unchecked; sod ensures both.
// Each call scans the lists of all rows, so the total work grows with the square of n.
template <class T>
T sod_point_score(const std::vector<std::vector<std::uint64_t>>& lists, std::uint64_t k_eff,
                  const api::View2D<T>& data, double alpha, size_t i) {
    const size_t n = data.rows, d = data.cols;
    // Membership marks of i's list; the lists hold distinct rows, so the
    // entries of j's list found among the marks are the entries of i's list
    // found in j's.
    std::vector<unsigned char> mark(n, 0);
    for (std::uint64_t e : lists[i]) mark[e] = 1;
    std::vector<Shared> candidates;
    candidates.reserve(n - 1);
    for (size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        std::uint64_t count = 0;
        // Marks are 0 or 1, so the sum is the overlap: lists {1, 2, 5} and {2, 5, 7} give 2.
        for (std::uint64_t e : lists[j]) count += mark[e];
        candidates.push_back({j, count});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Shared& a, const Shared& b) {
        // The index breaks ties, which makes the order, and so the reference set, deterministic.
        return a.count != b.count ? a.count > b.count : a.index < b.index;
    });
    size_t r = candidates.size();
    if (r > k_eff) {
        // Rows tied with the last place all stay in: counts 5, 4, 4, 4, 2 with k_eff 2 give t = 4
        // and r = 4.
        const std::uint64_t t = candidates[static_cast<size_t>(k_eff) - 1].count;
        r = static_cast<size_t>(k_eff);
        while (r < candidates.size() && candidates[r].count >= t) ++r;
    }
    std::vector<double> mean(d, 0.0), var(d, 0.0);
    for (size_t p = 0; p < r; ++p) {
        const T* x = data.row_start(static_cast<size_t>(candidates[p].index));
        for (size_t b = 0; b < d; ++b) mean[b] += static_cast<double>(x[b]);
    }
    const double size = static_cast<double>(r);
    for (size_t b = 0; b < d; ++b) mean[b] /= size;
    for (size_t p = 0; p < r; ++p) {
        const T* x = data.row_start(static_cast<size_t>(candidates[p].index));
        for (size_t b = 0; b < d; ++b) {
            const double y = static_cast<double>(x[b]) - mean[b];
            var[b] += y * y;
        }
    }
    double mean_var = 0.0;
    for (size_t b = 0; b < d; ++b) {
        var[b] /= size;
        mean_var += var[b];
    }
    mean_var = d == 0 ? 0.0 : mean_var / static_cast<double>(d);
    const double limit = alpha * mean_var;
    const T* xi = data.row_start(i);
    double dist = 0.0;
    size_t dims = 0;
    for (size_t b = 0; b < d; ++b) {
        // Variances 1, 9 and 2 average 4; alpha 0.8 sets the limit at 3.2 and keeps the first and
        // third dimensions. A NaN variance is left out.
        if (!(var[b] < limit)) continue;
        const double y = static_cast<double>(xi[b]) - mean[b];
        dist += y * y;
        ++dims;
    }
    if (dims == 0 || !(dist > 0.0)) return T(0);
    // Divides by the number of dimensions after the root: a squared sum of 16 over 2 dimensions
    // gives 2.
    return static_cast<T>(std::sqrt(dist) / static_cast<double>(dims));
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> sod(const Neighbourhood<T>& nb, std::uint64_t k, double alpha) {
    const size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (k_eff == 0) return make_result(std::vector<T>(n, T(0)), "SOD");
    // The true argument leaves a row in its own list, so two rows that list each other share both
    // entries.
    auto found = search::knn_all_points(nb.index(), nb.context, k_eff, true, k_eff);
    if (!found) return std::move(found).error();
    std::vector<std::vector<std::uint64_t>> lists(n);
    for (size_t i = 0; i < n; ++i) {
        lists[i].reserve((*found)[i].size());
        for (const auto& e : (*found)[i]) {
            check_row(e.index, n);
            lists[i].push_back(e.index);
        }
    }
    // Frees the lists with distances before scoring, which needs only the indexes.
    found->clear();
    auto scores = map_points<T>(n, [&](size_t i) { return sod_point_score(lists, k_eff, nb.context.data, alpha, i); });
    return make_result(std::move(scores), "SOD");
}

template api::Result<OutlierResult<float>> sod<float>(const Neighbourhood<float>&, std::uint64_t, double);
template api::Result<OutlierResult<double>> sod<double>(const Neighbourhood<double>&, std::uint64_t, double);

}  // namespace outlier
