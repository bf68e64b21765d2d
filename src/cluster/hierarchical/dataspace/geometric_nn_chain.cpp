// The geometric NN-chain (nn_chain_dataspace.hpp): the centre-based linkages
// over data rows without a distance matrix, each chain step scanning the
// centres of every active cluster, kept in tiles by the cluster's smallest
// point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/dataspace/centre_tiles.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

// Each cluster is known by its smallest point (its rank) and kept in the
// tiles' slot of that point; every rule of the chain (which cluster keeps
// the union's place, where a fresh chain starts, which of equal candidates
// wins) goes by rank, as a scan of the clusters in point order would decide.
template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_geometric(const api::View2D<T>& data) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    if (auto cells = api::checked_buffer<T>(n, d); !cells) return std::move(cells).error();
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    CentreTiles<L, T> tiles(data);
    std::vector<std::uint32_t> ids(n);  // cluster id by rank
    for (std::size_t p = 0; p < n; ++p) ids[p] = static_cast<std::uint32_t>(p);
    std::vector<T> ca(d), cb(d);
    std::vector<std::size_t> chain;  // ranks
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t merges = 0;
    // Rank 0 always stays live (it keeps every merge it takes part in); the
    // next live rank only grows.
    std::size_t second_rank = 1;
    auto live = [&](std::size_t r) { return tiles.live(tiles.slot_of(r)); };
    auto distance = [&](std::size_t a, std::size_t b) {
        const std::size_t sa = tiles.slot_of(a), sb = tiles.slot_of(b);
        tiles.centre(sa, ca.data());
        tiles.centre(sb, cb.data());
        const T dd = math::squared_euclidean_distance(ca.data(), cb.data(), d);
        return linkage_distance<L>(tiles.size(sa), tiles.stat(sa), tiles.size(sb), tiles.stat(sb), dd);
    };

    while (n > 1 && merges < n - 1) {
        if (auto e = api::interruption()) return *e;
        // Entries whose cluster has been merged into another one are dropped.
        while (!chain.empty() && !live(chain.back())) chain.pop_back();
        std::size_t a, b;
        if (chain.size() < 2) {
            chain.clear();
            a = 0;
            VN_CHECK(live(a), "at least one active cluster");
            while (second_rank < n && !live(second_rank)) ++second_rank;
            VN_CHECK(second_rank < n, "at least two active clusters");
            b = second_rank;
            chain.push_back(a);
        } else {
            a = chain[chain.size() - 2];
            if (!live(a)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T best_distance = distance(a, b);
        for (;;) {
            const std::size_t slot_a = tiles.slot_of(a);
            tiles.centre(slot_a, ca.data());
            const std::size_t found =
                tiles.nearest(slot_a, tiles.slot_of(b), ca.data(), best_distance, [&](std::size_t s) {
                         return tiles.point_of(s);
                     }).slot;
            const std::size_t best = tiles.point_of(found);
            chain.push_back(best);
            if (chain.size() >= 3 && best == chain[chain.size() - 3]) break;
            b = a;
            a = best;
        }
        // Nearest to each other at NaN: neither cluster has a partner at a
        // number (NaN comes after every number in the scans), and a merge
        // is never made at NaN; the matrix algorithms and the incremental
        // chain stop with the same failure.
        VN_CHECK(!std::isnan(best_distance), "no merge candidate found");
        // Merge a and the entry below it into the cluster of lower rank.
        const std::size_t other = chain.back();
        const std::size_t lo = std::min(a, other), hi = std::max(a, other);
        const std::size_t slot_lo = tiles.slot_of(lo), slot_hi = tiles.slot_of(hi);
        const std::uint64_t size_lo = builder.cluster_size(ids[lo]), size_hi = builder.cluster_size(ids[hi]);
        const std::uint32_t id = builder.record_merge(std::min(ids[lo], ids[hi]), std::max(ids[lo], ids[hi]),
                                                      kNoPrototype, merge_height<L>(best_distance));
        tiles.centre(slot_lo, ca.data());
        tiles.centre(slot_hi, cb.data());
        const T dd = math::squared_euclidean_distance(ca.data(), cb.data(), d);
        const std::vector<T> merged = math::merge_centres<T>({cb.data(), d}, size_hi, {ca.data(), d}, size_lo);
        const T stat = merge_statistic<L>(static_cast<T>(size_lo), tiles.stat(slot_lo), static_cast<T>(size_hi),
                                          tiles.stat(slot_hi), dd);
        // The union is stored where the larger part was (a's place at equal
        // sizes), as the incremental chain's sets keep it.
        const std::size_t slot_a = tiles.slot_of(a), slot_other = tiles.slot_of(other);
        const std::uint64_t size_a = a == lo ? size_lo : size_hi, size_other = a == lo ? size_hi : size_lo;
        const bool keep_a = size_a >= size_other;
        tiles.merge(keep_a ? slot_a : slot_other, keep_a ? slot_other : slot_a, lo, merged.data(),
                    static_cast<T>(builder.cluster_size(id)), stat);
        tiles.repack_if_sparse();
        ids[lo] = id;
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
        ++merges;
    }
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> geometric_nn_chain(GeometricLinkage linkage, const api::View2D<T>& data) {
    return with_geometric_linkage(linkage, [&](auto l) { return run_geometric<decltype(l)::value, T>(data); });
}

template api::Result<MergeHistory<float>> geometric_nn_chain<float>(GeometricLinkage, const api::View2D<float>&);
template api::Result<MergeHistory<double>> geometric_nn_chain<double>(GeometricLinkage, const api::View2D<double>&);

}  // namespace cluster::hierarchical
