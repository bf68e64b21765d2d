// The medoid-silhouette searches: FastMSC (best exchange per iteration),
// FasterMSC (eager exchanges), PAMMEDSIL (plain pair search) and DynMSC
// (FasterMSC from k0 down to a smallest k, one medoid removed per stage).
//
// A point with nearest medoid at distance dn and second at ds has the medoid
// silhouette 1 - dn/ds; the searches lower the ratio sum L (Lenssen and
// Schubert, 2022) and report 1 - L/n. Every point keeps its three nearest
// medoids, because replacing the nearest or the second makes the third one
// count. Ratios are formed in double; NaN compares false everywhere, and a
// NaN gain is never taken as an improvement.
#pragma once

#include "cluster/kmedoids/swap.hpp"

namespace cluster::kmedoids {

template <class T>
struct PointMedoids3 {
    MedoidDistance<T> nearest;
    MedoidDistance<T> second;
    MedoidDistance<T> third;
};

// a / b in double; 0 when either is 0 (so 0/0 counts as 0).
template <class T>
inline double ratio(T a, T b) {
    if (a == T(0) || b == T(0)) return 0.0;
    return static_cast<double>(a) / static_cast<double>(b);
}

// f(o, D(j, o)) (row j) or f(o, D(o, j)) (column j) for every point o in
// order; the condensed form is symmetric and reads both the same way.
template <bool Column, class T, class F>
void for_line(const Condensed<T>& mat, std::size_t j, F&& f) {
    mat.for_row(j, std::forward<F>(f));
}
template <bool Column, class T, class F>
void for_line(const Square<T>& mat, std::size_t j, F&& f) {
    for (std::size_t o = 0; o < mat.n; ++o) f(o, Column ? mat(o, j) : mat(j, o));
}
inline constexpr bool kRow = false, kColumn = true;

template <class Mat>
using ElementOf = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<const Mat&>()(0, 0))>>;

// The three nearest medoids of every point and the ratio sum L. Among equal
// distances the lower position wins; a point that is itself a medoid has it
// as nearest (the last position, when repeated).
template <class Mat>
std::pair<double, std::vector<PointMedoids3<ElementOf<Mat>>>> assign_nearest_three(
    const Mat& mat, const std::vector<std::uint64_t>& meds) {
    using T = ElementOf<Mat>;
    const std::size_t n = mat.size(), k = meds.size();
    check_sizes(n, k);
    check_medoids(mat, meds);
    std::vector<PointMedoids3<T>> recs(n);
    double sum = 0.0;
    for (std::size_t o = 0; o < n; ++o) {
        auto& r = recs[o];
        r.nearest = {0, mat(o, meds[0])};
        if (k >= 2) {
            T d = mat(o, meds[1]);
            if (o == meds[1] || d < r.nearest.distance) {
                r.second = r.nearest;
                r.nearest = {1, d};
            } else {
                r.second = {1, d};
            }
        }
        for (std::size_t i = 2; i < k; ++i) {
            T d = mat(o, meds[i]);
            auto p = static_cast<std::uint32_t>(i);
            if (o == meds[i] || d < r.nearest.distance) {
                r.third = r.second;
                r.second = r.nearest;
                r.nearest = {p, d};
            } else if (r.second.medoid == kUnset || d < r.second.distance) {
                r.third = r.second;
                r.second = {p, d};
            } else if (r.third.medoid == kUnset || d < r.third.distance) {
                r.third = {p, d};
            }
        }
        sum += ratio(r.nearest.distance, r.second.distance);
    }
    return {sum, std::move(recs)};
}

// G[m]: the change of the silhouette sum if medoid m were removed and nothing
// put in its place (k >= 3).
template <class T>
void update_removal_gains(const std::vector<PointMedoids3<T>>& recs, std::vector<double>& gains) {
    std::fill(gains.begin(), gains.end(), 0.0);
    for (const auto& r : recs) {
        const T dn = r.nearest.distance, ds = r.second.distance, dt = r.third.distance;
        VN_CHECK(r.nearest.medoid < gains.size() && r.second.medoid < gains.size(), "gain position out of range");
        gains[r.nearest.medoid] += ratio(dn, ds) - ratio(ds, dt);
        gains[r.second.medoid] += ratio(dn, ds) - ratio(dn, dt);
    }
}

// First position with the largest value; NaN wins only when every value
// is NaN.
inline std::size_t first_max(const std::vector<double>& w) {
    std::size_t b = 0;
    for (std::size_t m = 1; m < w.size(); ++m)
        if (w[m] > w[b] || (w[b] != w[b] && w[m] == w[m])) b = m;
    return b;
}

// The best medoid position to replace by candidate j and the exact increase
// of the silhouette sum of that exchange, in one pass over the points
// (k >= 3). `w` is scratch of k values.
template <class Mat, class T = ElementOf<Mat>>
std::pair<std::size_t, double> msc_best_swap_for_candidate(const Mat& mat, const std::vector<double>& gains,
                                                           const std::vector<PointMedoids3<T>>& recs,
                                                           std::size_t j, std::vector<double>& w) {
    w = gains;
    double acc = 0.0;
    const auto* rp = recs.data();
    for_line<kRow>(mat, j, [&](std::size_t o, T dj) {
        const auto& r = rp[o];
        const T dn = r.nearest.distance, ds = r.second.distance, dt = r.third.distance;
        if (dj < dn) {
            acc += ratio(dn, ds) - ratio(dj, dn);
            w[r.nearest.medoid] += ratio(dj, dn) + ratio(ds, dt) - ratio(static_cast<T>(dj + dn), ds);
            w[r.second.medoid] += ratio(dn, dt) - ratio(dn, ds);
        } else if (dj < ds) {
            acc += ratio(dn, ds) - ratio(dn, dj);
            w[r.nearest.medoid] += ratio(dn, dj) + ratio(ds, dt) - ratio(static_cast<T>(dj + dn), ds);
            w[r.second.medoid] += ratio(dn, dt) - ratio(dn, ds);
        } else if (dj < dt) {
            w[r.nearest.medoid] += ratio(ds, dt) - ratio(ds, dj);
            w[r.second.medoid] += ratio(dn, dt) - ratio(dn, dj);
        }
    });
    const std::size_t m = first_max(w);
    return {m, acc + w[m]};
}

// The nearest medoid of point o among the positions other than its nearest,
// its second and m, starting from (m, dj); later positions win only when
// strictly nearer.
template <class Mat, class T = ElementOf<Mat>>
MedoidDistance<T> nearest_third_excluding(const Mat& mat, const std::vector<std::uint64_t>& meds, std::size_t o,
                                          const PointMedoids3<T>& r, std::uint32_t m, T dj) {
    MedoidDistance<T> best{m, dj};
    for (std::size_t i = 0; i < meds.size(); ++i) {
        if (i == r.nearest.medoid || i == r.second.medoid || i == m) continue;
        T d = mat(o, meds[i]);
        if (d < best.distance) best = {static_cast<std::uint32_t>(i), d};
    }
    return best;
}

// Point o's record after position m became point j (meds already changed);
// dj = D(o, j). Returns o's new ratio.
template <class Mat, class T = ElementOf<Mat>>
double msc_update_point(const Mat& mat, const std::vector<std::uint64_t>& meds, std::uint32_t m, std::size_t j,
                        std::size_t o, T dj, PointMedoids3<T>& r) {
    const auto old = r;
    const bool no_third = old.third.medoid == kUnset;
    auto search_third = [&] { r.third = nearest_third_excluding(mat, meds, o, r, m, dj); };
    if (o == j) {
        if (old.nearest.medoid != m) {
            if (old.second.medoid != m) r.third = old.second;
            r.second = old.nearest;
        }
        r.nearest = {m, T(0)};
        return 0.0;
    }
    if (old.nearest.medoid == m) {
        if (dj < old.second.distance) {
            r.nearest.distance = dj;
        } else if (no_third || dj < old.third.distance) {
            r.nearest = old.second;
            r.second = {m, dj};
        } else {
            r.nearest = old.second;
            r.second = old.third;
            search_third();
        }
    } else if (old.second.medoid == m) {
        if (dj < old.nearest.distance) {
            r.second = old.nearest;
            r.nearest = {m, dj};
        } else if (no_third || dj < old.third.distance) {
            r.second = {m, dj};
        } else {
            r.second = old.third;
            search_third();
        }
    } else if (dj < old.nearest.distance) {
        r.third = old.second;
        r.second = old.nearest;
        r.nearest = {m, dj};
    } else if (dj < old.second.distance) {
        r.third = old.second;
        r.second = {m, dj};
    } else if (no_third || dj < old.third.distance) {
        r.third = {m, dj};
    } else if (old.third.medoid == m) {
        search_third();
    }
    return ratio(r.nearest.distance, r.second.distance);
}

// Exchanges position m for point j and updates every record; returns the
// new ratio sum, summed in point order.
template <class Mat, class T = ElementOf<Mat>>
double msc_apply_swap(const Mat& mat, std::vector<std::uint64_t>& meds, std::vector<PointMedoids3<T>>& recs,
                      std::size_t m, std::size_t j) {
    VN_CHECK(m < meds.size(), "invalid medoid number");
    VN_CHECK(j < mat.size(), "invalid object number");
    meds[m] = j;
    const auto mm = static_cast<std::uint32_t>(m);
    double sum = 0.0;
    for_line<kColumn>(mat, j, [&](std::size_t o, T dj) { sum += msc_update_point(mat, meds, mm, j, o, dj, recs[o]); });
    return sum;
}

// The two-medoid form: per point the distances to both medoids and a label.
template <class T>
struct TwoMedoids {
    double sum = 0.0;
    std::vector<std::uint64_t> labels;
    std::vector<std::pair<T, T>> pairs;
};

// q of the smaller and the larger of a and b.
template <class T>
inline double ordered_ratio(T a, T b) {
    return a < b ? ratio(a, b) : ratio(b, a);
}

template <class Mat, class T = ElementOf<Mat>>
TwoMedoids<T> assign_two_medoids(const Mat& mat, const std::vector<std::uint64_t>& meds) {
    const std::size_t n = mat.size();
    VN_CHECK(static_cast<std::uint64_t>(n) <= 4294967295ULL, "N is too large");
    VN_CHECK(meds.size() == 2, "Only valid for k=2");
    check_medoids(mat, meds);
    TwoMedoids<T> out;
    out.labels.resize(n);
    out.pairs.resize(n);
    for (std::size_t o = 0; o < n; ++o) {
        const T d0 = mat(o, meds[0]), d1 = mat(o, meds[1]);
        out.pairs[o] = {d0, d1};
        if (d0 < d1) {
            out.labels[o] = 0;
            out.sum += ratio(d0, d1);
        } else {
            out.labels[o] = 1;
            out.sum += ratio(d1, d0);
        }
    }
    return out;
}

// The ratio sum if medoid 0 or medoid 1 were replaced by candidate j: the
// smaller of the two with its position (position 0 on a tie; a NaN sum is
// never the smaller of a NaN and a number).
template <class Mat, class T = ElementOf<Mat>>
std::pair<std::size_t, double> two_medoid_candidate(const Mat& mat, const TwoMedoids<T>& st, std::size_t j) {
    double s0 = 0.0, s1 = 0.0;
    const auto* pp = st.pairs.data();
    for_line<kRow>(mat, j, [&](std::size_t o, T dj) {
        s0 += ordered_ratio(dj, pp[o].second);
        s1 += ordered_ratio(dj, pp[o].first);
    });
    if (below_nan_last(s1, s0)) return {1, s1};
    return {0, s0};
}

template <class Mat, class T = ElementOf<Mat>>
double swap_two_medoids(const Mat& mat, std::vector<std::uint64_t>& meds, TwoMedoids<T>& st, std::size_t m,
                        std::size_t j) {
    VN_CHECK(m < 2, "invalid medoid number");
    VN_CHECK(j < mat.size(), "invalid object number");
    meds[m] = j;
    double sum = 0.0;
    for_line<kRow>(mat, j, [&](std::size_t o, T dj) {
        auto& pair = st.pairs[o];
        auto& label = st.labels[o];
        if (o == j) {
            (m == 0 ? pair.first : pair.second) = T(0);
            label = m;
            return;
        }
        (m == 0 ? pair.first : pair.second) = dj;
        const T e = m == 0 ? pair.second : pair.first;
        if (dj < e) {
            label = m;
            sum += ratio(dj, e);
        } else if (dj == e) {
            sum += label == m ? ratio(dj, e) : ratio(e, dj);
        } else {
            label = 1 - m;
            sum += ratio(e, dj);
        }
    });
    return sum;
}

// FasterMSC passes on records (k >= 3), from L = `sum`; the gains are
// computed afresh and after every exchange. Used by FasterMSC and by every
// stage of DynMSC.
template <class Mat, class T = ElementOf<Mat>>
SwapCounts fastermsc_general(const Mat& mat, std::vector<std::uint64_t>& meds, std::vector<PointMedoids3<T>>& recs,
                             std::vector<double>& gains, double& sum, std::uint64_t max_iter, Checks& checks) {
    const std::size_t n = mat.size();
    std::vector<double> w(meds.size());
    gains.resize(meds.size());
    update_removal_gains(recs, gains);
    return eager_passes(
        n, n, max_iter, sum, [](std::size_t pos) { return pos; },
        [&](std::size_t j) -> std::optional<double> {
            if (meds[recs[j].nearest.medoid] == j) return std::nullopt;
            auto [m, gain] = msc_best_swap_for_candidate(mat, gains, recs, j, w);
            if (!(gain > 0.0)) return std::nullopt;
            double next = msc_apply_swap(mat, meds, recs, m, j);
            update_removal_gains(recs, gains);
            return next;
        },
        checks, n);
}

// FasterMSC passes in the two-medoid form: a candidate is exchanged at once
// when its ratio sum is below the current one.
template <class Mat, class T = ElementOf<Mat>>
SwapCounts fastermsc_two(const Mat& mat, std::vector<std::uint64_t>& meds, TwoMedoids<T>& st, double& sum,
                         std::uint64_t max_iter, Checks& checks) {
    const std::size_t n = mat.size();
    return eager_passes(
        n, n, max_iter, sum, [](std::size_t pos) { return pos; },
        [&](std::size_t j) -> std::optional<double> {
            if (meds[st.labels[j]] == j) return std::nullopt;
            auto [m, value] = two_medoid_candidate(mat, st, j);
            if (!(value < sum)) return std::nullopt;
            return swap_two_medoids(mat, meds, st, m, j);
        },
        checks, n);
}

inline double medoid_silhouette_of(double sum, std::size_t n) { return 1.0 - sum / static_cast<double>(n); }

template <class T>
std::vector<std::uint64_t> labels_of(const std::vector<PointMedoids3<T>>& recs) {
    std::vector<std::uint64_t> out(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) out[i] = recs[i].nearest.medoid;
    return out;
}

// FastMSC (eager = false) or FasterMSC on a condensed matrix. k = 1 gives the best
// single medoid and its summed distance; k = 2 runs the two-medoid form.
// `checks` is asked before every candidate; when it answers true the search
// ends at once.
template <class T>
SwapResult<double> msc_search(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                              bool eager, Checks& checks) {
    const std::size_t n = mat.n;
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    SwapResult<double> out;
    SwapCounts counts;
    double sum = 0.0;
    if (meds.size() == 2) {
        auto st = assign_two_medoids(mat, meds);
        sum = st.sum;
        if (eager) {
            counts = fastermsc_two(mat, meds, st, sum, max_iter, checks);
        } else {
            counts = best_swap_iterations(
                sum, max_iter,
                [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
                    std::optional<std::pair<std::size_t, std::size_t>> best;
                    double best_value = 0.0;
                    for (std::size_t j = 0; j < n; ++j) {
                        if (checks(n)) return std::nullopt;
                        if (meds[st.labels[j]] == j) continue;
                        auto [m, value] = two_medoid_candidate(mat, st, j);
                        if (!best || below_nan_last(value, best_value)) {
                            best.emplace(m, j);
                            best_value = value;
                        }
                    }
                    if (!best || !(best_value < sum)) return std::nullopt;
                    return best;
                },
                [&](std::size_t m, std::size_t j) { return swap_two_medoids(mat, meds, st, m, j); });
        }
        out.labels = std::move(st.labels);
    } else {
        auto [start, recs] = assign_nearest_three(mat, meds);
        sum = start;
        std::vector<double> gains(meds.size()), w(meds.size());
        if (eager) {
            counts = fastermsc_general(mat, meds, recs, gains, sum, max_iter, checks);
        } else {
            counts = best_swap_iterations(
                sum, max_iter,
                [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
                    update_removal_gains(recs, gains);
                    std::optional<std::pair<std::size_t, std::size_t>> best;
                    double best_gain = 0.0;
                    for (std::size_t j = 0; j < n; ++j) {
                        if (checks(n)) return std::nullopt;
                        if (meds[recs[j].nearest.medoid] == j) continue;
                        auto [m, gain] = msc_best_swap_for_candidate(mat, gains, recs, j, w);
                        if (gain > best_gain) {
                            best.emplace(m, j);
                            best_gain = gain;
                        }
                    }
                    return best;
                },
                [&](std::size_t m, std::size_t j) { return msc_apply_swap(mat, meds, recs, m, j); });
        }
        out.labels = labels_of(recs);
    }
    out.loss = medoid_silhouette_of(sum, n);
    out.iterations = counts.iterations;
    out.swaps = counts.swaps;
    return out;
}

template <class T>
SwapResult<double> fastmsc(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                           Checks& checks) {
    return msc_search(mat, meds, max_iter, false, checks);
}
template <class T>
SwapResult<double> fastermsc(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                             Checks& checks) {
    return msc_search(mat, meds, max_iter, true, checks);
}

// PAMMEDSIL: the best exchange per iteration by the plain search, the change
// of every (medoid, candidate) pair summed directly over all points
// (O(k n^2) per iteration). k = 2 runs here too, with no third medoid.
template <class T>
SwapResult<double> pammedsil_swap(const Condensed<T>& mat, std::vector<std::uint64_t>& meds,
                                  std::uint64_t max_iter, Checks& checks) {
    auto [start, recs] = assign_nearest_three(mat, meds);
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    const std::size_t n = mat.n, k = meds.size();
    const bool has_third = k >= 3;
    std::vector<T> dist_j(n);
    // The ratio of point o once position i holds the candidate at distance dj.
    auto new_ratio = [&](const PointMedoids3<T>& r, std::size_t i, T dj) {
        const T dn = r.nearest.distance, ds = r.second.distance, dt = r.third.distance;
        if (r.nearest.medoid == i) {
            if (dj < ds) return ratio(dj, ds);
            if (!has_third || dj < dt) return ratio(ds, dj);
            return ratio(ds, dt);
        }
        if (r.second.medoid == i) {
            if (dj < dn) return ratio(dj, dn);
            if (!has_third || dj < dt) return ratio(dn, dj);
            return ratio(dn, dt);
        }
        if (dj < dn) return ratio(dj, dn);
        if (dj < ds) return ratio(dn, dj);
        return ratio(dn, ds);
    };
    auto search = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::optional<std::pair<std::size_t, std::size_t>> best;
        double best_change = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (checks(n * k)) return std::nullopt;
            const auto& rj = recs[j];
            if (meds[rj.nearest.medoid] == j) continue;
            mat.for_row(j, [&](std::size_t o, T d) { dist_j[o] = d; });
            double cand_change = 0.0;
            std::optional<std::size_t> cand;
            for (std::size_t i = 0; i < k; ++i) {
                double change = ratio(rj.nearest.distance, rj.second.distance);
                for (std::size_t o = 0; o < n; ++o) {
                    if (o == j) continue;
                    const auto& r = recs[o];
                    change += ratio(r.nearest.distance, r.second.distance) - new_ratio(r, i, dist_j[o]);
                }
                if (change > cand_change) {
                    cand_change = change;
                    cand = i;
                }
            }
            if (cand && cand_change > best_change) {
                best_change = cand_change;
                best.emplace(*cand, j);
            }
        }
        return best;
    };
    double sum = start;
    auto counts = best_swap_iterations(sum, max_iter, search, [&](std::size_t i, std::size_t j) {
        return msc_apply_swap(mat, meds, recs, i, j);
    });
    SwapResult<double> out;
    out.loss = medoid_silhouette_of(sum, n);
    out.labels = labels_of(recs);
    out.iterations = counts.iterations;
    out.swaps = counts.swaps;
    return out;
}

}  // namespace cluster::kmedoids
