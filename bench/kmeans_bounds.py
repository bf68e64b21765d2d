"""Bound-based k-means: each algorithm against our own Lloyd and against
scikit-learn's Elkan, all from the same initial centres, tol = 0 and the same
iteration limit (the runs reach the same labels in the same iterations);
best of REPEAT runs back to back, each side in a process of its own
(common.run_sides: our Lloyd, the reference of the first rows, is timed on
the peer's side)."""

import os
import sys

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

ALGORITHMS = ["elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot"]
CASES = [(200_000, 2, 100), (200_000, 16, 64), (50_000, 128, 32)]
MAX_ITER = 100
REPEAT = 7


def main():
    rows = []
    for n, d, k in CASES:
        data, _ = make_blobs(n, d, centers=k, cluster_std=1.0, center_box=(-10, 10), random_state=0)
        centres = data[np.random.default_rng(0).choice(n, k, replace=False)]
        for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
            x = np.ascontiguousarray(data, dtype=dtype)
            c = np.ascontiguousarray(centres, dtype=dtype)
            params = vn.KMeansParams(k, max_iter=MAX_ITER, tol=0.0, init=c)
            lloyd = getattr(vn, f"lloyd_{suffix}")
            reference = lloyd(x, params)
            ours = [getattr(vn, f"{name}_{suffix}") for name in ALGORITHMS]
            for name, fn in zip(ALGORITHMS, ours):
                out = fn(x, params)
                assert np.array_equal(out[1], reference[1]) and out[2] == reference[2], name
            peer = KMeans(k, init=c, n_init=1, algorithm="elkan", tol=0.0, max_iter=MAX_ITER)
            times = [ours_time(lambda fn=fn: fn(x, params), REPEAT, best=True) for fn in ours]
            lloyd_s = peer_time(lambda: lloyd(x, params), REPEAT, best=True)
            peer_s = peer_time(lambda: peer.fit(x), REPEAT, best=True)
            label = f"{n}x{d} k={k} {suffix} ({reference[2]} it)"
            for name, t in zip(ALGORITHMS, times):
                rows.append((f"{name} vs our lloyd, {label}", t, lloyd_s))
                rows.append((f"{name} vs sklearn elkan, {label}", t, peer_s))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
