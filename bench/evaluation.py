"""Evaluation measures against scikit-learn and SciPy on the same data."""

import os
import sys

import numpy as np
import scipy.cluster.hierarchy as sch
from sklearn import metrics

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report  # noqa: E402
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

    def scipy_corr():
        return np.corrcoef(sch.cophenet(z1), sch.cophenet(z2))[0, 1]

    rows = [
        ("pair_counting (ARI), n=200000", best_time(lambda: vn.pair_counting(a, b)),
         best_time(lambda: metrics.adjusted_rand_score(a, b))),
        ("entropy_measures (NMI), n=200000", best_time(lambda: vn.entropy_measures(a, b)),
         best_time(lambda: metrics.normalized_mutual_info_score(a, b))),
        ("entropy_measures (AMI with EMI), n=8000", best_time(lambda: vn.entropy_measures(small_a, small_b)),
         best_time(lambda: metrics.adjusted_mutual_info_score(small_a, small_b))),
        ("silhouette_score, n=4000 d=8", best_time(lambda: vn.silhouette_score(data, labels), repeat=3),
         best_time(lambda: metrics.silhouette_score(data, labels), repeat=3)),
        ("davies_bouldin, n=100000 d=8", best_time(lambda: vn.davies_bouldin(big_data, big_labels)),
         best_time(lambda: metrics.davies_bouldin_score(big_data, big_labels))),
        ("variance_ratio, n=100000 d=8", best_time(lambda: vn.variance_ratio(big_data, big_labels)),
         best_time(lambda: metrics.calinski_harabasz_score(big_data, big_labels))),
        ("outlier_auroc, n=1000000", best_time(lambda: vn.outlier_auroc(scores, olabels)),
         best_time(lambda: metrics.roc_auc_score(olabels, scores))),
        ("outlier_average_precision, n=1000000", best_time(lambda: vn.outlier_average_precision(scores, olabels)),
         best_time(lambda: metrics.average_precision_score(olabels, scores))),
        ("cophenetic_corr, n=2000", best_time(lambda: vn.cophenetic_corr(z1, z2)), best_time(scipy_corr)),
    ]
    report(rows)


if __name__ == "__main__":
    main()
