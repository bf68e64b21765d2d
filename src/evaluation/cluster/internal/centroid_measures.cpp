// Davies-Bouldin, variance ratio, PBM, squared-error and radius statistics:
// the measures built on group centroids.
#include <cmath>
#include <limits>

#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

namespace {

// Scores how compact and how well separated labelled groups of rows are, using distances to group
// centroids. Each public function first turns the labels into groups with clusters_by_label, and
// the noise handling mode then decides how groups without a centroid count. The first three
// measures fetch optional centroids for all groups at once and must test each before use; the last
// two compute a centroid per group as they go. The functions share no state. Those that compare
// groups pairwise report their work to the caller's checks and give up with 0.0 when it returns
// true.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Smallest distance from point c to the members of a group (NaN passed over).
double nearest_member(const Rows& rows, const double* c, const ClusterMembers& g) {
    // An empty group, or one whose distances are all NaN, leaves this at infinity, which the
    // caller tests for.
    double best = kInf;
    for (std::size_t m : g.members) {
        const double dm = distance(c, rows.row(m), rows.d);
        if (dm < best) best = dm;
    }
    return best;
}

}  // namespace

// Averages over the groups each one's worst ratio of summed scatter to separation, so lower means
// better separated. The scatters S are all computed first because the pair loop reads both sides.
double davies_bouldin(const LabeledRows& in, double p, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    const std::size_t K = cl.size();
    if (K == 0) return 0.0;
    const auto centroids = cluster_centroids(rows, cl);
    std::vector<double> S(K, 0.0);
    const double inv_p = 1.0 / p;
    for (std::size_t g = 0; g < K; ++g) {
        if (!centroids[g]) continue;
        double sum = 0.0;
        for (std::size_t m : cl[g].members) {
            const double t = distance(rows.row(m), centroids[g]->data(), rows.d);
            sum += p == 1.0 ? t : std::pow(t, p);
        }
        const double mean = sum / static_cast<double>(cl[g].members.size());
        // Scatter is the power mean of the distances to the centroid. Members at 0, 0 and 3 on a
        // line have centroid 1 and distances 1, 1, 2, giving 4/3 for p = 1 and sqrt(6/3), about
        // 1.41, for p = 2.
        S[g] = p == 1.0 ? mean : std::pow(mean, inv_p);
    }
    const bool ignore = in.handling == NoiseHandling::Ignore;
    double total = 0.0;
    for (std::size_t i = 0; i < K; ++i) {
        if (checks(K)) return 0.0;
        double R = 0.0;
        for (std::size_t j = 0; j < K; ++j) {
            if (j == i) continue;
            double cand;
            if (centroids[i] && centroids[j]) {
                const double q = squared_distance(centroids[i]->data(), centroids[j]->data(), rows.d);
                // Written as a negation so that NaN is skipped along with coincident centroids,
                // which would divide by zero.
                if (!(q > 0.0)) continue;
                cand = (S[i] + S[j]) / std::sqrt(q);
            } else if (centroids[i] || centroids[j]) {
                if (ignore) continue;
                const std::size_t with = centroids[i] ? i : j, without = centroids[i] ? j : i;
                // A group without a centroid has no scatter of its own, so its nearest member
                // stands in for the centroid and only the other side's S enters the ratio.
                const double M = nearest_member(rows, centroids[with]->data(), cl[without]);
                if (!(std::isfinite(M) && M > 0.0)) continue;
                cand = S[with] / M;
            } else {
                continue;
            }
            R = std::fmax(R, cand);
        }
        total += R;
    }
    // A lone group has no partner to compare with and its total stays 0, so a fixed value is
    // returned instead.
    if (K == 1) return 2.0;
    return total / static_cast<double>(K);
}

// Works in two passes: the first finds the overall mean and the effective cluster count, the
// second sums squared distances to that mean (T) and to the centroids (W). Both passes must
// include the same groups.
double variance_ratio(const LabeledRows& in, bool penalize) {
    const Rows& rows = in.rows;
    const std::size_t n = rows.n;
    if (n < 2) return 0.0;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    if (cl.size() <= 1) return 0.0;
    const auto centroids = cluster_centroids(rows, cl);
    const std::size_t d = rows.d;
    const bool singletons = in.handling == NoiseHandling::Singletons;
    std::vector<double> sum(d, 0.0);
    std::size_t N = 0, C = 0;
    for (std::size_t g = 0; g < cl.size(); ++g) {
        const std::size_t size = cl[g].members.size();
        if (centroids[g]) {
            // Centroid times size restores the sum of the members without reading the rows again.
            for (std::size_t t = 0; t < d; ++t) sum[t] += (*centroids[g])[t] * static_cast<double>(size);
            C += 1;
            N += size;
        } else if (singletons) {
            for (std::size_t m : cl[g].members)
                for (std::size_t t = 0; t < d; ++t) sum[t] += rows.row(m)[t];
            // Each member counts as its own cluster: groups of 3 and 4 plus 2 noise points give C
            // = 4 and N = 9.
            C += size;
            N += size;
        }
    }
    // Also keeps the divisor fc - 1 below from being zero.
    if (N == 0 || C < 2) return 0.0;
    std::vector<double> mean(d);
    for (std::size_t t = 0; t < d; ++t) mean[t] = sum[t] / static_cast<double>(N);
    double T = 0.0, W = 0.0;
    for (std::size_t g = 0; g < cl.size(); ++g) {
        if (centroids[g]) {
            for (std::size_t m : cl[g].members) {
                W += squared_distance(centroids[g]->data(), rows.row(m), d);
                T += squared_distance(mean.data(), rows.row(m), d);
            }
        } else if (singletons) {
            // Nothing is added to W, since a singleton lies at distance 0 from its own centre.
            for (std::size_t m : cl[g].members) T += squared_distance(mean.data(), rows.row(m), d);
        }
        // Merge: a group without a centroid (one member, or the noise group)
        // is left out here as in the first pass.
    }
    if (W == 0.0) return 0.0;
    const double fn = static_cast<double>(n), fc = static_cast<double>(C);
    // T - W is the spread between clusters. Points 0, 2 | 10, 12 have mean 6, T = 104 and W = 4,
    // so the result is (2 / 1) * (100 / 4) = 50.
    double result = ((fn - fc) / (fc - 1.0)) * ((T - W) / W);
    // The penalty scales by the share of rows kept: 2 ignored out of 10 multiplies by 0.8.
    if (in.handling == NoiseHandling::Ignore && penalize && lc.ignored > 0)
        result *= static_cast<double>(n - lc.ignored) / fn;
    return result;
}

// Combines the largest distance between representatives of different groups (D) with the ratio of
// total spread about the mean (E1) to spread about the centroids (EK).
double pbm(const LabeledRows& in, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const std::size_t n = rows.n, d = rows.d;
    if (n == 0) return 0.0;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    const std::size_t K = cl.size();
    if (K == 0) return 0.0;
    const auto centroids = cluster_centroids(rows, cl);
    std::vector<double> mean(d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < d; ++t) mean[t] += rows.row(i)[t];
    for (double& v : mean) v /= static_cast<double>(n);

    double D = 0.0;
    const bool singletons = in.handling == NoiseHandling::Singletons;
    // Representatives of a group: its centroid, or under Singletons each
    // member of a group without one.
    auto representatives = [&](std::size_t g) {
        // The pointers refer into centroids and rows, so they must not outlive either.
        std::vector<const double*> reps;
        if (centroids[g]) reps.push_back(centroids[g]->data());
        else if (singletons)
            for (std::size_t m : cl[g].members) reps.push_back(rows.row(m));
        return reps;
    };
    for (std::size_t i = 0; i < K; ++i) {
        const auto ri = representatives(i);
        if (ri.empty()) continue;
        for (std::size_t j = i + 1; j < K; ++j) {
            const auto rj = representatives(j);
            if (checks(ri.size() * rj.size())) return 0.0;
            for (const double* a : ri)
                for (const double* b : rj) D = std::fmax(D, distance(a, b, d));
        }
    }
    double EK = 0.0, E1 = 0.0, K_eff = static_cast<double>(K);
    for (std::size_t g = 0; g < K; ++g) {
        if (centroids[g]) {
            for (std::size_t m : cl[g].members) {
                EK += distance(rows.row(m), centroids[g]->data(), d);
                E1 += distance(rows.row(m), mean.data(), d);
            }
        } else if (singletons) {
            for (std::size_t m : cl[g].members) E1 += distance(rows.row(m), mean.data(), d);
            // The group already counts once in K, so only its other members are added: two
            // clusters and 3 noise points go from 3 to 5.
            K_eff += static_cast<double>(cl[g].members.size() - 1);
        } else if (in.handling == NoiseHandling::Ignore) {
            K_eff -= 1.0;
        }
    }
    if (EK > 0.0 && K_eff > 0.0) {
        const double t = (E1 / EK) * (1.0 / K_eff);
        const double u = D * t;
        // For points 0, 2 | 10, 12: D = 10, EK = 4, E1 = 20 and K_eff = 2, so u = 10 * 5 / 2 = 25
        // and the result is 625.
        return u * u;
    }
    return 0.0;
}

SquaredErrorStats squared_error_stats(const LabeledRows& in) {
    const Rows& rows = in.rows;
    SquaredErrorStats s;
    const std::size_t n = rows.n;
    if (n == 0) return s;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    double S1 = 0.0, S2 = 0.0;
    for (const auto& g : lc.clusters) {
        if (in.handling != NoiseHandling::Merge && (g.members.size() < 2 || g.is_noise)) continue;
        const auto c = cluster_centroid(rows, g.members);
        for (std::size_t m : g.members) {
            const double t = distance(rows.row(m), c.data(), rows.d);
            S1 += t;
            S2 += t * t;
        }
    }
    // The floor of 1 avoids dividing by zero when every row is ignored.
    const double m = static_cast<double>(std::max<std::size_t>(n - lc.ignored, 1));
    s.mean = S1 / m;
    s.sum_of_squares = S2;
    s.rmsd = std::sqrt(S2 / m);
    return s;
}

RadiusStats cluster_radius_stats(const LabeledRows& in) {
    const Rows& rows = in.rows;
    RadiusStats r;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    double U = 0.0, V = 0.0, C = 0.0;
    for (const auto& g : lc.clusters) {
        // Under the other modes a one-member group stays in, adding radius 0 but still raising C.
        if (in.handling == NoiseHandling::Ignore && (g.members.size() < 2 || g.is_noise)) continue;
        const auto c = cluster_centroid(rows, g.members);
        double radius = 0.0;
        for (std::size_t m : g.members) radius = std::fmax(radius, distance(rows.row(m), c.data(), rows.d));
        U += radius;
        // Weighting by size lets large groups dominate: radii 1 and 4 with 2 and 6 members average
        // 2.5 unweighted and 26 / 8 = 3.25 weighted.
        V += radius * static_cast<double>(g.members.size());
        C += 1.0;
    }
    r.unweighted = C == 0.0 ? 0.0 : U / C;
    r.weighted = V / static_cast<double>(std::max<std::size_t>(rows.n, 1));
    return r;
}

}  // namespace evaluation
