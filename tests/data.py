"""Test data and small helpers shared by the test files, one definition each:
the dtype suffix of an entry name, tie-free random rows, an index over rows,
comparisons of partitions and merge lists, and the data and calls that
several families' files (and the interruption table) share."""

import numpy as np

from dovaruri import _vornal as vn


def suffix(x):
    """The suffix of the entry for the precision of `x` (an array, a dtype or a
    scalar type)."""
    return "f32" if np.dtype(x if isinstance(x, (type, np.dtype)) else x.dtype) == np.float32 else "f64"


def tie_free(n, d=3, seed=0, dtype=np.float64):
    """`n` rows of `d` standard normal columns: no two distances tie."""
    return np.random.default_rng(seed).normal(size=(n, d)).astype(dtype)


def index_of(x, kind="vp_tree", distance="euclidean"):
    """An index of `kind` over `x`. Over no rows it is a kd-tree (the only tree
    built over none); a linear scan gets a cache, without which it answers no
    range query."""
    if len(x) == 0:
        kind = "kd_tree"
    build = getattr(vn, f"build_{kind}_{suffix(x)}")
    return build(x, distance, precompute=8) if kind == "linear_scan" else build(x, distance)


def layouts(x):
    """The values of `x` in every memory layout the module reads, by name:
    column order, strided columns, rows or both, negative strides on either
    axis or both, and an address not aligned to the element size."""
    out = {"fortran": np.asfortranarray(x)}
    wide = np.zeros((x.shape[0], 2 * x.shape[1]), dtype=x.dtype)
    wide[:, ::2] = x
    out["column slice"] = wide[:, ::2]
    tall = np.zeros((2 * x.shape[0], x.shape[1]), dtype=x.dtype)
    tall[::2] = x
    out["row slice"] = tall[::2]
    both = np.zeros((x.shape[0] * 2, x.shape[1] * 3), dtype=x.dtype)
    both[::2, ::3] = x
    out["rows and columns sliced"] = both[::2, ::3]
    out["reversed rows"] = np.ascontiguousarray(x[::-1])[::-1]
    out["reversed columns"] = np.ascontiguousarray(x[:, ::-1])[:, ::-1]
    out["reversed"] = np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]
    raw = np.zeros(x.size * x.itemsize + 1, dtype=np.uint8)
    unaligned = raw[1:].view(x.dtype).reshape(x.shape)
    unaligned[...] = x
    out["unaligned"] = unaligned
    return out


def same_partition(a, b):
    """True when the labels `a` and `b` split the points alike, whatever the
    label values."""
    return len(set(zip(a.tolist(), b.tolist()))) == len(set(a.tolist())) == len(set(b.tolist()))


def same_merges(z, ref, rtol):
    """Linkage matrices with the same merged pairs and sizes, heights within `rtol`."""
    np.testing.assert_array_equal(np.sort(z[:, :2], 1), np.sort(ref[:, :2], 1))
    np.testing.assert_array_equal(z[:, 3], ref[:, 3])
    np.testing.assert_allclose(z[:, 2], ref[:, 2], rtol=rtol, atol=0)


def long_query():
    """A linear scan over 20000 rows and a million query rows (the rows
    repeated): a search of many seconds."""
    rng = np.random.default_rng(9)
    data = rng.normal(size=(20000, 8))
    return vn.build_linear_scan_f64(data), data, np.tile(data, (50, 1))


def fn(prefix, dtype):
    """The entry `prefix`_f32 or `prefix`_f64 for `dtype`."""
    return getattr(vn, f"{prefix}_{'f32' if np.dtype(dtype) == np.float32 else 'f64'}")


def ints(*values):
    return np.array(values, dtype=np.int64)


def chain_linkage(n):
    # Point k joins the cluster of points 0 .. k-1: every row of the
    # cophenetic vector is long, and the fill writes n(n - 1)/2 values.
    return np.column_stack([np.r_[0, np.arange(n, 2 * n - 2)] * 1.0, np.arange(1, n) * 1.0,
                            np.arange(1, n) * 1.0, np.arange(2, n + 1) * 1.0])


# ------------------------------------------------------------ k-means, k-medoids

# Six points on a line in two groups of three.
X6 = np.array([[0.0], [1.0], [2.0], [10.0], [11.0], [12.0]])

# The distances of four points on a line, 0, 1, 2 and 10.
LINE = np.abs(np.subtract.outer([0.0, 1, 2, 10], [0.0, 1, 2, 10]))


def condensed(d):
    """The lower triangle, row by row: (1,0), (2,0), (2,1), ..."""
    return np.ascontiguousarray(d[np.tril_indices(d.shape[0], -1)])


def meds_of(*m):
    return np.array(m, dtype=np.uint64)


def spherical_blobs(n, d, k, seed, unit, dtype=np.float64):
    """`n` points around `k` random directions in `d` columns; on the unit
    sphere, or (unit False) at lengths from 0.05 to 20."""
    rng = np.random.default_rng(seed)
    dirs = rng.normal(size=(k, d))
    x = dirs[rng.integers(0, k, n)] + 0.8 * rng.normal(size=(n, d))
    if unit:
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    else:
        x *= rng.uniform(0.05, 20.0, size=(n, 1))
    return x.astype(dtype)


# ------------------------------------------------------------ EM


def em_blobs(n=150, d=3, seed=0):
    """Three Gaussian blobs of growing spread, `n` // 3 points each."""
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0] * d, [4.0] * d, [-3.0, 5.0] + [1.0] * (d - 2)])[:, :d]
    X = np.vstack([rng.normal(c, 0.6 + i * 0.3, (n // 3, d)) for i, c in enumerate(centres)])
    return X


def em_fit(name, X, k, *, delta=0.0, miniter=0, maxiter=0, hard=False, prior=0.0, soft=True, minll=-1e300,
           noise=0.0, variant="default", seed=7):
    """The mixture fit `name` with every argument spelled out."""
    return getattr(vn, name)(X, k, delta, miniter, maxiter, hard, prior, soft, minll, noise, variant, seed)


# ------------------------------------------------------------ outlier scores by intrinsic dimensionality


def lid(x, k, estimator=None, distance="euclidean", index=None):
    f = getattr(vn, f"local_intrinsic_dimensionality_{suffix(x)}")
    return f(x, k, estimator, distance=distance, index=index_of(x, distance=distance) if index is None else index)


def sos(x, perplexity, distance="euclidean"):
    return getattr(vn, f"stochastic_outlier_selection_{suffix(x)}")(x, perplexity, distance,
                                                                     index=index_of(x, distance=distance))


def knnsos(x, k, distance="euclidean"):
    return getattr(vn, f"k_nearest_neighbors_sos_{suffix(x)}")(x, k, distance, index=index_of(x, distance=distance))


def isos(x, k, estimator=None, distance="euclidean"):
    f = getattr(vn, f"intrinsic_stochastic_outlier_selection_{suffix(x)}")
    return f(x, k, estimator, distance=distance, index=index_of(x, distance=distance))


# ------------------------------------------------------------ hierarchies from searches

SEARCH_SINGLE_LINK = ["boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
                      "lazy_buffered_search"]


def search_single_link(name, x, index, distance="euclidean", slack=3, dtype=None):
    f = fn(f"{name}_single_link", dtype or x.dtype)
    if "buffered" in name:
        return f(x, slack, index, distance)
    return f(x, index, distance)


# The slack the buffered HDBSCAN constructions get unless a test gives one.
SLACK = {"buffered_search": 3, "lazy_buffered_search": 0}


def construct(name, x, min_points, index=None, distance="euclidean", kind="vp_tree", slack=None):
    """Runs one HDBSCAN construction; the search-driven ones get an index of `kind`."""
    if name in ("hdbscan_prim", "slink_hdbscan"):
        return getattr(vn, f"{name}_{suffix(x)}")(x, min_points, distance)
    if index is None:
        index = getattr(vn, f"build_{kind}_{suffix(x)}")(x, distance)
    args = (x, min_points) if name not in SLACK else (x, min_points, SLACK[name] if slack is None else slack)
    return getattr(vn, f"{name}_hdbscan_{suffix(x)}")(*args, distance=distance, index=index)
