"""Vantage-point and cover trees under arccosine over rows whose norm is 0 or
whose squared norm underflows: the kernel puts such a row at distance 0 from
every row, so no triangle bound holds for it. Every search, stream and
spanning tree over the trees must equal the linear scan's and the exact
constructions' answers."""

import numpy as np
import pytest

from dovaruri import _vornal as vn
from support import assert_same

DTYPES = [np.float32, np.float64]
TREES = ["vp_tree", "cover_tree"]
# A factor whose square underflows to 0, and one whose square is subnormal
# (a norm with most of its bits lost).
TINY = {np.float32: (1e-25, 1e-21), np.float64: (1e-170, 1e-160)}


def fn(name, dtype):
    return getattr(vn, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")


def degenerate_data(dtype, case, n=400, d=5):
    x = np.random.default_rng(3).normal(size=(n, d))
    zero_factor, subnormal_factor = TINY[dtype]
    if case in ("zero row", "all three"):
        x[7] = 0
    if case in ("underflowing row", "all three"):
        x[30] *= zero_factor
    if case in ("subnormal norm", "all three"):
        x[200] *= subnormal_factor
    if case == "many zero rows":
        x[::9] = 0
    return x.astype(dtype)


CASES = ["zero row", "underflowing row", "subnormal norm", "all three", "many zero rows"]


def queries(x):
    """Every data row, a zero query and a query with an underflowing norm."""
    tiny = x[:1] * x.dtype.type(TINY[x.dtype.type][0])
    return np.vstack([x, np.zeros((1, x.shape[1]), x.dtype), tiny])


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_searches_equal_the_linear_scan(dtype, kind, case):
    x = degenerate_data(dtype, case)
    q = queries(x)
    scan = fn("build_linear_scan", dtype)(x, "arccosine")
    tree = fn(f"build_{kind}", dtype)(x, "arccosine", seed=2)
    for k in (1, 3, 12):
        got, want = tree.knn(x, q, "arccosine", k, False), scan.knn(x, q, "arccosine", k, False)
        np.testing.assert_array_equal(got[0], want[0], err_msg=f"k={k}")
        np.testing.assert_array_equal(got[1], want[1], err_msg=f"k={k}")
    for radius in (0.0, 0.4):
        got, want = tree.radius_search(x, q, "arccosine", radius, False), scan.radius_search(x, q, "arccosine",
                                                                                               radius, False)
        for i, (gi, gd, wi, wd) in enumerate(zip(*got, *want)):
            np.testing.assert_array_equal(gd, wd, err_msg=f"radius {radius}, query {i}")
            order = np.lexsort((gi, gd))
            np.testing.assert_array_equal(gi[order], wi, err_msg=f"radius {radius}, query {i}")


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_kept_out_rows_precede_equal_distances_of_the_walk(dtype, kind):
    # Rows 5 and 6 lie on the first axis, at distance exactly 0 from each
    # other and from the degenerate rows 7 and 30: the rows kept out of the
    # tree come first, in index order, then the walk's.
    x = degenerate_data(dtype, "underflowing row")
    x[7] = 0
    x[5], x[6] = 0, 0
    x[5, 0], x[6, 0] = 1, 2
    tree = fn(f"build_{kind}", dtype)(x, "arccosine")
    ids, dists = tree.radius_search(x, x[5:6], "arccosine", 0.0, False)
    np.testing.assert_array_equal(ids[0][:2], [7, 30])
    assert sorted(ids[0][2:]) == [5, 6]
    np.testing.assert_array_equal(dists[0], np.zeros(4))


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_only_degenerate_rows(dtype, kind):
    x = np.zeros((30, 4), dtype)
    x[::2] *= dtype(TINY[dtype][0])
    tree = fn(f"build_{kind}", dtype)(x, "arccosine")
    ids, dists = tree.knn(x, x[:3], "arccosine", 2, False)
    # Every row ties at 0: the list holds all of them, so the first two are
    # the smallest indices.
    np.testing.assert_array_equal(ids, [[0, 1]] * 3)
    np.testing.assert_array_equal(dists, np.zeros((3, 2)))
    link = fn("heap_of_searchers_single_link", dtype)(x, tree, "arccosine").to_scipy_linkage()
    np.testing.assert_array_equal(link[:, 2], np.zeros(29))


SINGLE_LINK = [
    ("heap_of_searchers", lambda f, x, i: f(x, i, "arccosine")),
    ("restarting_search", lambda f, x, i: f(x, i, "arccosine")),
    ("boruvka_searchers", lambda f, x, i: f(x, i, "arccosine")),
    ("buffered_search", lambda f, x, i: f(x, 4, i, "arccosine")),
    ("lazy_buffered_search", lambda f, x, i: f(x, 4, i, "arccosine")),
]
HDBSCAN = [
    ("heap_of_searchers", lambda f, x, i: f(x, 4, distance="arccosine", index=i)),
    ("restarting_search", lambda f, x, i: f(x, 4, distance="arccosine", index=i)),
    ("boruvka_searchers", lambda f, x, i: f(x, 4, distance="arccosine", index=i)),
    ("buffered_search", lambda f, x, i: f(x, 4, 4, distance="arccosine", index=i)),
    ("lazy_buffered_search", lambda f, x, i: f(x, 4, 4, distance="arccosine", index=i)),
]


@pytest.mark.parametrize("case", ["all three", "many zero rows"])
@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_spanning_trees_equal_the_exact_constructions(dtype, kind, case):
    x = degenerate_data(dtype, case, n=300)
    tree = fn(f"build_{kind}", dtype)(x, "arccosine", seed=1)
    slink = np.sort(fn("slink", dtype)(x, "arccosine").to_scipy_linkage()[:, 2])
    for name, call in SINGLE_LINK:
        got = call(fn(f"{name}_single_link", dtype), x, tree).to_scipy_linkage()[:, 2]
        np.testing.assert_array_equal(np.sort(got), slink, err_msg=f"{name} single link")
    prim = fn("hdbscan_prim", dtype)(x, 4, "arccosine")
    for name, call in HDBSCAN:
        got = call(fn(f"{name}_hdbscan", dtype), x, tree)
        np.testing.assert_array_equal(got.core_distances(), prim.core_distances(), err_msg=f"{name} hdbscan")
        np.testing.assert_array_equal(np.sort(got.to_scipy_linkage()[:, 2]), np.sort(prim.to_scipy_linkage()[:, 2]),
                                      err_msg=f"{name} hdbscan")


@pytest.mark.parametrize("kind", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_neighbour_families_over_the_trees(dtype, kind):
    # DBSCAN and a detector read range and k-nearest lists (the cached ones
    # too); they must equal those over the linear scan with a cache.
    x = degenerate_data(dtype, "all three")
    scan = fn("build_linear_scan", dtype)(x, "arccosine", precompute=6)
    for precompute in (None, 6):
        tree = fn(f"build_{kind}", dtype)(x, "arccosine", precompute=precompute)
        np.testing.assert_array_equal(fn("dbscan", dtype)(x, 0.3, 5, "arccosine", index=tree),
                                      fn("dbscan", dtype)(x, 0.3, 5, "arccosine", index=scan))
        assert_same(fn("local_outlier_factor", dtype)(x, 5, "arccosine", index=tree),
                    fn("local_outlier_factor", dtype)(x, 5, "arccosine", index=scan), f"lof {precompute}")
