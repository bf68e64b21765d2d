// The Boruvka passes of the search-driven spanning trees: in every pass each
// component proposes its least reach to another component, from the point
// of smallest id that has it, and the proposals join in ascending order.
// Every point's searches touch only that point's searcher and heap and read
// components that stay fixed for the whole pass, so the points of one pass
// are searched in parallel; the joins between passes are sequential.
//
// BoruvkaPasses holds the passes both families share; SingleLinkPasses and
// HdbscanPasses are the two families' policies: their first searches, the
// searches of a pass and the joins. HdbscanPasses composes its fast paths,
// each a component in its own file that opens with its reference, the
// switch that forces it off and its differential test:
//   hdbscan_kd_limits.hpp       every component's limit from a kd-tree
//   hdbscan_node_clearing.hpp   the nodes those limits clear before the walks
//   hdbscan_cut_searches.hpp    searches cut at the limit, made later if owed
//   hdbscan_far_candidates.hpp  a heap's candidates far beyond its first
//   hdbscan_searches_again.hpp  searchers and first candidates made again
//   hdbscan_read_ahead.hpp      reads ahead in the first searches and joins
// (Single link's kd passes are in kd_passes.cpp.)
#include <algorithm>
#include <atomic>
#include <optional>
#include <type_traits>

#include "api/atomic_min.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/hdbscan_cut_searches.hpp"
#include "cluster/search_mst/hdbscan_far_candidates.hpp"
#include "cluster/search_mst/hdbscan_kd_limits.hpp"
#include "cluster/search_mst/hdbscan_read_ahead.hpp"
#include "cluster/search_mst/hdbscan_searches_again.hpp"
#include "cluster/search_mst/kd_passes.hpp"
#include "cluster/search_mst/never_joined.hpp"
#include "cluster/search_mst/packed_ids.hpp"
#include "search/arena_heap.hpp"

namespace cluster::search_mst {

namespace {

// The candidate of a component in a Boruvka pass: its least reach to
// another component and the point of smallest id that has it.
template <class T>
struct Proposal {
    T distance;
    std::uint64_t point;
};

// Proposals a pass sorts on the calling thread; more are sorted on the pool.
inline constexpr std::size_t kProposalsSortedAlone = 4096;

// The proposals of a pass in the order they are tried: ascending reach,
// equal reaches by point id. The order is total (no two proposals share a
// point), so a sort on the pool gives the same order.
template <class T>
void sort_proposals(std::vector<Proposal<T>>& proposals) {
    auto before = [](const Proposal<T>& a, const Proposal<T>& b) {
        if (search::distance_before(a.distance, b.distance)) return true;
        if (search::distance_before(b.distance, a.distance)) return false;
        return a.point < b.point;
    };
    if (proposals.size() < kProposalsSortedAlone) {
        std::sort(proposals.begin(), proposals.end(), before);
    } else {
        api::parallel::sort(proposals.begin(), proposals.end(), before);
    }
}

using search_mst::top_of;
template <class T>
T top_of(const search::ArenaCandidateHeap<T>& heap) {
    return heap.empty() ? kInf<T> : heap.top().distance;
}

template <class T>
bool made(const Searcher<T>& s) {
    return s != nullptr;
}

// The passes of family `Family` (a class derived from this one, which
// provides start(), searches() and join(), and the hooks of pass_search),
// with each point's stream a `Stream` (a searcher, or a RemadeStream) and its
// candidates a heap `H`. Each searcher is paused between its searches: a
// cover-tree stream's pending work grows with the data, and the streams of
// all points held whole took memory growing faster than the points.
template <class T, class Reach, class Family, class Stream = Searcher<T>, class H = Heap<T>>
class BoruvkaPasses : public Engine<T, Reach> {
    using Base = Engine<T, Reach>;

public:
    using Base::Base;

protected:
    VN_ENGINE_NAMES(Base);

    // Points a task of a pass's searches takes: a pass search is short
    // (most stop at their first candidate), so pieces are small to spread
    // the few long ones.
    static constexpr std::size_t kPointsPerPassSearch = 8;
    // Points a task of the proposals and the roots' lookups takes: a few
    // flat reads each.
    static constexpr std::size_t kPointsPerProposeTask = 8192;
    // Points whose searcher and heap one task lets go of at the end.
    static constexpr std::size_t kPointsPerRelease = 1024;

    Family& family() { return static_cast<Family&>(*this); }

    // The passes until one spanning forest remains or no component proposes.
    Stop passes() {
        searchers_.resize(n_);
        heaps_.resize(n_);
        roots_.resize(n_);
        in_order_ = search::cover_subtree_drops_keep_order(index_, context_);
        // No proposal is made at +inf: once every group of rows that no
        // finite reach joins to another has become one component, no pass
        // can join anything more.
        comps_.apart = std::max(comps_.apart, groups_never_joined(context_) - 1);
        if (auto e = family().start()) return e;
        // Point ids fit 32 bits here (fewer than 2^31 points).
        std::vector<std::atomic<std::uint32_t>> best_point(n_);
        api::parallel::for_each_piece(n_, kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) best_point[k].store(kNone, std::memory_order_relaxed);
        });
        // Each point's root, looked up from its root of the pass before
        // (the first time, from itself) on the pool.
        bool known = false;
        while (!comps_.complete()) {
            if (auto e = api::interruption()) return e;
            api::parallel::for_each_piece(n_, kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
                for (std::size_t p = begin; p < end; ++p) {
                    const std::uint64_t before = known ? roots_[p] : p;
                    const auto r = static_cast<std::uint32_t>(comps_.root_of(before));
                    if (before == p && r != p) family().went_under(p, r);
                    roots_[p] = r;
                }
            });
            known = true;
            if (auto e = family().searches()) return e;
            if (!propose(best_point)) break;
            family().join();
            // The first pass proposes for every point: its list is let go
            // rather than held through the passes, which propose far fewer.
            proposals_ = std::vector<Proposal<T>>();
        }
        release_searches();
        return std::nullopt;
    }

    // The filter of the pass searches: the pass's fixed roots, subtrees set
    // aside where the searches drop them.
    void set_filter() { ops_ = &filter_ops(filter_mode(FilterMode::Frozen, drops(), true)); }

    // The bound below which p's search has reported every reach.
    T pass_bound(std::uint64_t p, const PS& s) const {
        if constexpr (Reach::kMutual) {
            return std::fmax(core_[p], s.lower_bound());
        } else {
            return s.lower_bound();
        }
    }

    // Drops the candidates on top of p's heap that lie in its component.
    void drop_stale(std::uint64_t p) {
        const std::uint32_t r = roots_[p];
        if (!family().may_be_stale(p)) return;
        auto& heap = heaps_[p];
        while (!heap.empty() && roots_[heap.top().index] == r) family().pop(p);
        family().note(p);
    }

    // p's search of a pass, over the pass's fixed roots, until its bound
    // reaches its nearest candidate outside the component, or the family
    // cuts it (the search goes on from there in a later pass). The family
    // first finishes the searches p owes from earlier passes, if any.
    void pass_search(std::uint64_t p) {
        auto& searcher = searchers_[p];
        if (!searcher || !family().catch_up(p)) return;
        auto& heap = heaps_[p];
        const std::uint32_t r = roots_[p];
        drop_stale(p);
        bool cut = false;
        if (heap.empty() || heap.top().distance > family().bound_of(p)) {
            cut = search_to_bound(p, frozen(roots_.data(), p), [&](T bound) { return family().cut_at(r, bound); });
        }
        if (!heap.empty()) {
            family().found(r, heap.top().distance);
        } else if (!cut) {
            searcher.reset();
            heap = H();
        }
        if (made(searcher)) searcher->pause(in_order_);
        family().note(p);
        family().searched(p, cut);
        family().trim(p);
    }

    // Takes p's stream through `filter` (with the operations `ops`, the
    // pass searches' by default) into its heap until the stream's bound
    // reaches the heap's first candidate or the stream ends; true when
    // cut(bound) stopped it first.
    template <class Cut>
    bool search_to_bound(std::uint64_t p, const FilterContext& filter, Cut&& cut,
                         const search::SearchFilter* ops = nullptr) {
        if (ops == nullptr) ops = ops_;
        auto& heap = heaps_[p];
        search::SearchQuery<T> q = query_;
        q.row = p;
        for (;;) {
            const T bound = family().bound_of(p);
            if (!(bound < top_of(heap))) return false;
            if (cut(bound)) return true;
            auto nb = family().searcher_of(p).next_neighbor_filtered(q, &filter, *ops);
            if (!nb) return false;
            family().took(p, filter);
            family().push(p, {nb->index, this->reach(p, nb->index, nb->distance)});
        }
    }

    // Each component proposes its least reach (first_reach(k) of its points,
    // +inf for none), from the point of smallest id that has it, into
    // proposals_ in the order they are tried. False when no component
    // proposes. On the pool: each component's least reach falls by atomic
    // minima, then the least id at that reach, then each piece lists the
    // proposals of the roots in it (the order of the list does not matter:
    // the sort's order is total, as no two proposals share a point).
    bool propose(std::vector<std::atomic<std::uint32_t>>& best_point) {
        std::vector<std::atomic<T>>& best_dist = family().reach_minima();
        auto pieces = [&](auto&& body) {
            api::parallel::for_each_piece(n_, kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) body(k);
            });
        };
        pieces([&](std::uint64_t k) {
            const T first = family().first_reach(k);
            if (first < kInf<T>) api::atomic_fetch_min(best_dist[roots_[k]], first);
        });
        pieces([&](std::uint64_t k) {
            const T first = family().first_reach(k);
            const std::uint64_t r = roots_[k];
            if (first < kInf<T> && first == best_dist[r].load(std::memory_order_relaxed))
                api::atomic_fetch_min(best_point[r], static_cast<std::uint32_t>(k));
        });
        const std::size_t count = (n_ + kPointsPerProposeTask - 1) / kPointsPerProposeTask;
        std::vector<std::vector<Proposal<T>>> listed(count);
        api::parallel::for_each_index(count, [&](std::size_t piece) {
            const std::size_t begin = piece * kPointsPerProposeTask;
            const std::size_t end = std::min<std::size_t>(n_, begin + kPointsPerProposeTask);
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint32_t k = best_point[r].load(std::memory_order_relaxed);
                if (k == kNone) continue;
                listed[piece].push_back({family().first_reach(k), k});
                best_dist[r].store(kInf<T>, std::memory_order_relaxed);
                best_point[r].store(kNone, std::memory_order_relaxed);
            }
        });
        api::parallel::concat(listed, proposals_);
        if (proposals_.empty()) return false;
        sort_proposals(proposals_);
        return true;
    }

    // A value per point, each +inf, for the components' least reaches in
    // propose (which leaves them +inf again). A family may lend an array
    // of its own that it no longer reads in the pass.
    std::vector<std::atomic<T>>& reach_minima() {
        if (minima_.size() != n_) {
            minima_ = std::vector<std::atomic<T>>(n_);
            every_value(minima_, kInf<T>);
        }
        return minima_;
    }

    // Sets every value of `values` (n of them) on the pool.
    void every_value(std::vector<std::atomic<T>>& values, T value) {
        api::parallel::for_each_piece(n_, kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) values[k].store(value, std::memory_order_relaxed);
        });
    }

    // Lets go of every point's searcher and heap on the pool: freed one
    // after the other on the calling thread they took a tenth of the run.
    void release_searches() {
        api::parallel::for_each_piece(n_, kPointsPerRelease, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                searchers_[p].reset();
                heaps_[p] = H();
            }
        });
    }

    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    std::vector<Stream> searchers_;
    std::vector<H> heaps_;
    std::vector<std::uint32_t> roots_;
    std::vector<Proposal<T>> proposals_;
    std::vector<std::atomic<T>> minima_;  // reach_minima's own
    bool in_order_ = false;
    const search::SearchFilter* ops_ = nullptr;
};

// The names of BoruvkaPasses a family uses; the passes call the family's
// private members.
#define VN_PASSES_NAMES(Base) \
    friend Base;              \
    VN_ENGINE_NAMES(Base);    \
    using Base::heaps_;       \
    using Base::proposals_;   \
    using Base::roots_;       \
    using Base::searchers_

// The passes of single link. The distances come from a kd-tree where it
// serves (kd_passes.hpp), else from the streams, with cover-tree subtrees of
// the component set aside. First searches stop at a point at distance 0,
// and the joins at 0 then follow point order. A proposer whose component an
// earlier join of the pass reached looks past the candidates now inside it.
template <class T, class Reach>
class SingleLinkPasses : public BoruvkaPasses<T, Reach, SingleLinkPasses<T, Reach>> {
    using Base = BoruvkaPasses<T, Reach, SingleLinkPasses<T, Reach>>;
    VN_PASSES_NAMES(Base);

public:
    using Base::Base;

    // (The kd passes, where they serve, ran before: boruvka_tree.)
    Stop run() {
        if (auto made = search::nodes_for_searches(index_, n_); !made) return std::move(made).error();
        return this->passes();
    }

private:
    bool may_be_stale(std::uint64_t) const { return true; }
    T bound_of(std::uint64_t p) const { return this->pass_bound(p, *searchers_[p]); }
    PS& searcher_of(std::uint64_t p) { return *searchers_[p]; }
    bool catch_up(std::uint64_t) { return true; }
    void push(std::uint64_t p, const Nb& c) { heaps_[p].push(c); }
    void trim(std::uint64_t) {}
    void went_under(std::uint64_t, std::uint32_t) {}
    void took(std::uint64_t, const FilterContext&) {}
    void pop(std::uint64_t p) {
        Nb gone;
        heaps_[p].pop(gone);
    }
    bool cut_at(std::uint32_t, T) const { return false; }
    void found(std::uint32_t, T) {}
    void note(std::uint64_t) {}
    void searched(std::uint64_t, bool) {}
    T first_reach(std::uint64_t k) const { return top_of(heaps_[k]); }

    // The first searches, stopping at distance 0: on the pool as if every
    // point were alone; then, in point order, a point joined at 0 by an
    // earlier one drops its search, and a point that met a distance 0
    // searches again, joining as it goes.
    Stop start() {
        use_subtrees(true);
        this->set_filter();
        std::vector<char> met_zero(n_, 0);
        auto unfiltered = [&](PS& s, std::uint64_t j) {
            search::SearchQuery<T> q = query_;
            q.row = j;
            return [&s, q] { return s.next_neighbor(q); };
        };
        auto reach_of = [&](std::uint64_t j) { return [this, j](std::uint64_t p, T d) { return this->reach(j, p, d); }; };
        if (auto e = every_point(kPointsPerFirstSearch, [&](std::uint64_t j) {
                if (!searchers_[j]) searchers_[j] = search::priority_searcher(index_);
                PS& s = *searchers_[j];
                first_candidates<T>(
                    s, heaps_[j], unfiltered(s, j), [j](std::uint64_t p) { return p != j; },
                    [&](std::uint64_t) {
                        met_zero[j] = 1;
                        return false;
                    },
                    reach_of(j));
                s.pause(this->in_order_);
            }))
            return e;
        return settle_first_searches(
            searchers_, heaps_, met_zero,
            [&](std::uint64_t j) {
                auto s = search::priority_searcher(index_);
                first_candidates<T>(
                    *s, heaps_[j], unfiltered(*s, j),
                    [&](std::uint64_t p) { return p != j && comps_.root(p) != comps_.root(j); },
                    [&](std::uint64_t p) {
                        comps_.join(j, p, T(0));
                        return true;
                    },
                    reach_of(j));
                s->pause(this->in_order_);
                searchers_[j] = std::move(s);
            },
            [](std::uint64_t) {});
    }

    Stop searches() {
        return every_point(Base::kPointsPerPassSearch, [&](std::uint64_t p) { this->pass_search(p); });
    }

    // The proposals join in order, a proposer taking its nearest candidate
    // outside its component when it is still at the proposed reach.
    void join() {
        for (const Proposal<T>& c : proposals_) {
            if (comps_.complete()) break;
            const std::uint64_t p = c.point;
            auto& heap = heaps_[p];
            skip_inner(heap, p);
            if (heap.empty() || !(heap.top().distance == c.distance)) continue;
            Nb q;
            heap.pop(q);
            comps_.join(p, q.index, c.distance);
        }
    }
};

// The passes of HDBSCAN. First searches go on past points at distance 0.
// Every component's choice is bounded (from a kd-tree where one serves) and
// the searches that cannot reach it are cut; a proposer's first candidate
// is taken as it stands.
//
// The kd-tree gives the weights, not the joins: a proposer whose least reach
// is its own core distance (most proposers, since every neighbour within it
// of no larger core distance reaches it) holds exactly one candidate at that
// reach, the first such point its stream reported, and the order of a
// vantage-point stream among points at different distances follows its
// walk's node bounds and heap, not the distances. Only a proposer with a
// single point at its reach, or, over a vantage-point tree, whose least
// reach lies above its core distance (its stream has then passed every point
// at that reach, and the smallest id among them is taken), joins a point the
// distances alone decide.
//
// Where a search stops follows its filter (over a vantage-point tree the
// order of its stream does too): a search a pass cuts or leaves out is made
// later under that pass's filter (hdbscan_cut_searches.hpp).
template <class T, class Reach>
class HdbscanPasses
    : public BoruvkaPasses<T, Reach, HdbscanPasses<T, Reach>, RemadeStream<T>, search::ArenaCandidateHeap<T>> {
    using Base = BoruvkaPasses<T, Reach, HdbscanPasses<T, Reach>, RemadeStream<T>, search::ArenaCandidateHeap<T>>;
    VN_PASSES_NAMES(Base);

public:
    explicit HdbscanPasses(const Inputs<T>& in) : Base(in), core_lists_(in.core_lists) {}

    // The kd limits read the passes' flat entries and mark points searched.
    friend class KdLimits<T, Reach>;

    Stop run() { return this->passes(); }

private:
    static constexpr std::uint32_t kNoTop = ~std::uint32_t{0};
    // Points a task of the limits' first fall takes: a few flat reads and
    // an atomic minimum each, so pieces are large.
    static constexpr std::size_t kPointsPerLimitTask = 4096;
    // Searches a task takes once the limits are exact: each is a whole
    // search, so pieces are small.
    static constexpr std::size_t kSearchesPerTask = 4;
    // Proposers whose heaps one task pops after the joins (one pop each).
    static constexpr std::size_t kPopsPerTask = 1024;
    // The passes after which the first candidates' pages go: by then most
    // points whose pages came first had read them, and the others hold
    // most of the passes' peak memory no longer.
    static constexpr std::uint32_t kPagesKept = 2;
    // Points a task of the first searches takes: one searcher serves them
    // all, and their candidates share one block.
    static constexpr std::size_t kPointsPerFirstBlock = 64;
    using Entry = typename search::ArenaCandidateHeap<T>::Entry;

    // Records p's heap top and search bound in the flat arrays (the bound
    // of a stream that is only a count stays as its first search left it).
    void note(std::uint64_t p) {
        const auto& heap = heaps_[p];
        top_[p] = top_of(heap);
        top_point_[p] = heap.empty() ? kNoTop : static_cast<std::uint32_t>(heap.top().index);
        if (searchers_[p].made()) bound_[p] = this->pass_bound(p, *searchers_[p]);
    }

    // The bound below which p's stream has reported every reach.
    T bound_of(std::uint64_t p) const {
        return searchers_[p].made() ? this->pass_bound(p, *searchers_[p]) : bound_[p];
    }

    // p's searcher, made again where its stream is a count
    // (hdbscan_searches_again.hpp).
    PS& searcher_of(std::uint64_t p) {
        RemadeStream<T>& stream = searchers_[p];
        if (stream.made()) return *stream;
        Searcher<T> s = again_.made_again(p, stream, index_, query_, [&](std::uint64_t r) { return this->hiding(r); });
        const T bound = this->pass_bound(p, *s);
        VN_CHECK(bound == bound_[p] || (std::isnan(bound) && std::isnan(bound_[p])),
                 "a search made again ran to a different bound");
        stream.make(std::move(s));
        return *stream;
    }

    // A point taken from p's stream under `filter`, and the root p went
    // under in the joins before this pass: the history its searcher is made
    // again from.
    void took(std::uint64_t p, const FilterContext& filter) {
        again_.took(searchers_[p], filter.pass == kPassUnderWay ? cuts_.pass() : filter.pass);
    }
    void went_under(std::uint64_t p, std::uint32_t r) { again_.went_under(p, r, cuts_.pass()); }

    // Removes p's first candidate. Where the candidates p's first search
    // found beyond those its heap took now come first, they are found again.
    void pop(std::uint64_t p) {
        Nb gone;
        heaps_[p].pop(gone);
        settle_far(p);
        if (first_.rest_first(p, heaps_[p])) find_rest(p);
    }

    // Puts back the candidates p's first search found beyond those its heap
    // took, found again.
    void find_rest(std::uint64_t p) {
        first_.find_rest(
            p, index_, query_, [&](std::uint64_t q, T d) { return this->reach(p, q, d); },
            [&](std::uint64_t q) { return measured_reach(p, q); }, [&](const Nb& c) { push(p, c); });
        far_.pack_far(p);
    }

    // The reach of p and q with their distance measured again: the one
    // p's stream measured where the first candidates' pages serve.
    T measured_reach(std::uint64_t p, std::uint64_t q) const {
        T r = kInf<T>;
        search::with_row_distance<T>(context_.distance->kind(), api::row(context_.data, p), context_.data,
                                     [&](const auto& dist) { r = this->reach(p, q, dist(q)); });
        return r;
    }

    // Adds candidate c to p's heap, or to its far candidates
    // (hdbscan_far_candidates.hpp).
    void push(std::uint64_t p, const Nb& c) { far_.push(heaps_[p], p, c); }

    // Puts p's far candidates back into its heap once the heap is empty.
    void settle_far(std::uint64_t p) {
        far_.settle_far(heaps_[p], p, context_, [&](std::uint64_t q, T d) { return this->reach(p, q, d); });
    }

    // Whether p owes the searches of passes before this one
    // (hdbscan_cut_searches.hpp).
    bool owes(std::uint64_t p) const { return cuts_.owes(p); }

    // Makes the searches p owes, pass by pass, each under its pass's roots
    // and node cache, as that pass would have made it: drop the candidates
    // in p's component on top, then search until the bound reaches the
    // nearest candidate. False when p's stream ends with no candidate (p
    // searches no more). A pass owed that kept no copy of its roots
    // (roots null) reads them from the history of the joins.
    bool catch_up(std::uint64_t p) {
        if (!owes(p)) return true;
        auto& heap = heaps_[p];
        const bool searches = cuts_.catch_up(p, [&](std::uint32_t k, const std::uint32_t* roots, NodeCache& cache) {
            if (roots == nullptr) return earlier_search(p, k);
            while (!heap.empty() && roots[heap.top().index] == roots[p]) pop(p);
            FilterContext filter = this->frozen(roots, p);
            filter.cache = cache.data();
            filter.cache_len = cache.size();
            filter.pass = k;
            this->search_to_bound(p, filter, [](T) { return false; });
            return !heap.empty();
        });
        if (!searches) {
            searchers_[p].reset();
            heap = search::ArenaCandidateHeap<T>();
            far_.drop_far(p);
        }
        note(p);
        return searches;
    }

    // p's search of pass k under that pass's roots from the history of the
    // joins, with a node memo of its own: the filter the searchers made
    // again take their pulls of pass k under, which hides the same points
    // and nodes as pass k's roots and cache did. False when p's stream ends
    // with no candidate.
    bool earlier_search(std::uint64_t p, std::uint32_t k) {
        auto& heap = heaps_[p];
        const PassRoots& history = again_.history();
        const std::uint64_t r = history.root_at(p, k);
        while (!heap.empty() && history.root_at(heap.top().index, k) == r) pop(p);
        NodeMemo memo;
        FilterContext filter = this->hiding(r);
        filter.history = &history;
        filter.pass = k;
        filter.memo = &memo;
        this->search_to_bound(p, filter, [](T) { return false; }, &filter_ops(FilterMode::Earlier));
        return !heap.empty();
    }

    // A search of this pass either finished it or was cut (and is owed).
    void searched(std::uint64_t p, bool cut) { cuts_.searched(p, cut); }

    // After p's search: its far candidates packed, its searcher let go
    // (hdbscan_searches_again.hpp).
    void trim(std::uint64_t p) {
        far_.pack_far(p);
        again_.trim(searchers_[p], cuts_.pass());
    }

    // After a pass's searches: keeps its filter while a point owes its
    // search, and lets go of the filters of passes nobody owes, and of the
    // older passes' where the history of the joins holds their roots.
    void keep_owed() {
        const std::uint32_t copies = !again_.keeps_history()  ? CutSearches<T>::kAllCopies
                                     : uncopied_                ? 0
                                                                : CutSearches<T>::kCopiesKept;
        cuts_.keep_owed(searchers_, roots_, this->cache_, Base::kPointsPerProposeTask, copies);
    }

    // Only a heap whose top lies in the component holds stale candidates
    // on top.
    bool may_be_stale(std::uint64_t p) const {
        return top_point_[p] != kNoTop && roots_[top_point_[p]] == roots_[p];
    }
    bool cut_at(std::uint32_t r, T bound) const { return cuts_.cut(bound, limit_[r]); }
    void found(std::uint32_t r, T top) { api::atomic_fetch_min(limit_[r], top); }
    // The flat top is +inf for an empty heap, which never wins; a point that
    // owes earlier searches has not dropped its stale candidates (and its
    // reach is above its component's: it did not search).
    T first_reach(std::uint64_t k) const { return owes(k) ? kInf<T> : top_[k]; }

    Stop start() {
        this->set_filter();
        vp_ = index_.kind == search::IndexKind::VPTree;
        uncut_ = boruvka_cuts_forced_off();
        uncopied_ = owed_copies_forced_off();
        cuts_.start(uncut_, n_);
        again_.start(vp_ && !uncut_, !uncut_, n_);
        top_.assign(n_, kInf<T>);
        bound_.assign(n_, kInf<T>);
        top_point_.assign(n_, kNoTop);
        // A kd-tree built for the call reaches the least reach a complete
        // stream of the index would. The rows with a NaN or an infinity
        // stay out of its walks: their reach to every point is +inf (no
        // stream reports a NaN distance), which no limit takes. Where it
        // serves every row over a vantage-point tree, every distance is
        // finite and a distance measured again is the one the stream
        // measured: the far candidates and the first candidates' pages then
        // hold ids only.
        const search::KdService service = search::kd_tree_service(index_, context_, true);
        const bool measured_again = service.every_row() && vp_ && !uncut_;
        first_.start(n_, uncut_, measured_again);
        if (auto e = first_searches()) return e;
        far_.start(measured_again, n_);
        limit_ = std::vector<std::atomic<T>>(n_);
        if (service.serves && n_ - service.apart.size() >= 2 && !kd_passes_forced_off()) {
            if (auto e = kd_.start(context_, core_, core_lists_, service.apart)) return e;
        }
        if (core_lists_ != nullptr) {
            // A tree and lists the passes do not read (the limits took them
            // over where a kd-tree serves).
            core_lists_->tree = search::KdTree<T>();
            core_lists_->ids = std::vector<std::uint32_t>();
        }
        return std::nullopt;
    }

    // The first searches, going on past distance 0, until each point's
    // bound reaches its nearest candidate. A task's points share one
    // searcher, started afresh for each; a point's heap takes its first
    // candidates (in the heap order the search left them), and its stream
    // becomes its bound and the number of points its search took, by which
    // a later pass that needs more of it makes the same searcher again
    // (searcher_of). The candidates of a task's points fill one block of the
    // arena. The points are taken in the order of order_.
    Stop first_searches() {
        blocks_.clear();
        blocks_.resize(1 + (n_ - 1 + kPointsPerFirstBlock - 1) / kPointsPerFirstBlock);
        if (index_.kind == search::IndexKind::VPTree) {
            const search::VpTree<T>& tree = search::searched_vp(index_);
            if (tree.size() == n_) order_ = tree.indices.data();
        }
        return api::parallel::for_each_piece_until<api::Error>(
            n_, kPointsPerFirstBlock, [&](std::size_t begin, std::size_t end) -> Stop {
                Searcher<T> s = search::priority_searcher(index_);
                search::ArenaCandidateHeap<T> heap;
                std::vector<Entry> found;
                search::SearchQuery<T> q = query_;
                for (std::size_t k = begin; k < end; ++k) {
                    const std::size_t p = point_at(k);
                    if (auto e = api::interruption()) return e;
                    if (k + 1 < end) read_ahead(point_at(k + 1));
                    q.row = p;
                    s->restart();
                    heap.clear();
                    std::uint32_t taken = 0;
                    while (this->pass_bound(p, *s) < top_of(heap)) {
                        auto nb = s->next_neighbor(q);
                        if (!nb) break;
                        ++taken;
                        if (nb->index == p) continue;
                        heap.push({nb->index, this->reach(p, nb->index, nb->distance)});
                    }
                    if (!heap.empty()) {
                        bound_[p] = this->pass_bound(p, *s);
                        searchers_[p].count_only(taken);
                        first_.took_first(p, taken);
                    }
                    const std::uint32_t taken_first = first_.take(p, heap, found);
                    // The size until the block is placed.
                    heaps_[p].adopt(nullptr, taken_first);
                }
                auto& block = blocks_[(begin + kPointsPerFirstBlock - 1) / kPointsPerFirstBlock];
                block = std::make_unique_for_overwrite<Entry[]>(found.size());
                std::copy(found.begin(), found.end(), block.get());
                Entry* at = block.get();
                for (std::size_t k = begin; k < end; ++k) {
                    const std::size_t p = point_at(k);
                    const auto size = static_cast<std::uint32_t>(heaps_[p].size());
                    heaps_[p].adopt(at, size);
                    at += size;
                    note(p);
                }
                return std::nullopt;
            });
    }

    // Reads ahead p's row and the slots its first search fills
    // (hdbscan_read_ahead.hpp).
    void read_ahead(std::size_t p) const {
        search_mst::read_ahead(api::row(context_.data, p).data(), &core_[p], &heaps_[p], &searchers_[p], &bound_[p],
                               first_.first_taken_at(p), &top_[p], &top_point_[p]);
    }

    // The searches of one pass: each component's limit first falls to its
    // least heap top (and to its least reach where the kd-tree serves), and
    // only points that can reach it search. Each point touches only its own
    // heap and flat entries; the limits fall by atomic minima, in any order
    // to the same values.
    Stop searches() {
        if (auto e = pass_searches()) return e;
        keep_owed();
        return std::nullopt;
    }

    Stop pass_searches() {
        api::parallel::for_each_piece(n_, Base::kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) limit_[p].store(kInf<T>, std::memory_order_relaxed);
        });
        if (auto e = api::parallel::for_each_piece_until<api::Error>(
                n_, kPointsPerLimitTask, [&](std::size_t begin, std::size_t end) -> Stop {
                    if (auto e = api::interruption()) return e;
                    for (std::size_t p = begin; p < end; ++p) {
                        if (!searchers_[p]) continue;
                        // A point that owes searches drops nothing yet;
                        // a top outside its component still bounds the
                        // limit.
                        if (!owes(p)) this->drop_stale(p);
                        const std::uint32_t t = top_point_[p];
                        if (t != kNoTop && roots_[t] != roots_[p]) api::atomic_fetch_min(limit_[roots_[p]], top_[p]);
                    }
                    return std::nullopt;
                }))
            return e;
        if (!kd_.serves())
            return every_point(Base::kPointsPerPassSearch, [&](std::uint64_t p) { this->pass_search(p); });
        if (auto e = kd_.limits(*this)) return e;
        // The limits are exact now (every point that reaches its
        // component's limit has found it): the searches below cannot lower
        // them, and run in any order.
        list_searching();
        return api::parallel::for_each_piece_until<api::Error>(
            searching_.size(), kSearchesPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                for (std::size_t k = begin; k < end; ++k) {
                    if (auto e = api::interruption()) return e;
                    this->pass_search(searching_[k]);
                }
                return std::nullopt;
            });
    }

    // Lists in searching_, in point order, the points whose least reach is
    // at most their component's limit: on the pool, each piece of points
    // into a list of its own, the lists then joined in piece order.
    //
    // A point whose stream has already passed its first candidate is left
    // out and marked searched, which is all its search would do: it owes no
    // pass, its top lies outside its component (the stale candidates went
    // at the pass's start) and bounds the limit already, and its stream,
    // only a count, moves no further. In the first pass that is nearly
    // every point: at 105k x 3 their tasks of a few points each took about
    // 2 ms on eight threads.
    void list_searching() {
        const std::size_t piece = Base::kPointsPerProposeTask;
        const std::size_t count = (n_ + piece - 1) / piece;
        listed_points_.resize(count);
        api::parallel::for_each_index(count, [&](std::size_t k) {
            auto& some = listed_points_[k];
            some.clear();
            for (std::size_t p = k * piece, end = std::min(n_, p + piece); p < end; ++p) {
                if (!searchers_[p] || !(kd_.least(p) <= limit_[roots_[p]].load(std::memory_order_relaxed))) continue;
                if (!owes(p) && !searchers_[p].made() && top_point_[p] != kNoTop && !(top_[p] > bound_[p])) {
                    searched(p, false);
                    continue;
                }
                some.push_back(static_cast<std::uint32_t>(p));
            }
        });
        api::parallel::concat(listed_points_, searching_);
    }

    // The components' limits are read no more once a pass's searches are
    // made (the next pass sets them first): they hold the least reaches of
    // the proposals, without an array of their own.
    std::vector<std::atomic<T>>& reach_minima() {
        this->every_value(limit_, kInf<T>);
        return limit_;
    }

    // A proposer's first candidate still stands at its proposed reach (no
    // heap changed since the choice, and a NaN reach is never chosen): the
    // joins read it from the flat arrays, and the proposers' heaps, each
    // popped once, are popped on the pool afterwards.
    void join() {
        popped_.assign(n_, 0);
        std::size_t taken = 0;
        for (const Proposal<T>& c : proposals_) {
            if (comps_.complete()) break;
            read_sets_ahead(comps_.sets, proposals_, taken, top_point_);
            ++taken;
            popped_[c.point] = 1;
            comps_.join(c.point, top_point_[c.point], c.distance);
        }
        // The first pass's list of proposals (one a point) goes before the
        // pops, which may grow heaps and run first searches again.
        proposals_ = std::vector<Proposal<T>>();
        // In the order the first searches placed the heaps, not in the
        // order of the joins: the pops then read memory in sequence.
        api::parallel::for_each_piece(n_, kPopsPerTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t p = point_at(k);
                if (!popped_[p]) continue;
                pop(p);
                note(p);
            }
        });
        cuts_.next_pass();
        if (cuts_.pass() == kPagesKept)
            first_.drop_pages();
    }

    // limit_[r] bounds, during a pass, the candidate that component r will
    // choose.
    std::vector<std::atomic<T>> limit_;
    // Per point, whether it proposed and joined in the pass (its heap is
    // popped once after the joins).
    std::vector<char> popped_;
    // The limits from a kd-tree, where one serves (hdbscan_kd_limits.hpp).
    KdLimits<T, Reach> kd_;
    // What the core distances' searches left (their tree moves to kd_).
    CoreSearch<T>* core_lists_;
    // Per point, its heap's first reach and point (+inf and kNoTop when
    // empty) and its search's bound, as of its last search or pop: the
    // loops over every point of a pass read these flat arrays instead of
    // each point's heap and searcher.
    std::vector<T> top_, bound_;
    std::vector<std::uint32_t> top_point_;
    // The first candidates of the first searches, and where the others
    // start.
    FirstCandidates<T> first_;
    std::vector<std::uint32_t> searching_;  // the points that search in a pass
    std::vector<std::vector<std::uint32_t>> listed_points_;  // searching_'s pieces
    // The points in the order of a vantage-point tree over all of them (null:
    // in point order), in which the first searches take them: the walks of
    // neighbouring points read the same nodes and rows, which a task then
    // finds in cache.
    const std::uint32_t* order_ = nullptr;
    std::size_t point_at(std::size_t k) const { return order_ != nullptr ? order_[k] : k; }
    // Which pass each point's search has reached, and the filters of the
    // passes owed (searches owed are made later, under those filters);
    // uncut_: no search is cut (the reference form,
    // DOVARURI_SPANNING_KD_PASSES=uncut).
    CutSearches<T> cuts_;
    // Over a vantage-point tree (vp_), searchers go after each search (trim)
    // and are made again from the stream's pulls (searcher_of), under the
    // roots of their passes. Over either tree the history of the joins gives
    // the searches owed the roots of the older passes they owe.
    bool vp_ = false;
    RemadeSearchers<T> again_;
    bool uncut_ = false;
    // No pass owed keeps copies of its roots (DOVARURI_SPANNING_KD_PASSES=
    // uncopied, the switch of hdbscan_cut_searches.hpp).
    bool uncopied_ = false;
    // The arena of the first searches' candidates, a block per task; the
    // heaps point into it until they move into storage of their own.
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    // The candidates far beyond a point's first, held as ids.
    FarCandidates<T> far_;
};

// The passes of each family.
template <class T, class Reach, class Rules>
struct PassesOf;
template <class T, class Reach>
struct PassesOf<T, Reach, SingleLinkRules> {
    using type = SingleLinkPasses<T, Reach>;
};
template <class T, class Reach>
struct PassesOf<T, Reach, HdbscanRules> {
    using type = HdbscanPasses<T, Reach>;
};

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> boruvka_tree(const Inputs<T>& in) {
    if constexpr (std::is_same_v<Rules, SingleLinkRules>) {
        // Single link's kd passes first, before the passes' own state (a
        // union-find and a node cache of every point, which the kd passes
        // do not read) is made.
        const std::size_t n = in.context.data.rows;
        VN_CHECK(n > 0, "number of points must be positive");
        VN_CHECK(n < (std::size_t{1} << 31), "too many points for the node cache");
        if (kd_passes_apply(in.index, in.context)) {
            EdgeList<T> edges;
            auto outcome = kd_boruvka(in.index, in.context, edges);
            if (!outcome) return std::move(outcome).error();
            if (*outcome == KdOutcome::Done) return Components<T>::of_edges(n, std::move(edges));
        }
    }
    typename PassesOf<T, Reach, Rules>::type c(in);
    return c.finish(c.run());
}

VN_CONSTRUCTION_INSTANCES(boruvka_tree);

}  // namespace cluster::search_mst
