"""Classic k-means: our Lloyd forms against scikit-learn's Lloyd, from the same
initial centres and with the same number of iterations (tol = 0 and a fixed
max_iter, on data whose clustering does not settle within that many)."""

import os
import sys
import time

import numpy as np
from sklearn.cluster import KMeans

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

ITERATIONS = 20
REPEAT = 7
CASES = [(500_000, 16, 16), (100_000, 64, 256)]


def interleaved_best(fns, repeat=REPEAT):
    """Best time of each function, the calls taking turns, so that a slow
    spell of the machine does not fall on one side only. A pause before each
    call lets the other library's idle threads stop spinning."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            time.sleep(0.2)
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(0)
    rows = []
    for n, d, k in CASES:
        data = rng.normal(size=(n, d))
        centres = data[rng.choice(n, k, replace=False)]
        for dtype, suffix in ((np.float64, "f64"), (np.float32, "f32")):
            x = np.ascontiguousarray(data, dtype=dtype)
            c = np.ascontiguousarray(centres, dtype=dtype)
            params = vn.KMeansParams(k, max_iter=ITERATIONS, tol=0.0, init=c)
            peer = KMeans(k, init=c, n_init=1, algorithm="lloyd", tol=0.0, max_iter=ITERATIONS)
            names = ("lloyd", "lloyd_blas")
            ours = [getattr(vn, f"{name}_{suffix}") for name in names]
            for fn in ours:
                assert fn(x, params)[2] == ITERATIONS
            times = interleaved_best([lambda fn=fn: fn(x, params) for fn in ours] + [lambda: peer.fit(x)])
            assert peer.n_iter_ == ITERATIONS
            for name, t in zip(names, times):
                rows.append((f"{name}_{suffix} {n}x{d} k={k} ({ITERATIONS} it)", t, times[-1]))
    report(rows)


if __name__ == "__main__":
    main()
