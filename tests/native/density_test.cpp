// The Xi extraction on hand-made reachability plots, which no OPTICS run
// from Python produces exactly.
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/optics.hpp"
#include "harness.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A result whose ordering is the identity and whose predecessors are given.
cluster::OpticsResult<double> plot(std::vector<double> reach, std::vector<std::int64_t> pred) {
    cluster::OpticsResult<double> r;
    for (std::uint64_t i = 0; i < reach.size(); ++i) r.ordering.push_back(i);
    r.reachability = std::move(reach);
    r.predecessor = std::move(pred);
    r.core_distance.assign(r.ordering.size(), 0.0);
    r.labels.assign(r.ordering.size(), -1);
    return r;
}

}  // namespace

TEST(xi_worked_example) {
    // Steep-down areas start at 0 and 3; the candidates (0, 2), (3, 5) and
    // (0, 5): the enclosing interval claims nothing new and uses no label.
    auto r = plot({kInf, 1, 1, 5, 1, 1}, {-1, 0, 1, 2, 3, 4});
    EXPECT((cluster::extract_xi(r, 0.5, 2) == std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
    // min_points beyond the plot: no candidate is long enough.
    EXPECT((cluster::extract_xi(r, 0.5, 7) == std::vector<std::int64_t>(6, -1)));
}

TEST(xi_nested_intervals_and_leftovers) {
    // Two pockets inside one valley: the pockets (1..4) and (5..8) take
    // labels 0 and 1, the valley (0..10) labels only its leftover points.
    auto r = plot({kInf, 9, 4, 1, 1, 4, 1, 1, 4, 9, 9}, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT((cluster::extract_xi(r, 0.5, 2) == std::vector<std::int64_t>{2, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2}));
}

TEST(xi_degenerate_plots_and_checks) {
    auto flat = plot({kInf, kInf, kInf}, {-1, -1, -1});
    EXPECT((cluster::extract_xi(flat, 0.1, 1) == std::vector<std::int64_t>(3, -1)));
    EXPECT(cluster::extract_xi(plot({}, {}), 0.1, 2).empty());
    EXPECT_CHECK_FAILS(cluster::extract_xi(plot({}, {}), 0.0, 2), "xi must be in (0, 1)");
    EXPECT_CHECK_FAILS(cluster::extract_xi(flat, 1.0, 2), "xi must be in (0, 1)");
    EXPECT_CHECK_FAILS(cluster::extract_xi(flat, std::numeric_limits<double>::quiet_NaN(), 2), "xi must be in (0, 1)");
    EXPECT_CHECK_FAILS(cluster::extract_xi(flat, 0.5, 0), "min_points must be greater than 0");
}
