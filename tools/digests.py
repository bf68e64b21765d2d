#!/usr/bin/env python3
"""Prints one digest per (entry, data set, precision) for the families whose
fast paths change most often: neighbour search over every index kind,
DBSCAN/OPTICS, HDBSCAN, hierarchical clustering, neighbour-based outlier
scores and k-means.

Compare two builds (or one build before and after a change) at several pool
sizes:

    for t in 1 2 3; do
      DOVARURI_NUM_THREADS=$t PYTHONPATH=build/stage python3 -P tools/digests.py > /tmp/before.$t
    done
    ... change, rebuild, repeat into /tmp/after.$t ...
    for t in 1 2 3; do diff /tmp/before.$t /tmp/after.$t; done

The data sets hold what breaks fast paths: ties on a lattice, duplicated
rows, NaN and ±inf coordinates, rows far from the origin, and tiny data.
An exception is digested by its type and message, so a changed error shows
too.
"""

import argparse
import hashlib
import itertools
import sys

import numpy as np

from dovaruri import _vornal as v


def datasets():
    rng = np.random.default_rng(20261213)
    sets = {}
    sets["random"] = rng.normal(size=(400, 3))
    sets["random8"] = rng.normal(size=(300, 8))
    sets["lattice"] = rng.integers(0, 4, size=(300, 2)).astype(float)
    dup = rng.normal(size=(100, 4))
    sets["duplicates"] = np.vstack([dup, dup[:50], dup[:25]])
    nan = rng.normal(size=(200, 3))
    nan[7, 1] = np.nan
    nan[19, 0] = np.inf
    nan[33, 2] = -np.inf
    sets["nonfinite"] = nan
    sets["far"] = rng.normal(size=(200, 2)) + 1e6
    sets["blobs1d"] = np.concatenate([rng.normal(c, 0.05, 60) for c in (0.0, 1.0, 3.0)])[:, None]
    sets["tiny"] = rng.normal(size=(3, 2))
    return sets


def digest(value, h):
    if isinstance(value, np.ndarray):
        h.update(f"{value.dtype}{value.shape}".encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, (tuple, list)):
        h.update(f"[{len(value)}".encode())
        for item in value:
            digest(item, h)
    elif isinstance(value, dict):
        for key in sorted(value):
            h.update(str(key).encode())
            digest(value[key], h)
    elif value is None or isinstance(value, (bool, int, float, str)):
        h.update(repr(value).encode())
    else:
        # Result classes: their public data attributes and extraction methods.
        for name in sorted(dir(value)):
            if name.startswith("_"):
                continue
            attr = getattr(value, name)
            if callable(attr):
                continue
            h.update(name.encode())
            digest(attr, h)
        for method, args in EXTRACTIONS.get(type(value).__name__.rstrip("0123456789").removesuffix("F"), []):
            h.update(method.encode())
            digest(call(getattr(value, method), *args), h)


EXTRACTIONS = {
    "HdbscanHierarchy": [
        ("core_distances", ()),
        ("to_scipy_linkage", ()),
        ("extract_hdbscan", (5, False)),
        ("extract_simplified", (5,)),
        ("extract_clusters_with_noise", (3, 5)),
    ],
    "MergeHistory": [("to_scipy_linkage", ()), ("cut_by_number_of_clusters", (4,))],
    "OpticsResult": [("labels", ()), ("extract_xi", (0.05, 5))],
}


def call(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # the error (InternalFailure included) is part of the result
        return f"{type(exc).__name__}: {exc}"


def grid_sets():
    """Data of one to three columns for DBSCAN over a kd-tree (the grid of
    cells): a dyadic lattice (exact distances, many exactly eps apart) with
    duplicated points, clumps dense enough to fill cells, and NaN/±inf."""
    rng = np.random.default_rng(20261214)
    sets = {}
    for d in (1, 2, 3):
        side = {1: 1500, 2: 50, 3: 14}[d]
        lattice = rng.integers(0, side, size=(1500, d)) * 0.25
        clumps = rng.normal(size=(1500, d)) * 0.1 * d + rng.integers(0, 8, size=(1500, d)) * 1.5
        x = np.vstack([lattice, lattice[:300], clumps, clumps[::7]])
        x[rng.integers(0, len(x), 12), rng.integers(0, d, 12)] = np.nan
        x[rng.integers(0, len(x), 6), rng.integers(0, d, 6)] = np.inf
        x[rng.integers(0, len(x), 6), rng.integers(0, d, 6)] = -np.inf
        sets[f"grid{d}"] = x
    return sets


def grid_cases():
    for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
        for dname, base in grid_sets().items():
            x = base.astype(dtype)
            for distance in ("euclidean", "sqeuclidean", "manhattan"):
                ix = getattr(v, f"build_kd_tree_{sfx}")(x, distance)
                for eps in (0.25, 0.25 * 2**0.5, 0.5):
                    eps = eps * eps if distance == "sqeuclidean" else eps
                    for m in (1, 4, 12):
                        for name in ("dbscan", "parallel_dbscan"):
                            yield (f"grid_{name}/{dname}/{sfx}/{distance}/{eps:.4g}/{m}",
                                   lambda ix=ix, e=eps, m=m, nm=name, ds=distance, x=x:
                                   getattr(v, f"{nm}_{sfx}")(x, e, m, ds, index=ix))


def cases(sets):
    yield from grid_cases()
    for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
        for dname, base in sets.items():
            x = base.astype(dtype)
            n, d = x.shape
            k = min(5, n)
            f = lambda name: getattr(v, f"{name}_{sfx}")  # noqa: E731
            builders = {
                "vp": lambda: f("build_vp_tree")(x, "euclidean", seed=1),
                "cover": lambda: f("build_cover_tree")(x, "euclidean", seed=1),
                "kd": lambda: f("build_kd_tree")(x, "euclidean"),
                "linear": lambda: f("build_linear_scan")(x, "euclidean", precompute=k),
            }
            for kind, build in builders.items():
                ix = build()
                tag = f"{dname}/{sfx}/{kind}"
                yield f"knn/{tag}", lambda ix=ix: ix.knn(x, x, "euclidean", k, False)
                yield f"radius/{tag}", lambda ix=ix: ix.radius_search(x, x[:20], "euclidean", 0.8, True)
                yield f"dbscan/{tag}", lambda ix=ix: f("dbscan")(x, 0.4, 4, "euclidean", index=ix)
                yield f"pdbscan/{tag}", lambda ix=ix: f("parallel_dbscan")(x, 0.4, 4, "euclidean", index=ix)
                yield f"optics/{tag}", lambda ix=ix: f("optics")(x, 1.0, 4, "euclidean", index=ix)
                yield f"lof/{tag}", lambda ix=ix: f("local_outlier_factor")(x, k, "euclidean", index=ix)
                yield f"knnout/{tag}", lambda ix=ix: f("k_nearest_neighbors_outlier")(x, k, "euclidean", index=ix)
                for algo in ("heap_of_searchers", "restarting_search", "boruvka_searchers"):
                    yield f"{algo}_hdbscan/{tag}", lambda ix=ix, a=algo: f(f"{a}_hdbscan")(
                        x, k, distance="euclidean", index=ix)
                    yield f"{algo}_sl/{tag}", lambda ix=ix, a=algo: f(f"{a}_single_link")(x, ix, "euclidean")
                for algo in ("buffered_search", "lazy_buffered_search"):
                    yield f"{algo}_hdbscan/{tag}", lambda ix=ix, a=algo: f(f"{a}_hdbscan")(
                        x, k, 4, distance="euclidean", index=ix)
                    yield f"{algo}_sl/{tag}", lambda ix=ix, a=algo: f(f"{a}_single_link")(x, 4, ix, "euclidean")
                yield f"incremental_chain/{tag}", lambda ix=ix: f("incremental_nn_chain")(x, "average", ix)
            tag = f"{dname}/{sfx}"
            yield f"hdbscan_prim/{tag}", lambda: f("hdbscan_prim")(x, k, "euclidean")
            yield f"slink_hdbscan/{tag}", lambda: f("slink_hdbscan")(x, k, "euclidean")
            yield f"slink/{tag}", lambda: f("slink")(x, "euclidean")
            for linkage in ("ward", "centroid", "average", "single", "complete"):
                yield f"geometric_chain/{linkage}/{tag}", lambda lk=linkage: f("geometric_nn_chain")(x, lk)
                yield f"nn_chain/{linkage}/{tag}", lambda lk=linkage: f("nn_chain")(x, lk, "euclidean")
            yield f"pairwise/{tag}", lambda: f("_compute_pairwise_distances")(x, "euclidean")
            yield from pairwise_cases(x, tag, f)
            if n >= 4:
                params = v.KMeansParams(3, max_iter=50, seed=7)
                for algo in ("lloyd", "elkan", "hamerly", "spherical_lloyd", "spherical_hamerly"):
                    yield f"{algo}/{tag}", lambda a=algo: f(a)(x, params)


DISTANCES = ["euclidean", "sqeuclidean", "manhattan", "chebyshev", "cosine", "arccosine", "canberra",
             "braycurtis", "hellinger", "clark", "chi", "chi_squared", "jensen_shannon", "jeffrey",
             "histogram_intersection"]


def nan_as_one(values):
    """The values with every NaN replaced by one NaN: where two NaNs of
    different sign meet in an addition, the one kept follows the operand order
    the compiler picked, which no form of the computation fixes."""
    if isinstance(values, np.ndarray) and values.dtype.kind == "f":
        values = np.where(np.isnan(values), values.dtype.type(np.nan), values)
    return values


def pairwise_cases(x, tag, f):
    """Both pairwise forms under every distance, on x and on |x| (the
    logarithm and root kernels skip or clip negative entries)."""
    for data, sign in ((x, ""), (np.abs(x), "abs/")):
        for name in DISTANCES:
            for form, entry in (("square", "_compute_pairwise_distances"),
                                ("condensed", "_compute_pairwise_distances_condensed")):
                yield f"pairwise_{form}/{name}/{sign}{tag}", lambda d=data, m=name, e=entry: nan_as_one(
                    call(f(e), d, m))


def wide_pairwise_cases():
    """Pairwise distances where the blocks of pairs and the lane groups of a
    pair's sum end mid-way: 77 rows (not a multiple of the block), 65 and 9
    columns (one past whole lane groups), with ties, duplicated rows, zeros,
    NaN and ±inf."""
    rng = np.random.default_rng(20261214)
    for d in (65, 9):
        x = rng.normal(size=(77, d))
        x[10:20] = rng.integers(-1, 2, size=(10, d))
        x[30:35] = x[0]
        x[40] = 0.0
        x[50, 3] = np.nan
        x[51, -1] = np.inf
        x[52, 0] = -np.inf
        x[53, -1] = np.inf
        for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
            f = lambda name, s=sfx: getattr(v, f"{name}_{s}")  # noqa: E731
            yield from pairwise_cases(x.astype(dtype), f"wide{d}/{sfx}", f)


def mst_cases():
    """The search-driven spanning trees on data large enough for their
    kd-tree passes to walk the tree (few columns, many rows) and for the
    walks to meet ties (a coarse lattice)."""
    rng = np.random.default_rng(20261214)
    sets = {
        "walk3": rng.normal(size=(1500, 3)),
        "lattice3": rng.integers(0, 12, size=(1200, 3)).astype(float),
    }
    for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
        for dname, base in sets.items():
            x = base.astype(dtype)
            f = lambda name: getattr(v, f"{name}_{sfx}")  # noqa: E731
            for kind in ("vp", "cover"):
                build = f("build_vp_tree" if kind == "vp" else "build_cover_tree")
                ix = build(x, "euclidean", seed=1)
                tag = f"{dname}/{sfx}/{kind}"
                for algo in ("heap_of_searchers", "restarting_search", "boruvka_searchers"):
                    yield f"{algo}_hdbscan/{tag}", lambda ix=ix, a=algo: f(f"{a}_hdbscan")(
                        x, 5, distance="euclidean", index=ix)
                    yield f"{algo}_sl/{tag}", lambda ix=ix, a=algo: f(f"{a}_single_link")(x, ix, "euclidean")
                for algo in ("buffered_search", "lazy_buffered_search"):
                    yield f"{algo}_hdbscan/{tag}", lambda ix=ix, a=algo: f(f"{a}_hdbscan")(
                        x, 5, 4, distance="euclidean", index=ix)
                    yield f"{algo}_sl/{tag}", lambda ix=ix, a=algo: f(f"{a}_single_link")(x, 4, ix, "euclidean")


def index_build_cases():
    """Trees large enough for their builds to split work on the pool: the
    k-nearest lists (with their tie orders) and a radius search over
    vantage-point and cover trees of spread, lattice, repeated and NaN/inf
    rows, several seeds."""
    rng = np.random.default_rng(20261215)
    spread = rng.normal(size=(9000, 12))
    lattice = rng.integers(0, 4, size=(9000, 3)).astype(float)
    repeated = np.repeat(rng.normal(size=(1500, 6)), 4, axis=0)
    holes = rng.normal(size=(6000, 8))
    holes[::17, 2] = np.nan
    holes[5::23, 0] = np.inf
    sets = {"spread12": spread, "lattice3": lattice, "repeated6": repeated, "holes8": holes}
    for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
        for dname, base in sets.items():
            x = base.astype(dtype)
            for kind in ("vp", "cover"):
                build = getattr(v, f"build_{kind}_tree_{sfx}")
                for seed in (0, 3):
                    ix = build(x, "euclidean", seed=seed)
                    tag = f"{dname}/{sfx}/{kind}/{seed}"
                    yield f"build_knn/{tag}", lambda ix=ix, x=x: ix.knn(x, x[::7], "euclidean", 6, False)
                    yield f"build_radius/{tag}", lambda ix=ix, x=x: ix.radius_search(x, x[:40], "euclidean", 1.5, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", default="", help="only cases whose name contains this text")
    args = parser.parse_args()
    out = sys.stdout
    for name, fn in itertools.chain(cases(datasets()), mst_cases(), wide_pairwise_cases(), index_build_cases()):
        if args.k not in name:
            continue
        h = hashlib.sha256()
        digest(call(fn), h)
        out.write(f"{name} {h.hexdigest()[:16]}\n")


if __name__ == "__main__":
    main()
