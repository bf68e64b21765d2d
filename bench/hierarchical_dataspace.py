"""Hierarchical clustering straight from data rows (no distance matrix):
ours against fastcluster.linkage_vector on the same data, each side in a
process of its own (common.run_sides). Prints name, ours_s, peer_s, ratio
(peer/ours, >1: we are faster); each time is the median of --repeat runs back
to back (a side whose first run of a row takes over 15 s is timed once).

- single linkage: SLINK and the five search-based constructions over a
  vantage-point tree and a cover tree (index built outside the timing);
- ward (geometric and incremental NN-chain), centroid (geometric NN-chain);
- median: Muellner's algorithm from the rows (it builds the distance matrix;
  the geometric chain has no median linkage).

Sizes 20000 x 3 and 5000 x 8 by default.

Against quitefastmst.mst_euclid (its kd-tree Boruvka on all cores), the
Euclidean minimum spanning tree: Boruvka single link over a vantage-point tree
and over a cover tree, the index build included, at 20k x 3, 200k x 3,
5k x 8 and 50k x 8 (--mst-sizes); the sorted merge heights and their total
must equal the peer's edge weights before the row is timed. (Our kd-tree
answers no search for single link.) Skipped with a note when quitefastmst is
not installed.

A profile of this process shows OpenBLAS threads (blas_thread_server, of
numpy's OpenBLAS and of the module's) busy only in the first half second
after start: each library starts its thread pool when it is loaded and the
threads spin a while before they sleep. None of our calls timed here runs
a BLAS product, and no BLAS thread is busy during the timed runs.

Filter rows by substrings:

    python3 bench/hierarchical_dataspace.py [--repeat 3] [--sizes 20000x3,5000x8] [slink ward ...]
"""

import argparse
import functools
import os
import sys

import fastcluster
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check_heights, checking, optional_peer, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

SEARCH = ["boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search", "lazy_buffered_search"]


SLOW = 15.0  # seconds: a side whose first run of a row takes longer is timed once


def median_pair(ours, peer, repeat):
    """Median times of ours and peer, each on its side (one run when the
    first takes more than SLOW seconds: such a row's ratio is far from 1
    anyway)."""
    return ours_time(ours, repeat, slow=SLOW), peer_time(peer, repeat, slow=SLOW)


def cases(x):
    """(name, ours, fastcluster method) for data x."""
    n, d = x.shape
    tag = f"n={n} d={d}"
    out = [(f"slink_f64 {tag}", lambda: vn.slink_f64(x, "euclidean"), "single")]
    for kind in ["vp_tree", "cover_tree"]:
        index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
        for name in SEARCH:
            f = getattr(vn, f"{name}_single_link_f64")
            if "buffered" in name:
                call = (lambda f, index: lambda: f(x, 8, index, "euclidean"))(f, index)
            else:
                call = (lambda f, index: lambda: f(x, index, "euclidean"))(f, index)
            out.append((f"{name}_single_link_f64 {kind} {tag}", call, "single"))
    out.append((f"geometric_nn_chain_f64 ward {tag}", lambda: vn.geometric_nn_chain_f64(x, "ward"), "ward"))
    for kind in ["vp_tree", "cover_tree"]:
        index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
        out.append((f"incremental_nn_chain_f64 ward {kind} {tag}",
                    (lambda index: lambda: vn.incremental_nn_chain_f64(x, "ward", index))(index), "ward"))
    out.append((f"geometric_nn_chain_f64 centroid {tag}", lambda: vn.geometric_nn_chain_f64(x, "centroid"),
                "centroid"))
    out.append((f"muellner_f64 median {tag}", lambda: vn.muellner_f64(x, "median", "euclidean"), "median"))
    return out


def sizes(text):
    return [tuple(int(v) for v in size.split("x")) for size in text.split(",")]


def boruvka_single_link(x, kind):
    """Boruvka single link with the index build, as the peer builds its tree."""
    index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
    return vn.boruvka_searchers_single_link_f64(x, index, "euclidean")


def mst_rows(mst_sizes, only=(), repeat=3):
    """Rows against quitefastmst.mst_euclid, on the normal data of the
    other rows."""
    quitefastmst = optional_peer("quitefastmst")
    if quitefastmst is None:
        return []
    rows = []
    for n, d in mst_sizes:
        x = np.random.default_rng(0).normal(size=(n, d))
        peer = functools.partial(quitefastmst.mst_euclid, x)
        weights = peer()[0] if checking() else None
        for kind in ["vp_tree", "cover_tree"]:
            name = (f"boruvka_searchers_single_link_f64 {kind} n={n} d={d} (index build incl.) "
                    f"vs quitefastmst.mst_euclid")
            if only and not any(s in name for s in only):
                continue
            if checking():
                check_heights(boruvka_single_link(x, kind).distance(), weights, name)
            t_ours, t_peer = median_pair(lambda: boruvka_single_link(x, kind), peer, repeat)
            rows.append((name, t_ours, t_peer))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("only", nargs="*", help="run the rows whose name contains one of these")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="20000x3,5000x8")
    parser.add_argument("--mst-sizes", default="20000x3,200000x3,5000x8,50000x8")
    args = parser.parse_args()
    rows = []
    for n, d in sizes(args.sizes):
        x = np.random.default_rng(0).normal(size=(n, d))
        for name, ours, method in cases(x):
            if args.only and not any(s in name for s in args.only):
                continue
            t_ours, t_peer = median_pair(ours, lambda: fastcluster.linkage_vector(x, method), args.repeat)
            rows.append((f"{name} vs fastcluster.linkage_vector {method}", t_ours, t_peer))
    rows += mst_rows(sizes(args.mst_sizes), args.only, args.repeat)
    report(rows)


if __name__ == "__main__":
    run_sides(main)
