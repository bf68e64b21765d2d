"""
Outlier scores ranked against the labels
========================================

Every detector returns one score per point and a dict that says which way
the scores point. Sorting the points by score and marking the true outliers
shows how soon each detector finds them; the AUROC in the legend is the
chance that a true outlier outranks an inlier (``outlier_auroc``).
"""

import matplotlib.pyplot as plt
import numpy as np

from dovaruri import _vornal as v

rng = np.random.default_rng(5)
inliers = np.concatenate([rng.normal([0, 0, 0], 1.0, size=(600, 3)), rng.normal([6, 0, 0], 0.3, size=(300, 3))])
outliers = rng.uniform(-5, 9, size=(30, 3))
X = np.concatenate([inliers, outliers])
truth = np.zeros(len(X), dtype=np.uint8)
truth[len(inliers):] = 1

index = v.build_kd_tree_f64(X)
detectors = {
    "LOF (k = 20)": v.local_outlier_factor_f64(X, 20, "euclidean", index=index),
    "kNN distance (k = 20)": v.k_nearest_neighbors_outlier_f64(X, 20, "euclidean", index=index),
    "isolation forest": v.isolation_forest_f64(X, 100, 256, 0),
    "distance from the centre": v.distance_from_center_f64(X, "euclidean"),
}

fig, ax = plt.subplots(figsize=(9, 4.5))
for row, (name, (scores, meta)) in enumerate(detectors.items()):
    order = np.argsort(scores if meta["ascending"] else -scores, kind="stable")   # most outlying first
    ranks = np.flatnonzero(truth[order])
    auroc = v.outlier_auroc(scores if not meta["ascending"] else -scores, truth)
    ax.scatter(ranks, np.full(len(ranks), row), marker="|", s=300, label=f"{name}: AUROC {auroc:.3f}")
ax.set_yticks(range(len(detectors)), list(detectors))
ax.set_xlabel("rank of a true outlier among all points (0 = most outlying)")
ax.set_xscale("symlog", linthresh=30)
ax.set_xlim(-1, len(X))
ax.set_title(f"{len(outliers)} planted outliers among {len(X)} points")
ax.set_ylim(-0.6, len(detectors) + 0.8)
ax.legend(fontsize=8, loc="upper right", ncols=2)
fig.tight_layout()
plt.show()
