// The incremental NN-chain (nn_chain_dataspace.hpp): the centre-based
// linkages over data rows, each chain step's nearest cluster found by a
// best-first search of the index from the cluster's centre, the clusters
// hidden from the search by a filter of cluster flags, and a cluster's
// points tested only where a bound from its size and spread does not
// settle them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/union_find.hpp"
#include "cluster/hierarchical/dataspace/centre_tiles.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "cluster/hierarchical/dataspace/search_single_link.hpp"
#include "math/kernels.hpp"
#include "search/priority.hpp"

namespace cluster::hierarchical {

namespace {

// What the cluster-flag filter reads: the point sets, each set's cluster id,
// the per-search flags by cluster id and the node cache.
struct ClusterFlags {
    UnionFind<std::uint32_t>* sets;
    std::vector<std::uint32_t>* root_cluster;
    std::vector<char>* skip;
    NodeCache* cache;

    bool skipped_root(std::uint64_t root) const { return (*skip)[(*root_cluster)[root]] != 0; }
};

class ClusterFlagFilter final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        auto* c = static_cast<ClusterFlags*>(const_cast<void*>(context));
        return skip_node_with(*c->cache, ids, [c](std::uint64_t p) { return c->sets->find(find_id(p)); },
                              [c](std::uint64_t root) { return c->skipped_root(root); });
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        auto* c = static_cast<ClusterFlags*>(const_cast<void*>(context));
        return c->skipped_root(c->sets->find(find_id(point)));
    }

private:
    static std::uint32_t find_id(std::uint64_t p) {
        VN_CHECK(p <= std::numeric_limits<std::uint32_t>::max(), "point id out of range");
        return static_cast<std::uint32_t>(p);
    }
};

// Every search must allow for the spread of a candidate cluster: the first
// point of c that the search returns can lie far from c's centre (the
// vantage-point searcher does not return points in distance order), and
// for some linkages L(a, c) is small while all of c's points are far. The
// computation therefore keeps each cluster's sum of squared deviations from
// its centre (S, 0 for a point).

// (n_a + n_c)^2 / (n_a n_c): the largest D^2 / L(a, c) of the variance
// linkages for a candidate of size n_c.
template <class T>
T size_ratio(T na, T nc) {
    return ((na + nc) * (na + nc)) / (na * nc);
}

// The radius factor R of the search bound best * R, from the size n_a of
// the cluster searched for and the largest cluster size so far, n_max.
// Every cluster c with L(a, c) < best then has its centre within
// sqrt(best * R) of a's centre; for minimum_sum_squares and
// minimum_variance the factor also covers a point of c lying no further
// than sqrt(D^2 + S_c / n_c) (the mean of the squared distances of c's
// points to a's centre), because S_c / n_c enters L(a, c) with a large
// enough weight, and for average because L(a, c) includes S_c / n_c itself.
// The size ratio is convex in n_c, so its largest value over 1 .. n_max is
// at one of the two ends.
template <GeometricLinkage L, class T>
T radius_factor(T na, T n_max) {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage || L == Centroid) return T(1);
    else if constexpr (L == Ward) return (T(4) * (na + T(1))) / na;
    else if constexpr (L == MinimumSumSquares) return (na + T(1)) / na;
    else return std::max(size_ratio(na, T(1)), size_ratio(na, n_max));
}

// Whether candidate c can beat `best`, given that one of its points lies at
// Euclidean distance dist from a's centre: the linkage bounds the squared
// distance of the centres by theta, and no point of c lies further than
// sqrt(S_c) from c's centre. `slack` widens the bounds by the rounding of
// the quantities they are computed from, and `drift` by how far a computed
// centre can lie from the exact mean of its points.
template <GeometricLinkage L, class T>
bool worth_evaluating(T dist, T best, T na, T va, T nc, T vc, T sc, T slack, T drift) {
    using enum GeometricLinkage;
    T theta;
    if constexpr (L == GroupAverage || L == Centroid) {
        theta = best;
    } else if constexpr (L == Ward) {
        theta = (best * (na + nc)) / (na * nc);
    } else {
        T x;
        if constexpr (L == MinimumSumSquares) {
            x = (best - va) - vc;
            theta = ((na + nc) * x) / (na * nc);
        } else if constexpr (L == MinimumVariance) {
            x = (best * (na + nc) - na * va) - nc * vc;
            theta = ((na + nc) * x) / (na * nc);
        } else {
            x = (best * ((na + nc) * (na + nc)) - (na * (nc - T(1))) * va) - ((na - T(1)) * nc) * vc;
            theta = x / (na * nc);
        }
        if (!(x > T(0))) return true;
    }
    return !(dist > (std::sqrt(theta) + std::sqrt(sc)) * slack + drift);
}

template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_incremental(const api::View2D<T>& data, const search::SearchIndex<T>& index) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    const std::size_t slots = 2 * n - 1;
    VN_TRY(cells, api::checked_buffer<T>(slots, d));
    std::vector<T> centres(cells);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = api::row(data, i);
        std::copy(row.begin(), row.end(), centres.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<T> value(slots, T(0));
    // Spread bookkeeping: S per cluster id, the largest S / n and the
    // largest size so far. Both maxima only grow, so they bound every live
    // cluster.
    std::vector<T> spread(slots, T(0));
    T widest_variance = T(0);
    T largest_size = T(1);
    const T slack = T(1) + T(64) * static_cast<T>(d + 2) * std::numeric_limits<T>::epsilon();
    UnionFind<std::uint32_t> sets(n);
    std::vector<std::uint32_t> root_cluster(n);
    for (std::size_t i = 0; i < n; ++i) root_cluster[i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    std::vector<char> skip(slots, 0);
    NodeCache cache(n, kNodeUnknown);
    if (index.kind == search::IndexKind::VPTree) {
        if (auto made = search::nodes_for_searches(index, n); !made) return std::move(made).error();
    }
    auto searcher = search::priority_searcher_euclidean(index);
    const search::SearchContext<T> context(data, nullptr);
    std::vector<T> query_point(d);
    ClusterFlags flags{&sets, &root_cluster, &skip, &cache};
    const ClusterFlagFilter filter;

    auto centre = [&](std::uint32_t id) { return centres.data() + static_cast<std::size_t>(id) * d; };
    // The live centres for the scans (slot of each set's root point), on
    // data whose coordinates are all finite.
    const bool scan_all = std::all_of(centres.begin(), centres.begin() + static_cast<std::ptrdiff_t>(n * d),
                                      [](T v) { return std::isfinite(v); });
    CentreTiles<L, T> tiles(scan_all ? data : api::View2D<T>{});
    auto size_of = [&](std::uint32_t id) { return static_cast<T>(builder.cluster_size(id)); };
    auto linkage = [&](std::uint32_t a, std::uint32_t c) {
        const T dd = math::squared_euclidean_distance(centre(a), centre(c), d);
        return linkage_distance<L>(size_of(a), value[a], size_of(c), value[c], dd);
    };
    auto cluster_of = [&](std::uint32_t p) { return root_cluster[sets.find(p)]; };
    // A cluster whose centre lies within sqrt(best * R) has a point within
    // that distance plus sqrt(S_c / n_c) (mean of squared distances); for
    // average, minimum_sum_squares and minimum_variance R already covers it.
    // Computed centres drift from the exact means by rounding, a few units
    // of the coordinates' last place per merge that built them; the bounds
    // allow for that much on top (S and the distances come from the
    // computed centres). Largest finite coordinate magnitude, once:
    T magnitude = T(0);
    for (std::size_t k = 0; k < n * d; ++k)
        if (std::isfinite(centres[k])) magnitude = std::max(magnitude, std::abs(centres[k]));
    const T drift_unit = T(8) * std::numeric_limits<T>::epsilon() * magnitude * std::sqrt(static_cast<T>(d) + T(1));
    T drift = T(16) * drift_unit;
    auto radius = [&](T bound, T na) {
        using enum GeometricLinkage;
        const T centre_reach = std::sqrt(bound * radius_factor<L>(na, largest_size));
        if constexpr (L == Centroid || L == Ward || L == MinimumVarianceIncrease)
            return (centre_reach + std::sqrt(widest_variance)) * slack + drift;
        else
            return centre_reach * slack + drift;
    };

    // The cluster nearest to a among those the search reaches, starting from
    // candidate b (root point b_point); returns the winner's root point.
    auto nearest = [&](std::uint32_t a, std::uint32_t b, std::uint32_t b_point, T& best) {
        // The search is exact: it finds the cluster with the smallest
        // linkage value below best, and only among equal smallest values
        // does the order of its points decide. A scan of the live centres
        // finds the same cluster when its value is unique, much faster; the
        // search decides the rest (and every case on data that is not all
        // finite, whose NaN distances the two treat differently).
        if (scan_all) {
            const std::size_t slot_a = tiles.slot_of(sets.find(chain.back()));
            const std::size_t slot_b = tiles.slot_of(b_point);
            T scanned = best;
            const ScanResult found = tiles.nearest(slot_a, slot_b, centre(a), scanned,
                                                   [&](std::size_t s) { return tiles.point_of(s); });
            if (!found.tied) {
                best = scanned;
                return found.slot == slot_b ? b_point : static_cast<std::uint32_t>(tiles.point_of(found.slot));
            }
        }
        std::fill(skip.begin(), skip.end(), 0);
        skip[a] = 1;
        skip[b] = 1;
        const T na = size_of(a);
        // A NaN linkage is never nearer than a number: with the candidate at
        // NaN, every cluster is searched.
        searcher->restart_bounded(std::isnan(best) ? search::kInfinity<T> : radius(best, na), T(0));
        std::copy(centre(a), centre(a) + d, query_point.begin());
        const auto query = search::SearchQuery<T>::of_point(context, query_point);
        std::uint32_t winner = b_point;
        while (auto nb = searcher->next_neighbor_filtered(query, &flags, filter)) {
            const std::uint32_t root = sets.find(static_cast<std::uint32_t>(nb->index));
            const std::uint32_t c = root_cluster[root];
            skip[c] = 1;
            if (!worth_evaluating<L>(nb->distance, best, na, value[a], size_of(c), value[c], spread[c], slack,
                                     drift))
                continue;
            const T l = linkage(a, c);
            if (l < best || (std::isnan(best) && !std::isnan(l))) {
                best = l;
                winner = root;
                searcher->shrink_radius(radius(l, na));
            }
        }
        return winner;
    };

    std::size_t merges = 0;
    std::uint32_t first = 0, second = 1;
    while (n > 1 && merges < n - 1) {
        if (auto e = api::interruption()) return *e;
        std::uint32_t a, b, b_point;
        if (chain.size() >= 2) {
            const std::uint32_t x = chain[chain.size() - 2], y = chain.back();
            if (sets.find(x) == sets.find(y)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            chain.pop_back();
            a = cluster_of(x);
            b = cluster_of(y);
            b_point = sets.find(y);
        } else {
            chain.clear();
            // The two smallest root points. Roots only ever stop being
            // roots, so both only grow: the search resumes where it ended.
            while (first < n && sets.find(first) != first) ++first;
            second = std::max(second, first + 1);
            while (second < n && sets.find(second) != second) ++second;
            VN_CHECK(second < n, "no active cluster found");
            a = root_cluster[first];
            b = root_cluster[second];
            b_point = second;
            chain.push_back(first);
        }
        T best = linkage(a, b);
        for (;;) {
            const std::uint32_t w = nearest(a, b, b_point, best);
            const std::size_t m = chain.size();
            chain.push_back(w);
            if (m >= 2 && sets.find(chain[m - 2]) == w) break;
            b = a;
            b_point = sets.find(chain[m - 1]);
            a = root_cluster[w];
        }
        // Merge the cluster of the top entry t with the winner w.
        const std::uint32_t t = chain[chain.size() - 2], w = chain.back();
        const std::uint32_t rt = sets.find(t), rw = sets.find(w);
        if (rt == rw) {
            chain.resize(chain.size() - 2);
            continue;
        }
        const std::uint32_t i = root_cluster[rt], j = root_cluster[rw];
        const T l = linkage(i, j);
        // Nearest to each other at NaN: no search finds either cluster a
        // partner, and the matrix algorithms stop with the same failure.
        VN_CHECK(!std::isnan(l), "no merge candidate found");
        const std::uint64_t ni = builder.cluster_size(i), nj = builder.cluster_size(j);
        const std::uint32_t id = builder.record_merge(std::min(i, j), std::max(i, j), kNoPrototype, merge_height<L>(l));
        const std::vector<T> merged = math::merge_centres<T>({centre(i), d}, ni, {centre(j), d}, nj);
        std::copy(merged.begin(), merged.end(), centres.begin() + static_cast<std::ptrdiff_t>(id) * d);
        // The squared distance of the two old centres, for the spread and the
        // statistic of the union.
        const T dd = math::squared_euclidean_distance(centre(i), centre(j), d);
        {
            const T a = static_cast<T>(ni), b = static_cast<T>(nj);
            const T s = (spread[i] + spread[j]) + ((a * b) / (a + b)) * dd;
            spread[id] = s;
            const T variance = s / (a + b);
            if (variance > widest_variance) widest_variance = variance;
            largest_size = std::max(largest_size, a + b);
        }
        if constexpr (L == GeometricLinkage::Ward) {
            value[id] = l;
        } else if constexpr (L != GeometricLinkage::Centroid) {
            value[id] = merge_statistic<L>(static_cast<T>(ni), value[i], static_cast<T>(nj), value[j], dd);
        }
        const std::uint32_t r = sets.unite(rt, rw);
        root_cluster[r] = id;
        if (scan_all) {
            tiles.merge(tiles.slot_of(r), tiles.slot_of(r == rt ? rw : rt), r, centre(id),
                        static_cast<T>(builder.cluster_size(id)), value[id]);
            tiles.repack_if_sparse();
        }
        chain.resize(chain.size() - 2);
        chain.back() = r;
        ++merges;
        drift += drift_unit;
    }
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> incremental_nn_chain(GeometricLinkage linkage, const api::View2D<T>& data,
                                                  const search::SearchIndex<T>& index) {
    return with_geometric_linkage(linkage,
                                  [&](auto l) { return run_incremental<decltype(l)::value, T>(data, index); });
}

template api::Result<MergeHistory<float>> incremental_nn_chain<float>(GeometricLinkage, const api::View2D<float>&,
                                                                      const search::SearchIndex<float>&);
template api::Result<MergeHistory<double>> incremental_nn_chain<double>(GeometricLinkage, const api::View2D<double>&,
                                                                        const search::SearchIndex<double>&);

}  // namespace cluster::hierarchical
