// Detectors built on local intrinsic dimensionality and on stochastic
// outlier selection: LID as a score, the intrinsic-dimensionality outlier
// score (IDOS), SOS, its k-nearest-neighbour form and its intrinsic-
// dimensionality form (ISOS).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "intrinsicdimensionality/estimators.hpp"
#include "outlier/common.hpp"
#include "outlier/result.hpp"

namespace outlier {

// Affinities of one point over its distances, calibrated by bisection on the
// precision of exp(-beta d) so that their entropy is ln(perplexity) nats
// (tolerance 1e-5, at most 50 iterations). A target below what the distances
// allow (a perplexity below 1) drives beta to where exp(-beta d) underflows;
// such iterations give the distribution at their beta, which concentrates on
// the nearest entries.
std::vector<double> sos_affinities(std::span<const double> distances, double perplexity);

// LID: each row's estimate (count k + 1) when positive and finite, else 0.
// The estimates run on the shared pool; the flag is tested before each one
// (error "interrupted"). The error of the index's build of its nodes, if it
// fails.
template <class T>
api::Result<OutlierResult<T>> lid_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k);

// IDOS: ID(j) times the mean of 1 / ID(o) over the k_r - 1 nearest other
// points o (0 where an ID is 0). Error "interrupted" from either stage.
template <class T>
api::Result<OutlierResult<double>> idos_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k_c,
                                               std::uint64_t k_r);

// SOS over all other points at the given perplexity.
template <class T>
api::Result<OutlierResult<T>> sos_scores(const Neighbourhood<T>& nb, double perplexity);

// kNN-SOS: affinities over the k nearest others at perplexity k / 3.
template <class T>
api::Result<OutlierResult<T>> knn_sos_scores(const Neighbourhood<T>& nb, std::uint64_t k);

// ISOS: kNN-SOS on distances rescaled by each point's estimated dimensionality.
template <class T>
api::Result<OutlierResult<T>> isos_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k);

}  // namespace outlier
