"""Hierarchical clustering without a distance matrix: SLINK and CLINK, the
geometric and incremental NN-chains and the single-link constructions over a
SearchIndex. Oracles: SciPy's linkage on tie-free data, the pointer
algorithms' worked examples, and SLINK for the search-based single link."""

import heapq
import os

import numpy as np
import pytest
import scipy.cluster.hierarchy as sch
from scipy.spatial.distance import pdist, squareform

from dovaruri import _vornal as vn
from data import SEARCH_SINGLE_LINK, index_of, same_merges, search_single_link, tie_free
from hierarchical_cases import condensed_layouts, fn, kd_passes, partition_levels, rows_of
from support import UNDER_ASAN, run_child, run_children

DTYPES = [np.float32, np.float64]
TOL = {np.float32: 2e-5, np.float64: 1e-12}


POINTS_0146 = np.array([[0.0], [1.0], [4.0], [6.0]])


# ---------------------------------------------------------------- SLINK / CLINK


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", ["rows", "fortran", "reversed", "condensed", "square"])
def test_slink_equals_scipy_single(layout, dtype):
    x = tie_free(n=60, dtype=dtype)
    if layout in ("rows", "fortran", "reversed"):
        data = {"rows": x, "fortran": np.asfortranarray(x), "reversed": x[::-1].copy()[::-1]}[layout]
        h = fn("slink", dtype)(data, "euclidean")
    else:
        y = pdist(x.astype(np.float64)).astype(dtype)
        h = fn("slink", dtype)(y if layout == "condensed" else squareform(y), "precomputed")
    z = h.to_scipy_linkage().astype(np.float64)
    same_merges(z, sch.linkage(x.astype(np.float64), "single"), TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("d", [9, 17])
def test_slink_wide_rows_equal_scipy_single(d, dtype):
    # Rows of 8 or more columns take the eight-lane summation order.
    x = tie_free(n=700, d=d, seed=d, dtype=dtype)
    z = fn("slink", dtype)(x, "euclidean").to_scipy_linkage().astype(np.float64)
    same_merges(z, sch.linkage(x.astype(np.float64), "single"), TOL[dtype])


@pytest.mark.parametrize("algorithm, distance, data, rows", [
    ("slink", "euclidean", POINTS_0146, [(0, 1, 1, 2), (2, 3, 2, 2), (4, 5, 3, 4)]),
    ("slink", "sqeuclidean", POINTS_0146, [(0, 1, 1, 2), (2, 3, 4, 2), (4, 5, 9, 4)]),
    ("slink", "PRECOMPUTED", np.array([1, 4, 6, 3, 5, 2.0]), [(0, 1, 1, 2), (2, 3, 2, 2), (4, 5, 3, 4)]),
    ("slink", "euclidean", np.zeros((3, 0)), [(0, 2, 0, 2), (1, 3, 0, 3)]),
    ("clink", "euclidean", POINTS_0146, [(0, 1, 1, 2), (2, 4, 4, 3), (3, 5, 6, 4)]),
    ("clink", "euclidean", POINTS_0146[::-1], [(0, 1, 2, 2), (2, 4, 5, 3), (3, 5, 6, 4)]),
    ("clink", "sqeuclidean", POINTS_0146, [(0, 1, 1, 2), (2, 4, 16, 3), (3, 5, 36, 4)]),
    ("clink", "Precomputed", np.array([1, 4, 6, 3, 5, 2.0]), [(0, 1, 1, 2), (2, 4, 4, 3), (3, 5, 6, 4)]),
    ("clink", "precomputed", squareform([1, 4, 6, 3, 5, 2.0]), [(0, 1, 1, 2), (2, 4, 4, 3), (3, 5, 6, 4)]),
    ("clink", "precomputed", np.ones(3), [(0, 2, 1, 2), (1, 3, 1, 3)]),
    ("slink", "precomputed", np.ones(3), [(0, 2, 1, 2), (1, 3, 1, 3)]),
    ("slink", "precomputed", np.array([np.nan]), [(0, 1, np.inf, 2)]),
    ("clink", "precomputed", np.array([np.nan]), [(0, 1, np.inf, 2)]),
    ("clink", "euclidean", np.array([[0.0], [2.0]]), [(0, 1, 2, 2)]),
    ("clink", "euclidean", np.array([[5.0]]), []),
    ("clink", "precomputed", np.array([[0.0]]), []),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_pointer_worked_examples(algorithm, distance, data, rows, dtype):
    h = fn(algorithm, dtype)(np.ascontiguousarray(data, dtype=dtype), distance)
    assert rows_of(h) == [(a, b, pytest.approx(c), s) for a, b, c, s in rows]


def test_clink_is_a_valid_complete_style_hierarchy():
    # Every CLINK height is the complete-link distance of the two clusters it
    # joins, and the hierarchy is a valid linkage; it need not be SciPy's.
    x = tie_free(n=40, seed=3)
    z = vn.clink_f64(x, "euclidean").to_scipy_linkage()
    assert sch.is_valid_linkage(z)
    d = squareform(pdist(x))
    members = {i: [i] for i in range(40)}
    for r, (a, b, h, s) in enumerate(z):
        A, B = members.pop(int(a)), members.pop(int(b))
        assert h == pytest.approx(d[np.ix_(A, B)].max(), rel=1e-12)
        members[40 + r] = A + B
        assert s == len(A) + len(B)
    assert np.all(np.diff(z[:, 2]) >= 0)


@pytest.mark.parametrize("algorithm", ["slink", "clink"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_pointer_precomputed_condensed_of_any_layout(algorithm, dtype):
    y = pdist(tie_free(n=20, seed=4)).astype(dtype)
    want = rows_of(fn(algorithm, dtype)(y, "precomputed"))
    for name, view in condensed_layouts(y).items():
        assert rows_of(fn(algorithm, dtype)(view, "precomputed")) == want, name


def test_clink_ties_keep_the_largest_index():
    # Distances of point 2 to 0 and 1 are equal: it attaches through point 1.
    h = vn.clink_f64(np.array([1.0, 3.0, 3.0]), "precomputed")
    assert rows_of(h) == [(0, 1, 1.0, 2), (2, 3, 3.0, 3)]


@pytest.mark.parametrize("algorithm", ["slink", "clink"])
def test_pointer_entry_errors(algorithm):
    f64, f32 = fn(algorithm, np.float64), fn(algorithm, np.float32)
    x = np.zeros((3, 2))
    with pytest.raises(TypeError, match="argument 'distance'"):
        f64(x, 3)
    with pytest.raises(TypeError):
        f32(x, "euclidean")
    with pytest.raises(TypeError):
        f32(x, "nonsense")  # a bad array is reported before a bad name
    with pytest.raises(ValueError, match="unknown distance 'precomputed '"):
        f64(x, "precomputed ")
    with pytest.raises(ValueError, match="is not n\\*\\(n-1\\)/2"):
        f64(np.ones(2), "precomputed")
    with pytest.raises(ValueError, match="must be square"):
        f64(np.ones((2, 3)), "precomputed")
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        f64(np.zeros((0, 2)), "euclidean")
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        f64(np.zeros((0, 0)), "precomputed")


@pytest.mark.parametrize("algorithm", ["slink", "clink"])
def test_pointer_nan_rows_give_full_hierarchies(algorithm):
    x = tie_free(n=12, seed=5)
    x[[2, 7]] = np.nan
    z = fn(algorithm, np.float64)(x, "euclidean").to_scipy_linkage()
    assert z.shape == (11, 4) and z[-1, 3] == 12
    assert not np.isnan(z[:, 2]).any()


# ---------------------------------------------------------------- search-based single link

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_equals_scipy(name, kind, dtype):
    x = tie_free(n=120, dtype=dtype)
    ref = sch.linkage(x.astype(np.float64), "single")
    for slack in ([1, 2, 119, 500] if "buffered" in name else [None]):
        h = search_single_link(name, x, index_of(x, kind), slack=slack)
        same_merges(h.to_scipy_linkage().astype(np.float64), ref, TOL[dtype])


def grid_with_duplicates(dtype):
    """Integer points in a small box, a tenth of them repeated: most
    distances tie, many are 0."""
    x = np.random.default_rng(11).integers(0, 7, size=(400, 3)).astype(dtype)
    return np.vstack([x, x[::10]])


# A cover-tree search skips subtrees that lie in the query's component or
# wholly below its lower distance limit; one that skipped a reachable point
# would join a component later, at a greater height, or leave the partition
# at some level different.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_on_tied_data_has_the_levels_of_slink(name, kind, dtype):
    x = grid_with_duplicates(dtype)
    ref = vn.slink_f64(x.astype(np.float64), "euclidean").to_scipy_linkage()
    for slack in ([1, 5] if "buffered" in name else [None]):
        z = search_single_link(name, x, index_of(x, kind), slack=slack).to_scipy_linkage().astype(np.float64)
        np.testing.assert_allclose(z[:, 2], ref[:, 2], rtol=TOL[dtype], atol=0)
        assert partition_levels(z, len(x), 1e-5) == partition_levels(ref, len(x), 1e-5)


# The constructions run searches of several points on the pool at once and
# keep an answer found that way only when it is certain to be the one the
# searches made in turn would give (no other point at the same distance): on
# data full of ties the hierarchy must not depend on the pool size.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
def test_search_single_link_same_history_for_every_pool_size(kind, dtype):
    code = f"""
        import numpy as np
        from dovaruri import _vornal as vn
        from test_hierarchical_dataspace import SEARCH_SINGLE_LINK, grid_with_duplicates, index_of, search_single_link
        x = grid_with_duplicates(np.{np.dtype(dtype).name})
        for name in SEARCH_SINGLE_LINK:
            print(search_single_link(name, x, index_of(x, "{kind}")).to_scipy_linkage().tobytes().hex())
    """
    alone = run_child(code, timeout=120, env={"DOVARURI_NUM_THREADS": 1}).stdout.split()
    x = grid_with_duplicates(dtype)
    together = [search_single_link(name, x, index_of(x, kind)).to_scipy_linkage().tobytes().hex()
                for name in SEARCH_SINGLE_LINK]
    assert together == alone


@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_other_distance_and_layout(name, kind):
    x = tie_free(n=50, seed=4)
    expected = rows_of(vn.slink_f64(x, "manhattan"))
    h = search_single_link(name, np.asfortranarray(x), index_of(x, kind, "manhattan"), "manhattan")
    assert rows_of(h) == [(a, b, pytest.approx(c), s) for a, b, c, s in expected]


@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
@pytest.mark.parametrize("data, rows", [
    (np.array([[2.0, 1.0]]), []),
    (np.array([[0.0], [3.0]]), [(0, 1, 3.0, 2)]),
    (np.array([[1.0], [1.0]]), [(0, 1, 0.0, 2)]),
    (np.eye(3), [(0, 1, np.sqrt(2), 2), (2, 3, np.sqrt(2), 3)]),
    (np.zeros((5, 2)), [(0, 1, 0, 2), (2, 5, 0, 3), (3, 6, 0, 4), (4, 7, 0, 5)]),
    # different rows at distance 0: their squared differences underflow
    (np.array([[0.0, 0.0], [1e-170, 0.0], [5.0, 0.0], [1e-170, 1e-170]]),
     [(0, 1, 0, 2), (3, 4, 0, 3), (2, 5, 5.0, 4)]),
])
def test_search_single_link_small_cases(name, data, rows):
    h = search_single_link(name, data, index_of(data, "vp_tree"))
    assert rows_of(h) == [(a, b, pytest.approx(c, abs=1e-12), s) for a, b, c, s in rows]


@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
def test_search_single_link_nan_rows_join_at_infinity(name, kind):
    # The NaN row is never returned by a search; it still joins the rest, at +inf.
    x = np.array([[0.0, 0.0], [1.0, 0.0], [np.nan, np.nan], [3.0, 0.0]])
    h = search_single_link(name, x, index_of(x, kind))
    assert rows_of(h) == [(0, 1, 1.0, 2), (3, 4, 2.0, 3), (2, 5, np.inf, 4)]
    assert sch.is_valid_linkage(h.to_scipy_linkage())


@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
def test_search_single_link_nan_vantage_point(name, kind):
    # With three points the first row is the vantage point: a NaN there
    # must not hide the others.
    x = np.array([[np.nan], [6.0], [3.0]])
    h = search_single_link(name, x, index_of(x, kind))
    assert rows_of(h) == [(1, 2, 3.0, 2), (0, 3, np.inf, 3)]


def with_non_finite_rows(n, seed, dtype):
    x = tie_free(n=n, seed=seed)
    rng = np.random.default_rng(seed)
    rows = rng.permutation(n)
    x[rows[:2]] = np.nan          # rows of NaN
    x[rows[2], 1] = np.nan        # one NaN coordinate
    x[rows[3], 0] = np.inf        # infinite coordinates: +inf apart from the
    x[rows[4], 2] = -np.inf       # finite rows, NaN from a row with the same
    x[rows[5], 0] = np.inf        # infinity on the same axis
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "manhattan", "chebyshev"])
@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_non_finite_rows_equal_slink(name, distance, dtype):
    # Every index kind gives SLINK's hierarchy; merges at equal heights (the
    # rows that join at +inf) may come in another order.
    for n, seed in [(12, 0), (12, 1), (40, 2), (40, 3)]:
        x = with_non_finite_rows(n, seed, dtype)
        want = fn("slink", dtype)(x, distance).to_scipy_linkage()
        for kind in ["vp_tree", "cover_tree"]:
            got = search_single_link(name, x, index_of(x, kind, distance), distance).to_scipy_linkage()
            np.testing.assert_array_equal(got[:, 2], want[:, 2])
            assert partition_levels(got, len(x)) == partition_levels(want, len(x))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_with_overflowing_distances_equals_slink(name, distance, dtype):
    # Finite rows at distance +inf (the kernel overflows): a search that
    # pruned by a bound taken from such a distance missed finite neighbours,
    # and their components joined later, or at +inf.
    from test_search import overflowing_rows

    for case in (["example"] if distance == "euclidean" else []) + [0, 1, 2]:
        x = overflowing_rows(case, dtype, distance)
        want = fn("slink", dtype)(x, distance).to_scipy_linkage()
        for kind in ["vp_tree", "cover_tree"]:
            got = search_single_link(name, x, index_of(x, kind, distance), distance).to_scipy_linkage()
            np.testing.assert_array_equal(got[:, 2], want[:, 2])
            assert partition_levels(got, len(x)) == partition_levels(want, len(x))


@pytest.mark.parametrize("name", SEARCH_SINGLE_LINK)
def test_search_single_link_errors(name):
    x = tie_free(n=10)
    vp = index_of(x, "vp_tree")
    with pytest.raises(TypeError, match="argument 'data'"):
        search_single_link(name, x.astype(np.float32), vp, dtype=np.float64)
    with pytest.raises(TypeError, match="argument 'index'"):
        search_single_link(name, x, "not an index")
    with pytest.raises(TypeError, match="argument 'distance'"):
        search_single_link(name, x, vp, 1)
    with pytest.raises(ValueError, match="unknown distance 'precomputed'"):
        search_single_link(name, x, vp, "precomputed")
    with pytest.raises(ValueError, match="20.*10|10.*20"):
        search_single_link(name, x, index_of(tie_free(n=20), "vp_tree"))
    with pytest.raises(ValueError):
        search_single_link(name, x, vp, "manhattan")  # the tree answers for euclidean only
    for other in [index_of(x, "kd_tree"), index_of(x, "linear_scan"), index_of(x.astype(np.float32), "vp_tree")]:
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            search_single_link(name, x, other)
    one = x[:1].copy()
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        search_single_link(name, one, index_of(one, "kd_tree"))


def test_buffered_search_refuses_a_slack_that_cannot_be_held():
    # Every stream would keep all n - 1 candidates: terabytes at this size.
    code = """
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(500_000, 2))
        index = vn.build_vp_tree_f64(x, "euclidean")
        try:
            vn.buffered_search_single_link_f64(x, 2**62, index, "euclidean")
        except MemoryError as e:
            assert "slack" in str(e)
        else:
            raise AssertionError("no MemoryError")
    """
    run_child(code, timeout=60)


@pytest.mark.parametrize("name", ["buffered_search", "lazy_buffered_search"])
def test_slack_argument(name):
    x = tie_free(n=10)
    vp = index_of(x, "vp_tree")
    f = fn(f"{name}_single_link", x.dtype)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        f(x, 0, vp, "euclidean")
    with pytest.raises(OverflowError):
        f(x, -1, vp, "euclidean")
    with pytest.raises(TypeError, match="argument 'slack'"):
        f(x, 1.5, vp, "euclidean")
    assert len(f(x, 2**64 - 1, vp, "euclidean")) == 9


def replayed_rows(n, edges):
    """The merge rows of the tree edges (i, j, w) replayed by (w, smaller
    end, larger end), components still apart joined at +inf in point order."""
    edges = sorted(edges, key=lambda e: (e[2], min(e[0], e[1]), max(e[0], e[1])))
    node = list(range(2 * n - 1))
    size = [1] * (2 * n - 1)
    rows = []

    def node_of(a):
        while node[a] != a:
            a = node[a]
        return a

    def join(a, b, w):
        c = n + len(rows)
        rows.append((min(a, b), max(a, b), w, size[a] + size[b]))
        node[a] = node[b] = c
        size[c] = size[a] + size[b]
        return c

    for i, j, w in edges:
        a, b = node_of(i), node_of(j)
        if a != b:
            join(a, b, w)
    current = node_of(0)
    for p in range(1, n):
        if node_of(p) != current:
            current = join(current, node_of(p), np.inf)
    return rows


def boruvka_reference(x, distance):
    """Boruvka single link step by step over a distance matrix, with the
    construction's rules: points at distance 0 join the first of them; each
    pass, every component proposes its least distance to another component
    from the smallest point id that has it, proposals are tried by (distance,
    point), and a proposer joins the smallest id still outside its component
    at that distance. NaN and +inf distances are no edges (chebyshev passes
    over a NaN difference). Rows (idx1, idx2, distance, size) of the merge
    history."""
    n = len(x)
    with np.errstate(invalid="ignore"):
        diff = x[:, None, :].astype(np.float64) - x[None, :, :].astype(np.float64)
    if distance == "euclidean":
        dist = np.sqrt((diff ** 2).sum(-1))
    elif distance == "chebyshev":
        dist = np.where(np.isnan(diff), 0.0, np.abs(diff)).max(-1)
    else:
        dist = np.abs(diff).sum(-1)
    dist = dist.astype(x.dtype).astype(np.float64)  # exact on small integers
    parent = list(range(n))

    def find(a):
        while parent[a] != a:
            a = parent[a]
        return a

    edges, proposers = [], []
    for j in range(n):
        if any(find(p) == find(j) for p in range(n) if p != j):
            continue
        proposers.append(j)
        for p in np.flatnonzero(dist[j] == 0):
            if find(p) != find(j):
                parent[find(p)] = find(j)
                edges.append((j, int(p), 0.0))
    found = []
    while True:
        root = [find(p) for p in range(n)]
        best = {}
        for p in proposers:
            outside = [q for q in range(n) if root[q] != root[p] and not np.isnan(dist[p, q])]
            if outside:
                w = min(dist[p, q] for q in outside)
                if w < best.get(root[p], (np.inf, 0))[0]:
                    best[root[p]] = (w, p)
        if not best:
            break
        for w, p in sorted(best.values()):
            ties = [q for q in range(n) if dist[p, q] == w and root[q] != root[p] and find(q) != find(p)]
            if ties:
                found.append((p, min(ties), w))
                parent[find(min(ties))] = find(p)
    edges += sorted(found, key=lambda e: (e[2], e[0], e[1]))
    return replayed_rows(n, edges)


def grid_rows(n, d, m, seed, dtype, nan_rows=0, inf_rows=0):
    """Integer points in a box of side m (many equal distances and equal
    rows), with some rows of NaN and some with one coordinate of +inf or
    -inf (on a few axes, so that several rows share an infinity)."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, m, size=(n, d)).astype(dtype)
    x[rng.permutation(n)[:nan_rows]] = np.nan
    if inf_rows:
        picked = rng.permutation(n)[:inf_rows]
        x[picked, rng.integers(0, min(d, 2), inf_rows)] = np.where(rng.random(inf_rows) < 0.5, np.inf, -np.inf)
    return x


# Equal distances everywhere: which point a proposer joins, which proposal
# goes first and which duplicates join at 0 all show in the rows. A
# vantage-point stream that stops at a proposer's distance has reported every
# point at that distance (a cover-tree stream may still hold equal ones back,
# so its joins among equal distances follow its order instead). Rows with an
# infinity join nothing under euclidean and manhattan (+inf or NaN from every
# point), and the passes stop once the finite rows are one component; under
# chebyshev the rows that share their infinities join each other at finite
# distances, and the passes go on until each such group is one component.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("n, d, m, nan_rows, inf_rows", [
    (2, 1, 3, 0, 0), (9, 1, 4, 0, 0), (40, 2, 6, 0, 0), (120, 2, 12, 0, 0), (150, 3, 5, 0, 0), (200, 2, 30, 0, 0),
    (60, 4, 3, 0, 0), (80, 2, 8, 3, 0), (100, 3, 6, 1, 0), (90, 2, 8, 0, 6), (150, 3, 6, 2, 9), (12, 1, 5, 0, 11),
])
def test_boruvka_searchers_equal_the_step_by_step_form(n, d, m, nan_rows, inf_rows, distance, dtype):
    for seed in range(3):
        x = grid_rows(n, d, m, seed, dtype, nan_rows, inf_rows)
        got = rows_of(search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", distance), distance))
        assert got == boruvka_reference(x, distance), seed


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, d, m, inf_rows", [(90, 2, 8, 20), (150, 3, 6, 30), (40, 1, 9, 12), (60, 3, 4, 0)])
def test_boruvka_searchers_under_chebyshev_equal_the_step_by_step_form(n, d, m, inf_rows, dtype):
    for seed in range(3):
        x = grid_rows(n, d, m, seed, dtype, 0, inf_rows)
        got = rows_of(search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", "chebyshev"), "chebyshev"))
        assert got == boruvka_reference(x, "chebyshev"), seed


# From six columns, with no two rows equal, the Boruvka passes start from
# lists that the matrix-product screen makes. On a grid every distance is
# shared by many pairs: a list cut at the wrong place or out of (distance,
# id) order changes which point a proposer joins.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, d, m", [(64, 6, 3), (150, 5, 5), (300, 8, 3), (200, 9, 2)])
def test_boruvka_searchers_screened_lists_keep_the_tie_order(n, d, m, dtype):
    for seed in range(3):
        x = np.unique(grid_rows(n, d, m, seed, dtype), axis=0)
        x = np.ascontiguousarray(x[np.random.default_rng(seed).permutation(len(x))])
        got = rows_of(search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", "euclidean"), "euclidean"))
        assert got == boruvka_reference(x, "euclidean"), seed


# Over a cover tree, Boruvka's passes are computed from a kd-tree while no
# proposer meets two points at its distance, and given up for the streams at
# the first such tie. Spread-out rows take the first way and must give the
# rows of the vantage-point tree (itself checked against the step-by-step
# form above); grids meet ties at once or after some passes, and a pass given
# up must leave nothing behind (each distance of the tree, whatever points
# the streams join at equal distances).
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("n, d, m", [(150, 2, 0), (300, 3, 0), (200, 8, 0), (120, 2, 9), (200, 3, 6), (150, 6, 3)])
def test_boruvka_searchers_over_a_cover_tree(n, d, m, distance, dtype):
    for seed in range(3):
        if m == 0:
            x = np.random.default_rng(seed).normal(size=(n, d)).astype(dtype)
        else:
            x = np.unique(grid_rows(n, d, m, seed, dtype), axis=0)
            x = np.ascontiguousarray(x[np.random.default_rng(seed).permutation(len(x))])
        got = rows_of(search_single_link("boruvka_searchers", x, index_of(x, "cover_tree", distance), distance))
        if m == 0:
            vp = search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", distance), distance)
            assert got == rows_of(vp), seed
        else:
            assert sorted(r[2] for r in got) == sorted(r[2] for r in boruvka_reference(x, distance)), seed


# Heap of searchers starts every point's search on the pool as if the point
# were alone and redoes in turn those that met a point at distance 0: equal
# rows must still join the first of them, each other one once. A point
# joined at 0 that kept its own search, or a redo that joined from the wrong
# point, shows in the rows at height 0 (and in how many there are).
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("n, d, m, nan_rows", [(60, 2, 4, 0), (300, 2, 6, 0), (200, 3, 3, 4), (500, 1, 40, 2)])
def test_heap_of_searchers_joins_equal_rows_to_the_first(n, d, m, nan_rows, kind, dtype):
    for seed in range(2):
        x = grid_rows(n, d, m, seed, dtype, nan_rows)
        ref = [row for row in boruvka_reference(x, "euclidean") if row[2] == 0]
        got = [row for row in rows_of(search_single_link("heap_of_searchers", x, index_of(x, kind))) if row[2] == 0]
        assert got == ref, seed


def kernel_distances(x, distance):
    """The distance matrix as the construction's kernel measures it below
    eight columns (and exactly on small integers in any number): terms
    summed from 0 in column order in the data's precision. NaN for rows
    with NaN."""
    total = np.zeros((len(x), len(x)), dtype=x.dtype)
    for j in range(x.shape[1]):
        diff = x[:, None, j] - x[None, :, j]
        total = total + (diff * diff if distance == "euclidean" else np.abs(diff))
    return (np.sqrt(total) if distance == "euclidean" else total).astype(np.float64)


def boruvka_rows_fast(x, distance):
    """boruvka_reference with the passes on a whole distance matrix at once
    (the same rules), for sizes where the construction walks its kd-tree."""
    n = len(x)
    dist = kernel_distances(x, distance)
    parent = np.arange(n)

    def find(a):
        while parent[a] != a:
            a = parent[a]
        return a

    def roots():
        r = parent.copy()
        while True:
            nxt = parent[r]
            if (nxt == r).all():
                return r
            r = nxt

    edges, proposer = [], np.ones(n, dtype=bool)
    for j in range(n):
        if not proposer[j]:
            continue
        for p in np.flatnonzero(dist[j] == 0):
            if p != j:
                proposer[p] = False
                parent[find(p)] = find(j)
                edges.append((j, int(p), 0.0))
    found = []
    while True:
        root = roots()
        masked = np.where(root[:, None] == root[None, :], np.inf, np.where(np.isnan(dist), np.inf, dist))
        least = masked.min(axis=1)
        best = {}
        for p in np.flatnonzero(proposer & np.isfinite(least)):
            if least[p] < best.get(root[p], (np.inf, 0))[0]:
                best[root[p]] = (least[p], p)
        if not best:
            break
        for w, p in sorted(best.values()):
            for q in np.flatnonzero(masked[p] == w):
                if find(q) != find(p):
                    found.append((int(p), int(q), float(w)))
                    parent[find(q)] = find(p)
                    break
    edges += sorted(found, key=lambda e: (e[2], e[0], e[1]))
    return replayed_rows(n, edges)


def walked_cases(d, dtype):
    """Data large enough that the passes walk their kd-tree in d columns
    (below eight): normal rows, a grid full of ties with equal rows, the grid
    without equal rows, and normal rows with copies and NaN rows."""
    n = {1: 700, 2: 900, 3: 1200, 8: 900}[d]
    rng = np.random.default_rng(d)
    m = {1: 300, 2: 25, 3: 8, 8: 2}[d]
    grid = grid_rows(n, d, m, d, dtype)
    unique = np.unique(grid_rows(n, d, 2 * m, d + 1, dtype), axis=0)
    mixed = rng.normal(size=(n, d)).astype(dtype)
    mixed[n // 2:] = mixed[: n - n // 2]
    mixed[rng.permutation(n)[: n // 100]] = np.nan
    out = {"grid": grid, "unique grid": unique[rng.permutation(len(unique))], "mixed": mixed[rng.permutation(n)]}
    if d < 8:  # the reference sums in column order as the kernel does below eight columns
        out["normal"] = rng.normal(size=(n, d)).astype(dtype)
    return {k: np.ascontiguousarray(v) for k, v in out.items()}


# Sizes past the plain scans: the lists come from the kd-tree's k-nearest
# searches (no equal rows) or its group walks (equal rows), proposals from
# the points at their component's least distance, equal rows from a hash
# table. A list cut or ordered wrongly, a proposal from the wrong point or a
# duplicate joined to the wrong first row changes the rows.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("d", [1, 2, 3, 8])
def test_boruvka_searchers_walking_the_kd_tree_equal_the_step_by_step_form(d, distance, dtype):
    for name, x in walked_cases(d, dtype).items():
        got = rows_of(search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", distance), distance))
        assert got == boruvka_rows_fast(x, distance), name
        if name in ("normal", "unique grid"):
            cover = search_single_link("boruvka_searchers", x, index_of(x, "cover_tree", distance), distance)
            if name == "normal":
                assert rows_of(cover) == got, name
            else:
                assert sorted(r[2] for r in rows_of(cover)) == sorted(r[2] for r in got), name


# Sparse integer points: most passes have one candidate per proposal and
# join their proposals apart from the passes' order (a pair of components
# proposing to each other keeps the earlier proposal), while a few equal
# distances (a proposer with two candidates, a chain of proposals at one
# distance) send a pass to the joins in (distance, proposer) order. Against
# the step-by-step form at pool sizes 1, 2, 3.
@pytest.mark.parametrize("dtype", DTYPES)
def test_boruvka_searchers_with_sparse_ties_equal_the_step_by_step_form(dtype):
    code = f"""
        import numpy as np
        from test_hierarchical_dataspace import (boruvka_rows_fast, grid_rows, index_of, rows_of,
                                                 search_single_link)
        for distance in ["euclidean", "manhattan"]:
            for n, d, m in [(300, 2, 80), (300, 3, 20), (400, 1, 5000), (250, 2, 40)]:
                for seed in range(3):
                    x = grid_rows(n, d, m, seed, np.{np.dtype(dtype).name})
                    h = search_single_link("boruvka_searchers", x, index_of(x, "vp_tree", distance), distance)
                    print(rows_of(h) == boruvka_rows_fast(x, distance))
    """
    for t, child in zip((1, 2, 3), run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])):
        out = child.stdout.split()
        assert out and all(v == "True" for v in out), (t, out)


# The passes split their work over the pool; the rows must not depend on its
# size.
@pytest.mark.parametrize("dtype", DTYPES)
def test_boruvka_searchers_same_rows_for_pool_sizes_1_2_3(dtype):
    code = f"""
        import numpy as np
        from test_hierarchical_dataspace import walked_cases, index_of, search_single_link
        for d in [1, 3, 8]:
            for name, x in walked_cases(d, np.{np.dtype(dtype).name}).items():
                for kind in ["vp_tree", "cover_tree"]:
                    h = search_single_link("boruvka_searchers", x, index_of(x, kind))
                    print(h.to_scipy_linkage().tobytes().hex())
    """
    runs = [c.stdout.split() for c in run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])]
    assert runs[0] == runs[1] == runs[2]
    assert len(runs[0]) > 0


def lattice_blocks(d, side, gap, reps, seed):
    """Blocks of side x ... x side integer points, spaced `gap` apart on a
    coarse lattice, in a random row order: each block is one component after
    the first pass, and its points then find the next block at equal
    distances from many of them."""
    rng = np.random.default_rng(seed)
    block = np.stack(np.meshgrid(*[np.arange(side)] * d, indexing="ij"), -1).reshape(-1, d)
    corners = np.stack(np.meshgrid(*[np.arange(reps)] * d, indexing="ij"), -1).reshape(-1, d) * (side - 1 + gap)
    x = (corners[:, None, :] + block[None, :, :]).reshape(-1, d).astype(np.float64)
    return x[rng.permutation(len(x))]


def kd_switch_cases(dtype):
    """Data on which the kd passes serve: random rows (walks of the kd-tree;
    the screen's lists from five columns), lattices full of ties with equal
    rows and without (proposers with several points at their distance),
    copies with NaN rows, sparse lattices (a few proposers with two points
    at their distance, after passes that settled them without a walk), a
    small wide set, rows spread over many scales
    (a deep, lopsided tree), and values a few units in the last place apart
    (splits whose middle rounds to the top), blocks of a lattice (walks of
    later passes with several points at the nearest outside distance), and
    sets large enough that the tree's halves grow side by side on the pool,
    one with a group of equal rows too large for them to split, rows with
    an infinity (and NaN) among random rows and a lattice, and random rows
    rounded to 0.1 and to 0.01 (many equal distances between different
    rows, and equal rows; one with NaN rows, one in 8 columns). Past the
    buckets' size in 1, 2, 3, 4, 5 and 8 columns, with several passes after
    the first."""
    rng = np.random.default_rng(5)
    copies = rng.normal(size=(900, 3))
    copies = np.vstack([copies, copies[:300]])
    copies[rng.permutation(len(copies))[:12]] = np.nan
    spread = rng.normal(size=(600, 2)) * np.ldexp(1.0, rng.integers(-40, 40, size=(600, 1)))
    close = 1 + rng.integers(0, 6, size=(500, 3)) * np.finfo(dtype).eps
    # A group of 200 equal rows, +0 and -0 mixed (more than a leaf holds),
    # and one of 60 copies.
    zeros = rng.normal(size=(700, 2))
    zeros[:200] = np.where(rng.random(size=(200, 2)) < 0.5, -0.0, 0.0)
    zeros[200:260] = zeros[300]
    # A group of 2,600 equal rows, +0 and -0 mixed, among 1,400 others.
    many_zeros = rng.normal(size=(4000, 3))
    many_zeros[:2600] = np.where(rng.random(size=(2600, 3)) < 0.5, -0.0, 0.0)
    cases = {"random1": rng.normal(size=(800, 1)), "random6": rng.normal(size=(700, 6)),
             "lattice2": grid_rows(1000, 2, 20, 5, np.float64), "lattice3": grid_rows(900, 3, 6, 6, np.float64),
             "copies3 with NaN": copies, "wide": rng.normal(size=(120, 12)),
             "random2": rng.normal(size=(2500, 2)), "random3": rng.normal(size=(2000, 3)),
             "random4": rng.normal(size=(1500, 4)), "random5": rng.normal(size=(900, 5)),
             "random8": rng.normal(size=(900, 8)), "lattice1": grid_rows(700, 1, 60, 7, np.float64),
             "lattice4": grid_rows(1200, 4, 5, 8, np.float64),
             "unique lattice4": np.unique(grid_rows(1500, 4, 7, 9, np.float64), axis=0)[rng.permutation(1000)],
             "lattice5": grid_rows(900, 5, 3, 10, np.float64), "lattice8": grid_rows(900, 8, 2, 11, np.float64),
             "unique lattice8": np.unique(grid_rows(900, 8, 3, 12, np.float64), axis=0),
             "sparse lattice2": grid_rows(700, 2, 70, 13, np.float64),
             "sparse lattice3": grid_rows(700, 3, 16, 14, np.float64), "spread2": spread, "close3": close,
             "signed zeros2": zeros, "large random3": rng.normal(size=(9000, 3)),
             "many signed zeros3": many_zeros[rng.permutation(len(many_zeros))],
             "lattice blocks2": lattice_blocks(2, 4, 3, 8, 15), "lattice blocks3": lattice_blocks(3, 3, 2, 4, 16)}
    # Rows with an infinity, set apart from the kd passes as the rows with
    # NaN are: +inf from the finite rows, +inf or NaN from each other.
    infinite = rng.normal(size=(1500, 3))
    infinite[rng.permutation(1500)[:20], rng.integers(0, 3, 20)] = np.where(rng.random(20) < 0.5, np.inf, -np.inf)
    cases["random3 with infinities"] = infinite
    rounded = np.round(rng.normal(size=(2000, 3)), 1)
    rounded[rng.permutation(2000)[:15]] = np.nan
    cases["rounded0.1 3 with NaN"] = rounded
    cases["rounded0.01 3"] = np.round(rng.normal(size=(3000, 3)), 2)
    cases["rounded0.1 2"] = np.round(rng.normal(size=(2500, 2)), 1)
    cases["rounded0.1 8"] = np.round(rng.normal(size=(900, 8)), 1)
    cases["lattice2 with infinities"] = grid_rows(1000, 2, 20, 17, np.float64, 3, 14)
    return {name: np.ascontiguousarray(x.astype(dtype)) for name, x in cases.items()}


def kd_switch_rows(dtype_name, distance, kd):
    """Hex digests of the merge rows of the Boruvka passes per kd-switch case
    and index kind, with the kd passes or (kd False) over the index's
    streams."""
    out = []
    for name, x in kd_switch_cases(np.dtype(dtype_name)).items():
        for kind in ("vp_tree", "cover_tree"):
            index = index_of(x, kind, distance)
            with kd_passes(kd):
                rows = search_single_link("boruvka_searchers", x, index, distance).to_scipy_linkage()
            out.append(f"{name.replace(' ', '_')}/{kind}/{rows.tobytes().hex()}")
    return out


# The kd passes stand in for the Boruvka passes over the index's streams:
# the same merge rows bit for bit, whatever the pool size (a tie settled by
# the wrong point, a list cut short or a pass joined in another order shows
# here). The passes over the streams, whose rows do not depend on the pool
# size, run once in this process; the kd passes at pool sizes 1, 2 and 3.
@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
def test_boruvka_kd_passes_equal_the_passes_over_the_streams(distance, dtype):
    code = f"""
        from test_hierarchical_dataspace import kd_switch_rows
        print(" ".join(kd_switch_rows("{dtype}", "{distance}", kd=True)))
    """
    streams = " ".join(kd_switch_rows(dtype, distance, kd=False))
    children = run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])
    for threads, child in zip((1, 2, 3), children):
        assert child.stdout.splitlines() == [streams], threads


def uneven_weight_cases():
    """Sets whose spanning edges fill the sort of the merges unevenly: NaN
    and infinite rows (edges of NaN and +inf weight after the numbers),
    weights over many scales, half the rows copies (many edges of weight 0),
    every row equal (one weight), and the same in single precision. Each has
    more edges than one share of the sort's buckets."""
    rng = np.random.default_rng(17)
    x = rng.normal(size=(3000, 2))
    nan, inf = x.copy(), x.copy()
    nan[rng.permutation(3000)[:40]] = np.nan
    inf[rng.permutation(3000)[:40], 0] = np.inf
    spread = x * np.ldexp(1.0, rng.integers(-60, 60, size=(3000, 1)))
    return {"NaN rows": nan, "infinite rows": inf, "spread": spread,
            "copies": np.vstack([x[:1500], x[:1500]]), "equal": np.ones((2500, 2)),
            "spread f32": spread.astype(np.float32) * np.float32(1e-10)}


def uneven_weight_rows(sorts=None):
    """Hex rows per uneven-weight case; `sorts` "off" forces the replay's
    comparison sort (DOVARURI_REPLAY_SORTS, read at each call)."""
    out = []
    for name, x in uneven_weight_cases().items():
        index = index_of(x, "vp_tree", "euclidean")
        if sorts is not None:
            os.environ["DOVARURI_REPLAY_SORTS"] = sorts
        try:
            rows = search_single_link("boruvka_searchers", x, index).to_scipy_linkage()
        finally:
            os.environ.pop("DOVARURI_REPLAY_SORTS", None)
        out.append(rows.tobytes().hex())
    return out


# The merges are the tree's edges in weight order (ties by their ends): on a
# pool of one thread a radix sort, on more the buckets of the weights sorted
# side by side; each gives the rows of the comparison sort that the switch
# forces at pool sizes 1, 2 and 3, every pool size gives the same rows, and
# on finite rows the weights are scipy's single linkage's.
def test_single_link_merges_sorted_alike_at_every_pool_size():
    code = """
        from test_hierarchical_dataspace import uneven_weight_rows
        print(" ".join(uneven_weight_rows()))
        print(" ".join(uneven_weight_rows("off")))
    """
    runs = [c.stdout.splitlines()
            for c in run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3, 8)])]
    for threads, (fast, compared) in zip((1, 2, 3), runs):
        assert fast == compared, threads
    runs = [fast.split() for fast, _ in runs]
    assert runs[0] == runs[1] == runs[2] == runs[3]
    for (name, x), rows in zip(uneven_weight_cases().items(), runs[0]):
        if x.dtype != np.float64 or not np.isfinite(x).all():
            continue
        ours = np.frombuffer(bytes.fromhex(rows), dtype=np.float64).reshape(-1, 4)[:, 2]
        np.testing.assert_array_equal(ours, sch.linkage(x, "single")[:, 2], err_msg=name)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory resident")
def test_boruvka_searchers_over_a_cover_tree_take_memory_linear_in_the_points():
    # On data full of ties the passes run on the points' streams, kept from
    # phase to phase: kept whole, they took memory growing faster than the
    # points (33 KB a point here, 120 KB at 50000 rows).
    out = run_child("""
        from dovaruri import _vornal as vn
        from test_hdbscan import eight_column_blobs, extra_peak
        x = eight_column_blobs(8000, decimals=1)
        index = vn.build_cover_tree_f64(x)
        print(extra_peak(lambda: vn.boruvka_searchers_single_link_f64(x, index, "euclidean")) / len(x))
    """, timeout=120)
    assert float(out.stdout) < 4096


# ---------------------------------------------------------------- geometric NN-chain

GEOMETRIC_LINKAGES = ["average", "centroid", "ward", "minimum_sum_squares", "minimum_variance",
                      "minimum_variance_increase"]
GEOMETRIC_NAMES = ["average", "group_average", "centroid", "ward", "missq", "minimum_sum_squares", "mnssq",
                   "minimum_variance", "mnvar", "minimum_variance_increase", "mivar"]


def scipy_reference(x, linkage):
    x = x.astype(np.float64)
    if linkage in ("average", "group_average"):
        return sch.linkage(pdist(x, "sqeuclidean"), "average")
    return sch.linkage(x, linkage)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["ward", "average", "group_average"])
def test_geometric_nn_chain_equals_scipy(linkage, dtype):
    x = tie_free(n=80, dtype=dtype)
    z = vn.geometric_nn_chain_f64(x.astype(np.float64), linkage).to_scipy_linkage()
    same_merges(z, scipy_reference(x, linkage), 1e-12)
    z32 = fn("geometric_nn_chain", dtype)(np.asfortranarray(x), linkage).to_scipy_linkage()
    same_merges(z32.astype(np.float64), scipy_reference(x, linkage), TOL[dtype] * 10)


@pytest.mark.parametrize("n, d, shifted", [
    (3000, 1, slice(None)),
    (2000, 3, slice(None)),
    (1500, 9, slice(None)),
    (800, 17, slice(None)),
    # Rows apart in only the first or only the last coordinates: a run of
    # centres is passed over once half of its coordinates put every centre
    # out of reach, and must be measured in full when they do not.
    (1500, 4, slice(0, 2)),
    (1500, 8, slice(0, 4)),
    (1500, 8, slice(4, 8)),
    (1000, 6, slice(3, 6)),
])
def test_geometric_nn_chain_many_tiles_equals_scipy(n, d, shifted):
    # Several groups of tiles, passed over by their bounding boxes; the
    # nearest cluster must still be found wherever it lies.
    x = tie_free(n=n, d=d, seed=n + d)
    x[: n // 4, shifted] += 10.0
    for linkage in ["ward", "average"]:
        z = vn.geometric_nn_chain_f64(x, linkage).to_scipy_linkage()
        same_merges(z, scipy_reference(x, linkage), 1e-10)


def geometric_linkage_values(linkage, a, sa, b, sb, dd):
    """The six linkage distances of A (size a, statistic sa) and B, in the
    element type of the operands and the order of operations of the chain."""
    one = type(a)(1)
    if linkage == "average":
        return sb + (sa + dd)
    if linkage == "centroid":
        return dd
    if linkage == "ward":
        return ((a * b) / (a + b)) * dd
    if linkage == "minimum_sum_squares":
        return (sa + sb) + ((a * b) / (a + b)) * dd
    if linkage == "minimum_variance":
        return ((a * sa + b * sb) + ((a * b) / (a + b)) * dd) / (a + b)
    return ((((b - one) * a) * sa + (a * b) * dd) + ((a - one) * b) * sb) / ((a + b) * (a + b))


@np.errstate(over="ignore", invalid="ignore")  # in IEEE arithmetic, as the chain computes
def geometric_chain_reference(x, linkage):
    """The geometric NN-chain written out step by step (every candidate
    scanned, in point order), for rows of fewer than 16 columns, whose
    squared distances are plain left-to-right sums. Returns the SciPy-style
    rows in float64, or None where the chain stops because the two clusters
    nearest to each other are at NaN."""
    t = x.dtype.type
    n, d = x.shape
    centres, stats = x.copy(), np.zeros(n, x.dtype)
    sizes, ids, live = np.ones(n, np.int64), np.arange(n), np.ones(n, bool)

    def distances(a, others):
        dd = np.zeros(len(others), x.dtype)
        for c in range(d):
            diff = centres[a, c] - centres[others, c]
            dd = dd + diff * diff
        return geometric_linkage_values(linkage, t(sizes[a]), stats[a], sizes[others].astype(x.dtype),
                                        stats[others], dd)

    rows, chain = [], []
    while len(rows) < n - 1:
        while chain and not live[chain[-1]]:
            chain.pop()
        if len(chain) < 2:
            a, b = np.flatnonzero(live)[:2]
            chain = [a]
        else:
            a = chain[-2]
            if not live[a]:
                del chain[-2:]
                continue
            b = chain.pop()
        best = distances(a, [b])[0]
        while True:
            others = np.flatnonzero(live)
            others = others[(others != a) & (others != b)]
            values = distances(a, others)
            # NaN comes after every number: a NaN best is beaten by any.
            better = (values < best) | (np.isnan(best) & ~np.isnan(values))
            if better.any():
                best = values[better].min()
                winner = others[better & (values == best)][0]
            else:
                winner = b
            chain.append(winner)
            if len(chain) >= 3 and winner == chain[-3]:
                break
            a, b = winner, a
        if np.isnan(best):
            return None  # no merge candidate at a number is left
        lo, hi = sorted((a, chain[-1]))
        total = t(sizes[lo] + sizes[hi])
        height = {"average": best, "centroid": np.sqrt(best), "ward": np.sqrt(best + best),
                  "minimum_sum_squares": np.sqrt(best + best)}.get(linkage, np.sqrt(best * t(4)))
        rows.append([min(ids[lo], ids[hi]), max(ids[lo], ids[hi]), height, sizes[lo] + sizes[hi]])
        diff = centres[lo] - centres[hi]
        dd = t(0)
        for c in range(d):
            dd = dd + diff[c] * diff[c]
        if linkage == "average":
            a_, b_, delta = t(sizes[lo]), t(sizes[hi]), stats[hi] + (stats[lo] + dd)
            stats[lo] = ((b_ * b_) * stats[hi] + (a_ * a_) * stats[lo] + (a_ * b_) * delta) / ((a_ + b_) * (a_ + b_))
        elif linkage != "centroid":
            stats[lo] = geometric_linkage_values(linkage, t(sizes[lo]), stats[lo], t(sizes[hi]), stats[hi], dd)
        centres[lo] = (t(sizes[lo]) / total) * centres[lo] + centres[hi] * (t(sizes[hi]) / total)
        sizes[lo] += sizes[hi]
        ids[lo], live[hi] = n + len(rows) - 1, False
        del chain[-3:]
        chain.append(lo)
    heights = [r[2] for r in rows]
    if any(h < g for g, h in zip(heights, heights[1:])):
        # Merges whose two clusters exist, lowest height first, ties by the
        # order they were made in; ids renumbered to the new order.
        uses = {}
        for r, row in enumerate(rows):
            for c in row[:2]:
                if c >= n:
                    uses[c - n] = r
        waiting = [sum(c >= n for c in row[:2]) for row in rows]
        ready = [(rows[r][2], r) for r in range(len(rows)) if waiting[r] == 0]
        heapq.heapify(ready)
        order = []
        while ready:
            r = heapq.heappop(ready)[1]
            order.append(r)
            if r in uses:
                waiting[uses[r]] -= 1
                if waiting[uses[r]] == 0:
                    heapq.heappush(ready, (rows[uses[r]][2], uses[r]))
        position = {r: j for j, r in enumerate(order)}
        rows = [[c if c < n else n + position[c - n] for c in rows[r][:2]] + rows[r][2:] for r in order]
    return np.array(rows, dtype=np.float64).reshape(-1, 4)


def tied_rows(kind, n, d, seed, dtype):
    rng = np.random.default_rng(seed)
    if kind == "grid":
        x = rng.integers(0, 4, size=(n, d)).astype(dtype)
    elif kind == "duplicates":
        x = rng.normal(size=(n, d)).astype(dtype)
        x[rng.integers(0, n, n // 3)] = x[rng.integers(0, n, n // 3)]
    elif kind == "nan":
        x = tie_free(n=n, d=d, seed=seed, dtype=dtype)
        x[rng.integers(0, n, 3), rng.integers(0, d, 3)] = np.nan
    else:
        x = tie_free(n=n, d=d, seed=seed, dtype=dtype)
    return np.ascontiguousarray(x)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, n, d, linkages", [
    ("grid", 1100, 2, GEOMETRIC_LINKAGES),
    ("grid", 300, 5, GEOMETRIC_LINKAGES),
    ("grid", 400, 8, GEOMETRIC_LINKAGES),
    ("duplicates", 400, 3, GEOMETRIC_LINKAGES),
    ("tie_free", 500, 9, GEOMETRIC_LINKAGES),
    ("nan", 300, 2, ["ward", "average", "minimum_sum_squares"]),
])
def test_geometric_nn_chain_equals_its_step_by_step_form(kind, n, d, linkages, dtype, capfd):
    # Ties (integer grids, repeated rows) go to the earlier candidate and the
    # smallest point, and NaN never wins (rows with NaN stop the run), while
    # the scan passes over tiles of centres by their boxes and packs the live
    # clusters as clusters die: every merge, id and height must be the plain
    # scan's, bit for bit.
    x = tied_rows(kind, n, d, n + d, dtype)
    for linkage in linkages:
        z = chain_outcome(lambda: fn("geometric_nn_chain", dtype)(x, linkage), capfd)
        want = geometric_chain_reference(x, linkage)
        assert (z is None) == (want is None), linkage
        if want is not None:
            np.testing.assert_array_equal(z, want, err_msg=linkage)


def test_geometric_ties_go_to_the_smallest_point():
    # Equally spaced points: every candidate of a search ties, and the
    # cluster holding the smallest point wins.
    x = np.arange(8.0).reshape(-1, 1)
    h = vn.geometric_nn_chain_f64(x, "centroid")
    assert rows_of(h)[:4] == [(0, 1, 1.0, 2), (2, 3, 1.0, 2), (4, 5, 1.0, 2), (6, 7, 1.0, 2)]


def test_geometric_minimum_sum_squares_heights_are_union_sums():
    x = tie_free(n=30, seed=2)
    z = vn.geometric_nn_chain_f64(x, "mnssq").to_scipy_linkage()
    members = {i: [i] for i in range(30)}
    for r, (a, b, h, s) in enumerate(z):
        members[30 + r] = members.pop(int(a)) + members.pop(int(b))
        pts = x[members[30 + r]]
        assert h == pytest.approx(np.sqrt(2 * ((pts - pts.mean(0)) ** 2).sum()), rel=1e-9)


@pytest.mark.parametrize("linkage", GEOMETRIC_NAMES + ["WARD", "Mnvar", "Group_Average"])
def test_geometric_two_points_and_names(linkage):
    h = vn.geometric_nn_chain_f64(np.array([[0.0, 0.0], [3.0, 4.0]]), linkage)
    expected = 25.0 if linkage.lower() in ("average", "group_average") else 5.0
    assert rows_of(h) == [(0, 1, pytest.approx(expected), 2)]


@pytest.mark.parametrize("data, linkage, rows", [
    ([[0.0], [10], [20], [21]], "centroid", [(2, 3, 1, 2), (0, 1, 10, 2), (5, 4, 15.5, 4)]),
    ([[0.0], [1], [2]], "centroid", [(0, 1, 1, 2), (2, 3, 1.5, 3)]),
    ([[7.0]], "ward", []),
    ([[1.0, 2.0]] * 4, "mivar", [(0, 1, 0, 2), (2, 4, 0, 3), (3, 5, 0, 4)]),
    (np.zeros((3, 0)), "centroid", [(0, 1, 0, 2), (2, 3, 0, 3)]),
])
def test_geometric_worked_examples(data, linkage, rows):
    h = vn.geometric_nn_chain_f64(np.array(data, dtype=np.float64), linkage)
    assert rows_of(h) == [(a, b, pytest.approx(c), s) for a, b, c, s in rows]


@pytest.mark.parametrize("linkage", ["centroid", "mnvar", "mivar"])
def test_geometric_inversions_never_fail(linkage):
    for seed in range(30):
        x = np.random.default_rng(seed).integers(0, 4, size=(25, 2)).astype(np.float64)
        z = vn.geometric_nn_chain_f64(x, linkage).to_scipy_linkage()
        assert sch.is_valid_linkage(z)


def test_geometric_errors():
    x = np.zeros((3, 2))
    with pytest.raises(TypeError, match="argument 'data'"):
        vn.geometric_nn_chain_f32(x, "ward")
    with pytest.raises(TypeError, match="argument 'linkage'"):
        vn.geometric_nn_chain_f64(x, None)
    for bad in ["ward ", "minimum-variance", "single", "median"]:
        with pytest.raises(ValueError, match="^unsupported geometric linkage: expected one of average, "
                                             "group_average, centroid, ward, minimum_sum_squares, "
                                             "minimum_variance, minimum_variance_increase$"):
            vn.geometric_nn_chain_f64(x, bad)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.geometric_nn_chain_f64(np.zeros((0, 2)), "ward")


# ---------------------------------------------------------------- incremental NN-chain


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("linkage", ["ward", "average"])
def test_incremental_equals_geometric_and_scipy(linkage, kind, dtype):
    x = tie_free(n=100, dtype=dtype)
    h = fn("incremental_nn_chain", dtype)(x, linkage, index_of(x, kind))
    same_merges(h.to_scipy_linkage().astype(np.float64), scipy_reference(x, linkage), TOL[dtype] * 10)
    g = fn("geometric_nn_chain", dtype)(x, linkage).to_scipy_linkage()
    same_merges(h.to_scipy_linkage(), g, TOL[dtype])


@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("linkage, height", [
    ("centroid", 2.5), ("average", 6.5), ("group_average", 6.5), ("ward", np.sqrt(25 / 3)), ("missq", np.sqrt(25 / 3)),
    ("minimum_sum_squares", 3.05505046), ("mnvar", 2.49443826), ("MIVAR", 2.3570226),
])
def test_incremental_worked_example(linkage, height, kind):
    x = np.array([[0.0], [1.0], [3.0]])
    h = vn.incremental_nn_chain_f64(x, linkage, index_of(x, kind))
    assert rows_of(h) == [(0, 1, 1.0, 2), (2, 3, pytest.approx(height, rel=1e-8), 3)]


@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("linkage", ["ward", "average", "centroid", "mivar"])
def test_incremental_stops_on_a_nan_row_as_agnes_does(linkage, kind, capfd):
    # A NaN linkage is never nearer than a number; a row of NaN has no
    # partner, and the matrix algorithms fail the same way. Index kinds used
    # to disagree here, merging at NaN in an order of their own.
    x = tie_free(n=30, d=2, seed=1)
    x[[0, 4]] = np.nan
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.incremental_nn_chain_f64(x, linkage, index_of(x, kind))
    assert "no merge candidate found" in capfd.readouterr().err


def test_incremental_compares_squared_with_squared():
    # Below unit distances the search must still reach the nearest cluster:
    # 0 and -0.85 merge first.
    x = np.array([[0.0], [0.9], [-0.85]])
    h = vn.incremental_nn_chain_f64(x, "centroid", index_of(x, "vp_tree"))
    assert rows_of(h) == [(0, 2, pytest.approx(0.85), 2), (1, 3, pytest.approx(1.325), 3)]


# A candidate cluster is judged by the first of its points the search
# returns, which can lie far from the cluster's centre; these sets made the
# search pass over the nearest cluster when its spread was left out.
@pytest.mark.parametrize("data, linkage, kind, rows", [
    # 5 joins {1, 3} (sum of squares 8, height 4), not 10 (height 5)
    ([[1.0], [10], [5], [3]], "minimum_sum_squares", "vp_tree",
     [(0, 3, 2.0, 2), (2, 4, 4.0, 3), (1, 5, 9.46044396, 4)]),
    ([[4.5, -1.0], [-4.7, 8.9], [-7.2, -4.4], [1.9, -5.6]], "minimum_sum_squares", "vp_tree",
     [(0, 3, 5.28393793, 2), (2, 4, 13.18129989, 3), (1, 5, 20.97879882, 4)]),
    ([[-3.5, -7.3], [9.1, -3.3], [12.2, 6.1], [1.8, 4.1], [5.8, 1.8]], "minimum_sum_squares", "cover_tree",
     [(3, 4, 4.6141088, 2), (1, 2, 9.89797959, 2), (5, 6, 14.76177496, 4), (0, 7, 23.35791087, 5)]),
    # 0.5 joins {4.4, 4.5} (variance 3.4689, height 3.7250), not -3.3 (3.8)
    ([[4.4], [0.5], [-3.3], [4.5]], "minimum_variance", "vp_tree",
     [(0, 3, 0.1, 2), (1, 4, 3.72499068, 3), (2, 5, 6.43797328, 4)]),
    ([[4.4], [0.5], [-3.3], [4.5]], "minimum_variance", "cover_tree",
     [(0, 3, 0.1, 2), (1, 4, 3.72499068, 3), (2, 5, 6.43797328, 4)]),
    ([[3.8, -8.2], [2.0, 8.6], [0.4, -1.0], [-7.1, 2.2]], "minimum_variance_increase", "vp_tree",
     [(0, 2, 7.96241169, 2), (3, 4, 10.78599916, 3), (1, 5, 9.81092079, 4)]),
    # (1, 3) joins {(2, 2), (1, 2)} at mean squared distance 1.5, not (0, 2) at 2
    ([[2.0, 2.0], [0, 2], [1, 3], [0, 0], [1, 2]], "average", "vp_tree",
     [(0, 4, 1.0, 2), (2, 5, 1.5, 3), (1, 6, 2.33333333, 4), (3, 7, 6.75, 5)]),
    ([[-3.6, 7.1], [1.7, -2.4], [0.4, -2.1], [-3.5, 1.8], [3.2, 4.5], [2.3, 16.7]], "centroid", "cover_tree",
     # 4 joins {0, 3} at 6.75, nearer than {1, 2} at 7.08
     [(1, 2, 1.33416641, 2), (0, 3, 5.30094331, 2), (4, 7, 6.75018518, 3), (6, 8, 7.1159055, 5),
      (5, 9, 15.15526311, 6)]),
])
def test_incremental_reaches_spread_clusters(data, linkage, kind, rows):
    x = np.array(data)
    h = vn.incremental_nn_chain_f64(x, linkage, index_of(x, kind))
    assert rows_of(h) == [(a, b, pytest.approx(c, rel=1e-8), s) for a, b, c, s in rows]


INCREMENTAL_LINKAGES = ["ward", "average", "centroid", "minimum_sum_squares", "minimum_variance",
                        "minimum_variance_increase"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", INCREMENTAL_LINKAGES)
def test_incremental_is_exact_with_either_index(linkage, dtype):
    # The search must find the cluster nearest under the linkage whatever
    # order the index returns points in: both index kinds give one
    # hierarchy, and for the linkages whose chain cannot meet inversions
    # it is AGNES's (average: of squared distances).
    matrix_distance = "sqeuclidean" if linkage == "average" else "euclidean"
    for seed, n, d, scale in [(0, 150, 3, 1.0), (1, 200, 2, 30.0), (2, 120, 5, 0.01)]:
        x = tie_free(n=n, d=d, seed=seed, dtype=dtype) * dtype(scale)
        x[: n // 3] *= dtype(0.05)
        vp = fn("incremental_nn_chain", dtype)(x, linkage, index_of(x, "vp_tree")).to_scipy_linkage()
        cover = fn("incremental_nn_chain", dtype)(x, linkage, index_of(x, "cover_tree")).to_scipy_linkage()
        same_merges(vp, cover, TOL[dtype])
        if linkage in ("ward", "average", "minimum_sum_squares"):
            ref = fn("agnes", dtype)(x, linkage, matrix_distance).to_scipy_linkage()
            same_merges(vp, ref, TOL[dtype] * 10)


@pytest.mark.parametrize("data, linkage, rows", [
    ([[4.0, 4.0]], "ward", []),
    ([[0.0, 0.0], [3.0, 4.0]], "average", [(0, 1, 25.0, 2)]),
    ([[0.0, 0.0], [3.0, 4.0]], "mnvar", [(0, 1, 5.0, 2)]),
    ([[1.0, 1.0]] * 4, "centroid", [(0, 1, 0, 2), (2, 4, 0, 3), (3, 5, 0, 4)]),
])
def test_incremental_small_cases(data, linkage, rows):
    x = np.array(data)
    h = vn.incremental_nn_chain_f64(x, linkage, index_of(x, "vp_tree"))
    assert rows_of(h) == [(a, b, pytest.approx(c), s) for a, b, c, s in rows]


def test_incremental_errors():
    x = tie_free(n=10)
    vp = index_of(x, "vp_tree")
    with pytest.raises(TypeError, match="argument 'data'"):
        vn.incremental_nn_chain_f32(x, "ward", vp)
    with pytest.raises(TypeError, match="argument 'linkage'"):
        vn.incremental_nn_chain_f64(x, 1, vp)
    with pytest.raises(TypeError, match="argument 'index'"):
        vn.incremental_nn_chain_f64(x, "ward", None)
    for bad in ["median", "single", "ward "]:
        with pytest.raises(ValueError, match="^unsupported incremental linkage: expected one of average, "
                                             "group_average, centroid, ward, minimum_sum_squares, "
                                             "minimum_variance, minimum_variance_increase$"):
            vn.incremental_nn_chain_f64(x, bad, index_of(x, "kd_tree"))
    with pytest.raises(ValueError, match="20.*10|10.*20"):
        vn.incremental_nn_chain_f64(x, "ward", index_of(tie_free(n=20), "vp_tree"))
    with pytest.raises(ValueError):
        vn.incremental_nn_chain_f64(x, "ward", index_of(x, "vp_tree", "manhattan"))
    one = x[:1].copy()
    for other in [index_of(x, "kd_tree"), index_of(x, "linear_scan"), index_of(x.astype(np.float32), "vp_tree")]:
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            vn.incremental_nn_chain_f64(x, "ward", other)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.incremental_nn_chain_f64(one, "ward", index_of(one, "kd_tree"))


# ---------------------------------------------------------------- the data-space chains' NaN rule
# A NaN linkage value comes after every number, and no merge is made at NaN:
# where the two clusters nearest to each other are at NaN, neither has a
# partner at a number, and the chains stop as the matrix algorithms do. Under
# Euclidean geometry a row with a NaN coordinate (or two rows with the same
# infinity on an axis) is at NaN from everything it could join.


def chain_outcome(call, capfd):
    """The SciPy-style table of call() in float64, or None where the run
    stops because no merge candidate at a number is left (RuntimeError, the
    reason on standard error). A table never holds a NaN height."""
    try:
        z = call().to_scipy_linkage()
    except RuntimeError as e:
        assert str(e) == "worker thread panicked"
        assert "no merge candidate found" in capfd.readouterr().err
        return None
    assert not np.isnan(z[:, 2]).any()
    return z.astype(np.float64)


def rows_at_nan(kind, dtype):
    x = tie_free(n=30, d=2, seed=4, dtype=dtype)
    if kind == "first row of NaN":
        x[0] = np.nan
    elif kind == "one NaN coordinate":
        x[13, 1] = np.nan
    elif kind == "two rows of NaN":
        x[[6, 21]] = np.nan
    else:  # the same infinity in two rows: NaN between them, +inf to the rest
        x[[5, 17], 0] = np.inf
    return x


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["first row of NaN", "one NaN coordinate", "two rows of NaN", "equal infinities"])
@pytest.mark.parametrize("linkage", GEOMETRIC_LINKAGES)
def test_chains_never_merge_at_nan(linkage, kind, dtype, capfd):
    # The geometric chain used to merge such rows at NaN heights; it now
    # stops where the incremental chain, AGNES and the step-by-step form do.
    x = rows_at_nan(kind, dtype)
    assert chain_outcome(lambda: fn("geometric_nn_chain", dtype)(x, linkage), capfd) is None
    for index in ["vp_tree", "cover_tree"]:
        assert chain_outcome(lambda: fn("incremental_nn_chain", dtype)(x, linkage, index_of(x, index)), capfd) is None
    distance = "sqeuclidean" if linkage == "average" else "euclidean"
    assert chain_outcome(lambda: fn("agnes", dtype)(x, linkage, distance), capfd) is None
    assert geometric_chain_reference(x, linkage) is None


def overflowing_rows(seed, dtype):
    """Finite rows, half of them so large that squared differences overflow:
    the minimum variance increase of a point and a cluster whose statistic
    is +inf is NaN (0 * inf), while other pairs stay numbers."""
    rng = np.random.default_rng(seed)
    n, d = int(rng.integers(4, 14)), int(rng.integers(1, 3))
    big = 1e200 if dtype == np.float64 else 1e25
    x = rng.normal(size=(n, d)) * np.where(rng.random((n, 1)) < 0.5, big, 1.0)
    return np.ascontiguousarray(x.astype(dtype))


@pytest.mark.parametrize("dtype, big, step", [(np.float64, 1e160, 1e150), (np.float32, 1e20, 1e15)])
def test_chains_merge_around_nan_links(dtype, big, step, capfd):
    # 0 and 1 merge at +inf into a cluster with statistic +inf; the point 2
    # is then at NaN from it and must still find 3, at a number, before the
    # two pairs merge at +inf.
    x = np.array([[0.0], [big], [2 * big], [2 * big + step]], dtype)
    want = geometric_chain_reference(x, "minimum_variance_increase")
    assert want[:, [0, 1, 3]].tolist() == [[2, 3, 2], [0, 1, 2], [5, 4, 4]]
    assert want[0, 2] == pytest.approx(x[3, 0] - x[2, 0], rel=1e-6) and np.isinf(want[1:, 2]).all()
    calls = [lambda: fn("geometric_nn_chain", dtype)(x, "mivar")]
    calls += [lambda i=i: fn("incremental_nn_chain", dtype)(x, "mivar", index_of(x, i)) for i in ["vp_tree", "cover_tree"]]
    for call in calls:
        np.testing.assert_array_equal(chain_outcome(call, capfd), want)
    # Random rows of that kind: the step-by-step form, bit for bit.
    for seed in range(40):
        x = overflowing_rows(seed, dtype)
        want = geometric_chain_reference(x, "minimum_variance_increase")
        z = chain_outcome(lambda: fn("geometric_nn_chain", dtype)(x, "mivar"), capfd)
        assert (z is None) == (want is None), seed
        if want is not None:
            np.testing.assert_array_equal(z, want, err_msg=str(seed))
