// Set-up of the mixture fits: the computation variant, the random initial
// means, the initial spread of the data and the k initial components (all on
// the calling thread), then a prepared fit whose run() executes the EM loop
// and returns plain vectors for the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/csr.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/em/optimizer.hpp"

namespace cluster::em {

enum class EmVariant { Default, Textbook, TwoPass };

// "textbook" and "two_pass" exactly; every other text is the default.
EmVariant em_variant(std::string_view text);

// The fitted mixture as plain values. `spread` holds per component: the d
// variances (diagonal), one variance (spherical), the d*d covariance
// (multivariate) or one concentration (von Mises-Fisher).
template <class T>
struct EmSummary {
    std::vector<T> weights;
    std::vector<std::vector<T>> means;
    std::vector<std::vector<T>> spread;
    std::vector<std::int64_t> labels;
    std::optional<std::vector<T>> soft;
    std::uint64_t iterations = 0;
    T log_likelihood = 0;
};

// Initial components built; run() executes the loop (on any thread; it polls
// api::interruption() and allocates its own buffers).
template <class T>
class PreparedFit {
public:
    virtual ~PreparedFit() = default;
    virtual api::Result<EmSummary<T>> run() = 0;
};

enum class GaussianFamily { Diagonal, Spherical, Multivariate };

// k > n fails the internal assertion of the random draw before anything is
// built; k = 0 and d = 0 fail the loop's assertions in run().
template <class T>
std::unique_ptr<PreparedFit<T>> prepare_gaussian(GaussianFamily family, const api::View2D<T>& data, std::size_t k,
                                                 EmVariant variant, std::uint64_t seed, const EmParams<T>& params);

// The von Mises-Fisher fit of a validated CSR matrix; the matrix must stay
// valid until run() returns.
template <class T>
std::unique_ptr<PreparedFit<T>> prepare_von_mises_fisher(const api::CsrMatrix<T>& data, std::size_t k, T init_kappa,
                                                         std::uint64_t seed, const EmParams<T>& params);

}  // namespace cluster::em
