// The estimators that read only the sorted distances of a point's own list:
// Hill, aggregated Hill, method of moments, Zipf plot, L-moments, the two
// probability-weighted-moment forms, regularly varying and GED.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "intrinsicdimensionality/estimators.hpp"
#include "statistics/probability_weighted_moments.hpp"

namespace idim {

namespace {

// Every kernel below returns this for an undefined estimate, apart from overflow-like cases that
// are left as infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Greater than 0 and finite, judged in the input precision.
template <class T>
bool usable(T x) noexcept {
    // NaN fails x > 0 and infinity fails isfinite, so zeros, negatives, NaN and infinity are all
    // dropped by this one test.
    return x > T(0) && std::isfinite(x);
}

// Position of the first usable distance (the length when there is none).
template <class T>
std::size_t first_usable(std::span<const T> d) noexcept {
    // With no usable entry the result is d.size(), so the remaining length n - s is 0 and the
    // kernels stop at their length test.
    std::size_t s = 0;
    while (s < d.size() && !usable(d[s])) ++s;
    return s;
}

// ln(x / w) below half of w, log1p((x - w) / w) from there on.
inline double log_ratio(double x, double w) noexcept {
    // From w / 2 up to w the difference x - w is exact in floating point, so log1p keeps digits
    // that log(x / w) would lose as the ratio nears 1.
    return x < w * 0.5 ? std::log(x / w) : std::log1p((x - w) / w);
}

}  // namespace

// Negative inverse mean of ln(d / w) over the usable distances before the last, w being the last.
// For 0, 1, 2, 4 the sum is ln(1/4) + ln(1/2) = -2.079 with m = 2, giving 0.962.
template <class T>
double hill_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d);
    if (n - s < 2) return kNaN;
    if (!usable(d[n - 1])) return kNaN;
    const double w = static_cast<double>(d[n - 1]);
    double sum = 0, m = 0;
    for (std::size_t i = s; i + 1 < n; ++i) {
        if (!usable(d[i])) continue;
        sum += log_ratio(static_cast<double>(d[i]), w);
        m += 1;
    }
    // In a sorted list the sum is 0 only when the counted distances all equal w.
    if (m < 1 || sum == 0) return kNaN;
    return -m / sum;
}

// Each distance after the first adds the mean log of its predecessors minus its own log; g is the
// running log sum and j the number of logs in it. For 1, 2, 4 the sum is -0.693 - 1.040 = -1.733,
// and 3 / 1.733 gives 1.731.
template <class T>
double agg_hill_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d);
    if (n - s < 2) return kNaN;
    double g = std::log(static_cast<double>(d[s])), j = 1, sum = 0;
    for (std::size_t i = s + 1; i < n; ++i) {
        if (!usable(d[i])) continue;
        const double y = std::log(static_cast<double>(d[i]));
        // Must run before j and g take in the current entry, or the mean would include the
        // distance it is compared with.
        sum += g / j - y;
        j += 1;
        g += y;
    }
    if (j < 2 || sum == 0) return kNaN;
    return -j / sum;
}

// r is the mean usable distance before the last, as a fraction of w. For 0, 1, 2, 4: r = 3 / (4 *
// 2) = 0.375 and the result is 0.375 / 0.625 = 0.6.
template <class T>
double mom_of(std::span<const T> d) {
    const std::size_t n = d.size();
    if (n < 2 || !usable(d[n - 1])) return kNaN;
    const double w = static_cast<double>(d[n - 1]);
    double sum = 0, m = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!usable(d[i])) continue;
        sum += static_cast<double>(d[i]);
        m += 1;
    }
    if (m < 2) return kNaN;
    const double r = sum / (w * m);
    // Distances all equal to w give r = 1, where the quotient would divide by zero; such ties
    // yield infinity here but NaN in hill_of.
    if (r >= 1) return std::numeric_limits<double>::infinity();
    return r / (1 - r);
}

// Least-squares slope of log distance against log((n + 0.6) / (r + 0.6)), r being the rank from 0.
// The nearest entry has the largest x, so growing distances give a negative slope and a positive
// result. For 1, 2 the slope is -0.693 / 0.981 = -0.707, giving 1.415.
template <class T>
double zipf_of(std::span<const T> d) {
    const std::size_t s = first_usable(d), count = d.size() - s;
    if (count < 2) return kNaN;
    const double n = static_cast<double>(count);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t r = 0; r < count; ++r) {
        if (!usable(d[s + r])) continue;
        const double y = std::log(static_cast<double>(d[s + r]));
        const double x = std::log((n + 0.6) / (static_cast<double>(r) + 0.6));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double den = sxx * n - sx * sx;
    if (den == 0) return kNaN;
    const double slope = (sxy * n - sy * sx) / den;
    return -1 / slope;
}

template <class T>
double lmoments_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d), m = n - s;
    if (m < 3 || !usable(d[n - 1])) return kNaN;
    const double w = static_cast<double>(d[n - 1]);
    std::vector<double> z(m);  // from the largest distance down
    for (std::size_t j = 0; j < m; ++j) z[j] = static_cast<double>(d[n - 1 - j]);
    const auto l = statistics::sample_lmoments<double>(z);
    const double md = static_cast<double>(m);
    // The general formula divides by l2, so l2 == 0 needs its own value, which works out to -m (m
    // + 0.5) l1 / w.
    if (l.l2 == 0) return md * ((md + 0.5) * (((l.l1 + l.l1) * -0.5) / w));
    return ((((l.l1 * l.l1) / l.l2) - l.l1) * -0.5) / w;
}

// Weights the usable distances before the last by their rank j from 1 and normalises by j (j + 1)
// w. For 1, 2, 4: (1 + 4) / (2 * 3 * 4) = 0.208, then 0.208 / (1 - 0.417) = 0.357.
template <class T>
double pwm_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d), m = n - s;
    if (m < 2) return kNaN;
    if (m == 2) {
        // Two entries cannot fall through: with j = 1 the general formula gives half of this
        // value. The quotient is rounded to T before widening.
        const double r = static_cast<double>(static_cast<T>(d[s] / d[s + 1]));
        return r / (1 - r);
    }
    double j = 0, sum = 0;
    for (std::size_t i = s; i + 1 < n; ++i) {
        if (!usable(d[i])) continue;
        j += 1;
        sum += j * static_cast<double>(d[i]);
    }
    if (!usable(d[n - 1])) return kNaN;
    const double w = static_cast<double>(d[n - 1]);
    sum = sum / (j * ((j + 1) * w));
    return sum / (1 - (sum + sum));
}

// Like pwm_of with weights j (j + 1), divisor j (j + 1) (j + 2) w and final step v / (1 - 3v). For
// 1, 2, 3, 4: 50 / 240 = 0.208, then 0.208 / 0.375 = 0.556.
template <class T>
double pwm2_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d), m = n - s;
    if (m < 2) return kNaN;
    // Three entries use only the middle and last distance: 1, 2, 4 gives t = 0.25 and 0.25 / 0.5 =
    // 0.5.
    if (m == 3) {
        if (!usable(d[s + 1]) || !usable(d[s + 2])) return kNaN;
        const double t = (static_cast<double>(d[s + 1]) * 0.5) / static_cast<double>(d[s + 2]);
        return t / (1 - (t + t));
    }
    if (m == 2) {
        if (!usable(d[s]) || !usable(d[s + 1])) return kNaN;
        const double r = static_cast<double>(d[s]) / static_cast<double>(d[s + 1]);
        return r / (1 - r);
    }
    double j = 0, sum = 0;
    for (std::size_t i = s; i + 1 < n; ++i) {
        if (!usable(d[i])) continue;
        j += 1;
        sum += j * ((j + 1) * static_cast<double>(d[i]));
    }
    if (!usable(d[n - 1])) return kNaN;
    const double w = static_cast<double>(d[n - 1]);
    sum = sum / (j * ((j + 1) * ((j + 2) * w)));
    return sum / ((sum * -3) + 1);
}

template <class T>
double rv_of(std::span<const T> d) {
    const std::size_t n = d.size(), s = first_usable(d), m = n - s;
    if (m < 2) return kNaN;
    // One-based ranks at half and three quarters of the list; m = 8 gives 4 and 6. Since m >= 2
    // both are at least 1, so the - 1 below cannot wrap.
    const std::size_t j1 = m / 2, j2 = (3 * m) / 4;
    const T t1 = d[s + j1 - 1], t2 = d[s + j2 - 1], tw = d[n - 1];
    if (!usable(t1) || !usable(t2) || !usable(tw)) return kNaN;
    const double r1 = t1, r2 = t2, w = tw;
    // This is (w - r2) - (r2 - r1), so equal spacing such as 2, 3, 4 makes it 0 and leaves rho
    // undefined.
    const double den = w + (r1 - (r2 + r2));
    if (den == 0) return kNaN;
    const double rho = (w - r2) / den;
    if (rho == 0 || !std::isfinite(rho)) return kNaN;
    const double q = (1 - rho) / rho;
    const double e = std::log(w / r2) + std::log(r1 / r2) * q;
    if (e == 0 || !std::isfinite(e)) return kNaN;
    const double md = static_cast<double>(m), a = static_cast<double>(j1), b = static_cast<double>(j2);
    // The same combination as e, with ranks in place of distances. For the list 1, 4 both ranks
    // are 1, rho = 1 and q = 0, so the result is ln 2 / ln 4 = 0.5.
    const double num = std::log(md / b) + std::log(a / b) * q;
    return num / e;
}

// Brings the upper middle value to v[mid] by a method chosen by length, then averages it with the
// lower middle when n is even: 4, 1, 3, 2 gives (3 + 2) / 2 = 2.5.
double ged_median(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return kNaN;
    const std::size_t mid = n / 2;
    if (n <= 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (v[best] < v[i]) best = i;
        std::swap(v[best], v[mid]);
    } else if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    } else {
        // NaN placed after every number, so the order is a strict weak one.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end(), [](double a, double b) {
            if (std::isnan(a)) return false;
            return std::isnan(b) || a < b;
        });
    }
    if (n % 2 == 1) return v[mid];
    // nth_element leaves the lower half unsorted, so its largest number has to be searched for.
    double low = kNaN;
    for (std::size_t i = 0; i < mid; ++i)
        if (!std::isnan(v[i]) && (std::isnan(low) || v[i] > low)) low = v[i];
    return (v[mid] + low) * 0.5;
}

// Median of medians of the slopes ln(rank ratio) / ln(distance ratio) between each distance and
// the later ones. For 1, 2, 4 the first point has slopes 1 and 0.792, median 0.896, the second has
// 0.585, and the result is 0.741.
template <class T>
double ged_of(std::span<const T> d) {
    if (d.empty()) return kNaN;
    const std::span<const T> r = d.subspan(first_usable(d));
    const std::size_t u = r.size();
    if (u < 2) return kNaN;
    constexpr double eps = 2.220446049250313e-16;
    std::vector<double> contributions, ratios;
    for (std::size_t j = 0; j + 1 < u; ++j) {
        if (!usable(r[j])) continue;
        const double x = std::log(static_cast<double>(r[j]));
        const double t = std::log1p(static_cast<double>(j));
        ratios.clear();
        for (std::size_t l = j + 1; l < u; ++l) {
            if (!usable(r[l])) continue;
            const double y = std::log(static_cast<double>(r[l]));
            // Tied distances have a log difference near 0 and would blow up the quotient; when all
            // later ones tie, the point contributes NaN.
            if (std::fabs(x - y) > eps) ratios.push_back((t - std::log1p(static_cast<double>(l))) / (x - y));
        }
        contributions.push_back(ratios.empty() ? kNaN : ged_median(ratios));
    }
    return ged_median(contributions);
}

// The kernel templates are defined only in this source file, so callers elsewhere can link just
// the types instantiated here.
#define VN_ID_LISTS(T)                                    \
    template double hill_of<T>(std::span<const T>);      \
    template double agg_hill_of<T>(std::span<const T>);  \
    template double mom_of<T>(std::span<const T>);       \
    template double zipf_of<T>(std::span<const T>);      \
    template double lmoments_of<T>(std::span<const T>);  \
    template double pwm_of<T>(std::span<const T>);       \
    template double pwm2_of<T>(std::span<const T>);      \
    template double rv_of<T>(std::span<const T>);        \
    template double ged_of<T>(std::span<const T>);
VN_ID_LISTS(float)
VN_ID_LISTS(double)
#undef VN_ID_LISTS

}  // namespace idim
