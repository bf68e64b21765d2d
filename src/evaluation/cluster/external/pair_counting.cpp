// The pair-counting measures of a contingency table: the four pair counts,
// and the Rand, adjusted Rand, Jaccard, Fowlkes-Mallows and related
// indexes from them.
#include <cmath>

#include "evaluation/cluster/external/measures.hpp"

namespace evaluation {

namespace {

// Ordered pairs within one group of a objects. A broken group counts as a separate singletons, so
// only its self-pairs can remain. For a = 3 the result is 9 with self-pairing and 6 without; when
// broken, it is 3 and 0.
std::uint64_t group_pairs(std::uint64_t a, bool broken, bool self_pairing) {
    if (broken) return self_pairing ? a : 0;
    if (self_pairing) return a * a;
    return a == 0 ? 0 : a * (a - 1);
}

// Clamps at 0, since an unsigned difference would wrap to a huge count.
std::uint64_t minus_or_zero(std::uint64_t x, std::uint64_t y) { return x > y ? x - y : 0; }

double ratio_or_zero(std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

PairCounts pair_counts(const ContingencyTable& t, api::WorkChecks& checks) {
    const std::size_t r = t.rows, c = t.cols;
    const bool brk = t.break_noise_clusters, self = t.self_pairing;
    std::uint64_t pairs_first = 0, pairs_second = 0, both = 0;
    // Sizes come from the repeated totals in column c + 1, and for the second labeling from row r
    // + 1. The noise flags matter only when the table asks for noise clusters to be broken.
    for (std::size_t i = 0; i < r; ++i) pairs_first += group_pairs(t.at(i, c + 1), brk && t.row_noise[i], self);
    for (std::size_t j = 0; j < c; ++j) pairs_second += group_pairs(t.at(r + 1, j), brk && t.col_noise[j], self);
    for (std::size_t i = 0; i < r; ++i) {
        // A stop gives four zero counts, from which pair_counting derives zeros for its ratios.
        if (checks(c)) return {};
        // A cell is broken if either side is noise, because a pair separated in one labeling
        // cannot be together in both.
        for (std::size_t j = 0; j < c; ++j)
            both += group_pairs(t.at(i, j), brk && (t.row_noise[i] || t.col_noise[j]), self);
    }
    const std::uint64_t n = t.total();
    const std::uint64_t total = self ? n * n : (n == 0 ? 0 : n * (n - 1));
    PairCounts p;
    p.in_both = both;
    p.in_first = minus_or_zero(pairs_first, both);
    p.in_second = minus_or_zero(pairs_second, both);
    // The remainder of all ordered pairs. Labels 0,0,1 against 0,1,1 without self-pairing give 2
    // pairs in each labeling, none shared and 6 in total, hence counts 0, 2, 2 and 2.
    p.in_none = minus_or_zero(total, both + p.in_first + p.in_second);
    return p;
}

double ari_from_pairs(const PairCounts& p) {
    const std::uint64_t a = p.in_both, b = p.in_first, c = p.in_second, d = p.in_none;
    const std::uint64_t t = a + b + c + d;
    if (t == 0) return 0.0;
    const double s = std::sqrt(static_cast<double>(t));
    // This is (a + b) * (a + c) / t, divided by the root of t in two steps to keep the
    // intermediate product smaller. Counts 0, 2, 2, 2 give 4/6, a denominator of 2 - 4/6, and an
    // index of -0.5.
    const double expected = static_cast<double>(a + b) / s * static_cast<double>(a + c) / s;
    const double denominator = static_cast<double>(b + c) / 2.0 + static_cast<double>(a) - expected;
    // Reached, for example, when both labelings consist of singletons and self-pairs are not
    // counted: a, b and c are then 0.
    if (denominator == 0.0) return 0.0;
    return (static_cast<double>(a) - expected) / denominator;
}

PairCountingResult pair_counting(const ContingencyTable& t, api::WorkChecks& checks) {
    PairCountingResult r;
    r.counts = pair_counts(t, checks);
    const std::uint64_t a = r.counts.in_both, b = r.counts.in_first, c = r.counts.in_second, d = r.counts.in_none;
    const double fa = static_cast<double>(a);
    const double f1_den = ((fa + fa) + static_cast<double>(b)) + static_cast<double>(c);
    r.f1 = f1_den == 0.0 ? 0.0 : (fa + fa) / f1_den;
    // The first labeling acts as the reference: precision divides by the pairs of the second
    // labeling (a + c), recall by those of the first (a + b).
    r.precision = ratio_or_zero(a, a + c);
    r.recall = ratio_or_zero(a, a + b);
    r.fowlkes_mallows = std::sqrt(r.precision * r.recall);
    r.rand_index = ratio_or_zero(a + d, a + b + c + d);
    r.adjusted_rand_index = ari_from_pairs(r.counts);
    r.jaccard = ratio_or_zero(a, a + b + c);
    r.mirkin = b + c;
    return r;
}

}  // namespace evaluation
