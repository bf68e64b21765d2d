// The external measures that pair the clusters of two labellings one to one:
// maximum matching accuracy and the pair sets index, by an optimal
// assignment of the contingency table (the Hungarian method, in potentials).
#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "api/result.hpp"
#include "api/view.hpp"
#include "evaluation/cluster/external/measures.hpp"

namespace evaluation {

namespace {

// The s x s cost matrix, zeroed in runs that ask `checks` (tens of
// megabytes for thousands of labels); nothing once they say stop.
std::optional<std::vector<double>> square_zeros(std::size_t s, api::WorkChecks& checks) {
    auto m = api::OwnedMatrix<double>::zeros_until(s, s, checks);
    if (!m) return std::nullopt;
    return std::move(m->data);
}

// Sorts sizes ascending: insertion sort for short lists, else std::sort (the
// order of equal sizes is not observable).
void sort_sizes(std::vector<std::uint64_t>& v) {
    if (v.size() <= 20) {
        for (std::size_t i = 1; i < v.size(); ++i)
            for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
    } else {
        std::sort(v.begin(), v.end());
    }
}

}  // namespace

// Finds a minimum-cost pairing of rows and columns, returning the column of each row. Rows enter
// one at a time: each grows a search over columns until a free one is reached, then the pairs
// along that path shift to make room. The cost is cubic in s.
std::vector<std::size_t> optimal_assignment(const std::vector<double>& cost, std::size_t s, api::WorkChecks& checks) {
    std::vector<std::size_t> assignment(s, 0);
    if (s == 0) return assignment;
    const double inf = std::numeric_limits<double>::infinity();
    // Rows and columns count from 1 here, so 0 can mean none: p[j] is the row holding column j,
    // and column 0 holds the row being placed. For rows already placed, u[i] + v[j] never exceeds
    // the cost of (i, j), up to rounding, and equals it on held pairs.
    std::vector<double> u(s + 1, 0.0), v(s + 1, 0.0), minv(s + 1);
    std::vector<std::size_t> p(s + 1, 0), way(s + 1, 0);
    std::vector<char> used(s + 1);
    for (std::size_t i = 1; i <= s; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), inf);
        std::fill(used.begin(), used.end(), 0);
        do {
            // A stopped run returns what it holds; the caller reports the
            // interruption instead.
            if (checks(s)) return assignment;
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            double delta = inf;
            std::size_t j1 = 0;
            const double* row = cost.data() + (i0 - 1) * s;
            for (std::size_t j = 1; j <= s; ++j) {
                if (used[j]) continue;
                const double cur = (row[j - 1] - u[i0]) - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // The strict comparison settles ties on the lowest column.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Costs are finite, so some free column always gives a finite delta.
            VN_CHECK(j1 != 0, "assignment found no free column");
            // Shifting both potentials by delta keeps held pairs tight and makes column j1 tight
            // too. Lowering minv by the same amount spares recomputing it for the columns not yet
            // reached.
            for (std::size_t j = 0; j <= s; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back along way, handing each column the row of the one before it. With costs {1,
        // 2} and {1, 4}, row 1 first takes column 1; placing row 2 moves row 1 to column 2, for a
        // total of 3 instead of 5.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    for (std::size_t j = 1; j <= s; ++j)
        if (p[j] != 0) assignment[p[j] - 1] = j - 1;
    return assignment;
}

double maximum_matching_accuracy(const ContingencyTable& t, api::WorkChecks& checks) {
    const std::size_t r = t.rows, c = t.cols, s = std::max(r, c);
    if (s == 0) return 0.0;
    auto zeroed = square_zeros(s, checks);
    if (!zeroed) return 0.0;
    auto& cost = *zeroed;
    for (std::size_t i = 0; i < r; ++i) {
        if (checks(c)) return 0.0;
        // Counts are negated because the assignment minimises. Padding cells stay 0, so they
        // favour no pairing.
        for (std::size_t j = 0; j < c; ++j) cost[i * s + j] = -static_cast<double>(t.at(i, j));
    }
    const auto assignment = optimal_assignment(cost, s, checks);
    // A stopped assignment is still all zeros, not a pairing, so it must not be scored.
    if (checks.stopped()) return 0.0;
    double matched = 0.0;
    // A row given a padding column has no partner and adds nothing.
    for (std::size_t i = 0; i < r; ++i)
        if (assignment[i] < c) matched += static_cast<double>(t.at(i, assignment[i]));
    const std::uint64_t n = t.total();
    return n == 0 ? 0.0 : matched / static_cast<double>(n);
}

PairSetsResult pair_sets_index(const ContingencyTable& t, api::WorkChecks& checks) {
    PairSetsResult res;
    const std::size_t r = t.rows, c = t.cols;
    // One cluster on each side would make K - 1 zero below and score 0, so it is settled here as
    // perfect agreement.
    if (r == 1 && c == 1) {
        res.simplified_psi = 1.0;
        res.psi = 1.0;
        return res;
    }
    const std::size_t s = std::max(r, c);
    if (s == 0) return res;
    auto zeroed = square_zeros(s, checks);
    if (!zeroed) return res;
    auto& cost = *zeroed;
    for (std::size_t i = 0; i < r; ++i) {
        if (checks(c)) return res;
        for (std::size_t j = 0; j < c; ++j) {
            const std::uint64_t nij = t.at(i, j);
            if (nij > 0)
                cost[i * s + j] =
                    -(static_cast<double>(nij) / static_cast<double>(std::max(t.row_size(i), t.col_size(j))));
        }
    }
    const auto assignment = optimal_assignment(cost, s, checks);
    if (checks.stopped()) return res;
    double S = 0.0;
    for (std::size_t i = 0; i < s; ++i) S = S - cost[i * s + assignment[i]];

    std::vector<std::uint64_t> A(r), B(c);
    for (std::size_t i = 0; i < r; ++i) A[i] = t.row_size(i);
    for (std::size_t j = 0; j < c; ++j) B[j] = t.col_size(j);
    sort_sizes(A);
    sort_sizes(B);
    const double n = static_cast<double>(t.total());
    double E = 0.0;
    // Pairs the sizes by rank; each term equals min(x, y) / n up to rounding. The guards avoid
    // dividing by zero for an empty table or two empty clusters.
    if (t.total() != 0)
        for (std::size_t k = 0; k < std::min(r, c); ++k) {
            const double x = static_cast<double>(A[k]), y = static_cast<double>(B[k]);
            const double m = std::max(x, y);
            if (m > 0) E += ((x * y) / n) / m;
        }
    const double K = static_cast<double>(s);
    // Both scores are clamped at 0, also where the denominator vanishes. For rows {4, 0} and {1,
    // 3}, S = 4/5 + 3/4 = 1.55 and E = 3/8 + 4/8 = 0.875, giving 0.55 here and 0.675 / 1.125 = 0.6
    // below.
    res.simplified_psi = (K - 1.0 <= 0.0 || S < 1.0) ? 0.0 : (S - 1.0) / (K - 1.0);
    res.psi = (S < E || K - E <= 0.0) ? 0.0 : (S - E) / (K - E);
    return res;
}

}  // namespace evaluation
