"""Outlier detectors against their peers on the same data, each side in a process of its own (common.run_sides):
local_outlier_factor_f64 (kd-tree build included) against
sklearn LocalOutlierFactor(n_jobs=-1), isolation_forest_f64 against
sklearn IsolationForest(n_jobs=-1), and k_nearest_neighbors_outlier_f64
against PyOD's KNN when PyOD is installed (sklearn NearestNeighbors
otherwise). Prints name, ours_s, peer_s, ratio (peer/ours)."""

import os
import sys

import numpy as np
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor, NearestNeighbors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_best, peer_best, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(n, d)), rng.uniform(-8, 8, size=(n // 50, d))])


def main():
    rows = []
    for n, d, k in [(50000, 4, 20), (20000, 16, 20)]:
        x = data(n, d)
        ours = ours_best(lambda: vn.local_outlier_factor_f64(x, k, "euclidean", index=vn.build_kd_tree_f64(x)), 3)
        peer = peer_best(lambda: LocalOutlierFactor(n_neighbors=k, n_jobs=-1).fit(x), 3)
        rows.append((f"local_outlier_factor_f64 n={len(x)} d={d} k={k}", ours, peer))
    for n, d in [(100000, 8)]:
        x = data(n, d)
        ours = ours_best(lambda: vn.isolation_forest_f64(x, 100, 256, 0), 3)
        peer = peer_best(lambda: IsolationForest(n_estimators=100, max_samples=256, n_jobs=-1,
                                                 random_state=0).fit(x).score_samples(x), 3)
        rows.append((f"isolation_forest_f64 n={len(x)} d={d} trees=100", ours, peer))
    x = data(50000, 4)
    ours = ours_best(lambda: vn.k_nearest_neighbors_outlier_f64(x, 10, "euclidean", index=vn.build_kd_tree_f64(x)), 3)
    try:
        from pyod.models.knn import KNN
        peer = peer_best(lambda: KNN(n_neighbors=10, method="largest", n_jobs=-1).fit(x), 3)
        peer_name = "pyod KNN"
    except ImportError:
        peer = peer_best(lambda: NearestNeighbors(n_neighbors=10, n_jobs=-1).fit(x).kneighbors(), 3)
        peer_name = "sklearn kneighbors"
    rows.append((f"k_nearest_neighbors_outlier_f64 n={len(x)} vs {peer_name}", ours, peer))
    try:
        from pyod.models.cof import COF
    except ImportError:
        COF = None
    if COF is not None:
        x = data(5000, 4)
        ours = ours_best(lambda: vn.connectivity_outlier_factor_f64(x, 20, "euclidean",
                                                                    index=vn.build_kd_tree_f64(x)), 3)
        peer = peer_best(lambda: COF(n_neighbors=20, method="fast").fit(x), 1)
        rows.append((f"connectivity_outlier_factor_f64 n={len(x)} vs pyod COF", ours, peer))
    # LoOP, INFLO, KDEOS and the kernel-density LOF have no faster Python peer than
    # a LOF; they are timed against sklearn LocalOutlierFactor on the same data.
    x = data(50000, 4)
    peer = peer_best(lambda: LocalOutlierFactor(n_neighbors=20, n_jobs=-1).fit(x), 3)
    for name, call in [
        ("local_outlier_probabilities_f64", lambda: vn.local_outlier_probabilities_f64(
            x, 20, 3.0, "euclidean", index=vn.build_kd_tree_f64(x))),
        ("influence_outlier_f64", lambda: vn.influence_outlier_f64(
            x, 20, 1.0, "euclidean", index=vn.build_kd_tree_f64(x))),
        ("simple_kernel_density_lof_f64", lambda: vn.simple_kernel_density_lof_f64(
            x, 20, 1.0, "gaussian", "euclidean", index=vn.build_kd_tree_f64(x))),
        ("kdeos_f64 kmin=10 kmax=20", lambda: vn.kdeos_f64(
            x, 10, 20, distance="euclidean", index=vn.build_kd_tree_f64(x))),
    ]:
        rows.append((f"{name} n={len(x)} vs sklearn LOF", ours_best(call, 3), peer))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
