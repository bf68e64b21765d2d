"""Neighbour search across dimensions, and the families that stand on it,
against their peers on the same data, each side in a process of its own
(common.run_sides; index build included, both sides on all cores, median of
three runs back to back):

- all-points k = 10 with the linear scan on 20k x 64 against
  cKDTree(workers=-1) and NearestNeighbors(algorithm='brute', n_jobs=-1);
- local_outlier_factor_f64 with k = 20 and every index kind on 20k x 8, 16
  and 64 against LocalOutlierFactor(n_jobs=-1) (the linear scan with its
  neighbour cache, precompute = k + 1);
- neighbor_consistency on 3000 x 8, k = 10, against brute NearestNeighbors;
- dbscan_f64 (kd-tree) on 20 Gaussian blobs (unit spread, centres uniform in
  [-30, 30]^2), eps = 0.3, min_points = 10, against
  DBSCAN(eps=0.3, min_samples=10, n_jobs=-1) for n = 50k ... 800k, with the
  peak resident memory of each side measured in a fresh process (a row of
  its own per n, in MB).

Prints name, ours_s, peer_s, ratio (peer/ours). `--sizes` lists the DBSCAN
sizes, `--max-n N` caps them (the peer keeps every neighbourhood: several GB
at 800k)."""

import argparse
import os
import subprocess
import sys

import numpy as np
from scipy.spatial import cKDTree
from sklearn.cluster import DBSCAN
from sklearn.neighbors import LocalOutlierFactor, NearestNeighbors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import blobs, ours_time, peer_time, report, run_sides, side_value  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

KINDS = ["linear_scan", "kd_tree", "vp_tree", "cover_tree"]


def lof(kind, x, k):
    build = getattr(vn, f"build_{kind}_f64")
    index = build(x, "euclidean", precompute=k + 1) if kind == "linear_scan" else build(x, "euclidean")
    return vn.local_outlier_factor_f64(x, k, "euclidean", index=index)


def dbscan_ours(x):
    return vn.dbscan_f64(x, 0.3, 10, "euclidean", index=vn.build_kd_tree_f64(x))


def dbscan_peer(x):
    return DBSCAN(eps=0.3, min_samples=10, n_jobs=-1).fit(x).labels_


CHILD = """
import os, sys, threading, time
sys.path.insert(0, {here!r})
import search_dimensions as b
x = b.blobs({n})
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
base = rss()
peak = [base]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.002)
t = threading.Thread(target=sample)
t.start()
b.dbscan_{side}(x)
done.set()
t.join()
print((max(peak[0], rss()) - base) / 2**20)
"""


def peak_mb(side, n):
    """Peak resident memory (MB) one DBSCAN run adds to a fresh process,
    sampled every 2 ms."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(here=here, n=n, side=side)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-n", type=int, default=800_000)
    parser.add_argument("--sizes", default="50000,100000,200000,400000,800000", help="DBSCAN sizes")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: knn,lof,nc,dbscan")
    args = parser.parse_args()
    skip = set(args.skip.split(","))
    rng = np.random.default_rng(0)
    rows = []
    if "knn" not in skip:
        x = rng.normal(size=(20_000, 64))
        ours = ours_time(lambda: vn.build_linear_scan_f64(x, "euclidean").knn(x, x, "euclidean", 10, False))
        ckd = peer_time(lambda: cKDTree(x).query(x, 10, workers=-1))
        brute = peer_time(lambda: NearestNeighbors(n_neighbors=10, algorithm="brute", n_jobs=-1)
                            .fit(x).kneighbors(x))
        rows.append(("knn k=10 20kx64 linear_scan vs cKDTree(workers=-1)", ours, ckd))
        rows.append(("knn k=10 20kx64 linear_scan vs NearestNeighbors(brute)", ours, brute))
    if "lof" not in skip:
        for d in (8, 16, 64):
            x = rng.normal(size=(20_000, d))
            peer = peer_time(lambda: LocalOutlierFactor(n_neighbors=20, n_jobs=-1).fit(x))
            for kind in KINDS:
                ours = ours_time(lambda: lof(kind, x, 20))
                rows.append((f"local_outlier_factor k=20 20kx{d} {kind} vs sklearn LOF", ours, peer))
    if "nc" not in skip:
        x = rng.normal(size=(3000, 8))
        labels = rng.integers(0, 5, 3000)

        def peer_nc():
            _, idx = NearestNeighbors(n_neighbors=11, algorithm="brute", n_jobs=-1).fit(x).kneighbors(x)
            return (labels[idx[:, 1:]] == labels[:, None]).mean(axis=1)

        ours = ours_time(lambda: vn.neighbor_consistency(x, labels, 10), repeat=5)
        rows.append(("neighbor_consistency 3000x8 k=10 vs NearestNeighbors(brute)", ours,
                     peer_time(peer_nc, repeat=5)))
    if "dbscan" not in skip:
        for n in map(int, args.sizes.split(",")):
            if n > args.max_n:
                continue
            x = blobs(n)
            ours = ours_time(lambda: dbscan_ours(x))
            peer = peer_time(lambda: dbscan_peer(x))
            rows.append((f"dbscan blobs n={n // 1000}k eps=0.3 m=10 kd_tree vs sklearn DBSCAN", ours, peer))
            # Memory as a row of its own: the columns hold MB, not seconds,
            # and the ratio is the peer's peak over ours.
            rows.append((f"dbscan blobs n={n // 1000}k peak memory in MB (not s)",
                         side_value("ours", lambda: peak_mb("ours", n)),
                         side_value("peer", lambda: peak_mb("peer", n))))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
