/*
 * Decides once per model whether screening is possible, then works block by block: load copies the
 * rows and multiplies them by all centres, and evaluate turns one row's products into exact
 * similarities or upper bounds. Both share the caller's Scratch, so evaluate must follow the load
 * of its block.
 */
#include "cluster/kmeans/spherical/screen.hpp"

#include <climits>

#include "math/blas.hpp"

namespace cluster::kmeans::spherical {

template <math::Float T>
DenseScreen<T>::DenseScreen(const DenseRows<T>& rows, const Model<T>& m)
    : rows_(&rows), m_(&m), d_(m.d), k_(m.k), allow_(m.d) {
    // With a single centre there is nothing to rule out, and both sizes must fit the int arguments
    // of the matrix product.
    usable_ = k_ >= 2 && d_ >= 1 && d_ <= static_cast<std::size_t>(INT_MAX) &&
              k_ <= static_cast<std::size_t>(INT_MAX);
    for (std::size_t j = 0; usable_ && j < k_; ++j) {
        usable_ = m.finite[j] != 0;
        if (usable_) scale_ = std::max(scale_, row_length(m.center(j), d_));
    }
    usable_ = usable_ && std::isfinite(scale_);
    if (usable_) math::blas::single_threaded();
}

template <math::Float T>
void DenseScreen<T>::load(const std::size_t* index, std::size_t count, Scratch& s) const {
    s.rows.resize(kRows * d_);
    s.values.resize(k_);
    s.exact.resize(k_);
    // Copied even when the screen is unusable, because evaluate then computes every similarity
    // from these rows.
    for (std::size_t p = 0; p < count; ++p) rows_->load(index[p], std::span<T>(s.rows.data() + p * d_, d_));
    if (!usable_ || count == 0) return;
    s.products.resize(kRows * k_);
    math::blas::gemm_nt(static_cast<int>(count), static_cast<int>(k_), static_cast<int>(d_), s.rows.data(),
                        static_cast<int>(d_), m_->centers.data.data(), static_cast<int>(d_), s.products.data(),
                        static_cast<int>(k_));
}

template <math::Float T>
T DenseScreen<T>::evaluate(std::size_t p, Scratch& s) const {
    const DenseView<T> x = row(p, s);
    const T r = x.length();
    // The products and sums of a row within these limits cannot overflow.
    const T limit = std::numeric_limits<T>::max() / (T(4) * static_cast<T>(d_ + 1));
    // A NaN or infinite length fails this comparison, which sends the row to the exact path.
    bool screened = usable_ && r * scale_ < limit;
    if (screened) {
        const T* a = s.products.data() + p * k_;
        T top = a[0];
        for (std::size_t j = 1; j < k_; ++j) top = a[j] > top ? a[j] : top;
        const T margin = T(2) * allow_.of(r) * scale_;
        // With top 0.90 and margin 0.01 the floor is 0.88: a product of 0.885 is recomputed
        // exactly, while 0.87 is stored as the bound 0.88, below the least possible best of 0.89.
        const T floor = top - T(2) * margin;
        screened = std::isfinite(top);
        for (std::size_t j = 0; screened && j < k_; ++j) {
            s.exact[j] = a[j] >= floor;
            s.values[j] = s.exact[j] ? x.sim(*m_, j) : a[j] + margin;
        }
    }
    if (!screened) {
        for (std::size_t j = 0; j < k_; ++j) {
            s.exact[j] = 1;
            s.values[j] = x.sim(*m_, j);
        }
    }
    return r;
}

template class DenseScreen<float>;
template class DenseScreen<double>;

}  // namespace cluster::kmeans::spherical
