/*
 * Scores how well a ranking by descending score puts outliers first. rank_by_score sorts the
 * points, tie_groups folds equal scores into groups, and the measures walk those groups from the
 * top with running counts of outliers and points seen. Because a group is handled as a whole, the
 * input order of tied points does not affect a result. The adjusted variants rescale a base
 * measure against a reference level. Nothing is kept between calls, so each measure ranks its
 * input anew.
 */
#include "evaluation/outlier/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "api/result.hpp"

namespace evaluation::outlier {

std::vector<RankedPoint> rank_by_score(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    if (scores.size() != labels.size())
        api::fail_check("scores and labels mismatch: " + std::to_string(scores.size()) + " scores, " +
                            std::to_string(labels.size()) + " labels",
                        __FILE__, __LINE__);
    std::vector<RankedPoint> ranking(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) ranking[i] = {scores[i], labels[i] != 0};
    // Strict weak order: numbers descending (-0.0 equal to +0.0), every NaN
    // after every number and all NaNs equivalent; the stable sort keeps input
    // order among equivalent entries.
    std::stable_sort(ranking.begin(), ranking.end(), [](const RankedPoint& a, const RankedPoint& b) {
        return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
    });
    return ranking;
}

// Needs the order of rank_by_score, since it joins neighbouring entries alone. The groups cover
// the ranking without gaps: scores 0.9, 0.5, 0.5, NaN with outliers first and third give {0, 1,
// 1}, {1, 2, 1}, {3, 1, 0} as start, size, positives.
std::vector<TieGroup> tie_groups(const std::vector<RankedPoint>& ranking) {
    std::vector<TieGroup> groups;
    const std::size_t n = ranking.size();
    std::size_t s = 0;
    while (s < n) {
        const double x = ranking[s].score;
        const bool nan = std::isnan(x);
        std::size_t e = s + 1;
        std::size_t positives = ranking[s].is_outlier ? 1 : 0;
        // NaN never equals itself, so without the separate test each NaN would form its own group.
        while (e < n && (nan ? std::isnan(ranking[e].score) : ranking[e].score == x)) {
            positives += ranking[e].is_outlier ? 1 : 0;
            ++e;
        }
        groups.push_back({s, e - s, positives});
        s = e;
    }
    return groups;
}

std::size_t count_outliers(std::span<const std::uint8_t> labels) {
    std::size_t p = 0;
    for (auto b : labels) p += b != 0;
    return p;
}

namespace {

std::size_t positives_of(const std::vector<TieGroup>& groups) {
    std::size_t p = 0;
    for (const auto& g : groups) p += g.positives;
    return p;
}

double to_d(std::uint64_t x) { return static_cast<double>(x); }

// Ranks start at 1: rank 1 gives 1 and rank 3 gives 0.5, while rank 0 would divide by log2(1) = 0.
double discount(std::uint64_t rank) { return 1.0 / std::log2(to_d(rank) + 1.0); }

}  // namespace

// Counts the outlier/inlier pairs in which the outlier scores higher, a tied pair as half, and
// divides by the number of pairs. For 0.9 outlier, 0.5 inlier, 0.5 outlier, 0.1 inlier the groups
// add 0, 1.5 and 2, so the result is 3.5 / 4 = 0.875.
double auroc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto ranking = rank_by_score(scores, labels);
    const std::size_t n = ranking.size();
    if (n == 0) return 0.0;
    const auto groups = tie_groups(ranking);
    const std::size_t P = positives_of(groups);
    // With a single class there are no pairs and the divisor would be 0.
    if (P == 0 || P == n) return 0.5;
    double S = 0.0;
    std::size_t tp = 0;
    for (const auto& g : groups) {
        const double t = to_d(tp), u = to_d(g.size - g.positives), i = to_d(g.positives);
        S = S + (t * u + (u * i) * 0.5);
        // Updated after use, so t holds just the outliers ranked strictly above the group.
        tp += g.positives;
    }
    return S / (to_d(P) * to_d(n - P));
}

// Adds one point per tie group, as no threshold can split equal scores. The four points of the
// auroc example give (0, 1), (0.5, 1), (1, 2/3), (1, 0.5).
std::vector<PrPoint> pr_curve(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto ranking = rank_by_score(scores, labels);
    if (ranking.empty()) return {{0.0, 1.0}};
    const auto groups = tie_groups(ranking);
    const std::size_t P = positives_of(groups);
    // Recall would be 0 / 0 without outliers; this flat curve has area 0.
    if (P == 0) return {{0.0, 0.0}, {1.0, 0.0}};
    std::vector<PrPoint> curve;
    curve.reserve(groups.size() + 1);
    curve.push_back({0.0, 1.0});
    std::size_t tp = 0, seen = 0;
    for (const auto& g : groups) {
        tp += g.positives;
        seen += g.size;
        curve.push_back({to_d(tp) / to_d(P), to_d(tp) / to_d(seen)});
    }
    return curve;
}

// Steps at constant recall add nothing, and fewer than two points give 0.
double trapezoid_area(std::span<const PrPoint> points) {
    double area = 0.0;
    for (std::size_t j = 1; j < points.size(); ++j)
        area += ((points[j].recall - points[j - 1].recall) * (points[j - 1].precision + points[j].precision)) * 0.5;
    return area;
}

double auprc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto curve = pr_curve(scores, labels);
    return trapezoid_area(curve);
}

// Averages over the possible orders within each tie instead of picking one. A top group of two
// with one outlier, P = 1, gives 0.5 * 1 + 0.5 * 1/2 = 0.75, the mean of the outlier being first
// or second.
double average_precision(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto ranking = rank_by_score(scores, labels);
    const auto groups = tie_groups(ranking);
    const std::size_t P = positives_of(groups);
    if (P == 0) return 0.0;
    const double inv_p = 1.0 / to_d(P);
    double A = 0.0;
    std::size_t tp = 0, seen = 0;
    for (const auto& g : groups) {
        if (g.positives > 0) {
            const double i = to_d(g.positives), c = to_d(g.size), t = to_d(tp), sn = to_d(seen);
            const double f = inv_p * (i / c);
            // A single entry needs its own branch because c - 1 would be 0 in the general formula.
            if (g.size == 1) {
                A = A + ((t + 1.0) / (sn + 1.0)) * f;
            } else {
                for (std::size_t j = 1; j <= g.size; ++j) {
                    const double fj = to_d(j);
                    // If the entry at position j is an outlier, the j - 1 entries before it hold
                    // (i - 1)(j - 1) / (c - 1) of the group's other outliers on average.
                    A = A + f * (((t + 1.0) + ((i - 1.0) * (fj - 1.0)) / (c - 1.0)) / (sn + fj));
                }
            }
        }
        tp += g.positives;
        seen += g.size;
    }
    return A;
}

// Takes the area under the curve after mapping recall and precision to odds: (0.5, 0.75) becomes
// (1, 3). The area is therefore not bounded by 1.
double prg_auc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto curve = pr_curve(scores, labels);
    std::vector<PrPoint> pairs;
    for (const auto& pt : curve) {
        const double r = pt.recall, p = pt.precision;
        // A value of 1 has no finite odds, which drops the curve's start at precision 1 and its
        // end at recall 1.
        if (r < 0.0 || p < 0.0 || r >= 1.0 || p >= 1.0) continue;
        const double x = r / (1.0 - r), y = p / (1.0 - p);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        pairs.push_back({x, y});
    }
    if (pairs.size() < 2) return 0.0;
    return trapezoid_area(pairs);
}

// Tries a cut after each tie group. In the auroc example the cuts give 2/3, 0.8 and 2/3, so the
// result is 0.8.
double maximum_f1(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto ranking = rank_by_score(scores, labels);
    const auto groups = tie_groups(ranking);
    const std::size_t P = positives_of(groups);
    if (P == 0) return 0.0;
    double best = 0.0;
    std::size_t tp = 0, seen = 0;
    for (const auto& g : groups) {
        tp += g.positives;
        seen += g.size;
        const double precision = to_d(tp) / to_d(seen);
        // Before the first outlier precision and recall are both 0, and f1 would be 0 / 0.
        if (precision > 0.0) {
            const double recall = to_d(tp) / to_d(P);
            if (recall > 0.0) {
                const double f1 = (recall * (precision + precision)) / (precision + recall);
                if (f1 > best) best = f1;
            }
        }
    }
    return best;
}

double precision_at_k(std::span<const double> scores, std::span<const std::uint8_t> labels, std::uint64_t k) {
    if (scores.size() != labels.size())
        api::fail_check("scores and labels mismatch: " + std::to_string(scores.size()) + " scores, " +
                            std::to_string(labels.size()) + " labels",
                        __FILE__, __LINE__);
    const std::size_t n = scores.size();
    // k - 1 is unsigned, so k = 0 wraps to the largest value and one comparison admits just 1 to
    // n.
    VN_CHECK(!(k - 1 >= n), "k out of bounds");
    const auto groups = tie_groups(rank_by_score(scores, labels));
    double S = 0.0;
    std::uint64_t before = 0;
    for (const auto& g : groups) {
        // The group that reaches k counts in proportion to the places it fills. With one outlier
        // on top, then a tied pair holding one outlier, k = 2 gives (1 + 1 * 1/2) / 2 = 0.75.
        if (before + g.size >= k)
            return (S + (to_d(k - before) * to_d(g.positives)) / to_d(g.size)) / to_d(k);
        S = S + to_d(g.positives);
        before += g.size;
    }
    // Not reached for an accepted k, because the group sizes add up to n.
    VN_CHECK(false, "k out of bounds");
    return 0.0;
}

// The DCG of m outliers in the first m ranks. m must be at least 1, since discount(0) is infinite;
// callers check this first.
double discount_sum(std::uint64_t m) {
    // Adding to -0.0 leaves any value unchanged, signed zero included. dcg adds up a group in this
    // same order, last rank at the end, so equal rank ranges give identical sums.
    double u = -0.0;
    for (std::uint64_t p = 1; p < m; ++p) u += discount(p);
    return discount(m) + u;
}

// Each outlier in a tie earns the mean discount of the ranks the tie spans: one outlier tied over
// ranks 2 and 3 earns (0.631 + 0.5) / 2, about 0.565.
double dcg(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const auto groups = tie_groups(rank_by_score(scores, labels));
    double D = 0.0;
    for (const auto& g : groups) {
        if (g.positives == 0) continue;
        // start counts from 0 and ranks from 1; last is inclusive.
        const std::uint64_t first = g.start + 1, last = g.start + g.size;
        double s = -0.0;
        for (std::uint64_t p = first; p < last; ++p) s += discount(p);
        const double e = discount(last) + s;
        D = D + (e / to_d(g.size)) * to_d(g.positives);
    }
    return D;
}

double r_precision(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    // Without outliers k would be 0, which precision_at_k rejects.
    if (labels.empty() || P == 0) return 0.0;
    return precision_at_k(scores, labels, P);
}

double ndcg(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    if (labels.empty() || P == 0) return 0.0;
    const double ideal = discount_sum(P);
    if (!(ideal > 0.0)) return 0.0;
    double r = dcg(scores, labels) / ideal;
    // Rounding may push the ratio slightly past its range, so it is clamped.
    if (r < 0.0) r = 0.0;
    if (r > 1.0) r = 1.0;
    return r;
}

namespace {

// Maps the outlier share to 0 and keeps 1 at 1: v = 0.8 with P = 2, n = 4 gives 0.3 / 0.5 = 0.6.
// Values below the share turn negative, and a share of 1 returns 0 instead of dividing by 0.
double pi_scheme(double v, std::size_t P, std::size_t n) {
    const double pi = to_d(P) / to_d(n);
    if (pi >= 1.0) return 0.0;
    return (v - pi) / (1.0 - pi);
}

}  // namespace

// Maps 0.5 to 0, 1 to 1 and 0 to -1, so single-class input gives 0.
double adjusted_auroc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const double x = auroc(scores, labels);
    return (x + x) - 1.0;
}

double adjusted_auprgc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const double d = prg_auc(scores, labels) - 0.5;
    return d + d;
}

double adjusted_maximum_f1(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    return pi_scheme(maximum_f1(scores, labels), P, scores.size());
}

double adjusted_average_precision(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    return pi_scheme(average_precision(scores, labels), P, scores.size());
}

double adjusted_auprc(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    return pi_scheme(auprc(scores, labels), P, scores.size());
}

double adjusted_r_precision(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t P = count_outliers(labels);
    double v = 0.0;
    if (!labels.empty() && P > 0) v = precision_at_k(scores, labels, P);
    const double pi = labels.empty() ? 0.0 / to_d(scores.size()) : to_d(P) / to_d(scores.size());
    if (pi >= 1.0) return 0.0;
    return (v - pi) / (1.0 - pi);
}

double adjusted_dcg(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t n = scores.size();
    const std::size_t P = count_outliers(labels);
    double o = 0.0, E = 0.0;
    if (!labels.empty()) {
        o = ndcg(scores, labels);
        if (n > 0 && P > 0) {
            const double h = discount_sum(P);
            if (h > 0.0) {
                // The ndcg expected from a random order, in which each rank holds an outlier with
                // chance P / n. For P = 1, n = 2 this is 0.5 * 1.631 / 1, about 0.815.
                E = ((to_d(P) / to_d(n)) * discount_sum(n)) / h;
                // Reached when every point is an outlier, where 1 - E would be 0.
                if (E >= 1.0) return 0.0;
            }
        }
    }
    // Without outliers o and E are both 0, and so is the result.
    return std::fmin((o - E) / (1.0 - E), 1.0);
}

}  // namespace evaluation::outlier
