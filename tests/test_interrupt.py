"""Ctrl-C ends every long call soon, as KeyboardInterrupt, and the module
works afterwards: one row per call that is stopped. In-process rows send
SIGINT to the main thread while the call runs (race-free: a signal that
comes early or late fails its own row and never reaches pytest); the rows
run in a child process are calls that could hang or that set the pool
size themselves."""

from typing import Callable, NamedTuple

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import cdist, pdist, squareform

from dovaruri import _vornal as vn
from data import (LINE, SEARCH_SINGLE_LINK, X6, chain_linkage, condensed, construct, em_blobs, em_fit as fit, fn,
                  index_of, ints, isos, knnsos, lid, long_query, meds_of, search_single_link, sos, spherical_blobs,
                  suffix, tie_free)
from support import assert_interrupted, interrupt_child, reaction_scale

P = vn.KMeansParams


class Row(NamedTuple):
    """make(made) builds the data and returns (call, after): `call` is the
    long call to stop, `after` a small call whose assertions show the module
    works (and takes no later call for interrupted). `made(key, maker)`
    shares data between the rows of one family."""
    make: Callable
    delays: tuple = (0.3,)
    limit: float = 2.0


@pytest.fixture(scope="module")
def made():
    cache = {}

    def get(key, maker):
        if key not in cache:
            cache[key] = maker()
        return cache[key]

    yield get
    cache.clear()


def row(name, make, delays=(0.3,), limit=2.0):
    return pytest.param(Row(make, delays, limit), id=name)


# ------------------------------------------------------------ density


def density_run(name, x, eps, min_points, index):
    return getattr(vn, f"{name}_{suffix(x)}")(x, eps, min_points, "euclidean", index=index)


def grid_dbscan(made):
    # Dense points and a min_points no cell reaches: every point counts its
    # neighbours in the cells its eps-ball cuts, pair by pair.
    x = np.random.default_rng(3).uniform(0, 10, size=(600_000, 2))
    index = vn.build_kd_tree_f64(x)

    def after():
        assert (vn.dbscan_f64(x[:2000], 0.3, 10**9, "euclidean", index=vn.build_kd_tree_f64(x[:2000])) == -1).all()
    return lambda: vn.parallel_dbscan_f64(x, 0.3, 10**9, "euclidean", index=index), after


def grid_dbscan_clumps(made):
    # Four million points in two clumps: the grid's layout passes (a pass
    # over every point each) and its dense cells, whose points test many
    # neighbours each.
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(c, 1.0, size=(2_000_000, 2)) for c in (0.0, 4.0)])
    index = vn.build_kd_tree_f64(x)

    def after():
        small = x[:2000]
        assert vn.parallel_dbscan_f64(small, 0.05, 20, "euclidean", index=vn.build_kd_tree_f64(small)).shape == (2000,)
    return lambda: vn.parallel_dbscan_f64(x, 0.05, 20, "euclidean", index=index), after


def density_scan(name):
    def make(made):
        # A linear scan over 100k rows makes every range query scan them all.
        def slow_setup():
            x = np.random.default_rng(7).normal(size=(100_000, 2))
            return x, vn.build_linear_scan_f64(x, precompute=0)
        x, index = made("density", slow_setup)

        def after():
            small = x[:50]
            assert density_run("dbscan", small, 0.5, 2, vn.build_kd_tree_f64(small)).shape == (50,)
        return lambda: density_run(name, x, 0.5, 5, index), after
    return make


DENSITY = [row("parallel_dbscan_f64 grid", grid_dbscan, delays=(0.2, 0.02)),
           row("parallel_dbscan_f64 grid two clumps", grid_dbscan_clumps, delays=(0.1, 0.02))] + [
    row(f"{name}_f64", density_scan(name), delays=(0.2, 0.02)) for name in ["dbscan", "parallel_dbscan", "optics"]]


# ------------------------------------------------------------ outliers


def outlier_detector(name, d, k, kind, after_k):
    def make(made):
        x = np.random.default_rng(1).normal(size=(60000, d))
        ix = index_of(x, kind)

        def after():
            small = tie_free(20)
            assert getattr(vn, f"{name}_f64")(small, after_k, "euclidean", index=index_of(small))[0].shape == (20,)
        return lambda: getattr(vn, f"{name}_f64")(x, k, "euclidean", index=ix), after
    return make


def exact_abod(made):
    x = np.random.default_rng(2).normal(size=(2500, 4))

    def after():
        assert vn.angle_based_outlier_detection_f64(x[:5], distance="euclidean")[0].shape == (5,)
    return lambda: vn.angle_based_outlier_detection_f64(x, distance="euclidean"), after


def stochastic_selection(run):
    def make(made):
        x = np.random.default_rng(12).normal(size=(6000, 3))

        def after():
            assert knnsos(x[:30], 5)[0].shape == (30,)
        return lambda: run(x), after
    return make


def id_estimates(name, kind, n):
    # The estimates (a k-nearest search per point) check before each point.
    def make(made):
        x = made(("id", n), lambda: np.random.default_rng(1).normal(size=(n, 8)))
        ix = index_of(x, kind)
        call = {"local_intrinsic_dimensionality": lambda: vn.local_intrinsic_dimensionality_f64(
                    x, 60, distance="euclidean", index=ix),
                "intrinsic_dimensionality_outlier_score": lambda: vn.intrinsic_dimensionality_outlier_score_f64(
                    x, 30, 40, distance="euclidean", index=ix)}[name]

        def after():
            small = tie_free(20)
            assert lid(small, 3)[0].shape == (20,)
        return call, after
    return row(f"{name}_f64 {kind}", make, delays=(0.3,), limit=1.0)


def wide_sos(made):
    # Each point's search lists all 60 000 others: the flag is tested
    # before each point, not only between blocks of points.
    x = made(("id", 60000), lambda: np.random.default_rng(1).normal(size=(60000, 8)))
    ix = index_of(x)

    def after():
        assert sos(x[:30], 5.0)[0].shape == (30,)
    return lambda: vn.stochastic_outlier_selection_f64(x, 30.0, "euclidean", index=ix), after


def aloci(made):
    # The tree of each grid checks as it splits its cells.
    x = np.random.default_rng(1).normal(size=(2_000_000, 4))

    def after():
        small = tie_free(30)
        assert vn.approximate_local_correlation_integral_f64(small, 5, 2, 2, distance="euclidean")[0].shape == (30,)
    return lambda: vn.approximate_local_correlation_integral_f64(x, 20, 4, 2, distance="euclidean"), after


def loci_clumps(made):
    # Two clumps of 3000 points: every point compares each of its thousands
    # of critical radii over thousands of samples.
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(size=(3000, 2)) * 1e-3, rng.normal(size=(3000, 2)) * 1e-3 + 5])
    ix = index_of(x, "kd_tree")

    def after():
        small = tie_free(30)
        assert vn.local_correlation_integral_f64(small, 1.0, 5, 0.5, "euclidean", index=index_of(small))[0].shape == (30,)
    return lambda: vn.local_correlation_integral_f64(x, 1.0, 20, 0.5, "euclidean", index=ix), after


OUTLIERS = [
    row("connectivity_outlier_factor_f64", outlier_detector("connectivity_outlier_factor", 8, 60, "vp_tree", 3)),
    row("weighted_knn_f64", outlier_detector("weighted_knn", 8, 60, "vp_tree", 2)),
    # The block pairs of the screen stop at an interruption.
    row("local_outlier_factor_f64 wide", outlier_detector("local_outlier_factor", 32, 30, "kd_tree", 3), delays=(0.2,)),
    row("local_outlier_factor_f64", outlier_detector("local_outlier_factor", 8, 60, "vp_tree", 3)),
    row("angle_based_outlier_detection_f64", exact_abod),
    row("stochastic_outlier_selection_f64", stochastic_selection(lambda x: sos(x, 30.0))),
    row("intrinsic_stochastic_outlier_selection_f64", stochastic_selection(lambda x: isos(x, 40, "alid"))),
    row("stochastic_outlier_selection_f64 60k", wide_sos, delays=(0.3,), limit=1.0),
    row("approximate_local_correlation_integral_f64", aloci, delays=(0.3,), limit=1.0),
    row("local_correlation_integral_f64", loci_clumps, delays=(0.3,), limit=1.0)] + [
    id_estimates(name, kind, 20000 if kind == "linear_scan" else 60000)
    for name in ["local_intrinsic_dimensionality", "intrinsic_dimensionality_outlier_score"]
    for kind in ["vp_tree", "kd_tree", "linear_scan"]]


# ------------------------------------------------------------ mixtures and k-means


def em_fit(name):
    def make(made):
        X = np.random.default_rng(0).normal(size=(100_000, 8))

        def after():
            assert fit("diagonal_em_f64", em_blobs(), 3, maxiter=2)[5] == 2
        return lambda: fit(name, X, 8, miniter=10**9, maxiter=10**9, delta=-1.0), after
    return make


KMEANS_RUNS = {
    # name: (rows, columns, k) of a run of many seconds.
    "lloyd": (200_000, 8, 200),
    "lloyd_naive": (50_000, 8, 100),
    "lloyd_blas": (200_000, 8, 200),
    "macqueen": (50_000, 8, 100),
    "hartigan_wong": (50_000, 8, 100),
    "hartigan_wong_quick": (50_000, 8, 100),
    "elkan": (200_000, 4, 100),
    "simp_elkan": (200_000, 4, 100),
    "hamerly": (1_000_000, 4, 200),
    "simp_hamerly": (1_000_000, 4, 200),
    "exponion": (1_000_000, 4, 200),
    "shallot": (1_000_000, 4, 200),
}


def kmeans_run(name):
    def make(made):
        rows, cols, k = KMEANS_RUNS[name]
        long_data = made("kmeans", lambda: np.random.default_rng(0).random((1_000_000, 8)))
        data = np.ascontiguousarray(long_data[:rows, :cols], dtype=np.float32)
        params = P(k, tol=0, max_iter=10**9, init="first")

        def after():
            params.k = 3  # released
            assert getattr(vn, f"{name}_f64")(X6, P(2, init="first"))[1].tolist() == [0, 0, 0, 1, 1, 1]
        return lambda: getattr(vn, f"{name}_f32")(data, params), after
    return make


def kgeometric(made):
    X = np.random.default_rng(1).normal(size=(200_000, 8))
    params = P(32, 10_000, 0.0, seed=0, init="random")

    def after():
        assert vn.kmedians_f64(X[:50], P(2, 5, init="first"))[2] >= 1
    return lambda: vn.kgeometric_f64(X, params, 50), after


def spherical(sparse):
    def make(made):
        x = spherical_blobs(300_000, 64, 200, 0, unit=True)
        data = sp.csr_matrix(x) if sparse else x
        p = vn.KMeansParams(200, max_iter=10_000, tol=0.0, seed=0)

        def after():
            small = spherical_blobs(50, 3, 2, 0, unit=True)
            assert vn.spherical_hamerly_f64(small, vn.KMeansParams(2, seed=0))[2] >= 1
        return (lambda: vn.spherical_elkan_sparse_f64(data, p)) if sparse else (
            lambda: vn.spherical_lloyd_f64(data, p)), after
    return make


def kharmonic(made):
    # The n x k tables are zeroed before the first pass: a check after each.
    X = np.random.default_rng(1).normal(size=(100_000, 8))
    params = P(100, max_iter=10**9, tol=0.0, init="first")

    def after():
        params.k = 3  # released
        assert vn.kharmonic_f64(X6, P(2, init="first"), 3.0)[1].shape == (6,)
    return lambda: vn.kharmonic_f64(X, params, 3.0), after


KMEANS = [row(name, em_fit(name)) for name in ["diagonal_em_f64", "multivariate_em_f64"]] + [
    row(f"{name}_f32", kmeans_run(name), delays=(0.15,)) for name in KMEANS_RUNS] + [
    row("kgeometric_f64", kgeometric),
    row("kharmonic_f64", kharmonic, delays=(0.02, 0.3), limit=1.0),
    row("spherical_lloyd_f64", spherical(False), delays=(0.5,)),
    row("spherical_elkan_sparse_f64", spherical(True), delays=(0.5,)),
]


# ------------------------------------------------------------ k-medoids


def long_inputs():
    # Sizes at which each search runs for seconds: 8000 points (a condensed
    # vector of 256 MB), 3000 in a square matrix, 400 for PAMSIL.
    x = np.random.default_rng(11).normal(size=(8000, 3))
    return {"condensed": pdist(x), "square": squareform(pdist(x[:3000])), "small": pdist(x[:400])}


FIFTY = np.arange(50, dtype=np.uint64) * 7

KMEDOIDS_CALLS = {
    # The searches run with the lock released while the caller watches for
    # signals, and check before every candidate: each would run for seconds more.
    "_fasterpam_f64": lambda d: vn._fasterpam_f64(d["condensed"], FIFTY.copy(), 1000),
    "_rand_fasterpam_f64": lambda d: vn._rand_fasterpam_f64(d["condensed"], FIFTY.copy(), 1000, 3),
    "_par_fasterpam_f64": lambda d: vn._par_fasterpam_f64(d["condensed"], FIFTY.copy(), 1000, 3, 2),
    "_fastpam1_f64": lambda d: vn._fastpam1_f64(d["condensed"], FIFTY.copy(), 1000),
    "_pam_swap_f64": lambda d: vn._pam_swap_f64(d["condensed"], FIFTY.copy(), 1000),
    "_fastmsc_f64": lambda d: vn._fastmsc_f64(d["condensed"], FIFTY.copy(), 1000),
    "_fastermsc_f64": lambda d: vn._fastermsc_f64(d["condensed"], FIFTY.copy(), 1000),
    "_pammedsil_swap_f64": lambda d: vn._pammedsil_swap_f64(d["condensed"], FIFTY.copy(), 1000),
    "_pamsil_swap_f64": lambda d: vn._pamsil_swap_f64(d["small"], FIFTY[:5].copy(), 100),
    "_pam_build_f64": lambda d: vn._pam_build_f64(d["square"], 400),
    "_dynmsc_f64": lambda d: vn._dynmsc_f64(d["square"], np.arange(300, dtype=np.uint64) * 7, 2, 1000),
}


def kmedoids_search(name):
    def make(made):
        inputs = made("kmedoids", long_inputs)

        def after():
            assert vn._fasterpam_f64(condensed(LINE), meds_of(0, 1), 9)[0] == 2.0
        return lambda: KMEDOIDS_CALLS[name](inputs), after
    return make


KMEDOIDS = [row(name, kmedoids_search(name), delays=(0.4,), limit=1.5) for name in KMEDOIDS_CALLS]


# ------------------------------------------------------------ hierarchical clustering


def matrix_linkage(name, n, linkage, delay):
    def make(made):
        x = tie_free(n, d=4, seed=1, dtype=np.float32)
        f = getattr(vn, f"{name}_f32")

        def after():
            assert len(f(x[:10], "average", "euclidean")) == 9
        return lambda: f(x, linkage, "euclidean"), after
    return row(f"{name}_f32" + ("" if linkage == "average" else f" {linkage}"), make, delays=(delay,))


def pointer(name):
    def make(made):
        # Large enough that the call outlasts the delay on a fast machine.
        x = tie_free(60000, d=8, seed=1)

        def after():
            assert len(fn(name, np.float64)(x[:10], "euclidean")) == 9
        return lambda: fn(name, np.float64)(x, "euclidean"), after
    return make


def search_single(name):
    def make(made):
        # Boruvka measures finite Euclidean rows over a kd-tree: eight columns
        # keep it busy well past the delay.
        x = tie_free(200000, d=8 if name == "boruvka_searchers" else 2, seed=1)
        index = index_of(x, "vp_tree")

        def after():
            small = x[:10].copy()
            assert len(search_single_link(name, small, index_of(small, "vp_tree"))) == 9
        return lambda: search_single_link(name, x, index), after
    return make


def geometric(made):
    # Large enough that the call outlasts the delay on a fast machine.
    x = tie_free(100000, d=4, seed=1)

    def after():
        assert len(vn.geometric_nn_chain_f64(x[:10], "ward")) == 9
    return lambda: vn.geometric_nn_chain_f64(x, "ward"), after


def incremental(made):
    x = tie_free(100000, d=3, seed=1)
    index = index_of(x, "vp_tree")

    def after():
        small = x[:10].copy()
        assert len(vn.incremental_nn_chain_f64(small, "ward", index_of(small, "vp_tree"))) == 9
    return lambda: vn.incremental_nn_chain_f64(x, "ward", index), after


def hdbscan(name):
    def make(made):
        # Boruvka's first searches over a vantage-point tree walk far in
        # eight columns: the later delay falls among them or the passes.
        shape = {"restarting_search": (400000, 3), "boruvka_searchers": (100000, 8)}.get(name, (60000, 3))
        x = tie_free(*shape, seed=9)
        index = vn.build_cover_tree_f64(x, "euclidean") if name == "restarting_search" else None

        def after():
            assert construct(name, x[:20], 3).to_scipy_linkage().shape == (19, 4)
        return lambda: construct(name, x, 5, index=index), after
    return make


def single_from_rows(name):
    def make(made):
        # Single linkage from tie-free rows builds the points' spanning tree
        # from the rows, without the matrix: many points for a long call.
        x = tie_free(40000, d=4, seed=1)
        f = getattr(vn, f"{name}_f64")

        def after():
            assert len(f(x[:10], "single", "euclidean")) == 9
        return lambda: f(x, "single", "euclidean"), after
    return make


HIERARCHICAL = [matrix_linkage(name, n, "average", 0.05) for name, n in [
    ("agnes", 8000), ("anderberg", 12000), ("nn_chain", 12000), ("muellner", 14000)]] + [
    # Single linkage's spanning tree: the matrix build, or Prim's steps.
    matrix_linkage("agnes", 12000, "single", 0.05)] + [
    # Minimax recomputes each distance from the merged member lists: seconds.
    matrix_linkage(name, 4000, "minimax", 0.1) for name in ["set_agnes", "set_anderberg", "set_muellner",
                                                            "set_nn_chain"]] + [
    row(f"{name}_f64 single from rows", single_from_rows(name), delays=(0.05,)) for name in ["nn_chain", "muellner"]] + [
    row(f"{name}_f64", pointer(name)) for name in ["slink", "clink"]] + [
    row(f"{name}_single_link_f64", search_single(name), delays=(0.2,)) for name in SEARCH_SINGLE_LINK] + [
    row("geometric_nn_chain_f64", geometric),
    row("incremental_nn_chain_f64", incremental)] + [
    row(f"{name}_f64" if name in ("hdbscan_prim", "slink_hdbscan") else f"{name}_hdbscan_f64", hdbscan(name))
    for name in ["hdbscan_prim", "slink_hdbscan", "restarting_search"]] + [
    row("boruvka_searchers_hdbscan_f64", hdbscan("boruvka_searchers"), delays=(0.3, 1.2))]


# ------------------------------------------------------------ evaluation


def neighbor_consistency(n, nan):
    def make(made):
        x = np.random.default_rng(2).normal(size=(n, 8))
        if nan:
            x[0, 0] = np.nan  # the rows cannot be screened: every pair is measured
        labels = np.zeros(len(x), dtype=np.int64)
        return lambda: vn.neighbor_consistency(x, labels, 10), lambda: None
    return make


QUADRATIC_MEASURES = {
    # (call, points): sized so that each runs for seconds. The measures run
    # with the lock released while the caller watches for signals, and check
    # between rows (or groups).
    "silhouette_score": (lambda x, l: vn.silhouette_score(x, l % 10), 40000),
    "simplified_silhouette_score": (lambda x, l: vn.simplified_silhouette_score(x, l), 60000),
    "davies_bouldin": (lambda x, l: vn.davies_bouldin(x, l), 60000),
    "pbm": (lambda x, l: vn.pbm(x, l), 60000),
    "c_index_score": (lambda x, l: vn.c_index_score(x, l % 10), 8000),
    "concordance": (lambda x, l: vn.concordance(x, l % 10), 8000),
    "dbcv_score": (lambda x, l: vn.dbcv_score(x, l % 3), 30000),
}


def quadratic_measure(name):
    def make(made):
        call, n = QUADRATIC_MEASURES[name]
        # Two points per group: the measures quadratic in the groups do n^2/4 work.
        x, labels = np.random.default_rng(3).normal(size=(n, 4)), np.arange(n, dtype=np.int64) // 2

        def after():
            assert vn.davies_bouldin(np.array([0.0, 1, 10, 11]).reshape(4, 1), ints(0, 0, 1, 1)) == pytest.approx(0.1)
        return lambda: call(x, labels), after
    return make


def assignment(name):
    def make(made):
        # The optimal assignment is cubic in the number of labels: 3000 labels
        # on each side take tens of seconds, and it checks before every column scan.
        rng = np.random.default_rng(0)
        l1, l2 = rng.integers(0, 3000, 20000), rng.integers(0, 3000, 20000)

        def after():
            assert vn.maximum_matching_accuracy(ints(0, 0, 1, 1), ints(1, 1, 0, 0)) == 1.0
        return lambda: getattr(vn, name)(l1, l2), after
    return make


def cophenetic(call, n):
    def make(made):
        # The rows are filled on the pool while the caller waits and watches
        # for signals: the fill stops at its next row and the signal is raised.
        z = chain_linkage(n)

        def after():
            assert vn.cophenetic_distance_vector(chain_linkage(4)).tolist() == [1.0, 2.0, 2.0, 3.0, 3.0, 3.0]
        return lambda: call(z), after
    return make


def label_pairs():
    # 6M objects with labels spread over the whole int64 range: the labels
    # are numbered by sorting, seconds of work that checks as it goes.
    labels = np.random.default_rng(4).integers(0, 3000, 6_000_000) * (1 << 40) - (1 << 61)
    return labels, labels // 7


def contingency(name):
    def make(made):
        l1, l2 = made("labels", label_pairs)

        def after():
            assert getattr(vn, name)(ints(0, 0, 1, 1), ints(0, 0, 1, 1)) is not None
        return lambda: getattr(vn, name)(l1, l2), after
    return row(name, make, delays=(0.3,), limit=1.0)


EVALUATION = [
    row("neighbor_consistency", neighbor_consistency(200000, False)),
    row("neighbor_consistency NaN", neighbor_consistency(60000, True))] + [
    row(name, quadratic_measure(name), delays=(0.4,), limit=1.5) for name in sorted(QUADRATIC_MEASURES)] + [
    row(name, assignment(name), delays=(0.4,), limit=1.5) for name in ["maximum_matching_accuracy",
                                                                         "pair_sets_index"]] + [
    # The fill of one vector, or of two and their correlation's sums.
    row("cophenetic_distance_vector", cophenetic(lambda z: vn.cophenetic_distance_vector(z), 16000),
        delays=(0.05,), limit=2.0),
    row("cophenetic_corr", cophenetic(lambda z: vn.cophenetic_corr(z, z), 12000), delays=(0.05,), limit=1.0),
] + [contingency(name) for name in ["pair_counting", "entropy_measures", "bcubed", "set_matching_purity"]]


# ------------------------------------------------------------ distances and searches


def pairwise(name):
    def make(made):
        # Seconds of work at the tests' pool size: the blocks of pairs stop at the signal.
        x = np.random.default_rng(8).random((10000 if "condensed" in name else 7000, 100))

        def after():
            small = x[:3, :2]
            np.testing.assert_array_equal(vn._compute_pairwise_distances_f64(small, "manhattan"),
                                          cdist(small, small, "cityblock"))
        return lambda: getattr(vn, name)(x, "canberra"), after
    return make


def knn(made):
    index, data, queries = long_query()

    def after():
        idx, _ = index.knn(data, data[:3], "euclidean", 1, False)
        np.testing.assert_array_equal(idx.ravel(), [0, 1, 2])
    return lambda: index.knn(data, queries, "euclidean", 1, False), after


def one_row_loop(made):
    # Calls small enough to run on the calling thread, one after another: a
    # signal that comes during one of them is raised by it or right after.
    index, data, _ = long_query()
    rows = data[:2000]

    def loop():
        while True:
            for i in range(len(rows)):
                index.knn(data, rows[i:i + 1], "euclidean", 3, False)

    def after():
        idx, _ = index.knn(data, data[:3], "euclidean", 1, False)
        np.testing.assert_array_equal(idx.ravel(), [0, 1, 2])
    return loop, after


def cache_build(kind, n, d, distance, precompute):
    def make(made):
        x = np.random.default_rng(11).normal(size=(n, d))
        build = getattr(vn, f"build_{kind}_f64")

        def after():
            small = x[:200]
            idx, _ = build(small, distance, precompute=3).knn(small, small[:5], distance, 1, False)
            np.testing.assert_array_equal(idx.ravel(), np.arange(5))
        return lambda: build(x, distance, precompute=precompute), after
    return row(f"build_{kind}_f64 precompute", make, limit=0.5)


SEARCH = [row(name, pairwise(name), limit=1.0) for name in ["_compute_pairwise_distances_f64",
                                                             "_compute_pairwise_distances_condensed_f64"]] + [
    row("linear_scan knn", knn), row("one-row knn loop", one_row_loop, delays=(0.05, 0.3), limit=0.5)] + [
    # Builds of seconds whose tree is made at once. The kd-tree's lists over
    # 32 columns come from the matrix-product screen, the others' from one
    # search per point.
    cache_build("kd_tree", 20000, 32, "euclidean", 500),
    cache_build("cover_tree", 20000, 3, "euclidean", 500),
    cache_build("vp_tree", 20000, 3, "euclidean", 500),
    cache_build("linear_scan", 30000, 4, "manhattan", 10),
]


@pytest.mark.parametrize("case", DENSITY + OUTLIERS + KMEANS + KMEDOIDS + HIERARCHICAL + EVALUATION + SEARCH)
def test_ctrl_c_stops_the_call(made, case):
    call, after = case.make(made)
    for delay in case.delays:
        assert_interrupted(call, delay, limit=case.limit)
    after()


# ------------------------------------------------------------ in a child process


SLOW_MEDIAN = """
    import numpy as np
    from dovaruri import _vornal as vn
    corners = np.array([[0.0, 0.0], [1.0, 0.0], [-0.5, np.sqrt(3) / 2]])
    x = np.repeat(corners, 1000, axis=0)
    params = vn.KMeansParams(1, max_iter=2, init=np.array([[0.3, 0.2]]))
    print("ready", flush=True)
    vn.{name}(x, params, 10**9)
"""

ONE_PASS = """
    import numpy as np
    from dovaruri import _vornal as vn
    x = np.random.default_rng(0).standard_normal((200_000, 64))
    print("ready", flush=True)
    vn.{name}_f64(x, vn.KMeansParams({k}, max_iter=10**9, tol=0, init="first"), *{extra!r})
"""

ALTERNATING = """
    import numpy as np
    from dovaruri import _vornal as v
    d = np.random.default_rng(5).random((300, 300))
    np.fill_diagonal(d, 0)
    print("ready", flush=True)
    v._alternating_f64(d, np.arange(30, dtype=np.uint64), 2**64 - 1)
"""

RANDOM_SCORES = """
    import numpy as np
    from dovaruri import _vornal as v
    x = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(60_000_000, 0), strides=(4, 4))
    print("ready", flush=True)
    v.random_f32(x, 1)
"""

TREE_BUILD = """
    import numpy as np
    from dovaruri import _vornal as v
    x = np.random.default_rng(4).random(({n}, {d}))
    print("ready", flush=True)
    v.{builder}
"""

FIRST_SEARCH_COPY = """
    import numpy as np
    from dovaruri import _vornal as v
    x = np.random.default_rng(4).random((8_000_000, 3))
    index = v.build_kd_tree_f64(x)
    copy = x.copy()
    print("ready", flush=True)
    index.knn(copy, copy[:1], 'euclidean', 1, False)
"""

# Under chebyshev a query with a NaN over a tree that keeps such rows out
# sweeps a coordinate, whose order of the rows is sorted on its first sweep
# (about a second at 6M x 3): the signal falls in the sort.
FIRST_SWEEP = """
    import numpy as np
    from dovaruri import _vornal as v
    x = np.random.default_rng(4).random((6_000_000, 3))
    x[::100, 1] = np.nan
    index = v.build_vp_tree_f64(x, 'chebyshev')
    index.knn(x, x[1:2], 'chebyshev', 1, False)
    print("ready", flush=True)
    index.knn(x, x[100:101], 'chebyshev', 1, False)
"""


class ChildRow(NamedTuple):
    """The child prints "ready" before its long call; SIGINT comes `delay` s
    later; it must have ended `limit` s after the signal, and `bound` s for
    the row to pass."""
    code: str
    delay: float
    limit: float
    bound: float
    env: dict = None


CHILD_ROWS = [
    # The Weiszfeld steps of one median check between steps.
    pytest.param(ChildRow(SLOW_MEDIAN.format(name=name), 0.5, 20, 2.0), id=name)
    for name in ["kgeometric_f64", "kgeometric_sh_f64"]] + [
    # With one thread a pass is one chunk of all points: without checks
    # inside a pass, far longer than the bound.
    pytest.param(ChildRow(ONE_PASS.format(name=name, k=k, extra=extra), 0.6, 60, 1.5, {"DOVARURI_NUM_THREADS": 1}),
                 id=f"{name}_f64 one pass")
    for name, extra, k in [
        ("fuzzy_lloyd", (2.0,), 100),  # k^2 powers per point: one pass takes about half a minute
        ("kharmonic", (3.0,), 100),  # a few seconds per pass
    ]] + [
    # A random asymmetric matrix: a million medoid steps pass without a
    # repeated medoid list.
    pytest.param(ChildRow(ALTERNATING, 0.3, 30, 5), id="_alternating_f64"),
    # One stream of draws in row order (seconds for 60M rows, 240 MB of
    # scores): a check every 65 536 draws.
    pytest.param(ChildRow(RANDOM_SCORES, 0.3, 30, 0.5), id="random_f32")] + [
    # Trees of several seconds at the tests' pool size, interrupted while
    # their first, widest levels split (the kd-tree and the vantage-point
    # tree build their nodes on their first search).
    pytest.param(ChildRow(TREE_BUILD.format(builder=builder, n=n, d=d), 0.3, 60, 1.5),
                 id=builder.split("(")[0])
    for builder, n, d in [
        ("build_kd_tree_f64(x).knn(x, x[:1], 'euclidean', 1, False)", 8_000_000, 3),
        ("build_vp_tree_f64(x, 'euclidean').knn(x, x[:1], 'euclidean', 1, False)", 4_000_000, 8),
        # The nodes built by a search inside OPTICS's own loop.
        ("optics_f64(x, 0.05, 5, 'euclidean', index=v.build_kd_tree_f64(x))", 4_000_000, 5),
        ("build_cover_tree_f64(x, 'euclidean')", 150_000, 32),
    ]] + [
    # An array the index has not seen is compared value by value with the
    # index's copy (a fraction of a second at 8M x 3), then the nodes are
    # built: the signal falls in the comparison.
    pytest.param(ChildRow(FIRST_SEARCH_COPY, 0.02, 60, 0.25), id="knn on an equal copy, first search"),
    pytest.param(ChildRow(FIRST_SWEEP, 0.1, 60, 0.25), id="knn of a query with NaN, first sweep")]


@pytest.mark.parametrize("case", CHILD_ROWS)
def test_ctrl_c_stops_the_call_in_a_child(case):
    elapsed, status, out, err = interrupt_child(case.code, delay=case.delay, limit=case.limit, env=case.env)
    assert status != 0 and "KeyboardInterrupt" in err, err
    assert elapsed < case.bound * reaction_scale()
