// Searches of a query with a NaN under a distance that passes over NaN
// coordinates (chebyshev) over a tree that keeps such rows out: no tree
// bound holds for the query, but each coordinate c where it is finite still
// bounds its distance to every row finite there,
//     |q_c - x_c| <= d(q, x)
// (the kernel takes the larger of the coordinates' differences it does not
// pass over, and passes over none of two finite values). A sweep hands out
// the rows finite at c by that gap, smallest first, so that a search
// measures only the rows whose gap does not already rule them out, and the
// rows not finite at c apart (few: the rows with a NaN or an infinity).
//
// The order of each coordinate is made on the first search that sweeps it,
// once, and shared by the copies of the index. The same bound serves an
// ordinary query against the rows kept out (OutsideByCoordinate).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "api/interrupt.hpp"
#include "api/view.hpp"

namespace search {

// Rows a step of the sort by coordinate takes between two checks.
inline constexpr std::size_t kCoordinateSortRun = std::size_t{1} << 16;

// Sorts `ids` (rows finite at coordinate c, ascending) by their value at c,
// keeping id order among equal values, and puts those values in that order
// into `values`. The rows are sorted as (value, id) pairs, an order that is
// total (so any sort gives the one result) and read from one array rather
// than from the rows: in runs of kCoordinateSortRun, then neighbouring runs
// merged until one is left, each step's rows counted against `checks` where
// there are any. False once they say stop (`ids` and `values` then hold
// nothing of use).
template <class T>
bool sort_by_coordinate(const api::View2D<T>& rows, std::size_t c, std::vector<std::uint32_t>& ids,
                        std::vector<T>& values, api::WorkChecks* checks = nullptr) {
    struct Entry {
        T value;
        std::uint32_t id;
    };
    const auto before = [](const Entry& a, const Entry& b) {
        return a.value < b.value || (!(b.value < a.value) && a.id < b.id);
    };
    const auto stop = [&](std::size_t work) { return checks != nullptr && (*checks)(work); };
    const std::size_t n = ids.size();
    const std::size_t run = kCoordinateSortRun;
    std::vector<Entry> entries(n);
    for (std::size_t j = 0; j < n; ++j) entries[j] = {rows(ids[j], c), ids[j]};
    for (std::size_t start = 0; start < n; start += run) {
        const std::size_t end = std::min(n, start + run);
        if (stop(end - start)) return false;
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(start),
                  entries.begin() + static_cast<std::ptrdiff_t>(end), before);
    }
    if (n > run) {
        std::vector<Entry> merged(n);
        for (std::size_t width = run; width < n; width *= 2) {
            for (std::size_t start = 0; start < n; start += 2 * width) {
                const std::size_t mid = std::min(n, start + width), end = std::min(n, start + 2 * width);
                std::size_t a = start, b = mid, out = start;
                while (a != mid || b != end) {
                    if (stop(run)) return false;
                    for (std::size_t step = 0; step < run && (a != mid || b != end); ++step)
                        merged[out++] = (b == end || (a != mid && !before(entries[b], entries[a]))) ? entries[a++]
                                                                                                      : entries[b++];
                }
            }
            entries.swap(merged);
        }
    }
    values.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        values[j] = entries[j].value;
        ids[j] = entries[j].id;
    }
    return true;
}

// The rows a tree keeps out, each in the group of its first finite
// coordinate, ascending by it: a query finite at that coordinate measures
// only the rows of the group whose gap is within the distance it still
// needs. Rows finite nowhere are measured by every query.
template <class T>
struct OutsideByCoordinate {
    struct Group {
        std::vector<T> values;
        std::vector<std::uint32_t> ids;
    };
    std::vector<Group> groups;  // one per coordinate
    std::vector<std::uint32_t> unbounded;

    OutsideByCoordinate() = default;
    OutsideByCoordinate(const api::View2D<T>& rows, std::span<const std::uint32_t> outside) : groups(rows.cols) {
        for (const std::uint32_t i : outside) {
            std::size_t c = 0;
            while (c < rows.cols && !std::isfinite(rows(i, c))) ++c;
            if (c == rows.cols) {
                unbounded.push_back(i);
                continue;
            }
            groups[c].ids.push_back(i);
        }
        for (std::size_t c = 0; c < groups.size(); ++c) sort_by_coordinate(rows, c, groups[c].ids, groups[c].values);
    }

    // Calls f(id) for every row but those whose gap to q exceeds `bound`
    // (a NaN bound excludes none), in no particular order.
    template <class F>
    void visit_within(std::span<const T> q, T bound, F&& f) const {
        for (const std::uint32_t i : unbounded) f(i);
        for (std::size_t c = 0; c < groups.size(); ++c) {
            const Group& g = groups[c];
            if (g.ids.empty()) continue;
            std::size_t lo = 0, hi = g.ids.size();
            if (c < q.size() && std::isfinite(q[c])) {
                const T qc = q[c];
                // The gap grows away from qc on either side.
                lo = static_cast<std::size_t>(
                    std::partition_point(g.values.begin(), g.values.end(),
                                         [&](T v) { return v < qc && std::fabs(qc - v) > bound; }) -
                    g.values.begin());
                hi = static_cast<std::size_t>(
                    std::partition_point(g.values.begin() + static_cast<std::ptrdiff_t>(lo), g.values.end(),
                                         [&](T v) { return !(v > qc) || !(std::fabs(qc - v) > bound); }) -
                    g.values.begin());
            }
            for (std::size_t j = lo; j < hi; ++j) f(g.ids[j]);
        }
    }
};

// One query's sweep over the rows kept out (OutsideByCoordinate): the
// groups of the first CoordinateOrders::kAxes coordinates where the query
// is finite hand out their rows by gap, smallest first over all of them.
template <class T>
class OutsideSweep {
public:
    // Starts for q; calls f(id) for each row no swept gap bounds (those of
    // the other groups and those finite nowhere), which the caller measures
    // at once.
    template <class F>
    void start(const OutsideByCoordinate<T>& outside, std::span<const T> q, std::size_t axes, F&& f) {
        sides_.clear();
        for (const std::uint32_t i : outside.unbounded) f(i);
        for (std::size_t c = 0; c < outside.groups.size(); ++c) {
            const auto& g = outside.groups[c];
            if (g.ids.empty()) continue;
            if (c >= axes || c >= q.size() || !std::isfinite(q[c])) {
                for (const std::uint32_t i : g.ids) f(i);
                continue;
            }
            const auto at = std::lower_bound(g.values.begin(), g.values.end(), q[c]) - g.values.begin();
            sides_.push_back({&g, q[c], static_cast<std::size_t>(at), static_cast<std::size_t>(at)});
        }
    }

    bool left() const noexcept {
        for (const Side& side : sides_)
            if (side.lo > 0 || side.hi < side.g->ids.size()) return true;
        return false;
    }

    // The least gap of the rows not handed out yet (+inf when none is left).
    T gap() const noexcept {
        T least = std::numeric_limits<T>::infinity();
        for (const Side& side : sides_) least = std::min(least, std::min(side.left_gap(), side.right_gap()));
        return least;
    }

    // Hands out a row of the least gap (one is left).
    std::uint32_t take() noexcept {
        Side* best = nullptr;
        T least = T(0);
        for (Side& side : sides_) {
            if (!(side.lo > 0 || side.hi < side.g->ids.size())) continue;
            const T g = std::min(side.left_gap(), side.right_gap());
            if (best == nullptr || g < least) best = &side, least = g;
        }
        Side& side = *best;
        const bool right = side.lo == 0 || (side.hi < side.g->ids.size() && side.right_gap() < side.left_gap());
        return right ? side.g->ids[side.hi++] : side.g->ids[--side.lo];
    }

private:
    struct Side {
        const typename OutsideByCoordinate<T>::Group* g;
        T qc;
        std::size_t lo, hi;  // rows [lo, hi) of the group are handed out
        T left_gap() const noexcept {
            return lo > 0 ? std::fabs(qc - g->values[lo - 1]) : std::numeric_limits<T>::infinity();
        }
        T right_gap() const noexcept {
            return hi < g->values.size() ? std::fabs(qc - g->values[hi]) : std::numeric_limits<T>::infinity();
        }
    };
    std::vector<Side> sides_;
};

template <class T>
struct CoordinateOrders {
    // The coordinates that may be swept: the first kAxes (a query finite in
    // none of them measures every point).
    static constexpr std::size_t kAxes = 4;

    struct Axis {
        std::once_flag made;
        std::vector<T> values;              // x_c of the rows finite at c, ascending
        std::vector<std::uint32_t> ids;     // their ids (by id among equal values)
        std::vector<std::uint32_t> others;  // the rows not finite at c, ascending
    };
    std::array<Axis, kAxes> axes;
    OutsideByCoordinate<T> outside;  // the rows the tree keeps out

    // Coordinate c's order over `rows` (the rows the index was built on),
    // made on the first call. The sort stops at an interruption, which is
    // thrown as api::Interrupted (a search has no error to return): the
    // order is made aside and kept only once whole, so the axis stays unmade
    // and the next search that sweeps it makes it anew.
    const Axis& axis(std::size_t c, const api::View2D<T>& rows) {
        Axis& a = axes[c];
        std::call_once(a.made, [&] {
            // A process made by fork() while a thread of its parent was
            // making this axis makes it again: what that thread was writing
            // is forgotten, not destroyed (elsewhere the fields are empty).
            new (&a.values) std::vector<T>;
            new (&a.ids) std::vector<std::uint32_t>;
            new (&a.others) std::vector<std::uint32_t>;
            api::WorkChecks checks;
            std::vector<std::uint32_t> finite, others;
            std::vector<T> values;
            if (!checks(rows.rows)) {
                finite.reserve(rows.rows);
                for (std::size_t i = 0; i < rows.rows; ++i)
                    (std::isfinite(rows(i, c)) ? finite : others).push_back(static_cast<std::uint32_t>(i));
            }
            if (checks.stopped() || !sort_by_coordinate(rows, c, finite, values, &checks))
                throw api::Interrupted(*checks.error());
            a.values = std::move(values);
            a.ids = std::move(finite);
            a.others = std::move(others);
        });
        return a;
    }
};

// One query's sweep over one coordinate's order.
template <class T>
class CoordinateSweep {
public:
    // Starts on the first of the orders' coordinates where q is finite;
    // false when there is none (the search then measures every point).
    bool start(CoordinateOrders<T>& orders, const api::View2D<T>& rows, std::span<const T> q) {
        const std::size_t axes = std::min(CoordinateOrders<T>::kAxes, std::min(q.size(), rows.cols));
        for (std::size_t c = 0; c < axes; ++c) {
            if (!std::isfinite(q[c])) continue;
            axis_ = &orders.axis(c, rows);
            qc_ = q[c];
            hi_ = static_cast<std::size_t>(
                std::lower_bound(axis_->values.begin(), axis_->values.end(), qc_) - axis_->values.begin());
            lo_ = hi_;
            return true;
        }
        return false;
    }

    // The rows not finite at the swept coordinate: no gap bounds them.
    std::span<const std::uint32_t> others() const noexcept { return axis_->others; }

    // Whether a row of the order is left to hand out.
    bool left() const noexcept { return lo_ > 0 || hi_ < axis_->values.size(); }

    // The least gap of the rows not handed out yet (+inf when none is left;
    // a gap may also be +inf by overflow).
    T gap() const noexcept { return std::min(left_gap(), right_gap()); }

    // Hands out the row of the least gap (one is left).
    std::uint32_t take() noexcept {
        const bool right = lo_ == 0 || (hi_ < axis_->values.size() && right_gap() < left_gap());
        return right ? axis_->ids[hi_++] : axis_->ids[--lo_];
    }

private:
    T left_gap() const noexcept {
        return lo_ > 0 ? std::fabs(qc_ - axis_->values[lo_ - 1]) : std::numeric_limits<T>::infinity();
    }
    T right_gap() const noexcept {
        return hi_ < axis_->values.size() ? std::fabs(qc_ - axis_->values[hi_]) : std::numeric_limits<T>::infinity();
    }

    const typename CoordinateOrders<T>::Axis* axis_ = nullptr;
    T qc_ = T(0);
    std::size_t lo_ = 0, hi_ = 0;  // rows [lo_, hi_) of the order are handed out
};

}  // namespace search
