// The per-linkage operations of the set linkages over a source S (with
// d(a, b), n() and squared()): the set distance of two member lists, the
// merge step (the union's statistic and prototype) and the merge height.
// A is the list of the higher slot (scanned first), B that of the lower one.
#pragma once

#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "cluster/hierarchical/setlinkage/set_linkage.hpp"

namespace cluster::hierarchical::setops {

using List = std::span<const std::uint32_t>;

template <math::Float T>
inline constexpr T kInf = std::numeric_limits<T>::infinity();

// The largest d(a, b) (from 0, strictly greater replaces) and the member of B
// that gave it (A[0] when none did).
template <math::Float T, class S>
std::pair<T, std::uint32_t> complete_scan(const S& src, List a, List b) {
    VN_CHECK(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    T best = 0;
    std::uint32_t point = a[0];
    for (std::uint32_t x : a)
        for (std::uint32_t y : b) {
            const T v = src.d(x, y);
            if (v > best) {
                best = v;
                point = y;
            }
        }
    return {best, point};
}

template <math::Float T, class S>
T single_distance(const S& src, List a, List b) {
    T best = kInf<T>;
    for (std::uint32_t x : a)
        for (std::uint32_t y : b) {
            const T v = src.d(x, y);
            if (v < best) best = v;
        }
    return best;
}

template <math::Float T, class S>
T average_distance(const S& src, List a, List b) {
    T sum = 0;
    for (std::uint32_t x : a)
        for (std::uint32_t y : b) sum += src.d(x, y);
    const std::uint64_t count = std::uint64_t{a.size()} * std::uint64_t{b.size()};
    return sum / static_cast<T>(count);
}

// The directed Hausdorff value h(X, Y).
template <math::Float T, class S>
T directed_hausdorff(const S& src, List x, List y) {
    T h = 0;
    for (std::uint32_t p : x) {
        T m = kInf<T>;
        for (std::uint32_t q : y) {
            const T v = src.d(p, q);
            if (v < m) m = v;
            if (m == T(0)) break;
        }
        if (m > h) h = m;
    }
    return h;
}

template <math::Float T, class S>
T hausdorff_distance(const S& src, List a, List b) {
    if (a.empty() != b.empty()) return kInf<T>;
    const T hab = directed_hausdorff<T>(src, a, b);
    const T hba = directed_hausdorff<T>(src, b, a);
    return hab < hba ? hba : hab;
}

// The within-cluster sum of squares of the union: ((sA nA + sB nB) + X) /
// (nA + nB), X the cross sum of squared pair distances (plain ones when the
// source is squared).
template <math::Float T, class S>
T union_sum_of_squares(const S& src, List a, List b, T sa, T sb) {
    const bool squared = src.squared();
    T cross = 0;
    if (!a.empty() && !b.empty())
        for (std::uint32_t x : a)
            for (std::uint32_t y : b) {
                const T v = src.d(x, y);
                cross += squared ? v : v * v;
            }
    const T na = static_cast<T>(a.size());
    const T nb = static_cast<T>(b.size());
    return ((sa * na + sb * nb) + cross) / (na + nb);
}

// The minimax centre of A then B: the candidate whose largest distance to
// the union is smallest (earliest wins ties; a candidate is abandoned once
// its running maximum reaches the best radius).
template <math::Float T, class S>
std::pair<T, std::uint32_t> minimax_search(const S& src, List a, List b) {
    VN_CHECK(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    T best = kInf<T>;
    std::uint32_t centre = a[0];
    auto consider = [&](std::uint32_t c) {
        T r = 0;
        for (List part : {a, b})
            for (std::uint32_t m : part) {
                const T v = src.d(c, m);
                if (v > r) {
                    r = v;
                    if (!(r < best)) return;
                }
            }
        if (r < best) {
            best = r;
            centre = c;
        }
    };
    for (std::uint32_t c : a) consider(c);
    for (std::uint32_t c : b) consider(c);
    return {best, centre};
}

// The medoid of A followed by B: the member with the smallest sum of
// distances to the other members (a member's pair with itself skipped).
template <math::Float T, class S>
std::uint32_t union_medoid(const S& src, List a, List b) {
    std::vector<std::uint32_t> u;
    u.reserve(a.size() + b.size());
    u.insert(u.end(), a.begin(), a.end());
    u.insert(u.end(), b.begin(), b.end());
    VN_CHECK(!u.empty(), "index out of bounds: the len is 0 but the index is 0");
    T best = kInf<T>;
    std::uint32_t medoid = u[0];
    for (std::uint32_t c : u) {
        T sum = 0;
        bool abandoned = false;
        for (std::uint32_t m : u) {
            if (m == c) continue;
            sum += src.d(c, m);
            if (sum >= best) {
                abandoned = true;
                break;
            }
        }
        if (!abandoned && sum < best) {
            best = sum;
            medoid = c;
        }
    }
    return medoid;
}

// The minimum-sum medoid of A and B and its total distance to the union. A
// candidate from A sums over B then A, one from B over A then B.
template <math::Float T, class S>
std::pair<T, std::uint32_t> minimum_sum_search(const S& src, List a, List b) {
    VN_CHECK(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    if (a.size() == 1 && b.size() == 1) return {src.d(a[0], b[0]), a[0]};
    T best = kInf<T>;
    std::uint32_t medoid = a[0];
    auto consider = [&](std::uint32_t c, List first, List second) {
        T sum = 0;
        for (List part : {first, second})
            for (std::uint32_t m : part) {
                sum += src.d(c, m);
                if (sum >= best) return;
            }
        if (sum < best) {
            best = sum;
            medoid = c;
        }
    };
    for (std::uint32_t c : a) consider(c, b, a);
    for (std::uint32_t c : b) consider(c, a, b);
    return {best, medoid};
}

// The set distance of A and B with their statistics.
template <SetLinkage L, math::Float T, class S>
T set_distance(const S& src, List a, List b, const SetStatistic<T>& sa, const SetStatistic<T>& sb) {
    if constexpr (L == SetLinkage::Single) return single_distance<T>(src, a, b);
    if constexpr (L == SetLinkage::Complete) return complete_scan<T>(src, a, b).first;
    if constexpr (L == SetLinkage::Average) return average_distance<T>(src, a, b);
    if constexpr (L == SetLinkage::Ward || L == SetLinkage::MinimumSumSquares || L == SetLinkage::MinimumVariance ||
                  L == SetLinkage::MinimumVarianceIncrease) {
        const T s = union_sum_of_squares<T>(src, a, b, sa.s, sb.s);
        const T total = static_cast<T>(a.size()) + static_cast<T>(b.size());
        if constexpr (L == SetLinkage::Ward) return (s - sa.s) - sb.s;
        if constexpr (L == SetLinkage::MinimumSumSquares) return s;
        if constexpr (L == SetLinkage::MinimumVariance) return s / total;
        if constexpr (L == SetLinkage::MinimumVarianceIncrease) return ((s - sa.s) - sb.s) / total;
    }
    if constexpr (L == SetLinkage::Minimax) return minimax_search<T>(src, a, b).first;
    if constexpr (L == SetLinkage::Hausdorff) return hausdorff_distance<T>(src, a, b);
    if constexpr (L == SetLinkage::Medoid) return src.d(sa.p, sb.p);
    if constexpr (L == SetLinkage::MinimumSum) return minimum_sum_search<T>(src, a, b).first;
    if constexpr (L == SetLinkage::MinimumSumIncrease)
        return minimum_sum_search<T>(src, a, b).first - (sa.s + sb.s);
}

template <math::Float T>
struct MergeOutcome {
    SetStatistic<T> stat;
    std::uint64_t prototype = kNoPrototype;
};

// The merge step: A retires, B survives.
template <SetLinkage L, math::Float T, class S>
MergeOutcome<T> merge_step(const S& src, List a, List b, const SetStatistic<T>& sa, const SetStatistic<T>& sb) {
    MergeOutcome<T> out;
    if constexpr (L == SetLinkage::Complete) {
        out.stat.p = complete_scan<T>(src, a, b).second;
        out.prototype = out.stat.p;
    }
    if constexpr (L == SetLinkage::Ward || L == SetLinkage::MinimumSumSquares || L == SetLinkage::MinimumVariance ||
                  L == SetLinkage::MinimumVarianceIncrease)
        out.stat.s = union_sum_of_squares<T>(src, a, b, sa.s, sb.s);
    if constexpr (L == SetLinkage::Minimax) {
        out.stat.p = minimax_search<T>(src, a, b).second;
        out.prototype = out.stat.p;
    }
    if constexpr (L == SetLinkage::Medoid) {
        out.stat.p = union_medoid<T>(src, a, b);
        out.prototype = out.stat.p;
    }
    if constexpr (L == SetLinkage::MinimumSum || L == SetLinkage::MinimumSumIncrease) {
        const auto [cost, medoid] = minimum_sum_search<T>(src, a, b);
        out.stat = {cost, medoid};
        out.prototype = medoid;
    }
    return out;
}

template <SetLinkage L, math::Float T>
T merge_height(T d, bool squared) {
    if constexpr (L == SetLinkage::Ward || L == SetLinkage::MinimumSumSquares) {
        const T x = d + d;
        return squared ? x : std::sqrt(x);
    } else if constexpr (L == SetLinkage::MinimumVariance || L == SetLinkage::MinimumVarianceIncrease) {
        const T x = d * T(4);
        return squared ? x : std::sqrt(x);
    } else {
        return d;
    }
}

}  // namespace cluster::hierarchical::setops
