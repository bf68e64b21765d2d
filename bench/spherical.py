"""Spherical k-means against a NumPy spherical Lloyd (BLAS products) and
scikit-learn's KMeans on L2-normalised rows, from the same start."""

import os
import sys

import numpy as np
import scipy.sparse as sp
from sklearn.cluster import KMeans

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402

from dovaruri import _vornal as v  # noqa: E402


def numpy_lloyd(x, centres, max_iter):
    c = centres / np.linalg.norm(centres, axis=1, keepdims=True)
    labels = np.asarray(np.argmax(x @ c.T, axis=1)).ravel()
    for _ in range(max_iter - 1):
        onehot = sp.csr_matrix((np.ones(len(labels)), (labels, np.arange(len(labels)))), shape=(len(c), len(labels)))
        sums = onehot @ x
        sums = sums.toarray() if sp.issparse(sums) else np.asarray(sums)
        norms = np.linalg.norm(sums, axis=1, keepdims=True)
        c = np.where(norms > 0, sums / np.where(norms > 0, norms, 1), c)
        new = np.asarray(np.argmax(x @ c.T, axis=1)).ravel()
        if (new == labels).all():
            break
        labels = new
    return labels


def main():
    rng = np.random.default_rng(0)
    n, d, k, iters = 50_000, 64, 50, 20
    x = rng.normal(size=(n, d)) + 2 * rng.normal(size=(k, d))[rng.integers(0, k, n)]
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    init = x[rng.choice(n, k, replace=False)].copy()
    p = v.KMeansParams(k, max_iter=iters, tol=0.0, init=init)
    rows = []
    peer = best_time(lambda: numpy_lloyd(x, init, iters), repeat=3)
    skl = best_time(lambda: KMeans(k, init=init, n_init=1, max_iter=iters, tol=0.0).fit(x), repeat=3)
    for algo in ["lloyd", "elkan", "simp_elkan", "hamerly", "simp_hamerly"]:
        f = getattr(v, f"spherical_{algo}_f64")
        rows.append((f"spherical_{algo}_f64 vs numpy lloyd", best_time(lambda: f(x, p), repeat=3), peer))
    ours = best_time(lambda: v.spherical_hamerly_f64(x, p), repeat=3)
    rows.append(("spherical_hamerly_f64 vs sklearn KMeans (normalised)", ours, skl))
    xs = sp.random(20_000, 2_000, density=0.01, format="csr", random_state=1, dtype=np.float64)
    sinit = xs[:k].toarray() + 1e-3
    ps = v.KMeansParams(k, max_iter=iters, tol=0.0, init=sinit)
    speer = best_time(lambda: numpy_lloyd(xs, sinit, iters), repeat=3)
    for algo in ["lloyd", "hamerly"]:
        f = getattr(v, f"spherical_{algo}_sparse_f64")
        rows.append((f"spherical_{algo}_sparse_f64 vs scipy lloyd", best_time(lambda: f(xs, ps), repeat=3), speer))
    report(rows)


if __name__ == "__main__":
    main()
