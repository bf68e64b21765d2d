// Reference: this file, Builder::run_task with a pool of 1 (every subtree built in turn on the calling
// thread), whose tree the pool build reproduces node for node.
// Forced by: DOVARURI_COVER_TREE_POOL_BUILD=off (read at each call, pool_build_forced_off), or a pool of one
// thread.
// Differential test: tests/native/search_test.cpp, cover_tree_build_keeps_its_trees (both forms at pool
// sizes 1, 2, 3 on random, tied, repeated and NaN/inf rows).
//
// The cover tree's build. On a pool of more than one thread it runs inside
// the pool, and subtrees of at most max(kSmallTask, points / (8 x pool
// size)) points are set aside as they come off the stack, built side by side
// and put back where the build in turn would have made them (run_task,
// merge). The long distance passes go to the pool in both forms: either way
// each distance comes from the same kernel call.
#include "search/covertree.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/settings.hpp"

namespace search {

double cover_tree_power(double base, std::int64_t level) noexcept {
    std::uint64_t e = level < 0 ? static_cast<std::uint64_t>(-(level + 1)) + 1 : static_cast<std::uint64_t>(level);
    double x = base;
    double acc = (e & 1) ? base : 1.0;
    e >>= 1;
    while (e != 0) {
        x = x * x;
        if (e & 1) acc = acc * x;
        e >>= 1;
    }
    return level < 0 ? 1.0 / acc : acc;
}

namespace {

// ceil(q) as a 32-bit integer, saturating; NaN gives 0.
std::int32_t saturating_ceil(double q) noexcept {
    if (std::isnan(q)) return 0;
    if (q >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (q <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::ceil(q));
}

}  // namespace

std::int32_t cover_tree_min_level(double expansion) noexcept {
    return saturating_ceil(-708.3964185322641 / std::log(expansion));
}

double cover_tree_expansion(std::size_t d) noexcept {
    return std::pow(1.5, 1.0 / std::sqrt(static_cast<double>(d)));
}

namespace {

// The test switch that builds every subtree in turn.
bool pool_build_forced_off() { return api::settings::cover_tree_pool_build() == "off"; }

template <class T>
using List = std::vector<CoverLeaf<T>>;

// One pending subtree: its point, the cap on its level, the list of the
// points below it with their distances to it, its distance to its parent's
// point, and the node whose children it joins.
template <class T>
struct Task {
    std::uint64_t point;
    std::int64_t max_level;
    List<T> list;
    T parent_distance;
    std::uint32_t parent;
    bool has_parent;
};

// Distance passes of at least this many values (points times columns) run
// on the pool.
inline constexpr std::size_t kPoolWork = std::size_t{1} << 15;

// Whether a pass measuring `count` distances of `cols` columns runs on the
// pool: when it is long and the pool has more than one thread.
inline bool on_pool(std::size_t count, std::size_t cols) {
    return count * cols >= kPoolWork && api::parallel::current_pool_size() > 1;
}

// Calls fn(begin, end) over [0, count) for such a pass: on the pool in
// pieces, or at once.
template <class F>
void over_distance_pieces(std::size_t count, std::size_t cols, F&& fn) {
    if (on_pool(count, cols)) {
        api::parallel::for_each_range(count, fn);
    } else {
        fn(std::size_t{0}, count);
    }
}

// With more than one thread, subtrees of up to this many points (or of up to
// an eighth of the points per thread, when that is more) are built side by
// side.
inline constexpr std::size_t kSmallTask = 64;

inline constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

// Coordinates read (distances times columns) between two interruption
// checks of one thread (about a millisecond of work).
inline constexpr std::size_t kCheckValues = std::size_t{1} << 20;
// Members whose new centres a piece of the pool chooses between two checks.
inline constexpr std::size_t kCheckMembers = 256;

template <class T, class K>
class Builder {
public:
    Builder(const api::View2D<T>& data, double expansion, api::StopLatch& stop)
        : data_(data), expansion_(expansion), log_base_(std::log(expansion)),
          min_level_(cover_tree_min_level(expansion)), stop_(stop),
          checks_(stop, kCheckValues) {}

    T distance(std::uint64_t a, std::uint64_t b) const {
        return K::eval(data_.row_start(a), data_.row_start(b), data_.cols);
    }

    CoverTreeNodes<T> run(std::uint64_t root, List<T> initial, std::size_t pool) {
        return run_task({root, std::numeric_limits<std::int32_t>::max(), std::move(initial), T(0), kNoParent, false},
                        pool);
    }

private:
    // A subtree set aside: its task, and where its root goes among its
    // parent's children.
    struct Deferred {
        Task<T> task;
        std::size_t position;  // nodes made before it
        std::size_t child_slot;
    };

    // The subtree of `first`, node ids in depth-first creation order. With
    // more than one thread, tasks of at most `small` points are set aside
    // when taken off the stack, built side by side afterwards, and put back
    // where they would have been built: a subtree's nodes are made one after
    // another with nothing in between, so the ids come out the same. Nothing
    // (an empty list) once the build is stopped.
    CoverTreeNodes<T> run_task(Task<T> first, std::size_t pool) {
        const std::size_t small = pool > 1 ? std::max(kSmallTask, first.list.size() / (8 * pool)) : 0;
        std::vector<Deferred> deferred;
        std::vector<Task<T>> stack;
        stack.push_back(std::move(first));
        while (!stack.empty()) {
            Task<T> task = std::move(stack.back());
            stack.pop_back();
            if (checks_(task.list.size() * data_.cols)) return {};
            if (task.has_parent && task.list.size() <= small) {
                auto& siblings = nodes_[task.parent].children;
                deferred.push_back({std::move(task), nodes_.size(), siblings.size()});
                siblings.push_back(0);  // set once the subtree has its ids
                continue;
            }
            process(std::move(task), stack);
        }
        if (stop_.stopped()) return {};
        if (deferred.empty()) return std::move(nodes_);
        std::vector<CoverTreeNodes<T>> parts(deferred.size());
        api::parallel::for_each_index(deferred.size(), [&](std::size_t k) {
            Task<T> task = std::move(deferred[k].task);
            task.has_parent = false;
            task.parent = kNoParent;
            Builder part(data_, expansion_, stop_);
            parts[k] = part.run_task(std::move(task), 1);
        });
        if (stop_.stop()) return {};
        return merge(std::move(deferred), std::move(parts));
    }

    // The nodes made here with the parts set aside put back in their places.
    CoverTreeNodes<T> merge(std::vector<Deferred> deferred, std::vector<CoverTreeNodes<T>> parts) {
        const std::size_t made = nodes_.size();
        std::vector<std::uint32_t> final_id(made);
        std::vector<std::uint32_t> part_base(parts.size());
        std::size_t next = 0, k = 0;
        for (std::size_t i = 0; i <= made; ++i) {
            for (; k < deferred.size() && deferred[k].position == i; ++k) {
                part_base[k] = static_cast<std::uint32_t>(next);
                next += parts[k].size();
            }
            if (i < made) final_id[i] = static_cast<std::uint32_t>(next++);
        }
        VN_CHECK(next <= std::numeric_limits<std::uint32_t>::max(), "cover tree node count exceeds 32-bit ids");
        for (auto& node : nodes_)
            for (auto& c : node.children) c = final_id[c];
        for (std::size_t j = 0; j < deferred.size(); ++j) {
            const Task<T>& task = deferred[j].task;
            nodes_[task.parent].children[deferred[j].child_slot] = part_base[j];
            for (auto& node : parts[j])
                for (auto& c : node.children) c += part_base[j];
        }
        CoverTreeNodes<T> out(next);
        for (std::size_t i = 0; i < made; ++i) out[final_id[i]] = std::move(nodes_[i]);
        for (std::size_t j = 0; j < parts.size(); ++j)
            std::move(parts[j].begin(), parts[j].end(), out.begin() + part_base[j]);
        return out;
    }

    std::uint32_t push_node(std::uint64_t point, T radius, T parent_distance, List<T> leaves, const Task<T>& task) {
        VN_CHECK(nodes_.size() < std::numeric_limits<std::uint32_t>::max(), "cover tree node count exceeds 32-bit ids");
        const auto id = static_cast<std::uint32_t>(nodes_.size());
        CoverTreeNode<T> node;
        node.point = point;
        node.radius = radius;
        node.parent_distance = parent_distance;
        node.leaves = std::move(leaves);
        nodes_.push_back(std::move(node));
        if (task.has_parent) nodes_[task.parent].children.push_back(id);
        return id;
    }

    std::int64_t level_of(T r) const noexcept {
        return saturating_ceil(std::log(static_cast<double>(r)) / log_base_);
    }

    // Where to try next after a level at which no entry lay beyond the scale.
    // Levels above ceil(log_b m) + 1, m the largest non-NaN distance (the
    // largest finite value of T when m is infinite), cannot split the list
    // either, so they are passed over at once; the levels from there down
    // are tried one by one as before. Without this an infinite distance
    // would walk down from level 2^31 one level at a time. Returns nothing
    // when no level can split the list (no positive non-NaN distance).
    std::optional<std::int64_t> next_level(const List<T>& list, std::int64_t level) const noexcept {
        T largest = T(0);
        for (const auto& e : list)
            if (e.distance > largest) largest = e.distance;
        if (!(largest > T(0))) return std::nullopt;
        const T finite = std::isinf(largest) ? std::numeric_limits<T>::max() : largest;
        const std::int64_t skip_above = std::int64_t{level_of(finite)} + 1;
        return std::min(level - 1, skip_above);
    }

    void process(Task<T> task, std::vector<Task<T>>& stack) {
        List<T>& list = task.list;
        const std::uint64_t p = task.point;
        std::int64_t max_level = task.max_level;
        for (;;) {
            if (checks_(list.size())) return;
            // The radius is the largest distance, NaN ignored (NaN only when
            // every distance is NaN): a NaN radius would hide the node's
            // other points from every search, whereas NaN points are never
            // within any limit anyway.
            T r = list.empty() ? T(0) : std::numeric_limits<T>::quiet_NaN();
            for (const CoverLeaf<T>& e : list)
                if (e.distance > r || std::isnan(r)) r = e.distance;
            if (r <= T(0)) {
                push_node(p, r, task.parent_distance, std::move(list), task);
                return;
            }
            const std::int64_t level = std::min(level_of(r) - 1, max_level);
            if (level <= min_level_) {
                push_node(p, r, task.parent_distance, std::move(list), task);
                return;
            }
            const T scale = static_cast<T>(cover_tree_power(expansion_, level));
            List<T> far;
            for (std::size_t k = 0; k < list.size();) {
                if (list[k].distance > scale) {
                    far.push_back(list[k]);
                    list[k] = list.back();
                    list.pop_back();
                } else {
                    ++k;
                }
            }
            if (far.empty()) {
                auto next = next_level(list, level);
                if (!next) {
                    push_node(p, r, task.parent_distance, std::move(list), task);
                    return;
                }
                max_level = *next;
                continue;
            }
            split(task, r, level, std::move(far), stack);
            return;
        }
    }

    // A node at `level` over the near set (task.list) and the far set.
    void split(Task<T>& task, T r, std::int64_t level, List<T> far, std::vector<Task<T>>& stack) {
        const std::uint64_t p = task.point;
        const std::uint32_t id = push_node(p, r, task.parent_distance, {}, task);
        const T child_scale = static_cast<T>(cover_tree_power(expansion_, level - 1));
        struct Group {
            std::uint64_t centre;
            T centre_distance;
            List<T> members;
        };
        std::vector<Group> groups;
        std::vector<T>& to_centre = to_centre_;
        while (!far.empty()) {
            if (checks_(far.size() * data_.cols)) return;
            const CoverLeaf<T> c = far.back();
            far.pop_back();
            Group g{c.point, c.distance, {}};
            // Every remaining point is measured once, so for a long list the
            // distances are taken first on the pool (and then move with
            // their points); the list is cut in the same steps either way.
            const bool measured = on_pool(far.size(), data_.cols);
            if (measured) {
                to_centre.resize(far.size());
                api::parallel::for_each_range(far.size(), [&](std::size_t begin, std::size_t end) {
                    for (std::size_t j = begin; j < end; ++j) to_centre[j] = distance(c.point, far[j].point);
                });
            }
            for (std::size_t j = 0; j < far.size();) {
                const T d = measured ? to_centre[j] : distance(c.point, far[j].point);
                if (d <= child_scale) {
                    g.members.push_back({far[j].point, d});
                    far[j] = far.back();
                    far.pop_back();
                    if (measured) {
                        to_centre[j] = to_centre.back();
                        to_centre.pop_back();
                    }
                } else {
                    ++j;
                }
            }
            groups.push_back(std::move(g));
        }
        if (groups.size() >= 2) {
            // Members farther than half the child scale from their centre
            // move to a strictly nearer centre within the child scale. The
            // last group is never examined: its members are farther than the
            // child scale from every earlier centre and no centre follows.
            const T half = child_scale * T(0.5);
            // The nearest centre within the child scale that is strictly
            // nearer than a member's own (its own group when none is).
            auto choose = [&](std::size_t i, const CoverLeaf<T>& m) {
                Choice best{i, m.distance};
                for (std::size_t j = 0; j < groups.size(); ++j) {
                    if (j == i) continue;
                    const T d = distance(groups[j].centre, m.point);
                    if (d < best.distance && d <= child_scale) best = {j, d};
                }
                return best;
            };
            // A choice depends on the centres alone, so with many members
            // all are made first on the pool (offset[i]: where group i's
            // members start among all), then the members move in the same
            // order as when choosing one by one.
            std::vector<std::size_t>& offset = offset_;
            offset.assign(groups.size(), 0);
            for (std::size_t i = 0; i + 1 < groups.size(); ++i) offset[i + 1] = offset[i] + groups[i].members.size();
            const std::size_t members_total = offset.back();
            const bool ahead = on_pool(members_total, groups.size() * data_.cols);
            std::vector<Choice>& choice = choice_;
            if (ahead) {
                choice.resize(members_total);
                api::parallel::for_each_range(members_total, [&](std::size_t begin, std::size_t end) {
                    std::size_t i = static_cast<std::size_t>(
                                        std::upper_bound(offset.begin(), offset.end(), begin) - offset.begin()) - 1;
                    api::WorkChecks member_checks(stop_, kCheckMembers);
                    for (std::size_t q = begin; q < end; ++q) {
                        if (member_checks(1)) return;
                        while (q >= offset[i + 1]) ++i;
                        const CoverLeaf<T>& m = groups[i].members[q - offset[i]];
                        if (m.distance > half) choice[q] = choose(i, m);
                    }
                });
                if (stop_.stopped()) return;
            }
            std::vector<List<T>> transfers(groups.size());
            for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
                List<T>& members = groups[i].members;
                for (std::size_t pos = members.size(); pos-- > 0;) {
                    // Members behind pos have moved only into places behind
                    // pos, so members[pos] is still the one chosen for.
                    const CoverLeaf<T> m = members[pos];
                    if (m.distance <= half) continue;
                    if (!ahead && checks_(groups.size() * data_.cols)) return;
                    const Choice ch = ahead ? choice[offset[i] + pos] : choose(i, m);
                    if (ch.group != i) {
                        members[pos] = members.back();
                        members.pop_back();
                        transfers[ch.group].push_back({m.point, ch.distance});
                    }
                }
            }
            for (std::size_t i = 0; i < groups.size(); ++i)
                groups[i].members.insert(groups[i].members.end(), transfers[i].begin(), transfers[i].end());
        }
        // Subtrees are built depth first in creation order: the self child's
        // first, then the groups' in group order (pushed in reverse).
        for (const Group& g : groups)
            if (g.members.empty()) nodes_[id].leaves.push_back({g.centre, g.centre_distance});
        for (std::size_t i = groups.size(); i-- > 0;) {
            Group& g = groups[i];
            if (!g.members.empty())
                stack.push_back({g.centre, level - 1, std::move(g.members), g.centre_distance, id, true});
        }
        if (!task.list.empty()) stack.push_back({p, level - 1, std::move(task.list), T(0), id, true});
    }

    // A member's new centre (its own group when it stays) and its distance.
    struct Choice {
        std::size_t group;
        T distance;
    };

    const api::View2D<T>& data_;
    double expansion_;
    double log_base_;
    std::int32_t min_level_;
    api::StopLatch& stop_;
    // This builder's checks over stop_: checks_(values) counts `values`
    // coordinates of work about to be read and is true once the build is
    // stopped (asked before the first count, then once kCheckValues have
    // been counted).
    api::WorkChecks checks_;
    CoverTreeNodes<T> nodes_;
    // Scratch of the splits, kept between them.
    std::vector<T> to_centre_;
    std::vector<std::size_t> offset_;
    std::vector<Choice> choice_;
};

}  // namespace

template <class T>
api::Result<CoverTreeNodes<T>> cover_tree_new(const api::View2D<T>& data, api::DistanceKind distance,
                                              double expansion, std::uint64_t root) {
    VN_CHECK(data.rows > 0, "Data set must contain at least one point.");
    VN_CHECK(expansion > 1.0, "Expansion must be > 1");
    VN_CHECK(root < data.rows, "root_idx must be in [0, size)");
    VN_CHECK(data.rows_contiguous(), "cover tree construction needs contiguous rows");
    api::StopLatch stop;
    const std::size_t pool = pool_build_forced_off() ? 1 : api::parallel::current_pool_size();
    auto build = [&] { return api::with_distance<T>(distance, [&](auto kernel) {
        using K = decltype(kernel);
        Builder<T, K> builder(data, expansion, stop);
        // Every point but the root with its distance to the root, in point
        // order.
        List<T> initial(data.rows - 1);
        over_distance_pieces(data.rows, data.cols, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                if (i != root) initial[i < root ? i : i - 1] = {i, builder.distance(root, i)};
        });
        if (initial.empty()) {
            CoverTreeNodes<T> single(1);
            single[0].point = root;
            return single;
        }
        return builder.run(root, std::move(initial), pool);
    }); };
    // With more than one thread inside the pool, so that the long distance
    // passes split at little cost; with one on the calling thread, whose
    // allocator already holds the memory that the many small lists reuse.
    CoverTreeNodes<T> nodes = pool > 1 ? api::parallel::in_current_pool(build) : build();
    if (auto e = stop.error()) return *e;
    return nodes;
}

template <class T>
std::uint64_t cover_tree_choose_root(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng) {
    const std::uint64_t n = data.rows;
    if (n <= 1) return 0;
    constexpr std::uint64_t kSample = 8;
    const std::vector<std::uint64_t> sample = math::sample_distinct_indices(rng, n, std::min(n, kSample));
    return api::with_distance<T>(distance, [&](auto kernel) {
        using K = decltype(kernel);
        // The sums on the pool, the choice in point order.
        std::vector<T> sums(n);
        over_distance_pieces(n, data.cols * sample.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                T sum = T(0);
                for (std::uint64_t s : sample) sum += K::eval(data.row_start(i), data.row_start(s), data.cols);
                sums[i] = sum;
            }
        });
        std::uint64_t best = 0;
        T best_sum = std::numeric_limits<T>::quiet_NaN();
        for (std::uint64_t i = 0; i < n; ++i) {
            const T sum = sums[i];
            if (std::isnan(sum)) continue;
            if (std::isnan(best_sum) || sum < best_sum) {
                best = i;
                best_sum = sum;
            }
        }
        return best;
    });
}

template <class T>
CoverSubtrees cover_subtrees(const CoverTreeNodes<T>& nodes) {
    CoverSubtrees t;
    t.begin.assign(nodes.size(), 0);
    t.end.assign(nodes.size(), 0);
    if (nodes.empty()) return t;
    // Pre-order walk on an explicit stack of (node, next child position).
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;
    auto enter = [&](std::uint32_t v, bool own_point) {
        VN_CHECK(v < nodes.size(), "index out of bounds: cover tree node id");
        t.begin[v] = static_cast<std::uint32_t>(t.ids.size());
        if (own_point) t.ids.push_back(static_cast<std::uint32_t>(nodes[v].point));
        for (const auto& leaf : nodes[v].leaves) t.ids.push_back(static_cast<std::uint32_t>(leaf.point));
        stack.push_back({v, 0});
    };
    enter(0, true);
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        const auto& node = nodes[v];
        if (next < node.children.size()) {
            const std::uint32_t c = node.children[next++];
            enter(c, nodes[c].point != node.point);
            continue;
        }
        t.end[v] = static_cast<std::uint32_t>(t.ids.size());
        stack.pop_back();
    }
    return t;
}

template <class T>
CoverFlatTree<T> cover_flat_tree(const CoverTreeNodes<T>& nodes) {
    VN_CHECK(nodes.size() < (std::size_t{1} << 32), "index out of bounds: cover tree node id");
    CoverFlatTree<T> t;
    t.nodes.reserve(nodes.size());
    std::size_t n_children = 0, n_leaves = 0;
    for (const auto& node : nodes) {
        n_children += node.children.size();
        n_leaves += node.leaves.size();
    }
    VN_CHECK(n_children < (std::size_t{1} << 32) && n_leaves < (std::size_t{1} << 32),
             "index out of bounds: cover tree node id");
    t.children.reserve(n_children);
    t.leaves.reserve(n_leaves);
    auto point_id = [](std::uint64_t p) {
        VN_CHECK(p < (std::uint64_t{1} << 32), "index out of bounds: cover tree point id");
        return static_cast<std::uint32_t>(p);
    };
    for (const auto& node : nodes) {
        CoverFlatNode f;
        f.point = point_id(node.point);
        f.child_begin = static_cast<std::uint32_t>(t.children.size());
        for (std::uint32_t c : node.children) {
            VN_CHECK(c < nodes.size(), "index out of bounds: cover tree child id");
            const auto& child = nodes[c];
            t.children.push_back({child.parent_distance, child.radius, c, point_id(child.point)});
        }
        f.child_end = static_cast<std::uint32_t>(t.children.size());
        f.leaf_begin = static_cast<std::uint32_t>(t.leaves.size());
        for (const auto& leaf : node.leaves) t.leaves.push_back({point_id(leaf.point), leaf.distance});
        f.leaf_end = static_cast<std::uint32_t>(t.leaves.size());
        t.nodes.push_back(f);
    }
    return t;
}

template CoverFlatTree<float> cover_flat_tree<float>(const CoverTreeNodes<float>&);
template CoverFlatTree<double> cover_flat_tree<double>(const CoverTreeNodes<double>&);
template CoverSubtrees cover_subtrees<float>(const CoverTreeNodes<float>&);
template CoverSubtrees cover_subtrees<double>(const CoverTreeNodes<double>&);

template api::Result<CoverTreeNodes<float>> cover_tree_new<float>(const api::View2D<float>&, api::DistanceKind,
                                                                   double, std::uint64_t);
template api::Result<CoverTreeNodes<double>> cover_tree_new<double>(const api::View2D<double>&, api::DistanceKind,
                                                                    double, std::uint64_t);
template std::uint64_t cover_tree_choose_root<float>(const api::View2D<float>&, api::DistanceKind, math::Pcg32&);
template std::uint64_t cover_tree_choose_root<double>(const api::View2D<double>&, api::DistanceKind, math::Pcg32&);

}  // namespace search
