"""K-means variants against vectorised NumPy re-statements (the usual way
Python users write these algorithms) and scikit-learn's KMeans as a
reference point, on the same data from the same initial centres with a fixed
number of iterations."""

import os
import sys

import numpy as np
from sklearn.cluster import KMeans

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def sqd(X, C):
    return (X * X).sum(1)[:, None] - 2 * X @ C.T + (C * C).sum(1)[None, :]


def np_kmedians(X, C, it):
    C = C.copy()
    for _ in range(it):
        lab = np.abs(X[:, None, :] - C[None, :, :]).sum(2).argmin(1)
        for c in range(len(C)):
            m = X[lab == c]
            if len(m):
                C[c] = np.median(m, axis=0)
    return C


def np_tkmeans(X, C, it, alpha):
    C = C.copy()
    h = int((1 - alpha) * len(X))
    for _ in range(it):
        D = sqd(X, C)
        lab = D.argmin(1)
        keep = np.argpartition(D.min(1), h - 1)[:h]
        for c in range(len(C)):
            m = X[keep][lab[keep] == c]
            C[c] = m.mean(0) if len(m) else 0
    return C


def np_kharmonic(X, C, it, p):
    C = C.copy()
    for _ in range(it):
        D = np.sqrt(np.maximum(sqd(X, C), 1e-300))
        q = D ** -(p + 2)
        a = (D ** -p).sum(1)
        U = q / q.sum(1, keepdims=True)
        w = q.sum(1) / a**2
        F = U * w[:, None]
        C = (F.T @ X) / F.sum(0)[:, None]
    return C


def np_fuzzy(X, C, it, m):
    C = C.copy()
    for _ in range(it):
        D = np.maximum(sqd(X, C), 1e-300)
        U = 1.0 / ((D[:, :, None] / D[:, None, :]) ** (1 / (m - 1))).sum(2)
        W = U**m
        C = (W.T @ X) / W.sum(0)[:, None]
    return C


def np_kgeometric(X, C, it, steps):
    C = C.copy()
    lab = sqd(X, C).argmin(1)
    for _ in range(it):
        for c in range(len(C)):
            M = X[lab == c]
            y = C[c]
            for _ in range(steps):
                w = 1 / np.maximum(np.sqrt(((M - y) ** 2).sum(1)), 1e-12)
                y = (w[:, None] * M).sum(0) / w.sum()
            C[c] = y
        lab = sqd(X, C).argmin(1)
    return C


def main():
    rng = np.random.default_rng(0)
    rows = []
    for n, d, k in [(20000, 8, 8), (100000, 16, 16)]:
        centres = rng.normal(0, 5, (k, d))
        X = centres[rng.integers(0, k, n)] + rng.normal(0, 1, (n, d))
        C0 = np.ascontiguousarray(X[rng.choice(n, k, replace=False)])
        it = 10
        params = vn.KMeansParams(k, it, 0.0, init=C0)
        tag = f"n={n} d={d} k={k}"
        cases = [
            ("kmedians", lambda: vn.kmedians_f64(X, params), lambda: np_kmedians(X, C0, it)),
            ("tkmeans", lambda: vn.tkmeans_f64(X, params, 0.1), lambda: np_tkmeans(X, C0, it, 0.1)),
            ("kharmonic", lambda: vn.kharmonic_f64(X, params, 3.5), lambda: np_kharmonic(X, C0, it, 3.5)),
            ("fuzzy_lloyd", lambda: vn.fuzzy_lloyd_f64(X, params, 2.0), lambda: np_fuzzy(X, C0, it, 2.0)),
            ("kgeometric", lambda: vn.kgeometric_f64(X, params, 3), lambda: np_kgeometric(X, C0, it, 3)),
            ("kgeometric_sh", lambda: vn.kgeometric_sh_f64(X, params, 3), lambda: np_kgeometric(X, C0, it, 3)),
        ]
        km = lambda: KMeans(k, init=C0, n_init=1, max_iter=it, tol=0.0, algorithm="lloyd").fit(X)
        cases.append(("kgmedians (vs sklearn KMeans)", lambda: vn.kgmedians_f64(X, params, 1.0, 0.75), km))
        cases.append(("kmedians (vs sklearn KMeans)", lambda: vn.kmedians_f64(X, params), km))
        for name, ours, peer in cases:
            rows.append((f"{name} {tag}", best_time(ours, 3), best_time(peer, 3)))
    report(rows)


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main()
