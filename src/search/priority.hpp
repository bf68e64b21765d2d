// Priority searchers: resumable best-first neighbour streams over a
// vantage-point or cover-tree index, one query point at a time, with a
// window [min_distance, max_distance] the caller can narrow as it learns,
// and filters that hide points (or, for the vantage-point tree, whole
// subtrees) from the stream.
//
// The cover-tree stream yields points in ascending distance. The
// vantage-point stream reports each node's vantage point when the node is
// expanded, so points come in the order of their nodes' bounds: a caller
// that wants the nearest point keeps asking until lower_bound() is not below
// the best distance seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "api/result.hpp"
#include "search/index.hpp"

namespace search {

// Implemented by callers; `context` is an opaque value the caller passes
// along with the filter.
class SearchFilter {
public:
    virtual ~SearchFilter() = default;
    // `ids` are the point ids of a whole vantage-point-tree node (its vantage
    // point and everything below it); true drops them all. Only the
    // vantage-point searcher asks.
    virtual bool skip_node(const void* context, std::span<const std::uint32_t> ids) const = 0;
    // True: the point is not reported; the search goes on past it.
    virtual bool skip_point(const void* context, std::uint64_t point) const = 0;
    // `node` is a cover-tree node id; true drops the node's whole subtree
    // before it is measured. Only the cover-tree searcher asks, and only a
    // filter that answers it changes what the searcher measures: the points
    // it reports are those skip_point lets through, in the same order, but
    // lower_bound() no longer counts the dropped subtrees.
    virtual bool skip_subtree(const void* /*context*/, std::uint32_t /*node*/) const { return false; }
    // Whether skip_subtree can ever answer true (the searcher then asks it).
    virtual bool drops_subtrees() const { return false; }
    // Whether lower_bound() must read what it would if no subtree were
    // dropped: the cover-tree searcher then keeps the dropped subtrees aside
    // and advances them only as far as that bound needs. Only for a filter
    // that drops subtrees, in searches with no upper limit (max_distance
    // +inf, no shrink_radius, no unfiltered call after a filtered one) over a
    // tree where cover_subtree_drops_keep_order holds.
    virtual bool exact_lower_bound() const { return false; }
};

template <class T>
class PrioritySearcher {
public:
    virtual ~PrioritySearcher() = default;
    // A new search for a new query: window [0, +inf].
    virtual void restart() = 0;
    virtual void restart_bounded(T max_distance, T min_distance) = 0;
    // The next point within the window, or nothing when the stream is
    // exhausted. Every call of one search passes the same query.
    virtual std::optional<Neighbor<T>> next_neighbor(const SearchQuery<T>& query) = 0;
    virtual std::optional<Neighbor<T>> next_neighbor_filtered(const SearchQuery<T>& query, const void* context,
                                                              const SearchFilter& filter) = 0;
    // How close any point not yet reported can still be.
    virtual T lower_bound() const = 0;
    // Lowers max_distance and drops the pending work beyond it. Not on a
    // paused search.
    virtual void shrink_radius(T max_distance) = 0;
    // Lets go of the memory the search holds between calls, for callers that
    // keep a searcher for each of many points: the next next_neighbor* call
    // first runs the search again up to where it stood (measuring its
    // distances anew) and goes on from there, so that the search reports the
    // same points with the same lower bounds; lower_bound() reads the same
    // meanwhile. With `in_order` (an index and data where
    // cover_subtree_drops_keep_order holds) the run again passes over the
    // points and subtrees that lie wholly below the last point handed out.
    // A searcher that cannot run its search again to the same state keeps
    // it: the vantage-point searcher (its walk follows the filters), and a
    // cover-tree search that dropped subtrees without setting them aside,
    // lowered its upper limit, or handed out a point at distance 0 from a
    // stream with subtrees set aside.
    virtual void pause(bool /*in_order*/) {}
    // Lets go of the spare room of the search's pending work, for callers
    // that keep a few searchers for long and search with them seldom (the
    // next search grows it again).
    virtual void trim() {}
};

// A searcher over a vantage-point or cover-tree index (with or without a
// cache) that measures with the query context's distance. The index must
// outlive the searcher. A kd-tree fails "KdTree does not support arbitrary
// distance metrics for priority search; use VPTree or CoverTree", a linear
// scan "LinearScan SearchIndex has no priority searcher; use VPTree or
// CoverTree" (failed internal assertions).
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const SearchIndex<T>& index);

// The same with the Euclidean distance (the square root of the eight-lane
// squared Euclidean sum), whatever the context's distance; the context needs
// only the data rows.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const SearchIndex<T>& index);

// Whether a search over `index` may drop whole cover-tree subtrees of
// points its filter hides (SearchFilter::skip_subtree) and still report the
// same points in the same order: with `aside`, setting them aside
// (SearchFilter::exact_lower_bound), so that its lower bound reads as well
// what it would without drops; without, in a complete search (one whose
// answer is certain only at its end). Equal distances could only be
// reordered by a pending bound equal to a distance, and a loosened bound
// lies strictly below every distance in its subtree unless it is 0 (a
// subtree of exact duplicates of the query, which the tree keeps under one
// node) or not finite: so a cover tree over data whose finite coordinates
// cannot make a distance overflow, under a distance the kd-tree also serves
// or chebyshev (the largest of the coordinates' differences, each rounded
// once, lies within a relative rounding unit of the exact distance, as
// close as the kd-tree's sums do). A coordinate of +-inf puts its row at
// +inf (or NaN, never reported) from the rows finite there; a bound from
// such a distance is NaN and takes the bound of the enclosing subtree, so
// every bound stays finite, below every distance of +inf. Without `aside` the tree must also keep out no row
// its streams measure (under chebyshev, a row with a NaN): such rows are
// handed out by comparing them with the tree stream's lower bound, which
// then no longer counts the dropped subtrees, and one could come before a
// point of the tree at the same distance instead of after it.
template <class T>
bool cover_subtree_drops_keep_order(const SearchIndex<T>& index, const SearchContext<T>& context, bool aside = true);

// The buffered searches keep up to min(slack, n - 1) candidates of each of n
// streams at once, `entry_size` bytes each. MemoryError before any search when
// they need more than the machine's memory (a huge slack keeps every
// candidate of every stream: n^2 entries).
api::Status check_stream_buffers(std::size_t n, std::uint64_t slack, std::size_t entry_size);

}  // namespace search
