// The engine of the search-driven spanning trees. Every construction joins
// components through edges whose weights are reaches the searchers find;
// the streams never report a NaN distance, so every candidate compares and
// every loop ends.
#include "cluster/search_mst/search_mst.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "cluster/search_mst/filters.hpp"
#include "cluster/search_mst/kd_passes.hpp"
#include "search/covertree.hpp"
#include "search/outside_reach.hpp"
#include "search/priority.hpp"

namespace cluster::search_mst {

namespace {

// The candidate heaps and queues: a four-ary min-heap in the (reach, point)
// order. Every entry a heap holds at once is a different point (or the same
// entry) and no reach is NaN, so the order is total and entries come out
// exactly in it, as from any other heap.
template <class T>
using Heap = search::CoverCandidates<T>;
template <class T>
using Searcher = std::unique_ptr<search::PrioritySearcher<T>>;
template <class T>
using Found = std::optional<search::Neighbor<T>>;

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// The lower end of a bounded restart: x, or 0 for a negative or NaN x.
template <class T>
T floor_of(T x) {
    return x > T(0) ? x : T(0);
}

template <class T>
T top_of(const Heap<T>& heap) {
    return heap.empty() ? kInf<T> : heap.top().distance;
}

// A search whose lower bound is +inf or NaN has nothing left to report.
template <class T>
bool exhausted(T bound) {
    return std::isinf(bound) || std::isnan(bound);
}

using Stop = std::optional<api::Error>;

Stop stopped_by(std::optional<std::string> text) {
    if (text) return api::Error::runtime(*text);
    return std::nullopt;
}

// The candidate of a component in a Boruvka pass: its least reach to
// another component and the point of smallest id that has it.
template <class T>
struct Proposal {
    T distance;
    std::uint64_t point;
};

// The proposals of a pass in the order they are tried: ascending reach,
// equal reaches by point id.
template <class T>
void sort_proposals(std::vector<Proposal<T>>& proposals) {
    std::stable_sort(proposals.begin(), proposals.end(), [](const Proposal<T>& a, const Proposal<T>& b) {
        if (search::distance_before(a.distance, b.distance)) return true;
        if (search::distance_before(b.distance, a.distance)) return false;
        return a.point < b.point;
    });
}

// A point's first search from its searcher s: next() gives the searcher's
// next neighbour (or none), counts(p) whether neighbour p is a candidate;
// candidates at distance 0 go to zero(p), which returns false to end the
// search there, the others (as (point, reach(p, distance))) to `heap`,
// until the searcher's lower bound (read after every neighbour) reaches the
// nearest in the heap.
template <class T, class Next, class Counts, class Zero, class ReachOf>
void first_candidates(search::PrioritySearcher<T>& s, Heap<T>& heap, Next&& next, Counts&& counts, Zero&& zero,
                      ReachOf&& reach) {
    if (exhausted(s.lower_bound())) return;
    T top = kInf<T>;
    for (;;) {
        auto nb = next();
        if (!nb) break;
        if (counts(nb->index)) {
            if (nb->distance == T(0)) {
                if (!zero(nb->index)) return;
            } else {
                heap.push({nb->index, reach(nb->index, nb->distance)});
                top = heap.top().distance;
            }
        }
        if (!(s.lower_bound() < top)) break;
    }
}

template <class T, class Reach, class Rules>
class Engine {
public:
    Engine(const search::SearchIndex<T>& index, const search::SearchContext<T>& context, std::span<const T> core)
        : index_(index),
          context_(context),
          core_(core),
          n_(context.data.rows),
          comps_(n_),
          cache_(n_, kNodeUnknown),
          query_(search::SearchQuery<T>::of_row(context, 0)) {
        VN_CHECK(n_ > 0, "number of points must be positive");
        VN_CHECK(n_ < (std::size_t{1} << 31), "too many points for the node cache");
        VN_CHECK(!Reach::kMutual || core.size() == n_, "one core distance per point");
    }

    Stop run(Construction kind, std::uint64_t slack) {
        switch (kind) {
            case Construction::Boruvka: return boruvka();
            case Construction::HeapOfSearchers: return heap_of_searchers();
            case Construction::Restarting: return restarting();
            case Construction::Buffered: return buffered(slack);
            case Construction::LazyBuffered: return lazy_buffered(slack);
        }
        api::fail_check("internal error: entered unreachable code: unknown construction", __FILE__, __LINE__);
    }

    Components<T> take() { return std::move(comps_); }

private:
    using PS = search::PrioritySearcher<T>;
    using Nb = search::Neighbor<T>;

    // Whether two points at distance 0 join at once: true duplicates share
    // their core distance, so the join is the least edge at both ends. A row
    // at distance 0 from everything (zero norm under arccosine) has another
    // core distance than the rows it meets, and its edges wait in the heap.
    bool same_core(std::uint64_t p, std::uint64_t q) const {
        if constexpr (Reach::kMutual) {
            return core_[p] == core_[q];
        } else {
            return true;
        }
    }

    T reach(std::uint64_t p, std::uint64_t q, T d) const {
        if constexpr (Reach::kMutual) {
            return Reach{}(core_[p], core_[q], d);
        } else {
            return d;
        }
    }

    // Where the next search of a point that joined (or met its own
    // component) at reach w may start: every distance outside its component
    // is at least w when the reach is the distance; a mutual reachability
    // bounds no distance.
    T after_join(T w) const {
        if constexpr (Reach::kMutual) {
            return T(0);
        } else {
            return w;
        }
    }

    // Chooses the filter mode of the searches once for the construction:
    // complete searches over a cover tree drop whole subtrees of the query's
    // component where that keeps the order of what they report; searches
    // that read the searcher's lower bound as they go (`aside`) set them
    // aside, so that they see the same points and bounds as without drops.
    void use_subtrees(bool aside) {
        if (search::cover_subtree_drops_keep_order(index_, context_)) {
            subtrees_ = search::cover_subtrees(index_.cover);
            subtree_cache_.assign(index_.cover.size(), kNodeUnknown);
        }
        aside_ = aside;
        live_ops_ = &filter_ops(filter_mode(FilterMode::Component, drops(), aside));
    }
    bool drops() const { return !subtree_cache_.empty(); }

    // The filter state hiding the component of root `hidden`.
    FilterContext hiding(std::uint64_t hidden) {
        FilterContext c;
        c.sets = &comps_.sets;
        c.cache = cache_.data();
        c.cache_len = cache_.size();
        c.subtrees = &subtrees_;
        c.subtree_cache = subtree_cache_.data();
        c.hidden = c.also_hidden = hidden;
        return c;
    }

    // The same with every point's root read from `roots`.
    FilterContext frozen(const std::uint32_t* roots, std::uint64_t p) {
        FilterContext c = hiding(roots[p]);
        c.roots = roots;
        return c;
    }

    // The next point outside the component of root r from searcher s, for
    // query row p.
    Found<T> next_outside(PS& s, std::uint64_t p, std::uint64_t r) {
        query_.row = p;
        const FilterContext c = hiding(r);
        return s.next_neighbor_filtered(query_, &c, *live_ops_);
    }

    // The same as a stream for a search during which nobody joins: the
    // query and the filter state are set up once.
    struct Outside {
        search::SearchQuery<T> query;
        FilterContext filter;
        const search::SearchFilter* ops;
        PS* searcher;
        Found<T> operator()() const { return searcher->next_neighbor_filtered(query, &filter, *ops); }
    };
    Outside outside(PS& s, std::uint64_t p, std::uint64_t r) {
        search::SearchQuery<T> q = query_;
        q.row = p;
        return Outside{q, hiding(r), live_ops_, &s};
    }

    // Calls step(searcher, i, next, scratch) for every point i on the pool
    // while every point is still its own component and nothing joins them:
    // next() is the searcher's next point other than i, through a filter
    // that reads no union-find and gives the answers the component filter
    // would give. One searcher and one scratch vector serve a range of
    // points; with `own`, point i searches instead with a new searcher of
    // its own, kept in own[i], through the subtree filter where the searches
    // set subtrees aside.
    template <class Step>
    Stop every_point_alone(Step&& step, std::vector<Searcher<T>>* own = nullptr) {
        if (identity_.size() != n_) {
            identity_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) identity_[i] = static_cast<std::uint32_t>(i);
        }
        const bool drop = own != nullptr && drops();
        const search::SearchFilter& ops = filter_ops(filter_mode(FilterMode::Frozen, drop, aside_));
        return stopped_by(api::parallel::for_each_piece_until<std::string>(n_, 64, [&](std::size_t begin, std::size_t end) {
            Searcher<T> shared = own == nullptr ? search::priority_searcher(index_) : nullptr;
            search::SearchQuery<T> q = query_;
            std::vector<std::size_t> scratch;
            for (std::size_t i = begin; i < end; ++i) {
                if (auto text = api::check_interrupted()) return text;
                q.row = i;
                if (own != nullptr && !(*own)[i]) (*own)[i] = search::priority_searcher(index_);
                PS& searcher = own == nullptr ? *shared : *(*own)[i];
                const FilterContext filter = frozen(identity_.data(), i);
                step(searcher, static_cast<std::uint64_t>(i),
                     [&] { return searcher.next_neighbor_filtered(q, &filter, ops); }, scratch);
            }
            return std::optional<std::string>();
        }));
    }

    // Calls step(p) for every point on the pool.
    template <class Step>
    Stop every_point(std::size_t piece, Step&& step) {
        return stopped_by(api::parallel::for_each_piece_until<std::string>(n_, piece, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                if (auto text = api::check_interrupted()) return text;
                step(static_cast<std::uint64_t>(p));
            }
            return std::optional<std::string>();
        }));
    }

    // Removes from the top of `heap` every candidate inside i's component.
    void skip_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = comps_.root(i);
        Nb dropped;
        while (!heap.empty() && comps_.root(heap.top().index) == r) heap.pop(dropped);
    }

    // The same for a heap whose entries inside i's component are never read
    // again: after a few such entries came to the top, all of them are
    // dropped in one sweep, which leaves the same entries on top.
    void prune_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = comps_.root(i);
        Nb dropped;
        for (int k = 0; k < 16; ++k) {
            if (heap.empty() || comps_.root(heap.top().index) != r) return;
            heap.pop(dropped);
        }
        if (heap.empty() || comps_.root(heap.top().index) != r) return;
        heap.remove_if([&](const Nb& c) { return comps_.root(c.index) == r; });
    }

    // ------------------------------------------------------------ restarting

    // The nearest point outside i's component (by reach) at distance >= x
    // from searcher s, with next() the searcher's next point outside it.
    template <class Next>
    void nearest_with(PS& s, std::uint64_t i, T x, Next&& next) {
        nearest_[i].reset();
        s.restart_bounded(kInf<T>, floor_of(x));
        if (exhausted(s.lower_bound())) return;
        T best = kInf<T>;
        for (;;) {
            auto nb = next();
            if (!nb) break;
            const T m = reach(i, nb->index, nb->distance);
            if (m < best) {
                nearest_[i] = Nb{nb->index, m};
                s.shrink_radius(m);
                best = m;
            }
            if (!(s.lower_bound() < best)) break;
        }
    }

    Stop restarting() {
        use_subtrees(false);
        nearest_.assign(n_, std::nullopt);
        Heap<T> queue;
        auto s = search::priority_searcher(index_);
        start_guessing();
        auto search_from = [&](std::uint64_t i, T x) {
            const std::uint64_t r = comps_.root(i);
            if (!take_guess(i, x, r)) nearest_with(*s, i, x, outside(*s, i, r));
            if (nearest_[i]) queue.push({i, nearest_[i]->distance});
        };
        // Every point starts alone: the first searches are independent.
        if (auto e = every_point_alone(
                [&](PS& ps, std::uint64_t i, auto&& next, auto&) { nearest_with(ps, i, T(0), next); }))
            return e;
        for (std::uint64_t i = 0; i < n_; ++i)
            if (nearest_[i]) queue.push({i, nearest_[i]->distance});
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            Nb entry;
            if (!queue.pop(entry)) break;
            if (!guessing_.empty() && !guessed_[entry.index]) {
                queue.push(entry);
                if (auto e = guess_ahead(queue)) return e;
                queue.pop(entry);
            }
            const std::uint64_t i = entry.index;
            if (!nearest_[i]) continue;
            const Nb c = *nearest_[i];
            if (comps_.root(c.index) == comps_.root(i)) {
                search_from(i, after_join(entry.distance));
            } else {
                nearest_[i].reset();
                comps_.join(i, c.index, c.distance);
                if (comps_.complete()) break;
                search_from(i, after_join(c.distance));
            }
        }
        return std::nullopt;
    }

    // Searches ahead (single link). The answer of a search is the first
    // point its stream reports at the smallest distance outside i's
    // component; when no other point outside it lies at that distance, the
    // answer is that nearest point whatever the stream's order. Components
    // only grow: a search run on the components of an earlier moment, with
    // the join the queued entry is about to make already counted (its
    // candidate's component hidden too), sees every point the later search
    // sees. So its nearest point is the later answer when it was the only
    // one at its distance, the searches are exact (finite data whose
    // distances cannot overflow) and the point is still outside i's
    // component when i's turn comes. The first queued entries without a
    // guess are searched on the pool while the components stand still; a
    // guess that fails the check is redone in turn.
    struct Guess {
        T floor;
        bool unique;
        Found<T> nearest;
    };

    // Turns the guesses on where they pay: the searches ahead drop whole
    // subtrees of the two hidden components (a cover-tree search that walked
    // them point by point would cost more than it saves), so over a cover
    // tree they run only where its searches drop subtrees.
    void start_guessing() {
        if constexpr (Rules::kSpeculate) {
            ahead_ = 4 * api::parallel::current_pool_size();
            const bool drop = index_.kind == search::IndexKind::VPTree || drops();
            if (drop && ahead_ > 4 && n_ >= 2 * ahead_ && search::finite_kd_distances(context_)) {
                guessing_.resize(n_);
                guessed_.assign(n_, 0);
                pair_ops_ = &filter_ops(filter_mode(FilterMode::Pair, drops(), false));
            }
        }
    }

    // Takes i's guess for a search from x when it holds.
    bool take_guess(std::uint64_t i, T x, std::uint64_t r) {
        if (guessing_.empty() || !guessed_[i]) return false;
        guessed_[i] = 0;
        const Guess& g = guessing_[i];
        if (g.unique && std::memcmp(&g.floor, &x, sizeof(T)) == 0 &&
            (!g.nearest || comps_.root(g.nearest->index) != r)) {
            nearest_[i] = g.nearest;
            return true;
        }
        return false;
    }

    // The guess of queued entry e = (i, x) from searcher `ps`: the nearest
    // point at distance >= x outside the components of i and of its
    // candidate, and whether another point lies at the same distance (the
    // search goes on while the lower bound does not exceed the best).
    Guess guess_for(PS& ps, const Nb& e) {
        const std::uint64_t i = e.index;
        Guess g{e.distance, true, std::nullopt};
        FilterContext filter = hiding(settled_root(comps_.sets, i));
        if (nearest_[i]) filter.also_hidden = settled_root(comps_.sets, nearest_[i]->index);
        search::SearchQuery<T> q = query_;
        q.row = i;
        ps.restart_bounded(kInf<T>, floor_of(e.distance));
        if (exhausted(ps.lower_bound())) return g;
        T best = kInf<T>;
        for (;;) {
            auto nb = ps.next_neighbor_filtered(q, &filter, *pair_ops_);
            if (!nb) break;
            if (nb->distance < best) {
                g.nearest = *nb;
                g.unique = true;
                ps.shrink_radius(nb->distance);
                best = nb->distance;
            } else if (nb->distance == best) {
                g.unique = false;
            }
            if (!(ps.lower_bound() <= best)) break;
        }
        return g;
    }

    // Guesses for the first queued entries that have none (the queue's
    // order is total, so taking entries out and putting them back changes
    // nothing it pops later).
    Stop guess_ahead(Heap<T>& queue) {
        batch_.clear();
        taken_.clear();
        Nb e;
        while (batch_.size() < ahead_ && taken_.size() < 4 * ahead_ && queue.pop(e)) {
            taken_.push_back(e);
            if (!guessed_[e.index]) batch_.push_back(e);
        }
        for (const auto& t : taken_) queue.push(t);
        if (ahead_searchers_.size() < batch_.size()) ahead_searchers_.resize(batch_.size());
        for (std::size_t k = 0; k < batch_.size(); ++k)
            if (!ahead_searchers_[k]) ahead_searchers_[k] = search::priority_searcher(index_);
        const auto stopped = api::parallel::for_each_piece_until<std::string>(batch_.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                if (auto text = api::check_interrupted()) return text;
                guessing_[batch_[k].index] = guess_for(*ahead_searchers_[k], batch_[k]);
            }
            return std::optional<std::string>();
        });
        if (stopped) return api::Error::runtime(*stopped);
        for (const auto& b : batch_) guessed_[b.index] = 1;
        return std::nullopt;
    }

    // ------------------------------------------------------------ buffered

    // Enters candidate c into a full or filling buffer of `keep`, the tie
    // rule of the family deciding which of equal reaches stay; `worst` is
    // scratch for a max-heap of buffer positions. True when the buffer's
    // worst reach (into `radius`) fell.
    bool keep_in_buffer(std::vector<Nb>& buf, std::vector<std::size_t>& worst, const Nb& c, std::uint64_t keep,
                        T& radius) {
        if constexpr (Rules::kBufferKeepsSmallerIds) {
            // The points first in (reach, id) order stay.
            auto worse = [](const Nb& a, const Nb& b) {
                return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
            };
            auto by_position = [&](std::size_t a, std::size_t b) { return worse(buf[a], buf[b]); };
            if (buf.size() < keep) {
                buf.push_back(c);
                if (buf.size() < keep) return false;
                for (std::size_t k = 0; k < buf.size(); ++k) worst.push_back(k);
                std::make_heap(worst.begin(), worst.end(), by_position);
            } else if (worse(c, buf[worst.front()])) {
                std::pop_heap(worst.begin(), worst.end(), by_position);
                buf[worst.back()] = c;
                std::push_heap(worst.begin(), worst.end(), by_position);
            } else {
                return false;
            }
            radius = buf[worst.front()].distance;
            return true;
        } else {
            // The points first reported among equal reaches stay: a new
            // point replaces the last reported of the largest.
            auto largest = [&] {
                std::size_t at = 0;
                for (std::size_t k = 1; k < buf.size(); ++k)
                    if (!(buf[k].distance < buf[at].distance)) at = k;
                return at;
            };
            if (buf.size() < keep) {
                buf.push_back(c);
                if (buf.size() < keep) return false;
            } else if (c.distance < radius) {
                buf[largest()] = c;
            } else {
                return false;
            }
            radius = buf[largest()].distance;
            return true;
        }
    }

    // Refills buffer `buf` of i with the `keep` best points outside its
    // component at distance >= x, sorted by decreasing reach (stable), from
    // searcher `s` with next() its next point outside the component.
    template <class Next>
    void fill_buffer(PS& s, std::vector<std::size_t>& worst, std::vector<Nb>& buf, std::uint64_t i, T x,
                     std::uint64_t keep, Next&& next) {
        buf.clear();
        worst.clear();
        s.restart_bounded(kInf<T>, floor_of(x));
        T radius = kInf<T>;
        for (;;) {
            if (!(s.lower_bound() < radius)) break;
            auto nb = next();
            if (!nb) break;
            if (nb->distance < x) continue;
            if (keep_in_buffer(buf, worst, Nb{nb->index, reach(i, nb->index, nb->distance)}, keep, radius))
                s.shrink_radius(radius);
        }
        std::stable_sort(buf.begin(), buf.end(), [](const Nb& a, const Nb& b) { return a.distance > b.distance; });
    }

    Stop buffered(std::uint64_t slack) {
        use_subtrees(false);
        // A search returns each point once, so no buffer holds more than
        // n - 1.
        const std::uint64_t keep = Rules::kBufferKeepsSmallerIds ? std::min<std::uint64_t>(slack, n_ > 1 ? n_ - 1 : 1)
                                                                  : slack;
        const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(keep, n_));
        std::vector<std::vector<Nb>> buffers(n_);
        std::vector<T> floor(n_, T(0));
        Heap<T> queue;
        auto s = search::priority_searcher(index_);
        std::vector<std::size_t> shared_worst;
        auto fill = [&](std::uint64_t i, T x) {
            const std::uint64_t r = comps_.root(i);
            fill_buffer(*s, shared_worst, buffers[i], i, x, keep, outside(*s, i, r));
        };
        // Every point starts alone: the first fills are independent.
        if (auto e = every_point_alone([&](PS& ps, std::uint64_t i, auto&& next, auto& worst) {
                buffers[i].reserve(reserve);
                fill_buffer(ps, worst, buffers[i], i, floor[i], keep, next);
            }))
            return e;
        for (std::uint64_t i = 0; i < n_; ++i)
            if (!buffers[i].empty()) queue.push({i, buffers[i].back().distance});
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            Nb entry;
            if (!queue.pop(entry)) break;
            const std::uint64_t i = entry.index;
            auto& buf = buffers[i];
            const std::uint64_t r = comps_.root(i);
            std::erase_if(buf, [&](const Nb& c) { return comps_.root(c.index) == r; });
            if (buf.empty()) {
                fill(i, floor[i]);
                if (buf.empty()) continue;
            }
            const Nb c = buf.back();
            if (c.distance > entry.distance) {
                queue.push({i, c.distance});
                continue;
            }
            buf.pop_back();
            comps_.join(i, c.index, c.distance);
            if (comps_.complete()) break;
            floor[i] = after_join(c.distance);
            if (buf.empty()) {
                fill(i, floor[i]);
                if (buf.empty()) continue;
            }
            queue.push({i, buf.back().distance});
        }
        return std::nullopt;
    }

    // ------------------------------------------------------------ lazy buffered

    Stop lazy_buffered(std::uint64_t slack) {
        use_subtrees(true);
        std::vector<Heap<T>> heaps(n_);
        std::vector<T> bound(n_, kInf<T>);
        Heap<T> queue;
        auto s = search::priority_searcher(index_);
        const std::int64_t budget =
            Rules::kLazyBudget
                ? static_cast<std::int64_t>(std::min<std::uint64_t>(slack, std::numeric_limits<std::int64_t>::max()))
                : 0;
        // Pulls candidates of i at distance >= x from searcher `s` until the
        // nearest held one is certain (not beyond the searcher's lower
        // bound), and then `budget` more, with next() the searcher's next
        // point outside i's component.
        auto refill_with = [&](PS& s, std::uint64_t i, T x, auto&& next) {
            auto& heap = heaps[i];
            std::int64_t b = budget;
            T top = top_of(heap);
            s.restart_bounded(kInf<T>, floor_of(x));
            for (;;) {
                const T g = s.lower_bound();
                if (b < 1 && Rules::lazy_settled(g, top)) break;
                auto nb = next();
                if (!nb) break;
                if (nb->distance < x) continue;
                heap.push({nb->index, reach(i, nb->index, nb->distance)});
                top = heap.top().distance;
                if (g >= top) --b;
            }
            bound[i] = s.lower_bound();
        };
        auto refill_and_queue = [&](std::uint64_t i) {
            const std::uint64_t r = comps_.root(i);
            refill_with(*s, i, bound[i], outside(*s, i, r));
            if (!heaps[i].empty()) {
                queue.push({i, heaps[i].top().distance});
            } else {
                heaps[i] = Heap<T>();
            }
        };
        // Every point starts alone: the first refills are independent.
        if (auto e = every_point_alone(
                [&](PS& ps, std::uint64_t i, auto&& next, auto&) { refill_with(ps, i, T(0), next); }))
            return e;
        for (std::uint64_t i = 0; i < n_; ++i)
            if (!heaps[i].empty()) queue.push({i, heaps[i].top().distance});
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            Nb entry;
            if (!queue.pop(entry)) break;
            const std::uint64_t i = entry.index;
            prune_inner(heaps[i], i);
            if (heaps[i].empty()) {
                refill_and_queue(i);
                continue;
            }
            T w = heaps[i].top().distance;
            if (w <= entry.distance) {
                Nb c;
                heaps[i].pop(c);
                comps_.join(i, c.index, c.distance);
                if (comps_.complete()) break;
                prune_inner(heaps[i], i);
                if (heaps[i].empty()) {
                    refill_and_queue(i);
                    continue;
                }
                w = heaps[i].top().distance;
            }
            if (w > bound[i]) {
                refill_and_queue(i);
            } else {
                queue.push({i, w});
            }
        }
        return std::nullopt;
    }

    // ------------------------------------------------------------ heap of searchers

    // The first searches of the constructions that keep a searcher and a
    // heap of candidates per point, made on the pool as if every point were
    // alone, each until it met a point at distance 0 (`met_zero`), settled in
    // point order: a point joined at 0 by an earlier one drops its search and
    // candidates; a point that met a distance 0 drops its candidates and
    // searches again with redo(j), joining as it goes (redo sets its
    // searcher); then keep(j) for a point left with candidates, and its
    // searcher is dropped otherwise.
    template <class Redo, class Keep>
    Stop settle_first_searches(std::vector<Searcher<T>>& searchers, std::vector<Heap<T>>& heaps,
                               const std::vector<char>& met_zero, Redo&& redo, Keep&& keep) {
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (auto e = api::interruption()) return e;
            if (!comps_.singleton(j)) {
                searchers[j].reset();
                heaps[j] = Heap<T>();
                continue;
            }
            if (met_zero[j]) {
                heaps[j] = Heap<T>();
                redo(j);
            }
            if (!heaps[j].empty()) {
                keep(j);
            } else {
                searchers[j].reset();
            }
        }
        return std::nullopt;
    }

    // The first searches of the heap of searchers, stopping at distance 0:
    // up to there a point's search sees only its own point hidden, as it
    // would in turn. A point that met a distance 0 searches again in point
    // order, joining as it goes.
    Stop heap_start_stopping(std::vector<Searcher<T>>& searchers, std::vector<Heap<T>>& heaps, Heap<T>& global) {
        std::vector<char> met_zero(n_, 0);
        auto first_search = [&](PS& s, std::uint64_t j, bool alone, auto&& next) {
            first_candidates<T>(
                s, heaps[j], next, [](std::uint64_t) { return true; },
                [&](std::uint64_t p) {
                    if (alone) {
                        met_zero[j] = 1;
                        return false;
                    }
                    comps_.join(j, p, T(0));
                    return true;
                },
                [&](std::uint64_t p, T d) { return reach(j, p, d); });
        };
        if (auto e = every_point_alone(
                [&](PS& s, std::uint64_t j, auto&& next, auto&) { first_search(s, j, true, next); }, &searchers))
            return e;
        return settle_first_searches(
            searchers, heaps, met_zero,
            [&](std::uint64_t j) {
                searchers[j] = search::priority_searcher(index_);
                first_search(*searchers[j], j, false,
                             [&] { return next_outside(*searchers[j], j, comps_.root(j)); });
            },
            [&](std::uint64_t j) { global.push({j, heaps[j].top().distance}); });
    }

    // The first searches of the heap of searchers, going on past distance 0:
    // unfiltered streams on the pool, keeping the points met at distance 0 in
    // stream order. Whether a point keeps its search, and the joins at
    // distance 0, are then decided in point order as if the searches had run
    // one after the other.
    Stop heap_start_collecting(std::vector<Searcher<T>>& searchers, std::vector<Heap<T>>& heaps, Heap<T>& global) {
        std::vector<std::vector<Edge<T>>> zeros(n_);
        auto first_fill = [&](std::uint64_t p) {
            auto searcher = search::priority_searcher(index_);
            auto& heap = heaps[p];
            if (!exhausted(searcher->lower_bound())) {
                search::SearchQuery<T> q = query_;
                q.row = p;
                T top = kInf<T>;
                for (;;) {
                    auto nb = searcher->next_neighbor(q);
                    if (!nb) break;
                    if (nb->index != p) {
                        if (nb->distance == T(0) && same_core(p, nb->index)) {
                            zeros[p].push_back({p, nb->index, reach(p, nb->index, T(0))});
                        } else {
                            heap.push({nb->index, reach(p, nb->index, nb->distance)});
                            top = heap.top().distance;
                        }
                    }
                    if (!(searcher->lower_bound() < top)) break;
                }
            }
            if (!heap.empty()) searchers[p] = std::move(searcher);
        };
        if (auto e = every_point(16, first_fill)) return e;
        for (std::uint64_t p = 0; p < n_; ++p) {
            if (!comps_.singleton(p)) {
                // A point already joined at distance 0 gets no searcher.
                searchers[p].reset();
                heaps[p] = Heap<T>();
            } else {
                // A duplicate joins at once.
                for (const auto& e : zeros[p]) comps_.join(e.a, e.b, e.w);
                if (!heaps[p].empty()) global.push({p, heaps[p].top().distance});
            }
            std::vector<Edge<T>>().swap(zeros[p]);
        }
        return std::nullopt;
    }

    Stop heap_of_searchers() {
        use_subtrees(true);
        std::vector<Searcher<T>> searchers(n_);
        std::vector<Heap<T>> heaps(n_);
        Heap<T> global;
        if (auto e = Rules::kStopAtZero ? heap_start_stopping(searchers, heaps, global)
                                        : heap_start_collecting(searchers, heaps, global))
            return e;
        // Pulls from p's searcher until its lower bound reaches the nearest
        // held candidate.
        auto advance = [&](std::uint64_t p) {
            auto& s = *searchers[p];
            T t = top_of(heaps[p]);
            const Outside next = outside(s, p, comps_.root(p));
            while (s.lower_bound() < t) {
                auto nb = next();
                if (!nb) return;
                heaps[p].push({nb->index, reach(p, nb->index, nb->distance)});
                t = heaps[p].top().distance;
            }
        };
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            Nb entry;
            if (!global.pop(entry)) break;
            const std::uint64_t p = entry.index;
            skip_inner(heaps[p], p);
            if (!heaps[p].empty() && heaps[p].top().distance <= entry.distance) {
                Nb q;
                heaps[p].pop(q);
                if (comps_.join(p, q.index, q.distance) && comps_.complete()) break;
            }
            if (searchers[p] && (heaps[p].empty() || heaps[p].top().distance > searchers[p]->lower_bound())) {
                skip_inner(heaps[p], p);
                advance(p);
            }
            if (!heaps[p].empty()) {
                global.push({p, heaps[p].top().distance});
            } else {
                searchers[p].reset();
                heaps[p] = Heap<T>();
            }
        }
        return std::nullopt;
    }

    // ------------------------------------------------------------ Boruvka

    // Every point's searches touch only that point's searcher and heap and
    // read components that stay fixed for the whole pass, so the points of
    // one pass are searched in parallel; the joins between passes are
    // sequential. Each searcher is paused between its searches: a cover-tree
    // stream's pending work grows with the data, and the streams of all
    // points kept whole took memory growing faster than the points.
    struct Passes {
        std::vector<Searcher<T>> searchers;
        std::vector<Heap<T>> heaps;
        std::vector<std::uint32_t> roots;
        bool in_order = false;
        const search::SearchFilter* ops = nullptr;
        // HdbscanRules: limit[r] bounds, during a pass, the candidate that
        // component r will choose; least[p] and floor[p] serve the kd-tree
        // bounds (see kd_limits).
        std::vector<std::atomic<T>> limit;
        std::optional<search::OutsideReach<T, Reach>> outside;
        std::vector<T> least, floor;
        // HdbscanRules: per point, its heap's first reach and point (+inf
        // and kNoTop when empty) and its search's bound, as of its last
        // search or pop: the loops over every point of a pass read these
        // flat arrays instead of each point's heap and searcher.
        std::vector<T> top, bound;
        std::vector<std::uint32_t> top_point;
        std::vector<std::uint32_t> searching;  // the points that search in a pass
    };

    static constexpr std::uint32_t kNoTop = ~std::uint32_t{0};

    // Records p's heap top and search bound in the flat arrays.
    void note(Passes& ps, std::uint64_t p) {
        if constexpr (Rules::kPassLimits) {
            const auto& heap = ps.heaps[p];
            ps.top[p] = top_of(heap);
            ps.top_point[p] = heap.empty() ? kNoTop : static_cast<std::uint32_t>(heap.top().index);
            if (ps.searchers[p]) ps.bound[p] = pass_bound(p, *ps.searchers[p]);
        }
    }

    // The bound below which p's search has reported every reach.
    T pass_bound(std::uint64_t p, const PS& s) const {
        if constexpr (Reach::kMutual) {
            return std::fmax(core_[p], s.lower_bound());
        } else {
            return s.lower_bound();
        }
    }

    // The first searches of the Boruvka passes, stopping at distance 0: on
    // the pool as if every point were alone; then, in point order, a point
    // joined at 0 by an earlier one drops its search, and a point that met a
    // distance 0 searches again, joining as it goes.
    Stop boruvka_start_stopping(Passes& ps) {
        std::vector<char> met_zero(n_, 0);
        auto unfiltered = [&](PS& s, std::uint64_t j) {
            search::SearchQuery<T> q = query_;
            q.row = j;
            return [&s, q] { return s.next_neighbor(q); };
        };
        auto reach_of = [&](std::uint64_t j) { return [this, j](std::uint64_t p, T d) { return reach(j, p, d); }; };
        if (auto e = every_point(16, [&](std::uint64_t j) {
                if (!ps.searchers[j]) ps.searchers[j] = search::priority_searcher(index_);
                PS& s = *ps.searchers[j];
                first_candidates<T>(
                    s, ps.heaps[j], unfiltered(s, j), [j](std::uint64_t p) { return p != j; },
                    [&](std::uint64_t) {
                        met_zero[j] = 1;
                        return false;
                    },
                    reach_of(j));
                s.pause(ps.in_order);
            }))
            return e;
        return settle_first_searches(
            ps.searchers, ps.heaps, met_zero,
            [&](std::uint64_t j) {
                auto s = search::priority_searcher(index_);
                first_candidates<T>(
                    *s, ps.heaps[j], unfiltered(*s, j),
                    [&](std::uint64_t p) { return p != j && comps_.root(p) != comps_.root(j); },
                    [&](std::uint64_t p) {
                        comps_.join(j, p, T(0));
                        return true;
                    },
                    reach_of(j));
                s->pause(ps.in_order);
                ps.searchers[j] = std::move(s);
            },
            [](std::uint64_t) {});
    }

    // The first searches of the Boruvka passes, going on past distance 0.
    Stop boruvka_start(Passes& ps) {
        return every_point(8, [&](std::uint64_t p) {
            ps.searchers[p] = search::priority_searcher(index_);
            PS& s = *ps.searchers[p];
            auto& heap = ps.heaps[p];
            search::SearchQuery<T> q = query_;
            q.row = p;
            while (pass_bound(p, s) < top_of(heap)) {
                auto nb = s.next_neighbor(q);
                if (!nb) break;
                if (nb->index == p) continue;
                heap.push({nb->index, reach(p, nb->index, nb->distance)});
            }
            if (heap.empty()) {
                ps.searchers[p].reset();
            } else {
                s.pause(ps.in_order);
            }
            note(ps, p);
        });
    }

    // Drops the candidates on top of p's heap that lie in its component.
    void drop_stale(Passes& ps, std::uint64_t p) {
        const std::uint32_t r = ps.roots[p];
        if constexpr (Rules::kPassLimits) {
            if (ps.top_point[p] == kNoTop || ps.roots[ps.top_point[p]] != r) return;
        }
        auto& heap = ps.heaps[p];
        Nb gone;
        while (!heap.empty() && ps.roots[heap.top().index] == r) heap.pop(gone);
        note(ps, p);
    }

    // p's search of a pass, over the pass's fixed roots, until its bound
    // reaches its nearest candidate outside the component; with limits, cut
    // where the bound passes its component's limit (the search goes on from
    // there in a later pass).
    void pass_search(Passes& ps, std::uint64_t p) {
        auto& searcher = ps.searchers[p];
        if (!searcher) return;
        auto& heap = ps.heaps[p];
        const std::uint32_t r = ps.roots[p];
        drop_stale(ps, p);
        bool cut = false;
        if (heap.empty() || heap.top().distance > pass_bound(p, *searcher)) {
            const FilterContext filter = frozen(ps.roots.data(), p);
            search::SearchQuery<T> q = query_;
            q.row = p;
            for (;;) {
                const T bound = pass_bound(p, *searcher);
                if (!(bound < top_of(heap))) break;
                if constexpr (Rules::kPassLimits) {
                    if (bound > ps.limit[r].load(std::memory_order_relaxed)) {
                        cut = true;
                        break;
                    }
                }
                auto nb = searcher->next_neighbor_filtered(q, &filter, *ps.ops);
                if (!nb) break;
                heap.push({nb->index, reach(p, nb->index, nb->distance)});
            }
        }
        if (!heap.empty()) {
            if constexpr (Rules::kPassLimits) api::atomic_fetch_min(ps.limit[r], heap.top().distance);
        } else if (!cut) {
            searcher.reset();
            heap = Heap<T>();
        }
        if (searcher) searcher->pause(ps.in_order);
        note(ps, p);
    }

    // The least reach of every point to another component, from the kd-tree,
    // gives each component its choice's weight before any stream moves: the
    // limit is then exact, and only points that reach it search (the others
    // would be cut: their searches cannot lower the limit; they go on in a
    // later pass). floor[p] stays below every reach from p to another
    // component from pass to pass (components only grow): a point whose
    // floor lies above its component's limit needs no walk. Points are
    // searched in groups of neighbouring rows, one walk a group.
    Stop kd_limits(Passes& ps) {
        using Outside = search::OutsideReach<T, Reach>;
        Outside& outside = *ps.outside;
        outside.label(ps.roots);
        const auto& groups = outside.groups();
        return stopped_by(api::parallel::for_each_piece_until<std::string>(groups.size(), 4, [&](std::size_t begin, std::size_t end) {
            typename Outside::GroupScratch scratch;
            std::vector<typename Outside::Query> qs;
            for (std::size_t g = begin; g < end; ++g) {
                if (auto text = api::check_interrupted()) return text;
                qs.clear();
                for (std::uint32_t m = groups[g].first; m < groups[g].second; ++m) {
                    const std::uint32_t p = outside.point_at(m);
                    if (!ps.searchers[p]) continue;
                    const std::uint32_t r = ps.roots[p];
                    const T top = ps.top[p];
                    const T bound = ps.bound[p];
                    ps.least[p] = kInf<T>;
                    if (top <= bound) {
                        // The stream has already passed every reach below
                        // the top: the top is p's least reach.
                        ps.least[p] = ps.floor[p] = top;
                        api::atomic_fetch_min(ps.limit[r], top);
                        continue;
                    }
                    ps.floor[p] = std::fmax(ps.floor[p], std::fmin(top, bound));
                    if (ps.floor[p] > ps.limit[r].load(std::memory_order_relaxed)) continue;
                    qs.push_back({p, r, kInf<T>, kInf<T>, kInf<T>, 0});
                }
                outside.least_group(
                    qs, [&](std::uint32_t r) { return ps.limit[r].load(std::memory_order_relaxed); }, scratch);
                for (const auto& x : qs) {
                    ps.least[x.p] = x.found;
                    ps.floor[x.p] = x.found < kInf<T> ? x.found : std::fmax(ps.floor[x.p], x.floor);
                    api::atomic_fetch_min(ps.limit[x.r], x.found);
                }
            }
            return std::optional<std::string>();
        }));
    }

    // The searches of one pass: every point on the pool; with limits, each
    // component's limit first falls to its least heap top (and to its least
    // reach where the kd-tree serves), and only points that can reach it
    // search.
    Stop pass_searches(Passes& ps) {
        if constexpr (Rules::kPassLimits) {
            // Each point touches only its own heap and flat entries; the
            // limits fall by atomic minima, in any order to the same values.
            for (std::size_t p = 0; p < n_; ++p) ps.limit[p].store(kInf<T>, std::memory_order_relaxed);
            if (auto e = stopped_by(api::parallel::for_each_piece_until<std::string>(n_, 4096, [&](std::size_t begin, std::size_t end) {
                    if (auto text = api::check_interrupted()) return text;
                    for (std::size_t p = begin; p < end; ++p) {
                        if (!ps.searchers[p]) continue;
                        drop_stale(ps, p);
                        if (ps.top_point[p] != kNoTop) api::atomic_fetch_min(ps.limit[ps.roots[p]], ps.top[p]);
                    }
                    return std::optional<std::string>();
                })))
                return e;
            if (ps.outside) {
                if (auto e = kd_limits(ps)) return e;
                // The limits are exact now (every point that reaches its
                // component's limit has found it): the searches below
                // cannot lower them, and run in any order.
                ps.searching.clear();
                for (std::size_t p = 0; p < n_; ++p)
                    if (ps.searchers[p] && ps.least[p] <= ps.limit[ps.roots[p]].load(std::memory_order_relaxed))
                        ps.searching.push_back(static_cast<std::uint32_t>(p));
                return stopped_by(api::parallel::for_each_piece_until<std::string>(ps.searching.size(), 4, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t k = begin; k < end; ++k) {
                        if (auto text = api::check_interrupted()) return text;
                        pass_search(ps, ps.searching[k]);
                    }
                    return std::optional<std::string>();
                }));
            }
        }
        return every_point(8, [&](std::uint64_t p) { pass_search(ps, p); });
    }

    // Each component proposes its least reach, from the point of smallest
    // id that has it; the proposals join in ascending order, a proposer
    // taking its nearest candidate when it is still at the proposed reach.
    // False when no component proposes.
    bool choose_and_join(Passes& ps, std::vector<T>& best_dist, std::vector<std::uint64_t>& best_point,
                         std::vector<Proposal<T>>& proposals) {
        constexpr std::uint64_t kNone = ~std::uint64_t{0};
        proposals.clear();
        for (std::uint64_t k = 0; k < n_; ++k) {
            T first;
            if constexpr (Rules::kPassLimits) {
                // The flat top is +inf for an empty heap, which never wins.
                first = ps.top[k];
            } else {
                if (ps.heaps[k].empty()) continue;
                first = ps.heaps[k].top().distance;
            }
            const std::uint64_t r = ps.roots[k];
            if (first < best_dist[r]) {
                if (best_point[r] == kNone) proposals.push_back({kInf<T>, r});
                best_dist[r] = first;
                best_point[r] = k;
            }
        }
        for (auto& c : proposals) {
            const std::uint64_t r = c.point;
            c = {best_dist[r], best_point[r]};
            best_dist[r] = kInf<T>;
            best_point[r] = kNone;
        }
        if (proposals.empty()) return false;
        sort_proposals(proposals);
        if constexpr (Rules::kPassLimits) {
            // A proposer's first candidate still stands at its proposed
            // reach (no heap changed since the choice, and a NaN reach is
            // never chosen): the joins read it from the flat arrays, and
            // the proposers' heaps, each popped once, are popped on the
            // pool afterwards.
            std::size_t taken = 0;
            for (const Proposal<T>& c : proposals) {
                if (comps_.complete()) break;
                ++taken;
                comps_.join(c.point, ps.top_point[c.point], c.distance);
            }
            static_cast<void>(api::parallel::for_each_piece_until<std::string>(taken, 256, [&](std::size_t begin, std::size_t end) {
                Nb q;
                for (std::size_t k = begin; k < end; ++k) {
                    ps.heaps[proposals[k].point].pop(q);
                    note(ps, proposals[k].point);
                }
                return std::optional<std::string>();
            }));
            return true;
        } else {
            for (const Proposal<T>& c : proposals) {
                if (comps_.complete()) break;
                const std::uint64_t p = c.point;
                auto& heap = ps.heaps[p];
                if constexpr (Rules::kCleanBeforePick) skip_inner(heap, p);
                if (heap.empty() || !(heap.top().distance == c.distance)) continue;
                Nb q;
                heap.pop(q);
                comps_.join(p, q.index, c.distance);
            }
            return true;
        }
    }

    Stop boruvka() {
        if constexpr (Rules::kKdPasses) {
            if (kd_passes_apply(index_, context_)) {
                auto outcome = kd_boruvka(index_, context_, comps_);
                if (!outcome) return std::move(outcome).error();
                if (*outcome == KdOutcome::Done) return std::nullopt;
            }
        }
        Passes ps;
        ps.searchers.resize(n_);
        ps.heaps.resize(n_);
        ps.roots.resize(n_);
        ps.in_order = search::cover_subtree_drops_keep_order(index_, context_);
        if (Rules::kBoruvkaSubtrees) use_subtrees(true);
        ps.ops = &filter_ops(filter_mode(FilterMode::Frozen, drops(), true));
        if constexpr (Rules::kPassLimits) {
            ps.top.assign(n_, kInf<T>);
            ps.bound.assign(n_, kInf<T>);
            ps.top_point.assign(n_, kNoTop);
        }
        if (auto e = Rules::kStopAtZero ? boruvka_start_stopping(ps) : boruvka_start(ps)) return e;
        if constexpr (Rules::kPassLimits) {
            ps.limit = std::vector<std::atomic<T>>(n_);
            // The kd-tree serves a distance it bounds on data whose
            // distances stay finite, when the index was built with the same
            // distance (so that a complete stream reaches the true least
            // reach).
            if (context_.data.cols > 0 && search::finite_kd_distances(context_) &&
                context_.distance->kind() == index_.distance) {
                auto outside = search::OutsideReach<T, Reach>::build(context_, core_);
                if (!outside) return std::move(outside).error();
                ps.outside.emplace(std::move(*outside));
                ps.least.assign(n_, kInf<T>);
                ps.floor.assign(n_, T(0));
            }
        }
        std::vector<T> best_dist(n_, kInf<T>);
        std::vector<std::uint64_t> best_point(n_, ~std::uint64_t{0});
        std::vector<Proposal<T>> proposals;
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            for (std::size_t p = 0; p < n_; ++p) ps.roots[p] = static_cast<std::uint32_t>(comps_.root(p));
            if (auto e = pass_searches(ps)) return e;
            if (!choose_and_join(ps, best_dist, best_point, proposals)) break;
        }
        release_searches(ps);
        return std::nullopt;
    }

    // Lets go of every point's searcher and heap on the pool: freed one
    // after the other on the calling thread they took a tenth of the run.
    void release_searches(Passes& ps) {
        static_cast<void>(api::parallel::for_each_piece_until<std::string>(n_, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                ps.searchers[p].reset();
                ps.heaps[p] = Heap<T>();
            }
            return std::optional<std::string>();
        }));
    }

    const search::SearchIndex<T>& index_;
    const search::SearchContext<T>& context_;
    std::span<const T> core_;
    std::size_t n_;
    Components<T> comps_;
    NodeCache cache_;
    search::SearchQuery<T> query_;
    search::CoverSubtrees subtrees_;
    NodeCache subtree_cache_;  // empty unless searches drop subtrees
    bool aside_ = false;
    const search::SearchFilter* live_ops_ = &filter_ops(FilterMode::Component);
    std::vector<std::uint32_t> identity_;  // every point its own root
    std::vector<Found<T>> nearest_;        // the restarting search's candidates
    // The restarting search's guesses (empty when it makes none).
    std::size_t ahead_ = 0;
    std::vector<Guess> guessing_;
    std::vector<char> guessed_;
    std::vector<Nb> batch_, taken_;
    std::vector<Searcher<T>> ahead_searchers_;
    const search::SearchFilter* pair_ops_ = nullptr;
};

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> spanning_edges(Construction kind, const search::SearchIndex<T>& index,
                                          const search::SearchContext<T>& context, std::span<const T> core,
                                          std::uint64_t slack) {
    Engine<T, Reach, Rules> engine(index, context, core);
    if (auto e = engine.run(kind, slack)) return std::move(*e);
    return engine.take();
}

#define VN_SEARCH_MST(T)                                                                                      \
    template api::Result<Components<T>> spanning_edges<T, PlainReach<T>, SingleLinkRules>(                   \
        Construction, const search::SearchIndex<T>&, const search::SearchContext<T>&, std::span<const T>,     \
        std::uint64_t);                                                                                       \
    template api::Result<Components<T>> spanning_edges<T, MutualReach<T>, HdbscanRules>(                     \
        Construction, const search::SearchIndex<T>&, const search::SearchContext<T>&, std::span<const T>,     \
        std::uint64_t);
VN_SEARCH_MST(float)
VN_SEARCH_MST(double)
#undef VN_SEARCH_MST

}  // namespace cluster::search_mst
