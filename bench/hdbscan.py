"""HDBSCAN: every construction of ours (index build and cluster-tree
extraction included) against the hdbscan package (its fastest algorithm for
the data: Boruvka over a kd-tree) and sklearn.cluster.HDBSCAN, on 20k x 2 and
50k x 8 blobs with noise. min_points 6 = the hdbscan package's min_samples 5
(which does not count the point itself) = sklearn's min_samples 6. Prints
name, ours_s, peer_s, ratio (peer/ours)."""

import os
import sys

import numpy as np
from sklearn.datasets import make_blobs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

MIN_POINTS = 6
MIN_CLUSTER_SIZE = 25


def data(n, d, seed=0):
    x, _ = make_blobs(n, n_features=d, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=seed)
    noise = np.random.default_rng(seed).uniform(-25, 25, size=(n // 20, d))
    return np.vstack([x, noise])


def ours(name, kind, x):
    def run():
        if kind is None:
            h = getattr(vn, f"{name}_f64")(x, MIN_POINTS, "euclidean")
        else:
            index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
            args = (x, MIN_POINTS, 4) if "buffered" in name else (x, MIN_POINTS)
            h = getattr(vn, f"{name}_f64")(*args, distance="euclidean", index=index)
        return h.extract_hdbscan(MIN_CLUSTER_SIZE, True)

    return run


CONSTRUCTIONS = [
    ("boruvka_searchers_hdbscan", "vp_tree"),
    ("boruvka_searchers_hdbscan", "cover_tree"),
    ("heap_of_searchers_hdbscan", "vp_tree"),
    ("restarting_search_hdbscan", "vp_tree"),
    ("buffered_search_hdbscan", "vp_tree"),
    ("lazy_buffered_search_hdbscan", "vp_tree"),
    ("hdbscan_prim", None),
    ("slink_hdbscan", None),
]


def peer_package():
    """The hdbscan package (this script's own name shadows it on sys.path)."""
    here = os.path.dirname(os.path.abspath(__file__))
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    sys.modules.pop("hdbscan", None)
    try:
        import hdbscan
    finally:
        sys.path[:] = saved
    return hdbscan


def main():
    hdbscan = peer_package()
    from sklearn.cluster import HDBSCAN

    rows = []
    for n, d in [(20_000, 2), (50_000, 8)]:
        x = data(n, d)
        shape = f"{x.shape[0] // 1000}kx{d}"
        pkg = hdbscan.HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_POINTS - 1, core_dist_n_jobs=1)
        sk = HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_POINTS, copy=True)
        pkg_t = best_time(lambda: pkg.fit(x), repeat=2)
        sk_t = best_time(lambda: sk.fit(x), repeat=2)
        for name, kind in CONSTRUCTIONS:
            if kind is None and n > 20_000:
                continue  # quadratic
            t = best_time(ours(name, kind, x), repeat=2)
            label = f"{name.replace('_hdbscan', '')}[{kind or 'rows'}] {shape}"
            rows.append((f"{label} vs hdbscan", t, pkg_t))
            rows.append((f"{label} vs sklearn", t, sk_t))
    report(rows)


if __name__ == "__main__":
    main()
