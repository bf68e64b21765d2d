"""Hierarchical clustering: ours against SciPy and fastcluster on the same data,
each side in a process of its own, its runs back to back (common.run_sides).
Prints name, ours_s, peer_s, ratio (peer/ours, >1: we are
faster).

- agnes: AGNES against SciPy's linkage at n = 1000 and 2000 (8 columns) for
  every linkage both offer, from data rows (euclidean) and from a condensed
  vector; each row is the median of 3 runs,
  after the sorted merge heights are checked to agree. SciPy runs on one
  thread; for our one-thread figures run with DOVARURI_NUM_THREADS=1.
- fast: nn_chain and muellner against fastcluster.linkage (the same
  matrix algorithms), fastcluster.linkage_vector (single, ward, centroid: the
  methods it offers; another algorithm, which keeps no matrix: its rows are
  labelled so, and the package's own constructions without a matrix,
  geometric_nn_chain_* and slink_*, are the ones to set against it)
  and scipy.cluster.hierarchy.linkage, at n = 5000, 10000 and 20000, from data
  rows (8 columns, euclidean) and from a precomputed condensed vector (SciPy's
  order). SciPy is left out at n = 20000, where one call takes minutes.
  NN-chain is not run for centroid, a linkage on which it is not exact.

- chain: nn_chain_f64 on one thread (DOVARURI_NUM_THREADS=1) against
  fastcluster.linkage with the same method (single-threaded itself; run with
  OMP_NUM_THREADS=1) from data rows (8 columns, euclidean) at n = 5000 and
  10000, for ward, average, complete and weighted_average. Each side runs in
  a process of its own (no other library's threads beside ours): a first
  call, then `--repeat` calls back to back, `--rounds` such processes a side
  (ours all in our side's turn, the peer's in its turn), and each row is the
  median of all its side's timed calls. The sums of the merge heights are
  checked to agree.

- cophenetic: cophenetic_distance_vector against scipy.cluster.hierarchy.cophenet
  on a ward hierarchy of 3000 points (median of 5 runs).

    python3 bench/hierarchical.py [agnes] [fast] [set] [cophenetic] [chain] [--sizes 5000,10000] [--linkages ward,single]
        [--rounds 3] [--repeat 3]
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import textwrap

import fastcluster
import numpy as np
import scipy.cluster.hierarchy as sch
from scipy.spatial.distance import pdist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (checking, check_heights, ours_best, ours_time, peer_best, peer_time, report, run_sides,  # noqa: E402
                    side_value)
from dovaruri import _vornal as vn  # noqa: E402

VECTOR_METHODS = {"single", "ward", "centroid"}


def data(n, d=8, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


# Our linkage -> SciPy's method, for the linkages both offer.
SCIPY_METHODS = {"single": "single", "complete": "complete", "average": "average", "weighted_average": "weighted",
                 "centroid": "centroid", "median": "median", "ward": "ward"}


def agnes_rows(sizes, linkages=None):
    rows = []
    for n in sizes:
        x = data(n)
        y = pdist(x)
        for linkage, method in SCIPY_METHODS.items():
            if linkages is not None and linkage not in linkages:
                continue
            for kind, values, distance in [("data", x, "euclidean"), ("condensed", y, "precomputed")]:
                def ours(values=values, distance=distance, linkage=linkage):
                    return vn.agnes_f64(values, linkage, distance)

                def peer(values=values, method=method):
                    return sch.linkage(values, method)
                if checking():
                    check_heights(ours().distance(), peer()[:, 2], f"agnes {linkage} {kind} n={n}")
                rows.append((f"agnes_f64 {linkage} {kind} n={n} d=8 vs scipy linkage", ours_time(ours),
                             peer_time(peer)))
    return rows


def set_rows(n=600):
    """Set linkages: single, complete and average against fastcluster and
    SciPy (the same hierarchy); the others against our own AGNES."""
    rows = []
    x = data(n)
    for linkage in ["single", "complete", "average"]:
        for alg in ["set_anderberg", "set_muellner", "set_nn_chain"]:
            ours = ours_best(lambda: getattr(vn, f"{alg}_f64")(x, linkage, "euclidean"), repeat=2)
            peer = peer_best(lambda: fastcluster.linkage(x, linkage), repeat=2)
            rows.append((f"{alg}_f64 {linkage} n={n} vs fastcluster", ours, peer))
        ours = ours_best(lambda: vn.set_muellner_f64(x, linkage, "euclidean"), repeat=2)
        peer = peer_best(lambda: sch.linkage(x, linkage), repeat=2)
        rows.append((f"set_muellner_f64 {linkage} n={n} vs scipy linkage", ours, peer))
    for linkage in ["ward", "minimax", "medoid", "minimum_sum", "hausdorff"]:
        ref = peer_best(lambda: vn.set_agnes_f64(x, linkage, "euclidean"), repeat=1)
        for alg in ["set_anderberg", "set_muellner", "set_nn_chain"]:
            ours = ours_best(lambda: getattr(vn, f"{alg}_f64")(x, linkage, "euclidean"), repeat=1)
            rows.append((f"{alg}_f64 {linkage} n={n} vs set_agnes_f64", ours, ref))
    return rows


def cophenetic_rows(n=3000, repeat=5):
    z = sch.linkage(data(n, d=4), "ward")
    return [(f"cophenetic_distance_vector n={n} vs scipy cophenet", ours_time(lambda: vn.cophenetic_distance_vector(z),
                                                                              repeat),
             peer_time(lambda: sch.cophenet(z), repeat))]


def fast_rows(sizes, linkages):
    rows = []
    for n in sizes:
        repeat = 3 if n <= 5000 else (2 if n <= 10000 else 1)
        x = data(n)
        y = pdist(x)
        for linkage in linkages:
            ours = {}
            for algorithm in ["nn_chain", "muellner"]:
                if algorithm == "nn_chain" and linkage == "centroid":
                    continue
                f = getattr(vn, f"{algorithm}_f64")
                ours[algorithm, "data"] = ours_best(lambda: f(x, linkage, "euclidean"), repeat=repeat)
                ours[algorithm, "precomputed"] = ours_best(lambda: f(y, linkage, "precomputed"), repeat=repeat)
                gc.collect()
            peers = {
                ("data", "fastcluster.linkage"): lambda: fastcluster.linkage(x, linkage),
                ("precomputed", "fastcluster.linkage"): lambda: fastcluster.linkage(y, linkage),
            }
            if linkage in VECTOR_METHODS:
                vector = "fastcluster.linkage_vector (no matrix: another algorithm)"
                peers["data", vector] = lambda: fastcluster.linkage_vector(x, linkage)
            if n <= 10000:
                peers["data", "scipy linkage"] = lambda: sch.linkage(x, linkage)
                peers["precomputed", "scipy linkage"] = lambda: sch.linkage(y, linkage)
            for (kind, peer_name), call in peers.items():
                peer = peer_best(call, repeat=repeat)
                gc.collect()
                for (algorithm, our_kind), t in ours.items():
                    if our_kind == kind:
                        rows.append((f"{algorithm}_f64 {linkage} {kind} n={n} vs {peer_name}", t, peer))
    return rows


# One side of a chain row, in a process of its own: prints the wall times of
# its timed calls and the sum of the merge heights.
CHAIN_SIDE = """
    import json, sys, time
    import numpy as np
    side, linkage, n, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    x = np.random.default_rng(0).normal(size=(n, 8))
    if side == "ours":
        from dovaruri import _vornal as vn
        call = lambda: vn.nn_chain_f64(x, linkage, "euclidean").distance()
    else:
        import fastcluster
        method = {"weighted_average": "weighted"}.get(linkage, linkage)
        call = lambda: fastcluster.linkage(x, method)[:, 2]
    heights = call()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print(json.dumps({"times": times, "heights": float(np.sum(heights))}))
"""


def chain_side(side, linkage, n, repeat):
    env = dict(os.environ)
    env.update({"DOVARURI_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    out = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(CHAIN_SIDE), side, linkage, str(n),
                          str(repeat)], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def chain_rows(sizes, linkages, rounds=3, repeat=3):
    """Each side's fresh processes on its own side (ours in our process's
    turn, fastcluster's in the peer's): no call of the other side between
    them. The peer's side also runs ours once to check the merge heights."""
    rows = []
    for n in sizes:
        for linkage in linkages:
            def runs(which):
                return [t for _ in range(rounds) for t in chain_side(which, linkage, n, repeat)["times"]]

            if checking():
                heights = {which: chain_side(which, linkage, n, 0)["heights"] for which in ["ours", "peer"]}
                if abs(heights["ours"] - heights["peer"]) > 1e-9 * abs(heights["peer"]):
                    raise AssertionError(f"chain {linkage} n={n}: heights differ: {heights}")
            rows.append((f"nn_chain_f64 {linkage} data n={n} d=8 1 thread vs fastcluster.linkage",
                         side_value("ours", lambda: statistics.median(runs("ours"))),
                         side_value("peer", lambda: statistics.median(runs("peer")))))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("groups", nargs="*", default=["agnes", "fast", "cophenetic", "chain"])
    parser.add_argument("--sizes", default="5000,10000,20000")
    parser.add_argument("--linkages", help="the linkages of the agnes, fast and chain groups (default: every "
                        "linkage SciPy offers for agnes; ward, average, complete, single and centroid for fast; "
                        "ward, average, complete and weighted_average for chain)")
    parser.add_argument("--rounds", type=int, default=3, help="chain: turns of the two sides")
    parser.add_argument("--repeat", type=int, default=3, help="chain: timed calls per side and turn")
    args = parser.parse_args()
    linkages = args.linkages.split(",") if args.linkages else None
    rows = []
    if "agnes" in args.groups:
        rows += agnes_rows([1000, 2000], linkages)
    if "set" in args.groups:
        rows += set_rows()
    if "cophenetic" in args.groups:
        rows += cophenetic_rows()
    if "fast" in args.groups:
        rows += fast_rows([int(s) for s in args.sizes.split(",")],
                          linkages or ["ward", "average", "complete", "single", "centroid"])
    if "chain" in args.groups:
        sizes = [int(s) for s in args.sizes.split(",")] if args.sizes != parser.get_default("sizes") else [5000, 10000]
        rows += chain_rows(sizes, linkages or ["ward", "average", "complete", "weighted_average"], args.rounds,
                           args.repeat)
    report(rows)


if __name__ == "__main__":
    run_sides(main)
