// The LAPACK routines the module calls, from the same OpenBLAS library as
// the BLAS wrappers (symbols with the `scipy_` prefix, 32-bit integers).
#pragma once

#include <cstddef>

extern "C" void scipy_dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                             double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);

namespace math::lapack {

// dsyev: eigenvalues (ascending, into w) and, with jobz 'V', eigenvectors
// (into a, column-major) of a symmetric matrix. Returns INFO.
inline int syev(char jobz, char uplo, int n, double* a, int lda, double* w, double* work, int lwork) {
    int info = 0;
    scipy_dsyev_(&jobz, &uplo, &n, a, &lda, w, work, &lwork, &info, 1, 1);
    return info;
}

}  // namespace math::lapack
