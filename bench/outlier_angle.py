"""Angle-based, subspace and local-correlation detectors against PyOD on
the same data, each side in a process of its own (common.run_sides): exact
ABOD (and LB-ABOD refining the 10 strongest) against PyOD
ABOD(method="default"), FastABOD against PyOD ABOD(method="fast"), SOD against PyOD SOD, LOCI against PyOD LOCI. Index
builds are included in our times. Prints name, ours_s, peer_s, ratio
(peer/ours)."""

import os
import sys
import warnings

import numpy as np
from pyod.models.abod import ABOD
from pyod.models.loci import LOCI
from pyod.models.sod import SOD

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_best, peer_best, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(n, d)), rng.uniform(-8, 8, size=(max(1, n // 50), d))])


def main():
    warnings.filterwarnings("ignore")
    rows = []
    x = data(150, 4)
    ours = ours_best(lambda: vn.angle_based_outlier_detection_f64(x, "linear", distance="euclidean"), 3)
    peer = peer_best(lambda: ABOD(method="default").fit(x), 1)
    rows.append((f"angle_based_outlier_detection_f64 n={len(x)} d=4", ours, peer))
    ours = ours_best(lambda: vn.lb_abod_f64(x, 10, 10, "euclidean"), 3)
    rows.append((f"lb_abod_f64 n={len(x)} k=10 l=10 vs exact ABOD", ours, peer))
    x = data(5000, 8)
    ours = ours_best(lambda: vn.fast_angle_based_outlier_detection_f64(
        x, 10, "linear", distance="euclidean", index=vn.build_kd_tree_f64(x, "euclidean")), 3)
    peer = peer_best(lambda: ABOD(method="fast", n_neighbors=10).fit(x), 1)
    rows.append((f"fast_angle_based_outlier_detection_f64 n={len(x)} d=8 k=10", ours, peer))
    x = data(3000, 8)
    ours = ours_best(lambda: vn.subspace_outlier_degree_f64(
        x, 20, 0.8, "euclidean", index=vn.build_kd_tree_f64(x, "euclidean")), 3)
    peer = peer_best(lambda: SOD(n_neighbors=20, ref_set=10, alpha=0.8).fit(x), 1)
    rows.append((f"subspace_outlier_degree_f64 n={len(x)} d=8 k=20", ours, peer))
    x = data(300, 2)
    ours = ours_best(lambda: vn.local_correlation_integral_f64(
        x, 2.0, 20, 0.5, "euclidean", index=vn.build_kd_tree_f64(x, "euclidean")), 3)
    peer = peer_best(lambda: LOCI(alpha=0.5, k=3).fit(x), 1)
    rows.append((f"local_correlation_integral_f64 n={len(x)} d=2", ours, peer))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
