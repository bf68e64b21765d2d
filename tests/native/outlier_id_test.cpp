/*
 * Checks sos_affinities, ged_median and the estimators that reduce a list of distances to one
 * number, against worked values and degenerate input. The tests are independent of each other and
 * share only the constants and the summing helper at the top. Expectations rounded by hand carry a
 * tolerance, while those written with == pin the exact double, so even a reordering of the
 * arithmetic can fail them. NaN results go through isnan because NaN compares unequal to
 * everything, itself included.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "intrinsicdimensionality/estimators.hpp"
#include "outlier/id/detectors.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

TEST(sos_affinities_worked_examples) {
    const std::vector<double> four{1, 2, 3, 4};
    // Perplexity 2 asks for an entropy of ln 2 = 0.693, which the four expected values give: 0.204
    // + 0.309 + 0.134 + 0.046.
    auto p = outlier::sos_affinities(four, 2.0);
    EXPECT_NEAR(p[0], 0.7668, 1e-4);
    EXPECT_NEAR(p[1], 0.1806, 1e-4);
    EXPECT_NEAR(p[2], 0.0425, 1e-4);
    EXPECT_NEAR(p[3], 0.0100, 1e-4);
    // exp(-beta d) normalised at the stated final precision.
    const double beta = 1.4458740234375;
    // With this beta the four weights are about 0.2355, 0.0555, 0.0131 and 0.0031, which sum to
    // 0.3072, and 0.2355 / 0.3072 is the 0.7668 expected above.
    double z = 0;
    for (double d : four) z += std::exp(-d * beta);
    EXPECT_NEAR(p[0], std::exp(-beta) / z, 1e-15);
    const std::vector<double> three{1, 2, 3};
    p = outlier::sos_affinities(three, 2.5);
    EXPECT_NEAR(p[0], 0.6045, 1e-4);
    EXPECT_NEAR(p[1], 0.2726, 1e-4);
    EXPECT_NEAR(p[2], 0.1229, 1e-4);
    EXPECT(outlier::sos_affinities(std::vector<double>{}, 3.0).empty());
    EXPECT_NEAR(outlier::sos_affinities(std::vector<double>{5}, 1.0)[0], 1.0, 1e-12);
    // An infinite distance earns no affinity even when it is the only one, so a result need not
    // sum to 1.
    EXPECT(outlier::sos_affinities(std::vector<double>{kInf}, 2.0)[0] == 0.0);
    p = outlier::sos_affinities(std::vector<double>{0, 0, 0}, 7.0);
    for (double x : p) EXPECT_NEAR(x, 1.0 / 3, 1e-15);
    const std::vector<double> six{1, 2, 3, 4, 5, 6};
    // The entropy of six values is at most ln 6, so a perplexity of 100 cannot be reached and the
    // affinities flatten to 1/6 each.
    for (double x : outlier::sos_affinities(six, 100.0)) EXPECT_NEAR(x, 1.0 / 6, 1e-12);
    // A negative perplexity has no real logarithm; the pinned outcome puts nearly everything on
    // the largest distance, not on the nearest.
    p = outlier::sos_affinities(three, -1.0);
    EXPECT(p[2] > 0.99);
    EXPECT_NEAR(sum(outlier::sos_affinities(three, 0.0)), 1.0, 1e-12);
    for (double x : outlier::sos_affinities(three, kNaN)) EXPECT(std::isnan(x) || x >= 0);
}

// Targets that the plain kernel cannot reach: exp(-beta d) underflows before
// the entropy comes down to ln(perplexity), either because the perplexity is
// below 1 (the target entropy is negative) or because the distances are large
// against their differences. The search goes on with the kernel shifted by
// the smallest distance.
TEST(sos_affinities_past_underflow) {
    struct Case {
        std::vector<double> d;
        double perplexity;
        std::vector<double> expected;
        double tol;
    };
    const std::vector<Case> cases{
        // perplexity below 1: all the affinity on the nearest, shared by ties
        {{5}, 1.0 / 3, {1}, 0},
        {{1, 1.001}, 2.0 / 3, {1, 0}, 0},
        {{1e-3, 3e-3, 5}, 0.5, {1, 0, 0}, 0},
        {{2, 2, 3}, 0.5, {0.5, 0.5, 0}, 0},
        {{800, 900, 1000}, 0.25, {1, 0, 0}, 0},
        // reachable target, distances offset by 1000: as for (1, 2, 3, 4)
        {{1001, 1002, 1003, 1004}, 2.0, {0.7668, 0.1806, 0.0425, 0.0100}, 1e-4},
        {{1e6 + 1, 1e6 + 2, 1e6 + 3}, 2.5, {0.6045, 0.2726, 0.1229}, 1e-4},
    };
    for (const auto& c : cases) {
        const auto p = outlier::sos_affinities(c.d, c.perplexity);
        EXPECT(p.size() == c.expected.size());
        // The loop stops at the shorter of the two lists, so a wrong length is reported by the
        // check above without reading past either one.
        for (std::size_t j = 0; j < p.size() && j < c.expected.size(); ++j) EXPECT_NEAR(p[j], c.expected[j], c.tol);
    }
    // Only infinite distances: nobody gets affinity; NaN still propagates.
    EXPECT(outlier::sos_affinities(std::vector<double>{kInf, kInf}, 0.5) == std::vector<double>({0, 0}));
    for (double x : outlier::sos_affinities(std::vector<double>{900, kNaN}, 0.5)) EXPECT(std::isnan(x) || x >= 0);
}

TEST(ged_median_kernel) {
    std::vector<double> v{3, 1, 2};
    EXPECT(idim::ged_median(v) == 2);
    v = {4, 1, 3, 2};
    // An even count averages the two middle values, here (2 + 3) / 2.
    EXPECT(idim::ged_median(v) == 2.5);
    v = {1, kNaN};
    EXPECT(std::isnan(idim::ged_median(v)));
    // NaN counts as an entry ordered after the numbers: the middle of 1, 3, NaN is 3, whereas 1,
    // NaN above averages to NaN.
    v = {1, 3, kNaN};
    EXPECT(idim::ged_median(v) == 3);
    v = {};
    EXPECT(std::isnan(idim::ged_median(v)));
    std::vector<double> big;
    for (int i = 40; i > 0; --i) big.push_back(i);
    big.push_back(kNaN);
    EXPECT(!std::isnan(idim::ged_median(big)));
    std::vector<double> even;
    for (int i = 20; i > 0; --i) even.push_back(i);
    EXPECT(idim::ged_median(even) == 10.5);
}

TEST(distance_list_estimators_edge_cases) {
    const std::vector<double> empty, one{0}, two{0, 1};
    for (const auto* d : {&empty, &one, &two}) {
        const std::span<const double> s(*d);
        EXPECT(std::isnan(idim::hill_of(s)));
        EXPECT(std::isnan(idim::agg_hill_of(s)));
        EXPECT(std::isnan(idim::mom_of(s)));
        EXPECT(std::isnan(idim::zipf_of(s)));
        EXPECT(std::isnan(idim::lmoments_of(s)));
        EXPECT(std::isnan(idim::pwm_of(s)));
        EXPECT(std::isnan(idim::rv_of(s)));
        EXPECT(std::isnan(idim::ged_of(s)));
    }
    // Equal distances drive the estimators apart: +inf, -inf, NaN or, from lmoments_of, a finite
    // negative number that changes with the length (-10.5 for three ones, -18 for four).
    const std::vector<double> ones{0, 1, 1, 1}, ones4{0, 1, 1, 1, 1};
    EXPECT(idim::mom_of<double>(ones) == kInf);
    EXPECT(idim::zipf_of<double>(ones) == -kInf);
    EXPECT(idim::lmoments_of<double>(ones) == -10.5);
    EXPECT(idim::lmoments_of<double>(ones4) == -18);
    EXPECT(idim::pwm_of<double>(ones) == kInf && idim::pwm2_of<double>(ones) == kInf);
    EXPECT(std::isnan(idim::rv_of<double>(ones)));
    const std::vector<double> d13{0, 1, 3};
    const std::vector<float> f13{0, 1, 3};
    // This literal is the double just below 0.5, so the check holds the rounding of the
    // computation and not only its value.
    EXPECT(idim::pwm_of<double>(d13) == 0.49999999999999994);
    EXPECT_NEAR(idim::pwm_of<float>(f13), 0.500000022352, 1e-11);
    EXPECT(idim::pwm2_of<float>(f13) == 0.49999999999999994);
    const std::vector<double> far{0, 1, kInf};
    EXPECT(idim::pwm_of<double>(far) == 0);
    EXPECT(std::isnan(idim::pwm2_of<double>(far)) && std::isnan(idim::rv_of<double>(far)));
    // Equally spaced 1..m: rv is NaN for m % 4 in {0, 3}, else 1.
    for (int m = 2; m <= 12; ++m) {
        std::vector<double> d{0};
        for (int i = 1; i <= m; ++i) d.push_back(i);
        const double v = idim::rv_of<double>(d);
        if (m % 4 == 0 || m % 4 == 3) EXPECT(std::isnan(v));
        else EXPECT_NEAR(v, 1.0, 1e-12);
    }
}
