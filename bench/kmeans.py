"""Classic k-means: our Lloyd forms against scikit-learn's Lloyd, from the same
initial centres and with the same number of iterations (tol = 0, max_iter fixed,
on data whose clustering does not settle within that many iterations)."""

import numpy as np
from sklearn.cluster import KMeans

from common import best_time, report
from dovaruri import _vornal as vn

ITERATIONS = 20
CASES = [(500_000, 16, 16), (100_000, 64, 256)]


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
            peer_s = best_time(lambda: peer.fit(x))
            assert peer.n_iter_ == ITERATIONS
            for name in ("lloyd", "lloyd_blas"):
                fn = getattr(vn, f"{name}_{suffix}")
                assert fn(x, params)[2] == ITERATIONS
                ours_s = best_time(lambda: fn(x, params))
                rows.append((f"{name}_{suffix} {n}x{d} k={k} ({ITERATIONS} it)", ours_s, peer_s))
    report(rows)


if __name__ == "__main__":
    main()
