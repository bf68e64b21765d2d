// The silhouette and the simplified silhouette (against the cluster means)
// of a labelling, noise handled as the caller asks, with their mean,
// standard deviation and the noise penalty.
#include <cmath>
#include <limits>
#include <new>

#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Mean, sample standard deviation and the noise penalty over the scored list.
void summarize(SilhouetteResult& r, const std::vector<double>& scored, const LabelClusters& lc, std::size_t n,
               NoiseHandling handling, bool penalize) {
    const std::size_t k = scored.size();
    double sum = 0.0;
    for (double v : scored) sum += v;
    const double mean = k == 0 ? 0.0 : sum / static_cast<double>(k);
    double sd = 0.0;
    if (k >= 2) {
        double ss = 0.0;
        for (double v : scored) ss += (v - mean) * (v - mean);
        sd = std::sqrt(ss / static_cast<double>(k - 1));
    }
    double factor = 1.0;
    if (handling == NoiseHandling::Ignore && lc.ignored > 0 && penalize)
        factor = static_cast<double>(n - lc.ignored) / static_cast<double>(n);
    r.mean = factor * mean;
    r.stddev = factor * sd;
}

// sums[i * K + g]: distances from point i to the members of group g other
// than i, added in ascending member order. Each pair is measured once; the
// distance is symmetric bit for bit. Returns nothing when the table would be
// too large, and the caller measures pairs directly.
std::optional<std::vector<double>> group_distance_sums(const Rows& rows, const std::vector<ClusterMembers>& clusters,
                                                       api::WorkChecks& checks) {
    const std::size_t n = rows.n, K = clusters.size();
    const auto cells = api::checked_mul(n, K);
    if (!cells || *cells > (std::size_t{1} << 25)) return std::nullopt;
    std::vector<std::size_t> group(n, K);
    for (std::size_t g = 0; g < K; ++g)
        for (std::size_t m : clusters[g].members) group[m] = g;
    std::vector<double> sums(*cells, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] == K) continue;
        if (checks(n - i)) break;
        const double* ri = rows.row(i);
        double* si = sums.data() + i * K;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (group[j] == K) continue;
            const double dij = distance(ri, rows.row(j), rows.d);
            si[group[j]] += dij;
            sums[j * K + group[i]] += dij;
        }
    }
    return sums;
}

}  // namespace

SilhouetteResult silhouette(const LabeledRows& in, bool penalize, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const std::size_t n = rows.n;
    SilhouetteResult r;
    r.values.assign(n, 0.0);
    if (n == 0) return r;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    const std::size_t K = cl.size();
    if (K < 2) return r;
    const bool merge = in.handling == NoiseHandling::Merge;
    auto scored_group = [&](const ClusterMembers& g) { return merge || (g.members.size() >= 2 && !g.is_noise); };
    auto takes_part = [&](const ClusterMembers& h) {
        return in.handling != NoiseHandling::Ignore || h.members.size() >= 2;
    };
    const auto sums = group_distance_sums(rows, cl, checks);
    // Sum of distances from row i to the members of group h other than i.
    auto sum_to = [&](std::size_t i, std::size_t h) {
        if (sums) return (*sums)[i * K + h];
        double s = 0.0;
        for (std::size_t m : cl[h].members)
            if (m != i) s += distance(rows.row(i), rows.row(m), rows.d);
        return s;
    };
    std::vector<double> scored;
    for (std::size_t g = 0; g < K; ++g) {
        const auto& G = cl[g];
        if (!scored_group(G)) continue;
        for (std::size_t i : G.members) {
            if (checks(sums ? K : n)) return r;
            const double a = G.members.size() < 2 ? 0.0 : sum_to(i, g) / static_cast<double>(G.members.size() - 1);
            double b = kInf;
            for (std::size_t h = 0; h < K; ++h) {
                if (h == g || !takes_part(cl[h])) continue;
                const double mean = sum_to(i, h) / static_cast<double>(cl[h].members.size());
                if (mean < b) b = mean;
            }
            double s = 0.0;
            if (std::isfinite(b) && (a > 0.0 || b > 0.0)) s = (b - a) / std::max(a, b);
            r.values[i] = s;
            scored.push_back(s);
        }
    }
    summarize(r, scored, lc, n, in.handling, penalize);
    return r;
}

SilhouetteResult simplified_silhouette(const LabeledRows& in, bool penalize, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const std::size_t n = rows.n;
    SilhouetteResult r;
    r.values.assign(n, 0.0);
    if (n == 0) return r;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    const auto centroids = cluster_centroids(rows, cl);
    const std::size_t K = cl.size();
    std::vector<double> scored;
    for (std::size_t g = 0; g < K; ++g) {
        // Scored: groups with a centroid (two or more members, not noise;
        // the merged noise group has no centroid to measure against).
        if (!centroids[g]) continue;
        for (std::size_t i : cl[g].members) {
            if (checks(K)) return r;
            const double* x = rows.row(i);
            const double a = distance(x, centroids[g]->data(), rows.d);
            double b = kInf;
            for (std::size_t h = 0; h < K; ++h) {
                if (h == g) continue;
                double cand;
                if (centroids[h]) {
                    cand = distance(x, centroids[h]->data(), rows.d);
                } else {
                    if (in.handling == NoiseHandling::Ignore) continue;
                    cand = kInf;
                    for (std::size_t m : cl[h].members) {
                        const double dm = distance(x, rows.row(m), rows.d);
                        if (dm < cand) cand = dm;
                    }
                }
                if (cand < b) b = cand;
            }
            if (!std::isfinite(b)) b = a;
            const double s = (a == 0.0 && b == 0.0) ? 0.0 : (b - a) / std::max(a, b);
            r.values[i] = s;
            scored.push_back(s);
        }
    }
    summarize(r, scored, lc, n, in.handling, penalize);
    return r;
}

}  // namespace evaluation
