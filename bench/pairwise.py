"""Pairwise distances on 4000×64: ours against scipy cdist and pdist and
scikit-learn pairwise_distances(n_jobs=-1), best of five runs; pdist also
against our condensed form (lower triangle row by row, the same values as
pdist's upper triangle), each checked against scipy first. The square
float64 result is 128 MB: the "write limit" row sets the time of writing such
an array once (np.empty, then every processor filling a band of rows) against
ours, so its ratio is the share of our time that writing the result alone
needs. Prints name, ours_s, peer_s, ratio (peer/ours)."""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.spatial.distance import cdist, pdist
from sklearn.metrics import pairwise_distances

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def write_once(n, pool, workers):
    """A fresh n x n float64 array, filled by `workers` threads in bands."""
    out = np.empty((n, n))
    bands = np.linspace(0, n, workers + 1).astype(int)
    list(pool.map(lambda i: out[bands[i]:bands[i + 1]].fill(1.0), range(workers)))
    return out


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
        if metric == "euclidean":
            square = vn._compute_pairwise_distances_f64(x, metric)
            np.testing.assert_allclose(square, cdist(x, x), rtol=1e-12, atol=1e-12)
            condensed = pdist(x)
            np.testing.assert_allclose(square[np.triu_indices(len(x), 1)], condensed, rtol=1e-12, atol=1e-12)
            lower = vn._compute_pairwise_distances_condensed_f64(x, metric)
            np.testing.assert_allclose(lower, square[np.tril_indices(len(x), -1)], rtol=1e-12, atol=1e-12)
            pdist_t = best_time(lambda: pdist(x))
            rows.append(("pairwise_f64 euclidean 4000x64 (square) vs scipy pdist (half)", ours, pdist_t))
            rows.append(("pairwise_condensed_f64 euclidean 4000x64 vs scipy pdist",
                         best_time(lambda: vn._compute_pairwise_distances_condensed_f64(x, metric)), pdist_t))
            workers = len(os.sched_getaffinity(0))
            with ThreadPoolExecutor(workers) as pool:
                write_t = best_time(lambda: write_once(len(x), pool, workers))
            rows.append(("pairwise_f64 euclidean 4000x64 vs write limit (np.empty + fill, 128 MB)", ours, write_t))
    xf = x.astype(np.float32)
    ours = best_time(lambda: vn._compute_pairwise_distances_f32(xf, "euclidean"))
    sk_t = best_time(lambda: pairwise_distances(xf, metric="euclidean", n_jobs=-1))
    rows.append(("pairwise_f32 euclidean 4000x64 vs sklearn n_jobs=-1", ours, sk_t))
    report(rows)


if __name__ == "__main__":
    main()
