// The search-driven constructions: minimum spanning trees of the mutual
// reachability graph grown from best-first neighbour streams of a
// vantage-point or cover-tree index, without a distance matrix, by the
// search-driven spanning-tree engine.
//
// A pair at a NaN distance is never within reach (the streams never report
// it; its mutual reachability is +inf), so that every candidate compares and
// every loop ends. Components that no candidate joins are joined at +inf at
// the end, so that every hierarchy has n - 1 merges.
#include <limits>

#include "api/parallel.hpp"
#include "cluster/hdbscan/common.hpp"
#include "search/neighbors.hpp"

namespace cluster::hdbscan {

namespace {

search_mst::Construction construction_of(SearchConstruction kind) {
    switch (kind) {
        case SearchConstruction::Buffered: return search_mst::Construction::Buffered;
        case SearchConstruction::LazyBuffered: return search_mst::Construction::LazyBuffered;
        case SearchConstruction::Boruvka: return search_mst::Construction::Boruvka;
        case SearchConstruction::HeapOfSearchers: return search_mst::Construction::HeapOfSearchers;
        case SearchConstruction::Restarting: return search_mst::Construction::Restarting;
    }
    api::fail_check("internal error: entered unreachable code: unknown construction", __FILE__, __LINE__);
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
    if (kind == SearchConstruction::Buffered || kind == SearchConstruction::LazyBuffered) {
        if (auto fits = search::check_stream_buffers(n, slack, sizeof(search::Neighbor<T>)); !fits)
            return std::move(fits).error();
    }
    // The whole construction runs as one piece of the pool's work: its
    // loops on the pool (over a hundred in a Boruvka call) then start from
    // inside it, instead of each being handed over from the calling thread
    // and waited for.
    return api::parallel::in_current_pool([&]() -> api::Result<HdbscanHierarchy<T>> {
        // The Boruvka passes walk a kd-tree over the same rows, and the
        // points each core distance's search found settle many of their
        // walks: the searches leave both to them.
        search_mst::CoreSearch<T> core_search;
        search_mst::CoreSearch<T>* core_lists = kind == SearchConstruction::Boruvka ? &core_search : nullptr;
        auto core = core_distances_knn(index, context, min_points, core_lists);
        if (!core) return std::move(core).error();
        const bool searcher_for_one =
            kind == SearchConstruction::HeapOfSearchers || kind == SearchConstruction::Restarting;
        if (n == 1 && !searcher_for_one) {
            // One point has no edge to find, but the index must still be one
            // the construction can stream from, as for more points.
            (void)search::priority_searcher(index);
            return HdbscanHierarchy<T>{MergeHistory<T>::with_capacity(0), std::move(*core)};
        }
        auto tree = search_mst::spanning_edges<T, search_mst::MutualReach<T>, search_mst::HdbscanRules>(
            construction_of(kind), index, context, *core, slack, core_lists);
        if (!tree) return std::move(tree).error();
        // Whatever no candidate joined joins at +inf (the rows that never
        // join among them).
        tree->apart = 0;
        for (std::uint64_t p = 1; p < n && !tree->complete(); ++p)
            tree->join(0, p, std::numeric_limits<T>::infinity());
        auto history = edges_to_merge_history(std::move(tree->edges), n);
        return HdbscanHierarchy<T>{std::move(history), std::move(*core)};
    });
}

#define VN_HDBSCAN_SEARCH(T)                                                                                  \
    template api::Result<HdbscanHierarchy<T>> search_hdbscan<T>(SearchConstruction, const search::SearchIndex<T>&, \
                                                                const search::SearchContext<T>&, std::uint64_t,   \
                                                                std::uint64_t);
VN_HDBSCAN_SEARCH(float)
VN_HDBSCAN_SEARCH(double)
#undef VN_HDBSCAN_SEARCH

}  // namespace cluster::hdbscan
