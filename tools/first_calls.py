"""First calls against later calls of the headline families, each in a fresh process.

A user meets the first call of a process: it also pays for what the module
sets up on first use (the worker pool, tables) and for fresh pages of memory.
For every family of the README's performance rows this starts a new Python
process, makes the data, times the first call and the next few calls of the
same function on the same data, and prints first / median(later).

    python3 -P tools/first_calls.py [--later 5] [--runs 3] [family ...]

With --runs R every family is measured in R fresh processes and the range of
the ratio is printed. DOVARURI_NUM_THREADS is passed on to the children
(unset: all processors).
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
    "hierarchical_dataspace": """
x = rng.normal(size=(200_000, 3))
call = lambda: vn.boruvka_searchers_single_link_f64(x, vn.build_vp_tree_f64(x, "euclidean"), "euclidean")
""",
    "density dbscan": """
x = blobs(1_600_000, 2, 20)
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

CHILD = """
import json, sys, time
import numpy as np
from dovaruri import _vornal as vn
rng = np.random.default_rng(0)
def blobs(n, d, k):
    centres = rng.uniform(-30, 30, size=(k, d))
    return centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))
{setup}
times = []
for _ in range({calls}):
    t0 = time.perf_counter()
    call()
    times.append(time.perf_counter() - t0)
print(json.dumps(times))
"""


def measure(family, later):
    """(first call, median of the `later` calls after it) in a fresh process."""
    code = CHILD.format(setup=FAMILIES[family], calls=later + 1)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    times = json.loads(out.stdout.strip().splitlines()[-1])
    rest = sorted(times[1:])
    return times[0], rest[len(rest) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("families", nargs="*", default=list(FAMILIES))
    parser.add_argument("--later", type=int, default=5)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    threads = os.environ.get("DOVARURI_NUM_THREADS", "all processors")
    print(f"threads: {threads}; load {os.getloadavg()[0]:.1f}")
    print(f"{'family':26s} {'first (s)':>10s} {'later (s)':>10s} {'first/later':>12s}")
    for family in args.families:
        ratios = []
        for _ in range(args.runs):
            first, later = measure(family, args.later)
            ratios.append(first / later)
        span = f"{min(ratios):.2f}" if len(ratios) == 1 else f"{min(ratios):.2f}-{max(ratios):.2f}"
        print(f"{family:26s} {first:10.4f} {later:10.4f} {span:>12s}", flush=True)


if __name__ == "__main__":
    main()
