// The local correlation integral: for every critical radius of a row up to
// rmax, the deviation of its counting-neighbourhood count from the mean count
// over its sampling neighbourhood, in units of that count's spread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/angle.hpp"

namespace outlier {

namespace {

using std::size_t;

struct CriticalRadius {
    double radius;
    std::uint64_t count;
};

constexpr std::uint64_t kMarker = std::numeric_limits<std::uint64_t>::max();

// Ascending, NaN after every number; stable sorts keep ties in place.
inline bool before(double a, double b) noexcept {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na != nb) return nb;
    return !na && a < b;
}

// The count of the last critical radius <= u; 0 when there is none.
inline std::uint64_t count_within(const std::vector<CriticalRadius>& list, double u) {
    auto it = std::upper_bound(list.begin(), list.end(), u,
                               [](double v, const CriticalRadius& c) { return v < c.radius; });
    return it == list.begin() ? 0 : std::prev(it)->count;
}

template <class T>
std::vector<CriticalRadius> critical_radii(const search::NeighborList<T>& list, T rmax, double alpha) {
    std::vector<CriticalRadius> out;
    const size_t k = list.size();
    const bool markers = !(std::fabs(alpha - 1.0) <= 2.220446049250313e-16);
    for (size_t l = 1; l <= k; ++l) {
        const T delta = list[l - 1].distance;
        if (delta > rmax) break;
        if (l < k && list[l].distance == delta) continue;
        out.push_back({static_cast<double>(delta), static_cast<std::uint64_t>(l)});
        if (markers) {
            const double rho = static_cast<double>(delta) / alpha;
            if (rho <= static_cast<double>(rmax)) out.push_back({rho, kMarker});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CriticalRadius& a, const CriticalRadius& b) { return before(a.radius, b.radius); });
    std::uint64_t last = 0;
    for (auto& c : out) {
        if (c.count == kMarker) c.count = last;
        last = c.count;
    }
    return out;
}

template <class T>
double loci_point_score(const std::vector<search::NeighborList<T>>& lists,
                        const std::vector<std::vector<CriticalRadius>>& radii, std::uint64_t nmin, double alpha,
                        size_t i) {
    const auto& C = radii[i];
    const std::uint64_t c = C.empty() ? 0 : C.back().count;
    const double R = C.empty() ? 0.0 : C.back().radius;
    if (c < nmin) return std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::uint64_t, double>> samples;
    for (const auto& e : lists[i]) {
        const double dist = static_cast<double>(e.distance);
        if (!(dist <= R)) break;
        samples.emplace_back(e.index, dist);
    }
    std::vector<double> counts;
    counts.reserve(samples.size());
    double best = 0.0;
    for (const auto& [r, m] : C) {
        if (m < nmin) continue;
        const double u = r * alpha;
        const double own = static_cast<double>(count_within(C, u));
        counts.clear();
        for (const auto& [q, dist] : samples) {
            if (!(dist <= r)) break;
            counts.push_back(static_cast<double>(count_within(radii[q], u)));
        }
        if (counts.empty()) continue;
        const double size = static_cast<double>(counts.size());
        double sum = 0.0;
        for (double v : counts) sum += v;
        const double mean = sum / size;
        double sq = 0.0;
        for (double v : counts) sq += (v - mean) * (v - mean);
        double value = (mean - own) / std::sqrt(sq / size);
        if (std::isnan(value)) value = 0.0;
        if (value > best) best = value;
    }
    return best;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> loci(const Neighbourhood<T>& nb, T rmax, std::uint64_t nmin, T alpha) {
    const size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>(), "LOCI");
    auto found = search::range_all_points(nb.index(), nb.context, rmax, true);
    if (!found) return std::move(found).error();
    auto& lists = *found;
    const double a = static_cast<double>(alpha);
    std::vector<std::vector<CriticalRadius>> radii(n);
    for (size_t i = 0; i < n; ++i) {
        for (const auto& e : lists[i]) check_row(e.index, n);
        std::stable_sort(lists[i].begin(), lists[i].end(),
                         [](const auto& x, const auto& y) { return before(x.distance, y.distance); });
        radii[i] = critical_radii(lists[i], rmax, a);
    }
    auto scores = map_points<T>(n, [&](size_t i) {
        const double s = loci_point_score(lists, radii, nmin, a, i);
        if (std::isinf(s)) return std::numeric_limits<T>::infinity();
        if (std::isnan(s)) return T(0);
        return static_cast<T>(s);
    });
    return make_result(std::move(scores), "LOCI");
}

template api::Result<OutlierResult<float>> loci<float>(const Neighbourhood<float>&, float, std::uint64_t, float);
template api::Result<OutlierResult<double>> loci<double>(const Neighbourhood<double>&, double, std::uint64_t, double);

}  // namespace outlier
