// The buffered searches: every point keeps a buffer of its best points
// outside its component, refilled by a bounded restart when it runs out; a
// queue of the buffers' best reaches gives the next join. The lazy buffered
// search keeps a heap of candidates instead, pulled from the point's stream
// until the nearest is certain (and, for HDBSCAN, `slack` more).
#include <algorithm>
#include <limits>

#include "cluster/search_mst/engine.hpp"

namespace cluster::search_mst {

namespace {

// How a full buffer of single link decides between equal reaches: the
// points first in (reach, id) order stay. The worst entry's position is
// kept on a heap of positions.
struct SmallestIdsStay {
    // A buffer never holds more than the n - 1 other points.
    static constexpr bool kAtMostOthers = true;

    // Enters candidate c into a full or filling buffer of `keep`; true when
    // the buffer's worst reach (into `radius`) fell.
    template <class T>
    static bool enter(std::vector<search::Neighbor<T>>& buf, search::WorstPositionHeap& worst,
                      const search::Neighbor<T>& c, std::uint64_t keep, T& radius) {
        using Nb = search::Neighbor<T>;
        auto worse = [](const Nb& a, const Nb& b) {
            return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
        };
        auto by_position = [&](std::size_t a, std::size_t b) { return worse(buf[a], buf[b]); };
        if (buf.size() < keep) {
            buf.push_back(c);
            if (buf.size() < keep) return false;
            worst.build(buf.size(), by_position);
        } else if (worse(c, buf[worst.top()])) {
            worst.replace_top(by_position, [&](std::size_t at) { buf[at] = c; });
        } else {
            return false;
        }
        radius = buf[worst.top()].distance;
        return true;
    }
};

// How a full buffer of HDBSCAN decides between equal reaches: the points
// first reported stay, a new point replaces the last reported of the
// largest reach.
struct FirstReportedStay {
    static constexpr bool kAtMostOthers = false;

    template <class T>
    static bool enter(std::vector<search::Neighbor<T>>& buf, search::WorstPositionHeap&,
                      const search::Neighbor<T>& c, std::uint64_t keep, T& radius) {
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
};

template <class T, class Reach, class Rules>
class Buffered : public Engine<T, Reach> {
    using Base = Engine<T, Reach>;
    VN_ENGINE_NAMES(Base);
    using Keep = std::conditional_t<Rules::kBufferKeepsSmallerIds, SmallestIdsStay, FirstReportedStay>;
    // The lazy search's budget is a signed count.
    static constexpr std::uint64_t kMaxBudget = std::numeric_limits<std::int64_t>::max();

public:
    using Base::Base;

    // Refills buffer `buf` of i with the `keep` best points outside its
    // component at distance >= x, sorted by decreasing reach (stable), from
    // searcher `s` with next() its next point outside the component;
    // `worst` is scratch.
    template <class Next>
    void fill_buffer(PS& s, search::WorstPositionHeap& worst, std::vector<Nb>& buf, std::uint64_t i, T x,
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
            if (Keep::enter(buf, worst, Nb{nb->index, this->reach(i, nb->index, nb->distance)}, keep, radius))
                s.shrink_radius(radius);
        }
        std::stable_sort(buf.begin(), buf.end(), [](const Nb& a, const Nb& b) { return a.distance > b.distance; });
    }

    Stop buffered(std::uint64_t slack) {
        use_subtrees(false);
        // A search returns each point once, so no buffer holds more than
        // n - 1.
        const std::uint64_t keep = Keep::kAtMostOthers ? std::min<std::uint64_t>(slack, n_ > 1 ? n_ - 1 : 1) : slack;
        const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(keep, n_));
        std::vector<std::vector<Nb>> buffers(n_);
        std::vector<T> floor(n_, T(0));
        Heap<T> queue;
        auto s = search::priority_searcher(index_);
        search::WorstPositionHeap shared_worst;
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

    Stop lazy_buffered(std::uint64_t slack) {
        use_subtrees(true);
        std::vector<Heap<T>> heaps(n_);
        std::vector<T> bound(n_, kInf<T>);
        Heap<T> queue;
        auto s = search::priority_searcher(index_);
        const std::int64_t budget =
            Rules::kLazyBudget ? static_cast<std::int64_t>(std::min<std::uint64_t>(slack, kMaxBudget)) : 0;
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
                heap.push({nb->index, this->reach(i, nb->index, nb->distance)});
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
};

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> buffered_tree(const Inputs<T>& in, std::uint64_t slack) {
    Buffered<T, Reach, Rules> c(in);
    return c.finish(c.buffered(slack));
}

template <class T, class Reach, class Rules>
api::Result<Components<T>> lazy_buffered_tree(const Inputs<T>& in, std::uint64_t slack) {
    Buffered<T, Reach, Rules> c(in);
    return c.finish(c.lazy_buffered(slack));
}

VN_CONSTRUCTION_INSTANCES(buffered_tree, std::uint64_t);
VN_CONSTRUCTION_INSTANCES(lazy_buffered_tree, std::uint64_t);

}  // namespace cluster::search_mst
