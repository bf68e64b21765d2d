"""
A dendrogram from a merge history
=================================

A hierarchical clustering call returns a merge history; its
``to_scipy_linkage()`` is a SciPy linkage matrix, so SciPy draws the
dendrogram, and ``cut_by_number_of_clusters`` gives the flat clusters that a
cut of the tree makes.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy.cluster import hierarchy

from dovaruri import _vornal as v

rng = np.random.default_rng(2)
X = np.concatenate([rng.normal(c, 0.6, size=(12, 2)) for c in ([0, 0], [4, 0], [2, 4], [7, 5])])

history = v.nn_chain_f64(X, "average", "euclidean")
Z = history.to_scipy_linkage()
labels = history.cut_by_number_of_clusters(4)

fig, (ax_tree, ax_points) = plt.subplots(1, 2, figsize=(11, 4.2), gridspec_kw={"width_ratios": [1.6, 1]})
cut = (Z[-4, 2] + Z[-3, 2]) / 2          # between the fourth-last and third-last merge: four clusters
hierarchy.dendrogram(Z, ax=ax_tree, color_threshold=cut, no_labels=True)
ax_tree.axhline(cut, color="k", linestyle="--", linewidth=0.8)
ax_tree.set_title("average linkage (nn_chain_f64), cut into 4 clusters")
ax_tree.set_ylabel("merge height")
ax_points.scatter(X[:, 0], X[:, 1], c=labels, cmap="tab10", s=25)
ax_points.set_title("cut_by_number_of_clusters(4)")
ax_points.set_aspect("equal")
fig.tight_layout()
plt.show()
