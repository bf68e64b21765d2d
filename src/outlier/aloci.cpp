// Approximate LOCI: counts of points in the cells of g grids over the
// bounding cube of the data (grid 0 unshifted, the others shifted at random
// and wrapped), in place of range queries. Trees are built and walked with
// explicit stacks.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "api/interrupt.hpp"
#include "math/chacha.hpp"
#include "outlier/angle.hpp"

namespace outlier {

namespace {

using std::size_t;
using u128 = unsigned __int128;

// 2^level is infinite from level 1024 on: every bit is 0 there, so no cell
// at level 1023 or deeper is cut.
constexpr std::int64_t kDeepestCutLevel = 1022;

struct Cell {
    size_t centre = 0;  // offset of the d centre values
    std::vector<size_t> children;
    bool has_children = false;
    std::uint64_t mask = 0;
    std::uint64_t count = 0;
    std::int64_t level = 0;
};

struct Grid {
    std::vector<double> shift, m, e;
    std::vector<Cell> cells;  // cells[0] is the root
    std::vector<double> centres;
};

double frac(double z) { return z - std::floor(z); }

// The level-l bit of value y in dimension j: the upper half of the parent's
// interval (the midpoint and the interval's start belong to the lower half).
bool upper_bit(const Grid& grid, size_t j, double y, std::int64_t level) {
    const double w = y + grid.shift[j] - grid.m[j];
    return frac(std::ldexp(1.0, static_cast<int>(level)) * w / grid.e[j]) > 0.5;
}

std::uint64_t mask_of(const Grid& grid, const double* y, size_t d, std::int64_t level) {
    std::uint64_t mask = 0;
    for (size_t j = 0; j < d; ++j)
        if (upper_bit(grid, j, y[j], level)) mask |= std::uint64_t{1} << j;
    return mask;
}

double euclidean(const double* a, const double* b, size_t d) {
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(s);
}

class TreeBuilder {
public:
    TreeBuilder(Grid& grid, const std::vector<double>& rows, size_t d, std::uint64_t nmin)
        : grid_(grid), rows_(rows), d_(d), nmin_(nmin) {}

    void build(const std::vector<double>& lo, const std::vector<double>& hi, size_t n) {
        std::vector<size_t> idx(n);
        for (size_t i = 0; i < n; ++i) idx[i] = i;
        idx_ = std::move(idx);
        Cell root;
        root.centre = add_centre(lo, hi);
        root.count = n;
        root.level = -1;
        root.has_children = true;
        grid_.cells.push_back(std::move(root));
        std::vector<Task> stack;
        stack.push_back({0, n, 0, 0, 0, lo, hi, 0});
        while (!stack.empty()) {
            Task t = std::move(stack.back());
            stack.pop_back();
            run(t, stack);
        }
    }

private:
    // One call of the recursive form: the cells of level `level` in the box
    // lo..hi holding idx[a, b), dimension j about to be cut; they are added
    // to the parent's children.
    struct Task {
        size_t a, b, j;
        std::int64_t level;
        std::uint64_t mask;
        std::vector<double> lo, hi;
        size_t parent;
    };

    const double* row(size_t i) const { return rows_.data() + i * d_; }

    size_t add_centre(const std::vector<double>& lo, const std::vector<double>& hi) {
        const size_t at = grid_.centres.size();
        for (size_t j = 0; j < d_; ++j) {
            // The middle of the box is a frame position; the points it holds
            // lie the shift below it, wrapped into the cube.
            double c = (lo[j] * 0.5 + hi[j] * 0.5) - grid_.shift[j];
            if (c < grid_.m[j]) c += grid_.e[j];
            grid_.centres.push_back(c);
        }
        return at;
    }

    void add_cell(size_t parent, Cell&& cell) {
        grid_.cells.push_back(std::move(cell));
        grid_.cells[parent].children.push_back(grid_.cells.size() - 1);
    }

    bool coincident(size_t a, size_t b) const {
        const double* first = row(idx_[a]);
        for (size_t p = a + 1; p < b; ++p) {
            const double* x = row(idx_[p]);
            for (size_t j = 0; j < d_; ++j)
                if (!(std::fabs(x[j] - first[j]) <= 1e-15)) return false;
        }
        return true;
    }

    // All points at the same place of the frame in every dimension (NaN
    // equal to NaN): no level separates them.
    bool same_frame_place(size_t a, size_t b) const {
        auto place = [&](size_t i, size_t j) {
            const double q = frac((row(i)[j] + grid_.shift[j] - grid_.m[j]) / grid_.e[j]);
            return std::isnan(q) ? std::numeric_limits<std::uint64_t>::max() : std::bit_cast<std::uint64_t>(q);
        };
        for (size_t j = 0; j < d_; ++j) {
            const auto first = place(idx_[a], j);
            for (size_t p = a + 1; p < b; ++p)
                if (place(idx_[p], j) != first) return false;
        }
        return true;
    }

    void run(Task& t, std::vector<Task>& stack) {
        if (t.j == 0 && t.a < t.b && coincident(t.a, t.b)) {
            Cell cell;
            cell.centre = add_centre(t.lo, t.hi);
            cell.count = t.b - t.a;
            cell.level = t.level;
            add_cell(t.parent, std::move(cell));
            return;
        }
        if (t.j < d_) {
            if (t.a >= t.b) return;
            const size_t j = t.j;
            size_t i = t.a, r = t.b - 1;
            auto lower = [&](size_t p) { return !upper_bit(grid_, j, row(idx_[p])[j], t.level); };
            while (i <= r) {
                if (lower(i)) {
                    ++i;
                } else if (lower(r)) {
                    std::swap(idx_[i], idx_[r]);
                    ++i;
                    if (r == 0) break;
                    --r;
                } else {
                    if (r == 0) break;
                    --r;
                }
            }
            const size_t split = i;
            const double mid = t.lo[j] * 0.5 + t.hi[j] * 0.5;
            // Upper part pushed first so that the lower part is built first.
            if (split < t.b) {
                Task up{split, t.b, j + 1, t.level, t.mask | (std::uint64_t{1} << j), t.lo, t.hi, t.parent};
                up.lo[j] = mid;
                stack.push_back(std::move(up));
            }
            if (t.a < split) {
                Task down{t.a, split, j + 1, t.level, t.mask, std::move(t.lo), std::move(t.hi), t.parent};
                down.hi[j] = mid;
                stack.push_back(std::move(down));
            }
            return;
        }
        Cell cell;
        cell.centre = add_centre(t.lo, t.hi);
        cell.count = t.b - t.a;
        cell.mask = t.mask;
        cell.level = t.level;
        bool cut = cell.count > nmin_;
        // A group that no deeper level can separate stays a leaf (unless
        // its points coincide, which the next level records as one cell).
        if (cut && !coincident(t.a, t.b) && (t.level >= kDeepestCutLevel || same_frame_place(t.a, t.b))) cut = false;
        cell.has_children = cut;
        add_cell(t.parent, std::move(cell));
        if (cut) {
            const size_t self = grid_.cells.size() - 1;
            stack.push_back({t.a, t.b, 0, t.level + 1, 0, std::move(t.lo), std::move(t.hi), self});
        }
    }

    Grid& grid_;
    const std::vector<double>& rows_;
    size_t d_;
    std::uint64_t nmin_;
    std::vector<size_t> idx_;
};

size_t descend(const Grid& grid, const double* y, size_t d, std::int64_t target) {
    size_t at = 0;
    while (grid.cells[at].level < target) {
        const Cell& cell = grid.cells[at];
        if (!cell.has_children) break;
        const std::uint64_t mask = mask_of(grid, y, d, cell.level + 1);
        size_t next = at;
        for (size_t c : cell.children)
            if (grid.cells[c].mask == mask) {
                next = c;
                break;
            }
        if (next == at) break;
        at = next;
    }
    return at;
}

// The sum of count^power over the cells `depth` levels below the cell (a
// leaf above that depth counts itself).
u128 count_power_sum(const Grid& grid, size_t cell, std::int64_t depth, int power) {
    u128 sum = 0;
    std::vector<std::pair<size_t, std::int64_t>> stack{{cell, depth}};
    while (!stack.empty()) {
        const auto [c, left] = stack.back();
        stack.pop_back();
        const Cell& x = grid.cells[c];
        if (left < 1 || !x.has_children) {
            u128 v = 1;
            for (int p = 0; p < power; ++p) v *= x.count;
            sum += v;
            continue;
        }
        for (size_t child : x.children) stack.push_back({child, left - 1});
    }
    return sum;
}

std::int64_t max_level(const Grid& grid) {
    std::int64_t best = grid.cells[0].level;
    for (const Cell& c : grid.cells) best = std::max(best, c.level);
    return best;
}

double draw_unit(math::ChaCha12& rng) {
    const std::uint64_t bits = (rng.next_u64() >> 12) | 0x3FF0000000000000ull;
    return std::bit_cast<double>(bits) - 1.0;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> aloci(const api::View2D<T>& data, std::uint64_t nmin, std::uint64_t alpha,
                                    std::uint64_t g, std::uint64_t seed) {
    math::ChaCha12 rng(seed);
    const size_t n = data.rows, d = data.cols;
    if (n == 0) return make_result(std::vector<T>(), "aLOCI");
    VN_CHECK(d <= 32, "aLOCI quadtree supports up to 32 dimensions");
    // Every grid lives to the end and holds at least its frame (shift, corner
    // and side), a root and one cell below it: g grids that could not be
    // held at once are refused before any work, as is a list of grids the
    // allocator cannot provide.
    const std::size_t grid_bytes = sizeof(Grid) + 2 * sizeof(Cell) + 5 * d * sizeof(double);
    const auto all_grids = api::checked_mul(static_cast<std::size_t>(g), grid_bytes);
    const auto too_many_grids = [&] {
        return api::Error::memory("approximate LOCI: " + std::to_string(g) + " grids cannot be held");
    };
    if (!all_grids || !api::checked_buffer<char>(*all_grids)) return too_many_grids();
    std::vector<Grid> grids;
    try {
        grids.reserve(static_cast<std::size_t>(g));
    } catch (const std::bad_alloc&) {
        return too_many_grids();
    }
    std::vector<double> rows(n * d);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) rows[i * d + j] = static_cast<double>(data(i, j));
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> m(d, inf), u(d, -inf);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) {
            const double x = rows[i * d + j];
            if (x < m[j]) m[j] = x;
            if (x > u[j]) u[j] = x;
        }
    double side = 0.0;
    for (size_t j = 0; j < d; ++j)
        if (u[j] - m[j] > side) side = u[j] - m[j];
    for (size_t j = 0; j < d; ++j) {
        const double pad = (side - (u[j] - m[j])) * 0.5;
        m[j] = m[j] - pad;
        u[j] = u[j] + pad;
    }
    std::vector<double> e(d);
    for (size_t j = 0; j < d; ++j) {
        const double diff = u[j] - m[j];
        e[j] = diff <= 0.0 ? 1.0 : diff;
    }
    for (std::uint64_t gi = 0; gi < g; ++gi) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        Grid grid;
        grid.shift.assign(d, 0.0);
        if (gi > 0)
            for (size_t j = 0; j < d; ++j) grid.shift[j] = draw_unit(rng) * (u[j] - m[j]);
        grid.m = m;
        grid.e = e;
        TreeBuilder(grid, rows, d, nmin).build(m, u, n);
        grids.push_back(std::move(grid));
    }
    std::int64_t top = -1;
    for (const Grid& grid : grids) top = std::max(top, max_level(grid));
    std::vector<T> scores(n);
    for (size_t p = 0; p < n; ++p) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        const double* x = &rows[p * d];
        double best = 0.0;
        for (std::int64_t level = 0; level <= top; ++level) {
            const Grid* cg = nullptr;
            size_t counting = 0;
            double near = 0.0;
            for (const Grid& grid : grids) {
                const size_t c = descend(grid, x, d, level);
                if (grid.cells[c].level != level) continue;
                const double dist = euclidean(x, &grid.centres[grid.cells[c].centre], d);
                if (cg == nullptr || dist < near) {
                    cg = &grid;
                    counting = c;
                    near = dist;
                }
            }
            if (cg == nullptr) break;
            const Cell& cc = cg->cells[counting];
            const double* centre = &cg->centres[cc.centre];
            // alpha above the level puts the sampling cell at a root.
            const std::int64_t coarse =
                alpha > static_cast<std::uint64_t>(level) ? -1 : level - static_cast<std::int64_t>(alpha);
            const Grid* sg = nullptr;
            size_t sampling = 0;
            double sdist = 0.0;
            for (const Grid& grid : grids) {
                const size_t c = coarse < 0 ? 0 : descend(grid, centre, d, coarse);
                const double dist = euclidean(centre, &grid.centres[grid.cells[c].centre], d);
                if (sg == nullptr) {
                    sg = &grid, sampling = c, sdist = dist;
                    continue;
                }
                if (grid.cells[c].level < sg->cells[sampling].level) continue;
                if (dist < sdist) sg = &grid, sampling = c, sdist = dist;
            }
            const Cell& sc = sg->cells[sampling];
            const std::int64_t k = cc.level - sc.level;
            const u128 s1 = sc.count;
            const u128 s2 = count_power_sum(*sg, sampling, k, 2);
            double value = 0.0;
            if (s2 != s1) {
                const u128 s3 = count_power_sum(*sg, sampling, k, 3);
                // S1 S3 >= S2^2; formed exactly, then rounded once.
                const double spread = std::sqrt(static_cast<double>(s1 * s3 - s2 * s2)) / static_cast<double>(s1);
                if (spread < DBL_MIN)
                    value = 0.0;
                else
                    value = (static_cast<double>(s2) / static_cast<double>(s1) - static_cast<double>(cc.count)) / spread;
            }
            if (value > best) best = value;
        }
        scores[p] = std::isinf(best) ? std::numeric_limits<T>::infinity() : static_cast<T>(best);
    }
    return make_result(std::move(scores), "aLOCI");
}

template api::Result<OutlierResult<float>> aloci<float>(const api::View2D<float>&, std::uint64_t, std::uint64_t,
                                                        std::uint64_t, std::uint64_t);
template api::Result<OutlierResult<double>> aloci<double>(const api::View2D<double>&, std::uint64_t, std::uint64_t,
                                                          std::uint64_t, std::uint64_t);

}  // namespace outlier
