// Ranking of outlier scores against known outlier labels, and the measures of
// such a ranking. A higher score means more outlying; points of equal score
// form one tie group that every measure counts as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace evaluation::outlier {

struct RankedPoint {
    double score;
    bool is_outlier;
};

// One tie group: start rank index, size and number of outliers in it.
struct TieGroup {
    std::size_t start;
    std::size_t size;
    std::size_t positives;
};

// Scores descending, NaN after every number, equal scores in input order.
// Lengths that differ fail the internal assertion "scores and labels mismatch".
std::vector<RankedPoint> rank_by_score(std::span<const double> scores, std::span<const std::uint8_t> labels);

// The tie groups of a ranking in rank order.
std::vector<TieGroup> tie_groups(const std::vector<RankedPoint>& ranking);

std::size_t count_outliers(std::span<const std::uint8_t> labels);

struct PrPoint {
    double recall;
    double precision;
};

double auroc(std::span<const double> scores, std::span<const std::uint8_t> labels);
std::vector<PrPoint> pr_curve(std::span<const double> scores, std::span<const std::uint8_t> labels);
double average_precision(std::span<const double> scores, std::span<const std::uint8_t> labels);
double prg_auc(std::span<const double> scores, std::span<const std::uint8_t> labels);
double maximum_f1(std::span<const double> scores, std::span<const std::uint8_t> labels);
double auprc(std::span<const double> scores, std::span<const std::uint8_t> labels);

// Trapezoid area of points (a_j, b_j) taken in the given order.
double trapezoid_area(std::span<const PrPoint> points);

// Precision among the top k, the straddling tie group counted by its share.
// Fails "scores and labels mismatch", then "k out of bounds" for k = 0 or k > n.
double precision_at_k(std::span<const double> scores, std::span<const std::uint8_t> labels, std::uint64_t k);

double dcg(std::span<const double> scores, std::span<const std::uint8_t> labels);
// Sum of the rank discounts 1 / log2(p + 1) for p = 1..m (m >= 1).
double discount_sum(std::uint64_t m);

// Entry-level forms that count the outliers first.
double r_precision(std::span<const double> scores, std::span<const std::uint8_t> labels);
double ndcg(std::span<const double> scores, std::span<const std::uint8_t> labels);

double adjusted_auroc(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_auprgc(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_maximum_f1(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_average_precision(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_auprc(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_r_precision(std::span<const double> scores, std::span<const std::uint8_t> labels);
double adjusted_dcg(std::span<const double> scores, std::span<const std::uint8_t> labels);

}  // namespace evaluation::outlier
