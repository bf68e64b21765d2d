/*
 * Inverts n(n-1)/2 with a floating-point root, then confirms the candidate in integers.
 */
#include "cluster/hierarchical/input.hpp"

#include <cmath>

namespace cluster::hierarchical {

std::optional<std::uint64_t> condensed_points(std::uint64_t length) noexcept {
    // This bound keeps 8 * length + 1 within 64 bits.
    if (length > (std::uint64_t{1} << 60)) return std::nullopt;
    const auto s = static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(8 * length + 1))));
    const std::uint64_t n = (s + 1) / 2;
    if (s + 1 < 4) return std::nullopt;
    auto product = api::checked_mul(static_cast<std::size_t>(n), static_cast<std::size_t>(n - 1));
    // Length 5 gives n = 3, whose 3 pairs do not match.
    if (!product || *product / 2 != length) return std::nullopt;
    return n;
}

}  // namespace cluster::hierarchical
