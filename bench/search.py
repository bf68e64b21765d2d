"""Neighbour search: all-points k = 10 (index build included) for each index
kind against scipy's cKDTree (workers=-1) and scikit-learn's KDTree, and a
radius search against cKDTree.query_ball_point. Prints name, ours_s, peer_s,
ratio (peer/ours)."""

import os
import sys

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import KDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

KINDS = ["kd_tree", "vp_tree", "cover_tree", "linear_scan"]


def ours_knn(kind, x, k):
    index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
    return index.knn(x, x, "euclidean", k, False)


def main():
    rng = np.random.default_rng(0)
    rows = []
    for n, d in [(100_000, 8), (20_000, 64)]:
        x = rng.normal(size=(n, d))
        shape = f"{n // 1000}kx{d}"
        ckd = best_time(lambda: cKDTree(x).query(x, 10, workers=-1), repeat=3)
        skl = best_time(lambda: KDTree(x).query(x, 10), repeat=1)
        for kind in KINDS:
            if kind == "linear_scan" and n > 50_000:
                continue
            ours = best_time(lambda: ours_knn(kind, x, 10), repeat=3)
            rows.append((f"knn k=10 {shape} {kind} vs cKDTree(workers=-1)", ours, ckd))
            rows.append((f"knn k=10 {shape} {kind} vs sklearn KDTree", ours, skl))
        radius = float(np.sort(cKDTree(x).query(x[:200], 11)[0][:, -1])[100])  # about ten neighbours
        index = vn.build_kd_tree_f64(x)
        tree = cKDTree(x)
        ours = best_time(lambda: index.radius_search(x, x, "euclidean", radius, False), repeat=3)
        peer = best_time(lambda: tree.query_ball_point(x, radius, workers=-1), repeat=3)
        rows.append((f"radius {shape} kd_tree vs query_ball_point(workers=-1)", ours, peer))
    report(rows)


if __name__ == "__main__":
    main()
