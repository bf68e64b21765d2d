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
#include <optional>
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
    // A cell whose points no deeper level separates (all of them in the lower
    // half of every cut from level + 1 on) stands for the chain of single
    // cells below it, one per level down to chain_end, each holding the same
    // points with mask 0. It has no stored children; the centres of the chain
    // cells follow each other from offset chain_centres, level + 1 first.
    // The boxes shrink onto their lower corner until halving no longer
    // changes them: the centres stored end there, deeper cells share the last.
    std::int64_t chain_end = std::numeric_limits<std::int64_t>::min();  // below level: no chain
    size_t chain_centres = 0;
    size_t chain_centre_count = 0;
};

// A place in a grid's tree: a stored cell, or one of the chain cells it
// stands for (level above the cell's own).
struct Pos {
    size_t cell = 0;
    std::int64_t level = -1;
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

// The first level in [from, to] at which the level-l bit of y in dimension j
// is set, or to + 1 when there is none. A step of the scan that finds the
// scaled position 2^l w / E an integer (other than a 0 that only underflowed)
// or not finite ends it: every deeper level doubles that value exactly or
// overflows, and neither ever sets the bit. A value below one half jumps to
// the level where it reaches one half; the levels in between double it
// exactly and stay in the lower half. So a scan takes at most some sixty
// steps unless the scaled value is subnormal.
std::int64_t first_upper_level(const Grid& grid, size_t j, double y, std::int64_t from, std::int64_t to) {
    const double w = y + grid.shift[j] - grid.m[j];
    std::int64_t level = from;
    while (level <= to) {
        const double z = std::ldexp(1.0, static_cast<int>(level)) * w / grid.e[j];
        const double f = frac(z);
        if (f > 0.5) return level;
        if (!std::isfinite(z)) return to + 1;
        if (f == 0.0) {
            if (z != 0.0 || w == 0.0) return to + 1;
            ++level;
            continue;
        }
        if (z < 0.5 && z >= DBL_MIN) {
            int exponent = 0;
            std::frexp(z, &exponent);  // z = fraction * 2^exponent, fraction in [0.5, 1)
            level += -exponent;
            continue;
        }
        ++level;
    }
    return to + 1;
}

// How far a chain cell lets y go down: the deepest level in [from, to] such
// that y's mask is 0 at every level from + 1 up to it.
std::int64_t chain_reach(const Grid& grid, const double* y, size_t d, std::int64_t from, std::int64_t to) {
    std::int64_t reach = to;
    for (size_t j = 0; j < d && reach > from; ++j)
        reach = std::min(reach, first_upper_level(grid, j, y[j], from + 1, reach) - 1);
    return reach;
}

const double* centre_at(const Grid& grid, const Pos& at, size_t d) {
    const Cell& cell = grid.cells[at.cell];
    if (at.level == cell.level) return &grid.centres[cell.centre];
    const size_t below = std::min(static_cast<size_t>(at.level - cell.level - 1), cell.chain_centre_count - 1);
    return &grid.centres[cell.chain_centres + below * d];
}

double euclidean(const double* a, const double* b, size_t d) {
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(s);
}

// Builds one grid's tree. Each step of the build counts the points it
// passes over against `checks`; once they say stop the build ends at once,
// leaving the tree unfinished (the caller returns the interruption).
class TreeBuilder {
public:
    TreeBuilder(Grid& grid, const std::vector<double>& rows, size_t d, std::uint64_t nmin, api::WorkChecks& checks)
        : grid_(grid), rows_(rows), d_(d), nmin_(nmin), checks_(checks) {}

    void build(const std::vector<double>& lo, const std::vector<double>& hi, size_t n) {
        std::vector<size_t> idx;
        idx.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            if (checks_(1)) return;
            idx.push_back(i);
        }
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
            if (checks_(t.b - t.a + 1)) return;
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

    // True when no point of idx[a, b) has a bit set at any level from
    // `from` to the deepest cut level.
    bool stays_in_lower_halves(size_t a, size_t b, std::int64_t from) const {
        for (size_t p = a; p < b; ++p)
            for (size_t j = 0; j < d_; ++j)
                if (first_upper_level(grid_, j, row(idx_[p])[j], from, kDeepestCutLevel) <= kDeepestCutLevel)
                    return false;
        return true;
    }

    // The centres of the chain of `levels` cells below the box lo..hi, each
    // the lower half of the one above in every dimension, up to the first
    // whose box the halving leaves unchanged (every deeper one has that box
    // too). Sets the cell's offset and count of chain centres.
    void add_chain_centres(Cell& cell, const std::vector<double>& lo, std::vector<double> hi, std::int64_t levels) {
        cell.chain_centres = grid_.centres.size();
        cell.chain_centre_count = 0;
        bool changed = true;
        for (std::int64_t l = 0; l < levels && changed; ++l) {
            changed = false;
            for (size_t j = 0; j < d_; ++j) {
                const double half = lo[j] * 0.5 + hi[j] * 0.5;
                if (std::memcmp(&half, &hi[j], sizeof(double)) != 0) changed = true;
                hi[j] = half;
            }
            add_centre(lo, hi);
            ++cell.chain_centre_count;
        }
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
        // One that every deeper level keeps together in its lower half would
        // be cut into a chain of single cells down to the deepest level: the
        // cell stands for that chain instead.
        if (cut && !coincident(t.a, t.b)) {
            if (t.level >= kDeepestCutLevel || same_frame_place(t.a, t.b)) {
                cut = false;
            } else if (stays_in_lower_halves(t.a, t.b, t.level + 1)) {
                cut = false;
                cell.chain_end = kDeepestCutLevel;
                add_chain_centres(cell, t.lo, t.hi, kDeepestCutLevel - t.level);
            }
        }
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
    api::WorkChecks& checks_;
    std::vector<size_t> idx_;
};

// One level down from `at` along y's path; false where the path ends.
bool step_down(const Grid& grid, const double* y, size_t d, Pos& at) {
    const Cell& cell = grid.cells[at.cell];
    if (at.level < cell.chain_end) {
        if (mask_of(grid, y, d, at.level + 1) != 0) return false;
        ++at.level;
        return true;
    }
    if (!cell.has_children) return false;
    const std::uint64_t mask = mask_of(grid, y, d, cell.level + 1);
    for (size_t c : cell.children)
        if (grid.cells[c].mask == mask) {
            at = {c, grid.cells[c].level};
            return true;
        }
    return false;
}

// The cell of y's path at level `target`, or the last one above it where the
// path ends.
Pos descend(const Grid& grid, const double* y, size_t d, std::int64_t target) {
    Pos at{0, grid.cells[0].level};
    while (at.level < target) {
        const Cell& cell = grid.cells[at.cell];
        if (at.level < cell.chain_end) {
            at.level = chain_reach(grid, y, d, at.level, std::min(target, cell.chain_end));
            break;
        }
        if (!step_down(grid, y, d, at)) break;
    }
    return at;
}

// The sum of count^power over the cells `depth` levels below the cell (a
// leaf above that depth counts itself; a chain holds one cell per level, all
// of the same count, so it counts once).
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
    for (const Cell& c : grid.cells) best = std::max({best, c.level, c.chain_end});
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
    // The copy and the bounds are passes over all rows: they check as they
    // go (the copy's pages are first touched row by row), so that a large
    // data set on a loaded machine still stops soon.
    api::WorkChecks checks;
    std::vector<double> rows;
    rows.reserve(n * d);
    for (size_t i = 0; i < n; ++i) {
        if (checks(d)) return *checks.error();
        for (size_t j = 0; j < d; ++j) rows.push_back(static_cast<double>(data(i, j)));
    }
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> m(d, inf), u(d, -inf);
    for (size_t i = 0; i < n; ++i) {
        if (checks(d)) return *checks.error();
        for (size_t j = 0; j < d; ++j) {
            const double x = rows[i * d + j];
            if (x < m[j]) m[j] = x;
            if (x > u[j]) u[j] = x;
        }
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
        if (auto e = api::interruption()) return *e;
        Grid grid;
        grid.shift.assign(d, 0.0);
        if (gi > 0)
            for (size_t j = 0; j < d; ++j) grid.shift[j] = draw_unit(rng) * (u[j] - m[j]);
        grid.m = m;
        grid.e = e;
        TreeBuilder(grid, rows, d, nmin, checks).build(m, u, n);
        if (auto e = checks.error()) return *e;
        grids.push_back(std::move(grid));
    }
    std::int64_t top = -1;
    for (const Grid& grid : grids) top = std::max(top, max_level(grid));
    // The value of a level depends only on its counting cell (its centre,
    // level and count), so it is computed once per cell: the points of a
    // group share their cells, down long chains too. Every cell, and every
    // chain cell a cell stands for, has a slot.
    std::vector<std::vector<size_t>> first_slot(grids.size());
    size_t slots = 0;
    for (size_t gi = 0; gi < grids.size(); ++gi) {
        first_slot[gi].resize(grids[gi].cells.size());
        for (size_t c = 0; c < grids[gi].cells.size(); ++c) {
            const Cell& cell = grids[gi].cells[c];
            first_slot[gi][c] = slots;
            slots += 1 + (cell.chain_end > cell.level ? static_cast<size_t>(cell.chain_end - cell.level) : 0);
        }
    }
    std::vector<double> values(slots);
    std::vector<bool> known(slots, false);
    struct Recent {
        size_t grid = 0;
        std::int64_t coarse = -1;
        std::vector<double> centre;
        std::vector<Pos> paths;
    };
    std::vector<Recent> recents(std::min<size_t>(grids.size(), 8));
    for (Recent& recent : recents) {
        recent.centre.resize(d);
        recent.paths.resize(grids.size());
    }
    auto level_value = [&](size_t cgi, const Pos& counting) {
        const Grid& cg = grids[cgi];
        const std::int64_t level = counting.level;
        const Cell& cc = cg.cells[counting.cell];
        const double* centre = centre_at(cg, counting, d);
        // alpha above the level puts the sampling cell at a root.
        const std::int64_t coarse =
            alpha > static_cast<std::uint64_t>(level) ? -1 : level - static_cast<std::int64_t>(alpha);
        // The paths of the centre down to the coarse level, in every grid.
        // Down a chain the centres soon stop changing (the box shrinks onto
        // its corner), and the next level of the chain asks for the same
        // centre one level deeper: its paths go on from the last ones.
        // The last query is kept per counting grid (in a few slots), as the
        // counting cells of a point's levels may alternate between grids.
        Recent& recent = recents[cgi % recents.size()];
        std::vector<Pos>& last_paths = recent.paths;
        const bool go_on = recent.grid == cgi && coarse >= 0 && recent.coarse >= 0 && coarse >= recent.coarse &&
                           std::memcmp(recent.centre.data(), centre, d * sizeof(double)) == 0;
        const std::int64_t last_coarse = recent.coarse;
        for (size_t gi = 0; gi < grids.size(); ++gi) {
            const Grid& grid = grids[gi];
            if (coarse < 0) {
                last_paths[gi] = Pos{0, grid.cells[0].level};
            } else if (go_on) {
                Pos& at = last_paths[gi];
                if (at.level == last_coarse)
                    while (at.level < coarse && step_down(grid, centre, d, at)) {
                    }
            } else {
                last_paths[gi] = descend(grid, centre, d, coarse);
            }
        }
        recent.grid = cgi;
        recent.coarse = coarse;
        std::copy(centre, centre + d, recent.centre.begin());
        const Grid* sg = nullptr;
        Pos sampling;
        double sdist = 0.0;
        for (size_t gi = 0; gi < grids.size(); ++gi) {
            const Grid& grid = grids[gi];
            const Pos c = last_paths[gi];
            const double dist = euclidean(centre, centre_at(grid, c, d), d);
            if (sg == nullptr) {
                sg = &grid, sampling = c, sdist = dist;
                continue;
            }
            if (c.level < sampling.level) continue;
            if (dist < sdist) sg = &grid, sampling = c, sdist = dist;
        }
        const std::int64_t k = level - sampling.level;
        const u128 s1 = sg->cells[sampling.cell].count;
        const u128 s2 = count_power_sum(*sg, sampling.cell, k, 2);
        double value = 0.0;
        if (s2 != s1) {
            const u128 s3 = count_power_sum(*sg, sampling.cell, k, 3);
            // S1 S3 >= S2^2; formed exactly, then rounded once.
            const double spread = std::sqrt(static_cast<double>(s1 * s3 - s2 * s2)) / static_cast<double>(s1);
            if (spread < DBL_MIN)
                value = 0.0;
            else
                value = (static_cast<double>(s2) / static_cast<double>(s1) - static_cast<double>(cc.count)) / spread;
        }
        return value;
    };

    std::vector<T> scores(n);
    // Each grid's place on the point's path, carried from level to level.
    std::vector<Pos> path(grids.size());
    std::vector<bool> path_ended(grids.size());
    // Inside a chain: how far down the chain the point's path goes.
    std::vector<std::int64_t> reach(grids.size());
    for (size_t p = 0; p < n; ++p) {
        if (auto e = api::interruption()) return *e;
        const double* x = &rows[p * d];
        double best = 0.0;
        for (size_t gi = 0; gi < grids.size(); ++gi) {
            path[gi] = Pos{0, grids[gi].cells[0].level};
            path_ended[gi] = false;
        }
        for (std::int64_t level = 0; level <= top; ++level) {
            std::optional<size_t> cgi;
            double near = 0.0;
            for (size_t gi = 0; gi < grids.size(); ++gi) {
                const Grid& grid = grids[gi];
                if (path_ended[gi]) continue;
                Pos& at = path[gi];
                if (at.level < level) {
                    const Cell& cell = grid.cells[at.cell];
                    if (at.level == cell.level && cell.chain_end > cell.level)
                        reach[gi] = chain_reach(grid, x, d, at.level, cell.chain_end);
                    bool moved = false;
                    if (at.level < cell.chain_end) {
                        moved = at.level < reach[gi];
                        if (moved) ++at.level;
                    } else {
                        moved = step_down(grid, x, d, at);
                    }
                    if (!moved) {
                        path_ended[gi] = true;
                        continue;
                    }
                }
                const double dist = euclidean(x, centre_at(grid, path[gi], d), d);
                if (!cgi || dist < near) {
                    cgi = gi;
                    near = dist;
                }
            }
            if (!cgi) break;
            const Pos& at = path[*cgi];
            const size_t slot = first_slot[*cgi][at.cell] + static_cast<size_t>(level - grids[*cgi].cells[at.cell].level);
            if (!known[slot]) {
                values[slot] = level_value(*cgi, at);
                known[slot] = true;
            }
            if (values[slot] > best) best = values[slot];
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
