/*
 * Groups row indices by label, averages groups into centroids, and offers counting on sorted lists
 * plus a sort that can be stopped. clusters_by_label makes the groups, and cluster_centroids reads
 * them against the same rows, keeping one slot per group so that position g means the same group
 * in both. The two counting functions search by halving, so they need a list already in ascending
 * order, which a completed sort_ascending leaves.
 */
#include "evaluation/cluster/internal/helpers.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace evaluation {

api::Result<NoiseHandling> parse_noise_handling(std::string_view lowered) {
    if (lowered == "ignore" || lowered == "ignore_noise") return NoiseHandling::Ignore;
    if (lowered == "singletons" || lowered == "treat_noise_as_singletons") return NoiseHandling::Singletons;
    if (lowered == "merge" || lowered == "merge_noise") return NoiseHandling::Merge;
    return api::Error::value("unknown noise_handling '" + std::string(lowered) +
                             "', valid: ignore, singletons, merge");
}

LabelClusters clusters_by_label(std::span<const std::int64_t> labels, std::optional<std::int64_t> noise_label,
                                NoiseHandling handling) {
    // The ordered map gives ascending labels, and the forward scan gives ascending members. For
    // labels {5, -1, 5, -1} with noise -1, Merge yields {1, 3} and {0, 2}, Singletons yields {1},
    // {3} and {0, 2}, and Ignore yields {0, 2} with ignored = 2.
    std::map<std::int64_t, std::vector<std::size_t>> by_label;
    for (std::size_t i = 0; i < labels.size(); ++i) by_label[labels[i]].push_back(i);
    LabelClusters out;
    out.clusters.reserve(by_label.size());
    for (auto& [label, members] : by_label) {
        // Without a noise label every label is an ordinary cluster and handling has no effect.
        if (!noise_label || label != *noise_label) {
            out.clusters.push_back({std::move(members), false});
        } else if (handling == NoiseHandling::Merge) {
            out.clusters.push_back({std::move(members), true});
        } else if (handling == NoiseHandling::Singletons) {
            for (std::size_t m : members) out.clusters.push_back({{m}, true});
        } else {
            out.ignored += members.size();
        }
    }
    return out;
}

std::vector<double> cluster_centroid(const Rows& rows, std::span<const std::size_t> members) {
    const std::size_t d = rows.n == 0 ? 0 : rows.d;
    std::vector<double> c(d, 0.0);
    for (std::size_t m : members) {
        const double* r = rows.row(m);
        for (std::size_t t = 0; t < d; ++t) c[t] += r[t];
    }
    // members must not be empty: a zero count makes inv infinite, and 0 * inf turns every column
    // into NaN.
    const double inv = 1.0 / static_cast<double>(members.size());
    for (double& v : c) v *= inv;
    return c;
}

std::vector<std::optional<std::vector<double>>> cluster_centroids(const Rows& rows,
                                                                   const std::vector<ClusterMembers>& clusters) {
    std::vector<std::optional<std::vector<double>>> out(clusters.size());
    for (std::size_t g = 0; g < clusters.size(); ++g)
        if (clusters[g].members.size() >= 2 && !clusters[g].is_noise)
            out[g] = cluster_centroid(rows, clusters[g].members);
    return out;
}

void check_rows_match_labels(std::size_t rows, std::size_t labels) {
    if (rows != labels)
        api::fail_check("number of data rows and labels differ: " + std::to_string(rows) + " rows, " +
                            std::to_string(labels) + " labels",
                        __FILE__, __LINE__);
}

std::size_t count_less_than(std::span<const double> sorted, double x) {
    // Ties with x count on neither side: in {1, 2, 2, 5} with x = 2, this gives 1 and
    // count_greater_than gives 4 - 3 = 1.
    return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
}

std::size_t count_greater_than(std::span<const double> sorted, double x) {
    return sorted.size() - static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
}

void sort_ascending(std::vector<double>& v, api::WorkChecks& checks) {
    const auto before = [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); };
    // About 10 ms of sorting a block; a merge pass stops between its merges.
    constexpr std::size_t kBlock = std::size_t{1} << 18;
    const std::size_t n = v.size();
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
        if (checks(kBlock)) return;
        std::sort(v.begin() + lo, v.begin() + std::min(n, lo + kBlock), before);
    }
    // Each pass starts with sorted runs of length run, the last perhaps shorter. A run without a
    // partner waits for a later pass: five blocks merge as 0-1 and 2-3, then 0-3, then 0-4.
    for (std::size_t run = kBlock; run < n; run *= 2) {
        for (std::size_t lo = 0; lo + run < n; lo += 2 * run) {
            const std::size_t hi = std::min(n, lo + 2 * run);
            if (checks(hi - lo)) return;
            std::inplace_merge(v.begin() + lo, v.begin() + lo + run, v.begin() + hi, before);
        }
    }
}

}  // namespace evaluation
