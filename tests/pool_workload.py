"""One parallel call of each family, for the pool tests: run as a script in a
child process whose pool size the environment fixes.

    python pool_workload.py repeat   # each call 3 times, then from a second thread
    python pool_workload.py stress   # 30 threads released together into first calls

Prints one line of JSON; the parent test checks it."""

import json
import os
import sys
import threading
import time

import numpy as np

from dovaruri import _vornal as v


def digest(value):
    """Bytes that stand for a result, whatever its kind."""
    if isinstance(value, np.ndarray):
        return str(value.dtype).encode() + str(value.shape).encode() + value.tobytes()
    if isinstance(value, (tuple, list)):
        return b"(" + b",".join(digest(x) for x in value) + b")"
    if isinstance(value, dict):
        return b"{" + b",".join(k.encode() + b":" + digest(value[k]) for k in sorted(value)) + b"}"
    if hasattr(value, "to_scipy_linkage"):
        return digest(value.to_scipy_linkage())
    return repr(value).encode()


def families():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(3000, 4))
    small = x[:500]
    positive = np.abs(x) + 0.1
    d = np.sqrt(((small[:, None, :] - small[None, :, :]) ** 2).sum(-1))
    condensed = np.ascontiguousarray(d[np.tril_indices(500, -1)])
    labels = (x[:, 0] > 0).astype(np.int64) + 2 * (x[:, 1] > 0)

    def params(k, seed):
        return v.KMeansParams(k, max_iter=20, seed=seed)

    def knn():
        index = v.build_kd_tree_f64(x, "euclidean")
        return index.knn(x, x, "euclidean", 10, True)

    def vp_knn():
        index = v.build_vp_tree_f64(x, "euclidean")
        return index.knn(x, x[:500], "euclidean", 5, False)

    def dbscan():
        return v.dbscan_f64(x, 0.4, 5, "euclidean", index=v.build_kd_tree_f64(x, "euclidean"))

    def lof():
        return v.local_outlier_factor_f64(x, 10, "euclidean", index=v.build_kd_tree_f64(x, "euclidean"))

    em_args = dict(k=3, delta=0.0, miniter=0, maxiter=10, hard=False, prior=0.0, return_soft=False,
                   min_log_likelihood=-1e10, noise_ratio=0.0, variant="default", seed=1)
    return {
        "lloyd": lambda: v.lloyd_f64(x, params(8, 1)),
        "elkan": lambda: v.elkan_f64(x, params(8, 2)),
        "spherical_lloyd": lambda: v.spherical_lloyd_f64(positive, params(4, 5)),
        "spherical_hamerly": lambda: v.spherical_hamerly_f64(positive, params(4, 5)),
        "pairwise": lambda: v._compute_pairwise_distances_f64(x[:800], "euclidean"),
        "knn": knn,
        "vp_knn": vp_knn,
        "hdbscan_prim": lambda: v.hdbscan_prim_f64(x[:1500], 5, "euclidean"),
        "silhouette": lambda: v.silhouette_score(x, labels),
        "agnes": lambda: v.agnes_f64(small, "average", "euclidean"),
        "dbscan": dbscan,
        "lof": lof,
        "par_fasterpam": lambda: v._par_fasterpam_f64(condensed, np.array([0, 1, 2, 3], np.uint64), 100, 4, 2),
        "em": lambda: v.diagonal_em_f64(x, **em_args),
    }


def busy_ratio():
    """Processor time over wall time of one long parallel call."""
    x = np.random.default_rng(0).normal(size=(400_000, 8))
    params = v.KMeansParams(16, max_iter=30, seed=3, tol=0.0)
    t0, w0 = os.times(), time.monotonic()
    v.lloyd_f64(x, params)
    t1, w1 = os.times(), time.monotonic()
    return ((t1.user - t0.user) + (t1.system - t0.system)) / (w1 - w0)


def repeat():
    sizes = [v.get_pool_parallelism()]
    out = {}
    for name, call in families().items():
        first = digest(call())
        same = [digest(call()) == first for _ in range(2)]
        sizes.append(v.get_pool_parallelism())
        box = []
        t = threading.Thread(target=lambda: box.append(digest(call())))
        t.start()
        t.join()
        same.append(box == [first])
        out[name] = same
    return {"sizes": sizes, "same": out, "busy": busy_ratio()}


def stress(threads=30):
    calls = list(families().items())
    barrier = threading.Barrier(threads)
    got = [None] * threads
    errors = []

    def worker(i):
        name, call = calls[i % len(calls)]
        try:
            barrier.wait()
            got[i] = digest(call())
        except BaseException as e:  # reported to the parent
            errors.append(f"{name}: {e!r}")

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    serial = {name: digest(call()) for name, call in calls}
    wrong = [calls[i % len(calls)][0] for i in range(threads) if got[i] != serial[calls[i % len(calls)][0]]]
    return {"errors": errors, "wrong": wrong}


if __name__ == "__main__":
    result = repeat() if sys.argv[1] == "repeat" else stress()
    print(json.dumps(result))
