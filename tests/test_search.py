"""Neighbour search from Python: the four index kinds against brute force
(built on our own pairwise distances, so equality is exact) and against
SciPy's cKDTree, caches, layouts, fit checks, errors and interruption."""

import json
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

from dovaruri import _vornal as vn
import data
from data import layouts, suffix
from support import UNDER_ASAN, assert_interrupted, assert_same, interrupt_child, memory_group, run_child, run_children

DTYPES = [np.float32, np.float64]
KINDS = ["kd_tree", "vp_tree", "cover_tree", "linear_scan"]
METRIC = ["euclidean", "manhattan", "chebyshev", "arccosine", "canberra", "clark"]
ALL = ["euclidean", "sqeuclidean", "manhattan", "chebyshev", "cosine", "arccosine", "canberra", "braycurtis",
       "hellinger", "clark", "chi", "chi_squared", "jensen_shannon", "jeffrey", "histogram_intersection"]
ACCEPTS = {
    "kd_tree": ["euclidean", "sqeuclidean", "manhattan"],
    "vp_tree": METRIC,
    "cover_tree": METRIC,
    "linear_scan": ALL,
}


def build(kind, x, distance="euclidean", **kw):
    return getattr(vn, f"build_{kind}_{suffix(x.dtype)}")(x, distance, **kw)


def cross_distances(x, q, distance):
    """Distances of every query row to every data row by the module's own
    kernels (bit for bit those of the searches)."""
    f = vn._compute_pairwise_distances_f32 if x.dtype == np.float32 else vn._compute_pairwise_distances_f64
    both = np.vstack([q, x])
    return f(both, distance)[: len(q), len(q):]


def brute_knn(x, q, distance, k, exclude_self=False):
    dist = cross_distances(x, q, distance)
    idx = np.full((len(q), k), -1, dtype=np.int64)
    out = np.full((len(q), k), np.inf, dtype=x.dtype)
    for i, row in enumerate(dist):
        order = np.lexsort((np.arange(len(row)), row))
        if exclude_self:
            order = order[order != i]
        order = order[:k]
        idx[i, : len(order)] = order
        out[i, : len(order)] = row[order]
    return idx, out


def brute_range(x, q, distance, radius, exclude_self=False):
    dist = cross_distances(x, q, distance)
    lists = []
    for i, row in enumerate(dist):
        keep = np.nonzero(row <= radius)[0]
        if exclude_self:
            keep = keep[keep != i]
        order = keep[np.lexsort((keep, row[keep]))]
        lists.append((order, row[order]))
    return lists


def positive_data(n, d, dtype, seed=0):
    return np.random.default_rng(seed).uniform(0.1, 1.0, size=(n, d)).astype(dtype)


def grid(side, dtype):
    a = np.arange(side, dtype=dtype)
    return np.array([(i, j) for i in a for j in a], dtype=dtype)


def check_range(kind, got, want):
    for (gi, gd), (wi, wd) in zip(zip(*got), want):
        assert gi.dtype == np.int64 and len(gi) == len(gd)
        if kind in ("kd_tree", "linear_scan"):
            np.testing.assert_array_equal(gi, wi)  # ties by index
            np.testing.assert_array_equal(gd, wd)
        else:  # ties in walk order: the same set, ascending distances
            assert sorted(gi.tolist()) == sorted(wi.tolist())
            np.testing.assert_array_equal(np.sort(gd), wd)
            assert np.all(gd[1:] >= gd[:-1])  # (a difference of infinities would be NaN)


def assert_knn_equals_brute_force(index, x, q, distance, k):
    """k-nearest lists with and without the query's own row, as brute force."""
    for exclude_self in (False, True):
        got = index.knn(x, q, distance, k, exclude_self)
        want = brute_knn(x, q, distance, k, exclude_self)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


CASES = [(kind, distance) for kind in KINDS for distance in ACCEPTS[kind]]


@pytest.mark.parametrize("precompute", [None, 0, 4])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, distance", CASES)
def test_knn_and_radius_equal_brute_force(kind, distance, dtype, precompute):
    x = positive_data(150, 4, dtype)
    q = np.vstack([x[:40], positive_data(20, 4, dtype, seed=1)])
    index = build(kind, x, distance, precompute=precompute)
    for k in (1, 5, 200):
        for exclude_self in (False, True):
            got = index.knn(x, q, distance, k, exclude_self)
            want = brute_knn(x, q, distance, k, exclude_self)
            assert got[0].dtype == np.int64 and got[1].dtype == dtype
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
    radius = np.quantile(cross_distances(x, q, distance), 0.05)
    for exclude_self in (False, True):
        got = index.radius_search(x, q, distance, float(radius), exclude_self)
        check_range(kind, got, brute_range(x, q, distance, dtype(radius), exclude_self))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_grid_ties(kind, dtype):
    # Integer grids put many points at the k-th distance and on the radius.
    x = grid(6, dtype)
    for distance in ["euclidean", "manhattan"]:
        index = build(kind, x, distance, precompute=3)
        for k in (1, 3, 4, 8):
            got = index.knn(x, x, distance, k, True)
            want = brute_knn(x, x, distance, k, True)
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
        for radius in (0.0, 1.0, 2.0):
            check_range(kind, index.radius_search(x, x, distance, radius, False), brute_range(x, x, distance, radius))


# Wide data (16 columns and more, 64 rows and more, 16 queries and more) is
# searched through the matrix-product screen for the euclidean and cosine
# distances;
# its answers must be the exact ones: equal to brute force, and equal to the
# one-query-at-a-time search that does not screen.
def wide_data(case, dtype):
    rng = np.random.default_rng(7)
    if case == "random":
        return rng.normal(size=(300, 24)).astype(dtype)
    if case == "far from the origin":  # margins grow with the norms: the mean is taken out
        return (rng.normal(size=(300, 20)) + 1e4).astype(dtype)
    if case == "tiny values":  # squares near and below the smallest normal number
        return (rng.normal(size=(200, 16)) * (1e-21 if dtype == np.float32 else 1e-160)).astype(dtype)
    if case == "grid ties":
        return np.hstack([grid(9, dtype)] * 8)
    if case == "integer ties":
        return rng.integers(0, 3, size=(200, 14)).astype(dtype)
    if case == "duplicates":
        x = rng.normal(size=(200, 16)).astype(dtype)
        x[100:150] = x[:50]
        return x
    if case == "zero and parallel rows":  # cosine: distance 0 to a zero row, ties along a direction
        x = rng.normal(size=(240, 18)).astype(dtype)
        x[[5, 77]] = 0
        x[100:140] = x[:40] * dtype(3)
        return x
    if case == "many blocks":  # the all-points lists are made in many block pairs
        return rng.normal(size=(640, 16)).astype(dtype)
    raise AssertionError(case)


WIDE_CASES = ["random", "far from the origin", "tiny values", "grid ties", "integer ties", "duplicates",
              "zero and parallel rows", "many blocks"]
WIDE_KINDS = [(kind, distance) for kind in KINDS for distance in ["euclidean", "sqeuclidean", "cosine"]
              if distance in ACCEPTS[kind]]


def one_at_a_time(index, x, q, distance, k):
    rows = [index.knn(x, q[i:i + 1], distance, k, False) for i in range(len(q))]
    return np.vstack([r[0] for r in rows]), np.vstack([r[1] for r in rows])


@pytest.mark.parametrize("case", WIDE_CASES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, distance", WIDE_KINDS)
def test_wide_searches_equal_brute_force(kind, distance, dtype, case):
    x = wide_data(case, dtype)
    q = np.vstack([x[::3], x[:20] + dtype(0.5)])
    for precompute in (None, 6, len(x) + 1):
        index = build(kind, x, distance, precompute=precompute)
        for k in (1, 5, 17, len(x) + 3):
            assert_knn_equals_brute_force(index, x, q, distance, k)
        # The data itself as the queries: every row against all rows.
        for k in (1, 17):
            assert_knn_equals_brute_force(index, x, x, distance, k)
        cross = cross_distances(x, q, distance)
        for radius in (0.0, np.quantile(cross, 0.02), np.quantile(cross, 0.3), np.inf):
            for exclude_self in (False, True):
                got = index.radius_search(x, q, distance, float(radius), exclude_self)
                check_range(kind, got, brute_range(x, q, distance, dtype(radius), exclude_self))
        # Every point's k-nearest list, as the detectors get it (the uncached
        # linear scan refuses them).
        if kind != "linear_scan" or precompute:
            f = getattr(vn, f"k_nearest_neighbors_outlier_{suffix(dtype)}")
            for k in (1, 4, 9):
                want = brute_knn(x, x, distance, k, True)[1][:, -1]
                np.testing.assert_array_equal(f(x, k, distance, index=index)[0], want.astype(np.float64))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, distance", WIDE_KINDS)
def test_wide_knn_with_non_finite_values_keeps_its_answers(kind, distance, dtype):
    # Rows that the screen cannot bound take the ordinary search: a query
    # with NaN or an infinity among finite ones, and data with such a row.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 16)).astype(dtype)
    q = np.vstack([x[:30], x[:3]])
    q[30, 4], q[31, 0], q[32] = np.nan, np.inf, -np.inf
    index = build(kind, x, distance)
    for k in (1, 6):
        got = index.knn(x, q, distance, k, False)
        want = brute_knn(x, q[:30], distance, k)
        np.testing.assert_array_equal(got[0][:30], want[0])
        np.testing.assert_array_equal(got[1][:30], want[1])
        single = one_at_a_time(index, x, q, distance, k)
        np.testing.assert_array_equal(got[0], single[0])
        np.testing.assert_array_equal(got[1], single[1])
    bad = x.copy()
    bad[11, 3], bad[40, 0] = np.nan, np.inf
    index = build(kind, bad, distance, seed=0) if kind in ("vp_tree", "cover_tree") else build(kind, bad, distance)
    for k in (1, 6):
        got = index.knn(bad, bad[:40], distance, k, False)
        single = one_at_a_time(index, bad, bad[:40], distance, k)
        np.testing.assert_array_equal(got[0], single[0])
        np.testing.assert_array_equal(got[1], single[1])


MINKOWSKI = [(kind, distance, p) for kind in KINDS
             for distance, p in [("euclidean", 2), ("manhattan", 1), ("chebyshev", np.inf)]
             if distance in ACCEPTS[kind]]


@pytest.mark.parametrize("kind, distance, p", MINKOWSKI)
def test_agrees_with_ckdtree(kind, distance, p):
    rng = np.random.default_rng(3)
    x, q = rng.normal(size=(500, 5)), rng.normal(size=(60, 5))
    tree = cKDTree(x)
    index = build(kind, x, distance)
    idx, dist = index.knn(x, q, distance, 7, False)
    ref_d, ref_i = tree.query(q, 7, p=p)
    np.testing.assert_array_equal(idx, ref_i)
    np.testing.assert_allclose(dist, ref_d, rtol=1e-12)
    lists, _ = index.radius_search(x, q, distance, 1.3, False)
    for got, ref in zip(lists, tree.query_ball_point(q, 1.3, p=p)):
        assert sorted(got.tolist()) == sorted(ref)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_any_layout_reads_the_same(kind, dtype):
    x = positive_data(120, 3, dtype)
    q = positive_data(30, 3, dtype, seed=2)
    plain = build(kind, x, precompute=2)
    want = plain.knn(x, q, "euclidean", 4, False)
    want_r = plain.radius_search(x, q, "euclidean", 0.3, False)
    for name, xl in layouts(x).items():
        for index in (plain, build(kind, xl, precompute=2)):
            for ql in [q, *layouts(q).values()]:
                got = index.knn(xl, ql, "euclidean", 4, False)
                np.testing.assert_array_equal(got[0], want[0], err_msg=name)
                np.testing.assert_array_equal(got[1], want[1], err_msg=name)
                lists, dists = index.radius_search(xl, ql, "euclidean", 0.3, False)
                for a, b in zip(lists + dists, want_r[0] + want_r[1]):
                    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["kd_tree", "vp_tree", "cover_tree"])
def test_a_large_index_keeps_the_rows_of_any_layout(kind):
    # Past a few hundred thousand values the index copies the rows in blocks
    # on the pool: every layout must give the same copy (the searches' data
    # check compares it with the array, value for value) and the same lists.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(140_000, 3))
    q = x[rng.integers(0, len(x), 40)] + 0.01
    want = build(kind, x).knn(x, q, "euclidean", 5, False)
    for name, xl in layouts(x).items():
        got = build(kind, xl).knn(xl, q, "euclidean", 5, False)
        np.testing.assert_array_equal(got[0], want[0], err_msg=name)
        np.testing.assert_array_equal(got[1], want[1], err_msg=name)


def test_linear_scans_and_their_distance():
    x = positive_data(80, 3, np.float64)
    q = x[:10]
    # The plain scan measures with its build distance whatever is named.
    scan = vn.build_linear_scan_f64(x, "manhattan")
    np.testing.assert_array_equal(scan.knn(x, q, "not a distance", 3, False)[0], brute_knn(x, q, "manhattan", 3)[0])
    # The cached scan measures with the distance named in the call.
    cached = vn.build_linear_scan_f64(x, "manhattan", precompute=5)
    np.testing.assert_array_equal(cached.knn(x, q, "chebyshev", 3, False)[0], brute_knn(x, q, "chebyshev", 3)[0])
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        cached.knn(x, q, "NOPE", 3, False)
    # A kd-tree answers for any of its three metrics.
    kd = vn.build_kd_tree_f64(x, "Euclidean")
    np.testing.assert_array_equal(kd.knn(x, q, "l1", 3, False)[0], brute_knn(x, q, "manhattan", 3)[0])


@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
def test_seed_none_and_zero_build_the_same_tree(kind):
    x = grid(7, np.float64)  # ties make the walk order visible
    a = build(kind, x, seed=None).radius_search(x, x, "euclidean", 2.0, False)
    b = build(kind, x, seed=0).radius_search(x, x, "euclidean", 2.0, False)
    for u, v in zip(a[0] + a[1], b[0] + b[1]):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("kind", KINDS)
def test_edge_cases(kind):
    x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [3.0, 4.0]])
    index = build(kind, x)
    idx, dist = index.knn(x, x[:0], "euclidean", 3, False)
    assert idx.shape == (0, 3) and dist.shape == (0, 3)
    assert index.radius_search(x, x[:0], "euclidean", 1.0, False) == ([], [])
    idx, dist = index.knn(x, x, "euclidean", 0, True)
    assert idx.shape == (4, 0)
    # k beyond n: -1 and +inf fill the cells; the duplicate at distance 0
    # stays when the point itself is excluded.
    idx, dist = index.knn(x, x, "euclidean", 6, True)
    np.testing.assert_array_equal(idx[0], [2, 1, 3, -1, -1, -1])
    np.testing.assert_array_equal(dist[0], [0, 1, 5, np.inf, np.inf, np.inf])
    assert [len(a) for a in index.radius_search(x, x, "euclidean", np.nan, False)[0]] == [0] * 4
    zero = [a.tolist() for a in index.radius_search(x, x, "euclidean", 0.0, True)[0]]
    assert zero == [[2], [], [0], []]
    minus_zero = [len(a) for a in index.radius_search(x, x, "euclidean", -0.0, False)[0]]
    # A radius with its sign bit set finds nothing in a kd-tree; the other
    # kinds keep the points at distance 0, since 0 <= -0.0.
    assert minus_zero == ([0] * 4 if kind == "kd_tree" else [2, 1, 2, 1])
    assert [len(a) for a in index.radius_search(x, x, "euclidean", -1.0, False)[0]] == [0] * 4


def test_empty_and_single_point_indexes():
    empty = np.zeros((0, 2))
    for kind in ["kd_tree", "linear_scan"]:
        index = build(kind, empty, precompute=3)
        idx, dist = index.knn(empty, np.ones((2, 2)), "euclidean", 2, False)
        assert (idx == -1).all() and np.isinf(dist).all()
    one = np.array([[1.0, 2.0]])
    for kind in KINDS:
        idx, dist = build(kind, one).knn(one, one, "euclidean", 3, False)
        np.testing.assert_array_equal(idx, [[0, -1, -1]])


@pytest.mark.parametrize("dtype", DTYPES)
def test_cover_tree_with_infinite_and_nan_coordinates(dtype):
    big = 1e20 if dtype == np.float32 else 1e200  # the squared distance overflows
    x = np.array([[0, 0], [1, 0], [big, 0], [np.inf, 1], [2, 2], [np.nan, 3], [0.5, 0.5], [np.inf, np.inf]],
                 dtype=dtype)
    for seed in range(4):
        index = getattr(vn, f"build_cover_tree_{suffix(dtype)}")(x, seed=seed, precompute=2)
        idx, dist = index.knn(x, x[:2], "euclidean", 2, False)
        np.testing.assert_array_equal(idx, [[0, 6], [1, 6]])
        getattr(vn, f"build_vp_tree_{suffix(dtype)}")(x, seed=seed).knn(x, x, "euclidean", 3, True)


def with_non_finite_rows(dtype, seed=0):
    x = np.random.default_rng(seed).normal(size=(60, 3))
    x[[4, 17]] = np.nan              # rows of NaN: NaN from every point
    x[9, 1] = np.nan                 # one NaN coordinate (skipped by chebyshev)
    x[23, 0] = x[41, 0] = np.inf     # +inf from finite rows, NaN from each other
    x[31, 2] = -np.inf
    x[50] = -np.inf
    return x.astype(dtype)


NON_FINITE_CASES = [(kind, distance) for kind in KINDS
                    for distance in ["euclidean", "sqeuclidean", "manhattan", "chebyshev", "canberra"]
                    if distance in ACCEPTS[kind]]


@pytest.mark.parametrize("precompute", [None, 6])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, distance", NON_FINITE_CASES)
def test_non_finite_rows_answer_as_brute_force(kind, distance, dtype, precompute):
    # A NaN distance comes after every number (+inf included) and is never
    # within a radius, for every index kind: the trees used to lose points
    # behind a NaN vantage point, split or bound.
    x = with_non_finite_rows(dtype)
    extra = np.array([[np.nan, 0, 0], [np.inf, 0.5, 0], [0.1, -np.inf, np.nan], [0.2, 0.3, -0.1]], dtype=dtype)
    q = np.vstack([x, extra])
    index = build(kind, x, distance, precompute=precompute)
    for k in (1, 4, 70):  # 70 > n: the NaN entries come last
        assert_knn_equals_brute_force(index, x, q, distance, k)
    finite = cross_distances(x, q, distance)
    for radius in (np.quantile(finite[np.isfinite(finite)], 0.1), np.inf):
        got = index.radius_search(x, q, distance, float(radius), False)
        check_range(kind, got, brute_range(x, q, distance, dtype(radius)))


# Rows whose squared differences (euclidean) or whose differences and sums
# (manhattan) exceed the largest value: finite rows at distance +inf, while
# nearer rows stay finite. "example": row 2's nearest other row, row 3
# (9.9e18 away), lies beyond row 0 from the vantage point, and row 1 at +inf.
OVERFLOW_SCALE = {("euclidean", np.float32): 4e19, ("euclidean", np.float64): 3e154,
                  ("manhattan", np.float32): 3e38, ("manhattan", np.float64): 1.5e308}


def overflowing_rows(case, dtype, distance="euclidean", n=40, d=2):
    if case == "example":
        x = np.array([[2.0409192e19], [-2.5556650e19], [4.1809883e18], [-5.6776961e18]])
        return (x * (1.0 if dtype == np.float32 else 1e135)).astype(dtype)
    rng = np.random.default_rng(case)
    spread = rng.uniform(0.05, 1.0, size=(n, 1)) * OVERFLOW_SCALE[distance, dtype]
    return (rng.uniform(-1, 1, size=(n, d)) * spread).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, distance", [(kind, distance) for kind in KINDS for distance in ["euclidean", "manhattan"]])
def test_overflowing_distances_answer_as_brute_force(kind, distance, dtype):
    # +inf between finite rows is a distance like any other. The metric trees
    # used to prune by triangle-inequality bounds taken from such a distance
    # (the true one is finite) and lost finite neighbours.
    cases = ["example", 0, 1, 2] if distance == "euclidean" else [0, 1, 2]
    for case in cases:
        x = overflowing_rows(case, dtype, distance)
        q = x if case == "example" else np.vstack([x, overflowing_rows(case + 10, dtype, distance, n=10)])
        dist = cross_distances(x, q, distance)
        assert np.isinf(dist).any() and np.isfinite(dist).sum() > len(q)
        for precompute in (None, 3):
            index = build(kind, x, distance, precompute=precompute)
            for k in (1, 2, 5, len(x)):
                assert_knn_equals_brute_force(index, x, q, distance, k)
            finite = dist[np.isfinite(dist)]
            for radius in (np.quantile(finite, 0.1), np.quantile(finite, 0.6), np.inf):
                got = index.radius_search(x, q, distance, float(radius), False)
                check_range(kind, got, brute_range(x, q, distance, dtype(radius)))
            # Every row's lists, as the detectors read them.
            if kind == "linear_scan" and not precompute:
                continue
            k_distance = getattr(vn, f"k_nearest_neighbors_outlier_{suffix(dtype)}")(x, 2, distance, index=index)[0]
            np.testing.assert_array_equal(k_distance, brute_knn(x, x, distance, 2, True)[1][:, -1].astype(np.float64))
            lof = getattr(vn, f"local_outlier_factor_{suffix(dtype)}")
            scan = build("linear_scan", x, distance, precompute=len(x))
            with np.errstate(invalid="ignore"):
                np.testing.assert_array_equal(lof(x, 2, distance, index=index)[0], lof(x, 2, distance, index=scan)[0])


ERRORS = [
    # (call, exception, message fragment)
    (lambda x, i: i.knn(x[:5], x, "euclidean", 1, False), ValueError,
     "data has shape (5, 3) but the index was built on data of shape (10, 3)"),
    (lambda x, i: i.knn(x, x[:, :2], "euclidean", 1, False), ValueError,
     "query has 2 columns but the index was built on data with 3 columns"),
    (lambda x, i: i.radius_search(np.vstack([x, x]), x, "euclidean", 1.0, False), ValueError, "shape (20, 3)"),
    (lambda x, i: i.knn(x, x, "manhattan", 1, False), ValueError,
     "built for distance 'euclidean' and answers only for it, not for 'manhattan'; accepted: euclidean"),
    (lambda x, i: vn.build_vp_tree_f64(x, "cosine"), ValueError,
     "needs a metric distance, not 'cosine'; accepted: euclidean, manhattan, chebyshev, arccosine, canberra, clark"),
    (lambda x, i: vn.build_cover_tree_f64(x, "SqEuclidean"), ValueError, "not 'sqeuclidean'"),
    (lambda x, i: vn.build_kd_tree_f64(x, "COSINE"), ValueError,
     "KdTree does not support distance 'cosine'; supported: euclidean, sqeuclidean, manhattan"),
    (lambda x, i: vn.build_kd_tree_f64(x).knn(x, x, "chebyshev", 1, False), ValueError,
     "KdTree does not support distance 'chebyshev'"),
    (lambda x, i: vn.build_linear_scan_f64(x, "bogus"), ValueError, "unknown distance 'bogus', valid options are"),
    (lambda x, i: vn.build_vp_tree_f32(x), TypeError, "argument 'data'"),
    (lambda x, i: vn.build_linear_scan_f32(x), TypeError, "object is not an instance of 'ndarray'"),
    (lambda x, i: i.knn(x.astype(np.float32), x, "euclidean", 1, False), TypeError, "not an instance of 'ndarray'"),
    (lambda x, i: i.knn(x, x[0], "euclidean", 1, False), TypeError, "not an instance of 'ndarray'"),
    (lambda x, i: i.knn(x[:, :, None], "x", "cosine", 1, False), TypeError, "not an instance of 'ndarray'"),
    (lambda x, i: i.knn(x, x, 3, 1, False), TypeError, "argument 'distance'"),
    (lambda x, i: i.knn(x, x, "euclidean", 1.5, False), TypeError, "argument 'k'"),
    (lambda x, i: i.knn(x, x, "euclidean", -1, False), OverflowError, ""),
    (lambda x, i: i.knn(x, x, "euclidean", 1, 1), TypeError, "argument 'exclude_self'"),
    (lambda x, i: i.radius_search(x, x, "euclidean", "a", False), TypeError, "argument 'radius'"),
    (lambda x, i: i.knn(x, x, "euclidean", 2**63, False), ValueError, "ShapeError/Overflow: arithmetic overflow"),
    (lambda x, i: i.knn(x, x, "euclidean", 2**59, False), MemoryError, ""),
    (lambda x, i: vn.SearchIndex(), TypeError, "cannot create"),
    (lambda x, i: vn.build_vp_tree_f64(x, precompute=-1), OverflowError, ""),
]


def test_search_index_has_no_constructor_and_names_the_builders():
    with pytest.raises(TypeError) as info:
        vn.SearchIndex()
    assert str(info.value) == "cannot create 'builtins.SearchIndex' instances"
    note = " ".join(info.value.__notes__)
    assert all(f"{kind}_f32/_f64" in note for kind in ("build_kd_tree", "build_vp_tree", "build_cover_tree",
                                                     "build_linear_scan"))
    with pytest.raises(TypeError, match="cannot create"):
        vn.SearchIndex(1, distance="x")


@pytest.mark.parametrize("call, exc, text", ERRORS)
def test_errors(call, exc, text):
    x = np.random.default_rng(0).normal(size=(10, 3))
    index = vn.build_vp_tree_f64(x)
    with pytest.raises(exc) as info:
        call(x, index)
    assert text in str(info.value)


@pytest.mark.parametrize("call, text", [
    (lambda: vn.build_vp_tree_f64(np.zeros((0, 3))), "Data set must contain at least one point."),
    (lambda: vn.build_cover_tree_f32(np.zeros((0, 3), np.float32)), "Data set must contain at least one point."),
    (lambda: vn.build_cover_tree_f64(np.zeros((0, 0))), "intrinsic_dim must be positive finite"),
    (lambda: vn.build_cover_tree_f64(np.zeros((4, 0))), "intrinsic_dim must be positive finite"),
    (lambda: vn.build_kd_tree_f64(np.zeros((4, 0))), "cannot index zero-dimensional points"),
])
def test_internal_failures_of_the_builders(call, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure" and str(info.value) == text


def test_zero_columns_where_accepted():
    # Every distance of two empty rows is 0: all points tie.
    x = np.zeros((3, 0))
    for kind in ["vp_tree", "linear_scan"]:
        idx, dist = build(kind, x, precompute=1).knn(x, x, "euclidean", 2, False)
        np.testing.assert_array_equal(idx, [[0, 1]] * 3)
    assert vn.build_kd_tree_f64(np.zeros((0, 0))).knn(x[:0], x[:0], "euclidean", 1, False)[0].shape == (0, 1)


def test_concurrent_queries_share_an_index():
    x = np.random.default_rng(5).normal(size=(3000, 4))
    index = vn.build_cover_tree_f64(x)
    want = index.knn(x, x, "euclidean", 5, True)
    results = []

    def work():
        results.append(index.knn(x, x, "euclidean", 5, True))

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        np.testing.assert_array_equal(got[0], want[0])


@pytest.fixture(scope="module")
def long_query():
    return data.long_query()


def test_ctrl_c_never_hangs(long_query):
    index, data, queries = long_query
    kd = vn.build_kd_tree_f64(data)
    for i in range(50):
        target = index if i % 2 else kd
        call = (lambda: target.knn(data, queries, "euclidean", 1, False)) if i % 4 < 2 else (
            lambda: target.radius_search(data, queries, "euclidean", 1.0, False))
        assert_interrupted(call, 0.01 + 0.002 * (i % 5))
    np.testing.assert_array_equal(kd.knn(data, data[:2], "euclidean", 1, False)[0].ravel(), [0, 1])


# ------------------------------------------------- the data an index was built on

# Every index but the uncached linear scan answers from what it kept of its
# build data (the kd-tree from its copy, the trees from their structure, the
# cached scan from its lists): an entry that gets other data of the same
# shape refuses it, an equal copy in any layout answers as the original.
FIT_KINDS = ["kd_tree", "vp_tree", "cover_tree", "linear_scan"]
TREES = ["vp_tree", "cover_tree"]


def fn(name, x):
    return getattr(vn, f"{name}_{suffix(x.dtype)}")


FIT_ENTRIES = [
    # (name, call(data, index), the kinds the entry answers with)
    ("knn", lambda x, i: i.knn(x, x[:7], "euclidean", 4, True), FIT_KINDS),
    ("radius_search", lambda x, i: i.radius_search(x, x[:7], "euclidean", 0.8, False), FIT_KINDS),
    ("dbscan", lambda x, i: fn("dbscan", x)(x, 0.5, 4, "euclidean", index=i), FIT_KINDS),
    ("optics", lambda x, i: fn("optics", x)(x, 0.8, 4, "euclidean", index=i).reachability(), FIT_KINDS),
    ("hdbscan", lambda x, i: fn("heap_of_searchers_hdbscan", x)(x, 4, distance="euclidean", index=i)
     .to_scipy_linkage(), TREES),
    ("single link", lambda x, i: fn("heap_of_searchers_single_link", x)(x, i, "euclidean").to_scipy_linkage(),
     TREES),
    ("nn-chain", lambda x, i: fn("incremental_nn_chain", x)(x, "ward", i).to_scipy_linkage(), TREES),
    ("lof", lambda x, i: fn("local_outlier_factor", x)(x, 5, "euclidean", index=i), FIT_KINDS),
    ("lid", lambda x, i: fn("local_intrinsic_dimensionality", x)(x, 6, distance="euclidean", index=i), FIT_KINDS),
]


def fit_index(kind, x):
    return build(kind, x, precompute=5 if kind == "linear_scan" else None)


def same_shape_other_data(x):
    """Data of x's shape that is not x, each in its own way."""
    nudged = x.copy()
    nudged[-1, -1] = np.nextafter(nudged[-1, -1], x.dtype.type(2))  # one unit in the last place
    zeroed, swapped, moved = x.copy(), x.copy(), x.copy()
    zeroed[1:4] = 0
    swapped[[1, 2]] = swapped[[2, 1]]
    moved[2] += 5
    return {"other rows": positive_data(len(x), x.shape[1], x.dtype, seed=5), "rows reversed": x[::-1].copy(),
            "last value": nudged, "rows zeroed": zeroed, "two rows swapped": swapped, "one row moved": moved}


@pytest.mark.parametrize("name, call, kinds", FIT_ENTRIES, ids=[e[0] for e in FIT_ENTRIES])
@pytest.mark.parametrize("kind", FIT_KINDS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_an_index_answers_only_for_its_own_data(dtype, kind, name, call, kinds):
    x = positive_data(300, 3, dtype)
    index = fit_index(kind, x)
    if kind in kinds:
        want = call(x, index)
        for layout, copy in {"copy": x.copy(), **layouts(x)}.items():
            assert_same(call(copy, index), want, f"{name} {kind} {layout}")
    for what, other in same_shape_other_data(x).items():
        with pytest.raises(ValueError, match="the index was built on other data: its fingerprint does not match"):
            call(other, index)


def edit_in_place(x):
    """Changes x outside its first seven rows (which the entries' queries
    read) and returns it."""
    x[150] += 1.0
    x[-1, -1] = 7.0
    return x


def holders(x):
    """x held in each layout the index may be given, each a fresh array."""
    return {"c order": x.copy(), "fortran": np.asfortranarray(x), "row slice": layouts(x)["row slice"],
            "rows and columns sliced": layouts(x)["rows and columns sliced"], "unaligned": layouts(x)["unaligned"]}


def first_difference_note(row, col):
    return f"the first value that differs is at row {row}, column {col}: "


@pytest.mark.parametrize("name, call, kinds", FIT_ENTRIES, ids=[e[0] for e in FIT_ENTRIES])
@pytest.mark.parametrize("kind", FIT_KINDS)
def test_an_edit_in_place_shows_until_the_array_is_accepted(kind, name, call, kinds):
    # The index keeps the values it was built on, not a view of the array:
    # an edit of the array before its first use shows, and the note names
    # its place. Once accepted, the array is not read again: an edit made in
    # place afterwards is not seen, in any layout, while the same edit in a
    # new array is refused.
    if kind not in kinds:
        pytest.skip(f"{name} does not take a {kind}")
    x = positive_data(300, 3, np.float64)
    index = fit_index(kind, x)
    want = call(x.copy(), index)
    kept = x[2, 1]
    x[2, 1] += 1.0
    with pytest.raises(ValueError, match="the index was built on other data") as info:
        call(x, index)
    assert info.value.__notes__[0].startswith(first_difference_note(2, 1))
    x[2, 1] = kept
    assert_same(call(x, index), want, f"{name} {kind} restored")
    for layout, held in holders(x).items():
        assert_same(call(held, index), want, f"{name} {kind} {layout}: accepted")
        edit_in_place(held)
        assert_same(call(held, index), want, f"{name} {kind} {layout}: the edit is not seen")
    with pytest.raises(ValueError, match="the index was built on other data"):
        call(edit_in_place(x.copy()), index)


@pytest.mark.parametrize("kind", FIT_KINDS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_values_compare_by_bits_with_nan_equal_to_nan(kind, dtype):
    x = positive_data(200, 4, dtype)
    x[5, 2] = np.nan
    x[150, 0] = np.nan
    index = fit_index(kind, x)
    q = x[:9]
    want = index.knn(x, q, "euclidean", 3, False)
    other_nan = x.copy()
    bits = other_nan.view(np.uint32 if dtype == np.float32 else np.uint64)
    bits[150, 0] |= 1  # another NaN payload
    assert np.isnan(other_nan[150, 0])
    for layout, copy in {"copy": x.copy(), "other NaN": other_nan, **layouts(x)}.items():
        got = index.knn(copy, q, "euclidean", 3, False)
        np.testing.assert_array_equal(got[0], want[0], err_msg=layout)
    signed = x.copy()
    signed[0, 0] = 0.0
    index = fit_index(kind, signed)
    flipped = signed.copy()
    flipped[0, 0] = -0.0
    with pytest.raises(ValueError, match="its fingerprint does not match") as info:
        index.knn(flipped, q, "euclidean", 3, False)
    assert info.value.__notes__ == [first_difference_note(0, 0) + "-0 in the data passed, 0 in the data the index "
                                    "was built on"]


def test_the_uncached_linear_scan_measures_any_data():
    # It keeps nothing of its build data but the shape, so it answers for the
    # data it is given, an edit in place of an array it has seen included;
    # queries are never checked against the data.
    x, y = positive_data(300, 3, np.float64), positive_data(300, 3, np.float64, seed=4)
    q = positive_data(9, 3, np.float64, seed=8)
    index = vn.build_linear_scan_f64(x)
    index.knn(x, q, "euclidean", 3, False)
    for data in (y, edit_in_place(x)):
        got = index.knn(data, q, "euclidean", 3, False)
        want = brute_knn(data, q, "euclidean", 3)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


# ------------------------------------------------------- an index is a snapshot

# An index answers from its own copy of the rows it was built on. It compares
# every value of an array the first time it is given it and remembers the
# last array it accepted: passed again, that array is not read, so an edit
# made to it in place afterwards is not seen.

@pytest.mark.parametrize("kind", FIT_KINDS)
def test_only_the_last_array_accepted_is_remembered(kind):
    x = positive_data(300, 3, np.float64)
    q = positive_data(6, 3, np.float64, seed=9)
    index = fit_index(kind, x)
    want = index.knn(x, q, "euclidean", 4, False)
    y = x.copy()
    assert_same(index.knn(y, q, "euclidean", 4, False), want)
    # x is no longer the array remembered: it is compared again.
    with pytest.raises(ValueError, match="the index was built on other data"):
        index.knn(edit_in_place(x), q, "euclidean", 4, False)
    assert_same(index.knn(edit_in_place(y), q, "euclidean", 4, False), want)


@pytest.mark.parametrize("kind", FIT_KINDS)
def test_the_same_array_laid_out_anew_is_compared_again(kind):
    # The array remembered, its strides then set in place to read other
    # values of its buffer: the same object, no longer the same data.
    import warnings
    x = positive_data(300, 3, np.float64)
    index = fit_index(kind, x)
    buffer = np.zeros((600, 3))
    buffer[::2], buffer[1::2] = x, x + 1.0
    view = buffer[::2]
    q = x[:4].copy()
    want = index.knn(view, q, "euclidean", 3, False)

    def step_rows(rows):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                view.strides = (rows * 3 * view.itemsize, view.itemsize)
            except AttributeError:
                pytest.skip("this NumPy cannot set an array's strides")
    step_rows(1)
    with pytest.raises(ValueError, match="the index was built on other data"):
        index.knn(view, q, "euclidean", 3, False)
    step_rows(2)
    assert_same(index.knn(view, q, "euclidean", 3, False), want)


@pytest.mark.parametrize("kind", FIT_KINDS)
def test_a_new_array_where_a_remembered_one_was_is_compared(kind):
    # A dead array's buffer and object are often reused by the next array of
    # its size: the index must not take the newcomer for it.
    x = positive_data(300, 3, np.float64)
    q = x[:4].copy()
    index = fit_index(kind, x)
    for _ in range(20):
        same = x.copy()
        index.knn(same, q, "euclidean", 3, False)
        del same
        other = edit_in_place(x.copy())
        with pytest.raises(ValueError, match="the index was built on other data"):
            index.knn(other, q, "euclidean", 3, False)
        del other


@pytest.mark.parametrize("kind", FIT_KINDS)
def test_the_index_keeps_no_array_alive(kind):
    import gc
    import weakref
    x = positive_data(300, 3, np.float64)
    index = fit_index(kind, x)
    index.knn(x, x[:3], "euclidean", 2, False)
    held = weakref.ref(x)
    del x
    gc.collect()
    assert held() is None
    assert index.knn(positive_data(300, 3, np.float64), np.zeros((1, 3)), "euclidean", 2, False)[0].shape == (1, 2)


@pytest.mark.parametrize("kind", FIT_KINDS)
def test_queries_are_read_at_every_call(kind):
    # The data's own array as the queries: after an edit in place the data
    # stay the index's rows and the queries are the edited rows.
    x = positive_data(300, 3, np.float64)
    index = fit_index(kind, x)
    kept = x.copy()
    index.knn(x, x, "euclidean", 5, True)
    x[:40] += 0.5
    for exclude_self in (False, True):
        got = index.knn(x, x, "euclidean", 5, exclude_self)
        want = brute_knn(kept, x, "euclidean", 5, exclude_self)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


# ------------------------------------------------------------ neighbour caches

@pytest.mark.parametrize("kind, n, limited", [
    ("kd_tree", 2**21, False),  # n * n entries: more than the physical memory of any machine
    ("vp_tree", 30000, True),   # 14.4 GB: more than the child may map under its address-space limit
])
def test_a_cache_that_cannot_be_held_is_refused_before_any_search(kind, n, limited):
    # The lists would hold n * n entries of 16 bytes. The child limits its
    # address space (which AddressSanitizer cannot run under), so that a
    # build that started searching could not take the machine's memory.
    if limited and UNDER_ASAN:
        pytest.skip("an address-space limit stops AddressSanitizer")
    code = f"""
        import resource
        if not {UNDER_ASAN}:
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=({n}, 1))
        try:
            vn.build_{kind}_f64(x, "euclidean", precompute={n})
        except MemoryError as e:
            print(e)
        # A cache that fits is still built.
        index = vn.build_{kind}_f64(x[:50], "euclidean", precompute=50)
        print(index.knn(x[:50], x[:3], "euclidean", 1, False)[0].ravel().tolist())
    """
    out = run_child(code, timeout=120).stdout.splitlines()
    assert out == [f"the neighbour cache of {n} points with k = {n} is too large: cannot allocate {n * n * 16} bytes",
                   "[0, 1, 2]"]


def test_a_cache_beyond_the_control_groups_memory_limit_is_refused():
    # In a container the machine may have far more memory than the process may
    # use: a cache of 3.1 GB in a group limited to 1 GB is refused before any
    # search instead of the process being killed when the pages are touched.
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer's shadow memory counts against the group's limit")
    n = 14000
    with memory_group(1 << 30) as procs:
        code = f"""
            import os
            with open({procs!r}, "w") as f:
                f.write(str(os.getpid()))
            import numpy as np
            from dovaruri import _vornal as vn
            x = np.random.default_rng(0).normal(size=({n}, 1))
            try:
                vn.build_vp_tree_f64(x, "euclidean", precompute={n})
            except MemoryError as e:
                print(e)
            index = vn.build_vp_tree_f64(x[:50], "euclidean", precompute=50)
            print(index.knn(x[:50], x[:3], "euclidean", 1, False)[0].ravel().tolist())
        """
        out = run_child(code, timeout=120).stdout.splitlines()
    assert out == [f"the neighbour cache of {n} points with k = {n} is too large: cannot allocate {n * n * 16} bytes",
                   "[0, 1, 2]"]

# ------------------------------------------------- nodes built on the first search

# The kd-tree and the vantage-point tree keep their rows at construction and
# build their nodes on the first search that needs them; whatever reads only
# the rows never builds them. Under euclidean and manhattan the knn and
# radius_search methods of a vantage-point tree read their lists off a
# kd-tree over its rows (its twin), which needs no nodes of its own but for
# the queries that the twin does not take.
LAZY_KINDS = ["kd_tree", "vp_tree"]

# (what, index kind, columns, call(x, index), nodes built afterwards)
FIRST_USES = [
    ("knn", "kd_tree", 3, lambda x, ix: ix.knn(x, x[:2], "euclidean", 3, False), True),
    ("knn from the twin", "vp_tree", 3, lambda x, ix: ix.knn(x, x[:2], "euclidean", 3, False), False),
    ("knn of a query too large for the twin", "vp_tree", 3,
     lambda x, ix: ix.knn(x, x[:2] * 1e200, "euclidean", 3, False), True),
    ("radius_search", "kd_tree", 3, lambda x, ix: ix.radius_search(x, x[:2], "euclidean", 0.5, False), True),
    ("radius_search from the twin", "vp_tree", 3,
     lambda x, ix: ix.radius_search(x, x[:2], "euclidean", 0.5, False), False),
    ("optics", "kd_tree", 3, lambda x, ix: fn("optics", x)(x, 0.5, 5, "euclidean", index=ix), True),
    ("dbscan, 4 columns", "kd_tree", 4, lambda x, ix: fn("dbscan", x)(x, 0.5, 5, "euclidean", index=ix), True),
    ("dbscan over the grid", "kd_tree", 3, lambda x, ix: fn("dbscan", x)(x, 0.3, 5, "euclidean", index=ix), False),
    ("parallel_dbscan over the grid", "kd_tree", 2,
     lambda x, ix: fn("parallel_dbscan", x)(x, 0.1, 5, "euclidean", index=ix), False),
    ("single link's kd passes", "vp_tree", 3,
     lambda x, ix: fn("boruvka_searchers_single_link", x)(x, ix, "euclidean"), False),
    ("screened lists, 32 columns", "kd_tree", 32, lambda x, ix: ix.knn(x, x, "euclidean", 5, False), False),
    ("a refused data check", "kd_tree", 3, lambda x, ix: ix.knn(x + 1, x[:2], "euclidean", 3, False), False),
    ("a query of no rows", "vp_tree", 3, lambda x, ix: ix.knn(x, x[:0], "euclidean", 3, False), False),
]


@pytest.mark.parametrize("what, kind, d, call, built", FIRST_USES, ids=[f"{r[0]}-{r[1]}" for r in FIRST_USES])
def test_nodes_are_built_by_the_first_search_that_needs_them(what, kind, d, call, built):
    x = np.random.default_rng(40).normal(size=(2000, d))
    index = build(kind, x)
    assert not index.nodes_built
    try:
        call(x, index)
    except ValueError:
        pass  # the refused data check
    assert index.nodes_built == built
    # A cache is searched at construction; kinds built whole at construction
    # have their structure from the start.
    assert build(kind, x[:200, :3], precompute=3).nodes_built
    assert build("cover_tree", x[:50]).nodes_built and build("linear_scan", x[:50]).nodes_built


LAZY_DATA = """
import numpy as np
from dovaruri import _vornal as vn
from support import with_nan_rows

rng = np.random.default_rng(41)
DATA = {
    "random": rng.normal(size=(3000, 3)),
    "tied": np.round(rng.normal(size=(3000, 3)) * 2) / 2,
    "duplicated": np.repeat(rng.normal(size=(300, 3)), 10, axis=0),
    "nan": with_nan_rows(3000, 3, seed=42),
}


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def each_data():
    for name, data in DATA.items():
        for dtype in (np.float32, np.float64):
            yield name, data.astype(dtype), "f32" if dtype == np.float32 else "f64"
"""


def same_arrays(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_nodes_built_on_a_search_answer_as_nodes_built_first(threads):
    # Each index answers first with a whole query (the build inside the
    # batch query), or inside a family's loop of searches (OPTICS), and is
    # compared with an index whose nodes a one-row query built first.
    code = LAZY_DATA + """
def first_built(builder, x):
    index = builder(x)
    index.knn(x, x[:1], "euclidean", 1, False)
    assert index.nodes_built
    return index

for name, x, sfx in each_data():
    for kind in ("kd_tree", "vp_tree"):
        builder = lambda x: getattr(vn, f"build_{kind}_{sfx}")(x, "euclidean", seed=3) if kind == "vp_tree" \
            else getattr(vn, f"build_{kind}_{sfx}")(x, "euclidean")
        what = (name, sfx, kind)
        lazy, first = builder(x), first_built(builder, x)
        assert not lazy.nodes_built
        got, want = lazy.knn(x, x, "euclidean", 7, True), first.knn(x, x, "euclidean", 7, True)
        assert lazy.nodes_built and all(map(same, got, want)), what
        lazy, first = builder(x), first_built(builder, x)
        got = lazy.radius_search(x, x[::7], "euclidean", 0.6, False)
        want = first.radius_search(x, x[::7], "euclidean", 0.6, False)
        assert all(same(g, w) for gs, ws in zip(got, want) for g, w in zip(gs, ws)), what
        optics = getattr(vn, f"optics_{sfx}")
        got = optics(x, 0.8, 5, "euclidean", index=builder(x))
        want = optics(x, 0.8, 5, "euclidean", index=first_built(builder, x))
        for part in ("ordering", "reachability", "core_distance", "predecessor"):
            assert same(getattr(got, part)(), getattr(want, part)()), what + (part,)
print("ok")
"""
    # The vantage-point tree's own nodes: its twin left out.
    env = {"DOVARURI_NUM_THREADS": threads, "DOVARURI_TREE_KD_TWIN": "off"}
    out = run_child(code, timeout=600, env=env).stdout.split()
    assert out == ["ok"]


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_kd_tree_batches_in_tree_order_answer_as_a_linear_scan(threads):
    # A kd-tree runs a batch of 64 queries or more in the order of the tree
    # (the rows it was built on by their positions, other rows by the
    # buckets they fall in) and writes each answer to its own row; over
    # finite rows its finite queries walk to larger buckets measured a panel
    # at a time, and queries with a NaN or an infinity search one by one.
    # Smaller batches run in row order. Every form must give the linear
    # scan's tables, on random, tied, duplicated and NaN-bearing rows.
    code = LAZY_DATA + """
for name, x, sfx in each_data():
    odd = np.array([[np.nan, 0, 0], [np.inf, 1, 2], [-np.inf, np.inf, 0]], dtype=x.dtype)
    others = np.vstack([x[::-3][:400] + x.dtype.type(0.25), odd, x[5:300], np.round(x[:200]), odd])
    for distance in ("euclidean", "sqeuclidean", "manhattan"):
        tree = getattr(vn, f"build_kd_tree_{sfx}")(x, distance)
        scan = getattr(vn, f"build_linear_scan_{sfx}")(x, distance)
        for what, q, exclude_self in (("own rows", x, False), ("own rows without self", x, True),
                                      ("copy of the rows", x.copy(), True), ("other rows", others, False),
                                      ("few rows", others[:63], False)):
            got = tree.knn(x, q, distance, 7, exclude_self)
            want = scan.knn(x, q, distance, 7, exclude_self)
            assert all(map(same, got, want)), (name, sfx, distance, what)
print("ok")
"""
    out = run_child(code, timeout=600, env={"DOVARURI_NUM_THREADS": threads}).stdout.split()
    assert out == ["ok"]


@pytest.mark.parametrize("kind", LAZY_KINDS)
def test_threads_sharing_an_unbuilt_index_get_the_same_answers(kind):
    x = np.random.default_rng(43).normal(size=(200000, 3))
    queries = x[::50]
    index = build(kind, x)
    want = build(kind, x)
    want.knn(x, x[:1], "euclidean", 1, False)
    want = want.knn(x, queries, "euclidean", 4, False)
    start = threading.Barrier(4)
    got = [None] * 4

    def search(t):
        start.wait()
        got[t] = index.knn(x, queries, "euclidean", 4, False)

    threads = [threading.Thread(target=search, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    # The vantage-point tree's queries share the building of its twin (and
    # of its own nodes where the twin's choice tries the walk).
    assert index.nodes_built or kind == "vp_tree"
    for answer in got:
        assert all(map(same_arrays, answer, want))


# (builder, rows, columns): nodes of several seconds at the tests' pool size
# (the vantage-point tree's own: its twin left out)
LAZY_BUILDS = [
    ("build_kd_tree_f64(x)", 8_000_000, 3),
    ("build_vp_tree_f64(x, 'euclidean')", 4_000_000, 8),
]


@pytest.mark.parametrize("builder, n, d", LAZY_BUILDS, ids=LAZY_KINDS)
def test_ctrl_c_during_the_first_search_leaves_the_nodes_unbuilt(builder, n, d):
    # The construction keeps the rows; Ctrl-C while the first search builds
    # the nodes raises KeyboardInterrupt and leaves no nodes; the next search
    # builds them again and answers.
    code = f"""
        import os
        import numpy as np
        from dovaruri import _vornal as v
        os.environ["DOVARURI_TREE_KD_TWIN"] = "off"
        x = np.random.default_rng(4).random(({n}, {d}))
        index = v.{builder}
        print("ready", flush=True)
        try:
            index.knn(x, x[:1], "euclidean", 1, False)
        except KeyboardInterrupt:
            print("interrupted", index.nodes_built, flush=True)
        else:
            print("completed", flush=True)
        print(index.knn(x, x[:3], "euclidean", 1, False)[0].ravel().tolist(), index.nodes_built)
    """
    elapsed, status, out, err = interrupt_child(code, delay=0.3, limit=120)
    assert status == 0, err
    assert out.splitlines() == ["interrupted False", "[0, 1, 2] True"]


# (the first search, the index kinds, the call, MB of address space left to
# the call): a family's loop of searches builds the nodes before the loop, so
# that a refused build has the same note as a query's; the families' own
# arrays of 4M points take the first hundred MB or so.
REFUSED_BUILDS = [
    ("a query", ["kd_tree", "vp_tree"], "index.knn(x, x[:1], 'euclidean', 1, False)", 32),
    ("OPTICS", ["kd_tree", "vp_tree"], "vn.optics_f64(x, 0.1, 5, 'euclidean', index=index)", 200),
    ("DBSCAN, 4 columns", ["kd_tree", "vp_tree"], "vn.dbscan_f64(x, 0.1, 5, 'euclidean', index=index)", 200),
    ("the restarting single link", ["vp_tree"], "vn.restarting_search_single_link_f64(x, index, 'euclidean')", 32),
]
KIND_NAMES = {"kd_tree": "KdTree", "vp_tree": "VPTree"}


@pytest.mark.parametrize("kind, what, call, margin",
                         [(kind, *row[:1], *row[2:]) for row in REFUSED_BUILDS for kind in row[1]],
                         ids=[f"{row[0]}-{kind}" for row in REFUSED_BUILDS for kind in row[1]])
def test_a_refused_build_of_the_nodes_names_the_index(kind, what, call, margin):
    name = KIND_NAMES[kind]
    # The address space is limited once the index holds its rows: the first
    # search's build of the nodes is refused, raises MemoryError with a note
    # naming the index, and leaves the nodes unbuilt.
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer reserves far more address space than the limit")
    n, d = 4_000_000, 4
    code = f"""
        import resource
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=({n}, {d}))
        index = vn.build_{kind}_f64(x, "euclidean")
        # No query rows: the data check alone, which starts the pool's threads.
        index.knn(x, x[:0], "euclidean", 1, False)
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + ({margin} << 20), resource.RLIM_INFINITY))
        try:
            {call}
        except MemoryError as e:
            print("MemoryError")
            for note in e.__notes__:
                print(note)
        print(index.nodes_built)
    """
    out = run_child(code, timeout=120).stdout.splitlines()
    # A vantage-point tree's query builds its kd twin instead of its nodes.
    built = "the kd-tree over the rows of" if (kind, what) == ("vp_tree", "a query") else "the nodes of"
    assert out[:2] == [
        "MemoryError",
        f"while building {built} the {name} over {n} points of {d} columns, on the first search that "
        "needed them",
    ]
    # Then the call that asked, the bound and what to do, as on every MemoryError.
    assert len(out) == 6 and out[2].startswith("asked for by ") and out[2].endswith("()")
    assert out[3].startswith("this process may hold at most ") and out[4].startswith("to go on: ")
    assert out[5] == "False"


NAN_ROW_KERNELS = ["chebyshev", "euclidean", "manhattan", "canberra", "clark", "arccosine"]


@pytest.mark.parametrize("distance", NAN_ROW_KERNELS)
def test_rows_with_nan_answer_as_measuring_every_point(distance):
    # 1% of the rows hold a NaN, one of them all NaN. Chebyshev passes over
    # NaN coordinates, so distances from such a row obey no triangle bound;
    # the other kernels put it at NaN distance from every point (never
    # within a radius, last in a k-nearest list, joined by nothing). The
    # trees keep such rows outside their structure or set them apart, and
    # the kd-tree passes of single link and the core distances of HDBSCAN
    # serve the other rows (2500 rows: the core distances take a kd-tree
    # from 2048). The answers are those of measuring every point: a cached
    # linear scan, the matrix forms of single link and HDBSCAN, and the
    # passes over the streams alone.
    from hierarchical_cases import kd_passes

    rng = np.random.default_rng(5)
    x = rng.normal(size=(2500, 3))
    rows = rng.choice(len(x), 25, replace=False)
    x[rows, rng.integers(0, 3, len(rows))] = np.nan
    x[rows[0]] = np.nan
    brute = vn.build_linear_scan_f64(x, distance, precompute=32)
    trees = {"vp": vn.build_vp_tree_f64(x, distance), "cover": vn.build_cover_tree_f64(x, distance)}
    if distance in ("euclidean", "manhattan"):
        trees["kd"] = vn.build_kd_tree_f64(x, distance)
    radius = 0.3 if distance not in ("canberra", "clark", "arccosine") else 0.1
    calls = {
        "knn": lambda ix: ix.knn(x, x, distance, 6, False),
        "radius": lambda ix: [a.tolist() for a in ix.radius_search(x, x[::7], distance, radius, True)[0]],
        "dbscan": lambda ix: vn.dbscan_f64(x, radius, 5, distance, index=ix),
        "parallel dbscan": lambda ix: vn.parallel_dbscan_f64(x, radius, 5, distance, index=ix),
        "lof": lambda ix: vn.local_outlier_factor_f64(x, 8, distance, index=ix)[0],
    }
    for name, call in calls.items():
        want = call(brute)
        for kind, tree in trees.items():
            assert_same(call(tree), want, f"{name} over {kind}")
    heights = np.sort(vn.slink_f64(x, distance).to_scipy_linkage()[:, 2])
    prim = vn.hdbscan_prim_f64(x, 5, distance)
    prim_heights = np.sort(prim.to_scipy_linkage()[:, 2])
    # The other constructions share the engine's rule for rows that never
    # join: one kernel of each kind runs them (they are slow under the
    # ratio kernels).
    algos = ["boruvka_searchers"]
    if distance in ("chebyshev", "euclidean"):
        algos += ["heap_of_searchers", "restarting_search"]
    for kind in ("vp", "cover"):
        tree = trees[kind]
        for algo in algos:
            single = getattr(vn, f"{algo}_single_link_f64")(x, tree, distance).to_scipy_linkage()
            np.testing.assert_array_equal(np.sort(single[:, 2]), heights, err_msg=f"{algo} single link over {kind}")
            h = getattr(vn, f"{algo}_hdbscan_f64")(x, 5, distance=distance, index=tree)
            np.testing.assert_array_equal(h.core_distances(), prim.core_distances(), err_msg=f"{algo} over {kind}")
            np.testing.assert_array_equal(np.sort(h.to_scipy_linkage()[:, 2]), prim_heights,
                                          err_msg=f"{algo} HDBSCAN over {kind}")
        # The kd-tree passes (single link's, and HDBSCAN's limits) give the
        # very merges of the streams' passes.
        families = {
            "single link": lambda: vn.boruvka_searchers_single_link_f64(x, tree, distance),
            "HDBSCAN": lambda: vn.boruvka_searchers_hdbscan_f64(x, 5, distance=distance, index=tree),
        }
        for family, run in families.items():
            with kd_passes(False):
                streams = run().to_scipy_linkage()
            np.testing.assert_array_equal(run().to_scipy_linkage(), streams,
                                          err_msg=f"kd passes of {family} over {kind}")


def non_finite_row_mismatches():
    """The calls of NON_FINITE_CALLS over every tree kind against a cached
    linear scan, and those of SPANNING_CALLS against the matrix forms, on 2000 x 3 rows of two decimals (ties) with duplicated
    rows, 1% rows with a NaN (one all NaN) and 1% with an infinity, in both
    precisions: the names of the answers that differ."""
    bad = []
    for dtype in DTYPES:
        rng = np.random.default_rng(11)
        x = np.round(rng.normal(size=(2000, 3)), 2)
        x[1000:1100] = x[:100]
        picked = rng.choice(len(x), 40, replace=False)
        nan, inf = picked[:20], picked[20:]
        x[nan, rng.integers(0, 3, len(nan))] = np.nan
        x[nan[0]] = np.nan
        x[inf, rng.integers(0, 3, len(inf))] = rng.choice([np.inf, -np.inf], len(inf))
        x = x.astype(dtype)
        sfx = suffix(x.dtype)
        for distance in ["euclidean", "manhattan", "chebyshev"]:
            kinds = ["vp_tree", "cover_tree"] + (["kd_tree"] if distance != "chebyshev" else [])
            want = None
            for kind in ["linear_scan"] + kinds:
                index = build(kind, x, distance, **({"precompute": len(x)} if kind == "linear_scan" else {}))
                got = {name: call(vn, sfx, x, index, distance) for name, call in NON_FINITE_CALLS.items()}
                if want is None:
                    want = got
                    want.update({name: ref(vn, sfx, x, distance) for name, (_, ref) in SPANNING_CALLS.items()})
                    continue
                if kind != "kd_tree":
                    got.update({name: call(vn, sfx, x, index, distance) for name, (call, _) in SPANNING_CALLS.items()})
                for name in got:
                    try:
                        assert_same(got[name], want[name])
                    except AssertionError:
                        bad.append(f"{name} over {kind} {distance} {sfx}")
    return bad


def sorted_range_lists(ids, distances):
    """Range lists by (distance, index): the trees list equal distances in
    the order of their walks."""
    return [[(float(d), int(i)) for d, i in sorted(zip(dist, idx))] for idx, dist in zip(ids, distances)]


NON_FINITE_CALLS = {
    "knn": lambda vn, sfx, x, ix, dist: ix.knn(x, x, dist, 6, False),
    "knn exclude_self": lambda vn, sfx, x, ix, dist: ix.knn(x, x, dist, 6, True),
    "radius": lambda vn, sfx, x, ix, dist: sorted_range_lists(*ix.radius_search(x, x[::5], dist, 0.2, True)),
    "dbscan": lambda vn, sfx, x, ix, dist: getattr(vn, f"dbscan_{sfx}")(x, 0.2, 5, dist, index=ix),
    "lof": lambda vn, sfx, x, ix, dist: getattr(vn, f"local_outlier_factor_{sfx}")(x, 8, dist, index=ix)[0],
    "knn outlier": lambda vn, sfx, x, ix, dist: getattr(vn, f"k_nearest_neighbors_outlier_{sfx}")(
        x, 7, dist, index=ix)[0],
    "weighted knn": lambda vn, sfx, x, ix, dist: getattr(vn, f"weighted_knn_{sfx}")(x, 7, dist, index=ix)[0],
}


def single_link_heights(linkage):
    return np.sort(linkage.to_scipy_linkage()[:, 2])


# Over the streams of a vantage-point or cover tree (call), against the
# matrix forms (reference).
SPANNING_CALLS = {
    "single link heights": (
        lambda vn, sfx, x, ix, dist: single_link_heights(
            getattr(vn, f"boruvka_searchers_single_link_{sfx}")(x, ix, dist)),
        lambda vn, sfx, x, dist: single_link_heights(getattr(vn, f"slink_{sfx}")(x, dist))),
    "HDBSCAN core distances and heights": (
        lambda vn, sfx, x, ix, dist: hdbscan_answer(
            getattr(vn, f"boruvka_searchers_hdbscan_{sfx}")(x, 5, distance=dist, index=ix)),
        lambda vn, sfx, x, dist: hdbscan_answer(getattr(vn, f"hdbscan_prim_{sfx}")(x, 5, dist))),
}


def hdbscan_answer(h):
    return h.core_distances(), single_link_heights(h)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_rows_with_nan_or_infinity_answer_as_measuring_every_point_at_pool_sizes(threads):
    # A kd-tree puts such rows anywhere and splits the other rows as it
    # would without them; a k-nearest list read up to its first entries
    # takes only those for a query at NaN distance from every point; under
    # chebyshev a query with a NaN measures the rows by a coordinate's gap,
    # in searches and in the spanning trees' streams; a query with an
    # infinity takes its list from the kernel's arithmetic (or, under
    # chebyshev, from the rows not finite there). All answer as a scan of
    # every point (the matrix forms for the spanning trees), whatever the
    # pool size.
    out = run_child(
        """
        import json
        from test_search import infinity_query_mismatches, non_finite_row_mismatches
        print(json.dumps(non_finite_row_mismatches() + infinity_query_mismatches()))
        """,
        timeout=600,
        env={"DOVARURI_NUM_THREADS": threads},
    )
    assert json.loads(out.stdout.splitlines()[-1]) == []


def rows_sharing_infinities(dtype):
    """40 x 3 rows of small integers (exact distances, many ties): rows 0-24
    hold +inf in column 0, rows 25-28 -inf there, row 29 +inf in column 0
    and -inf in column 2, row 30 a NaN, row 31 a NaN and +inf; the rest are
    finite. Under euclidean and manhattan a query from rows 0-24 is at NaN
    from the other 24 and from rows 29-31, at +inf from the other 12 rows."""
    x = np.random.default_rng(3).integers(-3, 4, size=(40, 3)).astype(dtype)
    x[:25, 0] = np.inf
    x[25:29, 0] = -np.inf
    x[29, [0, 2]] = [np.inf, -np.inf]
    x[30, 1] = np.nan
    x[31, [0, 2]] = [np.inf, np.nan]
    return x


def infinity_query_mismatches():
    """Queries with an infinity and no NaN: their lists (the points at +inf
    by index, then those at NaN when fewer than k lie at +inf; under
    chebyshev the rows sharing the infinity by distance first) from every
    tree that takes the kernel, read whole (k-nearest tables), within a
    radius (finite, and +inf where the rows with an infinity are within it
    from every finite query) and cut (outlier scores, HDBSCAN's core
    distances), and the spanning trees' streams from and past such rows,
    against brute force over the module's pairwise distances, a cached
    linear scan and the matrix forms of single link and HDBSCAN, in both
    precisions: the names of the answers that differ. The trees keep such
    rows out of their structure; with every row holding an infinity they
    keep none out and every query measures all points."""
    bad = []
    # With and without NaN rows, and with every row holding an infinity.
    fixtures = [(dtype, drop) for dtype in DTYPES for drop in ([], [30, 31], list(range(30, 40)))]
    for dtype, drop in fixtures:
        x = np.delete(rows_sharing_infinities(dtype), drop, axis=0)
        q = np.vstack([x, np.array([[np.inf, 0, 0], [0, -np.inf, 1], [-np.inf, np.inf, 0]], dtype=dtype)])
        sfx = suffix(x.dtype)
        for distance in ["euclidean", "sqeuclidean", "manhattan", "chebyshev", "canberra", "clark", "arccosine"]:
            brute = build("linear_scan", x, distance, precompute=len(x))
            scores = {
                "knn outlier": lambda ix: getattr(vn, f"k_nearest_neighbors_outlier_{sfx}")(x, 9, distance, index=ix)[0],
                "lof": lambda ix: getattr(vn, f"local_outlier_factor_{sfx}")(x, 4, distance, index=ix)[0],
            }
            if distance == "sqeuclidean":
                scores = {}
            want = {name: call(brute) for name, call in scores.items()}
            for kind in [kind for kind in ("kd_tree", "vp_tree", "cover_tree") if distance in ACCEPTS[kind]]:
                index = build(kind, x, distance)
                for k in (1, 5, 12, 13, 20, 45):
                    for exclude_self in (False, True):
                        got = index.knn(x, q, distance, k, exclude_self)
                        want_knn = brute_knn(x, q, distance, k, exclude_self)
                        if not (np.array_equal(got[0], want_knn[0])
                                and np.array_equal(got[1], want_knn[1], equal_nan=True)):
                            bad.append(f"knn k={k} exclude_self={exclude_self} over {kind} {distance} {sfx} {drop}")
                for radius in (2.0, np.inf):
                    got = sorted_range_lists(*index.radius_search(x, q, distance, radius, False))
                    want_range = [[(float(d), int(i)) for i, d in zip(*row)]
                                  for row in brute_range(x, q, distance, dtype(radius))]
                    if got != want_range:
                        bad.append(f"radius {radius} over {kind} {distance} {sfx} {drop}")
                if kind != "kd_tree" and distance != "sqeuclidean":
                    for name, (call, ref) in SPANNING_CALLS.items():
                        try:
                            assert_same(call(vn, sfx, x, index, distance), ref(vn, sfx, x, distance))
                        except AssertionError:
                            bad.append(f"{name} over {kind} {distance} {sfx} {drop}")
                for name, call in scores.items():
                    try:
                        assert_same(call(index), want[name])
                    except AssertionError:
                        bad.append(f"{name} over {kind} {distance} {sfx} {drop}")
                if kind != "kd_tree" and distance in ("euclidean", "manhattan", "chebyshev"):
                    for min_points in (3, 14):
                        got = getattr(vn, f"boruvka_searchers_hdbscan_{sfx}")(x, min_points, distance=distance,
                                                                               index=index).core_distances()
                        ref = getattr(vn, f"hdbscan_prim_{sfx}")(x, min_points, distance).core_distances()
                        if not np.array_equal(got, ref, equal_nan=True):
                            bad.append(f"HDBSCAN core distances min_points={min_points} over {kind} {distance} {sfx} {drop}")
    return bad


# ------------------------------------------------- the kd twin of a tree

TWIN_CASES = """
import hashlib
import os
import numpy as np
from dovaruri import _vornal as vn

def data_sets():
    rng = np.random.default_rng(50)
    base = rng.normal(size=(400, 3))
    nan = base.copy()
    nan[[4, 90, 91]] = np.nan
    nan[17, 1] = np.nan
    inf = base.copy()
    inf[9, 2] = np.inf
    wide = rng.normal(size=(2500, 8))
    yield "random", base
    yield "tied 0.1", np.round(base, 1)
    yield "tied 0.01", np.round(base, 2)
    yield "duplicated", np.repeat(np.round(base[:80], 1), 5, axis=0)
    yield "nan rows", nan
    yield "all but two rows nan", np.vstack([np.full((30, 3), np.nan), base[:2]])
    yield "an infinity", inf
    yield "too large", base * 1e200
    yield "8 columns tied 0.1", np.round(wide, 1)

def queries(x, rng):
    d = x.shape[1]
    odd = np.array([[np.nan] * d, [np.inf] + [0.0] * (d - 1), [1e300] * d], dtype=x.dtype)
    near = np.round(rng.normal(size=(50, d)), 1).astype(x.dtype)
    return {"own rows": x, "other rows": np.vstack([near, odd]), "one row": near[:1], "one odd row": odd[:1]}

def digest(arrays):
    h = hashlib.sha1()
    for a in arrays:
        h.update(a.dtype.str.encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]

rng = np.random.default_rng(51)
for name, x64 in data_sets():
    for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
        x = x64.astype(dtype)
        n = len(x)
        for distance in ("euclidean", "manhattan"):
            for kind in ("vp_tree", "cover_tree"):
                index = getattr(vn, f"build_{kind}_{sfx}")(x, distance)
                for qname, q in queries(x, rng).items():
                    # Lists of every point only where they stay short.
                    large = len(q) * n > 200_000
                    for k, exclude in ((1, False), (7, True)) + (() if large else ((n + 3, False),)):
                        print(name, sfx, distance, kind, qname, "knn", k, exclude,
                              digest(index.knn(x, q, distance, k, exclude)))
                    finite = x[np.isfinite(x).all(axis=1)]
                    typical = float(np.median(np.abs(finite[:, 0] - finite[0, 0]))) if len(finite) else 1.0
                    for radius in (0.0, -0.0, typical / 8 if large else typical) + (() if large else (np.inf,)):
                        ids, dists = index.radius_search(x, q, distance, radius, qname == "own rows")
                        print(name, sfx, distance, kind, qname, "radius", radius, digest(ids + dists))
"""


def test_kd_twin_answers_as_the_walk_of_the_tree():
    # The knn and radius_search methods of a vantage-point or cover tree
    # under euclidean and manhattan read their lists off a kd-tree over the
    # same rows (the rows with a NaN set apart), for queries small and finite
    # enough; range lists with equal distances, whose order follows the walk,
    # are still walked. DOVARURI_TREE_KD_TWIN=off walks every query: the same
    # lists, bit for bit, on random, tied, duplicated, NaN-bearing, infinite
    # and too large rows in both precisions, for k of 1 to beyond n and radii
    # of +0, -0, a typical one and +inf, at pool sizes 1 to 3 (one-row calls
    # on the calling thread, the large batches on the pool).
    envs = [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)]
    envs.append({"DOVARURI_NUM_THREADS": 2, "DOVARURI_TREE_KD_TWIN": "off"})
    outs = [p.stdout.splitlines() for p in run_children(TWIN_CASES, timeout=600, envs=envs)]
    assert len(outs[-1]) > 1000
    for env, out in zip(envs, outs):
        assert out == outs[-1], [(a, b) for a, b in zip(out, outs[-1]) if a != b][:5]
