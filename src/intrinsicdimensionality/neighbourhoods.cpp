// The estimators that look beyond a point's sorted distances (ALID, TightLID
// and the angle-based pair), the name parse and the dispatch by estimator.
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "api/view.hpp"
#include "intrinsicdimensionality/estimators.hpp"

namespace idim {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails the first comparison, so it is rejected along with zero, negatives and infinity.
bool positive_finite(double x) noexcept { return x > 0 && std::isfinite(x); }

// x - w is exact for x from w / 2 to w, which lets log1p keep precision for distances close to the
// radius.
inline double log_ratio(double x, double w) noexcept {
    return x < w * 0.5 ? std::log(x / w) : std::log1p((x - w) / w);
}

template <class T>
search::NeighborList<T> query(const Index<T>& index, const Context<T>& ctx, std::size_t row, std::uint64_t k) {
    // The search is by row of the context's data, so the row itself can come back as an entry;
    // callers that must not count it filter by index.
    return search::search_knn(index, search::SearchQuery<T>::of_row(ctx, row), k);
}

// The first `count` entries of the point's list whose row is not the point.
template <class T>
search::NeighborList<T> kept_list(const Index<T>& index, const Context<T>& ctx, std::size_t point,
                                  std::uint64_t count) {
    // One more than count, because the point's own row may take a place. Saturation keeps the
    // largest count from wrapping to a search for 0 entries.
    search::NeighborList<T> list = query(index, ctx, point, saturating_add(count, 1));
    std::size_t w = 0;
    for (std::size_t i = 0; i < list.size() && w < count; ++i)
        if (list[i].index != point) list[w++] = list[i];
    list.resize(w);
    return list;
}

// distance(row v, row u) widened, v's row read first.
template <class T>
double pair_distance(const Context<T>& ctx, std::uint64_t v, std::uint64_t u) {
    const std::span<const T> a = api::row(ctx.data, static_cast<std::size_t>(v));
    const std::span<const T> b = api::row(ctx.data, static_cast<std::size_t>(u));
    return static_cast<double>(ctx.distance->distance(a, b));
}

// The first `count` distances of the point's list.
template <class T>
std::vector<T> distances(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count) {
    const search::NeighborList<T> list = query(index, ctx, point, count);
    // Cuts a list longer than count and accepts a shorter one, so the kernels may receive fewer
    // than count distances.
    const std::size_t m = count < list.size() ? static_cast<std::size_t>(count) : list.size();
    std::vector<T> d(m);
    for (std::size_t i = 0; i < m; ++i) d[i] = list[i].distance;
    return d;
}

}  // namespace

// Exact, case-sensitive scan over the accepted spellings, which is why the caller must lower-case
// the name first.
api::Result<IdEstimator> parse_id_estimator(std::string_view name) {
    struct Name {
        std::string_view text;
        IdEstimator value;
    };
    // Several spellings may map to one value. The error text below is written out by hand, so a
    // new canonical name has to be added there as well.
    static constexpr Name names[] = {
        {"hill", IdEstimator::Hill},         {"hill_id", IdEstimator::Hill},
        {"agg_hill", IdEstimator::AggHill},  {"aggregated_hill", IdEstimator::AggHill},
        {"mom", IdEstimator::Mom},           {"method_of_moments", IdEstimator::Mom},
        {"lmoments", IdEstimator::Lmoments}, {"lmoments_estimator", IdEstimator::Lmoments},
        {"pwm", IdEstimator::Pwm},           {"probability_weighted_moments", IdEstimator::Pwm},
        {"pwm2", IdEstimator::Pwm2},         {"probability_weighted_moments_2", IdEstimator::Pwm2},
        {"rv", IdEstimator::Rv},             {"regularly_varying", IdEstimator::Rv},
        {"ged", IdEstimator::Ged},           {"generalized_expansion_dimension", IdEstimator::Ged},
        {"tightlid", IdEstimator::TightLid}, {"tight_lid", IdEstimator::TightLid},
        {"alid", IdEstimator::Alid},         {"zipf", IdEstimator::Zipf},
        {"zipf_id", IdEstimator::Zipf},      {"rabid", IdEstimator::Rabid},
        {"abid", IdEstimator::Abid},
    };
    for (const Name& n : names)
        if (n.text == name) return n.value;
    return api::Error::value("unknown ID estimator '" + std::string(name) +
                             "', valid values are: hill, agg_hill, mom, lmoments, pwm, pwm2, rv, ged, tightlid, "
                             "alid, zipf, rabid, abid");
}

// s holds squared cosines over unordered pairs, so s + s covers both orders and the added m stands
// for each neighbour paired with itself, whose squared cosine is 1. For m = 3 and s = 1.5 the
// value is 9 / (3 + 3) = 1.5.
double abid_value(const AngleSums& a) noexcept {
    if (a.m == 0 || a.s == 0) return kNaN;
    const double m = static_cast<double>(a.m);
    return (m * m) / ((a.s + a.s) + m);
}

// Leaves out the self-pairs that abid_value adds, so the value is larger: m = 3 and s = 1.5 gives
// 9 / 3 = 3. Here s == 0 would also divide by zero.
double rabid_value(const AngleSums& a) noexcept {
    if (a.m == 0 || a.s == 0) return kNaN;
    const double m = static_cast<double>(a.m);
    return (m * m) / (a.s + a.s);
}

// Pools log ratios from the point's own list, measured against its radius c, with those from its
// neighbours' lists, measured against smaller radii, and returns the negative inverse mean. It
// runs one further search for each neighbour strictly inside c, so the cost grows with count
// searches per point.
template <class T>
double alid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count) {
    const search::NeighborList<T> list = query(index, ctx, point, count);
    if (list.empty()) return kNaN;
    const double c = static_cast<double>(list.back().distance);
    if (!positive_finite(c)) return kNaN;
    double sum = 0, terms = 0;
    for (const auto& p : list) {
        const double d = static_cast<double>(p.distance);
        if (!positive_finite(d) || p.index == point) continue;
        sum += log_ratio(d, c);
        terms += 1;
        // Under the triangle inequality a ball of radius c - d around the neighbour stays inside
        // the point's ball of radius c. With c = 4 and d = 1, only entries up to distance 3 are
        // used. A neighbour at d = c has no such ball but has already been counted as a term.
        const double r = c - d;
        if (!(r > 0)) continue;
        for (const auto& q : query(index, ctx, static_cast<std::size_t>(p.index), count)) {
            const double g = static_cast<double>(q.distance);
            // Only the neighbour's own row is left out; the original point may appear in this list
            // and then counts like the others.
            if (!positive_finite(g) || g > r || q.index == p.index) continue;
            sum += log_ratio(g, r);
            terms += 1;
        }
    }
    if (terms == 0 || sum == 0) return kNaN;
    return -terms / sum;
}

// Combines each neighbour's own distance with terms from pairs of neighbours, all relative to the
// radius w of the kept list. Fewer than two neighbours or a zero radius gives NaN.
template <class T>
double tightlid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count) {
    if (count < 2) return kNaN;
    const search::NeighborList<T> kept = kept_list(index, ctx, point, count);
    if (kept.size() < 2) return kNaN;
    const double w = static_cast<double>(kept.back().distance);
    if (!(w > 0)) return kNaN;
    const double w2 = w * w;
    double sum = 0;
    std::uint64_t terms = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const double a = static_cast<double>(kept[i].distance);
        // Neighbours on the radius itself are skipped, since w2 - a2 would be 0 and s would divide
        // by it.
        if (!(0 < a && a < w)) continue;
        const double a2 = a * a;
        const double e = (w2 - a2) + (w2 - a2);
        // a < w is not enough: the squares of tiny distances can both underflow to 0.
        if (!(e > 0)) continue;
        const double s = 1 / e;
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            const double b = static_cast<double>(kept[j].distance);
            if (!(0 < b && b < w)) continue;
            const double c = pair_distance(ctx, kept[i].index, kept[j].index);
            if (!(c > 0)) continue;
            const double b2 = b * b, c2 = c * c;
            const double A = (a2 + c2) - b2;
            // h is the positive root of (w2 - a2) h^2 + A h - c2 = 0, computed with e = 2 (w2 -
            // a2) and s = 1 / e. Only its logarithm is used, so a root rounded to 0 or below is
            // skipped.
            const double h = s * (std::sqrt(e * (c2 + c2) + A * A) - A);
            if (!(h > 0)) continue;
            // By the parallelogram law this is the squared distance from neighbour i to neighbour
            // j mirrored through the point, in Euclidean space. For a = 3, b = 4, c = 5 it is 18 +
            // 32 - 25 = 25. f then repeats the formula for h with q in place of c2.
            const double q = ((a2 + a2) + (b2 + b2)) - c2;
            const double B = (a2 + q) - b2;
            const double f = s * (std::sqrt(e * (q + q) + B * B) - B);
            if (!(f > 0)) continue;
            const double t = std::log(h) + std::log(f);
            sum += t + t;
            terms += 2;
        }
        sum += std::log(a2 / w2);
        terms += 1;
    }
    // Without a negative sum there is no usable ratio. If all kept distances equal w, no term is
    // added, the sum stays 0 and the result is 1 rather than NaN.
    if (sum < 0) return -static_cast<double>(terms) / sum;
    return 1;
}

// Sums squared cosines of the angles at the point between pairs of its neighbours, found from the
// three distances alone by the law of cosines, so no coordinates are needed here.
template <class T>
AngleSums abid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count) {
    const search::NeighborList<T> kept = kept_list(index, ctx, point, count);
    AngleSums out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const double a = static_cast<double>(kept[i].distance);
        if (!(a > 0)) continue;
        // Counted before the pair loop, so a neighbour enters m even if none of its pairs
        // contributes. Duplicates of the point have no direction and are not counted.
        out.m += 1;
        const double a2 = a * a;
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            const double b = static_cast<double>(kept[j].distance);
            if (!(b > 0)) continue;
            const double c = pair_distance(ctx, kept[i].index, kept[j].index);
            if (!(c > 0)) continue;
            const double b2 = b * b;
            const double num = (a2 + b2) - c * c;
            // The squared cosine (a2 + b2 - c^2)^2 / (4 a2 b2). Sides 1, 1, 1 give 1 / 4, the
            // square of cos 60 degrees; sides 3, 4, 5 give 0 for the right angle.
            out.s += (num * num) / ((4 * a2) * b2);
        }
    }
    return out;
}

template <class T>
double id_estimate(IdEstimator e, const Index<T>& index, const Context<T>& ctx, std::size_t point,
                   std::uint64_t count) {
    // These four run their own searches, so they are handled before the distance list is fetched.
    // The kernels below see the point's own entry within count, while TightLID and the angle pair
    // drop it and take up to count others.
    switch (e) {
        case IdEstimator::TightLid: return tightlid_estimate(index, ctx, point, count);
        case IdEstimator::Alid: return alid_estimate(index, ctx, point, count);
        case IdEstimator::Rabid: return rabid_value(abid_estimate(index, ctx, point, count));
        case IdEstimator::Abid: return abid_value(abid_estimate(index, ctx, point, count));
        default: break;
    }
    const std::vector<T> d = distances(index, ctx, point, count);
    const std::span<const T> s(d);
    switch (e) {
        case IdEstimator::Hill: return hill_of(s);
        case IdEstimator::AggHill: return agg_hill_of(s);
        case IdEstimator::Mom: return mom_of(s);
        case IdEstimator::Lmoments: return lmoments_of(s);
        case IdEstimator::Pwm: return pwm_of(s);
        case IdEstimator::Pwm2: return pwm2_of(s);
        case IdEstimator::Rv: return rv_of(s);
        case IdEstimator::Ged: return ged_of(s);
        case IdEstimator::Zipf: return zipf_of(s);
        default: break;
    }
    // An enumerator added without a case in either switch ends here as NaN.
    return kNaN;
}

// Makes the templates above linkable from other sources for the types listed below.
#define VN_ID_POINTS(T)                                                                                          \
    template double alid_estimate<T>(const Index<T>&, const Context<T>&, std::size_t, std::uint64_t);           \
    template double tightlid_estimate<T>(const Index<T>&, const Context<T>&, std::size_t, std::uint64_t);       \
    template AngleSums abid_estimate<T>(const Index<T>&, const Context<T>&, std::size_t, std::uint64_t);        \
    template double id_estimate<T>(IdEstimator, const Index<T>&, const Context<T>&, std::size_t, std::uint64_t);
VN_ID_POINTS(float)
VN_ID_POINTS(double)
#undef VN_ID_POINTS

}  // namespace idim
