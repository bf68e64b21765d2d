"""Gaussian mixtures by EM: ours against scikit-learn's GaussianMixture, from
the same initial weights, means and spreads (taken from our own maxiter=0
call) and with the same fixed number of iterations (tol = 0, reg_covar = 0),
in both precisions (scikit-learn fits the same rows in its own float64).
Each time is the median of several runs back to back, each side in a
process of its own (common.run_sides: our f64 call, the reference of the
f32 rows, is timed on the peer's side too)."""

import os
import sys
import warnings

import numpy as np
from sklearn.mixture import GaussianMixture

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_time, peer_time, report, run_sides  # noqa: E402

from dovaruri import _vornal as vn  # noqa: E402

ITERATIONS = 10
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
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
        x32 = x.astype(np.float32)
        for variant in ("default", "textbook", "two_pass"):
            fns = []
            for data, suffix in ((x, "f64"), (x32, "f32")):
                fn = getattr(vn, f"{name}_{suffix}")
                args = (data, k, -1.0, ITERATIONS, ITERATIONS, False, 0.0, False, -1e300, 0.0, variant, 1)
                assert fn(*args)[5] == ITERATIONS
                fns.append(lambda fn=fn, args=args: fn(*args))
            init = vn.__dict__[f"{name}_f64"](x, k, -1.0, 0, 0, False, 0.0, False, -1e300, 0.0, variant, 1)
            peer = GaussianMixture(k, covariance_type=kind, weights_init=init[0], means_init=np.array(init[1]),
                                   precisions_init=precisions(kind, init[2]), reg_covar=0.0, tol=0.0,
                                   max_iter=ITERATIONS, n_init=1)
            f64_s, f32_s = ours_time(fns[0], REPEAT), ours_time(fns[1], REPEAT)
            peer_s, f64_peer_s = peer_time(lambda: peer.fit(x), REPEAT), peer_time(fns[0], REPEAT)
            label = f"{variant} {n}x{d} k={k} ({ITERATIONS} it)"
            rows.append((f"{name}_f64 {label} vs sklearn", f64_s, peer_s))
            rows.append((f"{name}_f32 {label} vs sklearn", f32_s, peer_s))
            rows.append((f"{name}_f32 {label} vs our f64", f32_s, f64_peer_s))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
