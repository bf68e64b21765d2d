"""Hierarchical clustering: ours against SciPy and fastcluster on the same data
in one process. Prints name, ours_s, peer_s, ratio (peer/ours, >1: we are
faster).

AGNES is the cubic reference algorithm; it is timed against SciPy's linkage
(which uses the faster algorithms) at small n.

    python3 bench/hierarchical.py [agnes] [--quick]
"""

import os
import sys

import numpy as np
import scipy.cluster.hierarchy as sch
from scipy.spatial.distance import pdist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def data(n, d=8, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def agnes_rows(sizes):
    rows = []
    for n in sizes:
        x = data(n)
        for linkage in ["average", "ward"]:
            ours = best_time(lambda: vn.agnes_f64(x, linkage, "euclidean"), repeat=2)
            peer = best_time(lambda: sch.linkage(x, linkage), repeat=2)
            rows.append((f"agnes_f64 {linkage} n={n} d=8 vs scipy linkage", ours, peer))
    return rows


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    rows = []
    if not args or "agnes" in args or args == ["--quick"]:
        rows += agnes_rows([500] if quick else [1000, 2000])
    report(rows)


if __name__ == "__main__":
    main()
