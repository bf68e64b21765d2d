"""Density-based clustering: dbscan_f64 (kd-tree build included) against
sklearn.cluster.DBSCAN(algorithm='kd_tree', n_jobs=-1) on 200k x 2 and
100k x 8, and optics_f64 against sklearn.cluster.OPTICS on 20k x 2.

Against the strongest peers, on 20 blobs (centres uniform in [-30, 30]^d, unit
spread), eps = 0.3, min_points = 10, our kd-tree build included:
- the parallel exact grid DBSCAN of the `dbscan` package (dbscan.DBSCAN) at
  400k, 1.6M and 6.4M rows, 2-d and 3-d, and with --large also at 16M (the
  labellings are compared up to 1.6M rows: beyond, the exact count of the
  check takes longer than the whole run). The package has no setting of its
  thread count (it takes every processor), so there is no one-thread row;
- scikit-learn-intelex's DBSCAN at 100k x 2 only: it keeps every
  neighbourhood and its time grows about with n^2 on these blobs (some
  170 s at 400k on a loaded machine).
Before a peer row is timed the labellings are compared: the core points
(counted exactly with cKDTree), their division into clusters up to renaming,
and the noise points; a border point may go to either cluster it touches.
A peer that is not installed has its rows skipped with a note.

Prints name, ours_s, peer_s, ratio (peer/ours); times are medians of three
runs back to back, or of --repeat runs, each side in a process of its own
(common.run_sides): the grid package's threads spin on after its calls for
as long as the process lives, and slow any call made beside them.
`--rows grid` runs only the rows against the grid DBSCAN package."""

import argparse
import functools
import os
import sys

import numpy as np
from scipy.spatial import cKDTree
from sklearn.cluster import DBSCAN, OPTICS
from sklearn.datasets import make_blobs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import blobs, checking, optional_peer, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

EPS, MIN_POINTS = 0.3, 10
# The most rows whose labellings are compared before the grid rows are timed.
CHECKED_ROWS = 1_600_000


def data(n, d, seed=0):
    x, _ = make_blobs(n, n_features=d, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=seed)
    noise = np.random.default_rng(seed).uniform(-25, 25, size=(n // 20, d))
    return np.vstack([x, noise])


def ours_dbscan(x, eps, m):
    return vn.dbscan_f64(x, eps, m, "euclidean", index=vn.build_kd_tree_f64(x))


def ours_parallel(x, eps, m):
    return vn.parallel_dbscan_f64(x, eps, m, "euclidean", index=vn.build_kd_tree_f64(x))


def partition_mismatches(a, b):
    """Points whose pair of labels (a, b) is not the most frequent pair of
    their a-label, plus those for which it is not that of their b-label: 0
    exactly when a and b split the points alike."""
    pairs, count = np.unique(np.stack([a, b]), axis=1, return_counts=True)
    wrong = 0
    for side in (0, 1):
        best = {}
        for key, c in zip(pairs[side].tolist(), count.tolist()):
            best[key] = max(best.get(key, 0), c)
        wrong += len(a) - sum(best.values())
    return wrong


def check_dbscan(x, ours, peer, peer_core, peer_name):
    """Compares our labels with a peer's: the core points (the peer's flags
    against an exact count with cKDTree), the division of the core points
    both take as core into clusters, and the noise points. Our noise points
    must be exactly those the count finds; a disagreement of the peer is
    printed as a note and may not touch more than 0.1% of the points."""
    tree = cKDTree(x)
    core = tree.query_ball_point(x, EPS, return_length=True, workers=-1) >= MIN_POINTS
    reach = cKDTree(x[core]).query_ball_point(x[~core], EPS, return_length=True, workers=-1)
    noise = np.zeros(len(x), bool)
    noise[np.flatnonzero(~core)[reach == 0]] = True
    assert np.array_equal(ours < 0, noise), "our noise points differ from the exact ones"
    both = core & peer_core
    missed = int(np.sum(core != peer_core))
    split = partition_mismatches(ours[both], peer[both])
    noise_diff = int(np.sum((ours < 0) != (peer < 0)))
    if missed or split or noise_diff:
        print(f"note: {peer_name} on {x.shape[0]}x{x.shape[1]}: {missed} points taken as core or not against the "
              f"exact count, {split} core points split otherwise, {noise_diff} noise points of one side only",
              flush=True)
    assert missed + split + noise_diff <= len(x) // 1000, f"{peer_name} disagrees on too many points"


def ours_kd(name, x):
    return lambda: getattr(vn, f"{name}_f64")(x, EPS, MIN_POINTS, "euclidean", index=vn.build_kd_tree_f64(x))


GRID_SIZES = (400_000, 1_600_000, 6_400_000)
LARGE_SIZES = (16_000_000,)


def peer_rows(repeat, grid_only, large):
    """Rows against the grid DBSCAN package and scikit-learn-intelex."""
    rows = []
    grid = optional_peer("dbscan")
    sizes = GRID_SIZES + (LARGE_SIZES if large else ())
    shapes = [(n, d) for d in (2, 3) for n in sizes] if grid is not None else []
    for n, d in shapes:
        x = blobs(n, d)
        peer = functools.partial(grid.DBSCAN, x, EPS, min_samples=MIN_POINTS)
        if checking():
            labels, core = peer()
            if n <= CHECKED_ROWS:
                check_dbscan(x, ours_kd("parallel_dbscan", x)(), labels, core, "dbscan.DBSCAN")
            del labels, core
        peer_t = peer_time(peer, repeat)
        size = f"{n // 1000}k" if n < 10_000_000 else f"{n // 1_000_000}M"
        for name in ("parallel_dbscan", "dbscan"):
            rows.append((f"{name}_f64 blobs {size}x{d} eps=0.3 m=10 (kd build incl.) vs dbscan.DBSCAN (grid)",
                         ours_time(ours_kd(name, x), repeat), peer_t))
        del x
    intelex = None if grid_only else optional_peer("sklearnex.cluster")
    if intelex is not None:
        x = blobs(100_000, 2)
        model = intelex.DBSCAN(eps=EPS, min_samples=MIN_POINTS)
        if checking():
            model.fit(x)
            core = np.zeros(len(x), bool)
            core[model.core_sample_indices_] = True
            check_dbscan(x, ours_kd("parallel_dbscan", x)(), model.labels_, core, "sklearnex DBSCAN")
        rows.append(("parallel_dbscan_f64 blobs 100kx2 eps=0.3 m=10 (kd build incl.) vs sklearnex DBSCAN",
                     ours_time(ours_kd("parallel_dbscan", x), repeat), peer_time(lambda: model.fit(x), repeat)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", choices=("all", "grid"), default="all",
                        help="grid: only the rows against the grid DBSCAN package")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per row (the median is printed)")
    parser.add_argument("--large", action="store_true", help="the grid rows at 16M rows too (some GB of memory)")
    args = parser.parse_args()
    if args.rows == "grid":
        report(peer_rows(args.repeat, True, args.large))
        return
    rows = []
    for n, d, eps, m in [(200_000, 2, 0.1, 10), (100_000, 8, 1.5, 10)]:
        x = data(n, d)
        peer = DBSCAN(eps=eps, min_samples=m, algorithm="kd_tree", n_jobs=-1)
        if checking():
            assert (ours_dbscan(x, eps, m) == peer.fit(x).labels_).all()
        peer_t = peer_time(lambda: peer.fit(x))
        shape = f"{x.shape[0] // 1000}kx{d}"
        rows.append((f"dbscan_f64 {shape} (kd build incl.) vs sklearn DBSCAN(kd_tree, n_jobs=-1)",
                     ours_time(lambda: ours_dbscan(x, eps, m)), peer_t))
        rows.append((f"parallel_dbscan_f64 {shape} vs sklearn DBSCAN(kd_tree, n_jobs=-1)",
                     ours_time(lambda: ours_parallel(x, eps, m)), peer_t))
    # Two tight clumps: every point lists half of the data. The parallel
    # form against the sequential one over the same kd-tree (eight columns:
    # range queries, not the grid of cells); no peer holds these lists.
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(c, 1e-3, size=(15_000, 8)) for c in (0.0, 1.0)])
    index = vn.build_kd_tree_f64(x)
    rows.append(("parallel_dbscan_f64 two clumps 30kx8 vs dbscan_f64 (same kd-tree)",
                 ours_time(lambda: vn.parallel_dbscan_f64(x, 0.1, 5, "euclidean", index=index)),
                 peer_time(lambda: vn.dbscan_f64(x, 0.1, 5, "euclidean", index=index))))
    x = data(20_000, 2)
    ours = ours_time(lambda: vn.optics_f64(x, 2.0, 10, "euclidean", index=vn.build_kd_tree_f64(x)))
    peer = peer_time(lambda: OPTICS(max_eps=2.0, min_samples=10).fit(x))
    rows.append(("optics_f64 21kx2 (kd build incl.) vs sklearn OPTICS(max_eps=2)", ours, peer))
    rows += peer_rows(args.repeat, False, args.large)
    report(rows)


if __name__ == "__main__":
    run_sides(main)
