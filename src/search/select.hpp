// Integer order keys of floating-point values, and selection of the element
// of rank k by such a key (the median split of the kd-tree build).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace search {

// The unsigned integer type of an order key of T.
template <class T>
using KeyBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// An unsigned integer whose order is that of distance_before on T: -0.0 is
// taken as +0.0 (the two are equivalent), every NaN as the largest value
// (after everything, equivalent among themselves), and the sign-magnitude
// bits of the rest are turned into an ascending unsigned order.
template <class T>
KeyBits<T> order_key(T v) noexcept {
    using U = KeyBits<T>;
    constexpr U sign = U{1} << (8 * sizeof(T) - 1);
    if (std::isnan(v)) return ~U{0};
    const U bits = std::bit_cast<U>(v == T(0) ? T(0) : v);
    return (bits & sign) != 0 ? U(~bits) : U(bits | sign);
}

// Hoare's partition of [i, l) around the pivot key p: the left scan stops at
// keys >= p, the right scan at keys <= p, the two stopped elements are
// swapped until the scans cross, and the left scan's final place is
// returned. The range must hold a key >= p and a key <= p (select_nth
// leaves both candidates of its median of three in it), so that neither
// scan runs off it.
// While the unscanned part is long, the stops are found a block at a time
// without branches and the k-th stop of the left block is swapped with the
// k-th stop of the right one, which are the pairs the scans would swap; the
// last part is scanned element by element from where the scans would stand.
template <class Keyed, class Key>
Keyed* hoare_partition(Keyed* i, Keyed* l, Key p) {
    constexpr std::ptrdiff_t kBlock = 32;
    std::array<std::uint8_t, kBlock> left, right;
    std::ptrdiff_t left_count = 0, right_count = 0, left_at = 0, right_at = 0;
    Keyed* j = l;  // the right block ends before j
    while (j - i >= 2 * kBlock) {
        if (left_count == 0) {
            left_at = 0;
            for (std::ptrdiff_t x = 0; x < kBlock; ++x) {
                left[left_count] = static_cast<std::uint8_t>(x);
                left_count += !(i[x].key < p);
            }
        }
        if (right_count == 0) {
            right_at = 0;
            for (std::ptrdiff_t x = 0; x < kBlock; ++x) {
                right[right_count] = static_cast<std::uint8_t>(x);
                right_count += !(p < j[-1 - x].key);
            }
        }
        const std::ptrdiff_t pairs = std::min(left_count, right_count);
        for (std::ptrdiff_t t = 0; t < pairs; ++t) std::swap(i[left[left_at + t]], j[-1 - right[right_at + t]]);
        left_count -= pairs, right_count -= pairs, left_at += pairs, right_at += pairs;
        if (left_count == 0) i += kBlock;
        if (right_count == 0) j -= kBlock;
    }
    // The scans stand at the first stops not yet swapped.
    if (left_count > 0) i += left[left_at];
    if (right_count > 0) j -= right[right_at];
    for (;;) {
        while (i->key < p) ++i;
        --j;
        while (p < j->key) --j;
        if (!(i < j)) return i;
        std::swap(*i, *j);
        ++i;
    }
}

// Moves the element of rank nth - first (by `key`, ascending) to nth, with
// keys not greater before it and not less after it. Quickselect with the
// median of three candidates as pivot, moved to the front (so the range
// holds a key <= the pivot before the scanned part and one >= it after the
// median's place), and the blockwise partition above while the range is
// long; a short range, or one that has taken more rounds than a balanced
// split would, is finished by std::nth_element. Which of several equal keys
// lands where is fixed by the input order alone. `stop()` is asked before
// each partition round; once it says true the selection ends unfinished.
template <class Keyed, class Stop>
void select_nth(Keyed* first, Keyed* nth, Keyed* last, Stop&& stop) {
    auto less = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
    if (first == last || nth == last) return;
    constexpr std::ptrdiff_t kScalarBelow = 64;
    std::ptrdiff_t rounds = 2 * (std::bit_width(static_cast<std::size_t>(last - first)) - 1);
    while (last - first > kScalarBelow && rounds > 0) {
        if (stop()) return;
        --rounds;
        Keyed* a = first + 1;
        Keyed* b = first + (last - first) / 2;
        Keyed* c = last - 1;
        Keyed* median = less(*a, *b) ? (less(*b, *c) ? b : (less(*a, *c) ? c : a))
                                     : (less(*a, *c) ? a : (less(*b, *c) ? c : b));
        std::swap(*first, *median);
        Keyed* cut = hoare_partition(first + 1, last, first->key);
        if (cut <= nth) first = cut;
        else last = cut;
    }
    std::nth_element(first, nth, last, less);
}

template <class Keyed>
void select_nth(Keyed* first, Keyed* nth, Keyed* last) {
    select_nth(first, nth, last, [] { return false; });
}

}  // namespace search
