// DynMSC: the number of clusters chosen with the medoids. FasterMSC runs for
// k0 medoids, then one medoid is removed and FasterMSC runs again, down to a
// smallest k; the clustering with the highest average medoid silhouette is
// returned with the value reached for every tried k.
#pragma once

#include "cluster/kmedoids/msc.hpp"

namespace cluster::kmedoids {

// Point o's record after position r was removed and the last position l
// moved into it (meds already shortened). Returns o's new ratio.
template <class T>
double update_point_after_removal(const Square<T>& mat, const std::vector<std::uint64_t>& meds, std::uint32_t r,
                                  std::uint32_t l, std::size_t o, PointMedoids3<T>& rec) {
    const auto old = rec;
    bool search = true;
    if (old.nearest.medoid == r) {
        rec.nearest = old.second;
        rec.second = old.third;
    } else if (old.second.medoid == r) {
        rec.second = old.third;
    } else if (old.third.medoid != r) {
        search = false;
    }
    auto relabel = [&](MedoidDistance<T>& e) {
        if (e.medoid == l) e.medoid = r;
    };
    relabel(rec.nearest);
    relabel(rec.second);
    if (!search) {
        relabel(rec.third);
    } else {
        // The nearest of the remaining positions; (r, 0) when none is left.
        MedoidDistance<T> best{r, T(0)};
        bool found = false;
        for (std::size_t i = 0; i < meds.size(); ++i) {
            if (i == rec.nearest.medoid || i == rec.second.medoid) continue;
            T d = mat(o, meds[i]);
            if (!found || d < best.distance) best = {static_cast<std::uint32_t>(i), d};
            found = true;
        }
        rec.third = best;
    }
    return ratio(rec.nearest.distance, rec.second.distance);
}

// Removes medoid position r (the last medoid takes its place) and updates
// every record; returns the new ratio sum.
template <class T>
double remove_medoid(const Square<T>& mat, std::vector<std::uint64_t>& meds, std::vector<PointMedoids3<T>>& recs,
                     std::size_t r) {
    VN_CHECK(r < meds.size(), "invalid medoid number");
    const std::size_t l = meds.size() - 1;
    meds[r] = meds[l];
    meds.pop_back();
    double sum = 0.0;
    for (std::size_t o = 0; o < recs.size(); ++o)
        sum += update_point_after_removal(mat, meds, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(l),
                                          o, recs[o]);
    return sum;
}

struct DynkResult {
    double value = 0.0;
    std::vector<std::uint64_t> labels;
    std::vector<std::uint64_t> medoids;
    std::uint64_t k = 0;
    std::vector<double> values;
    std::vector<std::uint64_t> ks;
    std::uint64_t iterations = 0;
    std::uint64_t swaps = 0;
};

// DynMSC from the medoids `meds` (k0 of them) down to max(minimum_k, 1),
// at most max_iter FasterMSC passes per k. The medoid removed after each
// stage is the first with the smallest removal gain. The best clustering
// starts as (0.0, zero labels, the given medoids, k0) and is replaced only
// by a strictly larger value, so equal values keep the larger k. When
// `checks` answers true the run ends at once.
template <class T>
DynkResult dynmsc(const Square<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t minimum_k,
                  std::uint64_t max_iter, Checks& checks) {
    const std::size_t n = mat.n;
    const std::uint64_t k0 = meds.size();
    DynkResult out;
    if (k0 == 1) {
        auto [cost, changed] = best_medoid_of_all(mat, meds, checks);
        out.value = cost;
        out.labels.assign(n, 0);
        out.medoids = meds;
        out.k = 1;
        out.values = {cost};
        out.ks = {1};
        out.iterations = 1;
        out.swaps = changed ? 1 : 0;
        return out;
    }
    auto [sum, recs] = assign_nearest_three(mat, meds);
    const std::uint64_t kmin = std::min(k0, std::max<std::uint64_t>(minimum_k, 1));
    out.values.assign(k0 - kmin + 1, 0.0);
    for (std::uint64_t k = kmin; k <= k0; ++k) out.ks.push_back(k);
    out.labels.assign(n, 0);
    out.medoids = meds;
    out.k = k0;
    auto record = [&](std::uint64_t k, double value, auto&& labels) {
        out.values[k - kmin] = value;
        if (value > out.value) {
            out.value = value;
            out.labels = labels();
            out.medoids = meds;
            out.k = k;
        }
    };
    std::vector<double> gains;
    std::uint64_t k = k0;
    while (k >= 3) {
        auto counts = fastermsc_general(mat, meds, recs, gains, sum, max_iter, checks);
        if (checks.stopped()) return out;
        out.iterations += counts.iterations;
        out.swaps += counts.swaps;
        record(k, medoid_silhouette_of(sum, n), [&] { return labels_of(recs); });
        sum = remove_medoid(mat, meds, recs, first_min(gains));
        --k;
        if (k < kmin) return out;
    }
    VN_CHECK(meds.size() == 2, "Only valid for k=2");
    auto st = assign_two_medoids(mat, meds);
    double two_sum = st.sum;
    auto counts = fastermsc_two(mat, meds, st, two_sum, max_iter, checks);
    out.iterations += counts.iterations;
    out.swaps += counts.swaps;
    record(2, medoid_silhouette_of(two_sum, n), [&] { return st.labels; });
    if (kmin == 1) out.values[0] = 0.0;
    return out;
}

}  // namespace cluster::kmedoids
