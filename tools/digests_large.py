#!/usr/bin/env python3
"""Digests of the paths that only large data reaches: index builds that split
their work on the pool, the kd-tree passes of Boruvka single link, the
HDBSCAN core distances from a kd-tree of the call and the grid DBSCAN, on
blobs, blobs with uniform noise and integer lattices (ties) of 30k-200k rows,
both precisions; and the matrix algorithms past the size at which they pack
their working matrix (2-3k rows with ties, duplicates and ±inf). About
45 s on 8 processors. Compare two builds, or pool
sizes, as with tools/digests.py:

    DOVARURI_NUM_THREADS=3 PYTHONPATH=build/stage python3 -P tools/digests_large.py > /tmp/after.3
"""
import hashlib

import numpy as np

from dovaruri import _vornal as v


def h(*arrs):
    m = hashlib.sha1()
    for a in arrs:
        a = np.ascontiguousarray(a)
        m.update(str(a.dtype).encode())
        m.update(a.tobytes())
    return m.hexdigest()[:16]


def blobs(n, d, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(-30, 30, size=(20, d))
    return c[rng.integers(0, 20, n)] + rng.normal(size=(n, d))


def hd(n, d, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(-20, 20, size=(20, d))
    x = c[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
    return np.vstack([x, rng.uniform(-25, 25, size=(n // 20, d))])


def lattice(n, d, seed=0):
    return np.random.default_rng(seed).integers(0, 30, size=(n, d)).astype(float)


out = []


def rec(name, f):
    try:
        r = f()
    except Exception as e:
        r = f"{type(e).__name__}: {e}"
    out.append(f"{name} {r}")
    print(out[-1], flush=True)


def knnh(ix, xx):
    r = ix.knn(xx, xx[:3000], "euclidean", 7, False)
    return h(*[np.asarray(a) for a in r])


def mh(m):
    return h(m.to_scipy_linkage())


for tag, x in [("blobs200kx3", blobs(200000, 3)), ("hd105kx3", hd(100000, 3)), ("hd52kx8", hd(50000, 8)),
               ("lat60kx2", lattice(60000, 2)), ("lat30kx3", lattice(30000, 3))]:
    for dt in (np.float64, np.float32):
        s = "f64" if dt == np.float64 else "f32"
        xx = x.astype(dt)
        vp = getattr(v, f"build_vp_tree_{s}")(xx, "euclidean", 7)
        kd = getattr(v, f"build_kd_tree_{s}")(xx, "euclidean")
        rec(f"{tag} {s} vp knn", lambda: knnh(vp, xx))
        rec(f"{tag} {s} kd knn", lambda: knnh(kd, xx))
        rec(f"{tag} {s} sl vp", lambda: mh(getattr(v, f"boruvka_searchers_single_link_{s}")(xx, vp, "euclidean")))
        rec(f"{tag} {s} hdb vp", lambda: mh(getattr(v, f"boruvka_searchers_hdbscan_{s}")(xx, 6, distance="euclidean", index=vp)))
        if x.shape[1] <= 3:
            for fn in ("dbscan", "parallel_dbscan"):
                rec(f"{tag} {s} {fn}", lambda: h(np.asarray(getattr(v, f"{fn}_{s}")(xx, 0.3 if 'blobs' in tag else 1.0, 10, "euclidean", index=kd))))
        if len(x) <= 60000:
            ct = getattr(v, f"build_cover_tree_{s}")(xx, "euclidean", 3)
            rec(f"{tag} {s} sl cover", lambda: mh(getattr(v, f"boruvka_searchers_single_link_{s}")(xx, ct, "euclidean")))
            rec(f"{tag} {s} hdb cover", lambda: mh(getattr(v, f"boruvka_searchers_hdbscan_{s}")(xx, 6, distance="euclidean", index=ct)))


def matrix_sets():
    rng = np.random.default_rng(20261216)
    grid = rng.integers(0, 5, size=(2300, 3)).astype(float)
    grid = np.vstack([grid, grid[:300]])
    # A NaN coordinate leaves only NaN links to its row, which these
    # algorithms refuse; rows with an infinity join at +inf.
    holes = rng.normal(size=(2200, 4))
    holes[rng.integers(0, 2200, 12), rng.integers(0, 4, 12)] = np.inf
    holes[rng.integers(0, 2200, 6), rng.integers(0, 4, 6)] = -np.inf
    return {"grid2600x3": (grid, "manhattan"), "inf2200x4": (holes, "euclidean"),
            "normal2100x3": (rng.normal(size=(2100, 3)), "euclidean")}


for tag, (x, distance) in matrix_sets().items():
    for dt in (np.float64, np.float32):
        s = "f64" if dt == np.float64 else "f32"
        xx = x.astype(dt)
        for algo in ("nn_chain", "muellner", "anderberg"):
            f = getattr(v, f"{algo}_{s}")
            for linkage in ("ward", "average", "complete", "weighted_average", "centroid", "median",
                            "minimum_variance", "single"):
                rec(f"{tag} {s} {algo} {linkage}", lambda: mh(f(xx, linkage, distance)))
