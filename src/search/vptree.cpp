#include "search/vptree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

namespace search {

namespace {

template <class T>
struct BuildFrame {
    std::size_t start, end;
    VpInterval<T> interval;
};

// The candidate of largest spread among the five: for each candidate its
// distances to the other four (candidate first) are sorted, the third is the
// median, and the spread is the sum over the sorted distances of the squared
// differences from the median, divided by 4. The earliest candidate wins
// equal spreads, NaN spreads never win, and when all are NaN the first
// candidate is taken.
template <class T, class K>
std::size_t best_candidate(const api::View2D<T>& data, const std::array<std::uint32_t, 5>& cand) {
    std::size_t best = 0;
    T best_spread = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t c = 0; c < 5; ++c) {
        std::array<T, 4> dists;
        std::size_t k = 0;
        for (std::size_t o = 0; o < 5; ++o) {
            if (o == c) continue;
            dists[k++] = K::eval(data.row_start(cand[c]), data.row_start(cand[o]), data.cols);
        }
        std::sort(dists.begin(), dists.end(), distance_before<T>);
        const T median = dists[2];
        T spread = T(0);
        for (T v : dists) {
            const T diff = v - median;
            spread += diff * diff;
        }
        spread /= T(4);
        if (std::isnan(spread)) continue;
        if (std::isnan(best_spread) || spread > best_spread) {
            best = c;
            best_spread = spread;
        }
    }
    return best;
}

template <class T, class K>
VpTree<T> build_with(const api::View2D<T>& data, math::Pcg32& rng) {
    const std::size_t n = data.rows;
    VpTree<T> tree;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    tree.indices.assign(n, 0);
    tree.intervals.assign(n, VpInterval<T>{nan, nan});
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), std::uint32_t{0});
    std::vector<std::pair<T, std::uint32_t>> pairs;
    pairs.reserve(n);
    std::vector<BuildFrame<T>> stack{{0, n, {nan, nan}}};
    while (!stack.empty()) {
        const BuildFrame<T> f = stack.back();
        stack.pop_back();
        VN_CHECK(f.start < f.end, "assertion failed: left < right");
        tree.intervals[f.start] = f.interval;
        const std::size_t c = f.end - f.start;
        if (c == 1) {
            tree.indices[f.start] = ids[f.start];
            continue;
        }
        if (c > 5) {
            const std::vector<std::uint64_t> drawn = math::sample_distinct_indices(rng, c, 5);
            std::array<std::uint32_t, 5> cand;
            for (std::size_t j = 0; j < 5; ++j) cand[j] = ids[f.start + drawn[j]];
            const std::size_t best = best_candidate<T, K>(data, cand);
            std::swap(ids[f.start], ids[f.start + drawn[best]]);
        }
        const std::uint32_t vp = ids[f.start];
        tree.indices[f.start] = vp;
        pairs.clear();
        for (std::size_t p = f.start + 1; p < f.end; ++p)
            pairs.push_back({K::eval(data.row_start(vp), data.row_start(ids[p]), data.cols), ids[p]});
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return distance_before(a.first, b.first); });
        for (std::size_t p = 0; p < pairs.size(); ++p) ids[f.start + 1 + p] = pairs[p].second;
        const std::size_t mid = VpTree<T>::middle(f.start, f.end);
        // Minimum and maximum ignoring NaN; (+inf, -inf) when all are NaN.
        auto interval_of = [&](std::size_t from, std::size_t to) {
            VpInterval<T> iv{kInfinity<T>, -kInfinity<T>};
            for (std::size_t p = from; p < to; ++p) {
                const T v = pairs[p - f.start - 1].first;
                if (v < iv.lo) iv.lo = v;
                if (v > iv.hi) iv.hi = v;
            }
            return iv;
        };
        // The right child goes under the left one, so the left subtree (and
        // its draws) comes first.
        stack.push_back({mid, f.end, interval_of(mid, f.end)});
        if (f.start + 1 < mid) stack.push_back({f.start + 1, mid, interval_of(f.start + 1, mid)});
    }
    return tree;
}

}  // namespace

template <class T>
VpTree<T> vp_tree_build(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng) {
    VN_CHECK(data.rows > 0, "Data set must contain at least one point.");
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "Data set size exceeds vpsize capacity");
    VN_CHECK(data.rows_contiguous(), "vantage-point construction needs contiguous rows");
    return api::with_distance<T>(distance, [&](auto kernel) {
        return build_with<T, decltype(kernel)>(data, rng);
    });
}

template VpTree<float> vp_tree_build<float>(const api::View2D<float>&, api::DistanceKind, math::Pcg32&);
template VpTree<double> vp_tree_build<double>(const api::View2D<double>&, api::DistanceKind, math::Pcg32&);

}  // namespace search
