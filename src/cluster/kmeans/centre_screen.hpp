// The screening kernel of PackedCenters, compiled once per instruction set
// (see centre_screen.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/kmeans/centre_kernels.hpp"

namespace cluster::kmeans {

// (packed centre values, packed squared norms, k, d, points, count, bound
// terms, largest centre norm, labels out, single-candidate flags out); at most
// kMaxPoints points.
template <class T>
using ScreenKernel = void (*)(const T*, const T*, std::size_t, std::size_t, const T* const*, std::size_t,
                              const BoundTerms<T>&, T, std::uint64_t*, std::uint8_t*);

namespace screening {
void screen_f64_sse2(const double*, const double*, std::size_t, std::size_t, const double* const*, std::size_t,
                     const BoundTerms<double>&, double, std::uint64_t*, std::uint8_t*);
void screen_f32_sse2(const float*, const float*, std::size_t, std::size_t, const float* const*, std::size_t,
                     const BoundTerms<float>&, float, std::uint64_t*, std::uint8_t*);
void screen_f64_avx2(const double*, const double*, std::size_t, std::size_t, const double* const*, std::size_t,
                     const BoundTerms<double>&, double, std::uint64_t*, std::uint8_t*);
void screen_f32_avx2(const float*, const float*, std::size_t, std::size_t, const float* const*, std::size_t,
                     const BoundTerms<float>&, float, std::uint64_t*, std::uint8_t*);
void screen_f64_avx512(const double*, const double*, std::size_t, std::size_t, const double* const*, std::size_t,
                       const BoundTerms<double>&, double, std::uint64_t*, std::uint8_t*);
void screen_f32_avx512(const float*, const float*, std::size_t, std::size_t, const float* const*, std::size_t,
                       const BoundTerms<float>&, float, std::uint64_t*, std::uint8_t*);
}  // namespace screening

}  // namespace cluster::kmeans
