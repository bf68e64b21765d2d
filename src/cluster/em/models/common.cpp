/*
 * Factorises covariance matrices through LAPACK and turns a component's covariance into the factor
 * and log normaliser that its density uses. cholesky_factor works on a copy, so its input stays
 * intact and a failure comes back as an empty optional. regularized_cholesky calls it on the
 * floored matrix and, after a failure, once more with a raised diagonal. It edits the covariance
 * in place, so the caller keeps the floored and perhaps ridged values. Both templates are
 * instantiated here for float and double.
 */
#include "cluster/em/models/common.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "api/result.hpp"
#include "math/blas.hpp"

extern "C" {
// LAPACK Cholesky factorisation of the scipy-openblas32 build (32-bit
// integers, trailing hidden length of the character argument).
void scipy_spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t uplo_len);
void scipy_dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
}

namespace cluster::em {

namespace {

void potrf(const char* uplo, const int* n, float* a, const int* lda, int* info) {
    scipy_spotrf_(uplo, n, a, lda, info, 1);
}
void potrf(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    scipy_dpotrf_(uplo, n, a, lda, info, 1);
}

}  // namespace

template <class T>
std::optional<std::vector<T>> cholesky_factor(std::span<const T> matrix, std::size_t d) {
    auto count = api::checked_mul(d, d);
    // Without the overflow check, d = 2^32 would wrap d*d to 0 in 64 bits and match an empty
    // matrix. The upper limit on d exists because LAPACK takes 32-bit sizes.
    if (!count || *count != matrix.size() || d == 0 || d > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    math::blas::single_threaded();
    // The row-major buffer read as column-major is the same symmetric matrix;
    // its upper factor U (A = UᵀU) read back row-major is the lower factor L.
    std::vector<T> work(matrix.begin(), matrix.end());
    const int n = static_cast<int>(d);
    int info = 0;
    potrf("U", &n, work.data(), &n, &info);
    if (info != 0) return std::nullopt;
    // LAPACK leaves the other triangle as it was, so input values still stand there and must be
    // cleared.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) work[i * d + j] = T(0);
    return work;
}

template <class T>
T regularized_cholesky(std::vector<T>& c, std::size_t d, std::vector<T>& factor, T floor, T weight, T dim_ln_2pi) {
    VN_CHECK(c.size() == d * d && factor.size() == d * d, "covariance size mismatch");
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < i; ++j) c[j * d + i] = c[i * d + j];
    for (std::size_t i = 0; i < d; ++i)
        if (c[i * d + i] < floor) c[i * d + i] = floor;
    auto first = cholesky_factor<T>(c, d);
    if (first) {
        factor = std::move(*first);
    } else {
        T trace = 0;
        for (std::size_t i = 0; i < d; ++i) trace += c[i * d + i];
        const T threshold = std::is_same_v<T, float> ? T(0) : T(1e-100);
        // The ridge scales with the mean diagonal value: trace 6 with d = 3 adds 2e-10 to each
        // diagonal entry. A trace that is not above the threshold, NaN included, gives 1e-5.
        const T ridge = trace > threshold ? trace * T(1e-10) / static_cast<T>(d) : T(1e-5);
        for (std::size_t i = 0; i < d; ++i) c[i * d + i] += ridge;
        if (auto second = cholesky_factor<T>(c, d)) factor = std::move(*second);
    }
    bool any = false;
    for (T v : factor)
        if (!(v == T(0))) {
            any = true;
            break;
        }
    // A new component arrives with a zero factor, so two failed attempts would otherwise leave
    // zeros to divide by and to take logarithms of.
    if (!any) {
        std::fill(factor.begin(), factor.end(), T(0));
        for (std::size_t i = 0; i < d; ++i) factor[i * d + i] = T(1);
    }
    T s = 0;
    for (std::size_t i = 0; i < d; ++i) s += std::log(factor[i * d + i]);
    return (std::log(weight) + T(-0.5) * dim_ln_2pi) - s;
}

#define VN_INSTANTIATE_EM_COMMON(T)                                                                  \
    template std::optional<std::vector<T>> cholesky_factor<T>(std::span<const T>, std::size_t);      \
    template T regularized_cholesky<T>(std::vector<T>&, std::size_t, std::vector<T>&, T, T, T);
VN_INSTANTIATE_EM_COMMON(float)
VN_INSTANTIATE_EM_COMMON(double)
#undef VN_INSTANTIATE_EM_COMMON

}  // namespace cluster::em
