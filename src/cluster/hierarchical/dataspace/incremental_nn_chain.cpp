#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/common.hpp"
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

// The radius factor R(n_a) of the search bound best * R.
template <GeometricLinkage L, class T>
T radius_factor(T na) {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage || L == Centroid) return T(1);
    else if constexpr (L == Ward) return (T(4) * (na + T(1))) / na;
    else if constexpr (L == MinimumSumSquares) return (na + T(1)) / na;
    else if constexpr (L == MinimumVariance) return ((na + T(1)) * (na + T(1))) / na;
    else return (T(4) * ((na + T(1)) * (na + T(1)))) / na;
}

// Whether candidate c, one of whose points lies at squared distance dist2
// from a's centre, can beat `best`.
template <GeometricLinkage L, class T>
bool worth_evaluating(T dist2, T best, T na, T va, T nc, T vc) {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage || L == Centroid) {
        return !(dist2 > best);
    } else if constexpr (L == Ward) {
        const T t = (best * (na + nc)) / (na * nc);
        const T root_sum = std::sqrt(t) + std::sqrt(vc);
        return !(dist2 > T(2) * (root_sum * root_sum));
    } else {
        T x, theta;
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
        return !(dist2 > theta);
    }
}

template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_incremental(const api::View2D<T>& data, const search::SearchIndex<T>& index) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    const std::size_t slots = 2 * n - 1;
    auto cells = api::checked_mul(slots, d);
    if (!cells || !api::checked_buffer<T>(*cells).ok()) return api::Error::memory("requested array is too large");
    std::vector<T> centres(*cells);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = api::row(data, i);
        std::copy(row.begin(), row.end(), centres.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<T> value(slots, T(0));
    UnionFind<std::uint32_t> sets(n);
    std::vector<std::uint32_t> root_cluster(n);
    for (std::size_t i = 0; i < n; ++i) root_cluster[i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    std::vector<char> skip(slots, 0);
    NodeCache cache(n, kNodeUnknown);
    auto searcher = search::priority_searcher_euclidean(index);
    const search::SearchContext<T> context(data, nullptr);
    std::vector<T> query_point(d);
    ClusterFlags flags{&sets, &root_cluster, &skip, &cache};
    const ClusterFlagFilter filter;

    auto centre = [&](std::uint32_t id) { return centres.data() + static_cast<std::size_t>(id) * d; };
    auto size_of = [&](std::uint32_t id) { return static_cast<T>(builder.cluster_size(id)); };
    auto linkage = [&](std::uint32_t a, std::uint32_t c) {
        const T dd = math::squared_euclidean_distance(centre(a), centre(c), d);
        return linkage_distance<L>(size_of(a), value[a], size_of(c), value[c], dd);
    };
    auto cluster_of = [&](std::uint32_t p) { return root_cluster[sets.find(p)]; };
    auto radius = [&](T bound, T na) { return std::sqrt(bound * radius_factor<L>(na)); };

    // The cluster nearest to a among those the search reaches, starting from
    // candidate b (root point b_point); returns the winner's root point.
    auto nearest = [&](std::uint32_t a, std::uint32_t b, std::uint32_t b_point, T& best) {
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
            const T dist2 = nb->distance * nb->distance;
            if (!worth_evaluating<L>(dist2, best, na, value[a], size_of(c), value[c])) continue;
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
    while (n > 1 && merges < n - 1) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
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
            std::uint32_t first = 0;
            while (first < n && sets.find(first) != first) ++first;
            std::uint32_t second = first + 1;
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
        if constexpr (L == GeometricLinkage::Ward) {
            value[id] = l;
        } else if constexpr (L != GeometricLinkage::Centroid) {
            const T dd = math::squared_euclidean_distance(centre(i), centre(j), d);
            value[id] = merge_statistic<L>(static_cast<T>(ni), value[i], static_cast<T>(nj), value[j], dd);
        }
        const std::uint32_t r = sets.unite(rt, rw);
        root_cluster[r] = id;
        chain.resize(chain.size() - 2);
        chain.back() = r;
        ++merges;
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
