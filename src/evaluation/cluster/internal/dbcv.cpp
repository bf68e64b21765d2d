// Density-based clustering validation: per cluster, the heaviest relevant edge
// of a minimum spanning tree on mutual reachability distances against the
// densest connection to any other cluster.
#include <cmath>
#include <limits>
#include <new>

#include "cluster/search_mst/search_mst.hpp"
#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClusterDensity {
    std::vector<double> core;               // per member position
    std::vector<std::size_t> internal;      // positions of internal points
    double sparseness = std::numeric_limits<double>::quiet_NaN();
};

// The mutual reachability max(max(ca, cb), dist), a NaN core distance
// ignored, is the clustering engines' own: there a NaN distance gives +inf,
// where a max that ignores NaN would give max(ca, cb). Here the two agree. A
// distance is NaN only when one of its rows holds a non-finite value, and
// such a row's core distance is +inf: its distance to every other member is
// +inf or NaN, so the sum of inverse powers is 0 over the members counted
// (or none is counted). Core distances themselves are never NaN.
using cluster::search_mst::mutual_reachability;

}  // namespace

double dbcv(const Rows& rows, std::span<const std::int64_t> labels, std::optional<std::int64_t> noise_label,
            api::WorkChecks& checks) {
    check_rows_match_labels(rows.n, labels.size());
    const std::size_t n = rows.n;
    if (n == 0) return 0.0;
    const LabelClusters lc = clusters_by_label(labels, noise_label, NoiseHandling::Merge);
    const auto& cl = lc.clusters;
    const std::size_t d = rows.d;
    const double D = static_cast<double>(d);
    const double exponent = -1.0 / D;
    auto valid = [&](const ClusterMembers& g) { return !g.is_noise && g.members.size() >= 2; };

    std::vector<std::optional<ClusterDensity>> dens(cl.size());
    for (std::size_t g = 0; g < cl.size(); ++g) {
        if (!valid(cl[g])) continue;
        const auto& m = cl[g].members;
        const std::size_t size = m.size();
        ClusterDensity cd;
        cd.core.resize(size);
        for (std::size_t a = 0; a < size; ++a) {
            if (checks(size)) return 0.0;
            double sum = 0.0;
            std::size_t count = 0;
            for (std::size_t b = 0; b < size; ++b) {
                if (m[b] == m[a]) continue;
                const double q = squared_distance(rows.row(m[a]), rows.row(m[b]), d);
                if (q > 0.0) {
                    sum += std::pow(1.0 / std::sqrt(q), D);
                    ++count;
                }
            }
            cd.core[a] = count == 0 ? kInf : std::pow(sum / static_cast<double>(count), exponent);
        }
        // Mutual reachability matrix and Prim's tree on it.
        const std::size_t cells = api::require_buffer<double>(size, size);
        std::vector<double> mr(cells, 0.0);
        for (std::size_t a = 0; a < size; ++a) {
            if (checks(size - a)) return 0.0;
            for (std::size_t b = a + 1; b < size; ++b) {
                const double v =
                    mutual_reachability(cd.core[a], cd.core[b], distance(rows.row(m[a]), rows.row(m[b]), d));
                mr[a * size + b] = v;
                mr[b * size + a] = v;
            }
        }
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::vector<double> key(size, kInf);
        std::vector<std::size_t> parent(size, kNone);
        std::vector<char> visited(size, 0);
        key[0] = 0.0;
        for (std::size_t step = 0; step < size; ++step) {
            if (checks(size)) return 0.0;
            std::size_t chosen = kNone;
            double best = kInf;
            for (std::size_t v = 0; v < size; ++v)
                if (!visited[v] && key[v] < best) {
                    best = key[v];
                    chosen = v;
                }
            if (chosen == kNone) break;
            visited[chosen] = 1;
            for (std::size_t v = 0; v < size; ++v)
                if (!visited[v] && mr[chosen * size + v] < key[v]) {
                    key[v] = mr[chosen * size + v];
                    parent[v] = chosen;
                }
        }
        std::vector<std::size_t> degree(size, 0);
        for (std::size_t v = 1; v < size; ++v)
            if (parent[v] != kNone) {
                ++degree[v];
                ++degree[parent[v]];
            }
        double internal_max = 0.0, all_max = 0.0;
        bool has_internal = false;
        for (std::size_t v = 1; v < size; ++v) {
            if (parent[v] == kNone) continue;
            const double w = mr[v * size + parent[v]];
            all_max = std::fmax(all_max, w);
            if (degree[v] >= 2 && degree[parent[v]] >= 2) {
                has_internal = true;
                internal_max = std::fmax(internal_max, w);
            }
        }
        cd.sparseness = has_internal ? internal_max : all_max;
        for (std::size_t v = 0; v < size; ++v)
            if (size == 2 || degree[v] >= 2) cd.internal.push_back(v);
        dens[g] = std::move(cd);
    }

    double result = 0.0;
    for (std::size_t i = 0; i < cl.size(); ++i) {
        if (!dens[i]) continue;
        const auto& di = *dens[i];
        double dspc = kInf;
        for (std::size_t j = 0; j < cl.size(); ++j) {
            if (j == i || !dens[j]) continue;
            const auto& dj = *dens[j];
            for (std::size_t x : di.internal) {
                if (checks(dj.internal.size())) return 0.0;
                for (std::size_t y : dj.internal) {
                    const double v = mutual_reachability(
                        di.core[x], dj.core[y], distance(rows.row(cl[i].members[x]), rows.row(cl[j].members[y]), d));
                    if (v < dspc) dspc = v;
                }
            }
        }
        const double validity = (dspc - di.sparseness) / std::fmax(dspc, di.sparseness);
        result += (static_cast<double>(cl[i].members.size()) / static_cast<double>(n)) * validity;
    }
    return result;
}

}  // namespace evaluation
