"""Pairwise distances on 4000×64 (float64 and float32; euclidean, cosine,
manhattan): ours against the faster of scipy (cdist for the square, pdist for
the condensed form) and scikit-learn pairwise_distances(n_jobs=-1), and
against writing a result of the same size once (np.empty, then filled: by
every processor in bands of rows, and by one thread). Each result is checked
against scipy first. Times are medians of 3 runs back to back, each side in
a process of its own (common.run_sides).

Prints name, ours_s, peer_s, ratio (peer/ours; >1: we are faster) for each
form against its best peer and against the two writes of its result (there
the ratio is write time / ours: 1 means we take as long as writing the
result, 0.5 twice as long)."""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.spatial.distance import cdist, pdist
from sklearn.metrics import pairwise_distances

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import checking, ours_time, peer_time, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

SCIPY_NAME = {"euclidean": "euclidean", "cosine": "cosine", "manhattan": "cityblock"}


def write_once(shape, dtype, pool, workers):
    """A fresh array of `shape`, filled by `workers` threads in bands."""
    out = np.empty(shape, dtype=dtype)
    flat = out.reshape(-1)
    bands = np.linspace(0, flat.size, workers + 1).astype(int)
    list(pool.map(lambda i: flat[bands[i]:bands[i + 1]].fill(1.0), range(workers)))
    return out


def main():
    rng = np.random.default_rng(0)
    x64 = rng.normal(size=(4000, 64))
    n = len(x64)
    workers = len(os.sched_getaffinity(0))
    print(f"note: pool size {vn.get_pool_parallelism()}, {workers} processors, load {os.getloadavg()[0]:.1f}")
    table = []
    with ThreadPoolExecutor(workers) as pool, ThreadPoolExecutor(1) as single:
        for dtype, sfx in ((np.float64, "f64"), (np.float32, "f32")):
            x = x64.astype(dtype)
            for metric in ("euclidean", "cosine", "manhattan"):
                sp = SCIPY_NAME[metric]
                square = getattr(vn, f"_compute_pairwise_distances_{sfx}")
                cond = getattr(vn, f"_compute_pairwise_distances_condensed_{sfx}")
                tol = dict(rtol=1e-10, atol=1e-10) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-4)
                if checking():
                    ref = cdist(x64, x64, sp)
                    np.testing.assert_allclose(square(x, metric), ref, **tol)
                    np.testing.assert_allclose(cond(x, metric), ref[np.tril_indices(n, -1)], **tol)
                rows = [
                    (f"pairwise_{sfx} {metric} 4000x64 square", lambda: square(x, metric), (n, n),
                     {"cdist": lambda: cdist(x, x, sp),
                      "sklearn": lambda: pairwise_distances(x, metric=metric, n_jobs=-1)}),
                    (f"pairwise_{sfx} {metric} 4000x64 condensed", lambda: cond(x, metric), (n * (n - 1) // 2,),
                     {"pdist": lambda: pdist(x, sp)}),
                ]
                for name, ours, shape, peers in rows:
                    ours_t = ours_time(ours)
                    peer_ts = [peer_time(fn) for fn in peers.values()]
                    write_t = peer_time(lambda: write_once(shape, dtype, pool, workers))
                    write1_t = peer_time(lambda: write_once(shape, dtype, single, 1))
                    # The peer's side prints the row of its fastest, ours one row for each
                    # (run_sides keeps the rows both sides printed).
                    best = min(range(len(peer_ts)), key=lambda i: peer_ts[i]) if checking() else None
                    table += [(f"{name} vs {peer_name}", ours_t, peer_ts[i]) for i, peer_name in enumerate(peers)
                              if best in (None, i)]
                    table.append((f"{name} vs writing it (all processors)", ours_t, write_t))
                    table.append((f"{name} vs writing it (one thread)", ours_t, write1_t))
    table += small_call_rows()
    report(table)


def small_call_rows(calls=2000):
    """Loops of calls on tiny data, where what a call pays besides the
    arithmetic (conversion, hand-over, allocation) is the time: the time of
    1000 calls."""
    rng = np.random.default_rng(1)
    rows = []
    for n, d in ((30, 3), (100, 8)):
        x = rng.normal(size=(n, d))
        if checking():
            np.testing.assert_allclose(vn._compute_pairwise_distances_condensed_f64(x, "euclidean"),
                                       squareform_lower(pdist(x)), rtol=1e-12, atol=1e-12)

        def ours():
            for _ in range(calls):
                vn._compute_pairwise_distances_condensed_f64(x, "euclidean")

        def peer():
            for _ in range(calls):
                pdist(x)

        rows.append((f"pairwise_f64 euclidean {n}x{d} condensed vs pdist, 1000 calls",
                     ours_time(ours) * 1000 / calls, peer_time(peer) * 1000 / calls))
    return rows


def squareform_lower(condensed_upper):
    """SciPy's condensed order (upper triangle, by rows) in the module's
    (lower triangle, by rows)."""
    from scipy.spatial.distance import squareform
    square = squareform(condensed_upper)
    return square[np.tril_indices(len(square), -1)]


if __name__ == "__main__":
    run_sides(main)
