// Scalar-type facts shared by the numeric code: the floating-point types the
// module computes in, and the constants that depend on them.
#pragma once

#include <concepts>
#include <limits>

namespace math {

// The two element types of every numeric routine.
template <class T>
concept Float = std::same_as<T, float> || std::same_as<T, double>;

template <Float T>
struct Traits {
    static constexpr T max() noexcept { return std::numeric_limits<T>::max(); }
    static constexpr T lowest() noexcept { return std::numeric_limits<T>::lowest(); }
    static constexpr T infinity() noexcept { return std::numeric_limits<T>::infinity(); }
    static constexpr T quiet_nan() noexcept { return std::numeric_limits<T>::quiet_NaN(); }
    static constexpr T epsilon() noexcept { return std::numeric_limits<T>::epsilon(); }
};

}  // namespace math
