// DOVARURI_DBSCAN_GRID decides at each call whether DBSCAN over a kd-tree
// runs the grid of cells or the range queries: the grid's entry declines the
// call ("off") and DBSCAN's labels, the same either way, come from the range
// queries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/distance.hpp"
#include "api/view.hpp"
#include "cluster/dbscan/dbscan.hpp"
#include "cluster/dbscan/grid.hpp"
#include "harness.hpp"
#include "search/index.hpp"

namespace {

using Labels = std::vector<std::int64_t>;

template <class T>
void switch_decides_the_route() {
    // Two runs of three points 0.1 apart on the first axis: two clusters.
    const std::vector<T> rows{0, 0, T(0.1), 0, T(0.2), 0, 5, 0, T(5.1), 0, T(5.2), 0};
    const auto kind = api::DistanceKind::Euclidean;
    const auto view = api::View2D<T>::row_major(rows.data(), 6, 2);
    auto index = search::build_kd_tree<T>(view, kind).value();
    search::SearchContext<T> context(view, &api::shared_distance<T>(kind));
    const Labels want{0, 0, 0, 1, 1, 1};
    for (auto rule : {cluster::BorderRule::LowestCluster, cluster::BorderRule::NearestCore}) {
        auto by_grid = [&] { return cluster::grid::dbscan_by_cells<T>(index, 6, T(0.15), 2, rule); };
        auto labels = [&] { return cluster::dbscan<T>(index, context, T(0.15), 2, rule).value(); };
        harness::EnvSwitch grid("DOVARURI_DBSCAN_GRID", nullptr);
        auto served = by_grid();
        EXPECT(served.has_value() && served->value() == want);
        grid.set("off");
        EXPECT(!by_grid().has_value());
        EXPECT(labels() == want);
        // Any other value leaves the grid on; the switch is read at each call.
        grid.set("on");
        EXPECT(by_grid().has_value());
        grid.set("off");
        EXPECT(!by_grid().has_value());
    }
}

}  // namespace

TEST(dbscan_grid_switch_forces_the_range_queries) {
    switch_decides_the_route<float>();
    switch_decides_the_route<double>();
}
