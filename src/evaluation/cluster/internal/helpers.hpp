// Shared front end of the internal measures: owned row copies, grouping of
// points by label with the three treatments of noise, group centroids and the
// Euclidean distance of two rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/interrupt.hpp"
#include "api/result.hpp"
#include "math/kernels.hpp"

namespace evaluation {

// n rows of d float64 values, row-major, owned.
struct Rows {
    std::vector<double> values;
    std::size_t n = 0;
    std::size_t d = 0;

    const double* row(std::size_t i) const { return values.data() + i * d; }
};

enum class NoiseHandling { Merge, Singletons, Ignore };

// Parses a lower-cased noise-handling name; ValueError
// "unknown noise_handling '{}', valid: ignore, singletons, merge" otherwise.
api::Result<NoiseHandling> parse_noise_handling(std::string_view lowered);

struct ClusterMembers {
    std::vector<std::size_t> members;  // ascending row indices
    bool is_noise = false;
};

struct LabelClusters {
    std::vector<ClusterMembers> clusters;  // ascending label order
    std::size_t ignored = 0;               // noise points dropped by Ignore
};

LabelClusters clusters_by_label(std::span<const std::int64_t> labels, std::optional<std::int64_t> noise_label,
                                NoiseHandling handling);

// Mean of the member rows (sum in member order times the reciprocal count).
std::vector<double> cluster_centroid(const Rows& rows, std::span<const std::size_t> members);

// One entry per group: none for groups of fewer than two members and for
// noise groups.
std::vector<std::optional<std::vector<double>>> cluster_centroids(const Rows& rows,
                                                                   const std::vector<ClusterMembers>& clusters);

inline double squared_distance(const double* a, const double* b, std::size_t d) {
    return math::squared_euclidean_distance<double>(a, b, d);
}
inline double distance(const double* a, const double* b, std::size_t d) {
    return std::sqrt(squared_distance(a, b, d));
}

// Fails the internal assertion reporting both counts when they differ.
void check_rows_match_labels(std::size_t rows, std::size_t labels);

// Entries of an ascending list strictly below / strictly above x.
std::size_t count_less_than(std::span<const double> sorted, double x);
std::size_t count_greater_than(std::span<const double> sorted, double x);

// Sorts ascending with every NaN last (a strict weak order). Lists of all
// pairs can take seconds: the sort runs in blocks, each sorted and then
// merged pairwise, with `checks` asked between steps. Equal values are
// indistinguishable, so the result is the whole sort's; a stopped sort
// leaves v in an unspecified order (the caller reports the interruption).
void sort_ascending(std::vector<double>& v, api::WorkChecks& checks);

}  // namespace evaluation
