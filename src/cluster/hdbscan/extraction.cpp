/*
 * Turns an HDBSCAN merge history and its core distances into a selected cluster tree with outlier
 * scores, a simplified cluster tree, or one flat label per point. Throughout, ids below n are
 * points and id n + r is the cluster made by merge r, so a merge may refer only to points and
 * earlier merges. The two tree builders replay the merges in order, keeping an open entry for each
 * cluster not yet absorbed; whatever stays open at the end is a root. The first then values its
 * nodes children first and walks down from the roots to write records, while the second writes a
 * record as soon as its cluster can no longer grow. The flat labelling instead scans for the merge
 * at which to cut, then walks back from it.
 */
#include "cluster/hdbscan/extraction.hpp"

#include <cmath>
#include <string>

namespace cluster::hdbscan {

namespace {

template <class T>
void check_lengths(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size) {
    VN_CHECK(min_cluster_size > 0, "min_cluster_size must be positive");
    // A history of m merges covers m + 1 points, so an empty history still stands for one point.
    const std::size_t points = h.history.len() + 1;
    if (h.core_distances.size() != points) {
        api::fail_check("core_distances length must match points (left: " + std::to_string(h.core_distances.size()) +
                            ", right: " + std::to_string(points) + ")",
                        __FILE__, __LINE__);
    }
}

template <class T>
hierarchical::MergeRow<T> merge_row(const MergeHistory<T>& history, std::uint64_t r) {
    auto row = history.get(static_cast<std::size_t>(r));
    VN_CHECK(row.has_value(), "cluster must exist");
    return *row;
}

// The points of the hierarchy in depth-first order (the points below idx1,
// then those below idx2; trees by their top merge, latest first). The points
// below any cluster id are one range of this order, so a member list in that
// order is a chain of ranges that can be joined in constant time.
struct DepthFirst {
    std::vector<std::uint64_t> order;  // points in depth-first order
    std::vector<std::uint64_t> at;     // point -> its place in `order`
    std::vector<std::uint64_t> first;  // merge id - n -> start of its range
    std::vector<std::uint64_t> count;  // merge id - n -> length of its range

    // Together with end() this gives a half-open range in `order`; a single point is the range of
    // length one at its own place.
    std::uint64_t begin(std::uint64_t n, std::uint64_t id) const { return id < n ? at[id] : first[id - n]; }
    std::uint64_t end(std::uint64_t n, std::uint64_t id) const {
        return id < n ? at[id] + 1 : first[id - n] + count[id - n];
    }
};

// Works in two passes. The first goes forward, because the size of a merge needs the sizes of its
// children. The second goes backward, because the start of a child's range is known only once its
// parent has been placed. With n = 3 and merges (0,1) and (2,3), the counts are 2 and 3; merge 1
// starts at 0 and puts point 2 there, merge 0 then starts at 1, and the order is 2, 0, 1.
template <class T>
DepthFirst depth_first(const MergeHistory<T>& history, std::uint64_t n) {
    const std::size_t m = history.len();
    DepthFirst out;
    out.count.assign(m, 0);
    out.first.assign(m, 0);
    std::vector<char> used(m, 0);
    auto size_of = [&](std::uint64_t id) { return id < n ? std::uint64_t{1} : out.count[id - n]; };
    for (std::size_t r = 0; r < m; ++r) {
        const auto row = merge_row(history, r);
        // Only ids made before merge r are accepted, so size_of never reads a count that is still
        // 0.
        VN_CHECK(row.idx1 < n + r && row.idx2 < n + r, "cluster must exist");
        for (std::uint64_t id : {row.idx1, row.idx2}) {
            // A point used twice is not caught here but in the second pass, when its place is
            // already taken.
            if (id < n) continue;
            VN_CHECK(!used[id - n], "cluster must exist");
            used[id - n] = 1;
        }
        out.count[r] = size_of(row.idx1) + size_of(row.idx2);
    }
    constexpr std::uint64_t kUnplaced = ~std::uint64_t{0};
    out.order.assign(static_cast<std::size_t>(n), kUnplaced);
    out.at.assign(static_cast<std::size_t>(n), kUnplaced);
    std::uint64_t next = 0;
    for (std::size_t r = m; r-- > 0;) {
        // A merge that no later merge uses is the top of a tree and opens a new range. Checking
        // its count against the room left keeps each write to `order` below within bounds.
        if (!used[r]) {
            VN_CHECK(out.count[r] <= n - next, "cluster must exist");
            out.first[r] = next;
            next += out.count[r];
        }
        const auto row = merge_row(history, r);
        // The start is already set at this point: either just above for a top merge, or by the
        // parent, which has a higher index and was visited earlier.
        std::uint64_t lo = out.first[r];
        for (std::uint64_t id : {row.idx1, row.idx2}) {
            if (id < n) {
                VN_CHECK(out.at[id] == kUnplaced, "cluster must exist");
                out.at[id] = lo;
                out.order[lo] = id;
            } else {
                out.first[id - n] = lo;
            }
            // The second child starts where the first one ends, which keeps the points below any
            // id contiguous.
            lo += size_of(id);
        }
    }
    return out;
}

// A node of the working tree of extract_hdbscan; children are positions in
// the arena, always below the node's own.
template <class T>
struct WorkNode {
    std::vector<std::uint64_t> members;
    std::vector<std::size_t> children;
    // Fixed when the node is created. Its children have left the open list by then and gain no
    // more points.
    std::uint64_t child_points = 0;
    // Height of the last merge that changed this node.
    T distance = 0;
    // Least level found in the node or below it; it later becomes the reference for the outlier
    // scores.
    T min_distance = 0;
    // Sum of 1 / height over the points, each taken at the height where it joined the cluster.
    T stability_sum = 0;

    std::uint64_t points() const { return child_points + members.size(); }
};

}  // namespace

// Runs in three passes: the merges build the arena, the arena is valued from the leaves up, and an
// explicit stack writes the chosen clusters down from each root. A single point has no merges, so
// it gives an empty tree and a score of 0.
template <math::Float T>
HdbscanExtraction<T> extract_hdbscan(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size,
                                     bool hierarchical) {
    check_lengths(h, min_cluster_size);
    const std::uint64_t s = min_cluster_size;
    const std::size_t m = h.history.len();
    const std::uint64_t n = m + 1;
    const auto& core = h.core_distances;
    constexpr std::size_t kAbsent = ~std::size_t{0};

    std::vector<WorkNode<T>> arena;
    // Nodes are held by position rather than by reference, since the arena may reallocate whenever
    // it grows.
    std::vector<std::size_t> open(m, kAbsent);  // merge id - n -> arena position
    auto singleton = [&](std::uint64_t p) {
        WorkNode<T> node;
        node.members.push_back(p);
        node.distance = node.min_distance = core[p];
        node.stability_sum = T(1) / core[p];
        arena.push_back(std::move(node));
        return arena.size() - 1;
    };
    auto absorb_point = [&](std::size_t at, std::uint64_t p, T height) {
        auto& node = arena[at];
        node.members.push_back(p);
        node.distance = height;
        // A node's level is the least height in it, so a point that joins
        // keeps it (taking the join height would score every point of a
        // leaf cluster 0).
        node.min_distance = std::fmin(node.min_distance, height);
        node.stability_sum += T(1) / height;
    };
    // The smaller side has no children, so its members are all it has to hand over. They count as
    // joining at this height, whatever heights they met at before. Its list is freed afterwards,
    // which leaves an empty node in the arena.
    auto absorb_node = [&](std::size_t at, std::size_t other, T height) {
        auto& node = arena[at];
        auto& small = arena[other];
        node.members.insert(node.members.end(), small.members.begin(), small.members.end());
        node.distance = height;
        node.min_distance = std::fmin(node.min_distance, small.min_distance);
        node.stability_sum += static_cast<T>(small.members.size()) / height;
        std::vector<std::uint64_t>().swap(small.members);
    };
    // Restarts a group that was below the minimum size before this merge, so that its points count
    // only from here. With a minimum of 3, a pair made at height 1 that gains a point at height 2
    // gets the sum 3/2 = 1.5. A fourth point at height 4 finds a cluster already, so there is no
    // reset and the sum becomes 1.75.
    auto reset = [&](std::size_t at, T height) {
        auto& node = arena[at];
        node.distance = height;
        node.min_distance = height;
        node.stability_sum = static_cast<T>(node.points()) / height;
    };

    for (std::size_t r = 0; r < m; ++r) {
        const auto row = merge_row(h.history, r);
        const std::uint64_t a = row.idx1, b = row.idx2;
        const T height = row.distance;
        VN_CHECK(a < n + r && b < n + r, "cluster must exist");
        auto take = [&](std::uint64_t id) {
            if (id < n) return kAbsent;
            const std::size_t at = open[id - n];
            VN_CHECK(at != kAbsent, "cluster must exist");
            // Clearing the entry makes a second use of the same cluster fail the check, and leaves
            // only the roots open after the last merge.
            open[id - n] = kAbsent;
            return at;
        };
        std::size_t na = take(a), nb = take(b);
        // A node with children is a cluster even when it holds few points itself. A lone point is
        // one only for a minimum size of 1 and a core distance no greater than the merge height.
        auto is_small = [&](std::size_t at, std::uint64_t id) {
            if (at != kAbsent) return arena[at].children.empty() && arena[at].members.size() < s;
            return !(s == 1 && core[id] <= height);
        };
        const bool small_a = is_small(na, a), small_b = is_small(nb, b);
        // A point that is a cluster of its own takes part as a one-point node.
        if (na == kAbsent && !small_a) na = singleton(a);
        if (nb == kAbsent && !small_b) nb = singleton(b);
        std::size_t result;
        // Two clusters meet, so neither absorbs the other: a parent without members of its own is
        // created, and all points below it count from this height.
        if (!small_a && !small_b) {
            WorkNode<T> node;
            node.children = {nb, na};
            node.child_points = arena[na].points() + arena[nb].points();
            node.distance = height;
            node.min_distance = std::fmin(arena[nb].min_distance, arena[na].min_distance);
            node.stability_sum = static_cast<T>(node.child_points) / height;
            arena.push_back(std::move(node));
            result = arena.size() - 1;
        } else if (!small_a) {
            if (nb == kAbsent) absorb_point(na, b, height);
            else absorb_node(na, nb, height);
            result = na;
        } else if (!small_b) {
            if (na == kAbsent) absorb_point(nb, a, height);
            else absorb_node(nb, na, height);
            result = nb;
        } else if (na == kAbsent && nb == kAbsent) {
            WorkNode<T> node;
            node.members = {a, b};
            node.distance = node.min_distance = height;
            node.stability_sum = T(2) / height;
            arena.push_back(std::move(node));
            result = arena.size() - 1;
        } else if (nb == kAbsent) {
            // The point has to join before the reset, because the reset counts the node's points.
            absorb_point(na, b, height);
            reset(na, height);
            result = na;
        } else if (na == kAbsent) {
            absorb_point(nb, a, height);
            reset(nb, height);
            result = nb;
        } else {
            absorb_node(nb, na, height);
            reset(nb, height);
            result = nb;
        }
        open[r] = result;
    }

    // Values of every node; children come before their parents in the arena.
    std::vector<T> value(arena.size());
    for (std::size_t i = 0; i < arena.size(); ++i) {
        const auto& node = arena[i];
        // Starting from negative zero gives a leaf whose own value is 0 the result +0 when
        // negated.
        T kids = -T(0);
        for (std::size_t c : node.children) kids += std::fabs(value[c]);
        // Excess of mass: each point adds 1 / (its joining height) - 1 / (last height). The
        // four-point cluster with sum 1.75 and last height 4 scores 1.75 - 4/4 = 0.75.
        const T own = node.stability_sum - static_cast<T>(node.points()) / node.distance;
        // The sign records the choice and the size records the best total, which is why parents
        // add absolute values. With an own value of 0.4 and children worth 0.3 and 0.2, the node
        // stores -0.5: the children win, and its parent sees 0.5. Zero heights can make the own
        // value NaN; the comparison is then false and the children's total is used.
        value[i] = own > kids ? own : -kids;
    }

    HdbscanExtraction<T> out;
    out.glosh.assign(static_cast<std::size_t>(n), T(0));
    auto& nodes = out.tree.nodes;
    // `result` gathers the least level seen in the node's subtree, and `cursor` is the next child
    // to visit.
    struct Frame {
        std::size_t node;
        std::size_t position;  // the record it reports into or folds into
        bool report;
        bool fold_all;
        std::size_t cursor;
        T result;
    };
    std::vector<Frame> stack;
    // Opens a new output record. Without `hierarchical`, the selected clusters are listed as roots
    // next to the top node instead of as its children.
    auto begin_report = [&](std::size_t node, bool has_parent, std::size_t parent, bool fold_all) {
        const std::size_t p = nodes.size();
        nodes.push_back({std::move(arena[node].members), {}, arena[node].distance});
        if (hierarchical && has_parent) {
            nodes[parent].children.push_back(p);
        } else {
            out.tree.roots.push_back(p);
        }
        stack.push_back({node, p, true, fold_all, 0, arena[node].min_distance});
    };
    // Adds the node's points to a record that is already open, so the node does not appear in the
    // output itself.
    auto begin_fold = [&](std::size_t node, std::size_t position, bool fold_all) {
        auto& target = nodes[position].members;
        auto& own = arena[node].members;
        target.insert(target.end(), own.begin(), own.end());
        std::vector<std::uint64_t>().swap(own);
        stack.push_back({node, position, false, fold_all, 0, arena[node].min_distance});
    };
    for (std::size_t r = 0; r < m; ++r) {
        if (open[r] == kAbsent) continue;
        // The top node is reported whatever its value. Its record collects the points that end up
        // outside the selected clusters below it.
        begin_report(open[r], false, 0, false);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const auto& children = arena[f.node].children;
            if (f.cursor < children.size()) {
                // Everything needed from the frame is read before the next push, which may
                // reallocate the stack and leave `f` dangling.
                const std::size_t c = children[f.cursor++];
                const std::size_t position = f.position;
                const bool fold_all = f.fold_all;
                // A negative value means that the clusters further down are better, so this node
                // dissolves into the open record and the search goes on below it. Otherwise the
                // node is selected, and passing fold_all = true makes its whole subtree fold into
                // its record, so selected clusters do not nest.
                if (fold_all || value[c] < T(0)) {
                    begin_fold(c, position, fold_all);
                } else {
                    begin_report(c, true, position, true);
                }
                continue;
            }
            const Frame done = f;
            stack.pop_back();
            if (done.report) {
                // The subtree is finished here, so the record is complete and `result` is its
                // least level. Taking the larger of core distance and level keeps the score from
                // going below 0: with level 0.5, a core distance of 2 scores 1 - 0.5/2 = 0.75, and
                // one of 0.4 scores 0. When both are 0 the division is skipped.
                for (std::uint64_t i : nodes[done.position].members) {
                    T e = core[i];
                    if (e < done.result) e = done.result;
                    out.glosh[i] = e > T(0) ? T(1) - done.result / e : T(0);
                }
            }
            if (!stack.empty()) stack.back().result = std::fmin(stack.back().result, done.result);
        }
    }
    return out;
}

// Replays the merges with one Open entry per live cluster. A cluster is written out when it meets
// another cluster, so children stand before their parent in the node list and roots are written
// last. An empty history gives an empty tree.
template <math::Float T>
ExtractedTree<T> extract_simplified(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size) {
    check_lengths(h, min_cluster_size);
    const std::uint64_t s = min_cluster_size;
    const std::size_t m = h.history.len();
    const std::uint64_t n = m + 1;
    const auto& core = h.core_distances;
    const DepthFirst layout = depth_first(h.history, n);

    // The member list of an open node is a chain of ranges of the depth-first
    // order, so joining two lists or adding a subtree costs constant time; a
    // list is written out once, when its node is output. (Copying lists at
    // every merge made chain-like hierarchies quadratic.)
    constexpr std::size_t kNone = ~std::size_t{0};
    struct Range {
        std::uint64_t lo, hi;
        std::size_t next;
    };
    std::vector<Range> ranges;
    struct Open {
        std::size_t head = kNone, tail = kNone;
        std::uint64_t count = 0;
        std::vector<std::uint64_t> children;
        T distance = 0;
    };
    auto add_range = [&](Open& o, std::uint64_t lo, std::uint64_t hi) {
        // Neighbouring ranges are fused: adding [5, 6) to a chain that ends in [2, 5) leaves [2,
        // 6) and no new entry.
        if (o.tail != kNone && ranges[o.tail].hi == lo) {
            ranges[o.tail].hi = hi;
        } else {
            ranges.push_back({lo, hi, kNone});
            if (o.tail == kNone) o.head = ranges.size() - 1;
            else ranges[o.tail].next = ranges.size() - 1;
            o.tail = ranges.size() - 1;
        }
        o.count += hi - lo;
    };
    auto add_subtree = [&](Open& o, std::uint64_t id) { add_range(o, layout.begin(n, id), layout.end(n, id)); };
    // Links the second chain behind the first and empties it, so that no range belongs to two
    // lists. Children are not carried over, so `more` must be a group that has none.
    auto splice = [&](Open& o, Open& more) {
        if (more.head == kNone) return;
        if (o.tail == kNone) o.head = more.head;
        else ranges[o.tail].next = more.head;
        o.tail = more.tail;
        o.count += more.count;
        more.head = more.tail = kNone;
        more.count = 0;
    };
    using Node = ExtractedNode<T>;
    ExtractedTree<T> out;
    auto append = [&](Node&& rec) {
        out.nodes.push_back(std::move(rec));
        return static_cast<std::uint64_t>(out.nodes.size() - 1);
    };
    auto output = [&](Open&& o) {
        Node node{{}, std::move(o.children), o.distance};
        node.members.reserve(static_cast<std::size_t>(o.count));
        for (std::size_t r = o.head; r != kNone; r = ranges[r].next)
            node.members.insert(node.members.end(), layout.order.begin() + static_cast<std::ptrdiff_t>(ranges[r].lo),
                                layout.order.begin() + static_cast<std::ptrdiff_t>(ranges[r].hi));
        return append(std::move(node));
    };

    std::vector<std::optional<Open>> open(m);
    auto take = [&](std::uint64_t id) -> std::optional<Open> {
        if (id < n) return std::nullopt;
        VN_CHECK(open[id - n].has_value(), "cluster must exist");
        std::optional<Open> rec = std::move(open[id - n]);
        // Moving out of an optional leaves it engaged, so it has to be reset for a second use to
        // fail the check above.
        open[id - n].reset();
        return rec;
    };
    auto is_cluster = [&](const Open& rec) { return !rec.children.empty() || rec.count >= s; };
    for (std::size_t i = 0; i < m; ++i) {
        const auto row = merge_row(h.history, i);
        const std::uint64_t a = row.idx1, b = row.idx2;
        const T height = row.distance;
        VN_CHECK(a < n + i && b < n + i, "cluster must exist");
        auto point_cluster = [&](std::uint64_t p) { return s == 1 && core[p] <= height; };
        std::optional<Open> ra = take(a), rb = take(b);
        Open result;
        result.distance = height;
        if (ra && rb) {
            const bool ca = is_cluster(*ra), cb = is_cluster(*rb);
            if (ca && cb) {
                // The record for b is written before the one for a, and the children are listed in
                // the same order.
                const auto pb = output(std::move(*rb));
                const auto pa = output(std::move(*ra));
                result.children = {pb, pa};
            } else if (ca) {
                result = std::move(*ra);
                splice(result, *rb);
                result.distance = height;
            } else {
                // Also taken when neither side is a cluster yet; the joined group then lists the
                // points of b first and may reach the minimum size here.
                result = std::move(*rb);
                splice(result, *ra);
                result.distance = height;
            }
        } else if (rb && !ra && is_cluster(*rb)) {
            if (point_cluster(a)) {
                const auto pb = output(std::move(*rb));
                const auto pa = append(Node{{a}, {}, height});
                result.children = {pb, pa};
            } else {
                result = std::move(*rb);
                add_subtree(result, a);
                result.distance = height;
            }
        } else if (ra && !rb && is_cluster(*ra)) {
            if (point_cluster(b)) {
                const auto pb = append(Node{{b}, {}, height});
                const auto pa = output(std::move(*ra));
                result.children = {pb, pa};
            } else {
                result = std::move(*ra);
                add_subtree(result, b);
                result.distance = height;
            }
        } else {
            // Both sides are single points or small groups: the new group
            // lists the points below a, then those below b, in depth-first
            // order; a point that is a cluster of its own stays a child.
            auto add_child = [&](std::uint64_t id, const std::optional<Open>& rec) {
                const bool keep = rec ? is_cluster(*rec) : point_cluster(id);
                if (keep) {
                    Open whole;
                    whole.distance = height;
                    add_subtree(whole, id);
                    result.children.push_back(output(std::move(whole)));
                } else {
                    add_subtree(result, id);
                }
            };
            add_child(a, ra);
            add_child(b, rb);
        }
        open[i] = std::move(result);
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (!open[i]) continue;
        out.roots.push_back(output(std::move(*open[i])));
        open[i].reset();
    }
    return out;
}

// Counts, after each merge, the clusters that have at least the minimum size, and cuts where that
// count is closest to the requested number. With 4 points, a minimum of 2 and merges (0,1), (2,3),
// (4,5), the counts are 1, 2, 1. Asking for 2 cuts after the second merge, and points 2 and 3 get
// label 0, points 0 and 1 label 1.
template <math::Float T>
std::vector<std::int64_t> extract_clusters_with_noise(const HdbscanHierarchy<T>& h, std::uint64_t num_clusters,
                                                      std::uint64_t min_cluster_size) {
    VN_CHECK(num_clusters > 0, "num_clusters must be positive");
    VN_CHECK(min_cluster_size > 0, "min_cluster_size must be positive");
    const auto& history = h.history;
    const std::size_t m = history.len();
    const std::uint64_t n = m + 1;
    const std::uint64_t s = min_cluster_size;
    // A lone point gets label 0 rather than noise, whatever the minimum size.
    if (m == 0) return {0};
    VN_CHECK(history.size.size() >= m, "assertion failed: index < dim");
    auto size_of = [&](std::uint64_t id, std::size_t t) -> std::uint64_t {
        if (id < n) return 1;
        VN_CHECK(id - n < t, "cluster must exist");
        return history.size[id - n];
    };
    // With a minimum size of 1 every single point is a cluster already.
    std::int64_t count = s == 1 ? static_cast<std::int64_t>(n) : 0;
    std::int64_t best = static_cast<std::int64_t>(n);
    std::optional<std::size_t> cut;
    // The requested number may use all 64 unsigned bits, so the signed difference needs a wider
    // type.
    const __int128 k = num_clusters;
    auto gap = [&](std::int64_t c) {
        const __int128 diff = static_cast<__int128>(c) - k;
        return diff < 0 ? -diff : diff;
    };
    for (std::size_t t = 0; t < m; ++t) {
        const auto row = merge_row(history, t);
        // The new cluster is added and its two parts are removed, each only if large enough. A
        // large cluster that takes in a small one leaves the count unchanged; two large ones that
        // join lower it by one.
        if (history.size[t] >= s) ++count;
        if (size_of(row.idx1, t) >= s) --count;
        if (size_of(row.idx2, t) >= s) --count;
        // An exact match replaces an earlier one, so the latest exact merge wins. Among inexact
        // counts at equal distance, the first one stays.
        if (gap(count) == 0 || gap(count) < gap(best)) {
            cut = t;
            best = count;
        }
    }
    // Slot 0 collects the points of groups that are too small; real clusters start at slot 1.
    std::vector<std::vector<std::uint64_t>> slots(1);
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> slot_of(m, kNone);
    std::vector<bool> joined(static_cast<std::size_t>(n), false);
    if (cut) {
        // Walking backward reaches each cluster before its parts, so a slot passes down from the
        // top. A merge without a slot is a top at the cut, since merges after the cut are not
        // visited.
        for (std::size_t j = *cut + 1; j-- > 0;) {
            const auto row = merge_row(history, j);
            std::size_t slot = slot_of[j];
            slot_of[j] = kNone;
            if (slot == kNone) {
                if (history.size[j] >= s) {
                    slots.emplace_back();
                    slot = slots.size() - 1;
                } else {
                    slot = 0;
                }
            }
            for (std::uint64_t child : {row.idx2, row.idx1}) {
                if (child < n) {
                    slots[slot].push_back(child);
                    joined[child] = true;
                } else {
                    VN_CHECK(child - n < j, "cluster must exist");
                    slot_of[child - n] = slot;
                }
            }
        }
    }
    // Points start as noise, and those in slot 0 stay so. Without a cut no slot is filled, which
    // leaves each point as noise unless the minimum size is 1.
    std::vector<std::int64_t> labels(static_cast<std::size_t>(n), -1);
    for (std::size_t c = 1; c < slots.size(); ++c)
        for (std::uint64_t p : slots[c]) labels[p] = static_cast<std::int64_t>(c - 1);
    // With a minimum size of 1 there is no noise: points that no merge up to the cut has touched
    // get labels of their own, after the merged clusters and in point order.
    if (s == 1) {
        std::int64_t next = static_cast<std::int64_t>(slots.size() - 1);
        for (std::uint64_t p = 0; p < n; ++p)
            if (!joined[p]) labels[p] = next++;
    }
    return labels;
}

// The templates are defined in this source file, so the types that callers elsewhere can link
// against are the ones instantiated here.
#define VN_HDBSCAN_EXTRACTION(T)                                                                                    \
    template HdbscanExtraction<T> extract_hdbscan<T>(const HdbscanHierarchy<T>&, std::uint64_t, bool);             \
    template ExtractedTree<T> extract_simplified<T>(const HdbscanHierarchy<T>&, std::uint64_t);                    \
    template std::vector<std::int64_t> extract_clusters_with_noise<T>(const HdbscanHierarchy<T>&, std::uint64_t, \
                                                                      std::uint64_t);
VN_HDBSCAN_EXTRACTION(float)
VN_HDBSCAN_EXTRACTION(double)
#undef VN_HDBSCAN_EXTRACTION

}  // namespace cluster::hdbscan
