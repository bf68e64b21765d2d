// Fast path: HDBSCAN's Boruvka passes make again what a point's first
// search found, instead of holding it from pass to pass. Included by
// boruvka.cpp only.
//
// Searchers made again (RemadeStream, RemadeSearchers): from its first
// search until a pass needs more of its stream, a point holds only the
// number of points that search took; then a searcher, made anew, takes
// those points again (an unfiltered search from the start is the same walk,
// to the same state, every time) and goes on. Over a vantage-point tree the
// searcher goes again after each pass's search, and the stream counts how
// many points it took under the filter of each pass since: the searcher
// made again takes them again under the same filters, to the same state.
// Reference: a searcher made once, by the first pass that needs it, and
// held to the end.
// Forced by DOVARURI_SPANNING_KD_PASSES=uncut (with the cut searches and the
// far candidates), read at each call.
//
// First candidates (FirstCandidates): a point's heap takes the first
// kFirstCandidates candidates of its first search (kPagedFirst, and a page
// of the next ids, where a reach measured again is the one the stream
// measured); the least of the others is noted, and once it would come first
// the page's candidates come back, their reaches measured again, or else the
// first search runs again to find the next ones. Reference: the heap takes
// every candidate of the first search. Forced by
// DOVARURI_SPANNING_KD_PASSES=uncut too.
//
// Differential test of both: tests/test_hdbscan.py,
// test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches (the "cuts" rows).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/working_blocks.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/filters.hpp"
#include "search/arena_heap.hpp"

namespace cluster::search_mst {

// A point's stream between its searches, as HDBSCAN's passes hold it: the
// number of points its first search took, then (made) a searcher made again
// from that count, and the points it took under the filter of each pass
// since. True while the point searches.
template <class T>
class RemadeStream {
public:
    // Points a stream took under the filter of one pass.
    struct Pulls {
        std::uint32_t pass;
        std::uint32_t count;
    };

    RemadeStream() = default;
    RemadeStream(RemadeStream&& other) noexcept : word_(std::exchange(other.word_, kNotSearching)) {}
    RemadeStream& operator=(RemadeStream&& other) noexcept {
        if (this != &other) {
            release();
            word_ = std::exchange(other.word_, kNotSearching);
        }
        return *this;
    }
    RemadeStream(const RemadeStream&) = delete;
    RemadeStream& operator=(const RemadeStream&) = delete;
    ~RemadeStream() { release(); }

    explicit operator bool() const noexcept { return word_ != kNotSearching; }
    search::PrioritySearcher<T>& operator*() const noexcept { return *again()->searcher; }
    search::PrioritySearcher<T>* operator->() const noexcept { return again()->searcher.get(); }
    bool made() const noexcept { return again() != nullptr && again()->searcher != nullptr; }
    std::uint32_t taken() const noexcept {
        const Again* a = again();
        return a != nullptr ? a->taken : static_cast<std::uint32_t>(word_ >> 1);
    }
    // The points taken since the first search, pass by pass.
    std::span<const Pulls> pulls() const noexcept {
        if (again() == nullptr) return {};
        return again()->pulls;
    }

    void reset() noexcept {
        release();
        word_ = kNotSearching;
    }
    // The stream as the count of points its first search took.
    void count_only(std::uint32_t taken) noexcept {
        release();
        word_ = (std::uintptr_t{taken} << 1) | kCount;
    }
    void make(Searcher<T> searcher) {
        if (again() == nullptr) {
            auto a = std::make_unique<Again>();
            a->taken = taken();
            word_ = reinterpret_cast<std::uintptr_t>(a.release());
        }
        again()->searcher = std::move(searcher);
    }
    void park() noexcept {
        if (again() != nullptr) again()->searcher.reset();
    }
    // One more point taken under the filter of `pass`.
    void took(std::uint32_t pass) {
        auto& pulls = again()->pulls;
        if (pulls.empty() || pulls.back().pass != pass) {
            pulls.push_back({pass, 1});
        } else {
            ++pulls.back().count;
        }
    }

private:
    struct Again {
        Searcher<T> searcher;
        std::vector<Pulls> pulls;
        std::uint32_t taken = 0;
    };
    // One word a point (a stream is kept for every point, and most stay a
    // count): 0 while the point does not search, the count shifted left
    // with the low bit set, or the address of the stream's searcher, its
    // pulls and its count (made once, low bit clear).
    static constexpr std::uintptr_t kNotSearching = 0;
    static constexpr std::uintptr_t kCount = 1;
    static_assert(alignof(Again) >= 2);
    static_assert(sizeof(std::uintptr_t) >= 8, "the count takes 33 bits");

    Again* again() const noexcept {
        if (word_ == kNotSearching || (word_ & kCount) != 0) return nullptr;
        return reinterpret_cast<Again*>(word_);
    }
    void release() noexcept {
        delete again();
        word_ = kNotSearching;
    }

    std::uintptr_t word_ = kNotSearching;
};

template <class T>
bool made(const RemadeStream<T>& s) {
    return s.made();
}

// A new searcher over `index` for point p that has taken the first `taken`
// points of p's stream again, unfiltered, handing each to visit: the walk
// of p's first search, to the same state.
template <class T, class Visit>
Searcher<T> first_search_again(const search::SearchIndex<T>& index, const search::SearchQuery<T>& query,
                               std::uint64_t p, std::uint32_t taken, Visit&& visit) {
    Searcher<T> s = search::priority_searcher(index);
    search::SearchQuery<T> q = query;
    q.row = p;
    for (std::uint32_t k = 0; k < taken; ++k) {
        auto nb = s->next_neighbor(q);
        VN_CHECK(nb.has_value(), "a first search ran again to a different end");
        visit(*nb);
    }
    return s;
}

// The searchers of a run's points that go after each search (parks) and
// the history of the joins they are made again under, which the searches
// owed from earlier passes read as well (`history`: kept even where the
// searchers do not park).
template <class T>
class RemadeSearchers {
public:
    void start(bool parks, bool history, std::size_t n) {
        parks_ = parks;
        history_kept_ = parks || history;
        if (history_kept_) history_.start(n);
    }

    // A point taken from `stream` under the filter of `pass`, and the root
    // p went under in the joins before `pass`: the history its searcher is
    // made again from.
    void took(RemadeStream<T>& stream, std::uint32_t pass) {
        if (parks_) stream.took(pass);
    }
    void went_under(std::uint64_t p, std::uint32_t r, std::uint32_t pass) {
        if (history_kept_) history_.went_under(p, r, pass);
    }

    // Whether searchers park; whether the history of the joins is kept.
    bool parks() const noexcept { return parks_; }
    bool keeps_history() const noexcept { return history_kept_; }
    const PassRoots& history() const noexcept { return history_; }

    // p's searcher made again from `stream`, a count: it takes the points
    // p's first search took, then those it took in each pass since, under
    // that pass's filter (hiding(root): the filter hiding a root, the roots
    // from the history of the joins, and a node cache of its own: the cache
    // only remembers answers), and stands where the stream stood.
    template <class Hiding>
    Searcher<T> made_again(std::uint64_t p, const RemadeStream<T>& stream, const search::SearchIndex<T>& index,
                           const search::SearchQuery<T>& query, Hiding&& hiding) const {
        Searcher<T> s = first_search_again(index, query, p, stream.taken(), [](const search::Neighbor<T>&) {});
        if (!stream.pulls().empty()) {
            NodeMemo memo;
            search::SearchQuery<T> q = query;
            q.row = p;
            for (const auto& pulls : stream.pulls()) {
                FilterContext filter = hiding(history_.root_at(p, pulls.pass));
                filter.history = &history_;
                filter.pass = pulls.pass;
                filter.memo = &memo;
                for (std::uint32_t k = 0; k < pulls.count; ++k)
                    VN_CHECK(s->next_neighbor_filtered(q, &filter, filter_ops(FilterMode::Earlier)).has_value(),
                             "a search made again ran to a different end");
            }
        }
        return s;
    }

    // A stream made again searches seldom (about 2% of the points, most in
    // no later pass), and its searcher's pending nodes grow with the rows:
    // the searcher goes after a search of `pass`, to be made again when a
    // pass needs it.
    void trim(RemadeStream<T>& stream, std::uint32_t pass) {
        if (!stream.made()) return;
        if (parks_ && pass < PassRoots::kLastPass) {
            stream.park();
        } else {
            stream->trim();
        }
    }

private:
    bool parks_ = false;
    bool history_kept_ = false;
    PassRoots history_;
};

// The first candidates of each point's first search that its heap takes,
// the next ones as ids (a page, where a reach measured again is the one the
// stream measured), and where the others start.
template <class T>
class FirstCandidates {
public:
    using Nb = search::Neighbor<T>;
    using Heap = search::ArenaCandidateHeap<T>;
    using Entry = typename Heap::Entry;

    // Candidates of a first search a point's heap takes: most points'
    // candidates beyond the first few join their component before they are
    // read. The others are found again by the same search if they come
    // first (pop), a whole search from the start with a searcher of its
    // own. At 105k x 3 on eight threads, with 8 taken 5,400 points ran
    // theirs again (about 6 ms of 145); with 16 taken, 1,000, but the
    // blocks of first candidates then held 190 bytes a point, a third of
    // the run's peak memory, against 96 with 8.
    static constexpr std::uint32_t kFirstCandidates = 8;
    // Where a reach measured again is the one the stream measured, the heap
    // takes the first kPagedFirst candidates (12 bytes each), the least one
    // left out is noted as always, and a page holds the ids of the next
    // kPage - 1 and of the one after them: the same candidates as
    // kFirstCandidates in 64 bytes a point instead of 96, the page's
    // reaches measured again once the least left out comes first. With 4 in
    // the heap and no pages, about a fifth of the points ran their first
    // search again at 882k x 3 (against 5% with 8), about 5% of the run.
    static constexpr std::uint32_t kPagedFirst = 4;
    static constexpr std::uint32_t kPage = kFirstCandidates - kPagedFirst;

    // For the n points of a run; `all`: the heaps take every candidate;
    // `paged`: pages take the candidates after the heap's first few.
    void start(std::size_t n, bool all, bool paged) {
        paged_ = paged && !all;
        most_ = all ? kNoRest : paged_ ? kPagedFirst : kFirstCandidates;
        rest_point_.assign(n, kNoRest);
        rest_reach_.assign(n, kInf<T>);
        first_taken_.assign(n, 0);
        if (paged_) page_.assign(n * kPage, kNoRest);
    }

    // p's first search took `taken` points of its stream.
    void took_first(std::uint64_t p, std::uint32_t taken) { first_taken_[p] = taken; }
    const std::uint32_t* first_taken_at(std::uint64_t p) const { return &first_taken_[p]; }

    // Appends to `found` the candidates of p's first search, left in `heap`,
    // that p's heap takes, in the heap's order; notes the least of the
    // others, and puts the next ones in p's page. Returns how many the heap
    // took.
    std::uint32_t take(std::uint64_t p, Heap& heap, std::vector<Entry>& found) {
        std::uint32_t taken = static_cast<std::uint32_t>(heap.size());
        if (taken > most_) {
            // The first most_ in order (ascending: a heap in the same
            // order), the least left out, and the page's.
            taken = most_;
            Nb c{};
            for (std::uint32_t k = 0; k < taken; ++k) {
                heap.pop(c);
                found.push_back(Entry::of(c));
            }
            heap.pop(c);
            rest_point_[p] = static_cast<std::uint32_t>(c.index);
            rest_reach_[p] = c.distance;
            if (paged_) {
                std::uint32_t* page = &page_[p * kPage];
                page[0] = kEmptyPage;
                for (std::uint32_t k = 0; k < kPage && heap.pop(c); ++k) page[k] = static_cast<std::uint32_t>(c.index);
            }
        } else {
            found.insert(found.end(), heap.entries().begin(), heap.entries().end());
        }
        return taken;
    }

    // Whether the candidates p's first search left out now come first in
    // p's heap.
    bool rest_first(std::uint64_t p, const Heap& heap) const {
        const std::uint32_t rest = rest_point_[p];
        if (rest == kNoRest) return false;
        return heap.empty() || !search::DistanceThenIndex{}(heap.top(), Nb{rest, rest_reach_[p]});
    }

    // Hands to push the next candidates p's first search found that the
    // heap did not take: the least left out and those of its page, their
    // reaches measured again (measure(q)), the page's last id becoming the
    // least left out; or else, running p's first search again with a
    // searcher of its own, those from the least one left out on (a search
    // from the start is the same walk every time), at most kFirstCandidates
    // of them (the heap grows by no more for a point that reads far into its
    // first search, as a few do), in no particular order, the least of the
    // others noted as before, to be found again once it comes first. Their
    // reaches: reach(q, distance).
    template <class ReachOf, class Measure, class Push>
    void find_rest(std::uint64_t p, const search::SearchIndex<T>& index, const search::SearchQuery<T>& query,
                   ReachOf&& reach, Measure&& measure, Push&& push) {
        const Nb rest{rest_point_[p], rest_reach_[p]};
        if (paged_ && page_[p * kPage] != kNoRest) {
            std::uint32_t* page = &page_[p * kPage];
            push(rest);
            for (std::uint32_t k = 0; k + 1 < kPage; ++k)
                if (page[k] != kNoRest && page[k] != kEmptyPage) push(Nb{page[k], measure(page[k])});
            const std::uint32_t next = page[kPage - 1];
            rest_point_[p] = next;
            rest_reach_[p] = next != kNoRest ? measure(next) : kInf<T>;
            std::fill(page, page + kPage, kNoRest);
            return;
        }
        std::vector<Nb> back;
        first_search_again(index, query, p, first_taken_[p], [&](const Nb& nb) {
            if (nb.index == p) return;
            const Nb c{nb.index, reach(nb.index, nb.distance)};
            if (search::DistanceThenIndex{}(c, rest)) return;
            back.push_back(c);
        });
        VN_CHECK(!back.empty(), "a first search ran again without the candidates it left out");
        rest_point_[p] = kNoRest;
        const std::size_t most = std::max(most_, kFirstCandidates);
        if (back.size() > most) {
            std::nth_element(back.begin(), back.begin() + most, back.end(), search::DistanceThenIndex{});
            rest_point_[p] = static_cast<std::uint32_t>(back[most].index);
            rest_reach_[p] = back[most].distance;
            back.resize(most);
        }
        for (const Nb& c : back) push(c);
    }

    // Lets go of the pages (most points' next candidates are read in the
    // first passes, if at all): a point whose page is left finds its
    // candidates from the least left out on again, by running its first
    // search again.
    void drop_pages() {
        page_ = decltype(page_)();
        paged_ = false;
    }

private:
    static constexpr std::uint32_t kNoRest = ~std::uint32_t{0};
    // The first id of a page that holds none (its point's first search
    // found one candidate more than the heap took).
    static constexpr std::uint32_t kEmptyPage = kNoRest - 1;
    std::uint32_t most_ = kFirstCandidates;
    bool paged_ = false;
    // Per point, the least candidate its first search found that its heap
    // did not take (kNoRest: it took them all, or they were found again),
    // and the number of points that search took; a point's page: the ids
    // of the kPage - 1 candidates after the least left out, ascending in the
    // heap's order, and of the one after those (kNoRest where there are
    // fewer; kNoRest first: no page), in working blocks: a large block's
    // pages go back to the system as soon as the pages are let go, for the
    // later passes to grow into.
    std::vector<std::uint32_t> rest_point_;
    std::vector<T> rest_reach_;
    std::vector<std::uint32_t> first_taken_;
    std::vector<std::uint32_t, api::BlockAllocator<std::uint32_t>> page_;
};

}  // namespace cluster::search_mst
