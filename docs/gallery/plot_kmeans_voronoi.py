"""
K-means: centres and their Voronoi cells
========================================

Each k-means centre owns the region of the plane nearer to it than to any
other centre: its Voronoi cell. The cells below are the labels that a
kd-tree over the centres gives every point of a grid, as the module assigns
new points; the data's own labels are the cells they fall in.
"""

import matplotlib.pyplot as plt
import numpy as np

from dovaruri import _vornal as v

rng = np.random.default_rng(4)
X = np.concatenate([rng.normal(c, 0.7, size=(250, 2)) for c in ([0, 0], [4, 1], [1, 4], [5, 5], [-3, 3])])

centres, labels, n_iter, inertia, _ = v.hamerly_f64(X, v.KMeansParams(5, seed=0, init="kmeans++"))

xs, ys = np.meshgrid(np.linspace(X[:, 0].min() - 1, X[:, 0].max() + 1, 400),
                     np.linspace(X[:, 1].min() - 1, X[:, 1].max() + 1, 400))
grid = np.column_stack([xs.ravel(), ys.ravel()])
cells = v.build_kd_tree_f64(centres).knn(centres, grid, "euclidean", 1, False)[0][:, 0]

fig, ax = plt.subplots(figsize=(6.5, 5.5))
ax.imshow(cells.reshape(xs.shape), origin="lower", cmap="Pastel1", alpha=0.8, aspect="auto",
          extent=(xs.min(), xs.max(), ys.min(), ys.max()))
ax.scatter(X[:, 0], X[:, 1], c=labels, cmap="Set1", s=5)
ax.scatter(centres[:, 0], centres[:, 1], marker="X", s=180, c="k", edgecolors="w")
ax.set_title(f"hamerly_f64, k = 5: {n_iter} iterations")
fig.tight_layout()
plt.show()
