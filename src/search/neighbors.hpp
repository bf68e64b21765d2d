// Neighbour lists and their orders (the bounded k-nearest collector that
// every k-nearest search gathers its answer with is in search/heaps.hpp).
//
// A k-nearest list holds the k nearest points plus every further point at
// the k-th distance, sorted by distance and then by index. A range list holds
// every point within the radius, sorted by distance; equal distances are in
// index order for the kd-tree and the linear scans and in the order of the
// tree walk for the vantage-point and cover trees (a stable sort on the
// distance alone).
//
// Non-finite distances follow one rule everywhere: +inf is a number like any
// other, and a NaN distance comes after every number (+inf included), all
// NaNs alike, so a NaN is never nearer than a number; among NaNs the index
// decides. A k-nearest list therefore holds NaN entries only when fewer than
// k points have a numeric distance. A NaN is never within a radius.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace search {

template <class T>
struct Neighbor {
    std::uint64_t index;
    T distance;

    friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

template <class T>
using NeighborList = std::vector<Neighbor<T>>;

template <class T>
inline constexpr T kInfinity = std::numeric_limits<T>::infinity();

// Distance order with NaN after every number (all NaNs equivalent): a strict
// weak order, safe for the standard sorts.
template <class T>
inline bool distance_before(T a, T b) noexcept {
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a < b;
}

// The total order of k-nearest lists: distance (NaN last), then index.
template <class T>
inline bool neighbor_before(const Neighbor<T>& a, const Neighbor<T>& b) noexcept {
    if (distance_before(a.distance, b.distance)) return true;
    if (distance_before(b.distance, a.distance)) return false;
    return a.index < b.index;
}

// Stable insertion sort: an entry moves forward only past entries that it
// strictly precedes.
template <class T, class Before>
void insertion_sort(std::span<Neighbor<T>> list, Before&& before) {
    for (std::size_t i = 1; i < list.size(); ++i) {
        Neighbor<T> e = list[i];
        std::size_t j = i;
        for (; j > 0 && before(e, list[j - 1]); --j) list[j] = list[j - 1];
        list[j] = e;
    }
}

// Sorts by (distance, index). The order is total, so any sort gives the same
// list.
template <class T>
void sort_by_distance_then_index(std::span<Neighbor<T>> list) {
    if (list.size() <= 20) return insertion_sort(list, neighbor_before<T>);
    std::sort(list.begin(), list.end(), neighbor_before<T>);
}

// Sorts by index (the entries' indexes are distinct).
template <class T>
void sort_by_index(std::span<Neighbor<T>> list) {
    std::sort(list.begin(), list.end(), [](const Neighbor<T>& a, const Neighbor<T>& b) { return a.index < b.index; });
}

// Sorts by distance alone, keeping equal distances in their current order:
// insertion up to 20 entries (an entry moves forward only past strictly
// larger distances), a stable sort beyond.
template <class T>
void stable_sort_by_distance(std::span<Neighbor<T>> list) {
    auto before = [](const Neighbor<T>& a, const Neighbor<T>& b) { return distance_before(a.distance, b.distance); };
    if (list.size() <= 20) return insertion_sort(list, before);
    std::stable_sort(list.begin(), list.end(), before);
}

// Removes every entry whose index is `index`; the others keep their order.
template <class T>
void remove_index(NeighborList<T>& list, std::uint64_t index) {
    std::erase_if(list, [index](const Neighbor<T>& e) { return e.index == index; });
}

// The answer for k (k >= 1) taken from a sorted list computed for a k at
// least as large: with t the distance of entry min(k, length), the longest
// prefix whose distances do not come after t (with t NaN, the whole list).
template <class T>
NeighborList<T> knn_with_ties(std::uint64_t k, std::span<const Neighbor<T>> list) {
    NeighborList<T> out;
    if (list.empty() || k == 0) return out;
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(k, list.size())) - 1;
    const T t = list[last].distance;
    std::size_t end = 0;
    while (end < list.size() && !distance_before(t, list[end].distance)) ++end;
    out.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

}  // namespace search
