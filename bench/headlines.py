"""The headline rows of the performance table: one to three rows per family
against its strongest peers, shown again in the README, each with the calls
that bench/run_all.py times in fresh processes for the first-call columns.

A headline's `setup` is Python run first in that process (with `np`, `vn`
and the bench folder's modules at hand) to make data of the row's shape the
way the family's script makes it; `call` is the expression of our side of
the row, `peer_call` that of the peer's (after `peer_setup`, run in the
peer's process only), each timed in a process of its own. Rows with the same
setup and call share one measurement."""

import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass(frozen=True)
class Headline:
    family: str
    benchmark: str  # the row's name in the family's output
    peer: str  # the peer's name as the README gives it
    setup: str
    call: str
    peer_call: str
    peer_setup: str = ""


NORMAL = "x = np.random.default_rng(0).normal(size=({n}, {d}))"
BLOBS = ("from sklearn.datasets import make_blobs\n"
         "x, _ = make_blobs({n}, n_features={d}, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=0)\n"
         "x = np.vstack([x, np.random.default_rng(0).uniform(-25, 25, size=({n} // 20, {d}))])")
PAIRWISE = (NORMAL.format(n=4000, d=64), 'vn._compute_pairwise_distances_f64(x, "euclidean")')
KD_KNN = (NORMAL.format(n=100_000, d=8), 'vn.build_kd_tree_f64(x, "euclidean").knn(x, x, "euclidean", 10, {})')
LLOYD = ("rng = np.random.default_rng(0)\n"
         "x = rng.normal(size=({n}, {d})).astype(np.{dtype})\n"
         "init = x[rng.choice({n}, {k}, replace=False)].copy()\n"
         "params = vn.KMeansParams({k}, max_iter=21, tol=0.0, init=init)",
         "vn.lloyd_{sfx}(x, params)")
SINGLE_LINK = (NORMAL, 'vn.boruvka_searchers_single_link_f64(x, vn.build_vp_tree_f64(x, "euclidean"), "euclidean")',
               "quitefastmst.mst_euclid(x)", "import quitefastmst")
HDBSCAN_TREE = 'vn.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=vn.build_vp_tree_f64(x, "euclidean"))'
DBSCAN = ("from common import blobs\nx = blobs({n}, {d})",
          'vn.dbscan_f64(x, 0.3, 10, "euclidean", index=vn.build_kd_tree_f64(x))',
          "dbscan.DBSCAN(x, 0.3, min_samples=10)", "import dbscan")
OUTLIER = ("rng = np.random.default_rng(0)\n"
           "x = np.vstack([rng.normal(size=({n}, {d})), rng.uniform(-8, 8, size=({n} // 50, {d}))])")

HEADLINES = [
    Headline("pairwise", "pairwise_f64 euclidean 4000x64 square vs sklearn", "scikit-learn", *PAIRWISE,
             'pairwise_distances(x, metric="euclidean", n_jobs=-1)', "from sklearn.metrics import pairwise_distances"),
    # The peer's first and later calls here are those of one thread writing the result.
    Headline("pairwise", "pairwise_f64 euclidean 4000x64 square vs writing it (all processors)",
             "writing the result", *PAIRWISE, "np.full((4000, 4000), 1.0)"),
    Headline("search", "knn k=10 100kx8 kd_tree exclude_self vs quitefastmst.knn_euclid", "quitefastmst",
             KD_KNN[0], KD_KNN[1].format("True"), "quitefastmst.knn_euclid(x, 10)", "import quitefastmst"),
    Headline("search", "knn k=10 100kx8 kd_tree f64 vs faiss IndexFlatL2 (f32)", "FAISS",
             KD_KNN[0], KD_KNN[1].format("False"), "(lambda i: (i.add(xf), i.search(xf, 10)))(faiss.IndexFlatL2(8))",
             "import faiss\nxf = x.astype(np.float32)"),
    Headline("kmeans", "lloyd_f64 500000x16 k=16 (20 it) vs sklearnex KMeans", "scikit-learn-intelex",
             LLOYD[0].format(n=500_000, d=16, k=16, dtype="float64"), LLOYD[1].format(sfx="f64"),
             'IntelKMeans(16, init=init, n_init=1, algorithm="lloyd", tol=0.0, max_iter=20).fit(x)',
             "from sklearnex.cluster import KMeans as IntelKMeans"),
    Headline("kmeans", "lloyd_f32 100000x64 k=256 (20 it) vs faiss.Kmeans", "FAISS",
             LLOYD[0].format(n=100_000, d=64, k=256, dtype="float32"), LLOYD[1].format(sfx="f32"),
             "faiss.Kmeans(64, 256, niter=20, max_points_per_centroid=len(x), min_points_per_centroid=1)"
             ".train(x, init_centroids=init)", "import faiss"),
    Headline("kmeans_bounds", "hamerly vs sklearn elkan, 200000x16 k=64 f64 (100 it)", "scikit-learn KMeans",
             "from sklearn.datasets import make_blobs\n"
             "x, _ = make_blobs(200_000, 16, centers=64, cluster_std=1.0, center_box=(-10, 10), random_state=0)\n"
             "params = vn.KMeansParams(64, max_iter=100, tol=0.0,\n"
             "                         init=x[np.random.default_rng(0).choice(200_000, 64, replace=False)].copy())",
             "vn.hamerly_f64(x, params)",
             'KMeans(64, init=params_init, n_init=1, algorithm="elkan", tol=0.0, max_iter=100).fit(x)',
             "from sklearn.cluster import KMeans\nparams_init = params.init"),
    Headline("spherical", "spherical_hamerly_f64 200000x16 k=20 (30 it)", "scikit-learn KMeans",
             "from spherical import clustered_rows\n"
             "rng = np.random.default_rng(0)\n"
             "x = clustered_rows(200_000, 16, 20, rng)\n"
             "params = vn.KMeansParams(20, max_iter=30, tol=0.0, init=x[rng.choice(200_000, 20, replace=False)].copy())",
             "vn.spherical_hamerly_f64(x, params)",
             'KMeans(20, init=params_init, n_init=1, algorithm="lloyd", tol=0.0, max_iter=30).fit(x)',
             "from sklearn.cluster import KMeans\nparams_init = params.init"),
    Headline("em", "multivariate_em_f64 default 50000x16 k=8 (10 it) vs sklearn", "scikit-learn",
             "rng = np.random.default_rng(0)\n"
             "x = rng.normal(0, 3, (8, 16))[rng.integers(0, 8, 50_000)] + rng.normal(size=(50_000, 16))",
             'vn.multivariate_em_f64(x, 8, -1.0, 10, 10, False, 0.0, False, -1e300, 0.0, "default", 1)',
             'GaussianMixture(8, covariance_type="full", tol=0.0, max_iter=10, n_init=1, random_state=0).fit(x)',
             "import warnings\nwarnings.simplefilter('ignore')\nfrom sklearn.mixture import GaussianMixture"),
    Headline("kmedoids", "par_silhouette_f64 n=2000", "scikit-learn",
             "x = np.random.default_rng(0).normal(size=(2000, 5))\n"
             'd = vn._compute_pairwise_distances_f64(x, "euclidean")\n'
             "labels = np.arange(2000, dtype=np.uint64) % 10",
             "vn._par_silhouette_f64(d, labels, 0)",
             'silhouette_score(d, labels, metric="precomputed")', "from sklearn.metrics import silhouette_score"),
    Headline("hierarchical", "muellner_f64 average data n=20000 vs fastcluster.linkage", "fastcluster",
             NORMAL.format(n=20_000, d=8), 'vn.muellner_f64(x, "average", "euclidean")',
             'fastcluster.linkage(x, "average")', "import fastcluster"),
    Headline("hierarchical", "muellner_f64 ward data n=20000 vs fastcluster.linkage", "fastcluster",
             NORMAL.format(n=20_000, d=8), 'vn.muellner_f64(x, "ward", "euclidean")',
             'fastcluster.linkage(x, "ward")', "import fastcluster"),
    *(Headline("hierarchical_dataspace",
               f"boruvka_searchers_single_link_f64 vp_tree n={n} d={d} (index build incl.) vs quitefastmst.mst_euclid",
               "quitefastmst", SINGLE_LINK[0].format(n=n, d=d), *SINGLE_LINK[1:])
      for n, d in [(20_000, 3), (200_000, 3), (50_000, 8)]),
    Headline("density", "dbscan_f64 blobs 1600kx2 eps=0.3 m=10 (kd build incl.) vs dbscan.DBSCAN (grid)", "dbscan",
             DBSCAN[0].format(n=1_600_000, d=2), *DBSCAN[1:]),
    Headline("density", "dbscan_f64 blobs 400kx3 eps=0.3 m=10 (kd build incl.) vs dbscan.DBSCAN (grid)", "dbscan",
             DBSCAN[0].format(n=400_000, d=3), *DBSCAN[1:]),
    Headline("density", "optics_f64 21kx2 (kd build incl.) vs sklearn OPTICS(max_eps=2)", "scikit-learn",
             BLOBS.format(n=20_000, d=2), 'vn.optics_f64(x, 2.0, 10, "euclidean", index=vn.build_kd_tree_f64(x))',
             "OPTICS(max_eps=2.0, min_samples=10).fit(x)", "from sklearn.cluster import OPTICS"),
    Headline("hdbscan", "boruvka_searchers[vp_tree] 105kx3 tree only vs quitefastmst.mst_euclid(M=5)", "quitefastmst",
             BLOBS.format(n=100_000, d=3), HDBSCAN_TREE, "quitefastmst.mst_euclid(x, 5)", "import quitefastmst"),
    Headline("hdbscan", "boruvka_searchers[vp_tree] 105kx3 with extraction vs fast_hdbscan", "fast_hdbscan",
             BLOBS.format(n=100_000, d=3), HDBSCAN_TREE + ".extract_hdbscan(25, True)",
             "fast_hdbscan.HDBSCAN(min_cluster_size=25, min_samples=5).fit(x)", "import fast_hdbscan"),
    Headline("outlier", "local_outlier_factor_f64 n=51000 d=4 k=20", "scikit-learn",
             OUTLIER.format(n=50_000, d=4), 'vn.local_outlier_factor_f64(x, 20, "euclidean", index=vn.build_kd_tree_f64(x))',
             "LocalOutlierFactor(n_neighbors=20, n_jobs=-1).fit(x)",
             "from sklearn.neighbors import LocalOutlierFactor"),
    Headline("outlier", "isolation_forest_f64 n=102000 d=8 trees=100", "scikit-learn",
             OUTLIER.format(n=100_000, d=8), "vn.isolation_forest_f64(x, 100, 256, 0)",
             "IsolationForest(n_estimators=100, max_samples=256, n_jobs=-1, random_state=0).fit(x).score_samples(x)",
             "from sklearn.ensemble import IsolationForest"),
    Headline("evaluation", "silhouette_score, n=4000 d=8", "scikit-learn",
             "rng = np.random.default_rng(0)\n"
             "labels = rng.integers(0, 8, 4000).astype(np.int64)\n"
             "x = rng.normal(size=(4000, 8)) + 3.0 * rng.normal(size=(8, 8))[labels]",
             "vn.silhouette_score(x, labels)",
             "silhouette_score(x, labels)", "from sklearn.metrics import silhouette_score"),
]

# The child: the setup, then the call timed once (the process's first call of
# the module's computations, or of the peer's) and LATER more times.
LATER = 3
CHILD = """
import sys, time, json
sys.path.insert(0, {here!r})
import numpy as np
from dovaruri import _vornal as vn
{setup}
{peer_setup}
def call():
    return {call}
times = []
for _ in range({runs}):
    time.sleep(0.05)  # the pool's threads of the call before settle
    t0 = time.perf_counter()
    call()
    times.append(time.perf_counter() - t0)
print(json.dumps(times))
"""


def first_call(headline, env, peer=False):
    """(first, later): the time of our call (or with peer=True the peer's)
    as the first of a fresh process and the median of the next calls in that
    process."""
    code = CHILD.format(here=HERE, setup=headline.setup, peer_setup=headline.peer_setup if peer else "",
                        call=headline.peer_call if peer else headline.call, runs=1 + LATER)
    proc = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        side = "the peer's" if peer else "our"
        raise RuntimeError(f"{side} first call of {headline.benchmark} failed:\n{proc.stdout}\n{proc.stderr}")
    times = json.loads(proc.stdout.strip().splitlines()[-1])
    return times[0], statistics.median(times[1:])


def first_calls(headlines, env, runs=1):
    """{(family, benchmark): (first, later, peer's first, peer's later)} for
    the headlines, the medians of `runs` fresh processes each side;
    headlines with the same calls are timed once."""
    measured, out = {}, {}
    for h in headlines:
        started = time.time()
        key = (h.setup, h.call)
        if key not in measured:
            got = [first_call(h, env) for _ in range(runs)]
            measured[key] = (statistics.median(f for f, _ in got), statistics.median(later for _, later in got))
        peer_key = (h.setup, h.peer_setup, h.peer_call)
        if peer_key not in measured:
            got = [first_call(h, env, peer=True) for _ in range(runs)]
            measured[peer_key] = (statistics.median(f for f, _ in got),
                                  statistics.median(later for _, later in got))
        print(f"first call: {h.family} {h.benchmark} ({time.time() - started:.0f} s)", file=sys.stderr, flush=True)
        out[h.family, h.benchmark] = measured[key] + measured[peer_key]
    return out
