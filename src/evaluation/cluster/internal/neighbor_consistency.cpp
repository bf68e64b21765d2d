#include <algorithm>

#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

NeighborConsistency neighbor_consistency(const Rows& rows, std::span<const std::int64_t> labels, std::uint64_t k) {
    check_rows_match_labels(rows.n, labels.size());
    const std::size_t n = rows.n;
    NeighborConsistency r;
    r.per_element_average.assign(n, 0.0);
    r.per_element_full.assign(n, 0.0);
    if (k == 0 || n == 0) return r;
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    struct Candidate {
        double dist;
        std::size_t index;
    };
    std::vector<Candidate> cand;
    cand.reserve(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        cand.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) cand.push_back({distance(rows.row(i), rows.row(j), rows.d), j});
        // Ascending distance, equal distances (and NaN) in ascending index
        // order: the candidates are built in index order and the sort is
        // stable; NaN is placed last so the order stays strict weak.
        auto before = [](const Candidate& a, const Candidate& b) {
            return !std::isnan(a.dist) && (std::isnan(b.dist) || a.dist < b.dist);
        };
        if (c < cand.size()) {
            // Only the first c positions matter: a stable partial order by
            // (distance, index) gives the same first c as the full stable sort.
            auto key = [&](const Candidate& a, const Candidate& b) {
                if (before(a, b)) return true;
                if (before(b, a)) return false;
                return a.index < b.index;
            };
            std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(c), cand.end(), key);
        } else {
            std::stable_sort(cand.begin(), cand.end(), before);
        }
        std::size_t same = 0;
        for (std::size_t t = 0; t < c; ++t) same += labels[cand[t].index] == labels[i];
        r.per_element_average[i] = static_cast<double>(same) / static_cast<double>(std::max<std::size_t>(c, 1));
        r.per_element_full[i] = same == c ? 1.0 : 0.0;
    }
    double sa = 0.0, sf = 0.0;
    for (std::size_t i = 0; i < n; ++i) sa += r.per_element_average[i];
    for (std::size_t i = 0; i < n; ++i) sf += r.per_element_full[i];
    r.average = sa / static_cast<double>(n);
    r.full = sf / static_cast<double>(n);
    return r;
}

}  // namespace evaluation
