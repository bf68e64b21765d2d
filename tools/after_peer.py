"""How much a call of ours slows right after another library's call in the same process.

A library that runs on threads of its own may leave them busy once its call
has returned: libgomp's (OpenMP) threads spin before they sleep unless
OMP_WAIT_POLICY=passive, OpenBLAS's spin for a while, and some schedulers
keep theirs spinning for the life of the process. A call of ours made
meanwhile shares the processors with them. For each of our families (a call
of 10-250 ms) and each peer this starts a fresh process, makes both sides'
data, times our call alone (the median of back-to-back calls, before the
peer has run at all), then our call right after one call of the peer, and
after the peer's call and a pause, and prints the slow-downs: the median
over --runs fresh processes of each one's median over the repeats (the range
of the processes' medians in brackets).

    python3 -P tools/after_peer.py [--repeat 7] [--runs 3] [--pause 0.05] [--policy default,passive]
                                   [--peers ...] [family ...]

--policy passive runs the children with OMP_WAIT_POLICY=passive (libgomp's
threads then sleep as soon as their work is done); the other thread settings
of the environment are passed on. The policies' processes take turns, so
that a slow spell of the machine does not fall on one of them only.

--busy prints, instead, how busy each peer leaves the process while it
sleeps: the processor seconds the process uses in the first 0.1 s after the
peer's call, and in 0.1 s half a second later, over the wall time (so, the
processors its idle threads keep busy; median of --repeat calls, each in a
fresh process). A machine loaded by other work moves this less than the
slow-down of a timed call."""

import argparse
import json
import os
import statistics
import subprocess
import sys

# Our side: set-up code that defines `ours`, a function of no arguments.
OURS = {
    "pairwise": 'ox = rng.normal(size=(3000, 64))\n'
                'ours = lambda: vn._compute_pairwise_distances_f64(ox, "euclidean")',
    "search": 'ox = rng.normal(size=(50_000, 8))\n'
              'ours = lambda: vn.build_kd_tree_f64(ox, "euclidean").knn(ox, ox, "euclidean", 10, True)',
    "kmeans": 'ox = rng.normal(size=(100_000, 16))\n'
              'params = vn.KMeansParams(16, max_iter=21, tol=0.0, init=ox[:16].copy())\n'
              'ours = lambda: vn.lloyd_f64(ox, params)',
    "hierarchical_dataspace": 'ox = rng.normal(size=(20_000, 3))\n'
                              'ours = lambda: vn.boruvka_searchers_single_link_f64(ox, vn.build_vp_tree_f64(ox, '
                              '"euclidean"), "euclidean")',
    "density": 'ox = blobs(1_600_000, 2)\n'
               'ours = lambda: vn.dbscan_f64(ox, 0.3, 10, "euclidean", index=vn.build_kd_tree_f64(ox))',
    "hdbscan": 'ox = blobs(50_000, 3)\n'
               'ours = lambda: vn.boruvka_searchers_hdbscan_f64(ox, 6, distance="euclidean", '
               'index=vn.build_vp_tree_f64(ox, "euclidean"))',
    "outlier": 'ox = blobs(50_000, 4)\n'
               'ours = lambda: vn.local_outlier_factor_f64(ox, 20, "euclidean", index=vn.build_kd_tree_f64(ox))',
    "evaluation": 'ol = rng.integers(0, 8, 4000).astype(np.int64)\n'
                  'ox = rng.normal(size=(4000, 8)) + 3.0 * rng.normal(size=(8, 8))[ol]\n'
                  'ours = lambda: vn.silhouette_score(ox, ol)',
}

# The other library's side: set-up code that defines `peer`.
PEERS = {
    "sklearn KMeans": "from sklearn.cluster import KMeans\n"
                      "px = rng.normal(size=(20_000, 8))\n"
                      "peer = lambda: KMeans(8, n_init=1, max_iter=10, random_state=0).fit(px)",
    "dbscan package": "import dbscan\n"
                      "px = blobs(100_000, 2)\n"
                      "peer = lambda: dbscan.DBSCAN(px, 0.3, min_samples=10)",
    "quitefastmst": "import quitefastmst\n"
                    "px = rng.normal(size=(20_000, 3))\n"
                    "peer = lambda: quitefastmst.mst_euclid(px, 1)",
    "scipy (OpenBLAS)": "import scipy.linalg\n"
                        "pa = rng.normal(size=(600, 600))\n"
                        "peer = lambda: scipy.linalg.blas.dgemm(1.0, pa, pa)",
}

CHILD = """
import json, statistics, time
import numpy as np
from dovaruri import _vornal as vn
rng = np.random.default_rng(0)
def blobs(n, d):
    centres = rng.uniform(-30, 30, size=(20, d))
    return centres[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
{ours}
{peer}
def timed():
    t0 = time.perf_counter()
    ours()
    return time.perf_counter() - t0
for _ in range(3):
    ours()  # the first calls meet fresh pages of memory
alone = [timed() for _ in range({repeat})]
after, paused = [], []
for _ in range({repeat}):
    peer()
    after.append(timed())
for _ in range({repeat}):
    peer()
    time.sleep({pause})
    paused.append(timed())
print(json.dumps([alone, after, paused]))
"""


BUSY_CHILD = """
import json, os, statistics, time
import numpy as np
rng = np.random.default_rng(0)
def blobs(n, d):
    centres = rng.uniform(-30, 30, size=(20, d))
    return centres[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
{peer}
def busy(seconds):
    c0, t0 = time.process_time(), time.perf_counter()
    time.sleep(seconds)
    return (time.process_time() - c0) / (time.perf_counter() - t0)
peer()
first, later = [], []
for _ in range({repeat}):
    peer()
    first.append(busy(0.1))
    time.sleep(0.4)
    later.append(busy(0.1))
print(json.dumps([statistics.median(first), statistics.median(later)]))
"""


def busy(peer, repeat, env):
    """(processors busy in the 0.1 s after the peer's call, in 0.1 s half a second later)."""
    code = BUSY_CHILD.format(peer=PEERS[peer], repeat=repeat)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{peer} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(family, peer, repeat, pause, env):
    code = CHILD.format(ours=OURS[family], peer=PEERS[peer], repeat=repeat, pause=pause)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{family} after {peer} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def slowdown(runs, which):
    """The median over the runs of each run's median slow-down, and their range."""
    ratios = [statistics.median(run[which]) / statistics.median(run[0]) for run in runs]
    return f"{statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", default=list(OURS), help=f"some of {list(OURS)}")
    parser.add_argument("--peers", default=",".join(PEERS), help="comma-separated, some of the peers")
    parser.add_argument("--policy", default="default,passive", help="default and/or passive (OMP_WAIT_POLICY)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--runs", type=int, default=3, help="fresh processes of each family, peer and policy")
    parser.add_argument("--pause", type=float, default=0.05, help="seconds between the peer's call and ours")
    parser.add_argument("--busy", action="store_true", help="how busy each peer leaves the process (no call of ours)")
    args = parser.parse_args()
    peers = args.peers.split(",")
    print(f"load {os.getloadavg()[0]:.1f}; {os.cpu_count()} processors; threads: "
          f"{os.environ.get('DOVARURI_NUM_THREADS', 'all processors')}; repeat {args.repeat}")
    policies = args.policy.split(",")
    envs = {}
    for policy in policies:
        envs[policy] = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
        if policy == "passive":
            envs[policy]["OMP_WAIT_POLICY"] = "passive"
    if args.busy:
        print(f"{'peer':18s} {'policy':8s} {'busy 0-0.1 s':>13s} {'busy 0.5-0.6 s':>15s}  (processors)")
        for peer in peers:
            for policy in policies:
                got = [busy(peer, args.repeat, envs[policy]) for _ in range(args.runs)]
                print(f"{peer:18s} {policy:8s} {statistics.median(g[0] for g in got):13.2f} "
                      f"{statistics.median(g[1] for g in got):15.2f}", flush=True)
        return
    print(f"{'family':24s} {'peer':18s} {'policy':8s} {'alone (s)':>10s} {'right after':>18s} "
          f"{f'after {args.pause:g} s':>18s}")
    for family in args.families:
        for peer in peers:
            runs = {policy: [] for policy in policies}
            for _ in range(args.runs):
                for policy in policies:
                    runs[policy].append(measure(family, peer, args.repeat, args.pause, envs[policy]))
            for policy in policies:
                base = statistics.median(statistics.median(run[0]) for run in runs[policy])
                print(f"{family:24s} {peer:18s} {policy:8s} {base:10.4f} {slowdown(runs[policy], 1):>18s} "
                      f"{slowdown(runs[policy], 2):>18s}", flush=True)


if __name__ == "__main__":
    main()
