"""HDBSCAN: the search constructions of ours (index build and cluster-tree
extraction included) against the hdbscan package's
HDBSCAN(algorithm='boruvka_kdtree') on all cores, and the Boruvka rows also
against sklearn.cluster.HDBSCAN (all cores), on blobs with 5% uniform noise.
min_points 6 = the hdbscan package's min_samples 5 (which does not count the
point itself) = sklearn's min_samples 6. Each time is the median of three runs
back to back on the same data, each side in a process of its own
(common.run_sides). Prints name, ours_s, peer_s, ratio (peer/ours).

Against the strongest peers, our Boruvka construction over a vantage-point
tree (index build included) at 52k x 8, 105k x 3 and 210k x 3 on the same
blobs:
- without the extraction, against quitefastmst.mst_euclid(x, 5), the
  mutual-reachability spanning tree (its M = 5 counts neighbours without the
  point itself, the core distance of our min_points 6); the sorted merge
  heights must equal its edge weights and the core distances its M-th
  neighbour distances;
- with the extraction, against fast_hdbscan.HDBSCAN (min_samples 5, also
  without the point itself); the flat labels must have an adjusted Rand
  index of at least 0.99 with its labels.
A peer that is not installed has its rows skipped with a note. The tree-only row also runs at 840k x 3 and
3.36M x 3 on blobs of constant density (one blob per 40k points, in a box
whose volume grows with the points, and 5% uniform noise), each side timed
once.

    python bench/hdbscan.py            # every row
    python bench/hdbscan.py --quick    # only the 20k x 3 rows
"""

import os
import sys

import numpy as np
from sklearn.datasets import make_blobs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check_heights, checking, optional_peer, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

MIN_POINTS = 6
MIN_CLUSTER_SIZE = 25
SLACK = 4


def data(n, d, seed=0):
    x, _ = make_blobs(n, n_features=d, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=seed)
    noise = np.random.default_rng(seed).uniform(-25, 25, size=(n // 20, d))
    return np.vstack([x, noise])


def dense_blobs(n, d=3, seed=0):
    """Blobs of constant density: one blob per 40k points in a box whose
    volume grows with n, and 5% uniform noise over the box."""
    centers = max(20, n // 40_000)
    half = 20 * (centers / 20) ** (1 / d)
    x, _ = make_blobs(n, n_features=d, centers=centers, cluster_std=1.0, center_box=(-half, half), random_state=seed)
    noise = np.random.default_rng(seed).uniform(-half - 5, half + 5, size=(n // 20, d))
    return np.vstack([x, noise])


def ours(name, kind, x):
    def run():
        index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
        args = (x, MIN_POINTS, SLACK) if "buffered" in name else (x, MIN_POINTS)
        h = getattr(vn, f"{name}_hdbscan_f64")(*args, distance="euclidean", index=index)
        return h.extract_hdbscan(MIN_CLUSTER_SIZE, True)

    return run


SEARCH = ["boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search", "lazy_buffered_search"]
# Rows of the 20k x 3 table to run at a smaller n with a cover tree (none:
# every row now takes seconds).
SLOW_ON_COVER = {}


def peer_package():
    """The hdbscan package. This script's own name shadows it while its
    directory is on sys.path: the directory leaves sys.path for good, so that
    the package's worker processes find the package too."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    sys.modules.pop("hdbscan", None)
    import hdbscan

    return hdbscan


def flat_labels(extracted, n):
    """Labels from extract_hdbscan(..., True): the records below the root are
    the selected clusters, the root's own members are noise."""
    nodes = extracted["hierarchy"]["nodes"]
    labels = np.full(n, -1)
    for label, position in enumerate(nodes[0]["children"]):
        labels[nodes[position]["members"]] = label
    return labels


def boruvka_tree(x):
    return vn.boruvka_searchers_hdbscan_f64(x, MIN_POINTS, distance="euclidean", index=vn.build_vp_tree_f64(x))


def peer_rows():
    """Rows against quitefastmst's mutual-reachability tree and fast_hdbscan."""
    from sklearn.metrics import adjusted_rand_score

    quitefastmst = optional_peer("quitefastmst")
    fast_hdbscan = optional_peer("fast_hdbscan")
    if quitefastmst is None and fast_hdbscan is None:
        return []
    rows = []
    for n, d in [(50_000, 8), (100_000, 3), (200_000, 3)]:
        x = data(n, d)
        shape = f"{x.shape[0] // 1000}kx{d}"
        h = boruvka_tree(x) if checking() else None
        ours_t = [ours_time(lambda: boruvka_tree(x)),
                  ours_time(lambda: boruvka_tree(x).extract_hdbscan(MIN_CLUSTER_SIZE, True))]
        if quitefastmst is not None:
            if checking():
                weights, _, core, _ = quitefastmst.mst_euclid(x, MIN_POINTS - 1)
                check_heights(h.to_scipy_linkage()[:, 2], weights, f"mst_euclid {shape}")
                np.testing.assert_allclose(h.core_distances(), core[:, -1], rtol=1e-12)
            rows.append((f"boruvka_searchers[vp_tree] {shape} tree only vs quitefastmst.mst_euclid(M=5)", ours_t[0],
                         peer_time(lambda: quitefastmst.mst_euclid(x, MIN_POINTS - 1))))
        if fast_hdbscan is not None:
            peer = fast_hdbscan.HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_POINTS - 1)
            if checking():
                ours = flat_labels(h.extract_hdbscan(MIN_CLUSTER_SIZE, True), len(x))
                agreement = adjusted_rand_score(ours, peer.fit(x).labels_)
                assert agreement >= 0.99, f"fast_hdbscan {shape}: adjusted Rand index {agreement}"
            rows.append((f"boruvka_searchers[vp_tree] {shape} with extraction vs fast_hdbscan", ours_t[1],
                         peer_time(lambda: peer.fit(x))))
    if quitefastmst is not None:
        rows += large_tree_rows(quitefastmst)
    return rows


def large_tree_rows(quitefastmst):
    """The tree-only row against quitefastmst at 840k x 3 and 3.36M x 3 on
    blobs of constant density, each side timed once."""
    rows = []
    for n in (800_000, 3_200_000):
        x = dense_blobs(n)
        shape = f"{x.shape[0] // 1000}kx3"
        if checking():
            h = boruvka_tree(x)
            weights, _, core, _ = quitefastmst.mst_euclid(x, MIN_POINTS - 1)
            check_heights(h.to_scipy_linkage()[:, 2], weights, f"mst_euclid {shape}")
            np.testing.assert_allclose(h.core_distances(), core[:, -1], rtol=1e-12)
            del h, weights, core
        t = ours_time(lambda: boruvka_tree(x), 1)
        peer_t = peer_time(lambda: quitefastmst.mst_euclid(x, MIN_POINTS - 1), 1)
        rows.append((f"boruvka_searchers[vp_tree] {shape} dense tree only vs quitefastmst.mst_euclid(M=5)", t, peer_t))
    return rows


def main():
    hdbscan = peer_package()
    from sklearn.cluster import HDBSCAN

    def package_time(x):
        pkg = hdbscan.HDBSCAN(
            min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_POINTS - 1, algorithm="boruvka_kdtree", core_dist_n_jobs=-1
        )
        return peer_time(lambda: pkg.fit(x))

    def shape(x, d):
        return f"{x.shape[0] // 1000}kx{d}"

    rows = []
    quick = "--quick" in sys.argv[1:]
    if not quick:
        for n, d in [(50_000, 8), (100_000, 3)]:
            x = data(n, d)
            sk = HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_POINTS, n_jobs=-1, copy=True)
            pkg_t = package_time(x)
            sk_t = peer_time(lambda: sk.fit(x))
            t = ours_time(ours("boruvka_searchers", "vp_tree", x))
            rows.append((f"boruvka_searchers[vp_tree] {shape(x, d)} vs hdbscan", t, pkg_t))
            rows.append((f"boruvka_searchers[vp_tree] {shape(x, d)} vs sklearn", t, sk_t))
    peer = {}
    for kind in ["vp_tree", "cover_tree"]:
        for name in SEARCH:
            n = SLOW_ON_COVER.get(name, 20_000) if kind == "cover_tree" else 20_000
            x = data(n, 3)
            if n not in peer:
                peer[n] = package_time(x)
            t = ours_time(ours(name, kind, x))
            rows.append((f"{name}[{kind}] {shape(x, 3)} vs hdbscan", t, peer[n]))
    if not quick:
        rows += peer_rows()
    report(rows)


if __name__ == "__main__":
    run_sides(main)
