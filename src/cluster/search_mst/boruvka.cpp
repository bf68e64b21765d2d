// The Boruvka passes of the search-driven spanning trees: in every pass each
// component proposes its least reach to another component, from the point
// of smallest id that has it, and the proposals join in ascending order.
// Every point's searches touch only that point's searcher and heap and read
// components that stay fixed for the whole pass, so the points of one pass
// are searched in parallel; the joins between passes are sequential.
//
// BoruvkaPasses holds the passes both families share; SingleLinkPasses and
// HdbscanPasses are the two families' policies: their first searches, the
// searches of a pass and the joins.
//
// Fast path: HdbscanPasses::kd_limits, every component's limit from a
// kd-tree before the streams move, the walks of whole nodes that no other
// component comes within the limit of left out (clear_nodes). Reference:
// HdbscanPasses::searches with no kd-tree (the limits from the streams
// alone, every point searching).
// Forced by DOVARURI_SPANNING_KD_PASSES=off, read at each call. Differential
// test: tests/test_hdbscan.py,
// test_boruvka_kd_limits_equal_the_limits_from_the_streams and, for the
// least reaches the core distances' lists settle without a walk,
// test_boruvka_limits_from_the_kept_core_lists_equal_the_limits_from_the_streams.
// Fast path: the searches cut at a component's limit (made later under the
// filter of the pass they were cut in), a heap's candidates far beyond its
// first kept as ids (HdbscanPasses::Far), and searchers let go after each
// search, made again from their pulls (KeptStream). Reference: every point
// searching fully in every pass, every candidate in its heap, a searcher
// kept from the first pass that needs it to the end. Forced by
// DOVARURI_SPANNING_KD_PASSES=uncut.
// Differential test: tests/test_hdbscan.py,
// test_boruvka_cut_searches_equal_every_point_searching_in_every_pass.
// (Single link's kd passes are in kd_passes.cpp.)
#include <algorithm>
#include <atomic>
#include <optional>

#include "api/atomic_min.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/kd_passes.hpp"
#include "cluster/search_mst/packed_ids.hpp"
#include "search/arena_heap.hpp"
#include "search/outside_reach.hpp"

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

// A point's stream between its searches, as HDBSCAN's passes keep it: from
// its first search until a pass needs more of the stream, only the number
// of points that search took; then a searcher, made anew, that takes those
// points again (an unfiltered search from the start is the same walk, to
// the same state, every time) and goes on. After each pass's search the
// searcher goes again (park), and the stream keeps, besides the count, how
// many points it took under the filter of each pass since: the searcher
// made again takes them again under the same filters, to the same state.
// True while the point searches.
template <class T>
class KeptStream {
public:
    // Points a stream took under the filter of one pass.
    struct Pulls {
        std::uint32_t pass;
        std::uint32_t count;
    };

    explicit operator bool() const noexcept { return taken_ != kNotKept; }
    search::PrioritySearcher<T>& operator*() const noexcept { return *again_->searcher; }
    search::PrioritySearcher<T>* operator->() const noexcept { return again_->searcher.get(); }
    bool made() const noexcept { return again_ != nullptr && again_->searcher != nullptr; }
    std::uint32_t taken() const noexcept { return taken_; }
    // The points taken since the first search, pass by pass.
    std::span<const Pulls> pulls() const noexcept {
        if (again_ == nullptr) return {};
        return again_->pulls;
    }

    void reset() noexcept {
        again_.reset();
        taken_ = kNotKept;
    }
    void keep(std::uint32_t taken) noexcept {
        again_.reset();
        taken_ = taken;
    }
    void make(Searcher<T> searcher) {
        if (again_ == nullptr) again_ = std::make_unique<Again>();
        again_->searcher = std::move(searcher);
    }
    void park() noexcept {
        if (again_ != nullptr) again_->searcher.reset();
    }
    // One more point taken under the filter of `pass`.
    void took(std::uint32_t pass) {
        auto& pulls = again_->pulls;
        if (pulls.empty() || pulls.back().pass != pass) {
            pulls.push_back({pass, 1});
        } else {
            ++pulls.back().count;
        }
    }

private:
    static constexpr std::uint32_t kNotKept = ~std::uint32_t{0};
    struct Again {
        Searcher<T> searcher;
        std::vector<Pulls> pulls;
    };
    std::unique_ptr<Again> again_;
    std::uint32_t taken_ = kNotKept;
};

template <class T>
bool made(const Searcher<T>& s) {
    return s != nullptr;
}
template <class T>
bool made(const KeptStream<T>& s) {
    return s.made();
}

// The passes of family `Family` (a class derived from this one, which
// provides start(), searches() and join(), and the hooks of pass_search),
// with each point's stream a `Stream` (a searcher, or a KeptStream) and its
// candidates a heap `H`. Each searcher is paused between its searches: a
// cover-tree stream's pending work grows with the data, and the streams of
// all points kept whole took memory growing faster than the points.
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
        if (auto e = family().start()) return e;
        std::vector<std::atomic<T>> best_dist(n_);
        std::vector<std::atomic<std::uint64_t>> best_point(n_);
        api::parallel::for_each_piece(n_, kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                best_dist[k].store(kInf<T>, std::memory_order_relaxed);
                best_point[k].store(kNone, std::memory_order_relaxed);
            }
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
            if (!propose(best_dist, best_point)) break;
            family().join();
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

    // Takes p's stream through `filter` into its heap until the stream's
    // bound reaches the heap's first candidate or the stream ends; true when
    // cut(bound) stopped it first.
    template <class Cut>
    bool search_to_bound(std::uint64_t p, const FilterContext& filter, Cut&& cut) {
        auto& heap = heaps_[p];
        search::SearchQuery<T> q = query_;
        q.row = p;
        for (;;) {
            const T bound = family().bound_of(p);
            if (!(bound < top_of(heap))) return false;
            if (cut(bound)) return true;
            auto nb = family().searcher_of(p).next_neighbor_filtered(q, &filter, *ops_);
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
    bool propose(std::vector<std::atomic<T>>& best_dist, std::vector<std::atomic<std::uint64_t>>& best_point) {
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
                api::atomic_fetch_min(best_point[r], k);
        });
        const std::size_t count = (n_ + kPointsPerProposeTask - 1) / kPointsPerProposeTask;
        std::vector<std::vector<Proposal<T>>> listed(count);
        api::parallel::for_each_index(count, [&](std::size_t piece) {
            const std::size_t begin = piece * kPointsPerProposeTask;
            const std::size_t end = std::min<std::size_t>(n_, begin + kPointsPerProposeTask);
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint64_t k = best_point[r].load(std::memory_order_relaxed);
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

    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    std::vector<Stream> searchers_;
    std::vector<H> heaps_;
    std::vector<std::uint32_t> roots_;
    std::vector<Proposal<T>> proposals_;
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

    Stop run() {
        if (kd_passes_apply(index_, context_)) {
            auto outcome = kd_boruvka(index_, context_, comps_);
            if (!outcome) return std::move(outcome).error();
            if (*outcome == KdOutcome::Done) return std::nullopt;
        }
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
// Over a vantage-point tree the order of a stream also follows its filter:
// the children of a vantage point the filter hides keep that node's bound,
// so they come up earlier than the same children of a vantage point
// measured. The hierarchy is the one of every point searching in every pass
// until its bound reaches its nearest candidate; a point whose search a pass
// cuts or leaves out owes that pass's search, and makes it later, before
// its next search, under the roots and node cache of the pass it owes. A
// cover-tree stream reports the points outside the component in one order
// under any filter, and a search left out goes on under the later filter.
template <class T, class Reach>
class HdbscanPasses
    : public BoruvkaPasses<T, Reach, HdbscanPasses<T, Reach>, KeptStream<T>, search::ArenaCandidateHeap<T>> {
    using Base = BoruvkaPasses<T, Reach, HdbscanPasses<T, Reach>, KeptStream<T>, search::ArenaCandidateHeap<T>>;
    VN_PASSES_NAMES(Base);

public:
    explicit HdbscanPasses(const Inputs<T>& in) : Base(in), kept_(in.kept) {}

    Stop run() { return this->passes(); }

private:
    static constexpr std::uint32_t kNoTop = ~std::uint32_t{0};
    // The filter of a pass that some point still owes a search of: the
    // pass's roots, and its node cache (an entry that a later pass found a
    // node wholly in one component may not hold for an earlier pass).
    struct OwedPass {
        std::vector<std::uint32_t> roots;
        NodeCache cache;
    };
    // Points a task of the limits' first fall takes: a few flat reads and
    // an atomic minimum each, so pieces are large.
    static constexpr std::size_t kPointsPerLimitTask = 4096;
    // Groups of neighbouring rows a task of the kd-tree walks takes, and
    // searches a task takes once the limits are exact: each is a whole walk
    // or search, so pieces are small.
    static constexpr std::size_t kWalksPerTask = 4;
    // clear_nodes tests nodes of more positions than this (leaves too),
    // from at least kClearSeeds nodes spread over the pool.
    static constexpr std::uint32_t kClearFrom = 4;
    static constexpr std::size_t kClearSeeds = 256;
    // Proposers whose heaps one task pops after the joins (one pop each).
    static constexpr std::size_t kPopsPerTask = 1024;
    // How far ahead of its join a proposal's sets are read.
    static constexpr std::size_t kJoinsAhead = 8;
    // Points a task of the first searches takes: one searcher serves them
    // all, and their candidates share one block.
    static constexpr std::size_t kPointsPerFirstBlock = 64;
    // Candidates of a first search a point keeps: most points' candidates
    // beyond the first few join their component before they are read. The
    // others are found again by the same search if they come first (pop),
    // a whole search from the start with a searcher of its own. At 105k x 3
    // on eight threads, with 8 kept 5,400 points ran theirs again (about 6
    // ms of 145); with 16 kept, 1,000 (and 96 bytes more a point).
    static constexpr std::uint32_t kKeptFirst = 16;
    // Far candidates (see Far): a heap of kFarFrom entries moves out those
    // beyond kFarHorizon times its first reach.
    static constexpr std::size_t kFarFrom = 32;
    static constexpr T kFarHorizon = T(1.5);
    using Entry = typename search::ArenaCandidateHeap<T>::Entry;

    // Records p's heap top and search bound in the flat arrays (the bound
    // of a stream kept as a count stays as its first search left it).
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

    // p's searcher, made again where its stream was kept as a count: it
    // takes the points p's first search took, then those it took in each
    // pass since, under that pass's filter (its roots from the history of
    // the joins, and a node cache of its own: the cache only remembers
    // answers), and stands where the stream stood.
    PS& searcher_of(std::uint64_t p) {
        KeptStream<T>& stream = searchers_[p];
        if (stream.made()) return *stream;
        Searcher<T> s = first_search_again(p, stream.taken(), [](const Nb&) {});
        if (!stream.pulls().empty()) {
            NodeMemo memo;
            search::SearchQuery<T> q = query_;
            q.row = p;
            for (const auto& pulls : stream.pulls()) {
                FilterContext filter = this->hiding(history_.root_at(p, pulls.pass));
                filter.history = &history_;
                filter.pass = pulls.pass;
                filter.memo = &memo;
                for (std::uint32_t k = 0; k < pulls.count; ++k)
                    VN_CHECK(s->next_neighbor_filtered(q, &filter, filter_ops(FilterMode::Earlier)).has_value(),
                             "a search made again ran to a different end");
            }
        }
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
        if (parks_) searchers_[p].took(filter.pass == kPassUnderWay ? pass_ : filter.pass);
    }
    void went_under(std::uint64_t p, std::uint32_t r) {
        if (parks_) history_.went_under(p, r, pass_);
    }

    // Removes p's first candidate. Where the first search's candidates
    // beyond the kept ones now come first, they are found again.
    void pop(std::uint64_t p) {
        Nb gone;
        heaps_[p].pop(gone);
        settle_far(p);
        const std::uint32_t rest = rest_point_[p];
        if (rest == kNoTop) return;
        const auto& heap = heaps_[p];
        if (!heap.empty() && search::DistanceThenIndex{}(heap.top(), Nb{rest, rest_reach_[p]})) return;
        find_rest(p);
    }

    // Runs p's first search again, with a searcher of its own, and puts back
    // the candidates it found that were not kept: those from the least one
    // left out on (a search from the start is the same walk every time).
    void find_rest(std::uint64_t p) {
        const Nb rest{rest_point_[p], rest_reach_[p]};
        std::uint32_t back = 0;
        first_search_again(p, first_taken_[p], [&](const Nb& nb) {
            if (nb.index == p) return;
            const Nb c{nb.index, this->reach(p, nb.index, nb.distance)};
            if (search::DistanceThenIndex{}(c, rest)) return;
            push(p, c);
            ++back;
        });
        VN_CHECK(back > 0, "a first search ran again without the candidates it left out");
        rest_point_[p] = kNoTop;
        pack_far(p);
    }

    // A new searcher for p that has taken the first `taken` points of p's
    // stream again, unfiltered, handing each to visit: the walk of p's first
    // search, to the same state.
    template <class Visit>
    Searcher<T> first_search_again(std::uint64_t p, std::uint32_t taken, Visit&& visit) {
        Searcher<T> s = search::priority_searcher(index_);
        search::SearchQuery<T> q = query_;
        q.row = p;
        for (std::uint32_t k = 0; k < taken; ++k) {
            auto nb = s->next_neighbor(q);
            VN_CHECK(nb.has_value(), "a first search ran again to a different end");
            visit(*nb);
        }
        return s;
    }

    // Adds candidate c to p's heap, or to p's far candidates when it lies
    // beyond their horizon. A heap that grows to kFarFrom entries moves
    // out its candidates beyond kFarHorizon times its first reach (see
    // Far).
    void push(std::uint64_t p, const Nb& c) {
        auto& heap = heaps_[p];
        if (far_ok_) {
            if (Far* far = far_[p].get(); far != nullptr) {
                if (c.distance > far->horizon) {
                    far->ids.add(static_cast<std::uint32_t>(c.index));
                    return;
                }
            } else if (heap.size() + 1 >= kFarFrom) {
                heap.push(c);
                move_far(p);
                return;
            }
        }
        heap.push(c);
    }

    // Moves p's candidates beyond kFarHorizon times its first reach to its
    // far candidates. The heap's order is total on such data (no NaN
    // reach, no two candidates of one point), so the candidates come out in
    // the same order whatever the order they went in.
    void move_far(std::uint64_t p) {
        auto& heap = heaps_[p];
        const T first = heap.top().distance;
        const T horizon = first * kFarHorizon;
        if (!(horizon < kInf<T>)) return;
        auto far = std::make_unique<Far>();
        far->horizon = horizon;
        search::ArenaCandidateHeap<T> near;
        Nb c{};
        while (heap.pop(c)) {
            if (c.distance > horizon) {
                far->ids.add(static_cast<std::uint32_t>(c.index));
            } else {
                near.push(c);
            }
        }
        heap = std::move(near);
        far_[p] = std::move(far);
    }

    // Puts p's far candidates back into its heap once the heap is empty:
    // their reaches are measured again, with the distance of p's stream.
    void settle_far(std::uint64_t p) {
        if (!far_ok_) return;
        Far* far = far_[p].get();
        if (far == nullptr) return;
        auto& heap = heaps_[p];
        if (!heap.empty()) return;
        search::with_row_distance<T>(context_.distance->kind(), api::row(context_.data, p), context_.data,
                                     [&](const auto& dist) {
                                         far->ids.each(
                                             [&](std::uint32_t q) { heap.push({q, this->reach(p, q, dist(q))}); });
                                     });
        far_[p].reset();
    }

    // Packs the far ids p's last search or pop added.
    void pack_far(std::uint64_t p) {
        if (far_ok_ && far_[p] != nullptr) far_[p]->ids.pack();
    }

    // Whether p owes the searches of passes before this one.
    bool owes(std::uint64_t p) const { return replays_ && phase_[p] < pass_; }

    // Makes the searches p owes, pass by pass, each under its pass's roots
    // and node cache, as that pass would have made it: drop the candidates
    // in p's component on top, then search until the bound reaches the
    // nearest candidate. False when p's stream ends with no candidate (p
    // searches no more).
    bool catch_up(std::uint64_t p) {
        if (!owes(p)) return true;
        auto& heap = heaps_[p];
        for (std::uint32_t k = phase_[p]; k < pass_; ++k) {
            OwedPass& owed = owed_[k];
            VN_CHECK(owed.roots.size() == n_, "a pass owed was let go");
            const std::uint32_t* roots = owed.roots.data();
            while (!heap.empty() && roots[heap.top().index] == roots[p]) pop(p);
            FilterContext filter = this->frozen(roots, p);
            filter.cache = owed.cache.data();
            filter.cache_len = owed.cache.size();
            filter.pass = k;
            this->search_to_bound(p, filter, [](T) { return false; });
            if (heap.empty()) {
                searchers_[p].reset();
                heap = search::ArenaCandidateHeap<T>();
                if (far_ok_) far_[p].reset();
                note(p);
                return false;
            }
        }
        phase_[p] = pass_;
        note(p);
        return true;
    }

    // A search of this pass either finished it or was cut (and is owed).
    void searched(std::uint64_t p, bool cut) {
        if (replays_) phase_[p] = cut ? pass_ : pass_ + 1;
    }

    // A stream made again searches seldom (about 2% of the points, most in
    // no later pass), and its searcher's pending nodes grow with the rows:
    // the searcher goes, to be made again when a pass needs it.
    void trim(std::uint64_t p) {
        pack_far(p);
        if (!searchers_[p].made()) return;
        if (parks_ && pass_ < PassRoots::kLastPass) {
            searchers_[p].park();
        } else {
            searchers_[p]->trim();
        }
    }

    // After a pass's searches: keeps its filter while a point owes its
    // search, and lets go of the filters of passes nobody owes.
    void keep_owed() {
        if (!replays_) return;
        std::atomic<std::uint32_t> least_phase{pass_ + 1};
        api::parallel::for_each_piece(n_, Base::kPointsPerProposeTask, [&](std::size_t begin, std::size_t end) {
            std::uint32_t least = pass_ + 1;
            for (std::size_t p = begin; p < end; ++p)
                if (searchers_[p]) least = std::min(least, phase_[p]);
            api::atomic_fetch_min(least_phase, least);
        });
        const std::uint32_t oldest = least_phase.load(std::memory_order_relaxed);
        if (owed_.size() <= pass_) owed_.resize(pass_ + 1);
        for (std::uint32_t k = 0; k < oldest && k < owed_.size(); ++k) owed_[k] = OwedPass();
        if (oldest <= pass_) owed_[pass_] = OwedPass{roots_, this->cache_};
    }

    // Only a heap whose top lies in the component holds stale candidates
    // on top.
    bool may_be_stale(std::uint64_t p) const {
        return top_point_[p] != kNoTop && roots_[top_point_[p]] == roots_[p];
    }
    bool cut_at(std::uint32_t r, T bound) const {
        return !uncut_ && bound > limit_[r].load(std::memory_order_relaxed);
    }
    void found(std::uint32_t r, T top) { api::atomic_fetch_min(limit_[r], top); }
    // The flat top is +inf for an empty heap, which never wins; a point that
    // owes earlier searches has not dropped its stale candidates (and its
    // reach is above its component's: it did not search).
    T first_reach(std::uint64_t k) const { return owes(k) ? kInf<T> : top_[k]; }

    Stop start() {
        this->set_filter();
        replays_ = index_.kind == search::IndexKind::VPTree;
        uncut_ = boruvka_cuts_forced_off();
        parks_ = replays_ && !uncut_;
        if (parks_) history_.start(n_);
        phase_.assign(n_, 0);
        top_.assign(n_, kInf<T>);
        bound_.assign(n_, kInf<T>);
        top_point_.assign(n_, kNoTop);
        rest_point_.assign(n_, kNoTop);
        rest_reach_.assign(n_, kInf<T>);
        first_taken_.assign(n_, 0);
        if (auto e = first_searches()) return e;
        // A kd-tree built for the call reaches the least reach a complete
        // stream of the index would.
        const bool kd_serves = search::kd_tree_serves(index_, context_);
        far_ok_ = kd_serves && replays_ && !uncut_;
        if (far_ok_) far_.resize(n_);
        limit_ = std::vector<std::atomic<T>>(n_);
        if (kd_serves && !kd_passes_forced_off()) {
            if (kept_ != nullptr && kept_->tree.n == n_) {
                // The core distances' tree: the same rows and distance.
                outside_.emplace(context_, core_, std::move(kept_->tree));
            } else {
                auto outside = search::OutsideReach<T, Reach>::build(context_, core_);
                if (!outside) return std::move(outside).error();
                outside_.emplace(std::move(*outside));
            }
            least_.assign(n_, kInf<T>);
            floor_.assign(n_, T(0));
            if (kept_ != nullptr && kept_->k > 0 && kept_->ids.size() == n_ * kept_->k) listed_ = kept_;
        }
        if (kept_ != nullptr) kept_->tree = search::KdTree<T>();  // a tree the passes do not walk
        return std::nullopt;
    }

    // The first searches, going on past distance 0, until each point's
    // bound reaches its nearest candidate. A task's points share one
    // searcher, started afresh for each; a point keeps its candidates (in
    // the heap order the search left them), its bound, and the number of
    // points its search took, by which a later pass that needs more of its
    // stream makes the same searcher again (searcher_of). The candidates of
    // a task's points fill one block of the arena. The points are taken in
    // the order of order_.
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
                        searchers_[p].keep(taken);
                        first_taken_[p] = taken;
                    }
                    std::uint32_t kept = static_cast<std::uint32_t>(heap.size());
                    if (kept > kKeptFirst) {
                        // The first kKeptFirst in order (ascending: a heap
                        // in the same order), and the least left out.
                        kept = kKeptFirst;
                        Nb c{};
                        for (std::uint32_t k = 0; k < kept; ++k) {
                            heap.pop(c);
                            found.push_back(Entry::of(c));
                        }
                        heap.pop(c);
                        rest_point_[p] = static_cast<std::uint32_t>(c.index);
                        rest_reach_[p] = c.distance;
                    } else {
                        found.insert(found.end(), heap.entries().begin(), heap.entries().end());
                    }
                    // The size until the block is placed.
                    heaps_[p].adopt(nullptr, kept);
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

    // Reads ahead p's row and the slots its first search fills: the points
    // come in tree order, so each would be a miss.
    void read_ahead(std::size_t p) const {
        __builtin_prefetch(api::row(context_.data, p).data());
        __builtin_prefetch(&core_[p]);
        __builtin_prefetch(&heaps_[p], 1);
        __builtin_prefetch(&searchers_[p], 1);
        __builtin_prefetch(&bound_[p], 1);
        __builtin_prefetch(&first_taken_[p], 1);
        __builtin_prefetch(&top_[p], 1);
        __builtin_prefetch(&top_point_[p], 1);
    }

    // The least reach of every point to another component, from the kd-tree,
    // gives each component its choice's weight before any stream moves: the
    // limit is then exact, and only points that reach it search (the others
    // would be cut: their searches cannot lower the limit; they go on in a
    // later pass). floor[p] stays below every reach from p to another
    // component from pass to pass (components only grow): a point whose
    // floor lies above its component's limit needs no walk. Points are
    // searched in groups of neighbouring rows, one walk a group.
    //
    // A point that the core distances' searches found a point q for, outside
    // its component, with core[q] <= core[p], reaches it at core[p]
    // (d(p, q) <= core[p]), and no reach from p lies below core[p]: its
    // least reach is core[p] and it walks nothing. Its entries are what its
    // walk would have left: the walk starts from the component's limit as
    // the group's walk begins and finds core[p] when that limit is not below
    // it.
    Stop kd_limits() {
        using Walks = search::OutsideReach<T, Reach>;
        Walks& outside = *outside_;
        outside.label(roots_);
        // The groups that span more than one component walk first: their
        // points lie where components meet, where the least reaches mostly
        // are. The limits they lower then clear nodes for the others. (The
        // nodes are not tested before those walks as well: the limits then
        // clear fewer nodes at a higher cost, and the groups where
        // components meet have few points in nodes wholly in one.)
        const auto& groups = outside.groups();
        mixed_.clear();
        unmixed_.clear();
        for (std::uint32_t g = 0; g < groups.size(); ++g)
            (outside.one_run(groups[g].first, groups[g].second) ? unmixed_ : mixed_).push_back(g);
        node_cleared_.assign(outside.node_count(), 0);
        clear_.assign(n_, 0);
        if (auto e = walk_groups(mixed_)) return e;
        if (auto e = clear_nodes()) return e;
        return walk_groups(unmixed_);
    }

    // The kd-tree walks of the groups listed (by index into the groups).
    Stop walk_groups(const std::vector<std::uint32_t>& list) {
        using Walks = search::OutsideReach<T, Reach>;
        Walks& outside = *outside_;
        const auto& groups = outside.groups();
        return api::parallel::for_each_piece_until<api::Error>(
            list.size(), kWalksPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                typename Walks::GroupScratch scratch;
                std::vector<typename Walks::Query> qs;
                std::vector<std::uint32_t> settled;
                for (std::size_t k = begin; k < end; ++k) {
                    if (auto e = api::interruption()) return e;
                    const std::uint32_t g = list[k];
                    qs.clear();
                    settled.clear();
                    for (std::uint32_t m = groups[g].first; m < groups[g].second; ++m) {
                        if (auto query = kd_query(outside.point_at(m))) {
                            if (clear_[m]) continue;
                            if (listed_reach(query->p, query->r)) {
                                settled.push_back(query->p);
                            } else {
                                qs.push_back(*query);
                            }
                        }
                    }
                    // A walk passes over the nodes wholly in its points'
                    // component only when they share one: the points of a
                    // group that spans several walk a component at a time.
                    std::sort(qs.begin(), qs.end(), [](const auto& a, const auto& b) {
                        return a.r != b.r ? a.r < b.r : a.p < b.p;
                    });
                    for (auto run = qs.begin(); run != qs.end();) {
                        const auto next = std::find_if(run, qs.end(), [&](const auto& x) { return x.r != run->r; });
                        outside.least_group(
                            std::span(run, next),
                            [&](std::uint32_t r) { return limit_[r].load(std::memory_order_relaxed); }, scratch);
                        run = next;
                    }
                    for (const std::uint32_t p : settled) {
                        const T limit = limit_[roots_[p]].load(std::memory_order_relaxed);
                        least_[p] = core_[p] <= limit ? core_[p] : kInf<T>;
                        floor_[p] = least_[p] < kInf<T> ? least_[p] : std::fmax(floor_[p], limit);
                    }
                    for (const std::uint32_t p : settled) api::atomic_fetch_min(limit_[roots_[p]], least_[p]);
                    for (const auto& x : qs) {
                        least_[x.p] = x.found;
                        floor_[x.p] = x.found < kInf<T> ? x.found : std::fmax(floor_[x.p], x.floor);
                        api::atomic_fetch_min(limit_[x.r], x.found);
                    }
                }
                return std::nullopt;
            });
    }

    // Marks (clear_, by tree position) the points of the nodes, wholly in
    // one component, from which no point outside it lies within the
    // component's limit (OutsideReach::node_clear): their walks would find
    // nothing, and their floors rise to that limit. One walk from a node's
    // box settles all its points; a node not settled leaves the test to its
    // children, down to the leaves (an internal node's own point then walks
    // with its group). The nodes are taken from the top until there are
    // enough to spread over the pool.
    Stop clear_nodes() {
        using Walks = search::OutsideReach<T, Reach>;
        const Walks& outside = *outside_;
        auto tested = [&](std::uint32_t v) {
            const auto [lo, hi] = outside.node_span(v);
            return hi - lo > kClearFrom;
        };
        std::vector<std::uint32_t> frontier{0}, next;
        while (frontier.size() < kClearSeeds) {
            next.clear();
            for (const std::uint32_t v : frontier) {
                if (!tested(v) || outside.children(v).first == 0 || outside.one_component(v)) {
                    next.push_back(v);
                    continue;
                }
                next.push_back(outside.children(v).first);
                next.push_back(outside.children(v).second);
            }
            if (next.size() == frontier.size()) break;
            frontier.swap(next);
        }
        return api::parallel::for_each_piece_until<api::Error>(
            frontier.size(), 1, [&](std::size_t begin, std::size_t end) -> Stop {
                typename Walks::GroupScratch scratch;
                std::vector<std::uint32_t> todo;
                for (std::size_t k = begin; k < end; ++k) {
                    todo.assign(1, frontier[k]);
                    while (!todo.empty()) {
                        if (auto e = api::interruption()) return e;
                        const std::uint32_t v = todo.back();
                        todo.pop_back();
                        if (!tested(v) || node_cleared_[v]) continue;
                        const auto [lo, hi] = outside.node_span(v);
                        if (outside.one_component(v)) {
                            const std::uint32_t r = outside.component_at(lo);
                            const T limit = limit_[r].load(std::memory_order_relaxed);
                            if (outside.node_clear(v, r, limit, scratch)) {
                                node_cleared_[v] = 1;
                                for (std::uint32_t m = lo; m < hi; ++m) {
                                    clear_[m] = 1;
                                    const std::uint32_t p = outside.point_at(m);
                                    floor_[p] = std::fmax(floor_[p], limit);
                                }
                                continue;
                            }
                        }
                        if (outside.children(v).first == 0) continue;
                        todo.push_back(outside.children(v).first);
                        todo.push_back(outside.children(v).second);
                    }
                }
                return std::nullopt;
            });
    }

    // The walk p needs for its least reach, or none when its stream or its
    // floor settles it.
    std::optional<typename search::OutsideReach<T, Reach>::Query> kd_query(std::uint32_t p) {
        if (!searchers_[p]) return std::nullopt;
        const std::uint32_t r = roots_[p];
        const T top = top_[p];
        const T bound = bound_[p];
        least_[p] = kInf<T>;
        if (top <= bound && !owes(p)) {
            // The stream has already passed every reach below the top: the
            // top is p's least reach, and p's search of the pass is done.
            least_[p] = floor_[p] = top;
            api::atomic_fetch_min(limit_[r], top);
            searched(p, false);
            return std::nullopt;
        }
        floor_[p] = std::fmax(floor_[p], std::fmin(top, bound));
        if (floor_[p] > limit_[r].load(std::memory_order_relaxed)) return std::nullopt;
        return typename search::OutsideReach<T, Reach>::Query{p, r, kInf<T>, kInf<T>, kInf<T>, 0};
    }

    // Whether the core distances' search of p found a point outside
    // component r that reaches p at core[p].
    bool listed_reach(std::uint32_t p, std::uint32_t r) const {
        if (listed_ == nullptr) return false;
        const T core = core_[p];
        for (const std::uint32_t q : listed_->ids_of(p))
            if (roots_[q] != r && core_[q] <= core) return true;
        return false;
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
        if (!outside_)
            return every_point(Base::kPointsPerPassSearch, [&](std::uint64_t p) { this->pass_search(p); });
        if (auto e = kd_limits()) return e;
        // The limits are exact now (every point that reaches its
        // component's limit has found it): the searches below cannot lower
        // them, and run in any order.
        list_searching();
        return api::parallel::for_each_piece_until<api::Error>(
            searching_.size(), kWalksPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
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
    // kept as a count, moves no further. In the first pass that is nearly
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
                if (!searchers_[p] || !(least_[p] <= limit_[roots_[p]].load(std::memory_order_relaxed))) continue;
                if (!owes(p) && !searchers_[p].made() && top_point_[p] != kNoTop && !(top_[p] > bound_[p])) {
                    searched(p, false);
                    continue;
                }
                some.push_back(static_cast<std::uint32_t>(p));
            }
        });
        api::parallel::concat(listed_points_, searching_);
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
            // The sets of a proposal a few ahead, read in the meantime: the
            // joins of the first pass (one per point) wait on their loads.
            if (taken + kJoinsAhead < proposals_.size()) {
                const std::uint64_t ahead = proposals_[taken + kJoinsAhead].point;
                comps_.sets.prefetch(ahead);
                comps_.sets.prefetch(top_point_[ahead]);
            }
            ++taken;
            popped_[c.point] = 1;
            comps_.join(c.point, top_point_[c.point], c.distance);
        }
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
        ++pass_;
    }

    // limit_[r] bounds, during a pass, the candidate that component r will
    // choose; least_[p] and floor_[p] serve the kd-tree bounds (see
    // kd_limits).
    std::vector<std::atomic<T>> limit_;
    // Per tree position, whether clear_nodes settled the point's walk.
    std::vector<char> clear_;
    // Per point, whether it proposed and joined in the pass (its heap is
    // popped once after the joins).
    std::vector<char> popped_;
    // Per node, whether clear_nodes settled it in this pass; the groups that
    // span more than one component, and the others.
    std::vector<char> node_cleared_;
    std::vector<std::uint32_t> mixed_, unmixed_;
    std::optional<search::OutsideReach<T, Reach>> outside_;
    std::vector<T> least_, floor_;
    // What the core distances' searches left (their tree moves to outside_),
    // and the same when its lists serve the kd-tree bounds.
    CoreSearch<T>* kept_;
    const CoreSearch<T>* listed_ = nullptr;
    // Per point, its heap's first reach and point (+inf and kNoTop when
    // empty) and its search's bound, as of its last search or pop: the
    // loops over every point of a pass read these flat arrays instead of
    // each point's heap and searcher.
    std::vector<T> top_, bound_;
    std::vector<std::uint32_t> top_point_;
    // Per point, the least candidate its first search found and did not
    // keep (kNoTop: it kept them all, or they were found again), and the
    // number of points that search took.
    std::vector<std::uint32_t> rest_point_;
    std::vector<T> rest_reach_;
    std::vector<std::uint32_t> first_taken_;
    std::vector<std::uint32_t> searching_;  // the points that search in a pass
    std::vector<std::vector<std::uint32_t>> listed_points_;  // searching_'s pieces
    // The points in the order of a vantage-point tree over all of them (null:
    // in point order), in which the first searches take them: the walks of
    // neighbouring points read the same nodes and rows, which a task then
    // finds in cache.
    const std::uint32_t* order_ = nullptr;
    std::size_t point_at(std::size_t k) const { return order_ != nullptr ? order_[k] : k; }
    // Over a vantage-point tree (replays_), per point the first pass whose
    // search it has not finished; the pass under way; the filters of the
    // passes owed, by pass (empty where nobody owes it). uncut_: no search
    // is cut (the reference form, DOVARURI_SPANNING_KD_PASSES=uncut).
    std::vector<std::uint32_t> phase_;
    std::uint32_t pass_ = 0;
    std::vector<OwedPass> owed_;
    bool replays_ = false;
    // Over a vantage-point tree, searchers go after each search (trim) and
    // are made again from the stream's pulls (searcher_of), under the roots
    // of their passes.
    bool parks_ = false;
    PassRoots history_;
    bool uncut_ = false;
    // The arena of the first searches' candidates, a block per task; the
    // heaps point into it until they move into storage of their own.
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    // A point's candidates whose reach lies beyond `horizon`: only their
    // ids. While a point has them, its heap holds only candidates up to the
    // horizon, so the far ones come up only once the heap is empty. A
    // filtered vantage-point stream reports far points early (the children
    // of a hidden vantage point keep its bound), and a few points' heaps
    // held thousands of them, more the more rows: they are packed, after
    // each search that adds some, in about a byte each.
    struct Far {
        T horizon;
        PackedIds ids;
    };
    std::vector<std::unique_ptr<Far>> far_;
    // Over a plain vantage-point tree whose distances stay finite: every
    // reach is then a number, the heap's order is total, and a reach
    // measured again is the one the stream measured.
    bool far_ok_ = false;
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
    typename PassesOf<T, Reach, Rules>::type c(in);
    return c.finish(c.run());
}

VN_CONSTRUCTION_INSTANCES(boruvka_tree);

}  // namespace cluster::search_mst
