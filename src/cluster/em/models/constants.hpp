// Constants of the Gaussian and von Mises-Fisher components, in T.
#pragma once

#include <type_traits>

namespace cluster::em {

template <class T>
inline constexpr T ln_2pi = std::is_same_v<T, float> ? T(1.837877f) : T(1.8378770664093453);

template <class T>
inline constexpr T variance_floor_value = T(1e-10);

}  // namespace cluster::em
