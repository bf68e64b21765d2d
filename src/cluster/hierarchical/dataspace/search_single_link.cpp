/*
 * Runs a chosen spanning-tree construction over the index and turns the edges it yields into a
 * merge history. The public functions differ in the construction they pick and the arguments they
 * check first; all then go through single_link, which replays the edges only if the engine
 * succeeded. Nothing is kept between calls.
 */
#include "cluster/hierarchical/dataspace/search_single_link.hpp"

#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// Construction `kind` of the engine over plain distances, replayed into a
// merge history.
template <class T>
api::Result<MergeHistory<T>> single_link(search_mst::Construction kind, const search::SearchIndex<T>& index,
                                         const search::SearchContext<T>& context, std::uint64_t slack = 1) {
    // The reach and rules types are fixed at compile time while the construction is a run-time
    // argument, so the entry points share one engine call per value type.
    auto tree = search_mst::spanning_edges<T, search_mst::PlainReach<T>, search_mst::SingleLinkRules>(
        kind, index, context, {}, slack);
    if (!tree) return std::move(tree).error();
    // The point count comes from the rows, not the edges: 5 rows with 2 edges that close no cycle
    // still give 4 merges, the last 2 at +inf.
    return edges_to_merge_history(std::move(tree->edges), context.data.rows);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> boruvka_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    return single_link(search_mst::Construction::Boruvka, index, context);
}

template <math::Float T>
api::Result<MergeHistory<T>> heap_of_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    return single_link(search_mst::Construction::HeapOfSearchers, index, context);
}

template <math::Float T>
api::Result<MergeHistory<T>> restarting_search_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    return single_link(search_mst::Construction::Restarting, index, context);
}

template <math::Float T>
api::Result<MergeHistory<T>> buffered_search_single_link(const search::SearchIndex<T>& index,
                                                         const search::SearchContext<T>& context,
                                                         std::uint64_t slack) {
    VN_CHECK(context.data.rows > 0, "number of points must be positive");
    VN_CHECK(slack > 0, "slack must be positive");
    // Placed after the two checks above, so the size test gets a positive row count and slack; its
    // error is returned before any search starts.
    if (auto fits = search::check_stream_buffers(context.data.rows, slack, sizeof(search::Neighbor<T>)); !fits)
        return std::move(fits).error();
    return single_link(search_mst::Construction::Buffered, index, context, slack);
}

template <math::Float T>
api::Result<MergeHistory<T>> lazy_buffered_search_single_link(const search::SearchIndex<T>& index,
                                                              const search::SearchContext<T>& context,
                                                              std::uint64_t slack) {
    // The row count is tested first, so empty data with zero slack reports the number of points.
    VN_CHECK(context.data.rows > 0, "number of points must be positive");
    VN_CHECK(slack > 0, "slack must be positive");
    return single_link(search_mst::Construction::LazyBuffered, index, context, slack);
}

// The templates are defined in this source file, so callers link against these instantiations. A
// new entry point needs its own entry in the macro, and a new value type its own use of it.
#define VN_SEARCH_SINGLE_LINK(T)                                                                            \
    template api::Result<MergeHistory<T>> boruvka_searchers_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> heap_of_searchers_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> restarting_search_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> buffered_search_single_link<T>(                                   \
        const search::SearchIndex<T>&, const search::SearchContext<T>&, std::uint64_t);                      \
    template api::Result<MergeHistory<T>> lazy_buffered_search_single_link<T>(                              \
        const search::SearchIndex<T>&, const search::SearchContext<T>&, std::uint64_t);
VN_SEARCH_SINGLE_LINK(float)
VN_SEARCH_SINGLE_LINK(double)
#undef VN_SEARCH_SINGLE_LINK

}  // namespace cluster::hierarchical
