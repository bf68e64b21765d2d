// Per-point estimators of local intrinsic dimensionality. Each one runs its
// own k-nearest query for one row and returns one double (NaN where the
// neighbourhood leaves the estimate undefined); callers decide what an
// unusable value becomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/result.hpp"
#include "search/context.hpp"
#include "search/index.hpp"

namespace idim {

enum class IdEstimator : std::uint8_t {
    Hill, AggHill, Mom, Lmoments, Pwm, Pwm2, Rv, Ged, TightLid, Alid, Zipf, Rabid, Abid
};

// The estimator of an already lower-cased name; ValueError listing the
// canonical names otherwise.
api::Result<IdEstimator> parse_id_estimator(std::string_view lowered);

template <class T>
using Index = search::SearchIndex<T>;
template <class T>
using Context = search::SearchContext<T>;

// ---- kernels on the first `count` distances of a point's own list (its own
// 0 at the head), in ascending order ----
template <class T> double hill_of(std::span<const T> d);
template <class T> double agg_hill_of(std::span<const T> d);
template <class T> double mom_of(std::span<const T> d);
template <class T> double zipf_of(std::span<const T> d);
template <class T> double lmoments_of(std::span<const T> d);
template <class T> double pwm_of(std::span<const T> d);
template <class T> double pwm2_of(std::span<const T> d);
template <class T> double rv_of(std::span<const T> d);
template <class T> double ged_of(std::span<const T> d);

// The median of a list, reordered in place (NaN when empty).
double ged_median(std::vector<double>& values);

// Angle sum S and neighbour count m of the angle-based estimators.
struct AngleSums {
    double s = 0;
    std::uint64_t m = 0;
};
double abid_value(const AngleSums& a) noexcept;
double rabid_value(const AngleSums& a) noexcept;

// ---- per-point operations: (index, context, point, count) ----
template <class T>
double alid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count);
template <class T>
double tightlid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count);
template <class T>
AngleSums abid_estimate(const Index<T>& index, const Context<T>& ctx, std::size_t point, std::uint64_t count);

// The value of estimator `e` for `point` with `count` entries, abid and
// rabid formed from their angle sums.
template <class T>
double id_estimate(IdEstimator e, const Index<T>& index, const Context<T>& ctx, std::size_t point,
                   std::uint64_t count);

// a + b, saturated at the largest count.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? ~std::uint64_t{0} : s;
}

}  // namespace idim
