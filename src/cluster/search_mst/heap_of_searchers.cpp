// The heap of searchers: every point keeps its searcher and a heap of the
// candidates it has pulled; a global heap of the points' nearest held
// candidates gives the next join, and a point pulls from its stream again
// only when its nearest held candidate may lie beyond what the stream has
// passed.
#include "cluster/search_mst/engine.hpp"

namespace cluster::search_mst {

namespace {

template <class T, class Reach, class Rules>
class HeapOfSearchers : public Engine<T, Reach> {
    using Base = Engine<T, Reach>;
    VN_ENGINE_NAMES(Base);

public:
    using Base::Base;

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
                [&](std::uint64_t p, T d) { return this->reach(j, p, d); });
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
                            zeros[p].push_back(edge(p, nb->index, this->reach(p, nb->index, T(0))));
                        } else {
                            heap.push({nb->index, this->reach(p, nb->index, nb->distance)});
                            top = heap.top().distance;
                        }
                    }
                    if (!(searcher->lower_bound() < top)) break;
                }
            }
            if (!heap.empty()) searchers[p] = std::move(searcher);
        };
        if (auto e = every_point(kPointsPerFirstSearch, first_fill)) return e;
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

    Stop run() {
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
                heaps[p].push({nb->index, this->reach(p, nb->index, nb->distance)});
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
};

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> heap_of_searchers_tree(const Inputs<T>& in) {
    HeapOfSearchers<T, Reach, Rules> c(in);
    return c.finish(c.run());
}

VN_CONSTRUCTION_INSTANCES(heap_of_searchers_tree);

}  // namespace cluster::search_mst
