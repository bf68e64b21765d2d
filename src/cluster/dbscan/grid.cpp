// Reference: cluster/dbscan/dbscan.cpp, Run::labels (DBSCAN by range queries of the index), same labels.
// Forced by: DOVARURI_DBSCAN_GRID=off (read at each call) sends every call to the range queries;
// DOVARURI_DBSCAN_GRID=slots keeps the components by slots even where they could be kept by cells;
// DOVARURI_DBSCAN_GRID=banded sorts the points into their cells in two passes at every size.
// Differential test: tests/test_dbscan_grid.py; the switch itself: tests/native/dbscan_test.cpp.
//
// DBSCAN over a kd-tree of low-dimensional data by a grid of cells: the
// finite points are put in cells a little narrower than eps / sqrt(d), whose
// boxes settle the core test and the union of dense cells without range
// queries, so the cost follows the number of cells rather than the number
// of neighbour pairs. CellRun::run lists the passes in order; each part
// lives in a file of its own, which opens with what it decides and why
// that is exact:
//   grid_cells.hpp    the cells, their slots and boxes, and the bounds the
//                     boxes give (why a box decides exactly)
//   grid_layout.hpp   the layout: bounding box, cell keys, the bucket sort
//                     of the points into cells (one scatter or two)
//   grid_window.hpp   the window of cells around a cell (why it holds every
//                     neighbour) and the lane walk that lists them
//   grid_forests.hpp  the core test, the union forest of cells or slots, and
//                     the labels
// Every pass runs on the pool over pieces of the points or cells, and
// nothing a pass decides depends on how the work was cut, so the labels are
// the same at every pool size. Every pass asks for an interruption every
// few thousand items, and the work of a cell every few ten thousand tests.
#include "cluster/dbscan/grid.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/settings.hpp"
#include "cluster/dbscan/grid_forests.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"

namespace cluster::grid {

namespace {

// The grid run of D columns.
template <class T, class M, std::size_t D>
class CellRun : public CellForests<T, M, D> {
    using Base = CellForests<T, M, D>;
    using Labels = api::Result<std::vector<std::int64_t>>;

public:
    using Base::Base;

    // The labels in the labelling of `rule`; nullopt when the grid does not
    // serve the data.
    std::optional<Labels> run(BorderRule rule) {
        if (!this->size_window()) return std::nullopt;
        // The labels, all -1 at first, are written by one thread beside the
        // layout (isolated, so that a thread waiting inside it does not take
        // that fill): a lone thread touching the pages of n labels is one of
        // the longest serial steps otherwise.
        std::vector<std::int64_t> out;
        Layout laid = Layout::NotServed;
        api::parallel::side_by_side([&] { out.assign(this->n_, -1); },
                                    [&] { api::parallel::isolated([&] { laid = this->layout(); }); });
        if (laid == Layout::Stopped) return Labels(api::Error::interrupted());
        if (laid == Layout::NotServed) return std::nullopt;
        if (auto e = this->link_cells()) return Labels(std::move(*e));
        if (auto e = this->core_test()) return Labels(std::move(*e));
        auto forest = this->forest();
        if (!forest) return Labels(api::Error::interrupted());
        if (auto e = this->join(*forest)) return Labels(std::move(*e));
        if (auto e = this->labels(*forest, rule == BorderRule::NearestCore, out)) return Labels(std::move(*e));
        if (auto e = api::interruption()) return Labels(std::move(*e));
        return Labels(std::move(out));
    }
};

}  // namespace

// The grid serves the kd-tree over data with at most three columns with a
// positive finite eps and min_points >= 1 (a point with a non-finite
// coordinate then lists nothing, not even itself, and is noise), unless
// DOVARURI_DBSCAN_GRID is "off".
template <class T>
std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells(const search::SearchIndex<T>& index,
                                                                      std::size_t n, T eps,
                                                                      std::uint64_t min_points, BorderRule rule) {
    if (index.kind != search::IndexKind::KdTree) return std::nullopt;
    const api::View2D<T> rows = *search::own_rows(index);
    if (rows.rows != n || rows.cols == 0 || rows.cols > kMaxDims || min_points == 0 || !(eps > T(0)) ||
        !std::isfinite(eps))
        return std::nullopt;
    if (api::settings::dbscan_grid() == "off") return std::nullopt;
    return search::with_kd_metric<T>(index.distance, [&](auto metric) {
        using M = decltype(metric);
        switch (rows.cols) {
            case 1: return CellRun<T, M, 1>(rows, eps, min_points).run(rule);
            case 2: return CellRun<T, M, 2>(rows, eps, min_points).run(rule);
            default: return CellRun<T, M, 3>(rows, eps, min_points).run(rule);
        }
    });
}

template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<float>(const search::SearchIndex<float>&,
                                                                                      std::size_t, float,
                                                                                      std::uint64_t, BorderRule);
template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<double>(
    const search::SearchIndex<double>&, std::size_t, double, std::uint64_t, BorderRule);

}  // namespace cluster::grid
