"""Spherical k-means against scikit-learn's KMeans on the same L2-normalised
rows (dense) or the same CSR matrices (sparse: clustered rows like documents
on k topics, normalised), from the same initial centres and for the same
number of iterations. Each time is the median of several runs back to back,
on all cores, each side in a process of its own (common.run_sides)."""

import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.cluster import KMeans

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_time, peer_time, report, run_sides  # noqa: E402

from dovaruri import _vornal as v  # noqa: E402

ALGORITHMS = ["lloyd", "elkan", "simp_elkan", "hamerly", "simp_hamerly"]
DENSE = [(100_000, 64, 50), (200_000, 16, 20)]
SPARSE = [(20_000, 2_000, 0.01, 20), (5_000, 20_000, 0.002, 20)]
MAX_ITER = 30
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))


def clustered_rows(n, d, k, rng):
    x = rng.normal(size=(n, d)) + 2.5 * rng.normal(size=(k, d))[rng.integers(0, k, n)]
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def topic_rows(n, d, density, k, rng, share=0.8):
    """n sparse rows like documents over a vocabulary of d words, about
    density * d words each, normalised to unit length: each row belongs to
    one of k topics and draws `share` of its words from its topic's own words
    (five times as many as a row holds) and the rest from the whole vocabulary;
    the weights are exponential and a word drawn twice adds up."""
    per_row = max(1, round(density * d))
    own = np.stack([rng.choice(d, min(d, 5 * per_row), replace=False) for _ in range(k)])
    topic = rng.integers(0, k, n)
    words = own[topic[:, None], rng.integers(0, own.shape[1], (n, per_row))]
    other = rng.random((n, per_row)) >= share
    words[other] = rng.integers(0, d, int(other.sum()))
    x = sp.csr_matrix((rng.exponential(size=n * per_row), words.ravel(), np.arange(0, n * per_row + 1, per_row)),
                      shape=(n, d))
    x.sum_duplicates()
    x.sort_indices()
    x.data /= np.repeat(np.sqrt(np.add.reduceat(x.data**2, x.indptr[:-1])), np.diff(x.indptr))
    return x


def compare(rows, label, x, k, init, suffix, sparse):
    params = v.KMeansParams(k, max_iter=MAX_ITER, tol=0.0, init=init)
    fns = [getattr(v, f"spherical_{a}{'_sparse' if sparse else ''}_{suffix}") for a in ALGORITHMS]
    ref = fns[0](x, params)
    for a, f in zip(ALGORITHMS[1:], fns[1:]):
        out = f(x, params)
        assert np.array_equal(out[1], ref[1]) and out[2] == ref[2], a
    iters = int(ref[2])
    peer = KMeans(k, init=init, n_init=1, max_iter=iters, tol=0.0, algorithm="lloyd")
    times = [ours_time(lambda f=f: f(x, params), REPEAT) for f in fns]
    peer_t = peer_time(lambda: peer.fit(x), REPEAT)
    for a, t in zip(ALGORITHMS, times):
        rows.append((f"spherical_{a}{'_sparse' if sparse else ''}_{suffix} {label} ({iters} it)", t, peer_t))


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    rows = []
    only = sys.argv[1:]
    for n, d, k in DENSE:
        if only and "dense" not in only:
            break
        x64 = clustered_rows(n, d, k, rng)
        init64 = x64[rng.choice(n, k, replace=False)].copy()
        for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
            compare(rows, f"{n}x{d} k={k}", x64.astype(dtype), k, init64.astype(dtype), suffix, False)
    for n, d, density, k in SPARSE:
        if only and "sparse" not in only:
            break
        xs = topic_rows(n, d, density, k, rng)
        init = xs[rng.choice(n, k, replace=False)].toarray()
        compare(rows, f"{n}x{d} {density:g} k={k}", xs, k, init, "f64", True)
    report(rows)


if __name__ == "__main__":
    run_sides(main)
