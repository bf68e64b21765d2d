#include <cstdint>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

constexpr std::uint32_t kInactive = ~std::uint32_t{0};

template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_geometric(const api::View2D<T>& data) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    VN_TRY(cells, api::checked_buffer<T>(n, d));
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<std::uint32_t> ids(n);
    std::vector<T> centres(cells);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = static_cast<std::uint32_t>(i);
        const auto row = api::row(data, i);
        std::copy(row.begin(), row.end(), centres.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    std::vector<T> stats(n, T(0));
    std::vector<std::size_t> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t active_end = n;
    std::size_t merges = 0;
    auto centre = [&](std::size_t slot) { return centres.data() + slot * d; };
    auto size_of = [&](std::size_t slot) { return static_cast<T>(builder.cluster_size(ids[slot])); };
    auto distance = [&](std::size_t a, std::size_t x) {
        const T dd = math::squared_euclidean_distance(centre(a), centre(x), d);
        return linkage_distance<L>(size_of(a), stats[a], size_of(x), stats[x], dd);
    };
    auto active = [&](std::size_t slot) { return ids[slot] != kInactive; };

    while (n > 1 && merges < n - 1) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        // Entries whose cluster has been merged into another slot are dropped.
        while (!chain.empty() && !active(chain.back())) chain.pop_back();
        std::size_t a, b;
        if (chain.size() < 2) {
            chain.clear();
            a = 0;
            while (a < active_end && !active(a)) ++a;
            VN_CHECK(a < active_end, "at least one active cluster");
            b = a + 1;
            while (b < active_end && !active(b)) ++b;
            VN_CHECK(b < active_end, "at least two active clusters");
            chain.push_back(a);
        } else {
            a = chain[chain.size() - 2];
            if (!active(a)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T best_distance = distance(a, b);
        for (;;) {
            std::size_t best = b;
            for (std::size_t x = 0; x < active_end; ++x) {
                if (x == a || x == b || !active(x)) continue;
                const T delta = distance(a, x);
                if (delta < best_distance) {
                    best = x;
                    best_distance = delta;
                }
            }
            chain.push_back(best);
            if (chain.size() >= 3 && best == chain[chain.size() - 3]) break;
            b = a;
            a = best;
        }
        // Merge a and the entry below it into the lower slot.
        const std::size_t other = chain.back();
        const std::size_t lo = std::min(a, other), hi = std::max(a, other);
        const std::uint64_t size_lo = builder.cluster_size(ids[lo]), size_hi = builder.cluster_size(ids[hi]);
        const std::uint32_t id = builder.record_merge(std::min(ids[lo], ids[hi]), std::max(ids[lo], ids[hi]),
                                                      kNoPrototype, merge_height<L>(best_distance));
        const T dd = math::squared_euclidean_distance(centre(lo), centre(hi), d);
        const std::vector<T> merged = math::merge_centres<T>({centre(hi), d}, size_hi, {centre(lo), d}, size_lo);
        stats[lo] = merge_statistic<L>(static_cast<T>(size_lo), stats[lo], static_cast<T>(size_hi), stats[hi], dd);
        stats[hi] = std::numeric_limits<T>::quiet_NaN();
        std::copy(merged.begin(), merged.end(), centres.begin() + static_cast<std::ptrdiff_t>(lo * d));
        ids[lo] = id;
        ids[hi] = kInactive;
        if (hi + 1 == active_end)
            while (active_end > 0 && !active(active_end - 1)) --active_end;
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
