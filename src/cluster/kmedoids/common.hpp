// Shared pieces of the k-medoids algorithms: the two matrix forms, the sum
// type, the nearest/second-nearest records and the operations on them.
//
// Distances are compared in their own type T; every sum and difference is
// formed in S (double for float input, int64 wrapping for integer input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "api/result.hpp"
#include "api/view.hpp"

namespace cluster::kmedoids {

template <class T>
using Sum = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;

template <class T>
inline Sum<T> widen(T v) {
    return static_cast<Sum<T>>(v);
}

// a + b and a - b in S; integer sums wrap in two's complement.
template <class S>
inline S add(S a, S b) {
    if constexpr (std::is_integral_v<S>)
        return static_cast<S>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    else
        return a + b;
}
template <class S>
inline S sub(S a, S b) {
    if constexpr (std::is_integral_v<S>)
        return static_cast<S>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    else
        return a - b;
}

// a < b in an order that puts NaN after every number: a number is below a
// NaN, and a NaN is below nothing. Choosing "the first value for which no
// later one is below it" with this order never picks a NaN while a number
// is on offer.
template <class S>
inline bool below_nan_last(S a, S b) {
    if constexpr (std::is_floating_point_v<S>)
        return a < b || (b != b && a == a);
    else
        return a < b;
}

// Fails with the bounds failure of a condensed lookup of points a and b.
[[noreturn]] void fail_condensed_bounds(std::size_t len, std::uint64_t a, std::uint64_t b);
// Fails with the out-of-range failure of the square matrix view.
[[noreturn]] void fail_square_bounds();

// The condensed lower-triangle vector of n points: pair (i, j), i > j, at
// i(i-1)/2 + j; the diagonal is 0 and not stored. Lookups are unchecked:
// callers validate every point index (medoids included) against n first.
template <class T>
struct Condensed {
    const T* v = nullptr;
    std::size_t len = 0;
    std::size_t n = 0;

    std::size_t size() const { return n; }
    T operator()(std::size_t a, std::size_t b) const {
        if (a == b) return T(0);
        return a > b ? v[a * (a - 1) / 2 + b] : v[b * (b - 1) / 2 + a];
    }
    // Fails as the lookup of (0, m) would when m is not a point.
    void check_point(std::uint64_t m) const {
        if (m >= n) fail_condensed_bounds(len, 0, m);
    }
    // f(o, D(j, o)) for o = lo .. hi-1 in order.
    template <class F>
    void for_row_range(std::size_t j, std::size_t lo, std::size_t hi, F&& f) const {
        const T* row = v + (j == 0 ? 0 : j * (j - 1) / 2);
        std::size_t o = lo;
        for (; o < hi && o < j; ++o) f(o, row[o]);
        if (o < hi && o == j) f(o++, T(0));
        if (o >= hi) return;
        std::size_t idx = o * (o - 1) / 2 + j;
        for (; o < hi; ++o) {
            f(o, v[idx]);
            idx += o;
        }
    }
    template <class F>
    void for_row(std::size_t j, F&& f) const {
        for_row_range(j, 0, n, std::forward<F>(f));
    }
};

// A square n x n matrix read in place through its strides; D(a, b) is row a,
// column b.
template <class T>
struct Square {
    api::View2D<T> m;
    std::size_t n = 0;

    std::size_t size() const { return n; }
    T operator()(std::size_t a, std::size_t b) const { return m(a, b); }
    void check_point(std::uint64_t p) const {
        if (p >= n) fail_square_bounds();
    }
};

// The interruption checks of a search (see api::WorkChecks): `checks(work)`
// counts distance reads.
using Checks = api::WorkChecks;

inline constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

template <class T>
struct MedoidDistance {
    std::uint32_t medoid = kUnset;
    T distance = T(0);
};

template <class T>
struct PointMedoids {
    MedoidDistance<T> nearest;
    MedoidDistance<T> second;
};

// The result of the swap searches: loss, labels (medoid positions),
// iterations and swaps. The medoid list is changed in place.
template <class S>
struct SwapResult {
    S loss{};
    std::vector<std::uint64_t> labels;
    std::uint64_t iterations = 0;
    std::uint64_t swaps = 0;
};

// The size checks of the assignments, in their order.
inline void check_sizes(std::size_t n, std::size_t k) {
    VN_CHECK(static_cast<std::uint64_t>(n) <= 4294967295ULL, "N is too large");
    VN_CHECK(k >= 1 && static_cast<std::uint64_t>(k) <= 4294967294ULL, "invalid N");
    VN_CHECK(k <= n, "k must be at most N");
}

template <class Mat>
void check_medoids(const Mat& mat, const std::vector<std::uint64_t>& meds) {
    for (auto m : meds) mat.check_point(m);
}

template <class T>
T assign_two_point(const Condensed<T>& mat, const std::vector<std::uint64_t>& meds, std::size_t i,
                   PointMedoids<T>& r);

// Nearest and second nearest medoid of every point and the loss.
template <class T>
std::pair<Sum<T>, std::vector<PointMedoids<T>>> assign_nearest_two(const Condensed<T>& mat,
                                                                    const std::vector<std::uint64_t>& meds) {
    const std::size_t n = mat.n, k = meds.size();
    check_sizes(n, k);
    check_medoids(mat, meds);
    std::vector<PointMedoids<T>> recs(n);
    Sum<T> loss{};
    for (std::size_t i = 0; i < n; ++i) loss = add(loss, widen(assign_two_point(mat, meds, i, recs[i])));
    return {loss, std::move(recs)};
}

// The record of point i from scratch; returns its nearest distance.
template <class T>
T assign_two_point(const Condensed<T>& mat, const std::vector<std::uint64_t>& meds, std::size_t i,
                   PointMedoids<T>& r) {
    const std::size_t k = meds.size();
    r = PointMedoids<T>{};
    {
        r.nearest = {0, mat(i, meds[0])};
        if (k >= 2) {
            T d = mat(i, meds[1]);
            if (i == meds[1] || d < r.nearest.distance) {
                r.second = {0, r.nearest.distance};
                r.nearest = {1, d};
            } else {
                r.second = {1, d};
            }
        }
        for (std::size_t p = 2; p < k; ++p) {
            T d = mat(i, meds[p]);
            auto pp = static_cast<std::uint32_t>(p);
            if (i == meds[p] || d < r.nearest.distance) {
                r.second = r.nearest;
                r.nearest = {pp, d};
            } else if (r.second.medoid == kUnset || d < r.second.distance) {
                r.second = {pp, d};
            }
        }
    }
    return r.nearest.distance;
}

template <class T>
void rebuild_removal_loss(const std::vector<PointMedoids<T>>& recs, std::vector<Sum<T>>& rl) {
    std::fill(rl.begin(), rl.end(), Sum<T>{});
    for (const auto& r : recs) {
        auto& slot = rl[r.nearest.medoid];
        slot = add(slot, sub(widen(r.second.distance), widen(r.nearest.distance)));
    }
}

// First position with the smallest value; NaN wins only when every value
// is NaN.
template <class S>
std::size_t first_min(const std::vector<S>& w) {
    std::size_t b = 0;
    for (std::size_t m = 1; m < w.size(); ++m)
        if (below_nan_last(w[m], w[b])) b = m;
    return b;
}

// The change of the loss if candidate j replaced each medoid, in one pass
// over the points; returns the best (change, position). `w` is scratch of k
// values. Requires k >= 2.
template <class T>
std::pair<Sum<T>, std::size_t> best_swap_for_candidate(const Condensed<T>& mat, const std::vector<Sum<T>>& rl,
                                                        const std::vector<PointMedoids<T>>& recs, std::size_t j,
                                                        std::vector<Sum<T>>& w) {
    w = rl;
    Sum<T> g{};
    const auto* rp = recs.data();
    mat.for_row(j, [&](std::size_t o, T d) {
        const auto& r = rp[o];
        if (d < r.nearest.distance) {
            g = add(g, sub(widen(d), widen(r.nearest.distance)));
            auto& s = w[r.nearest.medoid];
            s = add(s, sub(widen(r.nearest.distance), widen(r.second.distance)));
        } else if (d < r.second.distance) {
            auto& s = w[r.nearest.medoid];
            s = add(s, sub(widen(d), widen(r.second.distance)));
        }
    });
    std::size_t b = first_min(w);
    return {add(g, w[b]), b};
}

// Point o's record after position b of `meds` became point j (the list is
// already changed); d = D(o, j). Returns o's new nearest distance.
template <class Mat, class T>
T apply_swap_to_point(const Mat& mat, const std::vector<std::uint64_t>& meds, std::uint32_t b, std::size_t j,
                      std::size_t o, T d, PointMedoids<T>& r) {
    auto rescan = [&](std::uint32_t nearest_pos) {
        MedoidDistance<T> best{b, d};
        for (std::size_t l = 0; l < meds.size(); ++l) {
            if (l == nearest_pos || l == b) continue;
            T dl = mat(o, meds[l]);
            if (dl < best.distance) best = {static_cast<std::uint32_t>(l), dl};
        }
        return best;
    };
    if (o == j) {
        if (r.nearest.medoid != b) r.second = r.nearest;
        r.nearest = {b, T(0)};
        return T(0);
    }
    if (r.nearest.medoid == b) {
        if (d < r.second.distance) {
            r.nearest = {b, d};
            return d;
        }
        r.nearest = r.second;
        r.second = rescan(r.nearest.medoid);
        return r.nearest.distance;
    }
    if (d < r.nearest.distance) {
        r.second = r.nearest;
        r.nearest = {b, d};
        return d;
    }
    if (d < r.second.distance) {
        r.second = {b, d};
    } else if (r.second.medoid == b) {
        r.second = rescan(r.nearest.medoid);
    }
    return r.nearest.distance;
}

// Exchanges position b for point j and updates every record; returns the
// new loss, summed in point order.
template <class T>
Sum<T> apply_swap(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::vector<PointMedoids<T>>& recs,
                  std::size_t b, std::size_t j) {
    VN_CHECK(b < meds.size(), "invalid medoid number");
    VN_CHECK(j < mat.n, "invalid object number");
    meds[b] = j;
    Sum<T> loss{};
    auto bb = static_cast<std::uint32_t>(b);
    mat.for_row(j, [&](std::size_t o, T d) {
        loss = add(loss, widen(apply_swap_to_point(mat, meds, bb, j, o, d, recs[o])));
    });
    return loss;
}

// The single-cluster case: the point with the smallest summed distance to
// all others replaces medoid 0 when strictly better. Returns (cost, changed).
template <class Mat>
auto best_medoid_of_all(const Mat& mat, std::vector<std::uint64_t>& meds, Checks& checks) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(mat(0, 0))>>;
    const std::size_t n = mat.size();
    if (n == 0) return std::pair<Sum<T>, bool>{Sum<T>{}, false};
    VN_CHECK(!meds.empty(), "invalid N");
    const std::uint64_t m = meds[0];
    mat.check_point(m);
    auto cost = [&](std::size_t x) {
        Sum<T> c{};
        for (std::size_t i = 0; i < n; ++i)
            if (i != x) c = add(c, widen(mat(x, i)));
        return c;
    };
    std::size_t best = m;
    Sum<T> best_cost = cost(m);
    for (std::size_t j = 0; j < n; ++j) {
        if (j == m) continue;
        if (checks(n)) break;
        Sum<T> c = cost(j);
        if (c < best_cost) {
            best = j;
            best_cost = c;
        }
    }
    meds[0] = best;
    return std::pair<Sum<T>, bool>{best_cost, best != m};
}

template <class T>
std::vector<std::uint64_t> labels_of(const std::vector<PointMedoids<T>>& recs) {
    std::vector<std::uint64_t> out(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) out[i] = recs[i].nearest.medoid;
    return out;
}

}  // namespace cluster::kmedoids
