"""
OPTICS: the reachability plot and its Xi clusters
==================================================

OPTICS orders the points so that each dense region is a valley of the
reachability plot; the Xi extraction finds the valleys by their steep edges.
Three groups of different spread (the top one two touching blobs) and uniform
noise: each bar takes the colour of its Xi cluster. The Xi clusters nest, and
a point outside every smaller valley takes the smallest one that holds it
(here the red one, which spans the whole plot); grey is noise.
"""

import matplotlib.pyplot as plt
import numpy as np

from dovaruri import _vornal as v

rng = np.random.default_rng(0)
P = np.concatenate([rng.normal([0, 0], 0.25, size=(300, 2)),
                    rng.normal([3, 0], 0.5, size=(300, 2)),
                    rng.normal([0, 3.5], 0.2, size=(150, 2)),
                    rng.normal([0.8, 3.5], 0.2, size=(150, 2)),
                    rng.uniform(-2, 5, size=(80, 2))])

optics = v.optics_f64(P, 1.0, 10, "euclidean", index=v.build_kd_tree_f64(P))
order = optics.ordering()
reach = optics.reachability()[order]
labels = optics.extract_xi(0.1, 40)

colours = plt.cm.tab10(np.arange(10))
def colour(label):
    return (0.6, 0.6, 0.6, 1.0) if label < 0 else colours[label % 10]

fig, (ax_plot, ax_points) = plt.subplots(1, 2, figsize=(11, 4.2), gridspec_kw={"width_ratios": [1.6, 1]})
shown = np.where(np.isfinite(reach), reach, np.nanmax(reach[np.isfinite(reach)]) * 1.1)
ax_plot.bar(np.arange(len(order)), shown, width=1.0, color=[colour(labels[i]) for i in order])
ax_plot.set_xlabel("points in OPTICS order")
ax_plot.set_ylabel("reachability distance")
ax_plot.set_title("reachability plot (Xi = 0.1)")
ax_points.scatter(P[:, 0], P[:, 1], s=6, c=[colour(label) for label in labels])
ax_points.set_title(f"{labels.max() + 1} Xi clusters, {(labels == -1).sum()} noise points")
ax_points.set_aspect("equal")
fig.tight_layout()
plt.show()
