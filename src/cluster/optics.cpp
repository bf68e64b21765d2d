#include "cluster/optics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "api/interrupt.hpp"
#include "search/heaps.hpp"
#include "search/query.hpp"

namespace cluster {

namespace {

// The seed heap: entries (reachability, id), smallest reachability first,
// equal ones by smaller id. A point may have several entries; the stale ones
// are skipped when popped. Reachabilities are never NaN (they come from
// distances within eps), but the order puts NaN last all the same.
template <class T>
struct Seed {
    T reach;
    std::uint64_t id;
};

struct SeedBefore {
    template <class T>
    bool operator()(const Seed<T>& a, const Seed<T>& b) const noexcept {
        if (search::distance_before(a.reach, b.reach)) return true;
        if (search::distance_before(b.reach, a.reach)) return false;
        return a.id < b.id;
    }
};

template <class T>
using SeedHeap = search::BinaryHeap<Seed<T>, SeedBefore>;

template <class T>
class Run {
public:
    Run(const search::SearchIndex<T>& index, const search::SearchContext<T>& context, T eps, std::uint64_t min_points)
        : index_(index), context_(context), eps_(eps), min_points_(min_points), n_(context.data.rows) {
        const T inf = std::numeric_limits<T>::infinity();
        r_.ordering.reserve(n_);
        r_.reachability.assign(n_, inf);
        r_.core_distance.assign(n_, std::numeric_limits<T>::quiet_NaN());
        r_.predecessor.assign(n_, -1);
        processed_.assign(n_, 0);
    }

    api::Result<OpticsResult<T>> run() {
        if (auto made = search::nodes_for_searches(index_, n_); !made) return std::move(made).error();
        for (std::size_t i = 0; i < n_; ++i) {
            if (auto e = api::interruption()) return *e;
            if (processed_[i]) continue;
            if (!take_up(i)) continue;
            if (auto e = seeds_refused()) return *e;
            Seed<T> seed;
            while (seeds_.pop(seed)) {
                const auto [reach, q] = seed;
                if (processed_[q] || reach > r_.reachability[q]) continue;
                // Draining an expansion can take up most of the data: the
                // check keeps an interrupt from waiting for its end.
                if (auto e = api::interruption()) return *e;
                take_up(q);
                if (auto e = seeds_refused()) return *e;
            }
        }
        label_at_eps();
        return std::move(r_);
    }

private:
    // Queries p, marks it processed and, when it is a core point, records
    // its core distance and updates its neighbours' reachabilities. Returns
    // whether p is a core point.
    bool take_up(std::uint64_t p) {
        search::search_range_into(index_, search::SearchQuery<T>::of_row(context_, p), eps_, scratch_);
        processed_[p] = 1;
        r_.ordering.push_back(p);
        auto& list = scratch_.list;
        if (list.size() < min_points_) return false;
        // The min_points-th smallest distance (a range list holds no NaN).
        distances_.clear();
        for (const auto& e : list) distances_.push_back(e.distance);
        const std::size_t kth = static_cast<std::size_t>(min_points_ - 1);
        std::nth_element(distances_.begin(), distances_.begin() + static_cast<std::ptrdiff_t>(kth), distances_.end(),
                         search::distance_before<T>);
        const T core = distances_[kth];
        r_.core_distance[p] = core;
        update_seeds(list, p, core);
        return true;
    }

    // The heap keeps the stale entries of a point until they are popped, so
    // it can grow past n: refused once it passes the memory the process may
    // hold.
    std::optional<api::Error> seeds_refused() const {
        const std::size_t bytes = seeds_.size() * sizeof(Seed<T>);
        if (api::within_usable_memory(bytes)) return std::nullopt;
        return api::growth_refusal(bytes, "the seed list");
    }

    // Each unprocessed neighbour q at distance d: reachability max(core, d)
    // (maxNum: a NaN operand is ignored), taken only when strictly smaller.
    void update_seeds(const search::NeighborList<T>& list, std::uint64_t p, T core) {
        for (const auto& [q, d] : list) {
            VN_CHECK(q < n_, "index out of bounds: the index listed a point the data does not have");
            if (q == p || processed_[q]) continue;
            const T candidate = std::isnan(core) ? d : std::isnan(d) ? core : std::max(core, d);
            if (candidate < r_.reachability[q]) {
                r_.reachability[q] = candidate;
                r_.predecessor[q] = static_cast<std::int64_t>(p);
                seeds_.push({candidate, q});
            }
        }
    }

    // DBSCAN-style labels at eps along the ordering: a point reached beyond
    // eps opens a cluster when it is a core point within eps, else is noise;
    // a point reached within eps joins the cluster being expanded.
    void label_at_eps() {
        r_.labels.assign(n_, -1);
        std::int64_t c = -1;
        for (std::uint64_t p : r_.ordering) {
            if (r_.reachability[p] > eps_) {
                const T core = r_.core_distance[p];
                if (!std::isnan(core) && core <= eps_) r_.labels[p] = ++c;
            } else {
                r_.labels[p] = c >= 0 ? c : -1;
            }
        }
    }

    const search::SearchIndex<T>& index_;
    const search::SearchContext<T>& context_;
    T eps_;
    std::uint64_t min_points_;
    std::size_t n_;
    OpticsResult<T> r_;
    std::vector<std::uint8_t> processed_;
    SeedHeap<T> seeds_;
    search::SearchScratch<T> scratch_;
    std::vector<T> distances_;
};

}  // namespace

template <class T>
api::Result<OpticsResult<T>> optics(const search::SearchIndex<T>& index, const search::SearchContext<T>& context,
                                    T eps, std::uint64_t min_points) {
    VN_CHECK(eps >= T(0), "eps must be non-negative");
    VN_CHECK(min_points != 0, "min_points must be greater than 0");
    return Run<T>(index, context, eps, min_points).run();
}

namespace {

// The reachability plot and the scan state of one Xi extraction.
template <class T>
class Xi {
public:
    Xi(const OpticsResult<T>& result, T xi, std::uint64_t min_points)
        : res_(result), n_(result.ordering.size()), q_(T(1) - xi), min_points_(min_points), r_(n_), pos_(n_) {
        for (std::size_t i = 0; i < n_; ++i) {
            const std::uint64_t p = result.ordering[i];
            VN_CHECK(p < n_ && p < result.reachability.size(), "index out of bounds: ordering");
            r_[i] = result.reachability[p];
            pos_[p] = i;
        }
    }

    std::vector<std::int64_t> labels() {
        scan();
        return assign();
    }

private:
    struct Area {
        std::size_t start;
        T value;
        T inner_max;  // the largest plot value between the area and now
    };

    static constexpr T kInf = std::numeric_limits<T>::infinity();

    bool last(std::size_t i) const noexcept { return i + 1 == n_; }
    bool steep_down_step(std::size_t i) const noexcept { return r_[i + 1] <= q_ * r_[i]; }
    bool steep_up_step(std::size_t i) const noexcept { return r_[i] <= q_ * r_[i + 1]; }

    void scan() {
        T m = T(0);
        std::size_t i = 0;
        while (i < n_) {
            m = std::max(m, r_[i]);
            if (!last(i) && std::isfinite(r_[i + 1]) && steep_down_step(i)) {
                filter(m);
                std::size_t end = i, j = i + 1;
                for (;;) {
                    if (last(j) || !std::isfinite(r_[j + 1])) break;
                    if (steep_down_step(j)) {
                        end = j;
                    } else if (r_[j + 1] > r_[j] || j - end > min_points_) {
                        break;
                    }
                    ++j;
                }
                areas_.push_back({i, r_[i], T(0)});
                m = T(0);
                i = j;
            } else if (std::isfinite(r_[i]) && (last(i) || steep_up_step(i))) {
                filter(m);
                std::size_t up_end = i, stop = i;
                m = r_[i];
                T next_value = last(i) ? kInf : r_[i + 1];
                for (std::size_t k = i + 1; std::isfinite(next_value); ++k) {
                    stop = k;
                    if (!std::isfinite(r_[k])) break;
                    if (last(k)) {
                        up_end = k, m = r_[k], next_value = kInf;
                        break;
                    }
                    if (steep_up_step(k)) {
                        up_end = k, m = r_[k], next_value = r_[k + 1];
                    } else if (r_[k] > r_[k + 1] || k - up_end > min_points_) {
                        break;
                    }
                }
                for (std::size_t a = areas_.size(); a-- > 0;) evaluate(areas_[a], up_end);
                i = std::isfinite(next_value) ? stop : stop + 1;
            } else {
                ++i;
            }
        }
    }

    // Drops the steep-down areas that the plot has since risen above (Q v <=
    // M) and raises the others' maximum-in-between to M.
    void filter(T m) {
        std::erase_if(areas_, [&](const Area& a) { return q_ * a.value <= m; });
        for (Area& a : areas_)
            if (m > a.inner_max) a.inner_max = m;
    }

    // The interval of a steep-down area and the steep-up area ending at
    // `up_end`, when it is a cluster candidate.
    void evaluate(const Area& d, std::size_t up_end) {
        const std::size_t e0 = correct_end(d.start, up_end);
        const T z = last(e0) ? kInf : r_[e0 + 1];
        if (d.inner_max > q_ * std::min(d.value, z)) return;
        std::size_t a = d.start, b = e0;
        if (q_ * d.value >= z) {
            while (a < e0 && q_ * r_[a + 1] > z) ++a;
        } else if (e0 > d.start && q_ * z >= d.value) {
            while (b > a && q_ * r_[b] > d.value) --b;
        }
        b = correct_end(a, b);
        if (b < a || b - a + 1 < min_points_) return;
        candidates_.push_back({a, b});
    }

    // The predecessor correction: walks the end back until the plot there is
    // below its start value, or the end point's predecessor lies inside the
    // interval.
    std::size_t correct_end(std::size_t a, std::size_t b) const {
        if (b <= a) return b;
        for (;;) {
            if (r_[b] < r_[a]) return b;
            const std::int64_t p = res_.predecessor[res_.ordering[b]];
            if (p >= 0) {
                VN_CHECK(static_cast<std::uint64_t>(p) < n_, "index out of bounds: predecessor");
                const std::size_t at = pos_[static_cast<std::size_t>(p)];
                if (at >= a && at < b) return b;
            }
            --b;
            if (b <= a) return a;
        }
    }

    std::vector<std::int64_t> assign() {
        std::sort(candidates_.begin(), candidates_.end(), [](const auto& x, const auto& y) {
            const std::size_t lx = x.second - x.first, ly = y.second - y.first;
            return lx != ly ? lx < ly : x.first < y.first;
        });
        std::vector<std::int64_t> labels(n_, -1);
        std::vector<std::uint8_t> claimed(n_, 0);
        std::int64_t next = 0;
        for (const auto& [a, b] : candidates_) {
            bool any = false;
            for (std::size_t i = a; i <= b; ++i) {
                const std::uint64_t p = res_.ordering[i];
                if (claimed[p]) continue;
                claimed[p] = 1;
                labels[p] = next;
                any = true;
            }
            if (any) ++next;
        }
        return labels;
    }

    const OpticsResult<T>& res_;
    std::size_t n_;
    T q_;
    std::uint64_t min_points_;
    std::vector<T> r_;
    std::vector<std::size_t> pos_;
    std::vector<Area> areas_;
    std::vector<std::pair<std::size_t, std::size_t>> candidates_;
};

}  // namespace

template <class T>
std::vector<std::int64_t> extract_xi(const OpticsResult<T>& result, T xi, std::uint64_t min_points) {
    VN_CHECK(xi > T(0) && xi < T(1), "xi must be in (0, 1)");
    VN_CHECK(min_points != 0, "min_points must be greater than 0");
    if (result.ordering.empty()) return {};
    return Xi<T>(result, xi, min_points).labels();
}

template api::Result<OpticsResult<float>> optics<float>(const search::SearchIndex<float>&,
                                                        const search::SearchContext<float>&, float, std::uint64_t);
template api::Result<OpticsResult<double>> optics<double>(const search::SearchIndex<double>&,
                                                          const search::SearchContext<double>&, double, std::uint64_t);
template std::vector<std::int64_t> extract_xi<float>(const OpticsResult<float>&, float, std::uint64_t);
template std::vector<std::int64_t> extract_xi<double>(const OpticsResult<double>&, double, std::uint64_t);

}  // namespace cluster
