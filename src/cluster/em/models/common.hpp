// Cholesky factorisation of a component covariance (through LAPACK), its
// regularised form with one ridge retry, and the squared Mahalanobis
// distance by forward substitution. Matrices are d x d, row-major.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace cluster::em {

// The lower factor L (zeros above the diagonal) of a symmetric matrix of
// d*d values, or nothing when the length is not d*d or the matrix is not
// positive definite. d >= 1.
template <class T>
std::optional<std::vector<T>> cholesky_factor(std::span<const T> matrix, std::size_t d);

// Symmetrises `covariance` from its lower triangle, floors its diagonal,
// factorises it (adding a ridge of trace·1e-10/d and retrying once on
// failure), replaces `factor` on success (else keeps it; an all-zero factor
// becomes the identity) and returns ln(weight) - dim_ln_2pi/2 - Σ ln L(i,i).
template <class T>
T regularized_cholesky(std::vector<T>& covariance, std::size_t d, std::vector<T>& factor, T floor, T weight,
                       T dim_ln_2pi);

// (x - mean)ᵀ Σ⁻¹ (x - mean) with Σ = L·Lᵀ; `scratch` holds d values.
template <class T>
T squared_mahalanobis(std::span<const T> factor, std::span<const T> mean, std::span<const T> x,
                      std::span<T> scratch) {
    const std::size_t d = mean.size();
    if (d == 0) return T(0);
    for (std::size_t i = 0; i < d; ++i) {
        T a = x[i] - mean[i];
        const T* li = factor.data() + i * d;
        for (std::size_t k = 0; k < i; ++k) a = a - li[k] * scratch[k];
        scratch[i] = a / li[i];
    }
    T s = 0;
    for (std::size_t i = 0; i < d; ++i) s += scratch[i] * scratch[i];
    return s;
}

}  // namespace cluster::em
