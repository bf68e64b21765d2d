// Set linkages: cluster distances computed afresh from the member lists of
// two clusters (and a small per-cluster statistic) instead of by an update
// formula, and the four algorithms over them (AGNES, Anderberg, Muellner's
// generic algorithm and the nearest-neighbour chain).
//
// Orientation: wherever the distance of slots i > j is computed, the list of
// the higher slot i is A (scanned first) and that of slot j is B. At a merge
// the higher slot retires; its list is A, the survivor's list B, and the
// survivor's new list is B followed by A. These orders fix rounding and
// tie-breaks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "math/traits.hpp"

namespace cluster::hierarchical {

enum class SetLinkage : std::uint8_t {
    Single,
    Complete,
    Average,
    Ward,
    MinimumSumSquares,
    MinimumVariance,
    MinimumVarianceIncrease,
    Minimax,
    Hausdorff,
    Medoid,
    MinimumSum,
    MinimumSumIncrease,
};

inline constexpr std::string_view kUnsupportedSetLinkage =
    "unsupported set linkage: expected one of single, complete, average, group_average, ward, "
    "minimum_sum_squares, minimum_variance, minimum_variance_increase, minimax, hausdorff, medoid, "
    "minimum_sum, minimum_sum_increase";

// The linkage of one of the nineteen accepted lower-case names (aliases
// included), or nothing.
std::optional<SetLinkage> set_linkage_from_lowered(std::string_view lowered) noexcept;

// The per-cluster statistic: `s` is the within-cluster sum of squares (sum of
// squares linkages) or the minimum-sum cost; `p` a point (latest prototype,
// centre or medoid). A singleton {i} holds (0, i).
template <math::Float T>
struct SetStatistic {
    T s = 0;
    std::uint32_t p = 0;
};

// Precomputed distances: 0 for equal ids, else the stored value.
template <math::Float T>
class MatrixSource {
public:
    explicit MatrixSource(const CondensedDistanceMatrix<T>& m) : m_(m) {}
    std::uint64_t n() const noexcept { return m_.n(); }
    bool squared() const noexcept { return m_.squared(); }
    T d(std::uint32_t a, std::uint32_t b) const {
        VN_CHECK(a < m_.n() && b < m_.n(), "assertion failed: index < dim");
        if (a == b) return T(0);
        return a > b ? m_.at(a, b) : m_.at(b, a);
    }

private:
    const CondensedDistanceMatrix<T>& m_;
};

// Data rows with a distance kernel, called with the row of `a` first. Rows
// whose values are not adjacent in memory are read from a row-major copy.
template <math::Float T>
class RowSource {
public:
    using Kernel = T (*)(const T*, const T*, std::size_t);
    explicit RowSource(const RowsWithDistance<T>& in);
    std::uint64_t n() const noexcept { return rows_; }
    bool squared() const noexcept { return squared_; }
    T d(std::uint32_t a, std::uint32_t b) const {
        VN_CHECK(a < rows_, "assertion failed: index < dim");
        VN_CHECK(b < rows_, "assertion failed: index < dim");
        return kernel_(base_ + static_cast<std::ptrdiff_t>(a) * stride_,
                       base_ + static_cast<std::ptrdiff_t>(b) * stride_, cols_);
    }

private:
    std::vector<T> copy_;
    const T* base_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    bool squared_ = false;
    Kernel kernel_ = nullptr;
};

// The four algorithms. Each returns the n - 1 merges (none for n = 1), or the
// text "interrupted". n = 0 fails "number of points must be positive"; when
// only NaN distances remain between the active clusters, "no merge candidate
// found". Clusters left at +inf from each other join at +inf. AGNES,
// Anderberg and Muellner return the merges in the order made; the NN-chain
// returns them reordered by height.
template <math::Float T>
api::Result<MergeHistory<T>> run_set_agnes(SetLinkage linkage, const MatrixInput<T>& input);
template <math::Float T>
api::Result<MergeHistory<T>> run_set_anderberg(SetLinkage linkage, const MatrixInput<T>& input);
template <math::Float T>
api::Result<MergeHistory<T>> run_set_muellner(SetLinkage linkage, const MatrixInput<T>& input);
template <math::Float T>
api::Result<MergeHistory<T>> run_set_nn_chain(SetLinkage linkage, const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
