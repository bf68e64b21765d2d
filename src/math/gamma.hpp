// The gamma function and the gamma distribution in double precision, with
// a fixed operation order so that results are reproducible bit for bit.
#pragma once

#include <span>
#include <string>

#include "math/check.hpp"
#include "math/result.hpp"

namespace math {

// Natural logarithm of the gamma function, for x > 0: the Lanczos
// approximation with g = 7 and nine coefficients, with the reflection
// ln(pi) - ln(sin(pi x)) - ln_gamma(1 - x) below 0.5. Out-of-domain
// arguments give what the formulas give (x = -0.5 gives NaN). Never fails.
double ln_gamma(double x) noexcept;

// P(a, x), the regularised lower incomplete gamma function, for a > 0: 0 for
// x <= 0; the power series (at most 299 terms after the first, relative
// tolerance 1e-12) when x < a + 1; otherwise 1 minus the continued fraction
// of the upper function by the modified Lentz method (at most 300 steps).
// The result is clamped to [0, 1] before the final subtraction. Never fails.
double regularized_lower_gamma(double a, double x) noexcept;

// The module's error enumeration for the numeric helpers.
struct CoreError {
    enum class Kind : unsigned char {
        InvalidInput,
        ConversionError,
        EmptyData,
        DimensionMismatch,
        NumericalError,
        NotFitted,
        InvalidParameter,
        IndexOutOfBounds,
        MathematicalError,
    };

    Kind kind = Kind::InvalidInput;
    std::string message;

    static CoreError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }

    // `Name { message: "text" }`; the alternate form puts the field on its
    // own line, indented by four blanks and followed by a comma. The message
    // is quoted with backslash escapes.
    std::string debug_text(bool alternate = false) const;
};

const char* core_error_name(CoreError::Kind kind) noexcept;

// A gamma distribution with shape alpha and rate beta.
struct Gamma {
    double alpha = 1.0;
    double beta = 1.0;

    // Fails InvalidInput when alpha <= 0 or beta <= 0 (NaN passes).
    static math::Result<Gamma, CoreError> create(double alpha, double beta);

    // Method-of-moments approximation of the maximum-likelihood fit:
    // s = ln(mean) - mean of ln(values); alpha = ((3 - s) + sqrt(24 s +
    // (s - 3)^2)) / (12 s) when s > 0, else 1; beta = alpha / mean. Fails
    // InvalidInput for no values or a value <= 0 (NaN values pass).
    static math::Result<Gamma, CoreError> fit(std::span<const double> values);
};

// The value of a result that must have succeeded; an error is a failed
// internal assertion whose text ends with the error's text form.
template <class T>
T expect_ok(math::Result<T, CoreError> result) {
    if (!result.ok())
        math::fail_check("called `Result::unwrap()` on an `Err` value: " + result.error().debug_text(),
                        __FILE__, __LINE__);
    return std::move(result).value();
}

}  // namespace math
