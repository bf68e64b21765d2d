"""Pairwise distances on 4000×64: ours against scipy cdist and scikit-learn
pairwise_distances(n_jobs=-1). Prints name, ours_s, peer_s, ratio (peer/ours)."""

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.metrics import pairwise_distances

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(4000, 64))
    rows = []
    for metric in ["euclidean", "cosine"]:
        ours = best_time(lambda: vn._compute_pairwise_distances_f64(x, metric))
        scipy_t = best_time(lambda: cdist(x, x, metric))
        sk_t = best_time(lambda: pairwise_distances(x, metric=metric, n_jobs=-1))
        rows.append((f"pairwise_f64 {metric} 4000x64 vs scipy cdist", ours, scipy_t))
        rows.append((f"pairwise_f64 {metric} 4000x64 vs sklearn n_jobs=-1", ours, sk_t))
    xf = x.astype(np.float32)
    ours = best_time(lambda: vn._compute_pairwise_distances_f32(xf, "euclidean"))
    sk_t = best_time(lambda: pairwise_distances(xf, metric="euclidean", n_jobs=-1))
    rows.append(("pairwise_f32 euclidean 4000x64 vs sklearn n_jobs=-1", ours, sk_t))
    report(rows)


if __name__ == "__main__":
    main()
