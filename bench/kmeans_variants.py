"""K-means variants against vectorised NumPy re-statements (the usual way
Python users write these algorithms) on the same data from the same initial
centres with a fixed number of iterations (best of three runs back to back,
each side in a process of its own: common.run_sides).

k-medians (points to the nearest centre in L1, centres to the coordinatewise
medians, the upper of the two middle values for an even count) is also timed
against pyclustering's kmedians under the Manhattan metric, on its Python
path (ccore=False): its compiled path, given the same metric and centres,
ends elsewhere than the L1 assignment with coordinatewise medians, while its
Python path ends where ours does, but for the mean of the two middle values
it takes for an even count. Its rows run at the smaller shape only (the
Python path takes about a minute at the larger). Before a k-medians row is
timed, the NumPy re-statement's centres equal ours and pyclustering's are
within a small distance of them.

k-geometric medians (averaged online steps towards each cluster's
geometric median) is timed against a NumPy k-geometric medians by
Weiszfeld steps (the same objective: the sum of euclidean distances to the
nearest centre), and the two objectives are printed."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import checking, optional_peer, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


# pyclustering's k-medians and metrics, or None (its rows are then skipped).
PC_KMEDIANS = optional_peer("pyclustering.cluster.kmedians")
PC_METRIC = optional_peer("pyclustering.utils.metric") if PC_KMEDIANS is not None else None


def sqd(X, C):
    return (X * X).sum(1)[:, None] - 2 * X @ C.T + (C * C).sum(1)[None, :]


def np_kmedians(X, C, it):
    """`it` - 1 median updates, each after an L1 assignment (the first of
    equal distances wins); a median is the element at index m // 2 of the m
    sorted values; an empty cluster keeps its centre."""
    C = C.copy()
    for _ in range(it - 1):
        lab = np.abs(X[:, None, :] - C[None, :, :]).sum(2).argmin(1)
        for c in range(len(C)):
            m = X[lab == c]
            if len(m):
                C[c] = np.partition(m, len(m) // 2, axis=0)[len(m) // 2]
    return C


def pyclustering_kmedians(X, C, it):
    """pyclustering's k-medians under the Manhattan metric, `it` - 1 median
    updates as ours, on its Python path."""
    manhattan = PC_METRIC.distance_metric(PC_METRIC.type_metric.MANHATTAN)
    km = PC_KMEDIANS.kmedians(X, C, tolerance=0.0, ccore=False, itermax=it - 1, metric=manhattan)
    return np.array(km.process().get_medians())


def objective(X, C):
    """The sum of euclidean distances of the points to their nearest centre."""
    return float(np.sqrt(np.maximum(sqd(X, C), 0)).min(1).sum())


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
        ours_medians = vn.kmedians_f64(X, params)[0]
        if checking():
            np.testing.assert_array_equal(np_kmedians(X, C0, it), ours_medians, err_msg="NumPy k-medians")
        if PC_KMEDIANS is not None and n <= 20_000 and checking():
            # Only the even counts' middle values differ: a small move of the centres.
            np.testing.assert_allclose(pyclustering_kmedians(X, C0, it), ours_medians, atol=0.05,
                                       err_msg="pyclustering kmedians")
        if PC_KMEDIANS is not None and n <= 20_000:
            cases.append(("kmedians vs pyclustering kmedians (manhattan, Python path)",
                          lambda: vn.kmedians_f64(X, params), lambda: pyclustering_kmedians(X, C0, it)))
        kg = vn.kgmedians_f64(X, params, 1.0, 0.75)
        if checking():  # the NumPy side's products run on OpenBLAS's threads
            print(f"note: {tag}: sum of euclidean distances to the centres: kgmedians {kg[3] * np.sqrt(d):.1f}, "
                  f"NumPy k-geometric medians {objective(X, np_kgeometric(X, C0, it, 3)):.1f}", flush=True)
        cases.append(("kgmedians vs NumPy k-geometric medians (Weiszfeld, 3 steps)",
                      lambda: vn.kgmedians_f64(X, params, 1.0, 0.75), lambda: np_kgeometric(X, C0, it, 3)))
        for name, ours, peer in cases:
            rows.append((f"{name} {tag}", ours_time(ours, 3, best=True), peer_time(peer, 3, best=True)))
    report(rows)


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        run_sides(main)
