#include "evaluation/cluster/internal/cophenetic.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace evaluation {

namespace {

std::uint64_t truncate_to_unsigned(double v) {
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

cluster::hierarchical::MergeHistory<double> linkage_to_merges(const api::View2D<double>& linkage) {
    auto h = cluster::hierarchical::MergeHistory<double>::with_capacity(linkage.rows);
    if (linkage.rows > 0) VN_CHECK(linkage.cols >= 4, "index out of bounds: a linkage row needs 4 columns");
    for (std::size_t i = 0; i < linkage.rows; ++i) {
        cluster::hierarchical::MergeRow<double> row;
        row.idx1 = truncate_to_unsigned(linkage.ptr[linkage.offset(i, 0)]);
        row.idx2 = truncate_to_unsigned(linkage.ptr[linkage.offset(i, 1)]);
        row.distance = linkage.ptr[linkage.offset(i, 2)];
        row.size = truncate_to_unsigned(linkage.ptr[linkage.offset(i, 3)]);
        h.push(row);
    }
    return h;
}

std::vector<double> cophenetic_distances(const cluster::hierarchical::MergeHistory<double>& merges, std::size_t n) {
    if (n <= 1) return {};
    std::vector<double> out(api::require_pair_buffer<double>(n), 0.0);
    const std::size_t m = merges.len();
    const std::size_t ids = n + m;
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    // Member list of each cluster id: head and tail point (kEnd when empty)
    // and, per point, the next point.
    std::vector<std::size_t> head(ids, kEnd), tail(ids, kEnd), next(n, kEnd);
    std::vector<char> merged(ids, 0);
    for (std::size_t i = 0; i < n; ++i) head[i] = tail[i] = i;
    for (std::size_t j = 0;; ++j) {
        const auto row = merges.get(j);
        if (!row) break;
        const std::uint64_t a = row->idx1, b = row->idx2;
        VN_CHECK(a < ids && b < ids, "index out of bounds: a merge names a cluster id beyond the hierarchy");
        // Each cluster joins one merge only; anything else is not a hierarchy
        // and would make the member lists share points.
        VN_CHECK(a != b && !merged[a] && !merged[b], "a merge names a cluster twice or one already merged");
        merged[a] = merged[b] = 1;
        const std::size_t created = n + j;
        if (head[a] == kEnd) {
            head[created] = head[b];
            tail[created] = tail[b];
            continue;
        }
        if (head[b] == kEnd) {
            head[created] = head[a];
            tail[created] = tail[a];
            continue;
        }
        const double h = row->distance;
        std::size_t steps = 0;
        for (std::size_t x = head[a];; x = next[x]) {
            VN_CHECK(++steps <= n, "member list longer than the number of points");
            std::size_t inner = 0;
            for (std::size_t y = head[b];; y = next[y]) {
                VN_CHECK(++inner <= n, "member list longer than the number of points");
                const std::size_t lo = x < y ? x : y, hi = x < y ? y : x;
                out[hi * (hi - 1) / 2 + lo] = h;
                if (y == tail[b]) break;
            }
            if (x == tail[a]) break;
        }
        next[tail[a]] = head[b];
        head[created] = head[a];
        tail[created] = tail[b];
    }
    return out;
}

double cophenetic_correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t v = x.size();
    if (v == 0) return 1.0;
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < v; ++i) sx += x[i];
    for (std::size_t i = 0; i < v; ++i) sy += y[i];
    for (std::size_t i = 0; i < v; ++i) sxy += x[i] * y[i];
    for (std::size_t i = 0; i < v; ++i) sxx += x[i] * x[i];
    for (std::size_t i = 0; i < v; ++i) syy += y[i] * y[i];
    const double V = static_cast<double>(v);
    const double D = (sxx * V - sx * sx) * (syy * V - sy * sy);
    if (D <= 0.0) return 0.0;
    return (sxy * V - sx * sy) / std::sqrt(D);
}

}  // namespace evaluation
