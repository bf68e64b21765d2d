// K-means variants that replace the mean, the distance or the hard
// assignment of Lloyd's algorithm: k-medians, trimmed k-means, k-harmonic
// means, fuzzy c-means, averaged online k-geometric medians and k-geometric
// clustering (plain, and pruned by simplified Hamerly bounds).
//
// Every run reads the data through its view, computes its initial centres
// with init_centers and returns a KMeansResult (fuzzy c-means: its own
// record) or an error text. Each run tests the interruption flag once per
// pass, so an interrupted call ends within one pass.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/kmeans/types.hpp"

namespace cluster::kmeans {

// Manhattan assignment, coordinate-wise upper medians; inertia is the sum of
// the points' Euclidean distances to their centres.
template <math::Float T>
api::Result<KMeansResult<T>> kmedians(KMeansRun<T>& run);

// Lloyd on the points nearest to their centres: each pass keeps the h points
// with the smallest squared distances (h from alpha and n) and averages them.
template <math::Float T>
api::Result<KMeansResult<T>> tkmeans(KMeansRun<T>& run, T alpha);

// K-harmonic means with distance exponent p; inertia is the objective.
template <math::Float T>
api::Result<KMeansResult<T>> kharmonic(KMeansRun<T>& run, T p);

template <math::Float T>
struct FuzzyCMeansResult {
    std::vector<std::uint64_t> labels;
    api::OwnedMatrix<T> centers;
    api::OwnedMatrix<T> memberships;
    std::uint64_t n_iter = 0;
    T objective = T(0);
};

// Fuzzy c-means with fuzziness exponent m (> 1); tol plays no part.
template <math::Float T>
api::Result<FuzzyCMeansResult<T>> fuzzy_cmeans(KMeansRun<T>& run, T m);

// Online steps towards the points with averaged centres; inertia is the sum
// of Euclidean distances divided by sqrt(d).
template <math::Float T>
api::Result<KMeansResult<T>> kgmedians(KMeansRun<T>& run, T gamma, T alpha);

// Centres moved by `steps` Weiszfeld steps per iteration (Vardi-Zhang
// correction); inertia is the sum of Euclidean distances.
template <math::Float T>
api::Result<KMeansResult<T>> kgeometric(KMeansRun<T>& run, std::uint64_t steps);

// The same model with a reassignment pruned by simplified Hamerly bounds.
template <math::Float T>
api::Result<KMeansResult<T>> kgeometric_sh(KMeansRun<T>& run, std::uint64_t steps);

}  // namespace cluster::kmeans
