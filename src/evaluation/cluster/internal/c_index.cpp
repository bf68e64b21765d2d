// C-index and the concordance measures gamma and tau: within-group distances
// ranked against the other distances of the data.
#include <cmath>
#include <new>

#include "evaluation/cluster/internal/measures.hpp"

namespace evaluation {

namespace {

// Groups on the between side: every group, except under Ignore, where only
// groups of two or more members take part.
bool between_side(const ClusterMembers& g, NoiseHandling h) {
    return h != NoiseHandling::Ignore || g.members.size() >= 2;
}

// Distances of all member pairs of the groups with two or more members,
// groups in order, member a before member b.
std::vector<double> within_distances(const Rows& rows, const std::vector<ClusterMembers>& clusters,
                                     api::WorkChecks& checks) {
    std::vector<double> w;
    for (const auto& g : clusters) {
        const auto& m = g.members;
        for (std::size_t a = 0; a < m.size(); ++a) {
            // Asked once per member a, before its distances to the later members; a stop returns
            // the distances gathered so far.
            if (checks(m.size() - a)) return w;
            for (std::size_t b = a + 1; b < m.size(); ++b) w.push_back(distance(rows.row(m[a]), rows.row(m[b]), rows.d));
        }
    }
    return w;
}

// Length of the part before the trailing NaNs. It walks back from the end, so it depends on the
// NaNs having been sorted last.
std::size_t non_nan_prefix(const std::vector<double>& sorted) {
    std::size_t k = sorted.size();
    while (k > 0 && std::isnan(sorted[k - 1])) --k;
    return k;
}

}  // namespace

double c_index(const LabeledRows& in, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const std::vector<double> within = within_distances(rows, lc.clusters, checks);
    // No group has two members, so there is nothing to rank.
    if (within.empty()) return 1.0;
    double Sw = 0.0;
    for (double x : within) Sw += x;
    const std::size_t Nw = within.size();

    // The objects whose pairwise distances form the reference set. Groups of two or more members
    // are included under any handling, so the within-group pairs are among the pool's pairs.
    std::vector<std::size_t> pool;
    for (const auto& g : lc.clusters)
        if (between_side(g, in.handling)) pool.insert(pool.end(), g.members.begin(), g.members.end());
    const std::size_t P = pool.size();
    std::vector<double> D;
    D.reserve(api::require_pair_buffer<double>(P));
    for (std::size_t a = 0; a < P; ++a) {
        if (checks(P - a)) return 1.0;
        for (std::size_t b = a + 1; b < P; ++b) D.push_back(distance(rows.row(pool[a]), rows.row(pool[b]), rows.d));
    }
    sort_ascending(D, checks);
    // Has to come before the sums, which read the smallest and largest distances by position and
    // so need D fully sorted.
    if (checks.stopped()) return 1.0;
    // In a completed run D holds at least Nw distances; the minimum keeps both loops inside D.
    const std::size_t take = std::min(Nw, D.size());
    double Smin = 0.0, Smax = 0.0;
    for (std::size_t i = 0; i < take; ++i) Smin += D[i];
    for (std::size_t i = 0; i < take; ++i) Smax += D[D.size() - 1 - i];
    // Places the within-group sum between the smallest and largest sums that many distances can
    // have. For sorted distances 1, 2, 4, 7, 8, 9 and within-group distances 1 and 4, Smin = 3,
    // Smax = 17 and Sw = 5, giving 2/14. If all distances are equal, or a NaN reaches Smax, the
    // comparison fails and 1.0 is returned.
    if (Smax > Smin) return (Sw - Smin) / (Smax - Smin);
    return 1.0;
}

ConcordanceResult concordance(const LabeledRows& in, api::WorkChecks& checks) {
    const Rows& rows = in.rows;
    const LabelClusters lc = clusters_by_label(in.labels, in.noise_label, in.handling);
    const auto& cl = lc.clusters;
    std::vector<double> W = within_distances(rows, cl, checks);
    sort_ascending(W, checks);
    if (checks.stopped()) return {};
    // The NaNs are cut off so that the counts below work on an ordered range; Q still includes
    // them.
    const std::span<const double> searchable(W.data(), non_nan_prefix(W));
    const std::uint64_t Q = W.size();
    std::uint64_t splus = 0, sminus = 0, Nb = 0;
    for (std::size_t g = 0; g < cl.size(); ++g) {
        if (!between_side(cl[g], in.handling)) continue;
        // Starting at g + 1 visits each pair of groups once.
        for (std::size_t h = g + 1; h < cl.size(); ++h) {
            if (!between_side(cl[h], in.handling)) continue;
            Nb += cl[g].members.size() * cl[h].members.size();
            for (std::size_t a : cl[g].members) {
                if (checks(cl[h].members.size())) return {};
                for (std::size_t b : cl[h].members) {
                    const double x = distance(rows.row(a), rows.row(b), rows.d);
                    // A within-group distance below x is concordant, one above it discordant, and
                    // an equal one counts for neither. With within-group distances 1, 2, 3, x =
                    // 2.5 adds 2 to splus and 1 to sminus.
                    splus += count_less_than(searchable, x);
                    sminus += count_greater_than(searchable, x);
                }
            }
        }
    }
    ConcordanceResult r;
    const double diff = static_cast<double>(splus) - static_cast<double>(sminus);
    if (splus + sminus > 0) r.gamma = diff / static_cast<double>(splus + sminus);
    using u128 = unsigned __int128;
    // The products need 128 bits: 100000 objects have about 5.0e9 pairs, and NT * (NT - 1) is then
    // about 2.5e19, beyond the 64-bit range.
    const u128 np = rows.n - lc.ignored;
    const u128 NT = np == 0 ? 0 : np * (np - 1) / 2;
    const u128 T = NT == 0 ? 0 : NT * (NT - 1) / 2;
    if (T > 0) {
        // Pairs of distances that are both within groups or both between groups count as ties. Two
        // groups of 2 objects give NT = 6 and T = 15, with Q = 2 and Nb = 4 giving 1 + 6 = 7 ties,
        // so C = 8, the number of within-between comparisons.
        const u128 ties = (Q == 0 ? 0 : u128(Q) * (Q - 1) / 2) + (Nb == 0 ? 0 : u128(Nb) * (Nb - 1) / 2);
        // Keeps the unsigned difference from wrapping and the divisor above 0; otherwise tau keeps
        // its initial value.
        if (T > ties) {
            const double C = static_cast<double>(T - ties);
            r.tau = diff / std::sqrt(static_cast<double>(T) * C);
        }
    }
    // Negative values are reported as 0 too, so a grouping with more discordant than concordant
    // comparisons gets 0 for both measures.
    auto clean = [](double v) { return (v < 0.0 || !std::isfinite(v)) ? 0.0 : v; };
    r.gamma = clean(r.gamma);
    r.tau = clean(r.tau);
    return r;
}

}  // namespace evaluation
