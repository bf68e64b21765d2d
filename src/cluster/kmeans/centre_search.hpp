// The nearest centre of each of many points, exactly as the kernels of
// PackedCenters find it (same label, same distance, bit for bit), with far
// fewer exact distances where the dimension is large.
//
// Dot products give approximate squared distances
// a_j = (||x||^2 + ||c_j||^2) - 2 x.c_j for all centres. With unit roundoff u,
// a dot product of d terms, however it is summed and whether or not its
// multiply-adds are fused, is within about d u of the true value relative to
// the norms involved, and so is every exact sum of squared differences;
// together |e_j - a_j| <= m_j with
// m_j = 16 (d + 4) u (||x||^2 + ||c_j||^2) + 4 u |a_j| + (tiny absolute term),
// twice what the error analysis needs. A centre whose lower bound a_j - m_j
// lies above the smallest upper bound a_i + m_i is strictly farther than
// centre i, so it can be neither the nearest nor tied with it. When a single
// centre is left it is the nearest and only its distance is computed exactly;
// otherwise (several candidates, non-finite or huge values) the point is
// measured against every centre.
#pragma once

#include <cstdint>
#include <vector>

#include "api/view.hpp"
#include "cluster/kmeans/centre_kernels.hpp"

namespace cluster::kmeans {

template <math::Float T>
class CentreSearch {
public:
    // Most points per call of nearest().
    static constexpr std::size_t kBlock = PackedCenters<T>::kMaxPoints;

    // Per-task working memory, reused across calls.
    struct Scratch {
        std::vector<T> rows;
    };

    explicit CentreSearch(const api::OwnedMatrix<T>& centers);

    std::size_t k() const noexcept { return packed_.k(); }

    // Labels and distances of the nearest centres of data rows
    // first .. first + count - 1 (count <= kBlock), in the given sum order.
    void nearest(SumOrder order, const api::View2D<T>& data, std::size_t first, std::size_t count,
                 std::uint64_t* labels, T* dist, Scratch& scratch) const;

private:
    PackedCenters<T> packed_;
    api::OwnedMatrix<T> centers_;
    BoundTerms<T> terms_{};
    bool screened_ = false;
};

}  // namespace cluster::kmeans
