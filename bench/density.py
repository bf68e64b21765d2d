"""Density-based clustering: dbscan_f64 (kd-tree build included) against
sklearn.cluster.DBSCAN(algorithm='kd_tree', n_jobs=-1) on 200k x 2 and
100k x 8, and optics_f64 against sklearn.cluster.OPTICS on 20k x 2. Prints
name, ours_s, peer_s, ratio (peer/ours); times are medians of three runs."""

import os
import sys

import numpy as np
from sklearn.cluster import DBSCAN, OPTICS
from sklearn.datasets import make_blobs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import median_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def data(n, d, seed=0):
    x, _ = make_blobs(n, n_features=d, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=seed)
    noise = np.random.default_rng(seed).uniform(-25, 25, size=(n // 20, d))
    return np.vstack([x, noise])


def ours_dbscan(x, eps, m):
    return vn.dbscan_f64(x, eps, m, "euclidean", index=vn.build_kd_tree_f64(x))


def ours_parallel(x, eps, m):
    return vn.parallel_dbscan_f64(x, eps, m, "euclidean", index=vn.build_kd_tree_f64(x))


def main():
    rows = []
    for n, d, eps, m in [(200_000, 2, 0.1, 10), (100_000, 8, 1.5, 10)]:
        x = data(n, d)
        peer = DBSCAN(eps=eps, min_samples=m, algorithm="kd_tree", n_jobs=-1)
        assert (ours_dbscan(x, eps, m) == peer.fit(x).labels_).all()
        peer_t = median_time(lambda: peer.fit(x))
        shape = f"{x.shape[0] // 1000}kx{d}"
        rows.append((f"dbscan_f64 {shape} (kd build incl.) vs sklearn DBSCAN(kd_tree, n_jobs=-1)",
                     median_time(lambda: ours_dbscan(x, eps, m)), peer_t))
        rows.append((f"parallel_dbscan_f64 {shape} vs sklearn DBSCAN(kd_tree, n_jobs=-1)",
                     median_time(lambda: ours_parallel(x, eps, m)), peer_t))
    x = data(20_000, 2)
    ours = median_time(lambda: vn.optics_f64(x, 2.0, 10, "euclidean", index=vn.build_kd_tree_f64(x)))
    peer = median_time(lambda: OPTICS(max_eps=2.0, min_samples=10).fit(x))
    rows.append(("optics_f64 21kx2 (kd build incl.) vs sklearn OPTICS(max_eps=2)", ours, peer))
    report(rows)


if __name__ == "__main__":
    main()
