// The set-matching measures of a contingency table: purity and inverse
// purity, the F-measures, and BCubed precision, recall and F.
#include <cmath>

#include "evaluation/cluster/external/measures.hpp"

namespace evaluation {

namespace {

// 2 n_ij / (a_i + b_j).
double f_measure(std::uint64_t nij, std::uint64_t a, std::uint64_t b) {
    // The harmonic mean of nij / a and nij / b: 3 shared objects of groups sized 4 and 6 give 6 /
    // 10 = 0.6. The caller must rule out a + b = 0.
    const double x = static_cast<double>(nij);
    return (x + x) / static_cast<double>(a + b);
}

}  // namespace

SetMatchingResult set_matching_purity(const ContingencyTable& t, api::WorkChecks& checks) {
    SetMatchingResult s;
    const std::uint64_t n = t.total();
    if (n == 0) return s;
    double purity = 0.0, inverse = 0.0, f_first = 0.0, f_second = 0.0;
    for (std::size_t i = 0; i < t.rows; ++i) {
        // The sums live in locals until both passes are done, so a stopped run returns zeros and
        // not half a measure.
        if (checks(t.cols)) return s;
        const std::uint64_t a = t.row_size(i);
        double m = 0.0, f = 0.0;
        for (std::size_t j = 0; j < t.cols; ++j) {
            const std::uint64_t b = t.col_size(j);
            // Purity credits each row with its largest cell, and the second pass does the same for
            // columns. Rows {3, 2} and {0, 1} give purity (3 + 1) / 6 and inverse purity (3 + 2) /
            // 6.
            m = std::fmax(m, static_cast<double>(t.at(i, j)));
            if (a + b != 0) f = std::fmax(f, f_measure(t.at(i, j), a, b));
        }
        purity += m;
        // The best F of a row is weighted by the row's size; the division by n at the end makes
        // this an average over objects.
        f_first += static_cast<double>(a) * f;
    }
    for (std::size_t j = 0; j < t.cols; ++j) {
        if (checks(t.rows)) return s;
        const std::uint64_t b = t.col_size(j);
        double m = 0.0, f = 0.0;
        for (std::size_t i = 0; i < t.rows; ++i) {
            const std::uint64_t a = t.row_size(i);
            m = std::fmax(m, static_cast<double>(t.at(i, j)));
            if (a + b != 0) f = std::fmax(f, f_measure(t.at(i, j), a, b));
        }
        inverse += m;
        f_second += static_cast<double>(b) * f;
    }
    const double fn = static_cast<double>(n);
    s.purity = purity / fn;
    s.inverse_purity = inverse / fn;
    s.f_first = f_first / fn;
    s.f_second = f_second / fn;
    return s;
}

BCubedResult bcubed(const ContingencyTable& t, api::WorkChecks& checks) {
    BCubedResult r;
    // Without self-pairing an object is not its own companion, so one is taken off each cell, row
    // and column size.
    const std::uint64_t z = t.self_pairing ? 0 : 1;
    double precision_sum = 0.0, recall_sum = 0.0;
    for (std::size_t i = 0; i < t.rows; ++i) {
        if (checks(t.cols)) return r;
        for (std::size_t j = 0; j < t.cols; ++j) {
            const std::uint64_t nij = t.at(i, j);
            // Besides skipping cells that add nothing, this protects the arithmetic below: row and
            // column sizes are at least nij, so once nij exceeds z no subtraction wraps and no
            // divisor is 0.
            if (nij <= z) continue;
            // Each of the nij objects has nij - z companions in the cell. With nij = 3, a column
            // of 5, a row of 4 and z = 1, w is 6, adding 6/4 to the precision sum and 6/3 to the
            // recall sum.
            const double w = static_cast<double>(nij) * static_cast<double>(nij - z);
            precision_sum += w / static_cast<double>(t.col_size(j) - z);
            recall_sum += w / static_cast<double>(t.row_size(i) - z);
        }
    }
    const std::uint64_t n = t.total();
    if (n != 0) {
        // Divides by all objects, so those in skipped cells count as 0.
        r.precision = precision_sum / static_cast<double>(n);
        r.recall = recall_sum / static_cast<double>(n);
    }
    const double den = r.precision + r.recall;
    r.f1 = den == 0.0 ? 0.0 : ((r.precision + r.precision) * r.recall) / den;
    return r;
}

}  // namespace evaluation
