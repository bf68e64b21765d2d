"""
HDBSCAN on noisy moons: clusters and GLOSH scores
=================================================

HDBSCAN builds a hierarchy over the mutual-reachability distances and keeps
its most stable clusters; the same extraction gives each point a GLOSH score
in [0, 1], its outlierness relative to the cluster it leaves. Two moons with
uniform noise around them.
"""

import matplotlib.pyplot as plt
import numpy as np

from dovaruri import _vornal as v

rng = np.random.default_rng(3)
t = rng.uniform(0, np.pi, size=400)
moons = np.concatenate([np.column_stack([np.cos(t[:200]), np.sin(t[:200])]),
                        np.column_stack([1 - np.cos(t[200:]), 0.5 - np.sin(t[200:])])])
P = np.concatenate([moons + rng.normal(scale=0.07, size=moons.shape), rng.uniform([-1.5, -1], [2.5, 1.5], (60, 2))])

h = v.boruvka_searchers_hdbscan_f64(P, 10, distance="euclidean", index=v.build_vp_tree_f64(P))
result = h.extract_hdbscan(min_cluster_size=30, hierarchical=False)
labels = np.full(len(P), -1)
for c, node in enumerate(result["hierarchy"]["nodes"][1:]):   # node 0 holds the noise
    labels[node["members"]] = c
glosh = result["glosh"]

fig, (ax_labels, ax_glosh) = plt.subplots(1, 2, figsize=(11, 4.2))
noise = labels == -1
ax_labels.scatter(P[~noise, 0], P[~noise, 1], c=labels[~noise], cmap="tab10", s=10)
ax_labels.scatter(P[noise, 0], P[noise, 1], c="lightgrey", s=10, label="noise")
ax_labels.set_title(f"extract_hdbscan: {labels.max() + 1} clusters, {noise.sum()} noise points")
ax_labels.legend(loc="lower left")
points = ax_glosh.scatter(P[:, 0], P[:, 1], c=glosh, cmap="viridis", s=10, vmin=0, vmax=1)
fig.colorbar(points, ax=ax_glosh, label="GLOSH score")
ax_glosh.set_title("GLOSH outlier scores")
for ax in (ax_labels, ax_glosh):
    ax.set_aspect("equal")
fig.tight_layout()
plt.show()
