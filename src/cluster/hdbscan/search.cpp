// The search-driven constructions: minimum spanning trees of the mutual
// reachability graph grown from best-first neighbour streams of a
// vantage-point or cover-tree index, without a distance matrix.
//
// A pair at a NaN distance is never within reach (the streams never report
// it; its mutual reachability is +inf), so that every candidate compares and
// every loop ends. Components that no candidate joins are joined at +inf at
// the end, so that every hierarchy has n - 1 merges.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "cluster/hdbscan/common.hpp"
#include "search/outside_reach.hpp"

namespace cluster::hdbscan {

namespace {

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

template <class T>
inline bool exhausted(T bound) noexcept {
    return std::isnan(bound) || bound == kInf<T>;
}

// What every construction shares: the core distances, the components, the
// node cache of the filter and one query per point.
template <class T>
struct Run {
    const search::SearchIndex<T>& index;
    const search::SearchContext<T>& context;
    std::size_t n;
    std::vector<T> core;
    Components<T> components;
    std::vector<std::uint32_t> node_cache;
    SameComponentFilter filter;
    FrozenComponentFilter frozen;
    std::vector<std::uint32_t> identity;  // every point its own root
    // Complete searches over a cover tree drop whole subtrees of the
    // query's component (see drop_subtrees); empty when they do not.
    CoverSubtrees subtrees;
    std::vector<std::uint32_t> subtree_cache;
    SameComponentSubtreeFilter subtree_filter;
    SameComponentSubtreeFilter exact_subtree_filter{true};

    Run(const search::SearchIndex<T>& idx, const search::SearchContext<T>& ctx, std::vector<T> c)
        : index(idx), context(ctx), n(ctx.data.rows), core(std::move(c)), components(n), node_cache(n, ~0u) {}

    // Complete searches over a cover tree drop whole subtrees of the
    // query's component where that keeps the order of what they report.
    void drop_subtrees() {
        if (!search::cover_subtree_drops_keep_order(index, context)) return;
        subtrees = cover_subtrees(index.cover);
        subtree_cache.assign(index.cover.size(), ~0u);
    }

    search::SearchQuery<T> query(std::uint64_t p) const { return search::SearchQuery<T>::of_row(context, p); }

    T reach(std::uint64_t p, std::uint64_t q, T d) const { return mutual_reachability(core[p], core[q], d); }

    // The filter context hiding the component of p (and p itself when
    // `skip_self`).
    ComponentFilterContext filter_context(std::uint64_t p, bool skip_self) {
        return {&components.sets, node_cache.data(), node_cache.size(), components.root(p), p, skip_self};
    }

    bool same_component(std::uint64_t p, std::uint64_t q) { return components.root(p) == components.root(q); }

    // Pops the first entries of p's candidate heap that lie in p's component.
    void drop_own(KeyHeap<T>& heap, std::uint64_t p) {
        while (!heap.empty() && same_component(p, heap.top().point)) heap.pop();
    }

    bool complete() const { return components.edges.size() + 1 >= n; }

    // A complete search from scratch for the candidates of p outside its
    // component: `take(q, m)` sees each candidate and returns the distance
    // that a later one must beat; the search stops once the searcher's lower
    // bound reaches it.
    //
    // With `alone`, every point is still its own component and nothing
    // changes them during the search: the search then reads no union-find
    // and may run beside the searches of other points.
    template <class Take>
    void search_outside(search::PrioritySearcher<T>& searcher, std::uint64_t p, Take&& take, bool alone = false) {
        searcher.restart();
        if (exhausted(searcher.lower_bound())) return;
        if (alone) {
            const FrozenFilterContext ctx{identity.data(), node_cache.data(), node_cache.size(),
                                          static_cast<std::uint32_t>(p), p, false};
            search_with(searcher, p, &ctx, frozen, take);
        } else if (!subtree_cache.empty()) {
            const SubtreeFilterContext ctx{filter_context(p, false), &subtrees, subtree_cache.data()};
            search_with(searcher, p, &ctx, subtree_filter, take);
        } else {
            const auto ctx = filter_context(p, false);
            search_with(searcher, p, &ctx, filter, take);
        }
    }

    // Calls f(context, filter) with the filter hiding p's component for a
    // search that reads the searcher's lower bound as it goes: over a cover
    // tree where that keeps the order, the one that drops whole subtrees of
    // the component yet keeps them in the bound.
    template <class F>
    decltype(auto) with_exact_filter(std::uint64_t p, F&& f) {
        const auto component = filter_context(p, false);
        if (subtree_cache.empty()) return f(static_cast<const void*>(&component), filter);
        const SubtreeFilterContext ctx{component, &subtrees, subtree_cache.data()};
        return f(static_cast<const void*>(&ctx), exact_subtree_filter);
    }

    template <class Take>
    void search_with(search::PrioritySearcher<T>& searcher, std::uint64_t p, const void* ctx,
                     const search::SearchFilter& f, Take& take) {
        const auto q = query(p);
        for (;;) {
            auto nb = searcher.next_neighbor_filtered(q, ctx, f);
            if (!nb) break;
            const T limit = take(nb->index, reach(p, nb->index, nb->distance));
            if (!(searcher.lower_bound() < limit)) break;
        }
    }

    // Calls step(searcher, p) for every point on the pool, with one searcher
    // per range of points; the interruption's text when one stopped it.
    template <class Step>
    std::optional<std::string> every_point(Step&& step) {
        if (identity.size() != n) {
            identity.resize(n);
            for (std::size_t p = 0; p < n; ++p) identity[p] = static_cast<std::uint32_t>(p);
        }
        return for_each_range(n, 64, [&](std::size_t begin, std::size_t end) {
            auto searcher = search::priority_searcher(index);
            for (std::size_t p = begin; p < end; ++p) {
                if (auto text = api::check_interrupted()) return text;
                step(*searcher, p);
            }
            return std::optional<std::string>();
        });
    }

    // Joins whatever no candidate joined at +inf and builds the result.
    HdbscanHierarchy<T> finish() {
        for (std::uint64_t p = 1; p < n && !complete(); ++p) components.union_and_record(0, p, kInf<T>);
        auto history = edges_to_merge_history(std::move(components.edges), n);
        return HdbscanHierarchy<T>{std::move(history), std::move(core)};
    }
};

template <class T>
struct Candidate {
    std::uint64_t point;
    T m;
};

// ---- restarting search ----

template <class T>
api::Result<HdbscanHierarchy<T>> restarting(Run<T>& run) {
    const std::uint64_t none = ~std::uint64_t{0};
    std::vector<Candidate<T>> slot(run.n, Candidate<T>{none, kInf<T>});
    auto searcher = search::priority_searcher(run.index);
    KeyHeap<T> queue;
    auto nearest_outside_with = [&](search::PrioritySearcher<T>& s, std::uint64_t p, bool alone) {
        T best = kInf<T>;
        run.search_outside(
            s, p,
            [&](std::uint64_t q, T m) {
                if (m < best) {
                    slot[p] = {q, m};
                    s.shrink_radius(m);
                    best = m;
                }
                return best;
            },
            alone);
    };
    auto nearest_outside = [&](std::uint64_t p) { nearest_outside_with(*searcher, p, false); };
    // Every point starts alone: the first searches are independent.
    if (auto text = run.every_point(
            [&](search::PrioritySearcher<T>& s, std::uint64_t p) { nearest_outside_with(s, p, true); }))
        return api::Error::runtime(*text);
    for (std::uint64_t p = 0; p < run.n; ++p) {
        if (slot[p].point != none) queue.push(p, slot[p].m);
    }
    while (!run.complete()) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        if (queue.empty()) break;
        const std::uint64_t p = queue.pop().point;
        if (slot[p].point == none) continue;
        const Candidate<T> c = slot[p];
        slot[p] = {none, kInf<T>};
        if (run.components.union_and_record(p, c.point, c.m) && run.complete()) break;
        nearest_outside(p);
        if (slot[p].point != none) queue.push(p, slot[p].m);
    }
    return run.finish();
}

// ---- heap of searchers ----

template <class T>
api::Result<HdbscanHierarchy<T>> heap_of_searchers(Run<T>& run) {
    std::vector<KeyHeap<T>> heaps(run.n);
    std::vector<std::unique_ptr<search::PrioritySearcher<T>>> searchers(run.n);
    // The first fill of a point reads no component (its stream is
    // unfiltered): every point's fill runs on the pool, keeping the points
    // found at raw distance 0 in stream order. Whether a point fills at all,
    // and the joins at distance 0, are then decided in index order as if
    // the fills had run one after the other.
    std::vector<std::vector<MstEdge<T>>> zeros(run.n);
    auto first_fill = [&](std::uint64_t p) {
        auto searcher = search::priority_searcher(run.index);
        auto& heap = heaps[p];
        if (!exhausted(searcher->lower_bound())) {
            const auto query = run.query(p);
            T top = kInf<T>;
            for (;;) {
                auto nb = searcher->next_neighbor(query);
                if (!nb) break;
                if (nb->index != p) {
                    if (nb->distance == T(0)) {
                        zeros[p].push_back({p, nb->index, run.reach(p, nb->index, T(0))});
                    } else {
                        heap.push(nb->index, run.reach(p, nb->index, nb->distance));
                        top = heap.top().key;
                    }
                }
                if (!(searcher->lower_bound() < top)) break;
            }
        }
        if (!heap.empty()) searchers[p] = std::move(searcher);
    };
    const auto stopped = for_each_range(run.n, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            if (auto text = api::check_interrupted()) return text;
            first_fill(p);
        }
        return std::optional<std::string>();
    });
    if (stopped) return api::Error::runtime(*stopped);
    KeyHeap<T> queue;
    for (std::uint64_t p = 0; p < run.n; ++p) {
        if (!run.components.singleton(p)) {
            // A point already joined at distance 0 gets no searcher.
            searchers[p].reset();
            heaps[p].release();
        } else {
            // A duplicate joins at once, at the larger core distance.
            for (const auto& e : zeros[p]) run.components.union_and_record(e.a, e.b, e.w);
            if (!heaps[p].empty()) queue.push(p, heaps[p].top().key);
        }
        std::vector<MstEdge<T>>().swap(zeros[p]);
    }
    auto drop_own = [&](std::uint64_t p) { run.drop_own(heaps[p], p); };
    while (!run.complete()) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        if (queue.empty()) break;
        const auto [p, key] = queue.pop();
        auto& heap = heaps[p];
        drop_own(p);
        if (!heap.empty() && heap.top().key <= key) {
            const auto c = heap.pop();
            run.components.union_and_record(p, c.point, c.key);
            if (run.complete()) break;
        }
        if (auto& searcher = searchers[p]) {
            if (heap.empty() || heap.top().key > searcher->lower_bound()) {
                drop_own(p);
                T top = heap.empty() ? kInf<T> : heap.top().key;
                const auto query = run.query(p);
                run.with_exact_filter(p, [&](const void* ctx, const search::SearchFilter& filter) {
                    while (searcher->lower_bound() < top) {
                        auto nb = searcher->next_neighbor_filtered(query, ctx, filter);
                        if (!nb) break;
                        heap.push(nb->index, run.reach(p, nb->index, nb->distance));
                        top = heap.top().key;
                    }
                });
            }
        }
        if (!heap.empty()) {
            queue.push(p, heap.top().key);
        } else {
            searchers[p].reset();
            heap.release();
        }
    }
    return run.finish();
}

// ---- buffered search ----

template <class T>
api::Result<HdbscanHierarchy<T>> buffered(Run<T>& run, std::uint64_t slack) {
    // A buffer never holds more than n - 1 candidates.
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(slack, run.n));
    std::vector<std::vector<Candidate<T>>> buffers(run.n);
    for (auto& b : buffers) b.reserve(cap);
    auto shared_searcher = search::priority_searcher(run.index);
    KeyHeap<T> queue;
    auto largest = [](const std::vector<Candidate<T>>& b) {
        std::size_t at = 0;
        for (std::size_t i = 1; i < b.size(); ++i)
            if (!(b[i].m < b[at].m)) at = i;  // the last of equal largest
        return at;
    };
    auto fill_with = [&](search::PrioritySearcher<T>& searcher, std::uint64_t p, bool alone) {
        auto& buffer = buffers[p];
        buffer.clear();
        T worst = kInf<T>;
        run.search_outside(searcher, p, [&](std::uint64_t q, T m) {
            if (buffer.size() < slack) {
                buffer.push_back({q, m});
                if (buffer.size() == slack) {
                    worst = buffer[largest(buffer)].m;
                    searcher.shrink_radius(worst);
                }
            } else if (m < worst) {
                buffer[largest(buffer)] = {q, m};
                worst = buffer[largest(buffer)].m;
                searcher.shrink_radius(worst);
            }
            return worst;
        }, alone);
        std::stable_sort(buffer.begin(), buffer.end(),
                         [](const Candidate<T>& a, const Candidate<T>& b) { return b.m < a.m; });
    };
    auto fill = [&](std::uint64_t p) { fill_with(*shared_searcher, p, false); };
    // Every point starts alone: the first searches are independent.
    if (auto text = run.every_point([&](search::PrioritySearcher<T>& s, std::uint64_t p) { fill_with(s, p, true); }))
        return api::Error::runtime(*text);
    for (std::uint64_t p = 0; p < run.n; ++p) {
        if (!buffers[p].empty()) queue.push(p, buffers[p].back().m);
    }
    while (!run.complete()) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        if (queue.empty()) break;
        const auto [p, key] = queue.pop();
        auto& buffer = buffers[p];
        std::erase_if(buffer, [&](const Candidate<T>& c) { return run.same_component(p, c.point); });
        if (buffer.empty()) fill(p);
        if (buffer.empty()) continue;
        const T best = buffer.back().m;
        if (best > key) {
            queue.push(p, best);
            continue;
        }
        const Candidate<T> c = buffer.back();
        buffer.pop_back();
        if (run.components.union_and_record(p, c.point, c.m) && run.complete()) break;
        if (buffer.empty()) fill(p);
        if (buffer.empty()) continue;
        queue.push(p, buffer.back().m);
    }
    return run.finish();
}

// ---- lazy buffered search ----

template <class T>
api::Result<HdbscanHierarchy<T>> lazy_buffered(Run<T>& run, std::uint64_t slack) {
    std::vector<KeyHeap<T>> heaps(run.n);
    std::vector<T> floor(run.n, kInf<T>);
    auto searcher = search::priority_searcher(run.index);
    KeyHeap<T> queue;
    const std::int64_t budget =
        static_cast<std::int64_t>(std::min<std::uint64_t>(slack, std::numeric_limits<std::int64_t>::max()));
    auto refill_with = [&](search::PrioritySearcher<T>& s, std::uint64_t p, T x, const void* ctx,
                           const search::SearchFilter& filter) -> T {
        auto& heap = heaps[p];
        std::int64_t b = budget;
        s.restart_bounded(kInf<T>, std::fmax(x, T(0)));
        T top = heap.empty() ? kInf<T> : heap.top().key;
        const auto query = run.query(p);
        for (;;) {
            const T g = s.lower_bound();
            if (b < 1 && g >= top) break;
            auto nb = s.next_neighbor_filtered(query, ctx, filter);
            if (!nb) break;
            if (nb->distance < x) continue;
            heap.push(nb->index, run.reach(p, nb->index, nb->distance));
            top = heap.top().key;
            if (g >= top) --b;
        }
        return s.lower_bound();
    };
    auto refill = [&](std::uint64_t p, T x) -> T {
        return run.with_exact_filter(p, [&](const void* ctx, const search::SearchFilter& filter) {
            return refill_with(*searcher, p, x, ctx, filter);
        });
    };
    auto drop_own = [&](std::uint64_t p) { run.drop_own(heaps[p], p); };
    auto refill_and_queue = [&](std::uint64_t p) {
        floor[p] = refill(p, floor[p]);
        if (!heaps[p].empty()) {
            queue.push(p, heaps[p].top().key);
        } else {
            heaps[p].release();
        }
    };
    // Every point starts alone: the first searches are independent.
    const auto stopped = run.every_point([&](search::PrioritySearcher<T>& s, std::uint64_t p) {
        const FrozenFilterContext ctx{run.identity.data(), run.node_cache.data(), run.node_cache.size(),
                                      static_cast<std::uint32_t>(p), p, false};
        floor[p] = refill_with(s, p, T(0), &ctx, run.frozen);
    });
    if (stopped) return api::Error::runtime(*stopped);
    for (std::uint64_t p = 0; p < run.n; ++p) {
        if (!heaps[p].empty()) queue.push(p, heaps[p].top().key);
    }
    while (!run.complete()) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        if (queue.empty()) break;
        const auto [p, key] = queue.pop();
        auto& heap = heaps[p];
        drop_own(p);
        if (heap.empty()) {
            refill_and_queue(p);
            continue;
        }
        const T top = heap.top().key;
        if (top <= key) {
            const auto c = heap.pop();
            if (run.components.union_and_record(p, c.point, c.key) && run.complete()) break;
            drop_own(p);
            if (heap.empty() || heap.top().key > floor[p]) {
                refill_and_queue(p);
            } else {
                queue.push(p, heap.top().key);
            }
        } else if (top > floor[p]) {
            refill_and_queue(p);
        } else {
            queue.push(p, top);
        }
    }
    return run.finish();
}

// ---- Boruvka searchers ----

template <class T>
struct MutualReach {
    T operator()(T core_p, T core_q, T d) const noexcept { return mutual_reachability(core_p, core_q, d); }
};
template <class T>
using OutsideReach = search::OutsideReach<T, MutualReach<T>>;

// Every point's searches touch only that point's searcher and heap and read
// components that stay fixed for the whole pass, so the points of one pass
// are searched in parallel; the joins between passes are sequential. Each
// searcher is paused between its searches: a cover-tree stream's pending
// work grows with the data, and the streams of all points kept whole took
// memory growing faster than the points.
template <class T>
api::Result<HdbscanHierarchy<T>> boruvka(Run<T>& run) {
    const std::size_t n = run.n;
    std::vector<KeyHeap<T>> heaps(n);
    std::vector<std::unique_ptr<search::PrioritySearcher<T>>> searchers(n);
    const bool in_order = search::cover_subtree_drops_keep_order(run.index, run.context);
    auto bound_of = [&](std::uint64_t p) { return std::fmax(run.core[p], searchers[p]->lower_bound()); };
    auto first_search = [&](std::uint64_t p) {
        searchers[p] = search::priority_searcher(run.index);
        auto& heap = heaps[p];
        const auto query = run.query(p);
        T top = kInf<T>;
        while (bound_of(p) < top) {
            auto nb = searchers[p]->next_neighbor(query);
            if (!nb) break;
            if (nb->index == p) continue;
            heap.push(nb->index, run.reach(p, nb->index, nb->distance));
            top = heap.top().key;
        }
        if (heap.empty()) {
            searchers[p].reset();
        } else {
            searchers[p]->pause(in_order);
        }
    };
    std::vector<std::uint32_t> roots_of(n);
    const FrozenComponentFilter frozen;
    // limit[r]: an upper bound, during a phase, on the candidate that
    // component r will choose. A point's heap top is never below what the
    // point would find by searching on (more candidates only lower the top),
    // so the least heap top of a component bounds its choice. A point whose
    // search bound has passed that limit cannot offer the component's choice,
    // nor tie with it: its search stops there and goes on in a later phase
    // from where it stopped. The candidates chosen are those of a full
    // search; only searches that cannot matter are cut short.
    std::vector<std::atomic<T>> limit(n);
    auto lower_limit = [&](std::uint32_t r, T key) { api::atomic_fetch_min(limit[r], key); };
    auto drop_stale = [&](std::uint64_t p) {
        if (!searchers[p]) return;
        auto& heap = heaps[p];
        const std::uint32_t r = roots_of[p];
        while (!heap.empty() && roots_of[heap.top().point] == r) heap.pop();
    };
    auto pass_search = [&](std::uint64_t p) {
        if (!searchers[p]) return;
        auto& heap = heaps[p];
        const std::uint32_t r = roots_of[p];
        bool cut = false;
        if (heap.empty() || heap.top().key > bound_of(p)) {
            const FrozenFilterContext ctx{roots_of.data(), run.node_cache.data(), run.node_cache.size(), r, p, true};
            const auto query = run.query(p);
            for (;;) {
                const T top = heap.empty() ? kInf<T> : heap.top().key;
                const T bound = bound_of(p);
                if (!(bound < top)) break;
                if (bound > limit[r].load(std::memory_order_relaxed)) {
                    cut = true;
                    break;
                }
                auto nb = searchers[p]->next_neighbor_filtered(query, &ctx, frozen);
                if (!nb) break;
                heap.push(nb->index, run.reach(p, nb->index, nb->distance));
            }
        }
        if (!heap.empty()) {
            lower_limit(r, heap.top().key);
        } else if (!cut) {
            searchers[p].reset();
            heap.release();
        }
        if (searchers[p]) searchers[p]->pause(in_order);
    };
    auto every_point = [&](auto&& step) {
        return for_each_range(n, 8, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                if (auto text = api::check_interrupted()) return text;
                step(p);
            }
            return std::optional<std::string>();
        });
    };
    if (auto text = every_point(first_search)) return api::Error::runtime(*text);
    // The kd-tree serves a distance it bounds on data whose distances stay
    // finite, when the index was built with the same distance (so that a
    // complete stream reaches the true least reach).
    std::optional<OutsideReach<T>> outside;
    std::vector<T> least, floor;
    if (run.context.data.cols > 0 && search::finite_kd_distances(run.context) && run.context.distance->kind() == run.index.distance) {
        outside.emplace(run.context, run.core);
        least.assign(n, kInf<T>);
        floor.assign(n, T(0));
    }
    std::vector<T> best(n, kInf<T>);
    std::vector<std::uint64_t> chosen(n, ~std::uint64_t{0});
    std::vector<std::uint64_t> roots;
    struct Pick {
        T w;
        std::uint64_t p;
    };
    std::vector<Pick> picks;
    while (!run.complete()) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        for (std::size_t p = 0; p < n; ++p) roots_of[p] = static_cast<std::uint32_t>(run.components.root(p));
        if (auto text = every_point(drop_stale)) return api::Error::runtime(*text);
        for (std::size_t p = 0; p < n; ++p) limit[p].store(kInf<T>, std::memory_order_relaxed);
        for (std::size_t p = 0; p < n; ++p) {
            if (searchers[p] && !heaps[p].empty()) lower_limit(roots_of[p], heaps[p].top().key);
        }
        if (outside) {
            // The least reach of every point to another component, from the
            // kd-tree, gives each component its choice's weight before any
            // stream moves: the limit is then exact, and only points that
            // reach it search. The others would be cut (their searches
            // cannot lower the limit) and go on in a later phase.
            //
            // floor[p] stays below every reach from p to another component
            // from phase to phase (components only grow): a point whose
            // floor lies above its component's limit needs no walk. Points
            // are searched in groups of neighbouring rows, one walk a group.
            outside->label(roots_of);
            const auto& groups = outside->groups();
            const auto stopped = for_each_range(groups.size(), 4, [&](std::size_t begin, std::size_t end) {
                typename OutsideReach<T>::GroupScratch scratch;
                std::vector<typename OutsideReach<T>::Query> qs;
                for (std::size_t g = begin; g < end; ++g) {
                    if (auto text = api::check_interrupted()) return text;
                    qs.clear();
                    for (std::uint32_t m = groups[g].first; m < groups[g].second; ++m) {
                        const std::uint32_t p = outside->point_at(m);
                        if (!searchers[p]) continue;
                        const std::uint32_t r = roots_of[p];
                        const auto& heap = heaps[p];
                        const T top = heap.empty() ? kInf<T> : heap.top().key;
                        const T bound = bound_of(p);
                        least[p] = kInf<T>;
                        if (top <= bound) {
                            // The stream has already passed every reach below
                            // the top: the top is p's least reach.
                            least[p] = floor[p] = top;
                            lower_limit(r, top);
                            continue;
                        }
                        floor[p] = std::fmax(floor[p], std::fmin(top, bound));
                        if (floor[p] > limit[r].load(std::memory_order_relaxed)) continue;
                        qs.push_back({p, r, kInf<T>, kInf<T>, kInf<T>, 0});
                    }
                    outside->least_group(
                        qs, [&](std::uint32_t r) { return limit[r].load(std::memory_order_relaxed); }, scratch);
                    for (const auto& x : qs) {
                        least[x.p] = x.found;
                        floor[x.p] = x.found < kInf<T> ? x.found : std::fmax(floor[x.p], x.floor);
                        lower_limit(x.r, x.found);
                    }
                }
                return std::optional<std::string>();
            });
            if (stopped) return api::Error::runtime(*stopped);
            if (auto text = every_point([&](std::uint64_t p) {
                    if (searchers[p] && least[p] <= limit[roots_of[p]].load(std::memory_order_relaxed)) pass_search(p);
                }))
                return api::Error::runtime(*text);
        } else if (auto text = every_point(pass_search)) {
            return api::Error::runtime(*text);
        }
        roots.clear();
        for (std::uint64_t p = 0; p < n; ++p) {
            if (heaps[p].empty()) continue;
            const std::uint64_t r = run.components.root(p);
            if (chosen[r] == ~std::uint64_t{0} && best[r] == kInf<T>) roots.push_back(r);
            if (heaps[p].top().key < best[r]) {
                best[r] = heaps[p].top().key;
                chosen[r] = p;
            }
        }
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        picks.clear();
        for (std::uint64_t r : roots) {
            if (chosen[r] != ~std::uint64_t{0}) picks.push_back({best[r], chosen[r]});
            best[r] = kInf<T>;
            chosen[r] = ~std::uint64_t{0};
        }
        if (picks.empty()) break;
        std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
            if (a.w < b.w) return true;
            if (b.w < a.w) return false;
            return a.p < b.p;
        });
        for (const Pick& pick : picks) {
            if (run.complete()) break;
            auto& heap = heaps[pick.p];
            if (heap.empty() || !(heap.top().key == pick.w)) continue;
            const auto c = heap.pop();
            run.components.union_and_record(pick.p, c.point, pick.w);
        }
    }
    return run.finish();
}

}  // namespace

template <math::Float T>
api::Result<HdbscanHierarchy<T>> search_hdbscan(SearchConstruction kind, const search::SearchIndex<T>& index,
                                                const search::SearchContext<T>& context, std::uint64_t min_points,
                                                std::uint64_t slack) {
    const std::size_t n = context.data.rows;
    check_arguments(n, min_points);
    if (kind == SearchConstruction::Buffered) VN_CHECK(slack > 0, "slack must be positive");
    if (n >= (std::size_t{1} << 31)) return api::Error::value("too many points for a search-driven HDBSCAN");
    if (kind == SearchConstruction::Buffered) {
        if (auto fits = search::check_stream_buffers(n, slack, sizeof(Candidate<T>)); !fits)
            return std::move(fits).error();
    } else if (kind == SearchConstruction::LazyBuffered) {
        if (auto fits = search::check_stream_buffers(n, slack, sizeof(typename KeyHeap<T>::Entry)); !fits)
            return std::move(fits).error();
    }
    auto core = core_distances_knn(index, context, min_points);
    if (!core) return std::move(core).error();
    const bool searcher_for_one = kind == SearchConstruction::HeapOfSearchers || kind == SearchConstruction::Restarting;
    if (n == 1 && !searcher_for_one) {
        return HdbscanHierarchy<T>{MergeHistory<T>::with_capacity(0), std::move(*core)};
    }
    Run<T> run(index, context, std::move(*core));
    if (kind != SearchConstruction::Boruvka) run.drop_subtrees();
    switch (kind) {
        case SearchConstruction::Buffered: return buffered(run, slack);
        case SearchConstruction::LazyBuffered: return lazy_buffered(run, slack);
        case SearchConstruction::Boruvka: return boruvka(run);
        case SearchConstruction::HeapOfSearchers: return heap_of_searchers(run);
        case SearchConstruction::Restarting: return restarting(run);
    }
    api::fail_check("internal error: entered unreachable code: unknown construction", __FILE__, __LINE__);
}

#define VN_HDBSCAN_SEARCH(T)                                                                                  \
    template api::Result<HdbscanHierarchy<T>> search_hdbscan<T>(SearchConstruction, const search::SearchIndex<T>&, \
                                                                const search::SearchContext<T>&, std::uint64_t,   \
                                                                std::uint64_t);
VN_HDBSCAN_SEARCH(float)
VN_HDBSCAN_SEARCH(double)
#undef VN_HDBSCAN_SEARCH

}  // namespace cluster::hdbscan
