/*
 * Tests the log-gamma function, the regularized lower incomplete gamma function, the fitting of a
 * gamma distribution and the text of its errors. Reference tables are compared with a relative
 * tolerance, while special cases and fitted parameters are compared exactly. Failures are returned
 * as results carrying a CoreError, and expect_ok turns such a result into a failed check.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "harness.hpp"
#include "math/gamma.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tolerance scales with the expected value, so an expected 0 would allow no error at all. The
// zeros of ln_gamma at 1 and 2 are therefore tested with an absolute bound.
void expect_relative(double got, double want, double tol) {
    EXPECT_NEAR(got, want, tol * std::fabs(want));
}

}  // namespace

TEST(gamma_ln_gamma_against_scipy) {
    // scipy.special.gammaln
    const struct {
        double x, lgamma;
    } table[] = {
        {0.001, 6.907178885383853}, {0.1, 2.252712651734206},    {0.25, 1.2880225246980774},
        {0.5, 0.5723649429247},     {0.75, 0.20328095143129538}, {1.5, -0.12078223763524526},
        {3.7, 1.428072326665388},   {10.0, 12.801827480081469},  {50.5, 146.51925549072064},
        {171.3, 708.1149470389971}, {1000.0, 5905.220423209181},
    };
    for (const auto& row : table) expect_relative(math::ln_gamma(row.x), row.lgamma, 1e-13);
    EXPECT_NEAR(math::ln_gamma(1.0), 0.0, 1e-15);
    EXPECT_NEAR(math::ln_gamma(2.0), 0.0, 1e-15);
    // Gamma(1/2) is the square root of pi, which gives a reference independent of the table.
    expect_relative(math::ln_gamma(0.5), std::log(std::sqrt(std::numbers::pi)), 1e-15);
    // Below 0.5 the reflection formula is used.
    EXPECT_BITS(math::ln_gamma(0.25),
                (1.1447298858494002 - std::log(std::sin(3.141592653589793 * 0.25))) - math::ln_gamma(0.75));
    EXPECT(std::isnan(math::ln_gamma(-0.5)));
    EXPECT(std::isnan(math::ln_gamma(kNaN)));
}

TEST(gamma_regularized_lower_against_scipy) {
    // scipy.special.gammainc; x < a + 1 takes the series, the rest the continued fraction.
    const struct {
        // For a = 1 the function is 1 - e^-x, so x = 1 gives 0.632 by the series. The next row, x
        // = 2, equals a + 1 and is the first point on the continued fraction side.
        double a, x, p;
    } table[] = {
        {1.0, 1.0, 0.6321205588285577},    {1.0, 2.0, 0.8646647167633873},   {0.5, 0.1, 0.34527915398142317},
        {2.5, 3.0, 0.6937810815867212},    {10.0, 5.0, 0.03182805730620481}, {10.0, 15.0, 0.9301463393005901},
        {100.0, 90.0, 0.15822098918643007}, {3.0, 0.5, 0.014387677966970684}, {0.1, 5.0, 0.9998560610341533},
        {7.5, 7.0, 0.47447087023709095},
    };
    for (const auto& row : table) expect_relative(math::regularized_lower_gamma(row.a, row.x), row.p, 1e-10);
    for (double a : {0.5, 1.0, 3.0}) {
        EXPECT_BITS(math::regularized_lower_gamma(a, 0.0), 0.0);
        EXPECT_BITS(math::regularized_lower_gamma(a, -1.0), 0.0);
    }
    // Both iterations stop after their caps even without convergence.
    const double slow = math::regularized_lower_gamma(1e6, 1e6 - 100.0);
    EXPECT(slow >= 0.0 && slow <= 1.0);
    EXPECT(std::isnan(math::regularized_lower_gamma(kNaN, 1.0)));
    // For a = 40 the method changes at x = 41, so 39 and 41 fall on different sides.
    for (double a : {0.01, 0.5, 2.0, 40.0})
        for (double x : {1e-9, 0.3, 2.0, 39.0, 41.0, 500.0}) {
            const double p = math::regularized_lower_gamma(a, x);
            EXPECT(p >= 0.0 && p <= 1.0);
        }
}

TEST(gamma_fit_and_create) {
    const std::vector<double> four = {1, 2, 3, 4};
    auto fit = math::Gamma::fit(four);
    EXPECT(fit.ok());
    if (fit.ok()) {
        // alpha / beta is the mean, here 2.5, so beta is a rate and not a scale.
        EXPECT_BITS(fit->alpha, 4.260429365453255);
        EXPECT_BITS(fit->beta, 1.7041717461813017);
    }
    const std::vector<double> equal = {2, 2, 2};
    // Equal values have no spread to fit a shape from. The result is alpha = 1 with beta = 1 /
    // mean = 0.5.
    auto flat = math::Gamma::fit(equal);
    EXPECT(flat.ok() && flat->alpha == 1.0 && flat->beta == 0.5);

    struct Bad {
        std::vector<double> values;
        const char* message;
    };
    // Zero is rejected like a negative value, and the texts must match exactly.
    for (const auto& bad : {Bad{{}, "Gamma::fit: data must not be empty"},
                            Bad{{1, 0, 2}, "Gamma::fit: all data values must be positive"},
                            Bad{{1, -3}, "Gamma::fit: all data values must be positive"}}) {
        auto r = math::Gamma::fit(bad.values);
        EXPECT(!r.ok());
        if (!r.ok()) {
            EXPECT(r.error().kind == math::CoreError::Kind::InvalidInput);
            EXPECT_EQ(r.error().message, std::string(bad.message));
        }
    }
    // NaN passes the positivity test.
    EXPECT(math::Gamma::fit(std::vector<double>{1.0, kNaN}).ok());

    auto zero = math::Gamma::create(0.0, 1.0);
    EXPECT(!zero.ok() && zero.error().message == "Gamma::new: alpha and beta must be positive");
    EXPECT(!math::Gamma::create(1.0, -2.0).ok());
    // A NaN parameter is accepted, since an ordered comparison with NaN is false.
    EXPECT(math::Gamma::create(kNaN, 1.0).ok());
    auto made = math::Gamma::create(2.0, 3.0);
    EXPECT(made.ok() && made->alpha == 2.0 && made->beta == 3.0);
}

TEST(gamma_core_error_text) {
    const auto empty = math::Gamma::fit(std::vector<double>{});
    EXPECT_EQ(empty.error().debug_text(), std::string("InvalidInput { message: \"Gamma::fit: data must not be empty\" }"));
    // Passing true selects the form spread over several lines, with a comma after the field.
    EXPECT_EQ(empty.error().debug_text(true),
              std::string("InvalidInput {\n    message: \"Gamma::fit: data must not be empty\",\n}"));
    // Double quotes, backslash, newline and tab are escaped; the apostrophe is left as it is.
    const math::CoreError quoted{math::CoreError::Kind::MathematicalError, "say \"hi\"\\\n\tit's"};
    EXPECT_EQ(quoted.debug_text(), std::string("MathematicalError { message: \"say \\\"hi\\\"\\\\\\n\\tit's\" }"));
    const char* names[] = {"InvalidInput",   "ConversionError", "EmptyData",        "DimensionMismatch",
                           "NumericalError", "NotFitted",       "InvalidParameter", "IndexOutOfBounds",
                           "MathematicalError"};
    // The names follow the numeric order of the enumerators, so reordering Kind breaks this loop.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(std::string(math::core_error_name(static_cast<math::CoreError::Kind>(i))), std::string(names[i]));
    // On failure the check message carries the one-line debug text; on success expect_ok yields
    // the value.
    EXPECT_CHECK_FAILS(math::expect_ok(math::Gamma::fit(std::vector<double>{})),
                       "InvalidInput { message: \"Gamma::fit: data must not be empty\" }");
    EXPECT_EQ(math::expect_ok(math::Gamma::create(1.0, 2.0)).beta, 2.0);
}
