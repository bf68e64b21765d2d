"""Evaluation measures against scikit-learn and SciPy on the same data (best of
several runs back to back, each side in a process of its own: common.run_sides)."""

import os
import sys

import numpy as np
import scipy.cluster.hierarchy as sch
from sklearn import metrics

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_best, peer_best, report, run_sides  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402


def main():
    rng = np.random.default_rng(0)
    n = 200_000
    a = rng.integers(0, 50, n).astype(np.int64)
    b = np.where(rng.random(n) < 0.7, a, rng.integers(0, 60, n)).astype(np.int64)
    small_a, small_b = a[:8000], b[:8000]

    k = 8
    m = 4000
    labels = rng.integers(0, k, m).astype(np.int64)
    data = rng.normal(size=(m, 8)) + 3.0 * rng.normal(size=(k, 8))[labels]
    big_labels = rng.integers(0, k, 100_000).astype(np.int64)
    big_data = rng.normal(size=(100_000, 8)) + 3.0 * rng.normal(size=(k, 8))[big_labels]

    no = 1_000_000
    olabels = (rng.random(no) < 0.05).astype(np.uint8)
    scores = rng.normal(size=no) + olabels

    x = rng.normal(size=(2000, 4))
    z1, z2 = sch.linkage(x, "average"), sch.linkage(x, "complete")

    def cophenetic(z1, z2):
        return np.corrcoef(sch.cophenet(z1), sch.cophenet(z2))[0, 1]

    # (name, ours, the peer, the arguments of ours, runs of each: the best is taken);
    # the peer's scores of outliers take the labels first.
    ab, small, dl, big = (a, b), (small_a, small_b), (data, labels), (big_data, big_labels)
    cases = [
        ("pair_counting (ARI), n=200000", vn.pair_counting, metrics.adjusted_rand_score, ab, 5),
        ("entropy_measures (NMI), n=200000", vn.entropy_measures, metrics.normalized_mutual_info_score, ab, 5),
        ("entropy_measures (AMI with EMI), n=8000", vn.entropy_measures, metrics.adjusted_mutual_info_score, small, 5),
        ("silhouette_score, n=4000 d=8", vn.silhouette_score, metrics.silhouette_score, dl, 3),
        ("davies_bouldin, n=100000 d=8", vn.davies_bouldin, metrics.davies_bouldin_score, big, 5),
        ("variance_ratio, n=100000 d=8", vn.variance_ratio, metrics.calinski_harabasz_score, big, 5),
        ("outlier_auroc, n=1000000", vn.outlier_auroc, lambda s, o: metrics.roc_auc_score(o, s), (scores, olabels), 5),
        ("outlier_average_precision, n=1000000", vn.outlier_average_precision,
         lambda s, o: metrics.average_precision_score(o, s), (scores, olabels), 5),
        ("cophenetic_corr, n=2000", vn.cophenetic_corr, cophenetic, (z1, z2), 5),
    ]
    rows = [(name, ours_best(lambda: ours(*args), runs), peer_best(lambda: peer(*args), runs))
            for name, ours, peer, args, runs in cases]
    report(rows)


if __name__ == "__main__":
    run_sides(main)
