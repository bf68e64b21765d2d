#!/usr/bin/env python3
"""A smoke test of an installed dovaruri: one small call of every family, its
result checked against what the data makes plain. It needs NumPy only (what a
wheel installs), so it runs in a fresh environment beside a wheel, as
tools/build-wheels and cibuildwheel's test command run it.

Usage: python -P tools/smoke_test.py      (prints one line per family; exit 1 on a failure)
"""

import os
import sys
import traceback

import numpy as np


def blobs(seed=0, per=60, d=3, scale=0.3):
    """Three well-apart groups and their labels."""
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0] * d, [6.0] + [0.0] * (d - 1), [0.0, 6.0] + [0.0] * (d - 2)])
    truth = np.repeat(np.arange(3), per)
    return centres[truth] + rng.normal(scale=scale, size=(3 * per, d)), truth


def same_partition(a, b):
    """True when the labelings group the points alike (labels may be renamed)."""
    a, b = np.asarray(a), np.asarray(b)
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def pairwise(v):
    X, _ = blobs()
    D = v._compute_pairwise_distances_f64(X, "euclidean")
    assert np.allclose(D, np.sqrt(((X[:, None] - X[None]) ** 2).sum(-1)))


def search(v):
    X, _ = blobs()
    for build in (v.build_kd_tree_f64, v.build_vp_tree_f64, v.build_cover_tree_f64):
        idx, dist = build(X).knn(X, X, "euclidean", 2, False)
        assert np.array_equal(idx[:, 0], np.arange(len(X))) and np.all(dist[:, 0] == 0), build.__name__


def kmeans(v):
    X, truth = blobs()
    params = v.KMeansParams(3, seed=1)
    _, labels, _, inertia, _ = v.lloyd_f64(X, params)
    assert same_partition(labels, truth) and inertia > 0
    assert np.array_equal(v.hamerly_f64(X, params)[1], labels)


def kmeans_variants(v):
    X, truth = blobs()
    assert same_partition(v.kmedians_f64(X, v.KMeansParams(3, seed=1))[1], truth)


def spherical(v):
    X, truth = blobs()
    X = X + np.array([1.0, 1.0, 1.0])
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    _, labels, *_ = v.spherical_lloyd_f64(X, v.KMeansParams(3, seed=1))
    assert labels.shape == (len(X),) and len(set(labels.tolist())) == 3


def em(v):
    X, truth = blobs()
    weights, _, _, labels, *_ = v.diagonal_em_f64(X, 3, 1e-7, 1, 100, False, 0.0, False, -np.inf, 0.0, "default", 1)
    assert same_partition(labels, truth) and np.isclose(weights.sum(), 1.0)


def kmedoids(v):
    X, truth = blobs()
    D = v._compute_pairwise_distances_condensed_f64(X, "euclidean")
    loss, labels, medoids, *_ = v._fasterpam_f64(D, np.array([0, 1, 2], dtype=np.uint64), 100)
    assert same_partition(labels, truth) and loss > 0


def hierarchical(v):
    X, truth = blobs()
    assert same_partition(v.nn_chain_f64(X, "average", "euclidean").cut_by_number_of_clusters(3), truth)


def hierarchical_dataspace(v):
    X, truth = blobs()
    h = v.boruvka_searchers_single_link_f64(X, distance="euclidean", index=v.build_vp_tree_f64(X))
    assert same_partition(h.cut_by_number_of_clusters(3), truth)


def density(v):
    X, truth = blobs()
    index = v.build_kd_tree_f64(X)
    assert same_partition(v.dbscan_f64(X, 1.5, 5, "euclidean", index=index), truth)
    optics = v.optics_f64(X, 3.0, 5, "euclidean", index=index)
    assert sorted(optics.ordering().tolist()) == list(range(len(X)))


def hdbscan(v):
    X, truth = blobs()
    h = v.boruvka_searchers_hdbscan_f64(X, 5, distance="euclidean", index=v.build_vp_tree_f64(X))
    assert same_partition(h.extract_clusters_with_noise(num_clusters=3, min_cluster_size=10), truth)


def outliers(v):
    X, _ = blobs()
    X = np.vstack([X, [[3.0, 3.0, 20.0]]])
    scores, meta = v.local_outlier_factor_f64(X, 10, "euclidean", index=v.build_kd_tree_f64(X))
    assert int(np.argmax(scores)) == len(X) - 1 and meta["ascending"] is False
    scores, _ = v.isolation_forest_f64(X, 100, 64, 1)
    assert int(np.argmax(scores)) == len(X) - 1


def evaluation(v):
    X, truth = blobs()
    assert v.pair_counting(truth, truth)["adjusted_rand_index"] == 1.0
    assert v.silhouette_score(X, truth)["mean"] > 0.8


FAMILIES = [pairwise, search, kmeans, kmeans_variants, spherical, em, kmedoids, hierarchical,
            hierarchical_dataspace, density, hdbscan, outliers, evaluation]


def main():
    import dovaruri
    from dovaruri import _vornal as v

    print(f"dovaruri {dovaruri.__version__} from {os.path.dirname(dovaruri.__file__)}, "
          f"pool of {v.get_pool_parallelism()} threads")
    failed = 0
    for family in FAMILIES:
        try:
            family(v)
            print(f"ok    {family.__name__}")
        except Exception:
            failed += 1
            print(f"FAIL  {family.__name__}\n{traceback.format_exc()}")
    print(f"{len(FAMILIES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
