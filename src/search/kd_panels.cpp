// Reference: detail::kd_partial in kdtree.hpp, one point at a time; both forms below give its values bit for bit.
// Forced by: math::cpu::force_tier(Tier::Plain) (the plain form).
// Differential test: tests/native/kd_panels_test.cpp, kd_panel_sums_equal_the_one_point_sums.
#include "search/kd_panels.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "api/allocation.hpp"
#include "api/parallel.hpp"
#include "math/cpu.hpp"
#include "math/kernels.hpp"

namespace search {

namespace {

// One panel's lanes: a 32-byte vector of T (two 16-byte registers in the
// plain form), read from the panels' storage at any alignment of T.
template <class T>
struct PanelVector {
    typedef T V __attribute__((vector_size(kPanelBytes)));
    typedef T Unaligned __attribute__((vector_size(kPanelBytes), aligned(alignof(T)), may_alias));
};

// The eight-lane sum of the terms per lane, in math::eight_lane_sum's order:
// with w the columns below the last multiple of eight, sum k (k < 8) adds
// the terms of columns k, k + 8, ... below w from +0; the total is sum 0
// plus sums 1 to 7 in turn, then the terms of the columns from w on in
// column order (from +0 when w is 0). Each lane computes exactly the scalar
// operations of its point, so it rounds as they do.
// Bit l set when lane l of `sums` is not above `limit` (a NaN lane is not).
template <class T>
[[gnu::always_inline]] inline unsigned lanes_within(const typename PanelVector<T>::V& sums, T limit) noexcept {
    using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
    typedef Bits I __attribute__((vector_size(kPanelBytes)));
    I weights;
    for (std::size_t l = 0; l < kPanelLanes<T>; ++l) weights[l] = Bits{1} << l;
    const I bits = ~(sums > limit) & weights;
    Bits within = bits[0];
    for (std::size_t l = 1; l < kPanelLanes<T>; ++l) within |= bits[l];
    return static_cast<unsigned>(within);
}

// acc += the term of q_c minus the column c of a panel, lane by lane: the
// square of the difference, or its absolute value (the sign bit cleared,
// as fabs does) when `absolute`. (Vectors pass by reference: the plain
// form has no 32-byte registers to pass them in.)
template <class T, bool absolute>
[[gnu::always_inline]] inline void add_term(typename PanelVector<T>::V& acc, T q_c, const T* column) noexcept {
    using V = typename PanelVector<T>::V;
    const V diff = q_c - *reinterpret_cast<const typename PanelVector<T>::Unaligned*>(column);
    if constexpr (absolute) {
        using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
        typedef Bits Mask __attribute__((vector_size(kPanelBytes)));
        constexpr Bits magnitude = static_cast<Bits>(~(std::make_unsigned_t<Bits>(1) << (8 * sizeof(Bits) - 1)));
        acc += (V)((Mask)diff & magnitude);
    } else {
        acc += diff * diff;
    }
}

template <class T, bool absolute, std::size_t D>
[[gnu::always_inline]] inline std::uint64_t panel_sums_body(const T* q, const KdPanels<T>& panels, std::size_t first,
                                                            std::size_t groups, T limit, T* sums) noexcept {
    using V = typename PanelVector<T>::V;
    constexpr std::size_t lanes = kPanelLanes<T>;
    const std::size_t d = D == 0 ? panels.d : D;
    const std::size_t whole = d - d % math::kLanes;
    const T* panel = panels.values.data() + first * lanes * d;
    std::uint64_t within = 0;
    for (std::size_t g = 0; g < groups; ++g, panel += lanes * d) {
        V total = V{};
        if (whole > 0) {
            V part[math::kLanes] = {};
            for (std::size_t c = 0; c < whole; ++c) add_term<T, absolute>(part[c % math::kLanes], q[c], panel + c * lanes);
            total = part[0];
            for (std::size_t k = 1; k < math::kLanes; ++k) total += part[k];
        }
        for (std::size_t c = whole; c < d; ++c) add_term<T, absolute>(total, q[c], panel + c * lanes);
        *reinterpret_cast<typename PanelVector<T>::Unaligned*>(sums + g * lanes) = total;
        within |= std::uint64_t{lanes_within<T>(total, limit)} << (g * lanes);
    }
    return within;
}

// The body for the dimensions the bench data and most callers have written
// out at compile time (the loops then unroll), any other count at run time.
template <class T, bool absolute>
[[gnu::always_inline]] inline std::uint64_t panel_sums_any(const T* q, const KdPanels<T>& panels, std::size_t first,
                                                           std::size_t groups, T limit, T* sums) noexcept {
    switch (panels.d) {
        case 2: return panel_sums_body<T, absolute, 2>(q, panels, first, groups, limit, sums);
        case 3: return panel_sums_body<T, absolute, 3>(q, panels, first, groups, limit, sums);
        case 8: return panel_sums_body<T, absolute, 8>(q, panels, first, groups, limit, sums);
        default: return panel_sums_body<T, absolute, 0>(q, panels, first, groups, limit, sums);
    }
}

template <class T, bool absolute>
std::uint64_t panel_sums_plain(const T* q, const KdPanels<T>& panels, std::size_t first, std::size_t groups, T limit,
                               T* sums) {
    return panel_sums_any<T, absolute>(q, panels, first, groups, limit, sums);
}

#if defined(__GNUC__) && defined(__x86_64__)
template <class T, bool absolute>
__attribute__((target("avx2"))) std::uint64_t panel_sums_avx2(const T* q, const KdPanels<T>& panels,
                                                              std::size_t first, std::size_t groups, T limit,
                                                              T* sums) {
    return panel_sums_any<T, absolute>(q, panels, first, groups, limit, sums);
}

#endif

}  // namespace

template <class T>
KdPanels<T> kd_panels_build(const KdTree<T>& tree) {
    constexpr std::size_t lanes = kPanelLanes<T>;
    KdPanels<T> out;
    out.d = tree.d;
    const std::size_t groups = (tree.n + lanes - 1) / lanes;
    out.values.resize(api::require_buffer<T>(api::require_buffer<T>(groups, lanes), tree.d));
    api::parallel::for_each_piece(groups, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            T* panel = out.values.data() + g * lanes * tree.d;
            for (std::size_t l = 0; l < lanes && g * lanes + l < tree.n; ++l) {
                const T* row = tree.row_at_position(g * lanes + l);
                for (std::size_t c = 0; c < tree.d; ++c) panel[c * lanes + l] = row[c];
            }
        }
    });
    return out;
}

template <class T, bool absolute>
KdPanelSums<T, absolute> kd_panel_sums() {
#if defined(__GNUC__) && defined(__x86_64__)
    if (math::cpu::at_least(math::cpu::Tier::Avx2)) return &panel_sums_avx2<T, absolute>;
#endif
    return &panel_sums_plain<T, absolute>;
}

#define VN_KD_PANELS(T)                                                      \
    template KdPanels<T> kd_panels_build<T>(const KdTree<T>&);              \
    template KdPanelSums<T, false> kd_panel_sums<T, false>();                \
    template KdPanelSums<T, true> kd_panel_sums<T, true>();
VN_KD_PANELS(float)
VN_KD_PANELS(double)
#undef VN_KD_PANELS

}  // namespace search
