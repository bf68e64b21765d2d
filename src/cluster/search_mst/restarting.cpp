// The restarting search: every point keeps its nearest point outside its
// component; a queue of those candidates by reach gives the next join, and
// a point whose candidate joined its component (or that joined) searches
// again from where its last search ended. Searches ahead on the pool guess
// the next searches (single link over finite data).
//
// Fast path: the searches ahead. Reference: the same file, Restarting::run
// with no guesses (start_guessing leaves them off). Forced by a pool of one
// thread (a batch must hold more than kGuessesPerThread guesses);
// tests/test_hierarchical_dataspace.py compares the rows at pool sizes 1, 2
// and 3 (test_search_single_link_same_history_for_every_pool_size).
#include <cstring>

#include "cluster/search_mst/engine.hpp"

namespace cluster::search_mst {

namespace {

template <class T, class Reach, class Rules>
class Restarting : public Engine<T, Reach> {
    using Base = Engine<T, Reach>;
    VN_ENGINE_NAMES(Base);

public:
    using Base::Base;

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
            const T m = this->reach(i, nb->index, nb->distance);
            if (m < best) {
                nearest_[i] = Nb{nb->index, m};
                s.shrink_radius(m);
                best = m;
            }
            if (!(s.lower_bound() < best)) break;
        }
    }

    Stop run() {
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
            ahead_ = kGuessesPerThread * api::parallel::current_pool_size();
            const bool drop = index_.kind == search::IndexKind::VPTree || drops();
            // Guesses need a pool of two threads or more, and at least two
            // batches of points.
            if (drop && ahead_ > kGuessesPerThread && n_ >= 2 * ahead_ && search::kd_tree_serves(index_, context_)) {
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
        while (batch_.size() < ahead_ && taken_.size() < kLookPast * ahead_ && queue.pop(e)) {
            taken_.push_back(e);
            if (!guessed_[e.index]) batch_.push_back(e);
        }
        for (const auto& t : taken_) queue.push(t);
        if (ahead_searchers_.size() < batch_.size()) ahead_searchers_.resize(batch_.size());
        for (std::size_t k = 0; k < batch_.size(); ++k)
            if (!ahead_searchers_[k]) ahead_searchers_[k] = search::priority_searcher(index_);
        // One guess a piece: each is a whole search, and there are only
        // a few per pool thread.
        if (auto e = api::parallel::for_each_piece_until<api::Error>(
                batch_.size(), 1, [&](std::size_t begin, std::size_t end) -> Stop {
                    for (std::size_t k = begin; k < end; ++k) {
                        if (auto e = api::interruption()) return e;
                        guessing_[batch_[k].index] = guess_for(*ahead_searchers_[k], batch_[k]);
                    }
                    return std::nullopt;
                }))
            return e;
        for (const auto& b : batch_) guessed_[b.index] = 1;
        return std::nullopt;
    }

private:
    // The searches ahead a pool thread makes per batch: enough that a batch
    // keeps every thread busy when the searches differ in length, few
    // enough that most guesses still hold when their turn comes.
    static constexpr std::size_t kGuessesPerThread = 4;
    // How far past a batch's worth of entries the queue is read for entries
    // without a guess (the rest already have one).
    static constexpr std::size_t kLookPast = 4;

    std::vector<Found<T>> nearest_;  // every point's candidate
    // The guesses (empty when none are made).
    std::size_t ahead_ = 0;
    std::vector<Guess> guessing_;
    std::vector<char> guessed_;
    std::vector<Nb> batch_, taken_;
    std::vector<Searcher<T>> ahead_searchers_;
    const search::SearchFilter* pair_ops_ = nullptr;
};

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> restarting_tree(const Inputs<T>& in) {
    Restarting<T, Reach, Rules> c(in);
    return c.finish(c.run());
}

VN_CONSTRUCTION_INSTANCES(restarting_tree);

}  // namespace cluster::search_mst
