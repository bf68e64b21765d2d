// The silhouette of a labelling and the medoid silhouette of a medoid list.
//
// Labels are cluster numbers; they are mapped to dense numbers in increasing
// order first, so a cluster number that no point carries takes no part and a
// huge label costs nothing. A labelling with a single cluster scores 0.0.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/kmedoids/common.hpp"

namespace cluster::kmedoids {

// Dense cluster numbers 0 .. L-1 in the order of the labels; returns L.
std::size_t compact_labels(const std::vector<std::uint64_t>& labels, std::vector<std::uint32_t>& dense);

// s(i) from the mean distance a to the own cluster and b to the nearest other.
inline double silhouette_value(double a, double b) {
    if (a > b) return a > 0 ? (b - a) / a : 0.0;
    return b > 0 ? (b - a) / b : 0.0;
}

// Scratch of one evaluated point: per-cluster count and sum.
struct ClusterTable {
    std::vector<std::uint32_t> count;
    std::vector<double> sum;
    explicit ClusterTable(std::size_t l) : count(l), sum(l) {}
};

// The silhouette of point i (clusters dense, L >= 2).
template <class Mat>
double point_silhouette(const Mat& mat, const std::vector<std::uint32_t>& dense, std::size_t i, ClusterTable& t) {
    const std::size_t m = dense.size();
    std::fill(t.count.begin(), t.count.end(), 0u);
    std::fill(t.sum.begin(), t.sum.end(), 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        if (j == i) continue;
        t.count[dense[j]] += 1;
        t.sum[dense[j]] += static_cast<double>(mat(i, j));
    }
    const std::uint32_t g = dense[i];
    if (t.count[g] == 0) return 0.0;
    const double a = t.sum[g] / static_cast<double>(t.count[g]);
    bool have_b = false;
    double b = 0.0;
    for (std::size_t c = 0; c < t.count.size(); ++c) {
        if (c == g) continue;
        double mean = t.sum[c] / static_cast<double>(t.count[c]);  // every dense cluster has a member
        if (!have_b) {
            b = mean;
            have_b = true;
        } else if (mean < b) {
            b = mean;
        }
    }
    return silhouette_value(a, b);
}

struct SilhouetteResult {
    double score = 0.0;
    std::vector<double> values;
};

// Sequential average silhouette of the first m = len(labels) points;
// `checks` is asked before every point and ends the loop when it answers
// true.
template <class Mat>
SilhouetteResult average_silhouette(const Mat& mat, const std::vector<std::uint64_t>& labels, bool samples,
                                    Checks& checks) {
    const std::size_t m = labels.size();
    SilhouetteResult out;
    if (samples) out.values.assign(m, 0.0);
    if (m == 0) {
        out.score = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    if (m > mat.size()) fail_square_bounds();
    std::vector<std::uint32_t> dense;
    const std::size_t l = compact_labels(labels, dense);
    if (l < 2) return out;
    ClusterTable t(l);
    double total = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (checks(m)) break;
        double s = point_silhouette(mat, dense, i, t);
        if (samples) out.values[i] = s;
        total += s;
    }
    out.score = total / static_cast<double>(m);
    return out;
}

// Medoid silhouette: 1 - mean of nearest/second distance ratios.
template <class T>
SilhouetteResult average_medoid_silhouette(const Square<T>& mat, const std::vector<std::uint64_t>& meds,
                                           bool samples) {
    const std::size_t n = mat.n, k = meds.size();
    VN_CHECK(static_cast<std::uint64_t>(n) <= 4294967295ULL, "N is too large");
    SilhouetteResult out;
    if (k == 1) {
        // One cluster: no second medoid to compare with, so 0.0 like the
        // silhouette of a single cluster.
        mat.check_point(meds[0]);
        if (samples) out.values.assign(n, 0.0);
        return out;
    }
    VN_CHECK(k <= n, "invalid k, must be over 1 and at most N");
    if (n == 0) {
        out.score = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    if (k == 0) fail_square_bounds();
    check_medoids(mat, meds);
    if (samples) out.values.assign(n, 1.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        T d0 = mat(i, meds[0]), d1 = mat(i, meds[1]);
        T near = d0 < d1 ? d0 : d1;
        T second = d0 < d1 ? d1 : d0;
        for (std::size_t p = 2; p < k; ++p) {
            T d = mat(i, meds[p]);
            if (d < near) {
                second = near;
                near = d;
            } else if (d < second) {
                second = d;
            }
        }
        double r = 0.0;
        if (near != T(0)) {
            r = static_cast<double>(near) / static_cast<double>(second);
            if (samples) out.values[i] = 1.0 - r;
        }
        total += r;
    }
    out.score = 1.0 - total / static_cast<double>(n);
    return out;
}

}  // namespace cluster::kmedoids
