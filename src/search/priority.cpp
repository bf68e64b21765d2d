#include "search/priority.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace search {

namespace {

// Calls f(dist) with the distance policy of one query: the Euclidean kernel
// for the Euclidean searchers, the context's distance otherwise.
template <class T, bool Euclidean, class F>
decltype(auto) with_query_distance(const SearchQuery<T>& query, F&& f) {
    const std::span<const T> point = query.query_point();
    if constexpr (Euclidean) {
        return f(KernelRowDistance<T, api::dist::Euclidean<T>>(point, query.context->data));
    } else {
        VN_CHECK(query.context->distance != nullptr, "the search context has no distance");
        return with_row_distance<T>(query.context->distance->kind(), point, query.context->data, f);
    }
}

// Whether the query has a NaN under a distance through which NaN
// propagates: it is then at NaN distance from every point, and nothing is
// within a stream's window.
template <class T, bool Euclidean>
bool query_at_nan(const SearchQuery<T>& query) {
    const api::DistanceKind kind = Euclidean ? api::DistanceKind::Euclidean : query.context->distance->kind();
    return nan_propagates(kind) && has_nan(query.query_point());
}

// The larger of a and b where a NaN operand is passed over.
template <class T>
T larger_of(T a, T b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

template <class T, bool Euclidean>
class VpSearcher final : public PrioritySearcher<T> {
public:
    explicit VpSearcher(const VpTree<T>& tree) : tree_(tree) { restart(); }

    void restart() override { restart_bounded(kInfinity<T>, T(0)); }

    void restart_bounded(T max_distance, T min_distance) override {
        has_current_ = false;
        current_pending_ = false;
        vantage_distance_.reset();
        pending_.clear();
        pending_.push(T(0), {0, static_cast<std::uint32_t>(tree_.size())});
        max_ = max_distance;
        min_ = min_distance;
        started_ = false;
    }

    std::optional<Neighbor<T>> next_neighbor(const SearchQuery<T>& query) override {
        if (!start(query)) return std::nullopt;
        const T* rows = query.context->vp_rows;
        return with_query_distance<T, Euclidean>(query, [&](const auto& dist) -> std::optional<Neighbor<T>> {
            for (;;) {
                if (current_pending_) {
                    if (auto hit = report(dist, rows)) return hit;
                    continue;
                }
                if (!pop()) return std::nullopt;
            }
        });
    }

    std::optional<Neighbor<T>> next_neighbor_filtered(const SearchQuery<T>& query, const void* context,
                                                      const SearchFilter& filter) override {
        if (!start(query)) return std::nullopt;
        const T* rows = query.context->vp_rows;
        return with_query_distance<T, Euclidean>(query, [&](const auto& dist) -> std::optional<Neighbor<T>> {
            for (;;) {
                if (!current_pending_) {
                    if (!pop()) return std::nullopt;
                    continue;
                }
                const std::span<const std::uint32_t> ids(tree_.indices.data() + current_.start,
                                                         current_.end - current_.start);
                if (filter.skip_node(context, ids)) {
                    current_pending_ = false;
                    continue;
                }
                if (filter.skip_point(context, tree_.indices[current_.start])) {
                    // The children inherit the node's bound, with no upper limit.
                    expand();
                    current_pending_ = false;
                    continue;
                }
                if (auto hit = report(dist, rows)) return hit;
            }
        });
    }

    T lower_bound() const override {
        if (current_pending_) return current_.bound;
        if (!pending_.empty()) return pending_.top_bound();
        return kInfinity<T>;
    }

    void shrink_radius(T max_distance) override {
        max_ = max_distance;
        if (!pending_.empty() && max_distance < pending_.top_bound()) pending_.clear();
    }

    void trim() override { pending_.shrink_to_fit(); }

private:
    struct Pending {
        std::uint32_t start, end;
        T bound;
    };
    // Positions fit in 32 bits (the tree holds fewer than 2^32 points): a
    // smaller entry keeps more of the heap in cache.
    struct Range {
        std::uint32_t start, end;
    };

    bool within(T v) const noexcept { return v <= max_ && (min_ == T(0) || v >= min_); }

    // At the first call of a search: a query at NaN distance from every
    // point (query_at_nan) would walk the whole tree, every vantage
    // distance NaN and so no subtree pruned, and report nothing; its stream
    // ends here instead, as the walk would leave it (nothing pending, the
    // lower bound +inf). False when the stream has ended.
    bool start(const SearchQuery<T>& query) {
        if (started_) return true;
        started_ = true;
        if (!query_at_nan<T, Euclidean>(query)) return true;
        pending_.clear();
        has_current_ = false;
        current_pending_ = false;
        return false;
    }

    // Takes the pending node of smallest bound as the current node; false
    // when nothing is pending or everything pending lies beyond max_distance.
    bool pop() {
        Pending e;
        Range range;
        if (!pending_.pop(e.bound, range)) {
            has_current_ = false;
            return false;
        }
        e.start = range.start;
        e.end = range.end;
        if (e.bound > max_) {
            pending_.clear();
            has_current_ = false;
            return false;
        }
        current_ = e;
        has_current_ = true;
        current_pending_ = true;
        vantage_distance_.reset();
        return true;
    }

    // Pushes the current node's children that can still hold a point within
    // the window. With the vantage distance d known, a child's bound is the
    // largest of d - hi, lo - d (lowered by the pruning margin) and the
    // node's bound, and its points lie within hi + d (raised by the margin);
    // without it the child inherits the node's bound. A NaN bound (a NaN
    // operand, or one from an infinite distance) says nothing and is passed
    // over (no upper limit when hi + d is NaN), a child whose distances to
    // the vantage point are all NaN (an empty interval) is treated as if d
    // were unknown, and a lower limit of +inf leaves no child out by its
    // upper limit (see prunes_below).
    void expand() {
        VN_CHECK(has_current_, "current node must be set");
        const std::size_t start = current_.start, end = current_.end;
        if (end - start == 1) return;
        const std::size_t mid = VpTree<T>::middle(start, end);
        auto consider = [&](std::size_t child_start, std::size_t child_end) {
            const VpInterval<T>& iv = tree_.intervals[child_start];
            T bound = current_.bound;
            T upper = kInfinity<T>;
            if (vantage_distance_ && iv.lo <= iv.hi) {
                const T d = *vantage_distance_;
                bound = larger_of(
                    larger_of(triangle_bound(d - iv.hi, d + iv.hi), triangle_bound(iv.lo - d, iv.lo + d)),
                    current_.bound);
                upper = subtree_upper(d, iv.hi);
                if (std::isnan(upper)) upper = kInfinity<T>;
            }
            if (bound <= max_ && (upper >= min_ || !prunes_below(min_)))
                pending_.push(bound, {static_cast<std::uint32_t>(child_start), static_cast<std::uint32_t>(child_end)});
        };
        if (start + 1 < mid) consider(start + 1, mid);
        consider(mid, end);
    }

    // Measures the current node's vantage point (once), expands the node and
    // returns the point when it lies within the window. `rows`: the tree's
    // rows in position order, or null to read the point's row by its id.
    template <class Dist>
    std::optional<Neighbor<T>> report(const Dist& dist, const T* rows) {
        const std::uint32_t p = tree_.indices[current_.start];
        if (!vantage_distance_)
            vantage_distance_ = rows != nullptr ? dist.of_row(rows + std::size_t{current_.start} * dist.rows.cols)
                                                : dist(p);
        expand();
        current_pending_ = false;
        const T d = *vantage_distance_;
        if (within(d)) return Neighbor<T>{p, d};
        return std::nullopt;
    }

    const VpTree<T>& tree_;
    SplitBinaryHeap<T, Range> pending_;
    Pending current_{0, 0, T(0)};
    bool has_current_ = false;
    bool current_pending_ = false;
    std::optional<T> vantage_distance_;
    T max_ = kInfinity<T>;
    T min_ = T(0);
    bool started_ = false;  // the first call since the last restart was made
};

template <class T, bool Euclidean>
class CoverSearcher final : public PrioritySearcher<T> {
public:
    explicit CoverSearcher(const CoverFlatTree<T>& tree) : tree_(tree) { restart(); }

    void restart() override { restart_bounded(kInfinity<T>, T(0)); }

    void restart_bounded(T max_distance, T min_distance) override {
        if (!stream_) stream_ = std::make_unique<CoverStream<T>>();
        stream_->restart(max_distance, min_distance);
        max_ = max_distance;
        min_ = min_distance;
        last_.reset();
        exhausted_ = false;
        replayable_ = true;
        paused_ = false;
    }

    std::optional<Neighbor<T>> next_neighbor(const SearchQuery<T>& query) override {
        return with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
            resume(dist);
            VN_CHECK(!stream_->has_aside(), "an unfiltered call on a stream with subtrees set aside");
            return noted(cover_tree_priority_next(*stream_, tree_, dist));
        });
    }

    std::optional<Neighbor<T>> next_neighbor_filtered(const SearchQuery<T>& query, const void* context,
                                                      const SearchFilter& filter) override {
        return with_query_distance<T, Euclidean>(query, [&](const auto& dist) -> std::optional<Neighbor<T>> {
            resume(dist);
            CoverStream<T>& stream = *stream_;
            if (filter.drops_subtrees()) {
                const auto drop = [&](std::uint32_t node) { return filter.skip_subtree(context, node); };
                if (filter.exact_lower_bound()) {
                    VN_CHECK(stream.max_distance == kInfinity<T>, "subtrees set aside under an upper limit");
                    for (;;) {
                        auto hit = cover_tree_priority_next<T, std::decay_t<decltype(dist)>, decltype(drop), true>(
                            stream, tree_, dist, drop);
                        if (!hit || !filter.skip_point(context, hit->index)) {
                            cover_tree_settle_aside(stream, tree_, dist, hit);
                            // Points at distance 0 may come in another order
                            // than from the full stream.
                            if (hit && !(hit->distance > T(0))) replayable_ = false;
                            return noted(hit);
                        }
                    }
                }
                // The dropped subtrees no longer count in the lower bound:
                // the full stream run again would read other bounds.
                replayable_ = false;
                for (;;) {
                    auto hit = cover_tree_priority_next(stream, tree_, dist, drop);
                    if (!hit || !filter.skip_point(context, hit->index)) return noted(hit);
                }
            }
            for (;;) {
                auto hit = cover_tree_priority_next(stream, tree_, dist);
                if (!hit || !filter.skip_point(context, hit->index)) return noted(hit);
            }
        });
    }

    T lower_bound() const override {
        if (paused_) return paused_bound_;
        const CoverStream<T>& stream = *stream_;
        const T queued = stream.queue.empty() ? kInfinity<T> : stream.queue.top().bound;
        const T held = stream.candidates.empty() ? kInfinity<T> : stream.candidates.top().distance;
        const T bound = smaller_known(queued, held);
        if (!stream.has_aside()) return bound;
        const T aside_queued = stream.aside_queue.least();
        const T aside_held = stream.aside_candidates.least();
        return smaller_known(bound, smaller_known(aside_queued, aside_held));
    }

    void shrink_radius(T max_distance) override {
        VN_CHECK(!paused_, "shrink_radius on a paused search");
        CoverStream<T>& stream = *stream_;
        VN_CHECK(!stream.has_aside(), "shrink_radius on a stream with subtrees set aside");
        replayable_ = false;
        stream.max_distance = max_distance;
        CoverPending<T> e;
        while (!stream.queue.empty() && !(stream.queue.top().bound <= max_distance)) stream.queue.pop(e);
        Neighbor<T> c;
        while (!stream.candidates.empty() && !(stream.candidates.top().distance <= max_distance))
            stream.candidates.pop(c);
    }

    void pause(bool in_order) override {
        if (paused_ || !replayable_) return;
        paused_bound_ = lower_bound();
        paused_ = true;
        in_order_ = in_order;
        stream_.reset();
    }

private:
    // The smaller of a and b where a NaN operand is passed over (b on a tie).
    static T smaller_known(T a, T b) noexcept {
        if (std::isnan(a)) return b;
        if (std::isnan(b)) return a;
        return b < a ? b : a;
    }

    // Records where the search stands after handing out `hit`.
    std::optional<Neighbor<T>> noted(const std::optional<Neighbor<T>>& hit) {
        if (hit) {
            last_ = *hit;
        } else {
            exhausted_ = true;
        }
        return hit;
    }

    // Runs a paused search again from its restart: the full stream, which
    // never drops a subtree, up to the last point the search handed out
    // (sought directly where the tree keeps the order and that point lies
    // above 0). Its points come in the same order, and from there on it
    // reports what the search would (a stream that sets subtrees aside reads
    // the full stream's lower bound and reports its points less those it
    // hides).
    template <class Dist>
    void resume(const Dist& dist) {
        if (!paused_) return;
        paused_ = false;
        stream_ = std::make_unique<CoverStream<T>>();
        stream_->restart(max_, min_);
        if (exhausted_) {
            stream_->queue.clear();
        } else if (last_ && in_order_ && last_->distance > T(0)) {
            cover_tree_stream_seek(*stream_, tree_, dist, *last_);
        } else if (last_) {
            for (;;) {
                const auto hit = cover_tree_priority_next(*stream_, tree_, dist);
                VN_CHECK(hit.has_value(), "a paused search ran again to a different end");
                if (hit->index == last_->index) break;
            }
        }
        const T bound = lower_bound();
        VN_CHECK(bound == paused_bound_ || (std::isnan(bound) && std::isnan(paused_bound_)),
                 "a paused search ran again to a different bound");
    }

    const CoverFlatTree<T>& tree_;
    std::unique_ptr<CoverStream<T>> stream_;  // none while paused
    T max_ = kInfinity<T>, min_ = T(0);       // the window of the last restart
    std::optional<Neighbor<T>> last_;         // the last point handed out since it
    bool exhausted_ = false;
    bool replayable_ = true;
    bool paused_ = false;
    bool in_order_ = false;
    T paused_bound_ = T(0);
};

// Measured points handed out in (distance, index) order: a heap made in
// linear time, each point taken off it when it is handed out, so that a
// stream that stops early pays for the points it took, not for sorting all.
// The order is total, so the points come exactly as a sort would give them.
template <class T>
class AscendingNeighbors {
public:
    void clear() noexcept { items_.clear(); }
    void push_back(const Neighbor<T>& e) { items_.push_back(e); }
    // Call once after the last push_back.
    void arrange() { std::make_heap(items_.begin(), items_.end(), after); }
    // Adds a point once arranged.
    void push(const Neighbor<T>& e) {
        items_.push_back(e);
        std::push_heap(items_.begin(), items_.end(), after);
    }
    bool empty() const noexcept { return items_.empty(); }
    const Neighbor<T>& front() const noexcept { return items_.front(); }
    Neighbor<T> take() {
        std::pop_heap(items_.begin(), items_.end(), after);
        const Neighbor<T> e = items_.back();
        items_.pop_back();
        return e;
    }

private:
    static bool after(const Neighbor<T>& a, const Neighbor<T>& b) noexcept { return neighbor_before(b, a); }
    std::vector<Neighbor<T>> items_;
};

// Measures the rows a sweep hands out (coordinate_sweep.hpp: a
// CoordinateSweep or an OutsideSweep) into `order`, those within [min, max]
// (min 0: no lower limit), until the first point held lies below the least
// gap left (a row yet to be measured lies no nearer, and one at an equal
// distance could come first by its index) or no row left can lie within
// max.
template <class T, bool Euclidean, class Sweep>
void sweep_until_ordered(Sweep& sweep, AscendingNeighbors<T>& order, T max, T min, const SearchQuery<T>& query) {
    auto needed = [&] {
        return sweep.left() && !(sweep.gap() > max) && (order.empty() || !(order.front().distance < sweep.gap()));
    };
    if (!needed()) return;
    with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
        while (needed()) {
            const std::uint32_t i = sweep.take();
            const T d = dist(i);
            if (d <= max && (min == T(0) || d >= min)) order.push({i, d});
        }
    });
}

// The stream of a tree that cannot bound its distances (measures_all): the
// first call of a search measures every point and arranges those within the
// window by (distance, index); the calls after it hand them out in order.
// A query that a coordinate sweeps (the index's `orders`, under its own
// distance; coordinate_sweep.hpp) measures the rows not finite at that
// coordinate at its first call, and the others by their gap, only as far as
// the order needs them: the first point held is handed out once it lies
// below the least gap left (a point yet to be measured lies no nearer, and
// one at an equal distance could come first by its index), so the points
// come as from measuring all, and the lower bound is the same.
template <class T, bool Euclidean>
class MeasureAllSearcher final : public PrioritySearcher<T> {
public:
    explicit MeasureAllSearcher(std::size_t n, CoordinateOrders<T>* orders = nullptr,
                                std::optional<api::View2D<T>> rows = std::nullopt,
                                api::DistanceKind distance = api::DistanceKind::Euclidean)
        : n_(n), orders_(orders), rows_(rows), distance_(distance) {
        restart();
    }

    void restart() override { restart_bounded(kInfinity<T>, T(0)); }

    void restart_bounded(T max_distance, T min_distance) override {
        max_ = max_distance;
        min_ = min_distance;
        measured_ = false;
        swept_ = false;
        order_.clear();
    }

    std::optional<Neighbor<T>> next_neighbor(const SearchQuery<T>& query) override {
        measure(query);
        if (order_.empty()) return std::nullopt;
        if (order_.front().distance > max_) {
            order_.clear();
            swept_ = false;
            return std::nullopt;
        }
        const Neighbor<T> e = order_.take();
        if (swept_) sweep_on(query);
        return e;
    }

    std::optional<Neighbor<T>> next_neighbor_filtered(const SearchQuery<T>& query, const void* context,
                                                      const SearchFilter& filter) override {
        for (;;) {
            auto hit = next_neighbor(query);
            if (!hit || !filter.skip_point(context, hit->index)) return hit;
        }
    }

    // Before the first call nothing is measured, so nothing is known.
    T lower_bound() const override {
        if (!measured_) return T(0);
        return order_.empty() ? kInfinity<T> : order_.front().distance;
    }

    void shrink_radius(T max_distance) override { max_ = max_distance; }

private:
    bool within(T v) const noexcept { return v <= max_ && (min_ == T(0) || v >= min_); }

    void measure(const SearchQuery<T>& query) {
        if (measured_) return;
        // A query with a NaN is at NaN distance from every point where NaN
        // propagates: nothing is within the window.
        if (query_at_nan<T, Euclidean>(query)) {
            measured_ = true;
            return;
        }
        swept_ = !Euclidean && orders_ != nullptr && query.context->distance->kind() == distance_ &&
                 sweep_.start(*orders_, *rows_, query.query_point());
        if (swept_) {
            // The window of the measurement, as the measuring of all keeps
            // it: a later shrink_radius only stops the handing out.
            swept_max_ = max_;
            with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
                for (const std::uint32_t i : sweep_.others()) {
                    const T d = dist(i);
                    if (within(d)) order_.push_back({i, d});
                }
            });
            order_.arrange();
            measured_ = true;
            sweep_on(query);
            return;
        }
        with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
            for (std::size_t i = 0; i < n_; ++i) {
                const T d = dist(i);
                if (within(d)) order_.push_back({i, d});
            }
        });
        order_.arrange();
        measured_ = true;
    }

    void sweep_on(const SearchQuery<T>& query) {
        sweep_until_ordered<T, Euclidean>(sweep_, order_, swept_max_, min_, query);
    }

    std::size_t n_;
    CoordinateOrders<T>* orders_;
    std::optional<api::View2D<T>> rows_;
    api::DistanceKind distance_;
    AscendingNeighbors<T> order_;
    CoordinateSweep<T> sweep_;
    bool swept_ = false;  // the search sweeps (sweep_ is started)
    T swept_max_ = kInfinity<T>;
    bool measured_ = false;
    T max_ = kInfinity<T>;
    T min_ = T(0);
};

// The stream of a tree that holds every row but those it keeps out
// (outside_rows). A query for which no tree bound holds (one
// degenerate under arccosine, at distance 0 from every point, or one with a
// NaN under a distance that skips NaN coordinates: tree_measures_all)
// measures every point, as MeasureAllSearcher does. Any other query has the
// rows kept out measured at its first call, those within the window sorted
// by (distance, index), and each handed out as soon as it is not beyond the
// tree stream's lower bound; the tree's points otherwise. So the stream
// stays in ascending order: under arccosine those rows lie at distance 0
// from such a query (NaN for a query with NaN, never reported) and come
// first; under the distances that skip NaN they come where their distances
// fall among the tree's.
//
// The rows kept out for an infinity lie at +inf or NaN from a query the tree
// walks (reach_of_infinite_rows): they are not measured but, at +inf and
// when the window reaches +inf, join the order once the tree's stream has
// nothing below +inf left. A query that is itself such a row (Mode::Apart,
// under the index's distance) lies at +inf or NaN from every row the tree
// holds: the rows kept out are measured (under chebyshev only those of its
// own pattern of infinities and those kept out for another reason, every
// other point lying at +inf), and the rest join the order at +inf in the
// same way, without a walk.
template <class T, bool Euclidean>
class OutsideSearcher final : public PrioritySearcher<T> {
public:
    OutsideSearcher(std::unique_ptr<PrioritySearcher<T>> tree, const SearchIndex<T>& index)
        : tree_(std::move(tree)),
          index_(index),
          all_(index.n, coordinate_orders(index), own_rows(index), index.distance),
          outside_(bounded_outside_rows(index)),
          infinite_(infinite_outside_rows(index)) {
        restart();
    }

    void restart() override { restart_bounded(kInfinity<T>, T(0)); }

    void restart_bounded(T max_distance, T min_distance) override {
        tree_->restart_bounded(max_distance, min_distance);
        all_.restart_bounded(max_distance, min_distance);
        max_ = max_distance;
        min_ = min_distance;
        mode_ = Mode::Unset;
        swept_ = false;
        far_ = Far::None;
        far_released_ = false;
        order_.clear();
        measured_.clear();
    }

    std::optional<Neighbor<T>> next_neighbor(const SearchQuery<T>& query) override {
        if (prepare(query) == Mode::All) return all_.next_neighbor(query);
        release_far();
        if (outside_first()) return take_outside(query);
        if (mode_ == Mode::Tree)
            if (auto hit = tree_->next_neighbor(query)) return hit;
        release_far();
        if (outside_left()) return take_outside(query);
        return std::nullopt;
    }

    std::optional<Neighbor<T>> next_neighbor_filtered(const SearchQuery<T>& query, const void* context,
                                                      const SearchFilter& filter) override {
        if (prepare(query) == Mode::All) return all_.next_neighbor_filtered(query, context, filter);
        for (;;) {
            release_far();
            const bool first = outside_first();
            std::optional<Neighbor<T>> hit;
            if (first) {
                hit = take_outside(query);
            } else {
                if (mode_ == Mode::Tree) hit = tree_->next_neighbor_filtered(query, context, filter);
                if (hit) return hit;
                release_far();
                if (!outside_left()) return std::nullopt;
                hit = take_outside(query);
            }
            if (!filter.skip_point(context, hit->index)) return hit;
        }
    }

    T lower_bound() const override {
        if (mode_ == Mode::Unset) return T(0);
        if (mode_ == Mode::All) return all_.lower_bound();
        const T tree = tree_lower_bound();
        const std::optional<Neighbor<T>> front = outside_front();
        return front && front->distance < tree ? front->distance : tree;
    }

    void shrink_radius(T max_distance) override {
        max_ = max_distance;
        tree_->shrink_radius(max_distance);
        all_.shrink_radius(max_distance);
    }

    void pause(bool in_order) override {
        if (mode_ == Mode::Tree) tree_->pause(in_order);
    }

private:
    enum class Mode : std::uint8_t { Unset, Tree, All, Apart };
    // The points that follow at +inf, by id, once nothing nearer is left:
    // none, the rows kept out for an infinity, or (Mode::Apart) every point
    // not measured.
    enum class Far : std::uint8_t { None, Infinite, Unmeasured };

    T tree_lower_bound() const { return mode_ == Mode::Tree ? tree_->lower_bound() : kInfinity<T>; }

    // Lets the far points follow once the tree's stream and the order have
    // nothing below +inf left: they then take their places among the points
    // at +inf by id, as measured ones would, without being measured or put
    // in the order one by one.
    void release_far() {
        if (far_ == Far::None || far_released_ || !(tree_lower_bound() == kInfinity<T>) ||
            (!order_.empty() && order_.front().distance < kInfinity<T>))
            return;
        far_released_ = true;
        far_pos_ = 0;
        far_skip_ = 0;
        skip_measured();
    }

    // Moves the far position past the points measured (Mode::Apart).
    void skip_measured() noexcept {
        if (far_ != Far::Unmeasured) return;
        while (far_skip_ < measured_.size() && measured_[far_skip_] < far_pos_) ++far_skip_;
        while (far_pos_ < index_.n && far_skip_ < measured_.size() && measured_[far_skip_] == far_pos_) {
            ++far_pos_;
            ++far_skip_;
        }
    }

    // The next far point released and within the window, if any.
    std::optional<std::uint32_t> far_next() const noexcept {
        if (!far_released_ || kInfinity<T> > max_) return std::nullopt;
        if (far_ == Far::Infinite)
            return far_pos_ < infinite_.size() ? std::optional<std::uint32_t>(infinite_[far_pos_]) : std::nullopt;
        return far_pos_ < index_.n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(far_pos_)) : std::nullopt;
    }

    // The next point of the rows kept out (the order's first, or a far
    // point) within the window, if any.
    std::optional<Neighbor<T>> outside_front() const {
        std::optional<Neighbor<T>> best;
        if (!order_.empty() && order_.front().distance <= max_) best = order_.front();
        if (const auto id = far_next()) {
            const Neighbor<T> far{*id, kInfinity<T>};
            if (!best || neighbor_before(far, *best)) best = far;
        }
        return best;
    }

    // Mode::Apart for a query the tree would keep out for an infinity,
    // under the index's distance: measures the rows kept out that can lie
    // nearer than +inf, into the order, and sets the rest to come at +inf
    // where the window reaches it.
    void prepare_apart(const SearchQuery<T>& query, api::DistanceKind kind) {
        const std::span<const T> q = query.query_point();
        const bool chebyshev = kind == api::DistanceKind::Chebyshev;
        measured_.assign(outside_.begin(), outside_.end());
        if (chebyshev) {
            const std::span<const std::uint32_t> same = same_infinities(index_, q);
            measured_.insert(measured_.end(), same.begin(), same.end());
        } else {
            measured_.insert(measured_.end(), infinite_.begin(), infinite_.end());
        }
        std::sort(measured_.begin(), measured_.end());
        with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
            for (const std::uint32_t i : measured_) {
                const T d = dist(i);
                if (d <= max_ && (min_ == T(0) || d >= min_)) order_.push_back({i, d});
            }
        });
        order_.arrange();
        // The tree's rows are finite: at +inf from q where query_reach
        // says +inf or NaN from every point and under chebyshev, at NaN
        // under the distances where it says NaN.
        const bool at_infinity = chebyshev || query_reach(kind, q) == QueryReach::AtInfinity;
        if (at_infinity && !(kInfinity<T> > max_)) far_ = Far::Unmeasured;
        mode_ = Mode::Apart;
    }

    // Chooses the mode at the first call of a search.
    Mode prepare(const SearchQuery<T>& query) {
        if (mode_ != Mode::Unset) return mode_;
        VN_CHECK(Euclidean || query.context->distance != nullptr, "the search context has no distance");
        const api::DistanceKind kind = Euclidean ? api::DistanceKind::Euclidean : query.context->distance->kind();
        if (kind == index_.distance && query_kept_out_for_infinity(index_, query.query_point())) {
            prepare_apart(query, kind);
            return mode_;
        }
        if (!Euclidean && kind == index_.distance && tree_measures_all(index_, query.query_point())) {
            mode_ = Mode::All;
            return mode_;
        }
        // Rows at NaN distance from every point are never within the window.
        const bool at_nan = outside_at_nan(index_) && (Euclidean || kind == index_.distance);
        const CoordinateOrders<T>* orders = coordinate_orders(index_);
        swept_ = !at_nan && !Euclidean && orders != nullptr && kind == index_.distance;
        swept_max_ = max_;
        if (!at_nan) {
            with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
                auto offer = [&](std::uint32_t i) {
                    const T d = dist(i);
                    if (d <= max_ && (min_ == T(0) || d >= min_)) order_.push_back({i, d});
                };
                if (swept_)
                    sweep_.start(orders->outside, query.query_point(), CoordinateOrders<T>::kAxes, offer);
                else
                    for (const std::uint32_t i : outside_) offer(i);
            });
        }
        order_.arrange();
        // The rows kept out for an infinity: at +inf or NaN from a finite
        // query; measured from any other.
        if (!infinite_.empty()) {
            const std::span<const T> q = query.query_point();
            const bool finite = !has_nan(q) && !has_infinity(q);
            const std::optional<T> far = finite ? reach_of_infinite_rows<T>(kind) : std::nullopt;
            if (!far) {
                with_query_distance<T, Euclidean>(query, [&](const auto& dist) {
                    for (const std::uint32_t i : infinite_) {
                        const T d = dist(i);
                        if (d <= max_ && (min_ == T(0) || d >= min_)) order_.push({i, d});
                    }
                });
            } else if (*far == kInfinity<T> && !(kInfinity<T> > max_)) {
                far_ = Far::Infinite;
            }
        }
        mode_ = Mode::Tree;
        if (swept_) sweep_on(query);
        return mode_;
    }

    // Under chebyshev the rows kept out come by their gap on a coordinate
    // (coordinate_sweep.hpp) and are measured only as far as the order
    // needs them (sweep_until_ordered, within the window of the first
    // measurement). The order then holds what measuring them all would
    // have left in it from its first point on, so the stream and its lower
    // bound are the same.
    void sweep_on(const SearchQuery<T>& query) {
        sweep_until_ordered<T, Euclidean>(sweep_, order_, swept_max_, min_, query);
    }

    Neighbor<T> take_outside(const SearchQuery<T>& query) {
        const Neighbor<T> front = *outside_front();
        if (const auto id = far_next(); id && front.index == *id && front.distance == kInfinity<T> &&
                                        (order_.empty() || neighbor_before(front, order_.front()))) {
            ++far_pos_;
            skip_measured();
            return front;
        }
        const Neighbor<T> e = order_.take();
        if (swept_) sweep_on(query);
        return e;
    }

    // A kept-out row within the (possibly lowered) upper limit is left.
    bool outside_left() const { return outside_front().has_value(); }
    // ... and comes before anything the tree can still report.
    bool outside_first() const {
        const std::optional<Neighbor<T>> front = outside_front();
        return front && !(front->distance > tree_lower_bound());
    }

    std::unique_ptr<PrioritySearcher<T>> tree_;
    const SearchIndex<T>& index_;
    MeasureAllSearcher<T, Euclidean> all_;
    std::span<const std::uint32_t> outside_;   // the rows kept out but for an infinity
    std::span<const std::uint32_t> infinite_;  // the rows kept out for an infinity
    std::vector<std::uint32_t> measured_;      // Mode::Apart: the points measured, ascending
    Far far_ = Far::None;
    bool far_released_ = false;  // the far points follow
    std::size_t far_pos_ = 0;    // the next far point: its place in infinite_, or (Unmeasured) its id
    std::size_t far_skip_ = 0;   // Unmeasured: the first entry of measured_ not below far_pos_
    AscendingNeighbors<T> order_;
    OutsideSweep<T> sweep_;
    bool swept_ = false;          // the rows kept out come by sweep_
    T swept_max_ = kInfinity<T>;  // the window's upper limit when they were first measured
    Mode mode_ = Mode::Unset;
    T max_ = kInfinity<T>;
    T min_ = T(0);
};

template <class T, bool Euclidean>
std::unique_ptr<PrioritySearcher<T>> tree_searcher(const SearchIndex<T>& index) {
    if (index.kind == IndexKind::VPTree) return std::make_unique<VpSearcher<T, Euclidean>>(searched_vp(index));
    return std::make_unique<CoverSearcher<T, Euclidean>>(cover_flat(index));
}

template <class T, bool Euclidean>
std::unique_ptr<PrioritySearcher<T>> make_searcher(const SearchIndex<T>& index) {
    if ((index.kind == IndexKind::VPTree || index.kind == IndexKind::CoverTree) && measures_all(index))
        return std::make_unique<MeasureAllSearcher<T, Euclidean>>(index.n);
    switch (index.kind) {
        case IndexKind::VPTree:
        case IndexKind::CoverTree:
            if (index.distance == api::DistanceKind::ArcCosine || !outside_rows(index).empty())
                return std::make_unique<OutsideSearcher<T, Euclidean>>(tree_searcher<T, Euclidean>(index), index);
            return tree_searcher<T, Euclidean>(index);
        case IndexKind::KdTree:
            api::fail_check("KdTree does not support arbitrary distance metrics for priority search; use VPTree or "
                            "CoverTree",
                            __FILE__, __LINE__);
        case IndexKind::LinearScan: break;
    }
    api::fail_check("LinearScan SearchIndex has no priority searcher; use VPTree or CoverTree", __FILE__, __LINE__);
}

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const SearchIndex<T>& index) {
    return make_searcher<T, false>(index);
}

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const SearchIndex<T>& index) {
    return make_searcher<T, true>(index);
}

template std::unique_ptr<PrioritySearcher<float>> priority_searcher<float>(const SearchIndex<float>&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher<double>(const SearchIndex<double>&);
template std::unique_ptr<PrioritySearcher<float>> priority_searcher_euclidean<float>(const SearchIndex<float>&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher_euclidean<double>(const SearchIndex<double>&);

// The rows the tree keeps out are never in its stream (a query among them
// measures every point instead), so only the rows it holds are read.
template <class T>
bool cover_subtree_drops_keep_order(const SearchIndex<T>& index, const SearchContext<T>& context, bool aside) {
    if (index.kind != IndexKind::CoverTree || cover_nodes(index).empty() || measures_all(index)) return false;
    if (context.distance == nullptr) return false;
    const api::DistanceKind kind = context.distance->kind();
    if (!is_kd_metric(kind) && kind != api::DistanceKind::Chebyshev) return false;
    if (!aside && !bounded_outside_rows(index).empty() && !outside_at_nan(index)) return false;
    return small_finite_rows<T>(context, outside_rows(index), true);
}

template bool cover_subtree_drops_keep_order<float>(const SearchIndex<float>&, const SearchContext<float>&, bool);
template bool cover_subtree_drops_keep_order<double>(const SearchIndex<double>&, const SearchContext<double>&, bool);

api::Status check_stream_buffers(std::size_t n, std::uint64_t slack, std::size_t entry_size) {
    const std::uint64_t per_stream = std::min<std::uint64_t>(slack, n > 1 ? n - 1 : 1);
    auto count = api::checked_mul(n, static_cast<std::size_t>(per_stream));
    if (!count || !api::checked_working_set(*count, entry_size))
        return api::Error::memory("slack is too large: n * min(slack, n - 1) buffered candidates do not fit in memory");
    return api::Ok{};
}

}  // namespace search
