// The ten matrix linkages: their names, the working value a pair of points
// starts with, the update of a merged cluster's working values, and the
// height recorded for a merge. AGNES, Anderberg, NN-chain and Muellner all
// apply these rules, so they produce bit-identical values for the same merge
// sequence.
//
// Working scale: single, complete, average and weighted_average work on the
// distance d itself; centroid and median on q = d·d (q = d when the input is
// squared already); ward and minimum_sum_squares on q·0.5; minimum_variance
// and minimum_variance_increase on q·0.25. Heights undo the scaling.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/result.hpp"
#include "math/kernels.hpp"
#include "math/traits.hpp"

namespace cluster::hierarchical {

enum class Linkage : std::uint8_t {
    Single,
    Complete,
    Average,
    WeightedAverage,
    Centroid,
    Median,
    Ward,
    MinimumSumSquares,
    MinimumVariance,
    MinimumVarianceIncrease,
};

// The text of the ValueError for a name outside the table (the four short
// aliases are accepted but not listed).
inline constexpr std::string_view kUnsupportedLinkage =
    "unsupported linkage: expected one of single, complete, average, group_average, weighted_average, "
    "centroid, median, ward, minimum_sum_squares, minimum_variance, minimum_variance_increase";

// The linkage of an accepted name, compared byte for byte with a text that
// the caller lower-cased: single, complete, average | group_average,
// weighted_average, centroid, median, ward | missq, minimum_sum_squares |
// mnssq, minimum_variance | mnvar, minimum_variance_increase | mivar.
std::optional<Linkage> linkage_from_lowered(std::string_view lowered) noexcept;

// The ASCII-lower-cased copy of a text (only A-Z change).
std::string ascii_lower(std::string_view text);

enum class WorkingScale : std::uint8_t { Distance, Square, HalfSquare, QuarterSquare };

constexpr WorkingScale working_scale(Linkage l) noexcept {
    switch (l) {
        case Linkage::Centroid:
        case Linkage::Median: return WorkingScale::Square;
        case Linkage::Ward:
        case Linkage::MinimumSumSquares: return WorkingScale::HalfSquare;
        case Linkage::MinimumVariance:
        case Linkage::MinimumVarianceIncrease: return WorkingScale::QuarterSquare;
        default: return WorkingScale::Distance;
    }
}

// Only these two linkages read the merge value of a cluster (the working
// value at which it was formed; 0 for a point).
constexpr bool keeps_merge_values(Linkage l) noexcept {
    return l == Linkage::MinimumSumSquares || l == Linkage::MinimumVariance;
}

// The working value of two points at input distance d: d·d first, then the
// factor, all in T.
template <WorkingScale S, bool Squared, math::Float T>
inline T working_value(T d) noexcept {
    if constexpr (S == WorkingScale::Distance) {
        return d;
    } else {
        const T q = Squared ? d : d * d;
        if constexpr (S == WorkingScale::Square) return q;
        if constexpr (S == WorkingScale::HalfSquare) return q * T(0.5);
        if constexpr (S == WorkingScale::QuarterSquare) return q * T(0.25);
    }
}

// The height of a merge at working value x: x; √x (centroid, median);
// √(x + x) (ward, minimum_sum_squares); √(x·4) (minimum_variance,
// minimum_variance_increase). With squared input no root is taken. The root
// of a negative value is NaN.
template <math::Float T>
inline T merge_height(Linkage l, T x, bool squared) noexcept {
    T h = x;
    switch (working_scale(l)) {
        case WorkingScale::Distance: return x;
        case WorkingScale::Square: h = x; break;
        case WorkingScale::HalfSquare: h = x + x; break;
        case WorkingScale::QuarterSquare: h = x * T(4); break;
    }
    return squared ? h : std::sqrt(h);
}

// The new working value between the merged cluster and a third cluster K,
// for one merge of cluster I (the surviving slot) with cluster J (the slot
// that dies) at working value x. Terms that involve only I and J are formed
// once per merge. Every operation is one IEEE operation in T: products and
// quotients before the sums that contain them, chains of sums from left to
// right, a square as the value times itself. Sums of sizes are formed from
// the integer sizes for average, centroid and minimum_variance_increase, and
// in T from the converted sizes for ward, minimum_sum_squares and
// minimum_variance.
template <math::Float T, Linkage L>
class MergeUpdate {
public:
    // n_i, n_j: sizes of I and J; s_i, s_j: their merge values (read only
    // by the two linkages that keep them).
    MergeUpdate(T x, std::uint64_t n_i, std::uint64_t n_j, T s_i, T s_j) noexcept
        : x_(x), n_i_(n_i), n_j_(n_j), f_i_(static_cast<T>(n_i)), f_j_(static_cast<T>(n_j)) {
        if constexpr (L == Linkage::Average) {
            a_ = static_cast<T>(n_i + n_j);
        } else if constexpr (L == Linkage::Centroid) {
            a_ = T(1) / static_cast<T>(n_i + n_j);
            b_ = x * ((f_j_ * f_i_) * a_);
        } else if constexpr (L == Linkage::Median) {
            b_ = x * T(0.25);
        } else if constexpr (L == Linkage::Ward) {
            a_ = f_j_ + f_i_;
        } else if constexpr (L == Linkage::MinimumSumSquares) {
            a_ = f_j_ + f_i_;
            b_ = x * a_;
            c_ = s_j * f_j_;
            d_ = s_i * f_i_;
        } else if constexpr (L == Linkage::MinimumVariance) {
            a_ = f_j_ + f_i_;
            b_ = x * (a_ * a_);
            c_ = (f_j_ * f_j_) * s_j;
            d_ = (f_i_ * f_i_) * s_i;
        } else if constexpr (L == Linkage::MinimumVarianceIncrease) {
            a_ = static_cast<T>(n_i + n_j);
        }
    }

    // d_ik, d_jk: working values of I and J with K; n_k and s_k: K's size
    // and merge value.
    T operator()(T d_ik, T d_jk, std::uint64_t n_k, T s_k) const noexcept {
        if constexpr (L == Linkage::Single) {
            return math::min_num(d_jk, d_ik);
        } else if constexpr (L == Linkage::Complete) {
            return math::max_num(d_jk, d_ik);
        } else if constexpr (L == Linkage::Average) {
            return (d_jk * f_j_ + d_ik * f_i_) / a_;
        } else if constexpr (L == Linkage::WeightedAverage) {
            return (d_jk + d_ik) * T(0.5);
        } else if constexpr (L == Linkage::Centroid) {
            return a_ * ((d_jk * f_j_ + d_ik * f_i_) - b_);
        } else if constexpr (L == Linkage::Median) {
            return (d_jk + d_ik) * T(0.5) - b_;
        } else if constexpr (L == Linkage::Ward) {
            const T f_k = static_cast<T>(n_k);
            return ((d_jk * (f_k + f_j_) + d_ik * (f_k + f_i_)) - x_ * f_k) / (a_ + f_k);
        } else if constexpr (L == Linkage::MinimumSumSquares) {
            const T f_k = static_cast<T>(n_k);
            return ((((b_ + (d_jk * (f_k + f_j_) + d_ik * (f_k + f_i_))) - c_) - d_) - f_k * s_k) / (a_ + f_k);
        } else if constexpr (L == Linkage::MinimumVariance) {
            const T f_k = static_cast<T>(n_k);
            const T kj = f_k + f_j_;
            const T ki = f_k + f_i_;
            const T all = a_ + f_k;
            return ((((b_ + (d_jk * (kj * kj) + d_ik * (ki * ki))) - c_) - d_) - (f_k * f_k) * s_k) / (all * all);
        } else {
            static_assert(L == Linkage::MinimumVarianceIncrease);
            const T f_k = static_cast<T>(n_k);
            const T kj = static_cast<T>(n_k + n_j_);
            const T ki = static_cast<T>(n_k + n_i_);
            const T all = static_cast<T>(n_k + n_i_ + n_j_);
            return ((d_jk * (kj * kj) + d_ik * (ki * ki)) - x_ * (a_ * f_k)) / (all * all);
        }
    }

private:
    T x_;
    std::uint64_t n_i_, n_j_;
    T f_i_, f_j_;
    T a_{}, b_{}, c_{}, d_{};
};

// Calls f(std::integral_constant<Linkage, l>{}), so that a loop over the
// merges is compiled once per linkage.
template <class F>
decltype(auto) with_linkage(Linkage l, F&& f) {
    switch (l) {
        case Linkage::Single: return f(std::integral_constant<Linkage, Linkage::Single>{});
        case Linkage::Complete: return f(std::integral_constant<Linkage, Linkage::Complete>{});
        case Linkage::Average: return f(std::integral_constant<Linkage, Linkage::Average>{});
        case Linkage::WeightedAverage: return f(std::integral_constant<Linkage, Linkage::WeightedAverage>{});
        case Linkage::Centroid: return f(std::integral_constant<Linkage, Linkage::Centroid>{});
        case Linkage::Median: return f(std::integral_constant<Linkage, Linkage::Median>{});
        case Linkage::Ward: return f(std::integral_constant<Linkage, Linkage::Ward>{});
        case Linkage::MinimumSumSquares: return f(std::integral_constant<Linkage, Linkage::MinimumSumSquares>{});
        case Linkage::MinimumVariance: return f(std::integral_constant<Linkage, Linkage::MinimumVariance>{});
        case Linkage::MinimumVarianceIncrease:
            return f(std::integral_constant<Linkage, Linkage::MinimumVarianceIncrease>{});
    }
    api::fail_check("internal error: entered unreachable code: validated above", __FILE__, __LINE__);
}

}  // namespace cluster::hierarchical
