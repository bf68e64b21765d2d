"""K-medoids and silhouettes: ours against the common Python choices on the
same distances and the same initial medoids.

Peers: scikit-learn's silhouette_score (precomputed); for the searches a
vectorised NumPy PAM (best swap per iteration, the textbook form Python users
write; scikit-learn-extra's KMedoids does not load against NumPy 2); for the
medoid-silhouette searches a vectorised NumPy best-swap search on the medoid
silhouette, and for PAMSIL the same search scored by silhouette_score.
Best of several runs back to back, each side in a process of its own
(common.run_sides).
"""

import os
import sys

import numpy as np
from sklearn.metrics import silhouette_score

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ours_best, peer_best, report, run_sides  # noqa: E402
from dovaruri import _vornal as v  # noqa: E402


def numpy_pam_swap(d, meds, max_iter=100):
    meds = [int(m) for m in meds]
    n = d.shape[0]
    for _ in range(max_iter):
        dm = d[:, meds]
        order = np.argsort(dm, axis=1)
        near = dm[np.arange(n), order[:, 0]]
        second = dm[np.arange(n), order[:, 1]]
        owner = order[:, 0]
        best = (0.0, None)
        for j in range(n):
            if j in meds:
                continue
            dj = d[:, j]
            gain_all = np.minimum(dj - near, 0.0).sum()
            for m in range(len(meds)):
                mine = owner == m
                change = gain_all - np.minimum(dj[mine] - near[mine], 0.0).sum()
                change += (np.minimum(dj[mine], second[mine]) - near[mine]).sum()
                if change < best[0]:
                    best = (change, (m, j))
        if best[1] is None:
            break
        meds[best[1][0]] = best[1][1]
    return meds


def numpy_alternating(d, meds, max_iter=100):
    meds = np.array(meds)
    for _ in range(max_iter):
        labels = np.argmin(d[:, meds], axis=1)
        new = meds.copy()
        for i in range(len(meds)):
            members = np.flatnonzero(labels == i)
            if len(members):
                new[i] = members[np.argmin(d[np.ix_(members, members)].sum(axis=1))]
        if (new == meds).all():
            break
        meds = new
    return meds


def numpy_swap_search(d, meds, score, max_iter=100):
    """Best single exchange per iteration by the score of every trial (larger is better)."""
    meds = [int(m) for m in meds]
    current = score(d, meds)
    for _ in range(max_iter):
        best = (current, None)
        for m in range(len(meds)):
            for j in range(d.shape[0]):
                if j in meds:
                    continue
                trial = meds[:m] + [j] + meds[m + 1:]
                s = score(d, trial)
                if s > best[0]:
                    best = (s, trial)
        if best[1] is None:
            break
        current, meds = best
    return meds


def numpy_medoid_silhouette(d, meds):
    two = np.partition(d[:, meds], 1, axis=1)[:, :2]
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(two[:, 0] == 0, 0.0, two[:, 0] / two[:, 1])
    return 1 - r.mean()


def sklearn_silhouette_of_medoids(d, meds):
    labels = np.argmin(d[:, meds], axis=1)
    labels[meds] = np.arange(len(meds))
    return silhouette_score(d, labels, metric="precomputed") if len(set(labels)) > 1 else 0.0


def main():
    rng = np.random.default_rng(0)
    rows = []
    x = rng.normal(size=(300, 5))
    d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
    c = np.ascontiguousarray(d[np.tril_indices(300, -1)])
    init = np.arange(5, dtype=np.uint64)
    peer = peer_best(lambda: numpy_pam_swap(d, init), repeat=1)
    rows.append(("pam_swap_f64 n=300 k=5", ours_best(lambda: v._pam_swap_f64(c, init, 100)), peer))
    rows.append(("fastpam1_f64 n=300 k=5", ours_best(lambda: v._fastpam1_f64(c, init, 100)), peer))
    rows.append(("fasterpam_f64 n=300 k=5", ours_best(lambda: v._fasterpam_f64(c, init, 100)), peer))
    rows.append(("par_fasterpam_f64 n=300 k=5", ours_best(lambda: v._par_fasterpam_f64(c, init, 100, 1, 0)), peer))

    x = rng.normal(size=(2000, 5))
    d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
    init = np.arange(10, dtype=np.uint64)
    rows.append(("alternating_f64 n=2000 k=10", ours_best(lambda: v._alternating_f64(d, init, 100)),
                 peer_best(lambda: numpy_alternating(d, init), repeat=2)))
    labels = v._alternating_f64(d, init, 100)[1]
    peer = peer_best(lambda: silhouette_score(d, labels, metric="precomputed"), repeat=3)
    rows.append(("silhouette_f64 n=2000", ours_best(lambda: v._silhouette_f64(d, labels, False)), peer))
    rows.append(("par_silhouette_f64 n=2000", ours_best(lambda: v._par_silhouette_f64(d, labels, 0)), peer))

    x = rng.normal(size=(300, 5))
    d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
    c = np.ascontiguousarray(d[np.tril_indices(300, -1)])
    init = np.arange(5, dtype=np.uint64)
    peer = peer_best(lambda: numpy_swap_search(d, init, numpy_medoid_silhouette), repeat=1)
    rows.append(("fastmsc_f64 n=300 k=5", ours_best(lambda: v._fastmsc_f64(c, init, 100)), peer))
    rows.append(("fastermsc_f64 n=300 k=5", ours_best(lambda: v._fastermsc_f64(c, init, 100)), peer))
    rows.append(("pammedsil_swap_f64 n=300 k=5", ours_best(lambda: v._pammedsil_swap_f64(c, init, 100)), peer))
    peer = peer_best(lambda: [numpy_swap_search(d, init[:k], numpy_medoid_silhouette) for k in range(2, 6)],
                     repeat=1)
    rows.append(("dynmsc_f64 n=300 k=5..2", ours_best(lambda: v._dynmsc_f64(d, init, 2, 100)), peer))

    x = rng.normal(size=(60, 3))
    d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
    c = np.ascontiguousarray(d[np.tril_indices(60, -1)])
    init = np.arange(3, dtype=np.uint64)
    peer = peer_best(lambda: numpy_swap_search(d, init, sklearn_silhouette_of_medoids), repeat=1)
    rows.append(("pamsil_swap_f64 n=60 k=3", ours_best(lambda: v._pamsil_swap_f64(c, init, 100), repeat=2), peer))
    report(rows)


if __name__ == "__main__":
    run_sides(main)
