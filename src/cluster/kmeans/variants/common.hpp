// Small pieces the k-means variants share: the distance kernels in their
// fixed summation order and the members of every cluster in point order.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/kmeans/init.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans::variants {

struct AbsDifference {
    template <class V>
    V operator()(const V& a, const V& b) const noexcept {
        return math::abs_of(a - b);
    }
};

// Squared Euclidean distance in the eight-lane order.
template <math::Float T>
inline T sq_distance(const T* a, const T* b, std::size_t d) noexcept {
    return math::squared_euclidean_distance(a, b, d);
}

// Manhattan distance in the same order (for d < 8 a plain sum from 0).
template <math::Float T>
inline T l1_distance(const T* a, const T* b, std::size_t d) noexcept {
    return math::eight_lane_sum(a, b, d, AbsDifference{});
}

// Gives `out` its zero k x d centres and writes the initial centres of the
// run's initialisation into them.
template <math::Float T>
api::Status seed_centres(KMeansRun<T>& run, KMeansResult<T>& out) {
    out.centers = api::OwnedMatrix<T>::zeros(run.k, run.data.cols);
    return init_centers(run.init, run.data, out.centers, run.k);
}

// The nearest row of the k x d matrix c from row 0 on (a later row only when
// strictly closer, so ties go to the lower index and NaN never wins) and its
// squared distance. k = 0 is an internal failure.
template <math::Float T>
std::pair<std::size_t, T> nearest_sq(const T* x, const api::OwnedMatrix<T>& c) {
    const std::size_t k = c.rows, d = c.cols;
    VN_CHECK(k > 0, "assertion failed: index < dim");
    T best = sq_distance(x, c.data.data(), d);
    std::size_t b = 0;
    for (std::size_t j = 1; j < k; ++j) {
        const T s = sq_distance(x, c.data.data() + j * d, d);
        if (s < best) {
            best = s;
            b = j;
        }
    }
    return {b, best};
}

// The points of every cluster in increasing order: members(c) lists the
// points whose label is c. Labels must be below k.
class ClusterMembers {
public:
    void build(std::span<const std::uint64_t> labels, std::size_t k) {
        start_.assign(k + 1, 0);
        for (std::uint64_t l : labels) {
            VN_CHECK(l < k, "assertion failed: index < dim");
            ++start_[l + 1];
        }
        for (std::size_t c = 0; c < k; ++c) start_[c + 1] += start_[c];
        points_.resize(labels.size());
        fill_.assign(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < labels.size(); ++i) points_[fill_[labels[i]]++] = i;
    }
    std::span<const std::size_t> members(std::size_t c) const {
        return {points_.data() + start_[c], start_[c + 1] - start_[c]};
    }

private:
    std::vector<std::size_t> start_;
    std::vector<std::size_t> fill_;
    std::vector<std::size_t> points_;
};

}  // namespace cluster::kmeans::variants
