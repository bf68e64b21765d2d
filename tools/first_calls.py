"""First calls against later calls of the headline families, each in a fresh process.

A user meets the first call of a process: it also pays for what the module
sets up on first use (the worker pool, tables) and for fresh pages of memory.
For every family of the README's performance rows this starts a new Python
process, makes the data, times the first call and the next few calls of the
same function on the same data, and prints first / median(later).

    python3 -P tools/first_calls.py [--later 5] [--runs 3] [--pause S] [--warm] [--no-peer] [family ...]

The goal is that our ratio is no larger than the peer's own: each family's
strongest peer (PEERS) is measured the same way, its call in fresh processes
of its own, and its ratio printed beside ours (--no-peer leaves it out).
With --runs R every family is measured in R fresh processes and the range of
the ratio is printed. DOVARURI_NUM_THREADS is passed on to the children
(unset: all processors).

Two options take the first call apart:
- --warm makes one small call that runs on the pool before the first timed
  call: what is left of the ratio is not the pool's start.
- --pause S sleeps S seconds before every call. A later call then meets the
  memory a first call meets where the system takes freed pages back after a
  while: on a virtual machine that reports free memory to its host (a
  balloon with free page reporting) pages left free for about two seconds
  are handed back, and touching them again costs a fault in the host as
  well, so there the later calls after a pause of 3 s cost as much as the
  first.
"""

import argparse
import json
import os
import subprocess
import sys

# name: (set-up code that defines `call`, a function of no arguments)
FAMILIES = {
    "pairwise": """
x = rng.normal(size=(4000, 64))
call = lambda: vn._compute_pairwise_distances_f64(x, "euclidean")
""",
    "search": """
x = rng.normal(size=(100_000, 8))
call = lambda: vn.build_kd_tree_f64(x, "euclidean").knn(x, x, "euclidean", 10, True)
""",
    "kmeans": """
x = rng.normal(size=(500_000, 16))
params = vn.KMeansParams(16, max_iter=21, tol=0.0, init=x[:16].copy())
call = lambda: vn.lloyd_f64(x, params)
""",
    "kmeans_bounds": """
x = blobs(200_000, 16, 64)
params = vn.KMeansParams(64, max_iter=100, tol=0.0, init=x[:64].copy())
call = lambda: vn.hamerly_f64(x, params)
""",
    "spherical": """
x = blobs(200_000, 16, 20)
x /= np.linalg.norm(x, axis=1, keepdims=True)
params = vn.KMeansParams(20, max_iter=30, tol=0.0, init=x[:20].copy())
call = lambda: vn.spherical_hamerly_f64(x, params)
""",
    "em": """
x = blobs(50_000, 16, 8)
call = lambda: vn.multivariate_em_f64(x, 8, -1.0, 10, 10, False, 0.0, False, -1e300, 0.0, "default", 1)
""",
    "kmedoids": """
x = rng.normal(size=(2000, 5))
d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
labels = (np.arange(2000) % 10).astype(np.uint64)
call = lambda: vn._par_silhouette_f64(d, labels, 0)
""",
    "hierarchical": """
x = rng.normal(size=(20_000, 8))
call = lambda: vn.muellner_f64(x, "average", "euclidean")
""",
    "hierarchical nn_chain": """
x = rng.normal(size=(5000, 8))
call = lambda: vn.nn_chain_f64(x, "ward", "euclidean")
""",
    "hierarchical_dataspace 20k": """
x = rng.normal(size=(20_000, 3))
call = lambda: vn.boruvka_searchers_single_link_f64(x, vn.build_vp_tree_f64(x, "euclidean"), "euclidean")
""",
    "hierarchical_dataspace": """
x = rng.normal(size=(200_000, 3))
call = lambda: vn.boruvka_searchers_single_link_f64(x, vn.build_vp_tree_f64(x, "euclidean"), "euclidean")
""",
    "density dbscan": """
x = blobs(1_600_000, 2, 20)
call = lambda: vn.dbscan_f64(x, 0.3, 10, "euclidean", index=vn.build_kd_tree_f64(x))
""",
    "density dbscan 400k": """
x = blobs(400_000, 3, 20)
call = lambda: vn.dbscan_f64(x, 0.3, 10, "euclidean", index=vn.build_kd_tree_f64(x))
""",
    "density optics": """
x = blobs(21_000, 2, 20)
call = lambda: vn.optics_f64(x, 2.0, 10, "euclidean", index=vn.build_kd_tree_f64(x))
""",
    "hdbscan": """
x = blobs(105_000, 3, 20)
call = lambda: vn.boruvka_searchers_hdbscan_f64(x, 5, distance="euclidean", index=vn.build_vp_tree_f64(x))
""",
    "outlier": """
x = blobs(51_000, 4, 20)
call = lambda: vn.local_outlier_factor_f64(x, 20, "euclidean", index=vn.build_kd_tree_f64(x))
""",
}

# name: (set-up code that defines `call` as the peer's call on the same data)
PEERS = {
    "pairwise": 'from sklearn.metrics import pairwise_distances\n'
                'call = lambda: pairwise_distances(x, metric="euclidean", n_jobs=-1)',
    "search": "import quitefastmst\ncall = lambda: quitefastmst.knn_euclid(x, 10)",
    "kmeans": 'from sklearn.cluster import KMeans\n'
              'call = lambda: KMeans(16, init=params.init, n_init=1, algorithm="lloyd", tol=0.0, max_iter=20).fit(x)',
    "kmeans_bounds": 'from sklearn.cluster import KMeans\n'
                     'call = lambda: KMeans(64, init=params.init, n_init=1, algorithm="elkan", tol=0.0, '
                     'max_iter=100).fit(x)',
    "spherical": 'from sklearn.cluster import KMeans\n'
                 'call = lambda: KMeans(20, init=params.init, n_init=1, algorithm="lloyd", tol=0.0, '
                 'max_iter=30).fit(x)',
    "em": 'from sklearn.mixture import GaussianMixture\n'
          'call = lambda: GaussianMixture(8, covariance_type="full", tol=0.0, max_iter=10, random_state=0).fit(x)',
    "kmedoids": 'from sklearn.metrics import silhouette_score\n'
                'call = lambda: silhouette_score(d, labels, metric="precomputed")',
    "hierarchical": 'import fastcluster\ncall = lambda: fastcluster.linkage(x, "average")',
    "hierarchical nn_chain": 'import fastcluster\ncall = lambda: fastcluster.linkage(x, "ward")',
    "hierarchical_dataspace 20k": "import quitefastmst\ncall = lambda: quitefastmst.mst_euclid(x)",
    "hierarchical_dataspace": "import quitefastmst\ncall = lambda: quitefastmst.mst_euclid(x)",
    "density dbscan": "import dbscan\ncall = lambda: dbscan.DBSCAN(x, 0.3, min_samples=10)",
    "density dbscan 400k": "import dbscan\ncall = lambda: dbscan.DBSCAN(x, 0.3, min_samples=10)",
    "density optics": "from sklearn.cluster import OPTICS\ncall = lambda: OPTICS(max_eps=2.0, min_samples=10).fit(x)",
    "hdbscan": "import quitefastmst\ncall = lambda: quitefastmst.mst_euclid(x, 4)",
    "outlier": 'from sklearn.neighbors import LocalOutlierFactor\n'
               'call = lambda: LocalOutlierFactor(n_neighbors=20, n_jobs=-1).fit(x)',
}

CHILD = """
import json, resource, sys, time
import numpy as np
from dovaruri import _vornal as vn
rng = np.random.default_rng(0)
def blobs(n, d, k):
    centres = rng.uniform(-30, 30, size=(k, d))
    return centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))
{setup}
{warm}
times, kernel = [], []
for _ in range({calls}):
    time.sleep({pause})
    s0 = resource.getrusage(resource.RUSAGE_SELF).ru_stime
    t0 = time.perf_counter()
    call()
    times.append(time.perf_counter() - t0)
    kernel.append(resource.getrusage(resource.RUSAGE_SELF).ru_stime - s0)
print(json.dumps([times, kernel]))
"""


# A call that runs on the pool and touches little memory (2000 x 2 rows).
WARM = 'vn._par_silhouette_f64(np.zeros((2000, 2000)), np.arange(2000, dtype=np.uint64) % 2, 0)'


def measure(family, later, pause=0.0, warm=False, peer=False):
    """(first call, median of the `later` calls after it) in a fresh process,
    in seconds of wall time and of the process's time in the kernel (page
    faults mostly: a count the machine's load does not stretch much); of the
    peer's call on the same data with peer=True."""
    setup = FAMILIES[family] + (PEERS[family] if peer else "")
    code = CHILD.format(setup=setup, calls=later + 1, pause=pause, warm=WARM if warm and not peer else "")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    times, kernel = json.loads(out.stdout.strip().splitlines()[-1])
    rest, kernel_rest = sorted(times[1:]), sorted(kernel[1:])
    return (times[0], rest[len(rest) // 2]), (kernel[0], kernel_rest[len(kernel_rest) // 2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("families", nargs="*", default=list(FAMILIES))
    parser.add_argument("--later", type=int, default=5)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--pause", type=float, default=0.0, help="seconds to sleep before every call")
    parser.add_argument("--warm", action="store_true", help="start the pool before the first call")
    parser.add_argument("--no-peer", action="store_true", help="leave the peer's first and later calls out")
    args = parser.parse_args()
    threads = os.environ.get("DOVARURI_NUM_THREADS", "all processors")
    extra = (f"; pause {args.pause:g} s" if args.pause else "") + ("; pool started first" if args.warm else "")
    print(f"threads: {threads}; load {os.getloadavg()[0]:.1f}{extra}")
    print(f"{'family':26s} {'first (s)':>10s} {'later (s)':>10s} {'first/later':>12s} {'kernel first/later (ms)':>24s}"
          f" {'peer first/later':>17s}")

    def span(ratios):
        return f"{min(ratios):.2f}" if len(ratios) == 1 else f"{min(ratios):.2f}-{max(ratios):.2f}"

    for family in args.families:
        ratios, peer_ratios = [], []
        for _ in range(args.runs):
            (first, later), (kernel_first, kernel_later) = measure(family, args.later, args.pause, args.warm)
            ratios.append(first / later)
            if not args.no_peer:
                (peer_first, peer_later), _ = measure(family, args.later, args.pause, args.warm, peer=True)
                peer_ratios.append(peer_first / peer_later)
        kernel = f"{kernel_first * 1e3:.0f} / {kernel_later * 1e3:.0f}"
        peer = span(peer_ratios) if peer_ratios else "-"
        print(f"{family:26s} {first:10.4f} {later:10.4f} {span(ratios):>12s} {kernel:>24s} {peer:>17s}", flush=True)


if __name__ == "__main__":
    main()
