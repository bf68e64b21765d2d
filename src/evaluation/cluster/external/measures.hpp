// Label-comparison measures computed from a contingency table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/interrupt.hpp"
#include "evaluation/cluster/external/contingency_table.hpp"

namespace evaluation {

// Ordered pair counts: (x, y) and (y, x) are two pairs; with self-pairing
// (x, x) counts as well.
struct PairCounts {
    std::uint64_t in_both = 0;
    std::uint64_t in_first = 0;
    std::uint64_t in_second = 0;
    std::uint64_t in_none = 0;
};

struct PairCountingResult {
    PairCounts counts;
    double f1 = 0, precision = 0, recall = 0, fowlkes_mallows = 0, rand_index = 0, adjusted_rand_index = 0,
           jaccard = 0;
    std::uint64_t mirkin = 0;
};

// The measures below walk the table's cells row by row, counting each row's
// cells against `checks`; once they say stop the value returned is
// unfinished (the caller reports the interruption that checks.error() holds).
PairCounts pair_counts(const ContingencyTable& t, api::WorkChecks& checks);
double ari_from_pairs(const PairCounts& p);
PairCountingResult pair_counting(const ContingencyTable& t, api::WorkChecks& checks);

// The sixteen entropy-based values, in the order they are reported.
struct EntropyResult {
    double entropy_first = 0, entropy_second = 0, entropy_joint = 0, mutual_information = 0,
           variation_of_information = 0, expected_mutual_information = 0, conditional_entropy_first = 0,
           conditional_entropy_second = 0, upper_bound_mi = 0, upper_bound_vi = 0, joint_nmi = 0, min_nmi = 0,
           max_nmi = 0, arithmetic_nmi = 0, geometric_nmi = 0, normalized_vi = 0;
};

// Above this many objects the expected mutual information is reported as 0.
inline constexpr std::uint64_t kMaxObjectsForEmi = 10000;

EntropyResult entropy_measures(const ContingencyTable& t, api::WorkChecks& checks);

struct SetMatchingResult {
    double purity = 0, inverse_purity = 0, f_first = 0, f_second = 0;
};
SetMatchingResult set_matching_purity(const ContingencyTable& t, api::WorkChecks& checks);

struct BCubedResult {
    double precision = 0, recall = 0, f1 = 0;
};
BCubedResult bcubed(const ContingencyTable& t, api::WorkChecks& checks);

// Hungarian method with row and column potentials on a square cost matrix of
// s rows (row-major, s * s values); entry i of the result is the column
// matched to row i. The total cost is minimal; ties go to the lowest column.
// The work is cubic in s: `checks` is asked before every column scan, and a
// stopped run returns an unfinished assignment (the caller reports the
// interruption that checks.error() holds).
std::vector<std::size_t> optimal_assignment(const std::vector<double>& cost, std::size_t s, api::WorkChecks& checks);

double maximum_matching_accuracy(const ContingencyTable& t, api::WorkChecks& checks);

struct PairSetsResult {
    double simplified_psi = 0, psi = 0;
};
PairSetsResult pair_sets_index(const ContingencyTable& t, api::WorkChecks& checks);

}  // namespace evaluation
