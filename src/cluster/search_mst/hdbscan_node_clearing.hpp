// Fast path: before the walks of HDBSCAN's kd limits
// (hdbscan_kd_limits.hpp) of the groups wholly in one component, the nodes
// wholly in one component from which no point outside it lies within the
// component's limit are cleared: one walk from a node's box settles all its
// points, whose own walks would find nothing (their floors rise to the
// limit). Included by boruvka.cpp only.
// Reference: KdLimits with no node cleared, every group's points walking.
// Forced by DOVARURI_SPANNING_KD_PASSES=uncleared, read at each call
// (node_clearing_forced_off).
// Differential test: tests/test_hdbscan.py,
// test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches (the "uncleared" row).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/search_mst/engine.hpp"
#include "search/outside_reach.hpp"

namespace cluster::search_mst {

// Whether DOVARURI_SPANNING_KD_PASSES=uncleared (read at each call) makes
// HDBSCAN's passes walk the kd-tree for every group's points, clearing no
// node wholly in one component first.
inline bool node_clearing_forced_off() { return api::settings::spanning_kd_passes() == "uncleared"; }

// Which nodes and points of a kd-tree's walks the limits of a pass clear.
template <class T, class Reach>
class NodeClearing {
public:
    using Walks = search::OutsideReach<T, Reach>;

    // Nodes of more positions than this are tested (leaves too), from at
    // least kClearSeeds nodes spread over the pool.
    static constexpr std::uint32_t kClearFrom = 4;
    static constexpr std::size_t kClearSeeds = 256;

    // Whether the nodes are cleared at all (DOVARURI_SPANNING_KD_PASSES,
    // read once a call).
    bool on() const noexcept { return on_; }

    // Before a pass's walks over `outside`: no node cleared.
    void start(const Walks& outside, std::size_t n) {
        node_cleared_.assign(outside.node_count(), 0);
        clear_.assign(n, 0);
    }

    // Whether the point at tree position m needs no walk.
    bool cleared(std::uint32_t m) const { return clear_[m] != 0; }

    // Marks (clear_, by tree position) the points of the nodes, wholly in
    // one component, from which no point outside it lies within the
    // component's limit (limit_of(r), OutsideReach::node_clear): their walks
    // would find nothing, and their floors (`floor`, by point) rise to that
    // limit. One walk from a node's
    // box settles all its points; a node not settled leaves the test to its
    // children, down to the leaves (an internal node's own point then walks
    // with its group). The nodes are taken from the top until there are
    // enough to spread over the pool.
    template <class LimitOf>
    Stop clear_nodes(const Walks& outside, LimitOf&& limit_of, std::vector<T>& floor) {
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
                            const T limit = limit_of(r);
                            if (outside.node_clear(v, r, limit, scratch)) {
                                node_cleared_[v] = 1;
                                for (std::uint32_t m = lo; m < hi; ++m) {
                                    clear_[m] = 1;
                                    const std::uint32_t p = outside.point_at(m);
                                    floor[p] = std::fmax(floor[p], limit);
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

private:
    // Per tree position, whether clear_nodes settled the point's walk; per
    // node, whether clear_nodes settled it in this pass.
    std::vector<char> clear_;
    std::vector<char> node_cleared_;
    bool on_ = !node_clearing_forced_off();
};

}  // namespace cluster::search_mst
