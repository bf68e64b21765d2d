// The classic k-means runs: Lloyd (incremental, naive and matrix-product
// forms), MacQueen and Hartigan-Wong (full and quick). Each takes a run
// request and returns a result with the inertia of its final assignment, or
// an error text. k = 0 fails the internal assertion "k must be positive".
#pragma once

#include "cluster/kmeans/types.hpp"

namespace cluster::kmeans {

// Lloyd with running cluster sums: first assignment (iteration 1), then
// centre update, shift test and a parallel reassignment pass per iteration;
// stops converged (shift test), stable (no point moved) or at max_iter.
template <math::Float T>
api::Result<KMeansResult<T>> lloyd(KMeansRun<T>& run);

// Lloyd in its textbook form on one thread: assignment, then means from
// scratch; an empty cluster's centre becomes zero (with a line on stdout).
template <math::Float T>
api::Result<KMeansResult<T>> lloyd_naive(KMeansRun<T>& run);

// Lloyd with distances from ||x||^2 + ||c||^2 - 2 x.c and a BLAS product.
template <math::Float T>
api::Result<KMeansResult<T>> lloyd_blas(KMeansRun<T>& run);

// MacQueen's online updates: a point's move recomputes both centres at once.
template <math::Float T>
api::Result<KMeansResult<T>> macqueen(KMeansRun<T>& run);

// Hartigan-Wong single-point transfers with optimal and quick stages.
template <math::Float T>
api::Result<KMeansResult<T>> hartigan_wong(KMeansRun<T>& run);

// Hartigan-Wong by gains, one pass per iteration, no interruption check.
template <math::Float T>
api::Result<KMeansResult<T>> hartigan_wong_quick(KMeansRun<T>& run);

}  // namespace cluster::kmeans
