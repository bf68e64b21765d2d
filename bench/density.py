"""Density-based clustering: dbscan_f64 (kd-tree build included) against
sklearn.cluster.DBSCAN(algorithm='kd_tree', n_jobs=-1) on 200k x 2 and
100k x 8, and optics_f64 against sklearn.cluster.OPTICS on 20k x 2.

Against the strongest peers, on 20 blobs (centres uniform in [-30, 30]^d, unit
spread), eps = 0.3, min_points = 10, our kd-tree build included:
- the parallel exact grid DBSCAN of the `dbscan` package (dbscan.DBSCAN) at
  400k, 1.6M, 4M and 16M x 2 and 400k, 1.6M and 4M x 3 (the labellings are
  compared up to 1.6M rows: beyond, the exact count of the check takes
  longer than the whole run);
- scikit-learn-intelex's DBSCAN at 100k x 2 only: it keeps every
  neighbourhood and its time grows about with n^2 on these blobs (some
  170 s at 400k on a loaded machine).
Before a peer row is timed the labellings are compared: the core points
(counted exactly with cKDTree), their division into clusters up to renaming,
and the noise points; a border point may go to either cluster it touches.
A peer that is not installed has its rows skipped with a note.

Prints name, ours_s, peer_s, ratio (peer/ours); times are medians of three
runs (ours and the peer taking turns in the scikit-learn-intelex row), or of
--repeat runs. The grid package's threads spin on after its calls, so every
call of ours is timed before its first (see peer_rows).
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
from common import blobs, median_time, median_times, optional_peer, report  # noqa: E402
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


def peer_rows(repeat, grid_only):
    """Rows against the grid DBSCAN package and scikit-learn-intelex.

    The grid package's worker threads go on spinning once its call has
    returned, for as long as the process lives (some 2.3 processors busy
    while the process sleeps), and a call of ours made after it took half
    as long again (55 -> 82 ms at 400k x 3, even 0.5 s later): every call
    of ours here is timed before the package's first call, and its calls
    after that."""
    rows = []
    grid = optional_peer("dbscan")
    shapes = [(400_000, 2), (1_600_000, 2), (4_000_000, 2), (16_000_000, 2), (400_000, 3), (1_600_000, 3),
              (4_000_000, 3)]
    shapes = shapes if grid is not None else []
    names = ("parallel_dbscan", "dbscan")
    ours_times = {shape: median_times([ours_kd(name, blobs(*shape)) for name in names], repeat)
                  for shape in shapes}
    intelex = None if grid_only else optional_peer("sklearnex.cluster")
    if intelex is not None:
        x = blobs(100_000, 2)
        model = intelex.DBSCAN(eps=EPS, min_samples=MIN_POINTS)
        model.fit(x)
        core = np.zeros(len(x), bool)
        core[model.core_sample_indices_] = True
        check_dbscan(x, ours_kd("parallel_dbscan", x)(), model.labels_, core, "sklearnex DBSCAN")
        ours_t, peer_t = median_times([ours_kd("parallel_dbscan", x), lambda: model.fit(x)], repeat)
        intelex_row = ("parallel_dbscan_f64 blobs 100kx2 eps=0.3 m=10 (kd build incl.) vs sklearnex DBSCAN",
                       ours_t, peer_t)
    for n, d in shapes:
        x = blobs(n, d)
        peer = functools.partial(grid.DBSCAN, x, EPS, min_samples=MIN_POINTS)
        labels, core = peer()
        if n <= CHECKED_ROWS:
            check_dbscan(x, ours_kd("parallel_dbscan", x)(), labels, core, "dbscan.DBSCAN")
        del labels, core
        peer_t = median_time(peer, repeat)
        for name, ours_t in zip(names, ours_times[n, d]):
            rows.append((f"{name}_f64 blobs {n // 1000}kx{d} eps=0.3 m=10 (kd build incl.) vs dbscan.DBSCAN (grid)",
                         ours_t, peer_t))
    if intelex is not None:
        rows.append(intelex_row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", choices=("all", "grid"), default="all",
                        help="grid: only the rows against the grid DBSCAN package")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per row (the median is printed)")
    args = parser.parse_args()
    if args.rows == "grid":
        report(peer_rows(args.repeat, True))
        return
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
    # Two tight clumps: every point lists half of the data. The parallel
    # form against the sequential one over the same kd-tree (eight columns:
    # range queries, not the grid of cells); no peer holds these lists.
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(c, 1e-3, size=(15_000, 8)) for c in (0.0, 1.0)])
    index = vn.build_kd_tree_f64(x)
    times = [median_time(lambda f=f: f(x, 0.1, 5, "euclidean", index=index))
             for f in (vn.parallel_dbscan_f64, vn.dbscan_f64)]
    rows.append(("parallel_dbscan_f64 two clumps 30kx8 vs dbscan_f64 (same kd-tree)", *times))
    x = data(20_000, 2)
    ours = median_time(lambda: vn.optics_f64(x, 2.0, 10, "euclidean", index=vn.build_kd_tree_f64(x)))
    peer = median_time(lambda: OPTICS(max_eps=2.0, min_samples=10).fit(x))
    rows.append(("optics_f64 21kx2 (kd build incl.) vs sklearn OPTICS(max_eps=2)", ours, peer))
    rows += peer_rows(args.repeat, False)
    report(rows)


if __name__ == "__main__":
    main()
