// Sample probability-weighted moments and the first two sample L-moments.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "api/result.hpp"

namespace statistics {

struct LMoments {
    double l1;
    double l2;
};

// L1 and L2 of z_1 .. z_m in the order given (position j weighted by
// (j - 1) / (m - 1)). Non-finite values are left out of the sums but keep
// their position and count in m. Needs m >= 2.
template <class T>
LMoments sample_lmoments(std::span<const T> z) {
    VN_CHECK(z.size() >= 2, "index out of bounds: the len is 1 but the index is 1");
    double s0 = 0, s1 = 0;
    for (std::size_t j = 0; j < z.size(); ++j) {
        const double v = static_cast<double>(z[j]);
        if (!std::isfinite(v)) continue;
        s0 = s0 + v;
        s1 = s1 + v * static_cast<double>(j);
    }
    const double m = static_cast<double>(z.size());
    const double b0 = s0 / m;
    const double b1 = s1 / (m * (m - 1.0));
    return {b0, (-1.0 * b0) + (b1 * 2.0)};
}

}  // namespace statistics
