"""What the scikit-learn interface costs: each estimator's `fit` against the
module's call it makes (the index built inside both), on the same 100k rows
(k-medoids on 4000: its dissimilarities are quadratic). Overhead = estimator
time / raw time of the medians of several runs each (BENCH_REPEAT, 7 by
default; more for calls shorter than a second), the two timed in turn after
one untimed call of each; by_min is the same ratio of the fastest runs, which
a loaded machine disturbs less. A second table times the fit of the
estimators that run several starts by default against scikit-learn's fit
with its defaults (ratio = scikit-learn's time / ours): every fit of ours
first, each one's runs back to back, then scikit-learn's, so that no
scikit-learn thread still spinning after its call runs beside ours."""

import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import blobs  # noqa: E402

from dovaruri import _vornal as vn  # noqa: E402
from dovaruri import estimators as est  # noqa: E402

REPEAT = int(os.environ.get("BENCH_REPEAT", "7"))
N = int(os.environ.get("BENCH_ROWS", "100000"))


def in_turn(fns, repeat):
    """The wall times of each function's runs, the functions run in turn, so
    that a slow spell of the machine does not fall on one side only (both are
    ours: neither leaves a thread busy after it returns)."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return times


def runs(fn, repeat):
    """The wall times of `repeat` runs of fn back to back, after one untimed run."""
    fn()
    return in_turn([fn], repeat)[0]


def seed_of(random_state):
    return int(np.random.RandomState(random_state).randint(np.iinfo(np.int32).max, size=1)[0])


def cases(X, small):
    params = vn.KMeansParams(20, 300, 1e-4, seed_of(0), "kmeans++")
    yield "KMeans lloyd k=20", est.KMeans(20, random_state=0), lambda: vn.lloyd_f64(X, params)
    yield ("KMeans hamerly k=20 (inertia from NumPy)", est.KMeans(20, algorithm="hamerly", random_state=0),
           lambda: vn.hamerly_f64(X, params))
    unit = X / np.linalg.norm(X, axis=1, keepdims=True)
    yield ("SphericalKMeans lloyd k=20", est.SphericalKMeans(20, random_state=0),
           lambda: vn.spherical_lloyd_f64(unit, params), unit)
    yield ("GaussianMixture diag k=20", est.GaussianMixture(20, covariance_type="diag", random_state=0),
           lambda: vn.diagonal_em_f64(X, 20, 1e-3, 1, 100, False, 0.0, False, -1e300, 0.0, "", seed_of(0)))
    yield ("DBSCAN eps=0.5 kd-tree", est.DBSCAN(0.5, min_samples=10),
           lambda: vn.dbscan_f64(X, 0.5, 10, "euclidean", index=vn.build_kd_tree_f64(X, "euclidean")))
    yield ("OPTICS max_eps=1 kd-tree", est.OPTICS(min_samples=10, max_eps=1.0),
           lambda: vn.optics_f64(X, 1.0, 10, "euclidean", index=vn.build_kd_tree_f64(X, "euclidean")).extract_xi(
               0.05, 10))
    yield ("HDBSCAN boruvka vp-tree", est.HDBSCAN(10),
           lambda: vn.boruvka_searchers_hdbscan_f64(X, 10, distance="euclidean", index=vn.build_vp_tree_f64(
               X, "euclidean")).extract_hdbscan(10, False))
    yield ("Agglomerative single boruvka vp-tree", est.AgglomerativeClustering(
        20, linkage="single", algorithm="boruvka_searchers"),
           lambda: vn.boruvka_searchers_single_link_f64(X, vn.build_vp_tree_f64(X, "euclidean"),
                                                        "euclidean").cut_by_number_of_clusters(20))
    yield ("NearestNeighbors fit + kneighbors k=10", _Fitted(est.NearestNeighbors(n_neighbors=10)),
           lambda: vn.build_kd_tree_f64(X, "euclidean").knn(X, X, "euclidean", 10, True))
    yield ("LOF k=20 kd-tree", est.LOF(20),
           lambda: vn.local_outlier_factor_f64(X, 20, "euclidean", index=vn.build_kd_tree_f64(X, "euclidean")))
    yield ("IsolationForest 100 trees", est.IsolationForest(random_state=0),
           lambda: vn.isolation_forest_f64(X, 100, 256, seed_of(0)))
    condensed = lambda: vn._compute_pairwise_distances_condensed_f64(small, "euclidean")  # noqa: E731
    meds = np.random.RandomState(0).choice(len(small), 10, replace=False).astype(np.uint64)
    yield (f"KMedoids fasterpam k=10 ({len(small)} rows)", est.KMedoids(10, random_state=0),
           lambda: vn._fasterpam_f64(condensed(), meds, 300), small)


def peer_cases(X):
    """The estimators whose defaults run several starts, against
    scikit-learn's estimator with its defaults on the same rows."""
    from sklearn import cluster, mixture
    yield "KMeans k=20 defaults", est.KMeans(20, random_state=0), cluster.KMeans(20, random_state=0)
    yield ("GaussianMixture diag k=20 defaults", est.GaussianMixture(20, covariance_type="diag", random_state=0),
           mixture.GaussianMixture(20, covariance_type="diag", random_state=0))


class _Fitted:
    """fit followed by the all-rows neighbour query, as one call."""

    def __init__(self, estimator):
        self.estimator = estimator

    def fit(self, X):
        return self.estimator.fit(X).kneighbors()


def main():
    X = blobs(N, d=8, seed=0)
    small = blobs(4000, d=8, seed=1)
    print(f"{'name':46s} {'raw_s':>9s} {'fit_s':>9s} {'overhead':>8s} {'by_min':>7s}")
    for name, estimator, raw, *data in cases(X, small):
        rows = data[0] if data else X
        fit = lambda: estimator.fit(rows)  # noqa: E731
        t0 = time.perf_counter()
        raw(), fit()  # the first calls pay for the pool's start and the pages of new arrays
        # Short calls get more runs (about a second of each side), as a loaded machine's noise is ms-sized.
        repeat = min(51, max(REPEAT, int(2.0 / (time.perf_counter() - t0))))
        raw_t, fit_t = in_turn([raw, fit], repeat)
        raw_s, fit_s = statistics.median(raw_t), statistics.median(fit_t)
        print(f"{name:46s} {raw_s:9.4f} {fit_s:9.4f} {fit_s / raw_s:8.3f} {min(fit_t) / min(raw_t):7.3f}",
              flush=True)
    print(f"\n{'name':46s} {'ours_s':>9s} {'peer_s':>9s} {'ratio':>8s} {'by_min':>7s}")
    against = list(peer_cases(X))
    ours_times = [runs(lambda ours=ours: ours.fit(X), max(3, REPEAT // 2)) for _, ours, _ in against]
    for (name, _, peer), ours_t in zip(against, ours_times):
        peer_t = runs(lambda: peer.fit(X), max(3, REPEAT // 2))
        ours_s, peer_s = statistics.median(ours_t), statistics.median(peer_t)
        print(f"{name:46s} {ours_s:9.4f} {peer_s:9.4f} {peer_s / ours_s:8.2f} {min(peer_t) / min(ours_t):7.2f}",
              flush=True)


if __name__ == "__main__":
    main()
