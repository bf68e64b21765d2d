// The choice of a search-driven spanning-tree construction; each one is in
// a file of its own over the shared state of engine.hpp.
#include "cluster/search_mst/search_mst.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "api/allocation.hpp"

#include "cluster/search_mst/engine.hpp"

namespace cluster::search_mst {

namespace {

// Rows copied a task of the pool.
constexpr std::size_t kRowsPerCopyTask = 16384;

// The rows of vantage-point tree `tree` in the order of its positions (see
// SearchContext::vp_rows).
template <class T>
std::vector<T> rows_in_tree_order(const search::VpTree<T>& tree, const api::View2D<T>& data) {
    const std::size_t d = data.cols;
    std::vector<T> rows(api::require_buffer<T>(tree.size(), d));
    api::parallel::for_each_piece(tree.size(), kRowsPerCopyTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const T* row = data.row_start(tree.indices[k]);
            std::copy(row, row + d, rows.data() + k * d);
        }
    });
    return rows;
}

}  // namespace

template <class T, class Reach, class Rules>
api::Result<Components<T>> spanning_edges(Construction kind, const search::SearchIndex<T>& index,
                                          const search::SearchContext<T>& context, std::span<const T> core,
                                          std::uint64_t slack, CoreSearch<T>* core_lists) {
    const Inputs<T> in{index, context, core, core_lists};
    // The constructions walk a vantage-point tree's streams from their first
    // step, so its nodes are built here, before their loops, on the whole
    // pool (single link's Boruvka builds them itself where its kd passes do
    // not serve). A kd-tree has no streams: the first searcher refuses it.
    if (index.kind == search::IndexKind::VPTree &&
        (kind != Construction::Boruvka || !std::is_same_v<Rules, SingleLinkRules>)) {
        if (auto made = search::nodes_for_searches(index, context.data.rows); !made) return std::move(made).error();
    }
    // HDBSCAN's Boruvka passes walk the tree's streams from every point, and
    // most of what a walk reads is the rows of the nodes it passes: read from
    // a copy in the tree's order, a subtree's rows lie together.
    if (index.kind == search::IndexKind::VPTree && kind == Construction::Boruvka &&
        std::is_same_v<Rules, HdbscanRules> && context.data.cols > 0) {
        const search::VpTree<T>& tree = search::searched_vp(index);
        std::vector<T> rows = rows_in_tree_order(tree, context.data);
        search::SearchContext<T> ordered = context;
        ordered.vp_rows = rows.data();
        return boruvka_tree<T, Reach, Rules>(Inputs<T>{index, ordered, core, core_lists});
    }
    switch (kind) {
        case Construction::Boruvka: return boruvka_tree<T, Reach, Rules>(in);
        case Construction::HeapOfSearchers: return heap_of_searchers_tree<T, Reach, Rules>(in);
        case Construction::Restarting: return restarting_tree<T, Reach, Rules>(in);
        case Construction::Buffered: return buffered_tree<T, Reach, Rules>(in, slack);
        case Construction::LazyBuffered: return lazy_buffered_tree<T, Reach, Rules>(in, slack);
    }
    api::fail_check("internal error: entered unreachable code: unknown construction", __FILE__, __LINE__);
}

#define VN_SEARCH_MST(T)                                                                                      \
    template api::Result<Components<T>> spanning_edges<T, PlainReach<T>, SingleLinkRules>(                    \
        Construction, const search::SearchIndex<T>&, const search::SearchContext<T>&, std::span<const T>,     \
        std::uint64_t, CoreSearch<T>*);                                                                       \
    template api::Result<Components<T>> spanning_edges<T, MutualReach<T>, HdbscanRules>(                      \
        Construction, const search::SearchIndex<T>&, const search::SearchContext<T>&, std::span<const T>,     \
        std::uint64_t, CoreSearch<T>*);
VN_SEARCH_MST(float)
VN_SEARCH_MST(double)
#undef VN_SEARCH_MST

}  // namespace cluster::search_mst
