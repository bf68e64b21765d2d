"""Hierarchical clustering without a distance matrix: ours against the best
peer on the same data in one process. Peers: fastcluster.linkage_vector
(single, ward, centroid on data rows) when installed, otherwise SciPy's
linkage; SciPy's complete linkage for CLINK. Prints name, ours_s, peer_s,
ratio (peer/ours, >1: we are faster).

    python3 bench/hierarchical_dataspace.py [--quick]
"""

import os
import sys

import numpy as np
import scipy.cluster.hierarchy as sch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

try:
    import fastcluster
except ImportError:  # SciPy stands in
    fastcluster = None


def data(n, d, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def peer(method):
    if fastcluster is not None and method in ("single", "ward", "centroid"):
        return f"fastcluster.linkage_vector {method}", lambda x: fastcluster.linkage_vector(x, method)
    return f"scipy linkage {method}", lambda x: sch.linkage(x, method)


def main():
    quick = "--quick" in sys.argv[1:]
    n_matrix = 2000 if quick else 8000
    n_search = 4000 if quick else 20000
    d = 4
    rows = []
    x = data(n_matrix, d)
    for ours_name, ours, method in [
        ("slink_f64", lambda: vn.slink_f64(x, "euclidean"), "single"),
        ("clink_f64", lambda: vn.clink_f64(x, "euclidean"), "complete"),
        ("geometric_nn_chain_f64 ward", lambda: vn.geometric_nn_chain_f64(x, "ward"), "ward"),
        ("geometric_nn_chain_f64 centroid", lambda: vn.geometric_nn_chain_f64(x, "centroid"), "centroid"),
    ]:
        name, run_peer = peer(method)
        rows.append((f"{ours_name} n={n_matrix} d={d} vs {name}", best_time(ours, repeat=2),
                     best_time(lambda: run_peer(x), repeat=2)))
    y = data(n_search, d, seed=1)
    index = vn.build_vp_tree_f64(y, "euclidean")
    name, run_peer = peer("single")
    peer_single = best_time(lambda: run_peer(y), repeat=2)
    for ours_name, ours in [
        ("boruvka_searchers_single_link_f64", lambda: vn.boruvka_searchers_single_link_f64(y, index, "euclidean")),
        ("heap_of_searchers_single_link_f64", lambda: vn.heap_of_searchers_single_link_f64(y, index, "euclidean")),
        ("restarting_search_single_link_f64", lambda: vn.restarting_search_single_link_f64(y, index, "euclidean")),
        ("buffered_search_single_link_f64 slack=8",
         lambda: vn.buffered_search_single_link_f64(y, 8, index, "euclidean")),
        ("lazy_buffered_search_single_link_f64 slack=8",
         lambda: vn.lazy_buffered_search_single_link_f64(y, 8, index, "euclidean")),
    ]:
        rows.append((f"{ours_name} vp n={n_search} d={d} vs {name}", best_time(ours, repeat=2), peer_single))
    name, run_peer = peer("ward")
    rows.append((f"incremental_nn_chain_f64 ward vp n={n_search} d={d} vs {name}",
                 best_time(lambda: vn.incremental_nn_chain_f64(y, "ward", index), repeat=2),
                 best_time(lambda: run_peer(y), repeat=2)))
    report(rows)


if __name__ == "__main__":
    main()
