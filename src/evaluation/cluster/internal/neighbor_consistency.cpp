// Neighbour consistency: for every point, the share of its k nearest
// neighbours that carry its label, from the all-points screen of the search
// layer where it serves, otherwise from a scan in the same order.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "api/interrupt.hpp"
#include "api/view.hpp"
#include "search/rows.hpp"
#include "search/screened.hpp"

#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

namespace {

// The neighbours of a point are the first c other points in the order of
// ascending distance, equal distances (and NaN) in ascending index order,
// NaN after every number: the order of every k-nearest list of the search
// layer, whose Euclidean kernel is the square root of the same eight-lane
// squared distance as distance() here.

// Largest number of (point, neighbour) entries the all-points screen may
// hold at once; beyond it the points go through the screen in blocks that
// keep only their own lists.
constexpr std::size_t kAllPointsEntries = std::size_t{1} << 22;

// same[i] = how many of the first c entries of the sorted list of point i,
// the point itself passed over, carry the label of i.
std::size_t same_label_count(std::size_t i, const search::NeighborList<double>& list, std::size_t c,
                             std::span<const std::int64_t> labels) {
    std::size_t taken = 0, same = 0;
    for (const auto& e : list) {
        if (taken == c) break;
        if (e.index == i) continue;
        same += labels[e.index] == labels[i];
        ++taken;
    }
    return same;
}

// Counts from the matrix-product screen, which returns each point's list
// for c + 1 (the point itself among them, at distance 0) exactly as the
// exhaustive scan orders it. Nothing when the screen cannot bound the rows
// (a row that is not finite, no columns, too few rows).
std::optional<api::Result<std::vector<std::size_t>>> screened_counts(const Rows& rows,
                                                                      std::span<const std::int64_t> labels,
                                                                      std::size_t c) {
    constexpr std::size_t kMinRows = 64;
    if (rows.n < kMinRows) return std::nullopt;
    const auto view = api::View2D<double>::row_major(rows.values.data(), rows.n, rows.d);
    const auto screened = search::ScreenedRows<double>::prepare(view, nullptr, api::DistanceKind::Euclidean);
    if (!screened) return std::nullopt;
    std::vector<std::size_t> same(rows.n, 0);
    const std::uint64_t k = static_cast<std::uint64_t>(c) + 1;
    auto emit = [&](std::uint64_t i, search::NeighborList<double>& list) {
        same[i] = same_label_count(static_cast<std::size_t>(i), list, c, labels);
    };
    std::optional<api::Error> failed;
    const auto entries = api::checked_mul(rows.n, static_cast<std::size_t>(k));
    if (entries && *entries <= kAllPointsEntries) {
        failed = search::screened_all_points(*screened, k, emit);
    } else {
        // Each block of points keeps only its own lists; emit writes the
        // points' own counts, so blocks may finish in any order.
        failed = search::screened_each(
            *screened, rows.n, [&](std::size_t p) { return rows.row(p); }, false, k, 0.0,
            [](const search::NeighborList<double>&) { return true; },
            [](std::size_t, search::SearchScratch<double>&) -> search::NeighborList<double> {
                api::fail_check("the prepared rows are all finite", __FILE__, __LINE__);
            },
            emit);
    }
    if (failed) return api::Result<std::vector<std::size_t>>(std::move(*failed));
    return api::Result<std::vector<std::size_t>>(std::move(same));
}

// Counts by the exhaustive scan: each point measures every other point and
// keeps its first c candidates in (distance, index) order in a max-heap
// (the first c of a total order, whatever the visiting order). Serves rows
// the screen cannot bound (NaN, infinities) and small inputs.
api::Result<std::vector<std::size_t>> scanned_counts(const Rows& rows, std::span<const std::int64_t> labels,
                                                     std::size_t c) {
    const std::size_t n = rows.n;
    struct Candidate {
        double dist;
        std::size_t index;
    };
    // NaN is placed last so the order stays strict weak.
    auto before = [](const Candidate& a, const Candidate& b) {
        return !std::isnan(a.dist) && (std::isnan(b.dist) || a.dist < b.dist);
    };
    auto key = [&](const Candidate& a, const Candidate& b) {
        if (before(a, b)) return true;
        if (before(b, a)) return false;
        return a.index < b.index;
    };
    std::vector<std::size_t> same(n, 0);
    auto failed = search::for_each_row<std::vector<Candidate>>(
        n, [&](std::size_t i, std::vector<Candidate>& best) -> std::optional<api::Error> {
            if (auto e = api::interrupted_now()) return e;
            best.clear();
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
            for (const Candidate& e : best) same[i] += labels[e.index] == labels[i];
            if (auto e = api::interruption()) return *e;
            return std::nullopt;
        });
    if (failed) return std::move(*failed);
    return same;
}

}  // namespace

api::Result<NeighborConsistency> neighbor_consistency(const Rows& rows, std::span<const std::int64_t> labels,
                                                      std::uint64_t k) {
    check_rows_match_labels(rows.n, labels.size());
    const std::size_t n = rows.n;
    NeighborConsistency r;
    r.per_element_average.assign(n, 0.0);
    r.per_element_full.assign(n, 0.0);
    if (k == 0 || n == 0) return r;
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    auto counts = c == 0 ? api::Result<std::vector<std::size_t>>(std::vector<std::size_t>(n, 0))
                         : [&] {
                               if (auto screened = screened_counts(rows, labels, c)) return std::move(*screened);
                               return scanned_counts(rows, labels, c);
                           }();
    if (!counts) return std::move(counts).error();
    const std::vector<std::size_t>& same = *counts;
    for (std::size_t i = 0; i < n; ++i) {
        r.per_element_average[i] = static_cast<double>(same[i]) / static_cast<double>(std::max<std::size_t>(c, 1));
        r.per_element_full[i] = same[i] == c ? 1.0 : 0.0;
    }
    double sa = 0.0, sf = 0.0;
    for (std::size_t i = 0; i < n; ++i) sa += r.per_element_average[i];
    for (std::size_t i = 0; i < n; ++i) sf += r.per_element_full[i];
    r.average = sa / static_cast<double>(n);
    r.full = sf / static_cast<double>(n);
    return r;
}

}  // namespace evaluation
