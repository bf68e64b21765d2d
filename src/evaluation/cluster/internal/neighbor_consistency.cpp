#include <algorithm>
#include <cmath>
#include <vector>

#include "api/parallel.hpp"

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
    // Ascending distance, equal distances (and NaN) in ascending index order;
    // NaN is placed last so the order stays strict weak.
    auto before = [](const Candidate& a, const Candidate& b) {
        return !std::isnan(a.dist) && (std::isnan(b.dist) || a.dist < b.dist);
    };
    auto key = [&](const Candidate& a, const Candidate& b) {
        if (before(a, b)) return true;
        if (before(b, a)) return false;
        return a.index < b.index;
    };
    // Each point is independent of the others: the points go to the pool,
    // and each keeps only its first c candidates in (distance, index) order
    // in a max-heap (the first c of a total order, whatever the visiting
    // order), so a row costs n distances and few heap moves.
    api::parallel::for_each_index(n, [&](std::size_t i) {
        std::vector<Candidate> best;
        best.reserve(c + 1);
        const double* xi = rows.row(i);
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const Candidate e{distance(xi, rows.row(j), rows.d), j};
            if (best.size() < c) {
                best.push_back(e);
                std::push_heap(best.begin(), best.end(), key);
            } else if (key(e, best.front())) {
                std::pop_heap(best.begin(), best.end(), key);
                best.back() = e;
                std::push_heap(best.begin(), best.end(), key);
            }
        }
        std::size_t same = 0;
        for (const Candidate& e : best) same += labels[e.index] == labels[i];
        r.per_element_average[i] = static_cast<double>(same) / static_cast<double>(std::max<std::size_t>(c, 1));
        r.per_element_full[i] = same == c ? 1.0 : 0.0;
    });
    double sa = 0.0, sf = 0.0;
    for (std::size_t i = 0; i < n; ++i) sa += r.per_element_average[i];
    for (std::size_t i = 0; i < n; ++i) sf += r.per_element_full[i];
    r.average = sa / static_cast<double>(n);
    r.full = sf / static_cast<double>(n);
    return r;
}

}  // namespace evaluation
