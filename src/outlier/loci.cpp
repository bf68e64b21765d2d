// The local correlation integral: for every critical radius of a row up to
// rmax, the deviation of its counting-neighbourhood count from the mean count
// over its sampling neighbourhood, in units of that count's spread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "api/interrupt.hpp"
#include "outlier/angle.hpp"
#include "search/rows.hpp"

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

// True when the counting radius r alpha differs from r: each critical radius
// then has a second entry, at r / alpha.
inline bool has_markers(double alpha) noexcept { return !(std::fabs(alpha - 1.0) <= 2.220446049250313e-16); }

// The critical radii of a list ordered by distance, in a buffer of exactly
// the entries it may need (as counted while the lists were searched).
template <class T>
std::vector<CriticalRadius> critical_radii(const search::NeighborList<T>& list, T rmax, double alpha) {
    std::vector<CriticalRadius> out;
    const size_t k = list.size();
    const bool markers = has_markers(alpha);
    out.reserve(markers ? 2 * k : k);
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

// The point's score; NaN once the flag is set (the caller then returns the
// interruption): a point of a dense clump compares every one of its critical
// radii over every sample.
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
        if (api::interrupt_requested()) return std::numeric_limits<double>::quiet_NaN();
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
    const double a = static_cast<double>(alpha);
    // Beside the range lists LOCI holds each list's critical radii: one per
    // entry, and a second (the radius over alpha) unless alpha is 1. They
    // count against the room with the lists, so that lists whose radii
    // could not be held are refused while they are searched.
    const std::size_t radii_per_entry = (has_markers(a) ? 2 : 1) * sizeof(CriticalRadius);
    auto found = search::range_all_points(nb.index(), nb.context, rmax, true, radii_per_entry);
    if (!found) return std::move(found).error();
    auto& lists = *found;
    std::vector<std::vector<CriticalRadius>> radii(n);
    api::WorkChecks checks;
    for (size_t i = 0; i < n; ++i) {
        if (checks(lists[i].size() + 1)) return *checks.error();
        for (const auto& e : lists[i]) check_row(e.index, n);
        std::stable_sort(lists[i].begin(), lists[i].end(),
                         [](const auto& x, const auto& y) { return before(x.distance, y.distance); });
        radii[i] = critical_radii(lists[i], rmax, a);
    }
    std::vector<T> scores(n);
    struct NoScratch {};
    auto failed = search::for_each_row<NoScratch>(n, [&](size_t i, NoScratch&) -> std::optional<api::Error> {
        if (auto stop = api::interrupted_now()) return stop;
        const double s = loci_point_score(lists, radii, nmin, a, i);
        if (auto stop = api::interrupted_now()) return stop;
        scores[i] = std::isinf(s) ? std::numeric_limits<T>::infinity() : std::isnan(s) ? T(0) : static_cast<T>(s);
        return std::nullopt;
    });
    if (failed) return std::move(*failed);
    return make_result(std::move(scores), "LOCI");
}

template api::Result<OutlierResult<float>> loci<float>(const Neighbourhood<float>&, float, std::uint64_t, float);
template api::Result<OutlierResult<double>> loci<double>(const Neighbourhood<double>&, double, std::uint64_t, double);

}  // namespace outlier
