// Small pieces the k-means variants share: the distance kernels in their
// fixed summation order and the members of every cluster in point order.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/kmeans/assign.hpp"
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

// Passes over fewer points than this run on the calling thread: handing them
// to the pool costs more than the pass.
inline constexpr std::size_t kParallelPoints = 1024;

// Calls body(begin, end) over pieces of the n points: on the calling thread
// below kParallelPoints, otherwise on the pool. The outcome of a point must
// not depend on the piece it falls in.
template <class F>
void for_point_ranges(std::size_t n, F&& body) {
    if (n == 0) return;
    if (n < kParallelPoints)
        body(std::size_t{0}, n);
    else
        api::parallel::for_each_range(n, body);
}

// Calls body(i, x) for every point i in [first, last) of data with its row x,
// in pieces as for_point_ranges. A piece ends early once an interruption is
// seen; the caller's next api::interruption() reports it.
template <math::Float T, class F>
void for_each_point(const api::View2D<T>& data, std::size_t first, std::size_t last, F&& body) {
    for_point_ranges(last - first, [&](std::size_t begin, std::size_t end) {
        RowReader<T> rows(data);
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t i = first + begin; i < first + end; ++i) {
            if (check(1)) return;
            body(i, rows(i));
        }
    });
}

// As above, over every point of data.
template <math::Float T, class F>
void for_each_point(const api::View2D<T>& data, F&& body) {
    for_each_point(data, 0, data.rows, body);
}

// Calls body(j) for every j below count, each task a pass over (a share of)
// the n points, such as one centre's weighted sum: in order on the calling
// thread below kParallelPoints points, otherwise on the pool.
template <class F>
void for_each_task(std::size_t count, std::size_t n, F&& body) {
    if (n < kParallelPoints) {
        for (std::size_t j = 0; j < count; ++j) body(j);
    } else {
        api::parallel::for_each_index(count, body);
    }
}

// fn(start, chunk) over contiguous chunks of the points' items, one result per
// chunk in chunk order: one chunk on the calling thread below
// kParallelPoints, otherwise a chunk per pool thread.
template <class Item, class F>
auto point_chunks_collect(std::span<Item> items, F&& fn)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::span<Item>>> {
    if (items.size() < kParallelPoints) {
        std::vector<std::invoke_result_t<F&, std::size_t, std::span<Item>>> one;
        one.push_back(fn(std::size_t{0}, items));
        return one;
    }
    return api::parallel::collect_chunks(items, fn);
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
