// The BLAS routines the module calls, under plain names. The library is the
// OpenBLAS of the scipy-openblas32 wheel, whose symbols carry a `scipy_`
// prefix; every call site goes through these wrappers.
#pragma once

#include <cblas.h>

#include <mutex>

namespace math::blas {

// The module runs its BLAS calls on its own threads, one call per task, and
// so keeps OpenBLAS from starting threads of its own (which would compete
// with the pool for the same processors). Called before the first product.
inline void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

// C (m x n) = A (m x kdim) * B^T, B being n x kdim; all row-major.
inline void gemm_nt(int m, int n, int kdim, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, kdim, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}
inline void gemm_nt(int m, int n, int kdim, const double* a, int lda, const double* b, int ldb, double* c,
                    int ldc) {
    scipy_cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, kdim, 1.0, a, lda, b, ldb, 0.0, c, ldc);
}

inline float dot(int n, const float* x, int incx, const float* y, int incy) {
    return scipy_cblas_sdot(n, x, incx, y, incy);
}
inline double dot(int n, const double* x, int incx, const double* y, int incy) {
    return scipy_cblas_ddot(n, x, incx, y, incy);
}

}  // namespace math::blas
