"""Gaussian mixtures by EM: ours against scikit-learn's GaussianMixture, from
the same initial weights, means and spreads (taken from our own maxiter=0
call) and with the same fixed number of iterations (tol = 0, reg_covar = 0)."""

import os
import sys
import warnings

import numpy as np
from sklearn.mixture import GaussianMixture

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

ITERATIONS = 10
CASES = [("diagonal_em", "diag", 100_000, 16, 8), ("spherical_em", "spherical", 100_000, 16, 8),
         ("multivariate_em", "full", 50_000, 16, 8)]


def precisions(kind, spread):
    if kind == "full":
        return np.array([np.linalg.inv(c) for c in spread])
    return 1.0 / np.asarray(spread if kind == "spherical" else np.array(spread))


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    rows = []
    for name, kind, n, d, k in CASES:
        centres = rng.normal(0, 3, (k, d))
        x = (centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))).astype(np.float64)
        fn = getattr(vn, f"{name}_f64")
        for variant in ("default", "textbook", "two_pass"):
            args = (x, k, -1.0, ITERATIONS, ITERATIONS, False, 0.0, False, -1e300, 0.0, variant, 1)
            init = fn(x, k, -1.0, 0, 0, False, 0.0, False, -1e300, 0.0, variant, 1)
            peer = GaussianMixture(k, covariance_type=kind, weights_init=init[0], means_init=np.array(init[1]),
                                   precisions_init=precisions(kind, init[2]), reg_covar=0.0, tol=0.0,
                                   max_iter=ITERATIONS, n_init=1)
            peer_s = best_time(lambda: peer.fit(x), repeat=3)
            assert fn(*args)[5] == ITERATIONS
            ours_s = best_time(lambda: fn(*args), repeat=3)
            rows.append((f"{name}_f64 {variant} {n}x{d} k={k} ({ITERATIONS} it)", ours_s, peer_s))
    report(rows)


if __name__ == "__main__":
    main()
