"""HDBSCAN: the seven constructions against each other and against the
hdbscan package and scikit-learn, the worked examples of the extraction
methods, degenerate input and errors (interruption: test_interrupt.py)."""

import functools
import threading

import numpy as np
import pytest
from sklearn.datasets import make_blobs

from dovaruri import _vornal as vn
from data import construct, suffix, tie_free
from hierarchical_cases import kd_passes, partition_levels
from support import UNDER_ASAN, run_child, run_children

SEARCH = ["buffered_search", "lazy_buffered_search", "boruvka_searchers", "heap_of_searchers", "restarting_search"]
ALL = ["hdbscan_prim", "slink_hdbscan"] + SEARCH


# ------------------------------------------------------------ constructions


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance,kind", [("euclidean", "vp_tree"), ("manhattan", "cover_tree"), ("chebyshev", "vp_tree")])
def test_every_construction_gives_the_same_heights_and_core_distances(dtype, distance, kind):
    x = tie_free(400, 3, seed=1, dtype=dtype)
    ref = construct("hdbscan_prim", x, 5, distance=distance)
    heights = ref.to_scipy_linkage()[:, 2]
    assert ref.to_scipy_linkage().dtype == dtype and np.all(np.diff(heights) >= 0)
    for name in ALL[1:]:
        h = construct(name, x, 5, distance=distance, kind=kind)
        link = h.to_scipy_linkage()
        assert link.shape == (399, 4), name
        np.testing.assert_array_equal(np.sort(link[:, 2]), heights, err_msg=name)
        np.testing.assert_array_equal(h.core_distances(), ref.core_distances(), err_msg=name)
        assert link[-1, 3] == 400


def test_heights_are_mutual_reachability_single_linkage():
    from scipy.cluster.hierarchy import linkage
    from scipy.spatial.distance import cdist, squareform

    x = tie_free(120, 2, seed=3)
    d = cdist(x, x)
    core = np.sort(d, axis=1)[:, 4]
    mr = np.maximum(np.maximum.outer(core, core), d)
    np.fill_diagonal(mr, 0)
    expected = linkage(squareform(mr, checks=False), "single")[:, 2]
    h = construct("hdbscan_prim", x, 5)
    np.testing.assert_allclose(h.core_distances(), core, rtol=1e-12)
    np.testing.assert_allclose(h.to_scipy_linkage()[:, 2], expected, rtol=1e-12)


@pytest.mark.parametrize("slack", [1, 2, 50])
@pytest.mark.parametrize("name", ["buffered_search", "lazy_buffered_search"])
def test_slack_changes_only_the_work(name, slack):
    x = tie_free(200, 2, seed=4)
    ref = construct("hdbscan_prim", x, 3).to_scipy_linkage()[:, 2]
    got = construct(name, x, 3, slack=slack).to_scipy_linkage()[:, 2]
    np.testing.assert_array_equal(np.sort(got), ref)


def test_a_cached_index_answers_the_core_distances():
    x = tie_free(150, 2, seed=5)
    index = vn.build_vp_tree_f64(x, "euclidean", precompute=10)
    ref = construct("hdbscan_prim", x, 4)
    for name in SEARCH:
        h = construct(name, x, 4, index=index)
        np.testing.assert_array_equal(h.core_distances(), ref.core_distances())


# ---------------------------------------------------------------- oracles


def blobs(seed=0):
    x, _ = make_blobs(600, centers=4, cluster_std=0.5, random_state=seed)
    noise = np.random.default_rng(seed).uniform(x.min(), x.max(), size=(40, 2))
    return np.vstack([x, noise])


def flat_labels(h, min_cluster_size):
    """Labels from extract_hdbscan: the records below the root are the
    selected clusters, the root's own members are noise."""
    e = h.extract_hdbscan(min_cluster_size, True)
    nodes = e["hierarchy"]["nodes"]
    labels = np.full(len(h.core_distances()), -1)
    for label, position in enumerate(nodes[0]["children"]):
        labels[nodes[position]["members"]] = label
    return labels


def mismatches(a, b):
    """Points whose label differs from the majority label, in b, of their
    label in a (noise maps to noise only)."""
    wrong = 0
    for label in np.unique(a):
        peer = b[a == label]
        target = -1 if label == -1 else np.bincount(peer[peer >= 0]).argmax() if np.any(peer >= 0) else -2
        wrong += int(np.sum(peer != target))
    return wrong


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_flat_clusters_agree_with_hdbscan_and_sklearn(seed):
    hdbscan = pytest.importorskip("hdbscan")
    from sklearn.cluster import HDBSCAN
    from sklearn.neighbors import NearestNeighbors

    x = blobs(seed)
    # The hdbscan package does not count the point itself in min_samples;
    # scikit-learn does, like min_points. Both peers judge a few border
    # points that leave a cluster at a split height differently.
    ours = flat_labels(construct("boruvka_searchers", x, 6, kind="cover_tree"), 15)
    peer = hdbscan.HDBSCAN(min_cluster_size=15, min_samples=5, approx_min_span_tree=False).fit(x).labels_
    assert ours.max() == peer.max() and mismatches(ours, peer) <= 2
    ours = flat_labels(construct("boruvka_searchers", x, 5, kind="cover_tree"), 15)
    sk = HDBSCAN(min_cluster_size=15, min_samples=5, copy=True).fit(x).labels_
    assert ours.max() == sk.max() and mismatches(ours, sk) <= 2
    dist, _ = NearestNeighbors(n_neighbors=5).fit(x).kneighbors(x)
    np.testing.assert_allclose(construct("hdbscan_prim", x, 5).core_distances(), dist[:, -1], rtol=1e-12)


def test_glosh_scores_are_highest_for_noise():
    # The scores compare a point's core distance with the lowest level of its
    # cluster's subtree, not with the height at which it leaves the cluster
    # as the hdbscan package does; both rank the scattered points highest.
    x = blobs(0)
    h = construct("hdbscan_prim", x, 5)
    glosh = h.extract_hdbscan(15, True)["glosh"]
    noise = flat_labels(h, 15) == -1
    assert np.all((glosh >= 0) & (glosh <= 1))
    assert glosh[noise].mean() > 2 * glosh[~noise].mean()
    assert glosh[600:].mean() > glosh[:600].mean()


# ---------------------------------------------------------- worked examples


def two_points(gap=1.0, dtype=np.float64):
    return np.array([[0.0], [gap]], dtype=dtype)


@pytest.mark.parametrize("name", ALL)
def test_two_points_make_one_merge(name):
    h = construct(name, two_points(), 2)
    np.testing.assert_array_equal(h.to_scipy_linkage(), [[0, 1, 1.0, 2]])
    np.testing.assert_array_equal(h.core_distances(), [1.0, 1.0])


@pytest.mark.parametrize("name", ALL)
def test_one_point(name):
    x = np.array([[3.0, 4.0]])
    h = construct(name, x, 2)
    assert h.to_scipy_linkage().shape == (0, 4)
    np.testing.assert_array_equal(h.core_distances(), [np.inf])
    e = h.extract_hdbscan(2, True)
    assert e["hierarchy"]["nodes"] == [] and e["hierarchy"]["roots"].dtype == np.int64
    np.testing.assert_array_equal(e["glosh"], [0.0])
    assert h.extract_simplified(3)["nodes"] == []
    np.testing.assert_array_equal(h.extract_clusters_with_noise(1, 5), [0])


def nodes_of(tree):
    return [(n["distance"], n["members"].tolist(), n["children"].tolist()) for n in tree["nodes"]]


# Points on a line whose merges are exactly the worked examples' merges: the
# core distances come out as the examples give them (min_points 2).
FIVE = np.array([[0.0], [1.0], [5.0], [6.0], [16.0]])


def test_extract_hdbscan_worked_examples():
    h = construct("hdbscan_prim", FIVE, 2)
    np.testing.assert_array_equal(h.to_scipy_linkage(), [[0, 1, 1, 2], [2, 3, 1, 2], [5, 6, 4, 4], [4, 7, 10, 5]])
    np.testing.assert_array_equal(h.core_distances(), [1, 1, 1, 1, 10])
    e = h.extract_hdbscan(2, True)
    assert nodes_of(e["hierarchy"]) == [(10.0, [4], [1, 2]), (1.0, [2, 3], []), (1.0, [0, 1], [])]
    np.testing.assert_array_equal(e["hierarchy"]["roots"], [0])
    np.testing.assert_allclose(e["glosh"], [0, 0, 0, 0, 0.9])
    flat = h.extract_hdbscan(2, False)
    assert [n[:2] for n in nodes_of(flat["hierarchy"])] == [n[:2] for n in nodes_of(e["hierarchy"])]
    np.testing.assert_array_equal(flat["hierarchy"]["roots"], [0, 1, 2])
    # min_cluster_size of n or more: one record holding every point.
    assert nodes_of(h.extract_hdbscan(5, True)["hierarchy"]) == [(10.0, [2, 3, 0, 1, 4], [])]


def test_extract_hdbscan_eight_points():
    # Core distances 1, 1, 2, 1, 1, 2, 1, 1 and merges (0,1),(3,4),(6,7) at 1,
    # (2,8),(5,9) at 2, (11,12) at 4, (10,13) at 8.
    x = np.array([[0.0], [1.0], [3.0], [7.0], [8.0], [10.0], [30.0], [31.0]])
    h = construct("hdbscan_prim", x, 2)
    np.testing.assert_array_equal(h.to_scipy_linkage()[:, :3],
                                  [[0, 1, 1], [3, 4, 1], [6, 7, 1], [2, 8, 2], [5, 9, 2], [11, 12, 4], [10, 13, 20]])
    e = h.extract_hdbscan(2, True)
    assert nodes_of(e["hierarchy"]) == [(20.0, [], [1, 2, 3]), (2.0, [3, 4, 5], []), (2.0, [0, 1, 2], []),
                                        (1.0, [6, 7], [])]
    # Points 2 and 5 join their clusters at 2 after the pairs formed at 1: a
    # cluster's level stays the least height in it, so they score 1 - 1/2.
    np.testing.assert_array_equal(e["glosh"], [0, 0, 0.5, 0, 0, 0.5, 0, 0])


def test_glosh_equals_the_hdbscan_package_where_points_leave_at_their_core_distance():
    # Two chains whose gaps grow outwards and one far point: every point joins
    # its cluster at its own core distance, the level at which the hdbscan
    # package sees it leave (its min_samples leaves out the point itself).
    hdbscan = pytest.importorskip("hdbscan")
    chain = np.cumsum([0.0, 1.0, 1.05, 1.1, 1.2, 1.3, 1.45, 1.6])
    x = np.concatenate([chain, 100.0 - chain, [250.0]])[:, None]
    ref = hdbscan.HDBSCAN(min_cluster_size=3, min_samples=1, algorithm="generic").fit(x)
    for dtype in (np.float64, np.float32):
        e = construct("hdbscan_prim", x.astype(dtype), 2).extract_hdbscan(3, False)
        assert sorted(map(sorted, (node["members"].tolist() for node in e["hierarchy"]["nodes"][1:]))) == [
            list(range(8)), list(range(8, 16))]
        assert e["glosh"].min() == 0 and e["glosh"][7] > 0
        np.testing.assert_allclose(e["glosh"], ref.outlier_scores_, rtol=0, atol=1e-5 if dtype == np.float32 else 1e-12)


def test_extract_hdbscan_with_minimum_size_one():
    h = construct("hdbscan_prim", np.array([[0.0], [1.0]]), 1)
    e = h.extract_hdbscan(1, True)
    assert nodes_of(e["hierarchy"]) == [(1.0, [], [1, 2]), (0.0, [1], []), (0.0, [0], [])]
    flat = h.extract_hdbscan(1, False)
    np.testing.assert_array_equal(flat["hierarchy"]["roots"], [0, 1, 2])


def test_extract_simplified_examples():
    h = construct("hdbscan_prim", FIVE, 2)
    t = h.extract_simplified(2)
    assert nodes_of(t) == [(1.0, [2, 3], []), (1.0, [0, 1], []), (10.0, [4], [0, 1])]
    np.testing.assert_array_equal(t["roots"], [2])
    assert nodes_of(h.extract_simplified(3)) == [(10.0, [2, 3, 0, 1, 4], [])]
    # Minimum size 1: two points within their core distances become two
    # one-point nodes under a record without members.
    two = construct("hdbscan_prim", two_points(), 2)
    assert nodes_of(two.extract_simplified(1)) == [(1.0, [0], []), (1.0, [1], []), (1.0, [], [0, 1])]


def test_extract_clusters_with_noise_cases():
    h = construct("hdbscan_prim", FIVE, 2)  # merges (0,1), (2,3), (5,6), (4,7)
    cases = [
        ((1, 2), [0, 0, 0, 0, 0]),  # count 1 after the last merge
        ((2, 2), [1, 1, 0, 0, -1]),  # cut after two pairs; the later pair is 0
        ((1, 6), [-1] * 5),  # no cluster is ever large enough
        ((9, 2), [-1] * 5),  # no state is nearer 9 than the start
        ((5, 1), [0, 1, 2, 3, 4]),  # size 1: every single point is a cluster
        ((3, 1), [1, 1, 0, 0, 2]),
    ]
    for (k, s), expected in cases:
        np.testing.assert_array_equal(h.extract_clusters_with_noise(k, s), expected, err_msg=str((k, s)))
    np.testing.assert_array_equal(construct("hdbscan_prim", two_points(), 2).extract_clusters_with_noise(1, 2), [0, 0])


@pytest.mark.parametrize("call,text", [
    (lambda h: h.extract_hdbscan(0, True), "min_cluster_size must be positive"),
    (lambda h: h.extract_simplified(0), "min_cluster_size must be positive"),
    (lambda h: h.extract_clusters_with_noise(0, 0), "num_clusters must be positive"),
    (lambda h: h.extract_clusters_with_noise(1, 0), "min_cluster_size must be positive"),
])
def test_extraction_argument_checks(call, text):
    h = construct("hdbscan_prim", FIVE, 2)
    with pytest.raises(BaseException, match=text):
        call(h)


def test_deep_trees_do_not_exhaust_the_stack():
    x = np.cumsum(np.arange(1, 20001, dtype=np.float64) * 1e-3)[:, None]  # a chain, gaps growing
    h = construct("slink_hdbscan", x, 1)
    e = h.extract_hdbscan(1, True)
    assert len(e["glosh"]) == 20000
    assert sum(len(n["members"]) for n in h.extract_simplified(1)["nodes"]) == 20000


def test_extract_simplified_is_fast_on_a_chain():
    # A caterpillar (gaps growing by one) merges one point at a time into a
    # group smaller than the minimum size; copying the group at every merge
    # took about a minute at this size.
    code = """
        import numpy as np
        from dovaruri import _vornal as vn
        n = 100000
        x = np.cumsum(np.arange(1, n + 1))[:, None].astype(np.float64)
        index = vn.build_vp_tree_f64(x, "euclidean")
        h = vn.boruvka_searchers_hdbscan_f64(x, 1, distance="euclidean", index=index)
        tree = h.extract_simplified(n + 1)
        members = np.concatenate([node["members"] for node in tree["nodes"]])
        assert np.array_equal(np.sort(members), np.arange(n))
        assert len(tree["roots"]) == 1
    """
    run_child(code, timeout=30)


@pytest.mark.parametrize("name", ["buffered_search", "lazy_buffered_search"])
def test_huge_slack_is_refused_before_any_search(name):
    # With a slack beyond n every stream keeps all n - 1 candidates: 16 n^2
    # bytes, terabytes here. The request must fail at once with MemoryError
    # rather than search for hours and end in the out-of-memory killer.
    code = f"""
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(500_000, 2))
        index = vn.build_vp_tree_f64(x, "euclidean")
        try:
            vn.{name}_hdbscan_f64(x, 5, 2**62, distance="euclidean", index=index)
        except MemoryError as e:
            assert "slack" in str(e)
        else:
            raise AssertionError("no MemoryError")
    """
    run_child(code, timeout=60)


def test_accessors_return_copies_and_types():
    h32 = construct("hdbscan_prim", FIVE.astype(np.float32), 2)
    assert h32.core_distances().dtype == np.float32 and h32.to_scipy_linkage().dtype == np.float32
    c = h32.core_distances()
    c[:] = 7
    assert h32.core_distances()[0] == 1
    with pytest.raises(TypeError, match="HdbscanHierarchyF32"):
        vn.HdbscanHierarchyF32.core_distances(construct("hdbscan_prim", FIVE, 2))
    with pytest.raises(TypeError):
        vn.HdbscanHierarchyF64()


def test_concurrent_extractions_share_one_object():
    h = construct("hdbscan_prim", blobs(0), 5)
    out = []
    threads = [threading.Thread(target=lambda: out.append(h.extract_hdbscan(10, True))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(out) == 4 and all(nodes_of(o["hierarchy"]) == nodes_of(out[0]["hierarchy"]) for o in out)


# ------------------------------------------------------------ degenerate input


@pytest.mark.parametrize("name", ALL)
def test_more_min_points_than_points_joins_everything_at_infinity(name):
    x = tie_free(6, 2)
    h = construct(name, x, 10)
    link = h.to_scipy_linkage()
    assert link.shape == (5, 4) and np.all(np.isinf(link[:, 2])) and link[-1, 3] == 6
    assert np.all(np.isinf(h.core_distances()))
    assert np.all(np.isnan(h.extract_hdbscan(2, True)["glosh"]))


@pytest.mark.parametrize("name", ALL)
def test_duplicates_join_at_their_core_distance(name):
    x = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [5.0, 5.0], [5.0, 5.0], [5.0, 6.0]])
    h = construct(name, x, 2)
    link = h.to_scipy_linkage()
    assert link.shape == (5, 4)
    np.testing.assert_array_equal(np.sort(link[:, 2]), construct("hdbscan_prim", x, 2).to_scipy_linkage()[:, 2])
    np.testing.assert_array_equal(h.core_distances(), [0, 0, 0, 0, 0, 1])


def grid_with_duplicates(dtype):
    """Integer grid points, each repeated: ties everywhere."""
    rng = np.random.default_rng(7)
    x = rng.integers(0, 6, size=(150, 2)).astype(dtype)
    return np.vstack([x, x[:60], rng.normal(scale=8, size=(40, 2)).astype(dtype)])


def tight_clusters(dtype):
    """Tight clusters: large components early on."""
    return make_blobs(300, n_features=3, centers=8, random_state=303)[0].astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("name", SEARCH)
def test_cover_tree_constructions_on_clustered_and_tied_data(name, distance, dtype):
    # The searches of a cover tree may leave out whole subtrees of the
    # query's component: a subtree holding an outside point must never go.
    for x in [tight_clusters(dtype), grid_with_duplicates(dtype)]:
        ref = construct("hdbscan_prim", x, 4, distance=distance)
        h = construct(name, x, 4, distance=distance, kind="cover_tree")
        np.testing.assert_array_equal(np.sort(h.to_scipy_linkage()[:, 2]), ref.to_scipy_linkage()[:, 2])
        np.testing.assert_array_equal(h.core_distances(), ref.core_distances())


def clusters_of_many_scales(dtype, d):
    """Clusters whose sizes span the exponent range (the distances too, as
    far as no sum of squares leaves the range), with repeated points."""
    rng = np.random.default_rng(21 + d)
    top = 140 if dtype == np.float64 else 12
    parts = [rng.normal(size=(60, d)) * 10.0 ** e + 10.0 ** (e + 2) * i for i, e in enumerate(range(-top, top + 1, top // 3))]
    x = np.vstack(parts)
    return np.vstack([x, x[::7]]).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("d", [1, 2, 3, 4, 6])
@pytest.mark.parametrize("name,slack", [("lazy_buffered_search", 0), ("lazy_buffered_search", 4),
                                        ("heap_of_searchers", None)])
def test_cover_tree_searches_over_distances_of_every_scale(name, slack, d, dtype):
    # The subtrees a cover-tree search keeps aside are ordered by the bit
    # patterns of their bounds and distances; the short rows are measured by
    # a written-out sum. Both must leave every height and core distance as
    # Prim's exact ones.
    x = clusters_of_many_scales(dtype, d)
    for distance in ["euclidean", "manhattan"]:
        ref = construct("hdbscan_prim", x, 3, distance=distance)
        h = construct(name, x, 3, distance=distance, kind="cover_tree", slack=slack)
        np.testing.assert_array_equal(np.sort(h.to_scipy_linkage()[:, 2]), ref.to_scipy_linkage()[:, 2])
        np.testing.assert_array_equal(h.core_distances(), ref.core_distances())


@pytest.mark.parametrize("name", ["lazy_buffered_search", "heap_of_searchers", "buffered_search"])
def test_cover_tree_built_on_other_rows_is_refused(name):
    # Rows that agree with the build data on an evenly spaced sample of 64
    # rows and nowhere else: every value takes part in the comparison, so
    # the searches never run over rows their bounds do not hold for.
    x = tie_free(300, 3, seed=5)
    other = tie_free(300, 3, seed=6) * 4.0
    sampled = np.arange(64) * 299 // 63
    other[sampled] = x[sampled]
    index = vn.build_cover_tree_f64(other, "euclidean")
    with pytest.raises(ValueError, match="the index was built on other data") as info:
        construct(name, x, 3, index=index)
    assert info.value.__notes__[0].startswith("the first value that differs is at row 1, column 0")


def blobs_with_noise(dtype, d):
    """Blobs that become large components after a few phases, and uniform
    noise that joins them late."""
    x, _ = make_blobs(2400, n_features=d, centers=6, cluster_std=1.0, center_box=(-12, 12), random_state=11)
    noise = np.random.default_rng(11).uniform(-15, 15, size=(150, d))
    return np.vstack([x, noise]).astype(dtype)


def wide_grid(dtype):
    """A 2-D integer grid with every point twice: equal reaches everywhere."""
    x = np.random.default_rng(12).integers(0, 40, size=(1200, 2)).astype(dtype)
    return np.vstack([x, x[::-1]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("case,distance,min_points", [
    ("blobs3", "euclidean", 6), ("blobs8", "euclidean", 6), ("blobs3", "manhattan", 4),
    ("grid", "euclidean", 1), ("grid", "manhattan", 5),
])
def test_boruvka_phases_on_large_components(case, distance, min_points, kind, dtype):
    # Late phases take each component's weight from a kd-tree walk over the
    # other components' points: a walk that wrongly passes over a point
    # reaching the weight changes the levels at which components join.
    x = {"blobs3": lambda: blobs_with_noise(dtype, 3), "blobs8": lambda: blobs_with_noise(dtype, 8),
         "grid": lambda: wide_grid(dtype)}[case]()
    ref = construct("hdbscan_prim", x, min_points, distance=distance).to_scipy_linkage()
    h = construct("boruvka_searchers", x, min_points, distance=distance, kind=kind)
    link = h.to_scipy_linkage()
    np.testing.assert_array_equal(np.sort(link[:, 2]), ref[:, 2])
    if case == "grid":  # few distinct heights: the partitions at each one
        assert partition_levels(link, len(x)) == partition_levels(ref, len(x))


def pool_cases(dtype):
    """Data on which the Boruvka passes run several phases: tie-free rows,
    a lattice (equal reaches everywhere), duplicated rows, rows with NaN,
    blobs in 8 columns, and rows with an infinity among random rows and on
    the lattice; every one above the size from which the core distances
    come from a kd-tree of their own."""
    rng = np.random.default_rng(21)
    lattice = rng.integers(0, 30, size=(2400, 2)).astype(float)
    dup = rng.normal(size=(1500, 3))
    nan = rng.normal(size=(2200, 3))
    nan[[3, 400, 1700], [0, 2, 1]] = np.nan
    cases = {"random3": rng.normal(size=(2600, 3)), "lattice2": lattice,
             "dups3": np.vstack([dup, dup[:700], dup[:200]]), "nan3": nan,
             "blobs8": blobs_with_noise(np.float64, 8)}
    infinite = rng.normal(size=(2300, 3))
    infinite[rng.permutation(2300)[:23], rng.integers(0, 3, 23)] = np.where(rng.random(23) < 0.5, np.inf, -np.inf)
    inf_lattice = lattice.copy()
    inf_lattice[rng.permutation(2400)[:24], rng.integers(0, 2, 24)] = np.inf
    cases.update({"inf3": infinite, "inf lattice2": inf_lattice})
    return {name: x.astype(dtype) for name, x in cases.items()}


def boruvka_digests(dtype_name, kd=True, min_points=6):
    """Hex digests of the Boruvka hierarchy (merge rows and core distances)
    of every pool case, over a vantage-point and a cover tree; with the
    kd-tree limits, or (kd False) the limits from the streams alone, or (kd
    "uncut") every point searching fully in every pass."""
    import hashlib
    out = []
    for name, x in pool_cases(np.dtype(dtype_name)).items():
        for kind in ("vp_tree", "cover_tree"):
            with kd_passes(kd):
                h = construct("boruvka_searchers", x, min_points, kind=kind)
            digest = hashlib.sha1(h.to_scipy_linkage().tobytes() + h.core_distances().tobytes())
            out.append(f"{name}/{kind}/{digest.hexdigest()}")
    return out


# The min_points at which the Boruvka passes are run at pool sizes 1, 2 and 3.
POOL_MIN_POINTS = (1, 2, 3, 6, 40)


def boruvka_at_pool_size(dtype, threads):
    """{min_points: boruvka_digests} with the kd-tree limits, made in a child
    process at pool size `threads` (1, 2 or 3), once for every test that
    needs them."""
    return boruvka_at_pool_sizes(dtype)[threads]


@functools.cache
def boruvka_at_pool_sizes(dtype):
    """boruvka_at_pool_size at pool sizes 1, 2 and 3, by pool size, the three
    children side by side."""
    code = f"""
        from test_hdbscan import boruvka_digests
        for min_points in {POOL_MIN_POINTS}:
            print(" ".join(boruvka_digests("{dtype}", min_points=min_points)))
        print(" ".join(boruvka_digests("{dtype}", kd=False)))
        print(" ".join(boruvka_digests("{dtype}", kd="uncleared")))
        print(" ".join(boruvka_digests("{dtype}", kd="uncopied")))
    """
    out = {}
    for threads, child in zip((1, 2, 3), run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])):
        lines = child.stdout.splitlines()
        assert len(lines) == len(POOL_MIN_POINTS) + 3, lines
        # The last lines, at min_points 6: the passes over the streams alone
        # (what serves the distances a kd-tree does not), the kd-tree's walks
        # with no node cleared before them, and no pass owed keeping copies of
        # its roots.
        out[threads] = dict(zip(POOL_MIN_POINTS + ("streams", "uncleared", "uncopied"), lines))
    return out


@functools.cache
def boruvka_here(dtype, kd, min_points):
    """boruvka_digests made in this process, once for every test that needs them."""
    return " ".join(boruvka_digests(dtype, kd=kd, min_points=min_points))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_boruvka_is_the_same_on_every_pool_size(dtype):
    # The passes search, drop stale candidates and pop the proposers' heaps
    # on the pool: the hierarchy must not depend on how many threads share
    # that work.
    here = boruvka_here(dtype, True, 6)
    streams = boruvka_here(dtype, False, 6)
    for threads in (1, 2, 3):
        assert boruvka_at_pool_size(dtype, threads)[6] == here, threads
        assert boruvka_at_pool_size(dtype, threads)["streams"] == streams, threads
    for name, x in pool_cases(np.dtype(dtype)).items():
        if np.isnan(x).any():
            continue
        ref = np.sort(construct("hdbscan_prim", x, 6).to_scipy_linkage()[:, 2])
        for kind in ("vp_tree", "cover_tree"):
            link = construct("boruvka_searchers", x, 6, kind=kind).to_scipy_linkage()
            np.testing.assert_array_equal(np.sort(link[:, 2]), ref, err_msg=f"{name}/{kind}")


def replay_cases(dtype):
    """Data whose spanning trees tie everywhere or nowhere: an integer
    lattice (equal reaches throughout), duplicated rows, tie-free rows, and
    rows with NaN and infinite values (pairs that join only at +inf)."""
    rng = np.random.default_rng(38)
    lattice = rng.integers(0, 12, size=(500, 2)).astype(float)
    dup = rng.normal(size=(250, 3))
    odd = rng.normal(size=(300, 2))
    odd[[5, 60], 0] = np.nan
    odd[[9, 10, 200], 1] = np.inf
    cases = {"lattice2": (lattice, 4), "lattice2_mp1": (lattice, 1), "dups3": (np.vstack([dup, dup[:120], dup[:30]]), 3),
             "random3": (rng.normal(size=(400, 3)), 5), "nan_inf2": (odd, 3)}
    return {name: (x.astype(dtype), k) for name, (x, k) in cases.items()}


def hierarchy_digests(dtype_name):
    """Hex digests of what every construction gives on every replay case:
    the merge rows, the core distances and extract_hdbscan's condensed tree,
    labels and GLOSH scores."""
    import hashlib
    out = {}
    for case, (x, k) in replay_cases(np.dtype(dtype_name)).items():
        for name in ALL:
            for kind in (("vp_tree", "cover_tree") if name in SEARCH else ("",)):
                h = construct(name, x, k, kind=kind or "vp_tree")
                e = h.extract_hdbscan(10, True)
                tree = repr([sorted((key, np.asarray(v).tolist() if isinstance(v, np.ndarray) else v)
                                    for key, v in node.items()) for node in e["hierarchy"]["nodes"]])
                digest = hashlib.sha1(h.to_scipy_linkage().tobytes() + h.core_distances().tobytes()
                                      + tree.encode() + flat_labels(h, 10).tobytes() + e["glosh"].tobytes())
                out[f"{case}/{name}/{kind}".rstrip("/")] = digest.hexdigest()[:16]
    return out


# The hierarchies every construction gave on the replay cases, as digested by
# hierarchy_digests: ties of weight replayed in (weight, smaller end, larger
# end) order.
PREVIOUS_HIERARCHIES = {
    "float64": """
        lattice2/hdbscan_prim ecaaa714bd3771cc
        lattice2/slink_hdbscan acce267c80642d6f
        lattice2/buffered_search/vp_tree 89b885e7ababdbe2
        lattice2/buffered_search/cover_tree e4fb453636ca0bee
        lattice2/lazy_buffered_search/vp_tree b019bdfd40da7fe2
        lattice2/lazy_buffered_search/cover_tree b019bdfd40da7fe2
        lattice2/boruvka_searchers/vp_tree 79b125acd6d0fe17
        lattice2/boruvka_searchers/cover_tree 8c5caa8483bcff5e
        lattice2/heap_of_searchers/vp_tree f068687d0e98cd70
        lattice2/heap_of_searchers/cover_tree f068687d0e98cd70
        lattice2/restarting_search/vp_tree f7fa39f93a8e047b
        lattice2/restarting_search/cover_tree b019bdfd40da7fe2
        lattice2_mp1/hdbscan_prim 4ad18e9aed416687
        lattice2_mp1/slink_hdbscan 2da35e1cd3171b1b
        lattice2_mp1/buffered_search/vp_tree f358a29e07158cf3
        lattice2_mp1/buffered_search/cover_tree 628695da6a27b9d7
        lattice2_mp1/lazy_buffered_search/vp_tree d8b1ddab262a5399
        lattice2_mp1/lazy_buffered_search/cover_tree d8b1ddab262a5399
        lattice2_mp1/boruvka_searchers/vp_tree 2920bdd257c235e0
        lattice2_mp1/boruvka_searchers/cover_tree e0b218d7fb9476d7
        lattice2_mp1/heap_of_searchers/vp_tree d8b1ddab262a5399
        lattice2_mp1/heap_of_searchers/cover_tree d8b1ddab262a5399
        lattice2_mp1/restarting_search/vp_tree 5d2870de5fc4f41e
        lattice2_mp1/restarting_search/cover_tree d8b1ddab262a5399
        dups3/hdbscan_prim be0bc3a9a2aa9c62
        dups3/slink_hdbscan beda62d49448829c
        dups3/buffered_search/vp_tree a6f71dadf1e50ede
        dups3/buffered_search/cover_tree 5b651732b11d85c5
        dups3/lazy_buffered_search/vp_tree be0bc3a9a2aa9c62
        dups3/lazy_buffered_search/cover_tree be0bc3a9a2aa9c62
        dups3/boruvka_searchers/vp_tree f5b213d2e9c6a7d0
        dups3/boruvka_searchers/cover_tree 6aec826c8060a548
        dups3/heap_of_searchers/vp_tree be0bc3a9a2aa9c62
        dups3/heap_of_searchers/cover_tree be0bc3a9a2aa9c62
        dups3/restarting_search/vp_tree 32f60e422058ffbd
        dups3/restarting_search/cover_tree be0bc3a9a2aa9c62
        random3/hdbscan_prim cef3927e171123d6
        random3/slink_hdbscan df170898e878f546
        random3/buffered_search/vp_tree 3353097a06bc4b6c
        random3/buffered_search/cover_tree eb512d60e8d5134c
        random3/lazy_buffered_search/vp_tree cef3927e171123d6
        random3/lazy_buffered_search/cover_tree cef3927e171123d6
        random3/boruvka_searchers/vp_tree 40c993481413cb07
        random3/boruvka_searchers/cover_tree cd21212828264b29
        random3/heap_of_searchers/vp_tree cef3927e171123d6
        random3/heap_of_searchers/cover_tree cef3927e171123d6
        random3/restarting_search/vp_tree cef3927e171123d6
        random3/restarting_search/cover_tree 3353097a06bc4b6c
        nan_inf2/hdbscan_prim 9513dd5ad0e62984
        nan_inf2/slink_hdbscan 09b622132b9d1267
        nan_inf2/buffered_search/vp_tree 9513dd5ad0e62984
        nan_inf2/buffered_search/cover_tree 9513dd5ad0e62984
        nan_inf2/lazy_buffered_search/vp_tree 9513dd5ad0e62984
        nan_inf2/lazy_buffered_search/cover_tree 9513dd5ad0e62984
        nan_inf2/boruvka_searchers/vp_tree e7addfc5dd435b73
        nan_inf2/boruvka_searchers/cover_tree 225177077a47ccc0
        nan_inf2/heap_of_searchers/vp_tree 9513dd5ad0e62984
        nan_inf2/heap_of_searchers/cover_tree 88f1240e3e37f453
        nan_inf2/restarting_search/vp_tree 9513dd5ad0e62984
        nan_inf2/restarting_search/cover_tree 9513dd5ad0e62984
    """,
    "float32": """
        lattice2/hdbscan_prim b49cc191667d695a
        lattice2/slink_hdbscan fe5608c2042ab19a
        lattice2/buffered_search/vp_tree 9ac2b668ef6f958a
        lattice2/buffered_search/cover_tree bff0ac1e78ca6027
        lattice2/lazy_buffered_search/vp_tree 28ae9a1583069355
        lattice2/lazy_buffered_search/cover_tree 28ae9a1583069355
        lattice2/boruvka_searchers/vp_tree 9a280828040ce8b5
        lattice2/boruvka_searchers/cover_tree 203ce01cabb8e647
        lattice2/heap_of_searchers/vp_tree c066ec5884843b49
        lattice2/heap_of_searchers/cover_tree c066ec5884843b49
        lattice2/restarting_search/vp_tree 06ee47e82a497e97
        lattice2/restarting_search/cover_tree 28ae9a1583069355
        lattice2_mp1/hdbscan_prim a537d1b0651ca5d0
        lattice2_mp1/slink_hdbscan df1bec20bd08c885
        lattice2_mp1/buffered_search/vp_tree fd968ec3b48731a0
        lattice2_mp1/buffered_search/cover_tree ac9ad21ffd3ea7c3
        lattice2_mp1/lazy_buffered_search/vp_tree 4c0b18f7805f3fb8
        lattice2_mp1/lazy_buffered_search/cover_tree 4c0b18f7805f3fb8
        lattice2_mp1/boruvka_searchers/vp_tree 1781b7ba1fdf4b93
        lattice2_mp1/boruvka_searchers/cover_tree b947f1b6183dcdf1
        lattice2_mp1/heap_of_searchers/vp_tree 4c0b18f7805f3fb8
        lattice2_mp1/heap_of_searchers/cover_tree 4c0b18f7805f3fb8
        lattice2_mp1/restarting_search/vp_tree 84a7865dec848b43
        lattice2_mp1/restarting_search/cover_tree 4c0b18f7805f3fb8
        dups3/hdbscan_prim 17eab919e0f6fb4b
        dups3/slink_hdbscan b0b5f71f4dadb454
        dups3/buffered_search/vp_tree c58b2164784cb903
        dups3/buffered_search/cover_tree e0c1268a1023465f
        dups3/lazy_buffered_search/vp_tree 17eab919e0f6fb4b
        dups3/lazy_buffered_search/cover_tree 17eab919e0f6fb4b
        dups3/boruvka_searchers/vp_tree b5418c3f92b4b8f5
        dups3/boruvka_searchers/cover_tree e0649277ea33f87c
        dups3/heap_of_searchers/vp_tree 17eab919e0f6fb4b
        dups3/heap_of_searchers/cover_tree 17eab919e0f6fb4b
        dups3/restarting_search/vp_tree 293585312880bb55
        dups3/restarting_search/cover_tree 17eab919e0f6fb4b
        random3/hdbscan_prim 506902ec5c0c3330
        random3/slink_hdbscan 76ab617c3b278891
        random3/buffered_search/vp_tree a52b0c8008295a24
        random3/buffered_search/cover_tree d531e1cc07112698
        random3/lazy_buffered_search/vp_tree 506902ec5c0c3330
        random3/lazy_buffered_search/cover_tree 506902ec5c0c3330
        random3/boruvka_searchers/vp_tree c5098adb79b081b2
        random3/boruvka_searchers/cover_tree d9adc852b74e4ecb
        random3/heap_of_searchers/vp_tree 506902ec5c0c3330
        random3/heap_of_searchers/cover_tree 506902ec5c0c3330
        random3/restarting_search/vp_tree 506902ec5c0c3330
        random3/restarting_search/cover_tree a52b0c8008295a24
        nan_inf2/hdbscan_prim 0ac55e5ed1087713
        nan_inf2/slink_hdbscan ab2df665e90d7ca0
        nan_inf2/buffered_search/vp_tree 0ac55e5ed1087713
        nan_inf2/buffered_search/cover_tree 0ac55e5ed1087713
        nan_inf2/lazy_buffered_search/vp_tree 0ac55e5ed1087713
        nan_inf2/lazy_buffered_search/cover_tree 0ac55e5ed1087713
        nan_inf2/boruvka_searchers/vp_tree 36acc1c45cd4afcf
        nan_inf2/boruvka_searchers/cover_tree 594f137ce5f51076
        nan_inf2/heap_of_searchers/vp_tree 0ac55e5ed1087713
        nan_inf2/heap_of_searchers/cover_tree 8431aa2f283a40b2
        nan_inf2/restarting_search/vp_tree 0ac55e5ed1087713
        nan_inf2/restarting_search/cover_tree 0ac55e5ed1087713
    """,
}


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_every_construction_keeps_its_hierarchies_on_every_pool_size(dtype, threads):
    # The spanning edges are sorted on the pool before they are replayed into
    # merges: neither the pool size nor the sort may change a merge row, a tie
    # order, the condensed tree, a label or a GLOSH score.
    assert_digests_in_child("hierarchy_digests", dtype, threads, PREVIOUS_HIERARCHIES[dtype])


def assert_digests_in_child(function, dtype, threads, previous):
    """Runs test_hdbscan.<function>(dtype) in a child process at pool size
    `threads`; its digests must be those of the table `previous`."""
    code = f"""
        from test_hdbscan import {function}
        for key, digest in {function}("{dtype}").items():
            print(key, digest)
    """
    child = run_child(code, timeout=300, env={"DOVARURI_NUM_THREADS": threads}).stdout.split("\n")
    got = dict(line.split() for line in child if line.strip())
    expected = dict(line.split() for line in previous.strip().splitlines())
    assert got.keys() == expected.keys()
    assert [key for key in expected if got[key] != expected[key]] == []


def stream_cases(dtype):
    """Data on which the Boruvka passes need more of many points' streams
    than their first searches took, with the distance and min_points of
    each: ties everywhere, duplicates, NaN rows (Euclidean, and Chebyshev,
    whose rows with NaN the trees keep out of their structure and measure
    on every query), zero rows under arccosine,
    8 columns, min_points 1, 2 and beyond the number of rows, and rows with
    an infinity under every distance the trees accept."""
    pool = pool_cases(dtype)
    zeros = pool["random3"].copy()
    zeros[[0, 17, 900, 2500]] = 0
    small = tie_free(60, 3, seed=23, dtype=dtype)
    small_inf = pool["inf3"][:700]
    return {
        "random3": (pool["random3"], "euclidean", 6), "lattice2": (pool["lattice2"], "euclidean", 6),
        "lattice2_mp1": (pool["lattice2"], "manhattan", 1), "dups3_mp2": (pool["dups3"], "euclidean", 2),
        "nan3": (pool["nan3"], "euclidean", 6), "nan3_chebyshev": (pool["nan3"], "chebyshev", 6),
        "zeros3_arccosine": (zeros, "arccosine", 6), "blobs8": (pool["blobs8"], "euclidean", 6),
        "small_mp_beyond_n": (small, "euclidean", 61),
        "inf3": (pool["inf3"], "euclidean", 6), "inf_lattice2_mp3": (pool["inf lattice2"], "manhattan", 3),
        "inf3_arccosine": (pool["inf3"], "arccosine", 6), "small_inf3_chebyshev": (small_inf, "chebyshev", 6),
        "small_inf3_canberra": (small_inf, "canberra", 2), "small_inf3_clark": (small_inf, "clark", 6),
    }


def stream_digests(dtype_name):
    """Hex digests of the Boruvka hierarchy (merge rows and core distances)
    of every stream case over a vantage-point and a cover tree."""
    import hashlib
    out = {}
    for case, (x, distance, k) in stream_cases(np.dtype(dtype_name)).items():
        for kind in ("vp_tree", "cover_tree"):
            h = construct("boruvka_searchers", x, k, distance=distance, kind=kind)
            digest = hashlib.sha1(h.to_scipy_linkage().tobytes() + h.core_distances().tobytes())
            out[f"{case}/{kind}"] = digest.hexdigest()[:16]
    return out


# The Boruvka hierarchies of the stream cases, as digested by stream_digests,
# from searchers kept whole from the first search on. The Chebyshev cases
# with NaN rows date from the trees keeping those rows out of their
# structure (before, every query measured every point): the same heights,
# core distances and partition at every height, merges that share a height
# in the order the trees' streams now give them. The cases with an infinity
# date from the passes searching on to +inf from every point of the last
# components, before they stopped once no finite reach was left to join.
# inf_lattice2_mp3 over the cover tree dates from that tree keeping rows
# with an infinity out of its structure: the same heights, core distances
# and partition at every height, merges that share a height in the order
# the streams of the tree over the other rows give them.
PREVIOUS_STREAMS = {
    "float64": """
        random3/vp_tree 3b1c9441a132555a
        random3/cover_tree 0e4adea24a0e0e22
        lattice2/vp_tree 59ef0614bde45c51
        lattice2/cover_tree e93b95b59a0b69b0
        lattice2_mp1/vp_tree 2a80e38ba901b13a
        lattice2_mp1/cover_tree 9cf3c77b3ce45f1c
        dups3_mp2/vp_tree e6865112ce660dc2
        dups3_mp2/cover_tree 377dbd6ff0ec644a
        nan3/vp_tree 19f73538c8259b20
        nan3/cover_tree 4a21f57eca90c341
        nan3_chebyshev/vp_tree 471aaad9a0b02c51
        nan3_chebyshev/cover_tree 62161d6d46f4a69d
        zeros3_arccosine/vp_tree ffb5d3719057b27d
        zeros3_arccosine/cover_tree ffb5d3719057b27d
        blobs8/vp_tree 89211eaeafb0920b
        blobs8/cover_tree 80379cda0b322366
        small_mp_beyond_n/vp_tree 621e8fc9e6f415b0
        small_mp_beyond_n/cover_tree 621e8fc9e6f415b0
        inf3/vp_tree fe914d67db86c422
        inf3/cover_tree c7568408372acfde
        inf_lattice2_mp3/vp_tree a01a663d75c775a2
        inf_lattice2_mp3/cover_tree 35bcb44632d36ce0
        inf3_arccosine/vp_tree 0f36d059cd4377e2
        inf3_arccosine/cover_tree c9edf53ecd9e1b43
        small_inf3_chebyshev/vp_tree 3bd7a5848358d824
        small_inf3_chebyshev/cover_tree c43d8ad67755a868
        small_inf3_canberra/vp_tree 413c5f9845da23c9
        small_inf3_canberra/cover_tree 413c5f9845da23c9
        small_inf3_clark/vp_tree 6446e53db6502883
        small_inf3_clark/cover_tree f6f9ae9954495c4f
    """,
    "float32": """
        random3/vp_tree dce7629381f269ac
        random3/cover_tree daa70721f70ecf0b
        lattice2/vp_tree 1e76c0786be2f454
        lattice2/cover_tree 11b7094b5909a527
        lattice2_mp1/vp_tree 852d82ba836047b7
        lattice2_mp1/cover_tree 7b1f55907adc5939
        dups3_mp2/vp_tree bf09240aa03b59a0
        dups3_mp2/cover_tree d901f9fcad1c9a3f
        nan3/vp_tree 2aac058dabdd9610
        nan3/cover_tree b46c9a505fd9f881
        nan3_chebyshev/vp_tree 93ec5561fb67f39f
        nan3_chebyshev/cover_tree 976a276a260e2656
        zeros3_arccosine/vp_tree 62e03a6bdaa80d1a
        zeros3_arccosine/cover_tree 62e03a6bdaa80d1a
        blobs8/vp_tree 32ed785c426f2ce5
        blobs8/cover_tree 03abe81737c567d3
        small_mp_beyond_n/vp_tree e8792dde818bc9fd
        small_mp_beyond_n/cover_tree e8792dde818bc9fd
        inf3/vp_tree a5ff5df0a32d99c5
        inf3/cover_tree e6f682c349f74351
        inf_lattice2_mp3/vp_tree d6d539c23c3f0895
        inf_lattice2_mp3/cover_tree 66c836e12cc5c785
        inf3_arccosine/vp_tree b4c03816b57723f8
        inf3_arccosine/cover_tree d96355b1ef99c57c
        small_inf3_chebyshev/vp_tree 4bd9ce536bf79d0a
        small_inf3_chebyshev/cover_tree 23d3eda77a76b427
        small_inf3_canberra/vp_tree ccc3d45141182a80
        small_inf3_canberra/cover_tree ccc3d45141182a80
        small_inf3_clark/vp_tree 6852389186077ea0
        small_inf3_clark/cover_tree 5a5ff558a38cba87
    """,
}


# A point holds only its first candidates and how far its first search went;
# a pass that needs more of its stream makes its searcher again, which
# must stand exactly where the first search left it (a point reported twice,
# or passed over, changes which candidate a tie goes to).
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_boruvka_streams_made_again_give_the_previous_hierarchies(dtype, threads):
    assert_digests_in_child("stream_digests", dtype, threads, PREVIOUS_STREAMS[dtype])


# Every point's first search over a vantage-point tree leaves a walk of
# pending nodes and a list of candidates that grows with the rows (58 a point
# at 13k rows of 8 columns, 164 at 210k). A point keeps only its first 8
# candidates, the far ones as packed ids, and no walk (a searcher is made
# again for each later search), so the extra memory a point holds must not
# grow with the rows: one bound from 12k to 192k rows. Measured at pool
# sizes 2 and 8: 540-645 B a point (the rows copied in the tree's order take
# 64 B of it); 720 B leaves room for the allocator, and fails well before a
# walk or a full candidate list is kept (2.3 KB a point at 12k rows).
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory resident")
@pytest.mark.parametrize("rows,most", [(12000, 720), (48000, 720), (192000, 720)])
def test_boruvka_over_a_vp_tree_keeps_little_of_each_first_search(rows, most):
    out = run_child(f"""
        from dovaruri import _vornal as vn
        from test_hdbscan import eight_column_blobs, extra_peak
        x = eight_column_blobs({rows})
        index = vn.build_vp_tree_f64(x)
        index.knn(x, x[:1], "euclidean", 1, False)
        print(extra_peak(lambda: vn.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=index)) / len(x))
    """, timeout=300)
    assert float(out.stdout) < most


# The passes with the kd-tree's limits, at pool sizes 1, 2 and 3, against
# the same passes run another way, whose hierarchy does not depend on the
# pool size and is made once, in this process:
#
# "limits": the kd-tree gives the passes their limits; the streams alone give
# the same limits, later: the hierarchy must be the same bit for bit (a limit
# set too low cuts a search that should have joined). The core distances'
# searches keep each point's min_points nearest points; a point whose list
# holds a point of another component of no larger core distance reaches it at
# its own core distance, its least reach, and walks nothing. A list may leave
# out points at exactly the core distance (the lattice's and the duplicates'
# ties), and min_points 1 makes every core distance 0; from 33 there are no
# core lists and the walks alone serve (40 stands for every such min_points).
# Rows with NaN keep the index's searches and have no core lists. The nodes
# cleared before the walks settle their points' floors: with no node cleared
# ("uncleared") every point walks, to the same hierarchy.
#
# "cuts": a pass cuts the searches that cannot reach their component's
# choice, and leaves out those the kd-tree shows cannot; a vantage-point
# stream's order follows its filter, so such a point makes the searches it
# owes later under the roots and node cache of the passes it owes them to. A
# searcher goes after each search and is made again from the points it took
# in each pass, under that pass's roots from the history of the joins. The
# hierarchy, with the kd-tree's limits or the streams', must be the one of
# every point searching fully in every pass. On the lattice at min_points 40
# a search made under a later pass's filter took another of the tied
# candidates, and 269 merge rows came out in another order.
#
# "uncopied": only the last two passes owed keep copies of their roots and
# node cache; a point that owes an older one reads that pass's roots from the
# history of the joins, as the searchers made again do. Few points owe so far
# back (a few a case at min_points 1 to 3), so these rows make every pass
# owed read the history, and must give the hierarchy of the full searches.
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("compared,min_points", [
    ("limits", 1), ("limits", 2), ("limits", 3), ("limits", 6), ("limits", 40), ("cuts", 6), ("cuts", 40),
    ("uncleared", 6), ("uncopied", 6), ("uncopied", 40),
])
def test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches(compared, min_points, dtype):
    streams = boruvka_here(dtype, False, min_points)
    if compared in ("cuts", "uncopied"):
        want = boruvka_here(dtype, "uncut", min_points)
        assert streams == want
        if compared == "uncopied":
            assert boruvka_here(dtype, "uncopied", min_points) == want
    else:
        want = streams
    # The child processes make the other forms at min_points 6 only.
    key = compared if compared in ("uncleared", "uncopied") and min_points == 6 else min_points
    for threads in (1, 2, 3):
        assert boruvka_at_pool_size(dtype, threads)[key] == want, threads


def rounded_normal(dtype):
    """Normal rows rounded to one decimal: most reaches are shared by many
    pairs, and many lie exactly at a core distance."""
    return np.round(np.random.default_rng(0).normal(size=(3000, 3)), 1).astype(dtype)


# (distance, index kind, min_points) of the Boruvka passes over rounded rows.
ROUNDED_CASES = [("manhattan", "cover_tree", 5), ("euclidean", "cover_tree", 5), ("chebyshev", "cover_tree", 5),
                 ("manhattan", "vp_tree", 5), ("manhattan", "cover_tree", 2)]


def rounded_digests(dtype_name, kd):
    """Hex digests of the Boruvka merge rows of every rounded case, in the
    form `kd` names (as for boruvka_digests)."""
    import hashlib
    x = rounded_normal(np.dtype(dtype_name))
    out = []
    for distance, kind, min_points in ROUNDED_CASES:
        with kd_passes(kd):
            h = construct("boruvka_searchers", x, min_points, distance=distance, kind=kind)
        out.append(f"{distance}/{kind}/{min_points}/{hashlib.sha1(h.to_scipy_linkage().tobytes()).hexdigest()[:16]}")
    return " ".join(out)


# A search a pass cuts at its component's limit, or leaves out, is made in a
# later pass. Over a cover tree too it must be made under the roots of the
# pass it belongs to: its stream's bound lies below the distances, so the
# search of a pass stops at the first point at its nearest reach outside
# that pass's component, and made under a later pass's roots it goes past
# the tied points that have joined since, to another point at that reach.
# Under manhattan on these rows a proposer then joined another point than
# the full searches take, with the kd-tree's limits at every pool size, and
# with the streams' limits (cut as the pool's threads lower them) in one
# run out of a few on two threads or more.
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_boruvka_over_rounded_rows_joins_the_tied_points_of_the_full_searches(dtype):
    want = rounded_digests(dtype, "uncut")
    code = f"""
        from test_hdbscan import rounded_digests
        for _ in range(2):
            print(rounded_digests("{dtype}", True))
            print(rounded_digests("{dtype}", False))
    """
    children = run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])
    for threads, child in zip((1, 2, 3), children):
        lines = child.stdout.splitlines()
        assert len(lines) == 4, lines
        assert [k for k, line in enumerate(lines) if line != want] == [], threads


def overflowing_blobs(dtype):
    """Finite rows so far apart that many distances overflow to +inf."""
    big = np.sqrt(np.finfo(dtype).max) / 4
    return (np.random.default_rng(22).normal(size=(2300, 3)) * big).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance,kind", [("euclidean", "vp_tree"), ("euclidean", "cover_tree"),
                                           ("manhattan", "vp_tree"), ("manhattan", "cover_tree")])
def test_large_inputs_take_core_distances_from_full_rows(distance, kind, dtype):
    # From a few thousand finite rows the core distances come from k-nearest
    # searches of a kd-tree of their own, in the tree's order; rows with NaN
    # keep the index's searches. Either way every core distance is the
    # min_points-th smallest of the point's full distance row (itself
    # counted), ties and duplicates included.
    cases = {**pool_cases(dtype), "overflow3": overflowing_blobs(dtype)}
    for name, x in cases.items():
        index = getattr(vn, f"build_{kind}_{suffix(x)}")(x, distance)
        for min_points in (1, 2, 5, 9):
            ref = construct("hdbscan_prim", x, min_points, distance=distance).core_distances()
            got = construct("boruvka_searchers", x, min_points, index=index, distance=distance).core_distances()
            np.testing.assert_array_equal(got, ref, err_msg=f"{name} min_points={min_points}")


def eight_column_blobs(n, decimals=None, seed=0):
    """Twenty blobs in 8 columns; rounded to `decimals`, many distances tie."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, size=(20, 8))
    x = centres[rng.integers(0, 20, size=n)] + rng.normal(size=(n, 8))
    return x if decimals is None else np.round(x, decimals)


def extra_peak(call):
    """The peak resident memory (bytes) that call() adds to this process. A
    small run first starts the pool's threads."""
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

    small = eight_column_blobs(100)
    vn.boruvka_searchers_hdbscan_f64(small, 3, distance="euclidean", index=vn.build_cover_tree_f64(small))
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the resident size
    except OSError:
        pass
    base = status("VmRSS:")
    call()
    return status("VmHWM:") - base


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory resident")
def test_boruvka_over_a_cover_tree_takes_memory_linear_in_the_points():
    # Every point's search is kept from phase to phase. A cover-tree stream's
    # pending work grows with the data, and kept whole it took memory growing
    # faster than the points (15 KB a point here, 30 KB at 50000 rows): it is
    # let go between searches.
    out = run_child("""
        from dovaruri import _vornal as vn
        from test_hdbscan import eight_column_blobs, extra_peak
        x = eight_column_blobs(12000)
        index = vn.build_cover_tree_f64(x)
        print(extra_peak(lambda: vn.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=index)) / len(x))
    """, timeout=120)
    assert float(out.stdout) < 4096


@pytest.mark.parametrize("name", ALL)
def test_nan_rows_never_crash_or_hang(name):
    x = tie_free(40, 2)
    x[3] = np.nan
    x[7, 1] = np.nan
    h = construct(name, x, 3)
    link = h.to_scipy_linkage()
    assert link.shape == (39, 4) and link[-1, 3] == 40
    h.extract_hdbscan(3, True)
    h.extract_simplified(3)
    h.extract_clusters_with_noise(2, 3)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance", ["euclidean", "chebyshev"])
@pytest.mark.parametrize("min_points", [1, 3])
def test_rows_with_nan_join_at_infinity_in_every_construction(min_points, distance, dtype):
    # A pair at a NaN distance is never within reach, whichever construction
    # and index kind: Prim and SLINK used to join such rows at finite heights.
    x = tie_free(30, 2, seed=4).astype(dtype)
    x[[3, 11]] = np.nan
    x[7, 1] = np.nan
    x[20, 0] = np.inf
    ref = construct("hdbscan_prim", x, min_points, distance=distance)
    heights = ref.to_scipy_linkage()[:, 2]
    if distance == "euclidean":
        assert np.isinf(heights[-4:]).all() and np.isfinite(heights[:-4]).all()
    levels = partition_levels(ref.to_scipy_linkage(), len(x))
    for name in ALL:
        for kind in ["vp_tree", "cover_tree"]:
            h = construct(name, x, min_points, distance=distance, kind=kind)
            link = h.to_scipy_linkage()
            np.testing.assert_array_equal(np.sort(link[:, 2]), heights, err_msg=f"{name} {kind}")
            np.testing.assert_array_equal(h.core_distances(), ref.core_distances(), err_msg=f"{name} {kind}")
            assert partition_levels(link, len(x)) == levels, f"{name} {kind}"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
def test_core_distances_with_rows_holding_an_infinity_from_a_kd_tree_for_the_call(distance, kind, dtype):
    # From 2048 rows a kd-tree built for the call finds the finite rows'
    # core distances over those rows alone; the rows with an infinity (30
    # sharing one, 10 another, one with two of opposite signs) and a row of
    # NaN take theirs from the index (at +inf from the finite rows, at NaN
    # from the rows sharing an infinity): the same as Prim's over every row,
    # with min_points below and beyond the largest group of equal infinities.
    rng = np.random.default_rng(5)
    x = np.round(rng.normal(size=(2100, 3)), 2)
    x[:30, 0] = np.inf
    x[30:40, 1] = -np.inf
    x[40, [0, 2]] = [np.inf, -np.inf]
    x[41] = np.nan
    x = x.astype(dtype)
    for min_points in (1, 5, 40):
        got = construct("boruvka_searchers", x, min_points, distance=distance, kind=kind)
        ref = construct("hdbscan_prim", x, min_points, distance=distance)
        np.testing.assert_array_equal(got.core_distances(), ref.core_distances(), err_msg=str(min_points))
        np.testing.assert_array_equal(np.sort(got.to_scipy_linkage()[:, 2]), np.sort(ref.to_scipy_linkage()[:, 2]))


# ------------------------------------------- what the constructions share


def readme_points():
    """The HDBSCAN example of docs/examples.md: three blobs and uniform noise."""
    rng = np.random.default_rng(1)
    return np.concatenate([rng.normal(c, 0.3, size=(400, 2)) for c in ([0, 0], [3, 0], [0, 3])]
                          + [rng.uniform(-2, 5, size=(60, 2))])


def canonical_rows(z):
    """The rows with the merges of every group of equal heights redone in one
    order: within a group, each component it forms joins its parts in order
    of their smallest point, the components themselves in that order. Two
    hierarchies have the same rows here exactly when they have the same
    heights and the same partition at every height."""
    z = np.asarray(z, dtype=np.float64)
    m = len(z)
    n = m + 1
    assert np.all(np.diff(z[:, 2]) >= 0)
    parent = list(range(n))  # points -> the root of their component
    low, ids, size = list(range(n)), list(range(n)), [1] * n  # per root
    point_in = list(range(n)) + [0] * m  # cluster id of z -> a point of it

    def root(p):
        while parent[p] != p:
            parent[p] = parent[parent[p]]
            p = parent[p]
        return p

    out = []
    start = 0
    while start < m:
        end = start
        while end < m and z[end, 2] == z[start, 2]:
            end += 1
        joined = {}  # the group's own union of the components before it

        def top(r):
            while joined.get(r, r) != r:
                r = joined[r]
            return r

        parts = []
        for k in range(start, end):
            a, b = root(point_in[int(z[k, 0])]), root(point_in[int(z[k, 1])])
            point_in[n + k] = a
            ta, tb = top(a), top(b)
            assert ta != tb, "a merge within one component"
            joined[ta] = tb
            parts += [a, b]
        formed = {}
        for r in set(parts):
            formed.setdefault(top(r), []).append(r)
        for group in sorted((sorted(g, key=low.__getitem__) for g in formed.values()), key=lambda g: low[g[0]]):
            acc = group[0]
            for r in group[1:]:
                out.append([min(ids[acc], ids[r]), max(ids[acc], ids[r]), z[start, 2], size[acc] + size[r]])
                parent[r] = acc
                size[acc] += size[r]
                low[acc] = min(low[acc], low[r])
                ids[acc] = n + len(out) - 1
        start = end
    return np.array(out)


def extract_by_rows(z, core, s):
    """extract_hdbscan(s) computed in Python from the rows and the core
    distances alone, merge by merge as the module does: the clusters as sets
    of points and the GLOSH scores."""
    m = len(z)
    n = m + 1
    arena = []  # nodes: members, children, points below the children, heights, stability
    open_at = [None] * m

    def node(members=(), children=(), below=0, height=0.0, lowest=0.0, stability=0.0):
        arena.append({"members": list(members), "children": list(children), "below": below, "height": height,
                      "lowest": lowest, "stability": stability})
        return len(arena) - 1

    def points(i):
        return arena[i]["below"] + len(arena[i]["members"])

    for r in range(m):
        a, b, h = int(z[r, 0]), int(z[r, 1]), float(z[r, 2])
        na = nb = None
        if a >= n:
            na, open_at[a - n] = open_at[a - n], None
        if b >= n:
            nb, open_at[b - n] = open_at[b - n], None

        def small(at, p):
            if at is not None:
                return not arena[at]["children"] and len(arena[at]["members"]) < s
            return not (s == 1 and core[p] <= h)

        small_a, small_b = small(na, a), small(nb, b)
        if na is None and not small_a:
            na = node([a], height=core[a], lowest=core[a], stability=1.0 / core[a])
        if nb is None and not small_b:
            nb = node([b], height=core[b], lowest=core[b], stability=1.0 / core[b])

        def absorb(at, other, p):
            x = arena[at]
            if other is None:
                x["members"].append(p)
                x["lowest"] = min(x["lowest"], h)
                x["stability"] += 1.0 / h
            else:
                x["members"] += arena[other]["members"]
                x["lowest"] = min(x["lowest"], arena[other]["lowest"])
                x["stability"] += len(arena[other]["members"]) / h
                arena[other]["members"] = []
            x["height"] = h

        def restart(at):
            arena[at].update(height=h, lowest=h, stability=points(at) / h)

        if not small_a and not small_b:
            below = points(na) + points(nb)
            result = node(children=[nb, na], below=below, height=h,
                          lowest=min(arena[nb]["lowest"], arena[na]["lowest"]), stability=below / h)
        elif not small_a:
            absorb(na, nb, b)
            result = na
        elif not small_b:
            absorb(nb, na, a)
            result = nb
        elif na is None and nb is None:
            result = node([a, b], height=h, lowest=h, stability=2.0 / h)
        else:
            result = na if nb is None else nb
            absorb(result, None if na is None or nb is None else na, a if na is None else b)
            restart(result)
        open_at[r] = result

    value = []
    for x in arena:
        kids = sum(abs(value[c]) for c in x["children"])
        own = x["stability"] - (x["below"] + len(x["members"])) / x["height"]
        value.append(own if own > kids else -kids)

    def below(i, selecting):
        """The points of node i and of the nodes folded into it, and the
        clusters selected below it (while `selecting`)."""
        members, selected, stack = [], [], [i]
        while stack:
            j = stack.pop()
            members += arena[j]["members"]
            for c in arena[j]["children"]:
                (selected if selecting and value[c] >= 0 else stack).append(c)
        return members, selected

    def lowest(i):
        """The lowest height of any node of the subtree of i."""
        out, stack = arena[i]["lowest"], [i]
        while stack:
            j = stack.pop()
            out = min(out, arena[j]["lowest"])
            stack += arena[j]["children"]
        return out

    clusters, glosh = [], np.zeros(n)
    for top in [i for i in open_at if i is not None]:
        noise, selected = below(top, True)
        reported = [(noise, lowest(top))]
        for c in selected:
            clusters.append(below(c, False)[0])
            reported.append((clusters[-1], lowest(c)))
        for members, least in reported:
            for p in members:
                e = max(core[p], least)
                glosh[p] = 1.0 - least / e if e > 0 else 0.0
    return {frozenset(c) for c in clusters}, glosh


def extraction_of(h, s):
    """extract_hdbscan(s): the selected clusters as sets of points, the GLOSH scores."""
    e = h.extract_hdbscan(s, False)
    return {frozenset(node["members"].tolist()) for node in e["hierarchy"]["nodes"][1:]}, e["glosh"]


def test_canonical_rows_tell_the_partition_at_every_height():
    one_order = [[0, 1, 1.0, 2], [2, 3, 1.0, 2], [4, 5, 2.0, 4]]
    other_order = [[3, 2, 1.0, 2], [1, 0, 1.0, 2], [5, 4, 2.0, 4]]
    other_pairs = [[0, 2, 1.0, 2], [1, 3, 1.0, 2], [4, 5, 2.0, 4]]
    np.testing.assert_array_equal(canonical_rows(one_order), canonical_rows(other_order))
    assert not np.array_equal(canonical_rows(one_order), canonical_rows(other_pairs))
    chain = [[0, 1, 1.0, 2], [2, 4, 1.0, 3], [3, 5, 1.0, 4]]
    star = [[2, 3, 1.0, 2], [0, 4, 1.0, 3], [1, 5, 1.0, 4]]
    np.testing.assert_array_equal(canonical_rows(chain), canonical_rows(star))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance,kind", [("euclidean", "vp_tree"), ("manhattan", "cover_tree")])
def test_where_heights_are_distinct_every_construction_gives_the_same_rows_and_extraction(dtype, distance, kind):
    # min_points 1 makes the heights the distances themselves: no two tie here.
    x = tie_free(300, 3, seed=4, dtype=dtype)
    ref = construct("hdbscan_prim", x, 1, distance=distance)
    rows = ref.to_scipy_linkage()
    assert len(np.unique(rows[:, 2])) == len(rows)
    for name in ALL[1:]:
        h = construct(name, x, 1, distance=distance, kind=kind)
        np.testing.assert_array_equal(h.to_scipy_linkage(), rows, err_msg=name)
        for s in (2, 10):
            clusters, glosh = extraction_of(h, s)
            want_clusters, want_glosh = extraction_of(ref, s)
            assert clusters == want_clusters, (name, s)
            np.testing.assert_array_equal(glosh, want_glosh, err_msg=f"{name} {s}")
        np.testing.assert_array_equal(h.extract_clusters_with_noise(3, 5), ref.extract_clusters_with_noise(3, 5))


def test_at_tied_heights_only_the_order_of_merges_differs():
    # The examples page's HDBSCAN example: many merges share a height (a join at a core
    # distance ties with the other joins at it), and the constructions list
    # such merges in different orders, so their extractions differ. Every
    # construction, over either tree, has Prim's heights and partition at
    # every height, and its extraction is what the merge-by-merge rule gives
    # on its own rows: the differences come from the order within the ties.
    x = readme_points()
    prim = construct("hdbscan_prim", x, 10)
    rows = prim.to_scipy_linkage()
    assert len(np.unique(rows[:, 2])) < len(rows) - 100
    canonical = canonical_rows(rows)
    # The documented effect: SLINK's order moves a few points to another
    # cluster and changes GLOSH scores.
    prim_clusters, prim_glosh = extraction_of(prim, 25)
    slink_clusters, slink_glosh = extraction_of(construct("slink_hdbscan", x, 10), 25)
    moved = sum(min(len(a ^ b) for b in slink_clusters) for a in prim_clusters)
    assert len(prim_clusters) == len(slink_clusters) == 3 and 0 < moved < 20
    assert np.any(prim_glosh != slink_glosh)
    runs = [(name, kind) for name in ALL for kind in (["vp_tree", "cover_tree"] if name in SEARCH else [None])]
    for name, kind in runs:
        h = construct(name, x, 10, kind=kind)
        np.testing.assert_array_equal(h.core_distances(), prim.core_distances())
        own = h.to_scipy_linkage()
        np.testing.assert_array_equal(canonical_rows(own), canonical, err_msg=f"{name} {kind}")
        clusters, glosh = extraction_of(h, 25)
        want_clusters, want_glosh = extract_by_rows(own, h.core_distances(), 25)
        assert clusters == want_clusters, (name, kind)
        np.testing.assert_array_equal(glosh, want_glosh, err_msg=f"{name} {kind}")


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("kind", ["vp_tree", "cover_tree"])
def test_overflowing_distances_give_prims_hierarchy(kind, distance, dtype):
    # Finite rows at distance +inf (the kernel overflows): the searches lost
    # finite neighbours behind bounds taken from such distances.
    from test_search import overflowing_rows

    cases = ([("example", 1), ("example", 2)] if distance == "euclidean" else []) + [(0, 1), (1, 3), (2, 5)]
    for case, min_points in cases:
        x = overflowing_rows(case, dtype, distance)
        ref = construct("hdbscan_prim", x, min_points, distance=distance)
        for name in SEARCH:
            h = construct(name, x, min_points, distance=distance, kind=kind)
            np.testing.assert_array_equal(np.sort(h.to_scipy_linkage()[:, 2]), ref.to_scipy_linkage()[:, 2])
            np.testing.assert_array_equal(h.core_distances(), ref.core_distances())


@pytest.mark.parametrize("name", ALL)
def test_argument_checks(name):
    x = tie_free(10, 2)
    with pytest.raises(BaseException, match="number of points must be positive"):
        construct(name, np.empty((0, 2)), 0, index=vn.build_vp_tree_f64(x, "euclidean"))
    with pytest.raises(BaseException, match="min_points must be greater than 0"):
        construct(name, x, 0)
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        construct(name, x, 0, distance="nope", index=vn.build_vp_tree_f64(x, "euclidean"))
    with pytest.raises(TypeError, match="argument 'data'"):
        construct(name, x.astype(np.float32).astype(np.float64)[:, 0], 2, index=vn.build_vp_tree_f64(x, "euclidean"))
    with pytest.raises(OverflowError):
        construct(name, x, -1, index=vn.build_vp_tree_f64(x, "euclidean"))


def test_search_specific_errors():
    x = tie_free(10, 2)
    vp = vn.build_vp_tree_f64(x, "euclidean")
    with pytest.raises(BaseException, match="slack must be positive"):
        construct("buffered_search", x, 2, index=vp, slack=0)
    assert construct("lazy_buffered_search", x, 2, index=vp, slack=0).to_scipy_linkage().shape == (9, 4)
    kd = vn.build_kd_tree_f64(x, "euclidean")
    for name in SEARCH:
        with pytest.raises(BaseException, match="KdTree does not support arbitrary distance metrics"):
            construct(name, x, 2, index=kd)
    # One point has no edge to find, but every construction refuses an
    # index it could not stream from, as for more points.
    one = x[:1]
    kd1 = vn.build_kd_tree_f64(one, "euclidean")
    for name in SEARCH:
        with pytest.raises(BaseException, match="KdTree"):
            construct(name, one, 2, index=kd1)
    assert construct("boruvka_searchers", one, 2, index=vn.build_vp_tree_f64(one)).to_scipy_linkage().shape == (0, 4)
    with pytest.raises(BaseException, match="LinearScan SearchIndex cannot be used"):
        construct("restarting_search", x, 2, index=vn.build_linear_scan_f64(x, "euclidean"))
    with pytest.raises(BaseException, match="search_knn called with f64 variant on f32 impl"):
        construct("restarting_search", x.astype(np.float32), 2, index=vp)
    with pytest.raises(ValueError, match="10"):
        construct("restarting_search", x[:5], 2, index=vp)
    with pytest.raises(ValueError):
        construct("restarting_search", x, 2, index=vp, distance="manhattan")
    with pytest.raises(TypeError, match="argument 'index'"):
        construct("restarting_search", x, 2, index=object())


def test_any_layout_reads_correctly():
    x = tie_free(60, 3)
    ref = construct("hdbscan_prim", x, 4).to_scipy_linkage()
    for view in (np.asfortranarray(x), np.ascontiguousarray(x[::-1])[::-1], np.ascontiguousarray(np.hstack([x, x])[:, :3])):
        np.testing.assert_array_equal(construct("slink_hdbscan", view, 4).to_scipy_linkage()[:, 2], ref[:, 2])
        np.testing.assert_array_equal(construct("heap_of_searchers", view, 4).to_scipy_linkage()[:, 2], ref[:, 2])


# ------------------------------------------------------------ interruption


