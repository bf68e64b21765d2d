/*
 * Checks the score range that make_result reports, and the fixed fields beside it, for empty, NaN
 * and infinite scores.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "outlier/result.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(outlier_observed_range) {
    const struct {
        std::vector<double> scores;
        // NaN is ignored, and without a finite score both ends fall back to 0; one finite score is
        // enough to let an infinite end stand, as in 1 to +inf.
        double lo, hi;
    } table[] = {
        {{}, 0.0, 0.0},
        {{kNaN, 2.0, 1.0}, 1.0, 2.0},
        {{kInf, kInf}, 0.0, 0.0},
        {{1.0, kInf}, 1.0, kInf},
        {{-kInf, 5.0}, -kInf, 5.0},
        {{-kInf, kInf}, 0.0, 0.0},
        {{kNaN, kNaN}, 0.0, 0.0},
    };
    for (const auto& row : table) {
        auto r = outlier::make_result(std::vector<double>(row.scores), "x");
        EXPECT_EQ(r.minimum, row.lo);
        EXPECT_EQ(r.maximum, row.hi);
        EXPECT_EQ(r.baseline, 0.0);
        EXPECT_EQ(r.theoretical_maximum, kInf);
        EXPECT(!r.ascending);
    }
    auto nan_kept = outlier::make_result(std::vector<float>{kNaN, 2.0f}, "x");
    EXPECT(std::isnan(nan_kept.scores[0]));
}
