#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/dataspace/centre_tiles.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

// Each cluster sits in the slot of its smallest point (its rank); every rule
// of the chain (which slot keeps a merged cluster, where a fresh chain
// starts, which of equal candidates wins) goes by rank, as a scan of the
// slots in point order would decide.
template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_geometric(const api::View2D<T>& data) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    auto cells = api::checked_mul(n, d);
    if (!cells || !api::checked_buffer<T>(*cells).ok()) return api::Error::memory("requested array is too large");
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    CentreTiles<L, T> tiles(data);
    std::vector<std::uint32_t> ids(n);  // cluster id by slot
    for (std::size_t p = 0; p < n; ++p) ids[tiles.slot_of(p)] = static_cast<std::uint32_t>(p);
    std::vector<T> ca(d), cb(d);
    std::vector<std::size_t> chain;  // slots
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t merges = 0;
    // Rank 0 always stays live (it keeps every merge it takes part in); the
    // next live rank only grows.
    std::size_t second_rank = 1;
    auto rank = [&](std::size_t s) { return tiles.point_of(s); };
    auto distance = [&](std::size_t a, std::size_t b) {
        tiles.centre(a, ca.data());
        tiles.centre(b, cb.data());
        const T dd = math::squared_euclidean_distance(ca.data(), cb.data(), d);
        return linkage_distance<L>(tiles.size(a), tiles.stat(a), tiles.size(b), tiles.stat(b), dd);
    };

    while (n > 1 && merges < n - 1) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        // Entries whose cluster has been merged into another slot are dropped.
        while (!chain.empty() && !tiles.live(chain.back())) chain.pop_back();
        std::size_t a, b;
        if (chain.size() < 2) {
            chain.clear();
            a = tiles.slot_of(0);
            VN_CHECK(tiles.live(a), "at least one active cluster");
            while (second_rank < n && !tiles.live(tiles.slot_of(second_rank))) ++second_rank;
            VN_CHECK(second_rank < n, "at least two active clusters");
            b = tiles.slot_of(second_rank);
            chain.push_back(a);
        } else {
            a = chain[chain.size() - 2];
            if (!tiles.live(a)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T best_distance = distance(a, b);
        for (;;) {
            tiles.centre(a, ca.data());
            const std::size_t best = tiles.nearest(a, b, ca.data(), best_distance, rank).slot;
            chain.push_back(best);
            if (chain.size() >= 3 && best == chain[chain.size() - 3]) break;
            b = a;
            a = best;
        }
        // Merge a and the entry below it into the slot of lower rank.
        const std::size_t other = chain.back();
        const bool a_first = rank(a) < rank(other);
        const std::size_t lo = a_first ? a : other, hi = a_first ? other : a;
        const std::uint64_t size_lo = builder.cluster_size(ids[lo]), size_hi = builder.cluster_size(ids[hi]);
        const std::uint32_t id = builder.record_merge(std::min(ids[lo], ids[hi]), std::max(ids[lo], ids[hi]),
                                                      kNoPrototype, merge_height<L>(best_distance));
        tiles.centre(lo, ca.data());
        tiles.centre(hi, cb.data());
        const T dd = math::squared_euclidean_distance(ca.data(), cb.data(), d);
        const std::vector<T> merged = math::merge_centres<T>({cb.data(), d}, size_hi, {ca.data(), d}, size_lo);
        const T stat =
            merge_statistic<L>(static_cast<T>(size_lo), tiles.stat(lo), static_cast<T>(size_hi), tiles.stat(hi), dd);
        tiles.set(lo, merged.data(), static_cast<T>(builder.cluster_size(id)), stat);
        tiles.retire(hi);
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
