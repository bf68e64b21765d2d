// The result every outlier detector returns: one score per input row, the
// detector's display label and six values that say how to read the scores.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace outlier {

template <class T>
struct OutlierResult {
    std::vector<T> scores;
    std::string label;
    T baseline = 0;
    T minimum = 0;
    T maximum = 0;
    T theoretical_minimum = 0;
    T theoretical_maximum = std::numeric_limits<T>::infinity();
    bool ascending = false;  // true when outliers have the smallest scores
};

// Sets minimum and maximum to the observed range of the scores: strict
// comparisons, so NaN never enters; when both ends come out infinite (no
// finite score at all) both are 0.
template <class T>
void set_observed_range(OutlierResult<T>& r) noexcept {
    T lo = std::numeric_limits<T>::infinity();
    T hi = -std::numeric_limits<T>::infinity();
    for (T s : r.scores) {
        if (s < lo) lo = s;
        if (s > hi) hi = s;
    }
    const T inf = std::numeric_limits<T>::infinity();
    if ((lo == inf || lo == -inf) && (hi == inf || hi == -inf)) lo = hi = 0;
    r.minimum = lo;
    r.maximum = hi;
}

// A result with the default meta values and the observed range.
template <class T>
OutlierResult<T> make_result(std::vector<T>&& scores, std::string_view label) {
    OutlierResult<T> r;
    r.scores = std::move(scores);
    r.label = std::string(label);
    set_observed_range(r);
    return r;
}

}  // namespace outlier
