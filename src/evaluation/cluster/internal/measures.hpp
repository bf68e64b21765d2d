// Internal measures of a labeling of data, each on the groups of
// clusters_by_label and the Euclidean distance.
#pragma once

#include <optional>
#include <vector>

#include "api/interrupt.hpp"
#include "evaluation/cluster/internal/helpers.hpp"

namespace evaluation {

// Grouped input of one call: rows, labels, noise label and its handling.
struct LabeledRows {
    const Rows& rows;
    std::span<const std::int64_t> labels;
    std::optional<std::int64_t> noise_label;
    NoiseHandling handling;
};

struct SilhouetteResult {
    double mean = 0.0;
    double stddev = 0.0;
    std::vector<double> values;
};

// The measures that take `checks` ask it between rows or pairs of groups; a
// measure whose checks answered true returns a meaningless value, which the
// caller drops for checks.error().
SilhouetteResult silhouette(const LabeledRows& in, bool penalize, api::WorkChecks& checks);
SilhouetteResult simplified_silhouette(const LabeledRows& in, bool penalize, api::WorkChecks& checks);
double davies_bouldin(const LabeledRows& in, double p, api::WorkChecks& checks);
double variance_ratio(const LabeledRows& in, bool penalize);
double pbm(const LabeledRows& in, api::WorkChecks& checks);

struct SquaredErrorStats {
    double mean = 0.0, sum_of_squares = 0.0, rmsd = 0.0;
};
SquaredErrorStats squared_error_stats(const LabeledRows& in);

struct RadiusStats {
    double weighted = 0.0, unweighted = 0.0;
};
RadiusStats cluster_radius_stats(const LabeledRows& in);

double c_index(const LabeledRows& in, api::WorkChecks& checks);

struct ConcordanceResult {
    double gamma = 0.0, tau = 0.0;
};
ConcordanceResult concordance(const LabeledRows& in, api::WorkChecks& checks);

struct NeighborConsistency {
    double average = 0.0, full = 0.0;
    std::vector<double> per_element_average, per_element_full;
};
// Fails only when interrupted.
api::Result<NeighborConsistency> neighbor_consistency(const Rows& rows, std::span<const std::int64_t> labels,
                                                      std::uint64_t k);

double dbcv(const Rows& rows, std::span<const std::int64_t> labels, std::optional<std::int64_t> noise_label,
            api::WorkChecks& checks);

}  // namespace evaluation
