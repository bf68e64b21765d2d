"""Test data and small helpers shared by the test files, one definition each:
the dtype suffix of an entry name, tie-free random rows, an index over rows,
and comparisons of partitions and merge lists."""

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
