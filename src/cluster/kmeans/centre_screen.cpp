// Reference: the full kernel over every centre, PackedCenters::nearest (src/cluster/kmeans/centre_kernels.cpp).
// Forced by: CentreSearch below its screening sizes (centre_search.cpp); force_tier(Tier::Plain) runs the SSE2 build.
// Differential test: tests/native/kmeans_test.cpp, centre_search_equals_the_full_kernel (on every tier).
// The screening kernel for SSE2, AVX2 with fused multiply-add, and AVX-512:
// the same source compiled three times under different targets, so that the
// dot products use the machine's fused multiply-add where it has one. Only
// approximations are computed here; exact distances never use fused
// operations.
#include "cluster/kmeans/centre_screen.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace cluster::kmeans::screening {

#define VN_SCREEN_NS sse2
#define VN_SCREEN_FMA 0
#define VN_SCREEN_W64 2
#define VN_SCREEN_W32 4
#include "cluster/kmeans/centre_screen.inc"
#undef VN_SCREEN_NS
#undef VN_SCREEN_FMA
#undef VN_SCREEN_W64
#undef VN_SCREEN_W32

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define VN_SCREEN_NS avx2
#define VN_SCREEN_FMA 1
#define VN_SCREEN_W64 4
#define VN_SCREEN_W32 8
#include "cluster/kmeans/centre_screen.inc"
#undef VN_SCREEN_NS
#undef VN_SCREEN_FMA
#undef VN_SCREEN_W64
#undef VN_SCREEN_W32

#define VN_SCREEN_ENTRY(NAME, NS, T, W)                                                                      \
    void NAME(const T* c, const T* norms, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,    \
              const BoundTerms<T>& b, T max_norm, std::uint64_t* labels, std::uint8_t* single) {             \
        NS::screen_block<T, W>(c, norms, k, d, xs, n, b, max_norm, labels, single);                         \
    }
VN_SCREEN_ENTRY(screen_f64_avx2, avx2, double, 4)
VN_SCREEN_ENTRY(screen_f32_avx2, avx2, float, 8)
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
#define VN_SCREEN_NS avx512
#define VN_SCREEN_FMA 1
#define VN_SCREEN_W64 8
#define VN_SCREEN_W32 16
#include "cluster/kmeans/centre_screen.inc"
#undef VN_SCREEN_NS
#undef VN_SCREEN_FMA
#undef VN_SCREEN_W64
#undef VN_SCREEN_W32
VN_SCREEN_ENTRY(screen_f64_avx512, avx512, double, 8)
VN_SCREEN_ENTRY(screen_f32_avx512, avx512, float, 16)
#pragma GCC pop_options

VN_SCREEN_ENTRY(screen_f64_sse2, sse2, double, 2)
VN_SCREEN_ENTRY(screen_f32_sse2, sse2, float, 4)
#undef VN_SCREEN_ENTRY

}  // namespace cluster::kmeans::screening
