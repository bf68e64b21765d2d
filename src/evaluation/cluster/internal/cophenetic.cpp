#include "evaluation/cluster/internal/cophenetic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/parallel.hpp"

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

api::Status cophenetic_distances_into(const cluster::hierarchical::MergeHistory<double>& merges, std::size_t n,
                                      double* out) {
    if (n <= 1) return api::Ok{};
    const std::size_t pair_count = api::require_pair_buffer<double>(n);
    const std::size_t m = merges.len();
    const std::size_t ids = n + m;
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    // Member list of each cluster id: head and tail point (kEnd when empty)
    // and, per point, the next point. Joining two lists appends one to the
    // other, so every cluster's members stay one stretch of the final lists.
    std::vector<std::size_t> head(ids, kEnd), tail(ids, kEnd), next(n, kEnd);
    std::vector<char> merged(ids, 0);
    // The tree: the cluster each id joined (kEnd while it is a root), the
    // cluster beside it in that merge (kEnd when that side was empty: the
    // merge then joins no pair) and the merge's height.
    std::vector<std::size_t> up(ids, kEnd), beside(ids, kEnd);
    std::vector<double> height(ids, 0.0);
    for (std::size_t i = 0; i < n; ++i) head[i] = tail[i] = i;
    // The walks below take up to n steps a merge: the interruption is
    // checked once they have taken kCheckSteps since the last check.
    constexpr std::size_t kCheckSteps = std::size_t{1} << 16;
    std::size_t walked = 0;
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
        up[a] = up[b] = created;
        height[created] = row->distance;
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
        beside[a] = b;
        beside[b] = a;
        // Walked once here (bounded) so that a list that is not a chain of
        // distinct points fails as before; the walk below can then trust it.
        std::size_t steps = 0;
        for (std::size_t x = head[a];; x = next[x]) {
            VN_CHECK(++steps <= n, "member list longer than the number of points");
            if (x == tail[a]) break;
        }
        walked += steps;
        steps = 0;
        for (std::size_t y = head[b];; y = next[y]) {
            VN_CHECK(++steps <= n, "member list longer than the number of points");
            if (y == tail[b]) break;
        }
        walked += steps;
        if (walked >= kCheckSteps) {
            walked = 0;
            if (auto e = api::interruption()) return *e;
        }
        next[tail[a]] = head[b];
        head[created] = head[a];
        tail[created] = tail[b];
    }
    // Positions along the final lists: the members of a cluster are the
    // points at positions first[c] .. last[c].
    std::vector<std::size_t> order(n), position(n, kEnd);
    std::size_t filled = 0;
    for (std::size_t c = ids; c-- > 0;) {
        if (up[c] != kEnd || head[c] == kEnd || position[head[c]] != kEnd) continue;
        for (std::size_t x = head[c];; x = next[x]) {
            VN_CHECK(filled < n && position[x] == kEnd, "member list longer than the number of points");
            position[x] = filled;
            order[filled++] = x;
            if (x == tail[c]) break;
        }
    }
    VN_CHECK(filled == n, "every point lies in one list");
    // Each merged cluster's points sorted by index, when the lists together
    // stay small (about n log n for a balanced hierarchy): a row then visits
    // only the points below its own. Built bottom-up by merging the two
    // sides' lists; a merge with an empty side shares the other side's list.
    std::vector<std::size_t> total_size(ids, 0);
    std::size_t listed = 0, joining = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t created = n + j;
        const auto row = merges.get(j);
        const std::size_t a = row->idx1, b = row->idx2;
        auto size_of = [&](std::size_t c) { return c < n ? std::size_t{1} : total_size[c]; };
        if (beside[a] == kEnd) {
            total_size[created] = head[a] == kEnd ? size_of(b) : size_of(a);
            continue;
        }
        total_size[created] = size_of(a) + size_of(b);
        listed += total_size[created];
        ++joining;
    }
    const bool use_lists = listed <= 64 * n;
    std::vector<std::uint32_t> members(use_lists ? listed : 0);
    std::vector<std::size_t> list_start(use_lists ? ids : 0, 0);
    if (use_lists) {
        std::size_t at = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t created = n + j;
            const auto row = merges.get(j);
            const std::size_t a = row->idx1, b = row->idx2;
            if (beside[a] == kEnd) {
                const std::size_t kept = head[a] == kEnd ? b : a;
                list_start[created] = list_start[kept];
                continue;
            }
            std::uint32_t single_a = static_cast<std::uint32_t>(a), single_b = static_cast<std::uint32_t>(b);
            const std::uint32_t* la = a < n ? &single_a : members.data() + list_start[a];
            const std::uint32_t* lb = b < n ? &single_b : members.data() + list_start[b];
            const std::size_t na = a < n ? 1 : total_size[a], nb = b < n ? 1 : total_size[b];
            list_start[created] = at;
            std::merge(la, la + na, lb, lb + nb, members.data() + at);
            at += na + nb;
        }
    }
    // n - 1 merges that each join two non-empty sides leave one tree over all
    // points: every pair is then written below. Otherwise the pairs that no
    // merge joins stay 0, and each row is cleared before it is filled.
    const bool every_pair_joined = joining + 1 == n;
    // Row by row (pair i < j at j(j - 1)/2 + i): the pairs of point j are
    // found by walking up from j; at each merge that joins two non-empty
    // sides, the points beside j's side below j take the merge's height.
    // A row spans at most n values, so its writes stay in cache; blocks of
    // rows with about equal numbers of pairs are filled in parallel (each
    // value is written by one row only, and the pages of the result are
    // first touched by the threads that fill them). Each row starts with the
    // interruption check: an interrupted fill stops within a row per block.
    auto fill_rows = [&](std::size_t first_row, std::size_t end_row) -> std::optional<api::Error> {
        for (std::size_t j = std::max<std::size_t>(first_row, 1); j < end_row; ++j) {
            if (auto e = api::interruption()) return e;
            double* row = out + j * (j - 1) / 2;
            if (!every_pair_joined) std::fill(row, row + j, 0.0);
            for (std::size_t c = j; up[c] != kEnd; c = up[c]) {
                const std::size_t other = beside[c];
                if (other == kEnd) continue;
                const double h = height[up[c]];
                if (other < n) {
                    if (other < j) row[other] = h;
                    continue;
                }
                if (use_lists) {
                    const std::uint32_t* list = members.data() + list_start[other];
                    const std::size_t len = total_size[other];
                    for (std::size_t k = 0; k < len && list[k] < j; ++k) row[list[k]] = h;
                    continue;
                }
                const std::size_t from = position[head[other]], to = position[tail[other]];
                // Points above j belong to later rows; their value goes to a
                // sink instead (a select, not a branch that mispredicts).
                double sink;
                for (std::size_t k = from; k <= to; ++k) {
                    const std::size_t i = order[k];
                    *(i < j ? row + i : &sink) = h;
                }
            }
        }
        return std::nullopt;
    };
    const std::size_t blocks = std::min<std::size_t>(n, 64);
    std::vector<std::size_t> bounds(blocks + 1, n);
    bounds[0] = 0;
    for (std::size_t b = 1; b < blocks; ++b) {
        // The row where the b-th share of the pairs begins: j(j - 1)/2 >= share.
        const double share = static_cast<double>(pair_count) * static_cast<double>(b) / static_cast<double>(blocks);
        std::size_t j = static_cast<std::size_t>(std::sqrt(2.0 * share));
        j = std::max(j, bounds[b - 1]);
        bounds[b] = std::min(j, n);
    }
    const auto stopped =
        api::parallel::collect(blocks, [&](std::size_t b) { return fill_rows(bounds[b], bounds[b + 1]); });
    for (const auto& e : stopped)
        if (e) return *e;
    return api::Ok{};
}

namespace {

// Pearson correlation of x and y (v values each). Each sum is taken left to
// right over all values; the interruption is checked between stretches of
// them.
api::Result<double> correlation(const double* x, const double* y, std::size_t v) {
    if (v == 0) return 1.0;
    constexpr std::size_t kStretch = std::size_t{1} << 16;
    std::optional<api::Error> stopped;
    auto sum = [&](auto term) {
        double total = 0.0;
        for (std::size_t start = 0; start < v && !stopped; start += kStretch) {
            stopped = api::interruption();
            const std::size_t end = std::min(v, start + kStretch);
            for (std::size_t i = start; i < end; ++i) total += term(i);
        }
        return total;
    };
    const double sx = sum([&](std::size_t i) { return x[i]; });
    const double sy = sum([&](std::size_t i) { return y[i]; });
    const double sxy = sum([&](std::size_t i) { return x[i] * y[i]; });
    const double sxx = sum([&](std::size_t i) { return x[i] * x[i]; });
    const double syy = sum([&](std::size_t i) { return y[i] * y[i]; });
    if (stopped) return std::move(*stopped);
    const double V = static_cast<double>(v);
    const double D = (sxx * V - sx * sx) * (syy * V - sy * sy);
    if (D <= 0.0) return 0.0;
    return (sxy * V - sx * sy) / std::sqrt(D);
}

}  // namespace

api::Result<double> cophenetic_correlation(const cluster::hierarchical::MergeHistory<double>& first,
                                           const cluster::hierarchical::MergeHistory<double>& second, std::size_t n) {
    const std::size_t pairs = api::require_pair_buffer<double>(n);
    // Left uninitialised: the fills write every value, and their pool
    // threads are the first to touch the pages.
    auto x = std::make_unique_for_overwrite<double[]>(pairs);
    auto y = std::make_unique_for_overwrite<double[]>(pairs);
    if (auto done = cophenetic_distances_into(first, n, x.get()); !done) return std::move(done).error();
    if (auto done = cophenetic_distances_into(second, n, y.get()); !done) return std::move(done).error();
    return correlation(x.get(), y.get(), pairs);
}

}  // namespace evaluation
