// The entropy measures of a contingency table: entropies, mutual
// information and its normalised and adjusted forms (the expected mutual
// information of random labellings with the same cluster sizes).
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/cluster/external/measures.hpp"

namespace evaluation {

namespace {

// One is answered exactly, without a call to log. A zero count would give minus infinity, so
// callers pass only sizes of labels that occur, or cells already known to be non-zero.
double ln_count(std::uint64_t x) { return x == 1 ? 0.0 : std::log(static_cast<double>(x)); }

double ratio_or_zero(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// Expected mutual information of random labelings with the table's cluster
// sizes (hypergeometric model), summed cell by cell.
double expected_mutual_information(const ContingencyTable& t, double R, double L, api::WorkChecks& checks) {
    const std::uint64_t n = t.total();
    // The limit bounds both the log-factorial table, which has n + 1 entries, and the sums over k
    // below.
    if (n > kMaxObjectsForEmi) return 0.0;
    std::vector<double> lnfact(n + 1, 0.0);
    // After this loop lnfact[k] is ln(k!); entries 0 and 1 keep the 0 they were created with.
    for (std::uint64_t k = 2; k <= n; ++k) lnfact[k] = lnfact[k - 1] + ln_count(k);
    double emi = 0.0;
    for (std::size_t i = 0; i < t.rows; ++i) {
        if (checks(t.cols)) return emi;
        const std::uint64_t a = t.row_size(i);
        const double ha = L - ln_count(a);
        for (std::size_t j = 0; j < t.cols; ++j) {
            const std::uint64_t b = t.col_size(j);
            const double hb = L - ln_count(b);
            // k runs over the non-zero overlaps that a row of size a and a column of size b can
            // have. With n = 10, a = 7 and b = 6, at least 3 objects must be shared, so k goes
            // from 3 to 6. The comparison comes before the subtraction because a + b - n would
            // wrap when a + b is below n. An overlap of 0 adds nothing to the sum and is left out.
            const std::uint64_t start = std::max<std::uint64_t>(1, a + b > n ? a + b - n : 0);
            const std::uint64_t end = std::min(a, b);
            if (start > end) continue;
            if (checks(end - start + 1)) return emi;
            // Equals ln(n / (a * b)); adding ln k later gives ln(n * k / (a * b)), the logarithm
            // in one term of the mutual information.
            const double ln_nab = (ha + hb) - L;
            // The factorials that do not depend on k are gathered once per cell.
            const double z = ((lnfact[a] + lnfact[b]) + lnfact[n - a]) + lnfact[n - b];
            // Probability of cell count k, straight from the log-factorials.
            auto direct = [&](std::uint64_t k) {
                return std::exp(z - lnfact[n] - lnfact[k] - lnfact[a - k] - lnfact[b - k] - lnfact[n + k - a - b]);
            };
            double p = direct(start);
            emi += p * ((R * static_cast<double>(start)) * (ln_nab + ln_count(start)));
            for (std::uint64_t k = start + 1; k <= end; ++k) {
                // The ratio P(k) / P(k - 1) avoids five table lookups and an exp for each k. With
                // n = 4 and a = b = 2, P(1) = 2/3; for k = 2 the ratio is 1 / (2 * 2), giving P(2)
                // = 1/6. In the divisor n + k is formed before a and b are taken off, so the
                // unsigned value stays at 1 or more for k above start.
                const double num = static_cast<double>(a - k + 1) * static_cast<double>(b - k + 1);
                const double den = static_cast<double>(k) * static_cast<double>(n + k - a - b);
                p = p * (num / den);
                if (p < 0.0) break;
                // Once the probability of a far tail count has underflowed
                // (to 0 or to a subnormal with few significant bits) the
                // recurrence cannot recover it: take it afresh.
                if (p < std::numeric_limits<double>::min()) p = direct(k);
                emi += p * ((R * static_cast<double>(k)) * (ln_nab + ln_count(k)));
            }
        }
    }
    return emi;
}

}  // namespace

EntropyResult entropy_measures(const ContingencyTable& t, api::WorkChecks& checks) {
    EntropyResult e;
    const std::uint64_t n = t.total();
    if (n == 0) return e;
    const double R = 1.0 / static_cast<double>(n);
    const double L = std::log(static_cast<double>(n));
    auto h = [&](std::uint64_t x) { return L - ln_count(x); };
    double h1 = 0.0, h2 = 0.0, h12 = 0.0, mi = 0.0, vi = 0.0;
    // A row exists only for a label that occurs, so its size is at least 1 and its logarithm is
    // finite. The same holds for the columns.
    for (std::size_t i = 0; i < t.rows; ++i) h1 += (R * static_cast<double>(t.row_size(i))) * h(t.row_size(i));
    for (std::size_t j = 0; j < t.cols; ++j) h2 += (R * static_cast<double>(t.col_size(j))) * h(t.col_size(j));
    for (std::size_t i = 0; i < t.rows; ++i) {
        if (checks(t.cols)) return e;
        const double ha = h(t.row_size(i));
        for (std::size_t j = 0; j < t.cols; ++j) {
            const std::uint64_t nij = t.at(i, j);
            // An empty cell has to be skipped: its logarithm is infinite, and 0 times infinity
            // would turn all three sums into NaN.
            if (nij == 0) continue;
            const double p = R * static_cast<double>(nij);
            const double hn = h(nij), hb = h(t.col_size(j));
            h12 += p * hn;
            mi += p * ((ha + hb) - hn);
            // Summed directly as 2 * hn - ha - hb per cell rather than derived from the finished
            // entropies.
            vi += p * ((hn + (hn - ha)) - hb);
        }
    }
    e.entropy_first = h1;
    e.entropy_second = h2;
    e.entropy_joint = h12;
    e.mutual_information = mi;
    e.variation_of_information = vi;
    // A stop in here yields a partial sum, and the fields below are still filled in.
    e.expected_mutual_information = expected_mutual_information(t, R, L, checks);
    e.conditional_entropy_first = h12 - h2;
    e.conditional_entropy_second = h12 - h1;
    e.upper_bound_mi = std::fmin(h1, h2);
    const double lm = ln_count(std::max(t.rows, t.cols));
    // The smaller of ln n and twice the log of the larger label count: 100 objects with 3 and 5
    // labels give min(4.61, 3.22) = 3.22.
    e.upper_bound_vi = std::fmin(L, lm + lm);
    e.joint_nmi = ratio_or_zero(mi, h12);
    // A labeling with a single label has entropy 0, so this value is then 0, even when both
    // labelings are identical.
    e.min_nmi = ratio_or_zero(mi, std::fmin(h1, h2));
    e.max_nmi = ratio_or_zero(mi, std::fmax(h1, h2));
    e.arithmetic_nmi = ratio_or_zero(mi + mi, h1 + h2);
    const double hh = h1 * h2;
    e.geometric_nmi = hh == 0.0 ? 0.0 : mi / std::sqrt(hh);
    e.normalized_vi = ratio_or_zero(vi, h12);
    return e;
}

}  // namespace evaluation
