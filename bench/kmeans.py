"""Classic k-means: our Lloyd forms against scikit-learn's Lloyd (best of seven
runs), and lloyd against the strongest peers, FAISS's faiss.Kmeans (float32
only) and scikit-learn-intelex's KMeans (median of three runs), and both Lloyd
forms against scikit-learn's on one thread (a child process whose pool, BLAS
and OpenMP are limited to one thread), all from the
same initial centres with the same number of centre updates: tol = 0 and a
fixed iteration count, on data whose clustering does not settle within that
many.

Our iteration count takes the initial assignment as iteration 1, so ours runs
ITERATIONS + 1 of them: ITERATIONS + 1 assignments and ITERATIONS updates, as
scikit-learn (and scikit-learn-intelex), which end with an assignment to the
final centres; FAISS leaves that last assignment out. Before a peer's row is
timed its centres must equal ours: after the full run in float64 (to 1e-9),
after the first PROBE updates in float32 (to 0.05: there near-ties that
rounding decides the other way move points, each shifting two centres by up
to about 3e-3 a coordinate, and make later iterations part ways on this
structureless data; FAISS 1.16 moves some tens of points in the first
PROBE updates, 0.02 at most; one update more or fewer shifts the centres by
0.2 or more). FAISS
gets every point (no sampling of max_points_per_centroid). A peer that is not
installed has its rows skipped with a note. Each side runs in a process of
its own, its runs back to back (common.run_sides)."""

import json
import os
import subprocess
import sys

import numpy as np
from sklearn.cluster import KMeans

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import checking, optional_peer, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

ITERATIONS = 20
PROBE = 3
REPEAT = 7
CASES = [(500_000, 16, 16), (100_000, 64, 256)]
ONE_THREAD_CASE = CASES[0]
ONE_THREAD_ENV = {name: "1" for name in ("DOVARURI_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                         "MKL_NUM_THREADS", "SCIPY_OPENBLAS_NUM_THREADS")}


def ours(x, c, iterations, name="lloyd"):
    suffix = "f32" if x.dtype == np.float32 else "f64"
    params = vn.KMeansParams(len(c), max_iter=iterations + 1, tol=0.0, init=c)
    return lambda: getattr(vn, f"{name}_{suffix}")(x, params)


def sklearn_like(cls, x, c, iterations):
    model = cls(len(c), init=c, n_init=1, algorithm="lloyd", tol=0.0, max_iter=iterations)
    return lambda: model.fit(x).cluster_centers_


def faiss_kmeans(faiss, x, c, iterations):
    def run():
        model = faiss.Kmeans(x.shape[1], len(c), niter=iterations, max_points_per_centroid=len(x),
                             min_points_per_centroid=1)
        model.train(x, init_centroids=c)
        return model.centroids

    return run


def check_centres(x, c, peer, what):
    """The peer's centres equal ours (see the docstring for the run length)."""
    iterations = ITERATIONS if x.dtype == np.float64 else PROBE
    got = np.asarray(peer(x, c, iterations)(), dtype=np.float64)
    mine = ours(x, c, iterations)()[0]
    tolerance = 1e-9 if x.dtype == np.float64 else 0.05
    np.testing.assert_allclose(got, mine, rtol=0, atol=tolerance, err_msg=what)


def one_thread_child():
    """Prints the one-thread rows as JSON (run with ONE_THREAD_ENV set)."""
    n, d, k = ONE_THREAD_CASE
    rng = np.random.default_rng(0)
    data = rng.normal(size=(n, d))
    centres = data[rng.choice(n, k, replace=False)]
    rows = []
    for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
        x = np.ascontiguousarray(data, dtype=dtype)
        c = np.ascontiguousarray(centres, dtype=dtype)
        peer_t = peer_time(sklearn_like(KMeans, x, c, ITERATIONS), REPEAT, best=True)
        for name in ("lloyd", "lloyd_blas"):
            rows.append((f"{name}_{suffix} {n}x{d} k={k} ({ITERATIONS} it, one thread)",
                         ours_time(ours(x, c, ITERATIONS, name), REPEAT, best=True), peer_t))
    print(json.dumps(rows))


def one_thread_rows():
    env = dict(os.environ, **ONE_THREAD_ENV)
    child = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--one-thread"], env=env,
                           capture_output=True, text=True, check=True)
    return [tuple(row) for row in json.loads(child.stdout.strip().splitlines()[-1])]


def main():
    rng = np.random.default_rng(0)
    faiss = optional_peer("faiss")
    intelex = optional_peer("sklearnex.cluster")
    rows = []
    for n, d, k in CASES:
        data = rng.normal(size=(n, d))
        centres = data[rng.choice(n, k, replace=False)]
        for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
            x = np.ascontiguousarray(data, dtype=dtype)
            c = np.ascontiguousarray(centres, dtype=dtype)
            label = f"{n}x{d} k={k} ({ITERATIONS} it)"
            if checking():
                check_centres(x, c, lambda x, c, it: sklearn_like(KMeans, x, c, it), f"sklearn {label} {suffix}")
            names = ("lloyd", "lloyd_blas")
            fns = [ours(x, c, ITERATIONS, name) for name in names]
            for fn in fns:
                assert fn()[2] == ITERATIONS + 1
            peer_t = peer_time(sklearn_like(KMeans, x, c, ITERATIONS), REPEAT, best=True)
            for name, fn in zip(names, fns):
                rows.append((f"{name}_{suffix} {label}", ours_time(fn, REPEAT, best=True), peer_t))
            peers = []
            if intelex is not None:
                peers.append(("sklearnex KMeans", lambda x, c, it: sklearn_like(intelex.KMeans, x, c, it)))
            if faiss is not None and dtype == np.float32:
                peers.append(("faiss.Kmeans", lambda x, c, it: faiss_kmeans(faiss, x, c, it)))
            for peer_name, peer in peers:
                if checking():
                    check_centres(x, c, peer, f"{peer_name} {label} {suffix}")
                rows.append((f"lloyd_{suffix} {label} vs {peer_name}", ours_time(fns[0]),
                             peer_time(peer(x, c, ITERATIONS))))
    rows.extend(one_thread_rows())
    report(rows)


if __name__ == "__main__":
    if sys.argv[1:] == ["--one-thread"]:
        one_thread_child()
    else:
        run_sides(main)
