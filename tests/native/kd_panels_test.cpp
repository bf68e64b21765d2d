// The panel sums of a kd-tree's rows (kd_panels.hpp) against the walks'
// one-point values (detail::kd_partial), bit for bit, on every tier: squared
// and absolute terms, both precisions, column counts around the eight-lane
// sum's blocks, every window of panels, and rows whose terms overflow,
// underflow, are -0 or NaN; the lanes a limit lets through against the
// scalar test.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "harness.hpp"
#include "search/kd_panels.hpp"
#include "search/kdtree.hpp"
#include "tiers.hpp"

namespace {

// n rows of d columns: normal values, with some rows of extreme values
// (beyond the square root of the largest value, tiny, -0) and, when
// `with_nan`, a NaN here and there.
template <class T>
std::vector<T> rows_of(std::size_t n, std::size_t d, unsigned seed, bool with_nan) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    const T huge = std::sqrt(std::numeric_limits<T>::max()) * T(4);
    const T tiny = std::numeric_limits<T>::denorm_min() * T(3);
    std::vector<T> x(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            T v = static_cast<T>(normal(g));
            switch ((i * 7 + j * 3) % 11) {
                case 0: v = i % 2 == 0 ? huge : -huge; break;
                case 1: v = tiny * static_cast<T>(i % 5); break;
                case 2: v = T(-0.0); break;
                case 3:
                    if (with_nan) v = std::numeric_limits<T>::quiet_NaN();
                    break;
                default: break;
            }
            x[i * d + j] = v;
        }
    return x;
}

// Whether a and b are the same value bit for bit (any NaN equals any NaN).
template <class T>
bool same_value(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T, class M>
void compare(std::size_t n, std::size_t d, bool with_nan) {
    constexpr bool absolute = std::is_same_v<M, search::KdManhattan<T>>;
    constexpr std::size_t lanes = search::kPanelLanes<T>;
    const auto x = rows_of<T>(n, d, static_cast<unsigned>(n * 13 + d), with_nan);
    // Only the tree's copy of the rows in position order matters here.
    const auto view = api::View2D<T>::row_major(x.data(), n, d);
    const auto tree = search::kd_tree_build(view, api::DistanceKind::Euclidean).value();
    const auto panels = search::kd_panels_build(tree);
    const std::size_t panel_count = (n + lanes - 1) / lanes;
    std::vector<T> queries(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 5) * d));
    const T limits[] = {std::numeric_limits<T>::infinity(), T(0), T(2) * static_cast<T>(d),
                        std::numeric_limits<T>::quiet_NaN()};
    tiers::for_each_tier([&] {
        const auto sums_of = search::kd_panel_sums<T, absolute>();
        std::vector<T> sums(64);
        bool same = true;
        for (std::size_t qi = 0; qi * d < queries.size(); ++qi) {
            const T* q = queries.data() + qi * d;
            for (std::size_t first = 0; first < panel_count; ++first)
                for (std::size_t groups = 1; groups * lanes <= 64 && first + groups <= panel_count; ++groups)
                    for (const T limit : limits) {
                        const std::uint64_t within = sums_of(q, panels, first, groups, limit, sums.data());
                        for (std::size_t i = 0; i < groups * lanes && first * lanes + i < n; ++i) {
                            const T want = search::detail::kd_partial<T, M>(q, tree.row_at_position(first * lanes + i), d);
                            const bool bit = (within >> i) & 1;
                            if (!same_value(sums[i], want) || bit != !(sums[i] > limit)) same = false;
                        }
                    }
        }
        if (!same)
            std::fprintf(stderr, "panel sums differ: %zu x %zu, %s, %s, tier %d\n", n, d, absolute ? "absolute" : "squared",
                         sizeof(T) == 4 ? "f32" : "f64", static_cast<int>(math::cpu::tier()));
        EXPECT(same);
    });
}

}  // namespace

TEST(kd_panel_sums_equal_the_one_point_sums) {
    for (std::size_t d : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24})
        for (std::size_t n : {1, 7, 37})
            for (bool with_nan : {false, true}) {
                compare<double, search::KdEuclidean<double>>(n, d, with_nan);
                compare<float, search::KdEuclidean<float>>(n, d, with_nan);
                compare<double, search::KdManhattan<double>>(n, d, with_nan);
                compare<float, search::KdManhattan<float>>(n, d, with_nan);
            }
}
