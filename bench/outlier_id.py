"""Stochastic outlier selection and its nearest-neighbour and intrinsic-
dimensionality forms against PyOD's SOS (the only peer) on the same data,
each side in a process of its own (common.run_sides); index builds are
included in our times. Prints name, ours_s, peer_s, ratio (peer/ours)."""

import os
import sys

import numpy as np
from pyod.models.sos import SOS

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_best, peer_best, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def main():
    rows = []
    for n, d in [(1000, 4), (3000, 8)]:
        x = np.random.default_rng(0).normal(size=(n, d))
        peer = peer_best(lambda: SOS(perplexity=4.5).fit(x), 1)
        ours = ours_best(lambda: vn.stochastic_outlier_selection_f64(
            x, 4.5, "euclidean", index=vn.build_kd_tree_f64(x)), 3)
        rows.append((f"stochastic_outlier_selection_f64 n={n} d={d}", ours, peer))
        ours = ours_best(lambda: vn.k_nearest_neighbors_sos_f64(
            x, 30, "euclidean", index=vn.build_kd_tree_f64(x)), 3)
        rows.append((f"k_nearest_neighbors_sos_f64 k=30 n={n} d={d} (peer: SOS)", ours, peer))
        ours = ours_best(lambda: vn.intrinsic_stochastic_outlier_selection_f64(
            x, 30, distance="euclidean", index=vn.build_kd_tree_f64(x)), 3)
        rows.append((f"intrinsic_stochastic_outlier_selection_f64 k=30 n={n} d={d} (peer: SOS)", ours, peer))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
