/*
 * Evaluates the log-gamma function, the incomplete gamma ratio built on it and a closed-form fit
 * of a gamma distribution, and renders error values as text. The incomplete gamma takes its
 * normalising factor from the log-gamma, then runs a series or a continued fraction depending on
 * where x lies against a + 1. The fit checks its data first and passes the estimated parameters
 * through the same factory that validates direct construction.
 */
#include "math/gamma.hpp"

#include <cmath>
#include <cstdio>

namespace math {

namespace {

constexpr double kLnPi = 1.1447298858494002;
constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrtTwoPi = 0.9189385332046728;
constexpr double kLanczos[9] = {
    0.9999999999998099,    676.5203681218851,     -1259.1392167224028,
    771.3234287776531,     -176.6150291621406,    12.507343278686905,
    -0.13857109526572012,  9.984369578019572e-6,  1.5056327351493116e-7,
};

// The Lanczos branch, for x >= 0.5 (or NaN). The denominators are formed as
// (z + (i - 1)) + 1, not z + i; the two differ in the last bits.
double lanczos_ln_gamma(double x) noexcept {
    const double z = x - 1.0;
    const double t = (z + 7.0) + 0.5;
    double a = kLanczos[0];
    for (int i = 1; i < 9; ++i) a = a + kLanczos[i] / ((z + static_cast<double>(i - 1)) + 1.0);
    // Summing logarithms keeps the result finite where gamma itself would overflow a double, from
    // x of about 171.6.
    return ((((z + 0.5) * std::log(t)) + kLnSqrtTwoPi) - t) + std::log(a);
}

// NaN fails both comparisons and comes back unchanged.
double clamp_unit(double r) noexcept {
    if (r < 0.0) r = 0.0;
    if (r > 1.0) r = 1.0;
    return r;
}

constexpr double kTiny = 1e-300;
constexpr double kTinyReciprocal = 9.999999999999999e299;

}  // namespace

double ln_gamma(double x) noexcept {
    // Reflection: 1 - x >= 0.5 whenever x < 0.5, so one level suffices.
    if (x < 0.5) return (kLnPi - std::log(std::sin(kPi * x))) - lanczos_ln_gamma(1.0 - x);
    return lanczos_ln_gamma(x);
}

double regularized_lower_gamma(double a, double x) noexcept {
    if (x <= 0.0) return 0.0;
    const double lg = ln_gamma(a);
    if (x < a + 1.0) {
        // Each term is the one before times x / (a + i). For a = 1 and x = 1 the terms 1, 1/2,
        // 1/6, ... sum to e - 1, and the factor exp(-1) turns that into 1 - 1/e, about 0.632.
        double del = 1.0 / a;
        double sum = del;
        for (int i = 1; i < 300; ++i) {
            del = del * (x / (a + static_cast<double>(i)));
            sum = sum + del;
            if (std::fabs(del) < std::fabs(sum) * 1e-12) break;
        }
        // The exponent is combined before exp is taken, so large parts cancel instead of
        // overflowing one by one.
        return clamp_unit(std::exp(((a * std::log(x)) - x) - lg) * sum);
    }
    // Modified Lentz evaluation of the continued fraction of Q(a, x); a NaN
    // comparison above also lands here.
    double b = (x + 1.0) - a;
    // Starting c at a huge value makes an / c negligible in the first step, so c begins as
    // practically b.
    double c = kTinyReciprocal;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= 300; ++i) {
        const double fi = static_cast<double>(i);
        // For a = 1 and x = 3, h starts at 1/3 and the first numerator is zero, so del is 1 and
        // the loop stops at once. The factor 3 exp(-3) times 1/3 leaves exp(-3), and the result is
        // about 0.950.
        const double an = -(fi * (fi - a));
        b = b + 2.0;
        double denom = an * d + b;
        if (!(denom >= kTiny)) denom = kTiny;  // maxNum(denom, 1e-300): NaN becomes the floor
        d = 1.0 / denom;
        c = an / c + b;
        // This floor tests the magnitude, so a clearly negative c is kept, while the floor on
        // denom also replaces negative values.
        if (std::fabs(c) < kTiny) c = kTiny;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < 1e-12) break;
    }
    return 1.0 - clamp_unit(std::exp(((a * std::log(x)) - x) - lg) * h);
}

const char* core_error_name(CoreError::Kind kind) noexcept {
    switch (kind) {
        case CoreError::Kind::InvalidInput: return "InvalidInput";
        case CoreError::Kind::ConversionError: return "ConversionError";
        case CoreError::Kind::EmptyData: return "EmptyData";
        case CoreError::Kind::DimensionMismatch: return "DimensionMismatch";
        case CoreError::Kind::NumericalError: return "NumericalError";
        case CoreError::Kind::NotFitted: return "NotFitted";
        case CoreError::Kind::InvalidParameter: return "InvalidParameter";
        case CoreError::Kind::IndexOutOfBounds: return "IndexOutOfBounds";
        case CoreError::Kind::MathematicalError: return "MathematicalError";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "CoreError";
}

namespace {

// A double-quoted string literal with backslash escapes for the quote, the
// backslash and control characters.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters; as unsigned values they are copied through unchanged, which keeps UTF-8 text
        // intact.
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string CoreError::debug_text(bool alternate) const {
    std::string out = core_error_name(kind);
    if (alternate) return out + " {\n    message: " + quoted(message) + ",\n}";
    return out + " { message: " + quoted(message) + " }";
}

Result<Gamma, CoreError> Gamma::create(double alpha, double beta) {
    if (alpha <= 0.0 || beta <= 0.0)
        return CoreError::invalid_input("Gamma::new: alpha and beta must be positive");
    return Gamma{alpha, beta};
}

Result<Gamma, CoreError> Gamma::fit(std::span<const double> values) {
    if (values.empty()) return CoreError::invalid_input("Gamma::fit: data must not be empty");
    for (const double v : values)
        if (v <= 0.0) return CoreError::invalid_input("Gamma::fit: all data values must be positive");
    double sum = 0.0;
    double log_sum = 0.0;
    for (const double v : values) {
        sum += v;
        log_sum += std::log(v);
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    // The log of the mean is at least the mean of the logs, so s is zero for equal values, apart
    // from rounding, and grows with their spread. The values 1 and 3 give s = 0.6931 - 0.5493 =
    // 0.1438, alpha of about 3.63 and beta of about 1.81.
    const double s = std::log(mean) - log_sum / n;
    // Stays in force when s is zero, negative through rounding, or NaN, which also avoids dividing
    // by zero.
    double alpha = 1.0;
    if (s > 0.0) alpha = ((3.0 - s) + std::sqrt((s * 24.0) + ((s - 3.0) * (s - 3.0)))) / (s * 12.0);
    return create(alpha, alpha / mean);
}

}  // namespace math
