// Fast path: the Boruvka passes of single link with every nearest outside
// distance taken from a kd-tree built for the call.
// Reference: boruvka.cpp, SingleLinkPasses::run past kd_passes_apply (the
// passes over the points' streams of the given index). Forced by
// DOVARURI_SPANNING_KD_PASSES=off, read at each call (kd_passes_forced_off).
// Differential test: tests/test_hierarchical_dataspace.py,
// test_boruvka_kd_passes_equal_the_passes_over_the_streams.
#include "cluster/search_mst/kd_passes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/working_blocks.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/pass_tree.hpp"
#include "cluster/union_find.hpp"
#include "search/priority.hpp"
#include "search/screened.hpp"

namespace cluster::search_mst {

namespace {

constexpr std::uint32_t kNoPoint = ~std::uint32_t{0};

// The proposal of a component: its nearest outside distance and the point
// of smallest id at that distance.
template <class T>
struct KdProposal {
    T distance;
    std::uint32_t point;
    std::uint32_t at;  // the point's position in the pass tree
};

// The order proposals are tried in: ascending distance, equal distances by
// proposer id (no distance is NaN).
template <class T>
bool proposal_before(const KdProposal<T>& x, const KdProposal<T>& y) noexcept {
    return x.distance < y.distance || (x.distance == y.distance && x.point < y.point);
}

template <class T>
class KdPasses {
public:
    KdPasses(const search::SearchIndex<T>& index, const search::SearchContext<T>& context)
        : context_(context),
          data_(context.data),
          n_(context.data.rows),
          d_(context.data.cols),
          ties_follow_stream_(index.kind == search::IndexKind::CoverTree),
          alone_(api::parallel::current_pool_size() == 1) {}

    api::Result<KdOutcome> run(EdgeList<T>& out) {
        auto tree = PassTree<T>::build(data_);
        if (!tree) return std::move(tree).error();
        tree_.emplace(std::move(*tree));
        // Rows at distance 0 are equal rows: the first of each group of
        // equal rows is prepared and joins the others at 0 (in any order,
        // the edges replay the same); the others never propose. Over a
        // cover tree two equal rows leave the passes to the streams.
        proposers_ = tree_->first_equal(first_);
        if (ties_follow_stream_ && proposers_ < n_) return KdOutcome::StreamsNeeded;
        // The components are sets of positions in the pass tree (the points
        // of a component mostly lie near each other there), each named by
        // its smallest position. The groups of equal rows are joined here,
        // and recorded once the first pass shows that the kd-tree passes
        // serve.
        sets_.emplace(n_, [&](std::uint32_t* parent) {
            for_range(n_, [&](std::size_t m) { parent[m] = static_cast<std::uint32_t>(m); });
        });
        if (proposers_ < n_)
            for (std::uint32_t m = 0; m < n_; ++m)
                if (first_[m] != m) sets_->unite(first_[m], m);
        edges_.reserve(n_ - 1);
        for (auto* a : {&reach_, &limit_}) a->make(n_);
        for (auto* a : {&flags_, &lists_}) a->make(n_);
        for (auto* a : {&at_root_, &proposals_}) a->make(n_);
        for_range(n_, [&](std::size_t m) {
            flags_[m] = proposers_ == n_ || first_[m] == m ? kProposer : 0;
            reach_[m] = T(0);
            lists_[m] = 0;
            at_root_[m] = kNoPoint;
        });
        // The first pass: every proposer's nearest point outside its group
        // of equal rows (its component, the only proposer in it, so no
        // other point lowers the bound of its walk), from the screen's lists
        // where it serves, else from walks.
        if (auto e = screened_lists()) return std::move(*e);
        read_roots();
        if (auto e = least_distances()) return *e;
        // A pair of different rows at distance 0.
        std::atomic<bool> zero{false};
        for_range(n_, [&](std::size_t m) {
            if (is(m, kProposer) && least(m) == T(0)) zero.store(true, std::memory_order_relaxed);
        });
        if (zero.load(std::memory_order_relaxed)) return KdOutcome::StreamsNeeded;
        // The groups of equal rows were joined when found: their edges are
        // recorded now that the kd-tree passes serve.
        if (proposers_ < n_)
            for (std::uint32_t m = 0; m < n_; ++m)
                if (first_[m] != m) edges_.push_back(edge(tree_->id_at(first_[m]), tree_->id_at(m), T(0)));
        for (bool first_pass = true; !complete(); first_pass = false) {
            if (auto e = api::interruption()) return *e;
            if (!first_pass) {
                read_roots();
                if (auto e = least_distances()) return *e;
            }
            if (!propose()) break;
            if (auto e = find_ties()) return *e;
            if (ties_follow_stream_)
                for (const auto& ties : ties_)
                    if (ties.size() > 1) return KdOutcome::StreamsNeeded;
            join_proposals();
            first_pass_ = false;
        }
        out = std::move(edges_);
        return KdOutcome::Done;
    }

private:
    using Query = typename PassTree<T>::Query;
    using Scratch = typename PassTree<T>::Scratch;

    // The nearest kList points of every point that the screen lists. The
    // matrix-product screen serves from kScreenColumns columns and
    // kScreenRows rows: below them the walks cost less than the screen's
    // blocks.
    static constexpr std::size_t kList = 8;
    static_assert(kList < 16, "a list's length and its points inside share a byte");
    // The nearest points a walk of the first pass lists (without the
    // screen), and a walk of a later pass: the longer first lists settle
    // most points of the second and third passes without a walk; a later
    // walk keeps its nearest outsider and the count of points at its
    // distance (its bound falls soonest).
    static constexpr std::size_t kWalkList = 4;
    static constexpr std::size_t kLaterList = 1;
    static constexpr std::size_t kScreenColumns = 5;
    static constexpr std::size_t kScreenRows = 64;
    // Items a task of the short flat loops takes (a few reads and writes
    // each, no interruption check): large, so that the pool's cost per
    // task stays small against the loop.
    static constexpr std::size_t kFlatPiece = 4096;
    // Leaves a task of the kd-tree walks takes: each is a whole walk, so
    // pieces are small to spread uneven walks.
    static constexpr std::size_t kGroupsPerTask = 4;
    // Walks a task of the tie search takes (only the proposals that do not
    // know their one candidate walk).
    static constexpr std::size_t kTieWalksPerTask = 8;
    // Proposers a task of the proposal listing takes: one comparison each.
    static constexpr std::size_t kProposersPerTask = 1024;

    // body(lo, hi) over the pieces of [0, count) on the pool; on the
    // calling thread when the pool has one thread (the pool's tasks would
    // only add their cost).
    template <class Body>
    void pieces(std::size_t count, std::size_t piece, Body&& body) const {
        if (alone_) {
            if (count > 0) body(std::size_t{0}, count);
            return;
        }
        api::parallel::for_each_piece(count, piece, body);
    }

    // The stoppable form of pieces: bodies check for interruptions as they
    // go and return the check's error, which stops the loop.
    template <class Body>
    Stop pieces_until(std::size_t count, std::size_t piece, Body&& body) const {
        if (alone_) return count > 0 ? body(std::size_t{0}, count) : std::nullopt;
        return api::parallel::for_each_piece_until<api::Error>(count, piece, body);
    }

    // body(k) for every k in [0, count) on the pool (short loops without
    // interruption checks).
    template <class Body>
    void for_range(std::size_t count, Body&& body) const {
        pieces(count, kFlatPiece, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) body(k);
        });
    }

    // Lowers component r's limit to w when w lies below it (a plain store
    // when this thread is the pool's only one).
    void lower_limit(std::uint32_t r, T w) {
        if (!alone_) {
            api::atomic_fetch_min(std::atomic_ref<T>(limit_[r]), w);
        } else if (w < limit_[r]) {
            limit_[r] = w;
        }
    }

    // Lowers slot to id when id lies below it (callers on the pool race
    // for it); returns the value it replaced, or the one no greater than id
    // it found there: kNoPoint only for the one caller that filled the
    // empty slot.
    static std::uint32_t take_min(std::uint32_t& slot, std::uint32_t id) noexcept {
        std::atomic_ref<std::uint32_t> at(slot);
        std::uint32_t seen = at.load(std::memory_order_relaxed);
        while (id < seen && !at.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
        }
        return seen;
    }

    // Component r's limit as the pass has lowered it so far.
    T limit(std::uint32_t r) { return std::atomic_ref<T>(limit_[r]).load(std::memory_order_relaxed); }

    // Whether the joins have made one component.
    bool complete() const noexcept { return edges_.size() + 1 >= n_; }

    // Calls f(metric, cols) for the tree's walks (see PassTree::with_shape).
    template <class F>
    decltype(auto) with_shape(F&& f) const {
        return PassTree<T>::with_shape(context_.distance->kind(), d_, std::forward<F>(f));
    }

    // The root of the point at every position, as read by the walks of a
    // pass over fixed components: found on the pool from its previous root
    // (components only grow), in the same loop as the tree's labels; the
    // limits of the pass start at +inf there too (limit_ is indexed by
    // root, a position).
    void read_roots() {
        tree_->label([&](std::uint32_t m) {
            limit_[m] = kInf<T>;
            return sets_->find(labelled_ ? tree_->comp_at(m) : m);
        });
        labelled_ = true;
    }

    // With no two rows equal and from kScreenColumns columns, the first
    // pass reads every point's kList nearest other rows in (distance, id)
    // order from the symmetric matrix-product screen, which gives them
    // exactly as a scan with the same kernel orders them in a fraction of
    // the time of the walks; the lists then settle the points of the next
    // passes whose nearest outsider they hold.
    std::optional<api::Error> screened_lists() {
        // The lists are read only up to their lengths (0 so far).
        width_ = kWalkList;
        if (proposers_ != n_ || d_ < kScreenColumns || n_ < kScreenRows) {
            list_point_.make(api::require_buffer<std::uint32_t>(n_, width_));
            return std::nullopt;
        }
        const auto rows = search::ScreenedRows<T>::prepare(data_, nullptr, context_.distance->kind());
        if (!rows) {
            list_point_.make(api::require_buffer<std::uint32_t>(n_, width_));
            return std::nullopt;
        }
        width_ = kList;
        list_point_.make(api::require_buffer<std::uint32_t>(n_, kList));
        // The position of each id, for the screen's lists (in id order).
        api::BlockArray<std::uint32_t> position;
        position.make(n_);
        for_range(n_, [&](std::size_t m) { position[tree_->id_at(static_cast<std::uint32_t>(m))] = static_cast<std::uint32_t>(m); });
        auto emit = [&](std::uint64_t p, search::NeighborList<T>& list) {
            const std::size_t m = position[p];
            std::size_t len = 0;
            for (const search::Neighbor<T>& e : list) {
                if (len == kList) break;
                if (e.index == p) continue;
                list_point_[m * kList + len] = position[e.index];
                ++len;
            }
            set_list(m, len, 0);
            set(m, kLastSingle, len < kList);
        };
        return search::screened_all_points(*rows, kList + 1, emit);
    }

    // Per position m of a proposer p in the pass tree: least(m), p's
    // nearest outside distance when the pass found it (known[m]: reach[m]
    // holds it), +inf otherwise (reach[m] then holds p's floor). p's
    // list: the positions of the nearest points a walk or the screen last
    // found for it, in distance order (a walk keeps kWalkList in the first pass,
    // kLaterList later, with the count of points at the last listed
    // distance), of which the first inside[m] lie in p's component. The first
    // listed point outside p's component gives its nearest outside distance
    // (components only grow, and the list holds every point nearer than its
    // last one); single[m] tells that no other point outside lies at that
    // distance: a walk's count of 1 (it stays 1 while that point stays
    // outside), or a next listed point farther away. Once every listed point
    // is inside, the last distance is a floor of p's next. The floor stays
    // below p's nearest outside distance from pass to pass (a distance the
    // pass found is the floor of the next: components only grow). limit[r] falls
    // to component r's choice as distances are found. From the lists
    // first: they settle most points and give every component a bound on
    // its choice before any walk; the others whose floor lies within their
    // component's bound walk the kd-tree for their nearest outsider within
    // that bound (in the first pass, the whole search, so that the next
    // passes keep it; nothing found within the bound raises the floor to
    // it); in the first pass the points of a leaf walk together (see
    // PassTree::nearest_of_leaf). The state is kept by position, and the
    // lists hold positions, so that the walks of a leaf's points and the
    // components of their listed points are read from nearby places.
    Stop least_distances() {
        with_shape([&](auto metric, auto cols) {
            using M = decltype(metric);
            constexpr std::size_t D = decltype(cols)::value;
            for_range(n_, [&](std::size_t m) {
                if (!is(m, kProposer)) return;
                set(m, kKnown, false);
                set(m, kWalk, true);
                const std::size_t len = list_len(m);
                if (len == 0) return;
                const auto pm = static_cast<std::uint32_t>(m);
                const std::uint32_t r = tree_->comp_at(pm);
                const std::uint32_t* point = list_point_.data() + m * width_;
                auto dist = [&](std::size_t k) { return tree_->template distance_at<M, D>(pm, point[k]); };
                std::size_t at = inside(m);
                while (at < len && tree_->comp_at(point[at]) == r) ++at;
                set_list(m, len, at);
                if (at < len) {
                    const T w = dist(at);
                    reach_[m] = w;
                    set(m, kKnown, true);
                    set(m, kWalk, false);
                    set(m, kSingle, at + 1 < len ? w < dist(at + 1) : is(m, kLastSingle));
                    lower_limit(r, w);
                } else {
                    reach_[m] = std::max(reach_[m], dist(len - 1));
                    set_list(m, 0, 0);
                }
            });
        });
        const auto& leaves = tree_->leaves();
        auto bound = [&](std::uint32_t r) { return limit(r); };
        return pieces_until(leaves.size(), kGroupsPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
            return with_shape([&](auto metric, auto cols) -> Stop {
                using M = decltype(metric);
                constexpr std::size_t D = decltype(cols)::value;
                Scratch scratch;
                // Takes a walk's list as point m's (see above).
                auto keep = [&](std::uint32_t m, const auto& x) {
                    constexpr std::size_t K = std::extent_v<decltype(x.near)>;
                    if (x.len == 0) return;
                    const T w = x.dist[0];
                    reach_[m] = w;
                    set(m, kKnown, true);
                    set_list(m, x.len, 0);
                    const bool last_single = x.len < K || x.ties == 1;
                    set(m, kLastSingle, last_single);
                    for (std::size_t k = 0; k < x.len; ++k) list_point_[m * width_ + k] = x.near[k];
                    bool single = last_single;
                    if constexpr (K > 1) {
                        if (x.len > 1) single = w < x.dist[1];
                    }
                    set(m, kSingle, single);
                    lower_limit(x.r, w);
                };
                std::vector<typename PassTree<T>::template QueryOf<kWalkList>> batch;
                for (std::size_t g = begin; g < end; ++g) {
                    if (auto e = api::interruption()) return e;
                    const auto& leaf = tree_->node(leaves[g]);
                    if (first_pass_ && width_ == kWalkList && leaf.hi - leaf.lo <= kPassBucket) {
                        batch.resize(leaf.hi - leaf.lo);
                        tree_->template nearest_of_leaf<M, D>(leaves[g], batch.data(), scratch);
                        for (std::uint32_t m = leaf.lo; m < leaf.hi; ++m)
                            if (is(m, kProposer) && is(m, kWalk)) keep(m, batch[m - leaf.lo]);
                        continue;
                    }
                    for (std::uint32_t m = leaf.lo; m < leaf.hi; ++m) {
                        const std::uint32_t r = tree_->comp_at(m);
                        if (!is(m, kProposer) || !is(m, kWalk) || reach_[m] > bound(r)) continue;
                        auto look = [&](auto near, T within) {
                            typename PassTree<T>::template QueryOf<decltype(near)::value> x{
                                tree_->id_at(m), m, r, kInf<T>, 0, 0, {}, {}};
                            tree_->template nearest<M, D>(x, leaves[g], scratch, within);
                            keep(m, x);
                            // Nothing within the bound: every point outside
                            // lies beyond it.
                            if (x.len == 0 && within < kInf<T>) reach_[m] = std::max(reach_[m], within);
                        };
                        if (first_pass_ && width_ == kWalkList) {
                            look(std::integral_constant<std::size_t, kWalkList>{}, kInf<T>);
                        } else {
                            look(std::integral_constant<std::size_t, kLaterList>{}, bound(r));
                        }
                    }
                }
                return std::nullopt;
            });
        });
    }

    // Each component proposes its nearest outside distance, from the point
    // of smallest id that has it; false when none does. The points at their
    // component's least distance (limit) are the candidates: the smallest
    // id of each component's candidates is taken by a fetch-min per root.
    // The proposals are listed in position order, each noted at its root
    // (at_root), and those whose one candidate outside is known (single)
    // take it as their target; the others are listed for find_ties.
    bool propose() {
        // The candidates, each piece's in order at the piece's own place in
        // the list of proposals (a piece of positions has at most as many),
        // with a fetch-min per root. A candidate that finds its root's
        // winner already taken tells that some root has two or more.
        const std::size_t pieces_count = (n_ + kProposersPerTask - 1) / kProposersPerTask;
        start_.assign(pieces_count + 1, 0);  // each piece's count, then where its proposals start
        std::uint32_t* listed = proposals_.data();
        std::atomic<bool> shared{false};
        pieces(n_, kProposersPerTask, [&](std::size_t begin, std::size_t end) {
            std::size_t count = 0;
            for (std::size_t m = begin; m < end; ++m) {
                const T w = least(m);
                if (!(w < kInf<T>) || !is(m, kProposer)) continue;
                const auto at = static_cast<std::uint32_t>(m);
                const std::uint32_t r = tree_->comp_at(at);
                if (!(w == limit(r))) continue;
                listed[begin + count++] = at;
                if (take_min(at_root_[r], tree_->id_at(at)) != kNoPoint) shared.store(true, std::memory_order_relaxed);
            }
            start_[begin / kProposersPerTask + 1] = count;
        });
        // Each piece keeps the winners of its candidates, in order (all of
        // them when no root has two).
        if (shared.load(std::memory_order_relaxed))
            pieces(pieces_count, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    std::uint32_t* first = listed + k * kProposersPerTask;
                    start_[k + 1] = static_cast<std::size_t>(
                        std::remove_if(first, first + start_[k + 1], [&](std::uint32_t at) {
                            const std::uint32_t r = tree_->comp_at(at);
                            return std::atomic_ref<std::uint32_t>(at_root_[r]).load(std::memory_order_relaxed) !=
                                   tree_->id_at(at);
                        }) -
                        first);
                }
            });
        // The pieces' proposals moved together, in piece order (each moves
        // down, to where the earlier ones end); then each is written in
        // place of its root's winner (each root has one).
        for (std::size_t k = 0; k < pieces_count; ++k) {
            const std::size_t count = start_[k + 1];
            start_[k + 1] = start_[k] + count;
            const std::uint32_t* first = listed + k * kProposersPerTask;
            if (count > 0 && start_[k] != k * kProposersPerTask) std::copy(first, first + count, listed + start_[k]);
        }
        const std::size_t count = start_[pieces_count];
        proposal_count_ = count;
        // The arrays of proposals are made anew for each pass, to its count:
        // the first pass's, one a point, go before the next passes, which
        // have a few times fewer, while the edges grow.
        for (auto* a : {&tie_of_, &target_}) a->make(count);
        unknown_.resize(pieces_count);
        pieces(pieces_count, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                unknown_[k].clear();
                for (std::size_t c = start_[k]; c < start_[k + 1]; ++c) {
                    const std::uint32_t at = proposals_[c];
                    const std::uint32_t r = tree_->comp_at(at);
                    at_root_[r] = static_cast<std::uint32_t>(c);
                    if (single(c)) {
                        target_[c] = near(c);
                    } else {
                        unknown_[k].push_back(static_cast<std::uint32_t>(c));
                    }
                }
            }
        });
        return count > 0;
    }

    // Whether proposal c's one point outside its component at its distance
    // is the proposer's near point (a count of 1 when a walk found it).
    bool single(std::size_t c) const { return is(proposals_[c], kSingle); }

    // Proposal c: the proposer's distance, id and position.
    KdProposal<T> proposal(std::size_t c) const {
        const std::uint32_t at = proposals_[c];
        return {reach_[at], tree_->id_at(at), at};
    }

    // The nearest outside distance of the proposer at position m as the
    // pass found it, +inf when it did not.
    T least(std::size_t m) const { return is(m, kKnown) ? reach_[m] : kInf<T>; }

    // The flags of a position: the point is a proposer (the first of its
    // group of equal rows); it walks in this pass; single (see
    // least_distances); no other point outside lies at its list's last
    // distance (the list holds every point that was outside, or a walk met
    // one point there); its nearest outside distance is known in this pass;
    // its proposal is kept (join_apart). A position's flags are written by
    // one thread at a time.
    enum Flag : std::uint8_t { kProposer = 1, kWalk = 2, kSingle = 4, kLastSingle = 8, kKnown = 16, kKeep = 32 };
    bool is(std::size_t m, Flag f) const { return (flags_[m] & f) != 0; }
    void set(std::size_t m, Flag f, bool on) {
        flags_[m] = static_cast<std::uint8_t>(on ? flags_[m] | f : flags_[m] & ~f);
    }

    // A proposer's list: its length and how many of its first points lie in
    // its component, in one byte (a list holds at most kList points).
    std::size_t list_len(std::size_t m) const { return lists_[m] & 15u; }
    std::size_t inside(std::size_t m) const { return lists_[m] >> 4; }
    void set_list(std::size_t m, std::size_t len, std::size_t inside) {
        lists_[m] = static_cast<std::uint8_t>(len | inside << 4);
    }

    // The position of the first point of proposal c's list outside the
    // proposer's component.
    std::uint32_t near(std::size_t c) const {
        const std::uint32_t m = proposals_[c];
        return list_point_[std::size_t{m} * width_ + inside(m)];
    }

    // The points at the proposed distance from each proposer outside its
    // component (the candidates it holds at that distance), in id order. A
    // proposer with one such point knows it (near: propose took it); the
    // others find them in the kd-tree, each into the list of its walk
    // (tie_of), and the one they find is their target (kNoPoint for two or
    // more, which leaves the joins to join_in_order). The lists are kept
    // only for the walks, which are few: most proposers know their point.
    Stop find_ties() {
        api::parallel::concat(unknown_, walks_);
        ties_.resize(walks_.size());
        apart_ = true;
        auto walk = [&](std::size_t begin, std::size_t end) -> Stop {
            return with_shape([&](auto metric, auto cols) -> Stop {
                using M = decltype(metric);
                constexpr std::size_t D = decltype(cols)::value;
                Scratch scratch;
                for (std::size_t k = begin; k < end; ++k) {
                    if (auto e = api::interruption()) return e;
                    const std::uint32_t c = walks_[k];
                    const KdProposal<T> x = proposal(c);
                    auto& ties = ties_[k];
                    tree_->template at_distance<M, D>(x.at, tree_->comp_at(x.at), x.distance, ties, scratch);
                    tie_of_[c] = static_cast<std::uint32_t>(k);
                    target_[c] = ties.size() == 1 ? ties[0] : kNoPoint;
                }
                return std::nullopt;
            });
        };
        if (Stop stop = pieces_until(walks_.size(), kTieWalksPerTask, walk)) return stop;
        for (const auto& ties : ties_) apart_ = apart_ && ties.size() == 1;
        return std::nullopt;
    }

    // The joins of a pass: taken in (distance, proposer) order, a proposer
    // joins the smallest id still outside its component at its distance;
    // none left (its component was joined earlier in the pass) skips it.
    // The components' partition and the set of edges do not depend on the
    // order the joins are recorded in (the history sorts the edges).
    void join_proposals() {
        if (!join_apart()) join_in_order();
    }

    // The joins when no proposal has two candidates (the proposer's target
    // is then its only one): the proposals form a graph on the components
    // in which each has one outgoing edge, and the joins in order keep every
    // edge but the last of each cycle. Along a proposal to a component whose
    // own proposal is not back to the first, the distance falls (the target
    // has the proposal's pair as an outside pair) unless the two distances
    // are equal: when every such step falls strictly, the only cycles are
    // pairs of components proposing to each other, and the later of the two
    // is dropped. False (nothing joined) otherwise.
    bool join_apart() {
        const std::size_t count = proposal_count_;
        std::atomic<bool> apart{apart_};
        if (apart.load(std::memory_order_relaxed)) {
            for_range(count, [&](std::size_t c) {
                const KdProposal<T> x = proposal(c);
                const std::uint32_t to = at_root_[tree_->comp_at(target_[c])];
                set(x.at, kKeep, true);
                if (to == kNoPoint) return;
                const KdProposal<T> y = proposal(to);
                if (tree_->comp_at(target_[to]) == tree_->comp_at(x.at)) {
                    set(x.at, kKeep, proposal_before(x, y));
                } else if (!(y.distance < x.distance)) {
                    apart.store(false, std::memory_order_relaxed);
                }
            });
        }
        if (!apart.load(std::memory_order_relaxed)) {
            for_range(count, [&](std::size_t c) { at_root_[tree_->comp_at(proposals_[c])] = kNoPoint; });
            return false;
        }
        // The kept proposals join different components (the joins in order
        // would record each of them): their edges are written on the pool,
        // each piece's after the earlier pieces' kept ones, in order.
        const std::size_t parts = (count + kFlatPiece - 1) / kFlatPiece;
        std::vector<std::size_t> start(parts + 1, 0);
        pieces(count, kFlatPiece, [&](std::size_t lo, std::size_t hi) {
            std::size_t kept = 0;
            for (std::size_t c = lo; c < hi; ++c) kept += is(proposals_[c], kKeep);
            start[lo / kFlatPiece + 1] = kept;
        });
        start[0] = edges_.size();
        for (std::size_t k = 1; k <= parts; ++k) start[k] += start[k - 1];
        edges_.resize(start[parts]);
        pieces(count, kFlatPiece, [&](std::size_t lo, std::size_t hi) {
            std::size_t at = start[lo / kFlatPiece];
            for (std::size_t c = lo; c < hi; ++c) {
                const KdProposal<T> x = proposal(c);
                at_root_[tree_->comp_at(x.at)] = kNoPoint;
                if (!is(x.at, kKeep)) continue;
                sets_->unite(x.at, target_[c]);
                edges_[at++] = {x.point, tree_->id_at(target_[c]), x.distance};
            }
        });
        return true;
    }

    void join_in_order() {
        std::vector<std::uint32_t> order(proposal_count_);
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::uint32_t>(c);
        auto before = [&](std::uint32_t a, std::uint32_t b) { return proposal_before(proposal(a), proposal(b)); };
        if (alone_) {
            std::sort(order.begin(), order.end(), before);
        } else {
            api::parallel::sort(order.begin(), order.end(), before);
        }
        for (const std::uint32_t c : order) {
            if (complete()) break;
            const KdProposal<T> x = proposal(c);
            const std::uint32_t r = sets_->find(x.at);
            auto join = [&](std::uint32_t at) {
                if (sets_->find(at) == r) return false;
                sets_->unite(x.at, at);
                edges_.push_back({x.point, tree_->id_at(at), x.distance});
                return true;
            };
            if (single(c)) {
                join(near(c));
            } else {
                for (const std::uint32_t q : ties_[tie_of_[c]])
                    if (join(q)) break;
            }
        }
    }

    const search::SearchContext<T>& context_;
    const api::View2D<T>& data_;
    std::size_t n_;
    std::size_t d_;
    bool ties_follow_stream_;
    bool alone_;  // the pool has one thread
    bool first_pass_ = true;
    // The components (of positions) and the edges that joined them.
    std::optional<ConcurrentUnionFind<std::uint32_t>> sets_;
    EdgeList<T> edges_;
    std::optional<PassTree<T>> tree_;
    // The position of the first row equal to the row at each position (made
    // when some are).
    api::BlockArray<std::uint32_t> first_;
    std::size_t proposers_ = 0;             // the first rows of their groups
    bool labelled_ = false;  // the tree's components were read once (read_roots)
    // Per position (see least_distances): the floor, which is the nearest
    // outside distance itself once the pass found it (known).
    api::BlockArray<T> reach_;
    // Of each proposer: the positions of its list (their distances are
    // measured again when read: a list of distances took twice the room of
    // the positions), its length, the listed points in its component.
    std::size_t width_ = 1;  // the room of each list
    api::BlockArray<std::uint32_t> list_point_;
    api::BlockArray<std::uint8_t> lists_;  // (the length, then the listed points inside) * 16
    // The flags of each position (Flag).
    api::BlockArray<std::uint8_t> flags_;
    api::BlockArray<T> limit_;  // per root, lowered on the pool through atomic views
    // Per root while a pass's proposals are chosen and joined (kNoPoint
    // between passes): the smallest id among its candidates (lowered on the
    // pool through atomic views), then in its place its proposal.
    api::BlockArray<std::uint32_t> at_root_;
    // The proposals of the pass, as the proposers' positions
    // (proposal_count of them; the array has room for every point, left
    // unwritten until a pass writes it on the pool): each proposal's
    // distance and id are the proposer's (proposal).
    api::BlockArray<std::uint32_t> proposals_;
    std::size_t proposal_count_ = 0;
    // Where each piece's proposals start in the list.
    std::vector<std::size_t> start_;
    // The candidates each walk of find_ties found (positions, in id order),
    // and the walk of each proposal that walked.
    std::vector<std::vector<std::uint32_t>> ties_;
    api::BlockArray<std::uint32_t> tie_of_;
    api::BlockArray<std::uint32_t> target_;  // of each proposal without ties
    // The proposals whose candidates find_ties looks for: each piece's of
    // propose, then all of them; whether each found one (no proposal then
    // has two candidates).
    std::vector<std::vector<std::uint32_t>> unknown_;
    std::vector<std::uint32_t> walks_;
    bool apart_ = true;
};

}  // namespace

bool kd_passes_forced_off() {
    const std::string_view mode = api::settings::spanning_kd_passes();
    return mode == "off" || mode == "uncut";
}

template <class T>
bool kd_passes_apply(const search::SearchIndex<T>& index, const search::SearchContext<T>& context) {
    if (kd_passes_forced_off()) return false;
    const search::KdService service = search::kd_tree_service(index, context, true);
    return service.serves && context.data.rows - service.apart.size() >= 2;
}

template <class T>
api::Result<KdOutcome> kd_boruvka(const search::SearchIndex<T>& index, const search::SearchContext<T>& context,
                                  EdgeList<T>& out) {
    // The whole construction runs as one piece of the pool's work: its
    // loops then start on the pool directly (or on this thread alone for a
    // pool of one thread) instead of entering the pool each time.
    return api::parallel::in_current_pool([&]() -> api::Result<KdOutcome> {
        const search::KdService service = search::kd_tree_service(index, context, true);
        if (service.apart.empty()) {
            KdPasses<T> passes(index, context);
            return passes.run(out);
        }
        // The rows set apart (with a NaN or an infinity) lie at NaN or +inf
        // distance from every point: no pass joins them, as none proposes
        // at +inf. The passes run over a copy of the other rows, and their
        // edges name point ids again; the copy keeps the rows in point
        // order, so every tie is settled by the same ids as over all rows.
        const search::HeldRows<T> held = search::held_rows(context.data, service.apart);
        const search::SearchContext<T> rows(held.view(context.data.cols), context.distance);
        KdPasses<T> passes(index, rows);
        auto outcome = passes.run(out);
        if (!outcome || *outcome != KdOutcome::Done) return outcome;
        for (Edge<T>& e : out) e = {held.ids[e.a], held.ids[e.b], e.w};
        return outcome;
    });
}

template bool kd_passes_apply<float>(const search::SearchIndex<float>&, const search::SearchContext<float>&);
template bool kd_passes_apply<double>(const search::SearchIndex<double>&, const search::SearchContext<double>&);
template api::Result<KdOutcome> kd_boruvka<float>(const search::SearchIndex<float>&,
                                                  const search::SearchContext<float>&, EdgeList<float>&);
template api::Result<KdOutcome> kd_boruvka<double>(const search::SearchIndex<double>&,
                                                   const search::SearchContext<double>&, EdgeList<double>&);

}  // namespace cluster::search_mst
