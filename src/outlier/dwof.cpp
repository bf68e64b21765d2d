// Dynamic window outlier factor: every point gets a window radius in
// proportion to the spread of its neighbours; all windows widen by delta per
// iteration, points are clustered by chaining windows, and each point scores
// how its cluster size carries over from one iteration to the next.
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "outlier/detectors.hpp"

namespace outlier {

namespace {

constexpr std::uint32_t kNoCluster = 0xFFFFFFFFu;

// Cluster sizes of one iteration: points linked when one lies inside the
// other's window, chained transitively.
template <class T>
api::Result<std::vector<std::uint64_t>> window_clusters(const Neighbourhood<T>& nb,
                                                        const search::SearchIndex<T>& index,
                                                        const std::vector<T>& radius,
                                                        search::SearchScratch<T>& scratch) {
    const std::size_t n = nb.rows();
    std::vector<std::uint32_t> cluster(n, kNoCluster);
    std::vector<std::vector<std::size_t>> members;
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < n; ++i) {
        if (cluster[i] != kNoCluster) continue;
        VN_CHECK(members.size() < kNoCluster, "too many clusters");
        const auto c = static_cast<std::uint32_t>(members.size());
        members.emplace_back();
        cluster[i] = c;
        members[c].push_back(i);
        queue.push_back(i);
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            // Wide windows make one iteration long: look for interruption
            // between the range queries too.
            if (auto e = api::interruption()) return *e;
            search::search_range_into(index, search::SearchQuery<T>::of_row(nb.context, q), radius[q], scratch);
            for (const auto& e : scratch.list) {
                const std::size_t j = static_cast<std::size_t>(e.index);
                if (j == q) continue;
                check_row(j, n);
                const std::uint32_t cj = cluster[j];
                if (cj == c) continue;
                if (cj == kNoCluster) {
                    cluster[j] = c;
                    members[c].push_back(j);
                    queue.push_back(j);
                    continue;
                }
                std::vector<std::size_t> moved = std::move(members[cj]);
                members[cj].clear();
                for (std::size_t m : moved) {
                    cluster[m] = c;
                    members[c].push_back(m);
                    queue.push_back(m);
                }
            }
            scratch.list.clear();
        }
    }
    std::vector<std::uint64_t> sizes(n);
    for (std::size_t i = 0; i < n; ++i) sizes[i] = members[cluster[i]].size();
    return sizes;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> dwof(const Neighbourhood<T>& nb, std::uint64_t k, T delta) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>{}, "DWOF");
    const std::uint64_t k_eff = effective_k(k, n);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();

    // Spreads and starting radii.
    const T inf = std::numeric_limits<T>::infinity();
    T m_pos = inf, m_avg = inf;
    std::vector<T> spread(n, T(0));
    const auto& data = nb.context.data;
    const auto& distance = *nb.context.distance;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& list = (*lists)[i];
        const std::size_t L = list.size();
        if (L < 2) continue;
        T sum = 0;
        for (std::size_t x = 0; x < L; ++x) {
            check_row(list[x].index, n);
            for (std::size_t y = x + 1; y < L; ++y) {
                check_row(list[y].index, n);
                const T d = distance.distance(api::row(data, list[x].index), api::row(data, list[y].index));
                sum += d;
                if (d > T(0) && d < m_pos) m_pos = d;
            }
        }
        const double pairs = static_cast<double>(L) * static_cast<double>(L - 1) / 2.0;
        spread[i] = sum / static_cast<T>(pairs);
        if (spread[i] < m_avg) m_avg = spread[i];
    }
    // A point whose nearest other point lies at a NaN or infinite distance
    // (a row holding a NaN or an infinity, under most distances) is inside
    // no finite window and has none of its own that could take anyone in:
    // only infinite radii could join it to a cluster. The iterations do not
    // wait for such points to leave their single-point clusters; otherwise
    // they would go on until every radius overflows (about a thousand
    // iterations for delta = 2), adding to every other score each time.
    std::vector<char> waited(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& list = (*lists)[i];
        waited[i] = !list.empty() && std::isfinite(list[0].distance);
    }
    lists->clear();
    lists->shrink_to_fit();
    std::vector<T> radius(n, inf);
    if (m_avg > T(0) && std::isfinite(m_avg)) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(spread[i])) radius[i] = (m_pos * spread[i]) / m_avg;
    }

    std::vector<std::uint64_t> previous(n, 1);
    std::vector<T> scores(n, T(0));
    const auto& index = nb.index();
    if (auto made = search::nodes_for_searches(index, n); !made) return std::move(made).error();
    search::SearchScratch<T> scratch;
    while (true) {
        if (auto e = api::interruption()) return *e;
        for (T& r : radius) r = r * delta;
        auto found = window_clusters(nb, index, radius, scratch);
        if (!found) return std::move(found).error();
        const auto& sizes = *found;
        std::size_t alone = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (sizes[i] == 1 && waited[i]) ++alone;
            const double term = (static_cast<double>(previous[i]) - 1.0) / static_cast<double>(sizes[i]);
            scores[i] += static_cast<T>(term);
            previous[i] = sizes[i];
        }
        bool any_finite = false;
        for (T r : radius)
            if (std::isfinite(r)) {
                any_finite = true;
                break;
            }
        if (!any_finite || alone == 0) break;
    }
    return make_result(std::move(scores), "DWOF");
}

template api::Result<OutlierResult<float>> dwof<float>(const Neighbourhood<float>&, std::uint64_t, float);
template api::Result<OutlierResult<double>> dwof<double>(const Neighbourhood<double>&, std::uint64_t, double);

}  // namespace outlier
