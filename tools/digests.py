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


def cases(sets):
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
            if n >= 4:
                params = v.KMeansParams(3, max_iter=50, seed=7)
                for algo in ("lloyd", "elkan", "hamerly", "spherical_lloyd", "spherical_hamerly"):
                    yield f"{algo}/{tag}", lambda a=algo: f(a)(x, params)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", default="", help="only cases whose name contains this text")
    args = parser.parse_args()
    out = sys.stdout
    for name, fn in itertools.chain(cases(datasets()), mst_cases()):
        if args.k not in name:
            continue
        h = hashlib.sha256()
        digest(call(fn), h)
        out.write(f"{name} {h.hexdigest()[:16]}\n")


if __name__ == "__main__":
    main()
