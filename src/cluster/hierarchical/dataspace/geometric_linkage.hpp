// The six centre-based linkages of the geometric and incremental NN-chains.
// A cluster is summarised by its centre, its size and (for some linkages) one
// statistic; distances, statistics of unions and heights are computed from
// these alone, in squared Euclidean geometry, with every operation in T in
// the order written.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

namespace cluster::hierarchical {

enum class GeometricLinkage { GroupAverage, Centroid, Ward, MinimumSumSquares, MinimumVariance, MinimumVarianceIncrease };

// "average"/"group_average", "centroid", "ward"/"missq",
// "minimum_sum_squares"/"mnssq", "minimum_variance"/"mnvar",
// "minimum_variance_increase"/"mivar" (already ASCII lower-cased).
inline std::optional<GeometricLinkage> geometric_linkage_from_lowered(std::string_view name) {
    using L = GeometricLinkage;
    if (name == "average" || name == "group_average") return L::GroupAverage;
    if (name == "centroid") return L::Centroid;
    if (name == "ward" || name == "missq") return L::Ward;
    if (name == "minimum_sum_squares" || name == "mnssq") return L::MinimumSumSquares;
    if (name == "minimum_variance" || name == "mnvar") return L::MinimumVariance;
    if (name == "minimum_variance_increase" || name == "mivar") return L::MinimumVarianceIncrease;
    return std::nullopt;
}

// The distance of A (whose neighbour is sought; size a, statistic sa) and B
// (size b, statistic sb) whose centres lie at squared distance dd.
template <GeometricLinkage L, class T>
inline T linkage_distance(T a, T sa, T b, T sb, T dd) noexcept {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage) return sb + (sa + dd);
    else if constexpr (L == Centroid) return dd;
    else if constexpr (L == Ward) return ((a * b) / (a + b)) * dd;
    else if constexpr (L == MinimumSumSquares) return (sa + sb) + ((a * b) / (a + b)) * dd;
    else if constexpr (L == MinimumVariance) return ((a * sa + b * sb) + ((a * b) / (a + b)) * dd) / (a + b);
    else return ((((b - T(1)) * a) * sa + (a * b) * dd) + ((a - T(1)) * b) * sb) / ((a + b) * (a + b));
}

// A weight w with linkage_distance<L>(a, sa, b, sb, dd) >= w * dd for every
// candidate size 1 <= b <= b_max and statistics sa, sb >= 0 (exact
// arithmetic), so that a search can pass over clusters whose centres are too
// far to beat a bound. The product weight of Ward and minimum sum of squares
// grows with b; the variance linkages' weight a * b / (a + b)^2 is smallest
// at one of the two ends of the size range.
template <GeometricLinkage L, class T>
inline T distance_weight_floor(T a, T b_max) noexcept {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage || L == Centroid) {
        return T(1);
    } else if constexpr (L == Ward || L == MinimumSumSquares) {
        return a / (a + T(1));
    } else {
        const T one = a / ((a + T(1)) * (a + T(1)));
        const T most = (a * b_max) / ((a + b_max) * (a + b_max));
        return one < most ? one : most;
    }
}

// The statistic of A u B (dd recomputed from the two old centres); 0 for the
// linkages that keep none.
template <GeometricLinkage L, class T>
inline T merge_statistic(T a, T sa, T b, T sb, T dd) noexcept {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage) {
        const T delta = sb + (sa + dd);
        return ((b * b) * sb + (a * a) * sa + (a * b) * delta) / ((a + b) * (a + b));
    } else if constexpr (L == Centroid || L == Ward) {
        return T(0);
    } else {
        return linkage_distance<L>(a, sa, b, sb, dd);
    }
}

// The height recorded for a merge at linkage distance delta.
template <GeometricLinkage L, class T>
inline T merge_height(T delta) noexcept {
    using enum GeometricLinkage;
    if constexpr (L == GroupAverage) return delta;
    else if constexpr (L == Centroid) return std::sqrt(delta);
    else if constexpr (L == Ward || L == MinimumSumSquares) return std::sqrt(delta + delta);
    else return std::sqrt(delta * T(4));
}

// Calls f(std::integral_constant<GeometricLinkage, L>{}) for the runtime value.
template <class F>
decltype(auto) with_geometric_linkage(GeometricLinkage linkage, F&& f) {
    using enum GeometricLinkage;
    switch (linkage) {
        case GroupAverage: return f(std::integral_constant<GeometricLinkage, GroupAverage>{});
        case Centroid: return f(std::integral_constant<GeometricLinkage, Centroid>{});
        case Ward: return f(std::integral_constant<GeometricLinkage, Ward>{});
        case MinimumSumSquares: return f(std::integral_constant<GeometricLinkage, MinimumSumSquares>{});
        case MinimumVariance: return f(std::integral_constant<GeometricLinkage, MinimumVariance>{});
        case MinimumVarianceIncrease: break;
    }
    return f(std::integral_constant<GeometricLinkage, MinimumVarianceIncrease>{});
}

}  // namespace cluster::hierarchical
