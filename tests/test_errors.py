"""Common mistakes and what their exceptions say. The exception type and
message are the system's own and stay as they are; the reason travels as the
exception's notes: the failed check's text and place, what the call knew
about the argument that caused it, or the expected and the given type."""

import re
import threading

import numpy as np
import pytest
from scipy.sparse import csc_matrix, csr_matrix

import dovaruri
from dovaruri import InternalFailure, _vornal as vn

X = np.random.default_rng(0).normal(size=(200, 3))
X32 = X.astype(np.float32)
LABELS = np.zeros(200, dtype=np.int64)
PANICKED = "worker thread panicked"


def check(path, text):
    """The note of a failed check: its place (any line) and its text."""
    return re.compile(r"failed check at " + re.escape(path) + r":\d+: " + re.escape(text) + r"\Z")


def type_error(argument, given_type, expected, given):
    message = f"argument '{argument}': '{given_type}' object is not an instance of 'ndarray'"
    return TypeError, message, [f"expected {expected}; got {given}"]


def uncached_scan(entry, advice, suffix="_f64"):
    """The note of a linear scan built without precompute given to an entry
    that searches neighbourhoods: it serves when built with precompute, and
    the count to give."""
    return re.compile(
        re.escape(f"index is a linear scan built without precompute; {entry}() searches every point's "
                  f"neighbourhood and takes a linear scan, for any distance (cosine among them), when it is built "
                  f"with precompute: build_linear_scan{suffix}(data, distance, {advice}")
    )


def priority(given, entry, suffix="_f64"):
    """The note of an index that offers no priority search."""
    return re.compile(
        re.escape(f"index is {given}; {entry}() takes a vantage-point tree or a cover tree (build_vp_tree{suffix}, "
                  f"build_cover_tree{suffix})") + r".*: it needs a priority search"
    )


def negative(argument, value):
    return f"argument '{argument}' = {value}: must not be negative (an integer 0 .. 2**64 - 1)"


def unnamed(given, expected=None, notes=()):
    """A TypeError whose message cannot name the argument (kept as it is)."""
    return TypeError, "'ndarray' object is not an instance of 'ndarray'", [
        f"expected {expected or F64_2D}; got {given}", *notes]


ONE_QUERY = "argument 'query' is 1-D: one query point per row, so one point q goes as q.reshape(1, -1)"
CONDENSED = ('argument \'data\' is 1-D: a condensed distance vector is read only with distance="precomputed"; '
             "points go one per row in a 2-D array")
ANY_CHECK = re.compile(r"failed check at \S+:\d+: ")
NEGATIVE = "can't convert negative int to unsigned"
INIT = "init must be a string or a 2D numpy array"
SAMPLE = "`amount` of samples must be less than or equal to `length`"
F64_2D = "a 2-D numpy.ndarray of float64 (any layout)"
SPARSE_REMEDY = ("convert rows held densely with scipy.sparse.csr_matrix(data, dtype=np.float64), "
                 "or call spherical_lloyd_f64 with them")
EM_REST = (1e-3, 1, 10, False, 0.0, False, -np.inf, 0.0, "default", 0)
RECT = np.ones((10, 3))
XNAN = X[:50].copy()
XNAN[4, 1] = np.nan
XNAN[9, 0] = np.inf
MEDS = np.array([0, 1], dtype=np.uint64)
NOT_SQUARE = "assertion `left == right` failed\n  left: 10\n right: 3"


def not_sparse(given):
    return f"argument 'data' must be a scipy.sparse.csr_matrix of float64 values; got {given}"


CASES = [
    # A failed check on the worker: RuntimeError, the check and the argument.
    ("empty data", lambda: vn.lloyd_f64(np.empty((0, 3)), vn.KMeansParams(2)),
     RuntimeError, PANICKED, [check("src/math/random.cpp", SAMPLE), "data has no rows"]),
    ("k = 0", lambda: vn.lloyd_f64(X, vn.KMeansParams(0)),
     RuntimeError, PANICKED, [check("src/cluster/kmeans/assign.hpp", "k must be positive"), "k = 0 is less than 1"]),
    ("k above rows", lambda: vn.lloyd_f64(X, vn.KMeansParams(500)),
     RuntimeError, PANICKED, [check("src/math/random.cpp", SAMPLE), "k = 500 is more than the 200 rows of data"]),
    ("k above rows, a variant", lambda: vn.kmedians_f64(X, vn.KMeansParams(500)),
     RuntimeError, PANICKED, [check("src/math/random.cpp", SAMPLE), "k = 500 is more than the 200 rows of data"]),
    ("negative eps, vp-tree", lambda: vn.dbscan_f64(X, -1.0, 5, "euclidean", index=vn.build_vp_tree_f64(X)),
     RuntimeError, PANICKED, [check("src/cluster/dbscan/dbscan.cpp", "eps must be non-negative"), "eps = -1.0 is negative"]),
    ("negative eps, kd-tree", lambda: vn.dbscan_f64(X, -0.5, 5, "euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED, [check("src/cluster/dbscan/dbscan.cpp", "eps must be non-negative"), "eps = -0.5 is negative"]),
    ("LOF with k = 0", lambda: vn.local_outlier_factor_f64(X, 0, "euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED, [check("src/outlier/lof.cpp", "k must be greater than 0"), "k = 0 is less than 1"]),
    ("float64 index to a float32 entry",
     lambda: vn.dbscan_f32(X32, 0.5, 5, "euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED,
     [check("python/search.cpp", "internal error: entered unreachable code: search_range called with f64 variant "
                                 "on f32 impl"),
      "index holds float64 points; dbscan_f32() needs one built by a _f32 builder"]),
    ("float32 index to a float64 entry",
     lambda: vn.local_outlier_factor_f64(X, 5, "euclidean", index=vn.build_kd_tree_f32(X32)),
     RuntimeError, PANICKED,
     [check("python/search.cpp", "internal error: entered unreachable code: search_knn called with f32 variant "
                                 "on f64 impl"),
      "index holds float32 points; local_outlier_factor_f64() needs one built by a _f64 builder"]),
    # A check that fails on a pool task of the run reaches the run's exception.
    ("uncached linear scan", lambda: vn.dbscan_f64(X, 1.0, 2, "euclidean", index=vn.build_linear_scan_f64(X)),
     RuntimeError, PANICKED,
     [re.compile(r"failed check at src/search/\S+:\d+: internal error: entered unreachable code: LinearScan "
                 r"SearchIndex cannot be used for outlier/HDBSCAN range search"),
      uncached_scan("dbscan_f64", "precompute=0); any count serves")]),
    # An index of a kind the entry cannot search with: the check's text says
    # "use VPTree or CoverTree" (trees that refuse cosine) or speaks of
    # arbitrary metrics; the note says what the entry takes and why.
    ("uncached linear scan, OPTICS", lambda: vn.optics_f64(X, 1.0, 2, "cosine", index=vn.build_linear_scan_f64(X)),
     RuntimeError, PANICKED, [ANY_CHECK, uncached_scan("optics_f64", "precompute=0); ")]),
    ("uncached linear scan, a detector",
     lambda: vn.local_outlier_factor_f64(X, 5, "cosine", index=vn.build_linear_scan_f64(X)),
     RuntimeError, PANICKED,
     [ANY_CHECK, uncached_scan("local_outlier_factor_f64", "precompute=6); k + 1 = 6 caches each point's k nearest")]),
    ("uncached linear scan, two counts, f32",
     lambda: vn.flexible_lof_f32(X32, 4, 9, "cosine", index=vn.build_linear_scan_f32(X32)),
     RuntimeError, PANICKED,
     [ANY_CHECK, uncached_scan("flexible_lof_f32", "precompute=10); kreach + 1 = 10", "_f32")]),
    ("kd-tree to a search-driven HDBSCAN",
     lambda: vn.boruvka_searchers_hdbscan_f64(X, 5, distance="euclidean", index=vn.build_kd_tree_f64(X)),
     InternalFailure, "KdTree does not support arbitrary distance metrics for priority search; use VPTree or CoverTree",
     [ANY_CHECK, priority("a kd-tree", "boruvka_searchers_hdbscan_f64")]),
    ("linear scan to a search-driven HDBSCAN",
     lambda: vn.restarting_search_hdbscan_f64(X, 5, distance="euclidean", index=vn.build_linear_scan_f64(X)),
     InternalFailure, None, [ANY_CHECK, priority("a linear scan", "restarting_search_hdbscan_f64")]),
    ("cached linear scan to a search-driven single link",
     lambda: vn.heap_of_searchers_single_link_f32(X32, index=vn.build_linear_scan_f32(X32, precompute=5),
                                                  distance="euclidean"),
     RuntimeError, PANICKED, [ANY_CHECK, priority("a linear scan", "heap_of_searchers_single_link_f32", "_f32")]),
    ("kd-tree to the incremental NN-chain",
     lambda: vn.incremental_nn_chain_f64(X, "ward", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED, [ANY_CHECK, priority("a kd-tree", "incremental_nn_chain_f64")]),
    # A failed check on the calling thread: InternalFailure with its text.
    ("calling thread", lambda: vn.hdbscan_prim_f64(X, 5, "euclidean").extract_simplified(0),
     InternalFailure, "min_cluster_size must be positive",
     [check("src/cluster/hdbscan/extraction.cpp", "min_cluster_size must be positive")]),
    # Arguments of the wrong type: what was expected and what was given.
    ("float32 to _f64", lambda: vn.lloyd_f64(X32, vn.KMeansParams(2)),
     *type_error("data", "ndarray", F64_2D, "a 2-D ndarray of float32")),
    ("int array", lambda: vn.lloyd_f64(np.ones((5, 2), dtype=np.int64), vn.KMeansParams(2)),
     *type_error("data", "ndarray", F64_2D, "a 2-D ndarray of int64")),
    ("1-D array", lambda: vn.lloyd_f64(np.ones(5), vn.KMeansParams(2)),
     *type_error("data", "ndarray", F64_2D, "a 1-D ndarray of float64")),
    ("big-endian array", lambda: vn.lloyd_f64(X.astype(">f8"), vn.KMeansParams(2)),
     *type_error("data", "ndarray", F64_2D, "a 2-D ndarray of >f8")),
    ("list", lambda: vn.lloyd_f64([[1.0, 2.0]], vn.KMeansParams(2)),
     *type_error("data", "list", F64_2D, "list")),
    ("int", lambda: vn.lloyd_f64(3, vn.KMeansParams(2)), *type_error("data", "int", F64_2D, "int")),
    ("None", lambda: vn.lloyd_f64(None, vn.KMeansParams(2)),
     TypeError, "argument 'data': 'None' is not an instance of 'ndarray'", [f"expected {F64_2D}; got None"]),
    ("int32 labels", lambda: vn.pair_counting(LABELS.astype(np.int32), LABELS),
     *type_error("labels1", "ndarray", "a 1-D numpy.ndarray of int64 (any layout)", "a 1-D ndarray of int32")),
    ("int32 labels, second", lambda: vn.silhouette_score(X, LABELS.astype(np.int32)),
     *type_error("labels", "ndarray", "a 1-D numpy.ndarray of int64 (any layout)", "a 1-D ndarray of int32")),
    ("not KMeansParams", lambda: vn.lloyd_f64(X, 3),
     TypeError, "argument 'params': 'int' object is not an instance of 'KMeansParams'", ["expected KMeansParams; got int"]),
    # A count below 0 or an int beyond 64 bits: the conversion's own error,
    # with the argument's name and value, on every route of an integer.
    ("negative k of KMeansParams", lambda: vn.KMeansParams(-1), OverflowError, NEGATIVE, [negative("k", -1)]),
    ("negative k set on KMeansParams", lambda: setattr(vn.KMeansParams(2), "k", -3),
     OverflowError, NEGATIVE, [negative("k", -3)]),
    ("negative min_points", lambda: vn.hdbscan_prim_f64(X, -1, "euclidean"),
     OverflowError, NEGATIVE, [negative("min_points", -1)]),
    ("negative precompute", lambda: vn.build_linear_scan_f64(X, precompute=-2),
     OverflowError, NEGATIVE, [negative("precompute", -2)]),
    ("negative slack",
     lambda: vn.buffered_search_hdbscan_f64(X, 5, -1, distance="euclidean", index=vn.build_vp_tree_f64(X)),
     OverflowError, NEGATIVE, [negative("slack", -1)]),
    ("negative k of a search", lambda: vn.build_kd_tree_f64(X).knn(X, X, "euclidean", -1, False),
     OverflowError, NEGATIVE, [negative("k", -1)]),
    ("negative k of a detector", lambda: vn.local_outlier_factor_f64(X, -5, "euclidean", index=vn.build_kd_tree_f64(X)),
     OverflowError, NEGATIVE, [negative("k", -5)]),
    ("a long negative int", lambda: vn.hdbscan_prim_f64(X, -2**200, "euclidean"),
     OverflowError, None, ["argument 'min_points' = a negative int of 201 bits: must not be negative (an integer 0 .. 2**64 - 1)"]),
    ("count beyond 64 bits", lambda: vn.KMeansParams(2, seed=2**64),
     OverflowError, "int too big to convert", ["argument 'seed' = 18446744073709551616: must be at most 2**64 - 1"]),
    ("signed beyond 64 bits", lambda: vn.pair_counting(LABELS, LABELS, noise_label1=2**63),
     OverflowError, None, ["argument 'noise_label1' = 9223372036854775808: must lie within -2**63 .. 2**63 - 1"]),
    # Arrays converted where the message cannot name the argument: the note
    # names it and, for a 1-D array, says what is wrong with one dimension.
    ("1-D query", lambda: vn.build_kd_tree_f64(X).knn(X, X[0], "euclidean", 2, False),
     *unnamed("a 1-D ndarray of float64", notes=[ONE_QUERY])),
    ("1-D query to a radius search, plain scan",
     lambda: vn.build_linear_scan_f64(X).radius_search(X, X[0], "euclidean", 1.0, False),
     *unnamed("a 1-D ndarray of float64", notes=[ONE_QUERY])),
    ("float32 data to a search", lambda: vn.build_kd_tree_f64(X).knn(X32, X, "euclidean", 2, False),
     *unnamed("a 2-D ndarray of float32", notes=["argument 'data' has the wrong type"])),
    ("1-D data to a linear-scan build", lambda: vn.build_linear_scan_f64(X[0]),
     *unnamed("a 1-D ndarray of float64", notes=["argument 'data' has the wrong type"])),
    ("condensed vector without precomputed", lambda: vn.nn_chain_f64(np.ones(10), "average", "euclidean"),
     *unnamed("a 1-D ndarray of float64", notes=[CONDENSED])),
    ("3-D data to nn_chain", lambda: vn.nn_chain_f64(np.ones((2, 2, 2)), "average", "euclidean"),
     *unnamed("a 3-D ndarray of float64", notes=["argument 'data' has the wrong type"])),
    ("float32 condensed vector", lambda: vn.slink_f64(np.ones(10, dtype=np.float32), "precomputed"),
     *unnamed("a 1-D ndarray of float32", "a 1-D numpy.ndarray of float64 (any layout)",
             notes=["argument 'data' has the wrong type"])),
    # An init that is not a 2-D array of the call's type: the note says which
    # part is wrong.
    ("float32 init", lambda: vn.lloyd_f64(X, vn.KMeansParams(3, init=X32[:3])), ValueError, INIT,
     ["init is a 2-D array of float32: its dtype must be the data's, float64 (init.astype(numpy.float64))"]),
    ("float64 init to _f32", lambda: vn.kmedians_f32(X32, vn.KMeansParams(3, init=X[:3])), ValueError, INIT,
     ["init is a 2-D array of float64: its dtype must be the data's, float32 (init.astype(numpy.float32))"]),
    ("1-D init", lambda: vn.lloyd_f64(X, vn.KMeansParams(1, init=X[0])), ValueError, INIT,
     ["init is a 1-D array of float64: it must be 2-D, one starting centre per row, of float64"]),
    ("list init", lambda: vn.lloyd_f64(X, vn.KMeansParams(1, init=[[0.0, 0.0, 0.0]])), ValueError, INIT,
     ["init is a list: give an initialisation name or a 2-D numpy array of float64"]),
    # A sparse entry given what is no row-compressed matrix: the lookup's own
    # error, with notes that name data, what it must be and what to do.
    *[(f"{given} to a sparse entry", lambda value=value: vn.spherical_lloyd_sparse_f64(value, vn.KMeansParams(2)),
       AttributeError, f"'{shown}' object has no attribute 'format'", [not_sparse(given), SPARSE_REMEDY])
      for given, shown, value in [("ndarray", "numpy.ndarray", X), ("list", "list", [[1.0, 2.0]]),
                                  ("NoneType", "NoneType", None), ("int", "int", 3)]],
    ("dense rows to the sparse mixture",
     lambda: vn.von_mises_fisher_em_sparse_f64(X, 2, 1e-3, 1, 10, False, 0.0, False, -np.inf, 0.0, 1.0, 0),
     AttributeError, "'numpy.ndarray' object has no attribute 'format'",
     [not_sparse("ndarray"), "convert rows held densely with scipy.sparse.csr_matrix(data, dtype=np.float64)"]),
    ("float32 matrix to a sparse _f64 entry",
     lambda: vn.spherical_lloyd_sparse_f64(csr_matrix(X32), vn.KMeansParams(2)),
     TypeError, "argument 'data' must hold float64 values; its data attribute holds float32 values",
     ["convert it with data.astype(np.float64), or call the _f32 entry"]),
    ("csc matrix to a sparse entry", lambda: vn.spherical_lloyd_sparse_f64(csc_matrix(X), vn.KMeansParams(2)),
     ValueError, "data must be a scipy.sparse.csr_matrix (format='csr')",
     ["argument 'data' has format 'csc'; convert it with data.tocsr()"]),
    # Mixtures, k-means and k-medoids: the check of the run, and the
    # argument that made it fail.
    ("mixture with k above rows", lambda: vn.diagonal_em_f64(X, 500, *EM_REST),
     InternalFailure, SAMPLE, [check("src/math/random.cpp", SAMPLE), "k = 500 is more than the 200 rows of data"]),
    ("mixture on no rows", lambda: vn.multivariate_em_f64(X[:0], 2, *EM_REST),
     InternalFailure, SAMPLE, [check("src/math/random.cpp", SAMPLE), "data has no rows"]),
    ("k-means on no rows, seeded", lambda: vn.lloyd_f64(X[:0], vn.KMeansParams(2, init="kmeans++")),
     RuntimeError, PANICKED, [ANY_CHECK, "data has no rows"]),
    *[(f"dist not square, {name}", call, InternalFailure, NOT_SQUARE,
       [check("python/kmedoids.cpp", NOT_SQUARE),
        "dist is 10 x 3; it must be square, the distance of every point to every point (n x n)"])
      for name, call in [
          ("silhouette", lambda: vn._silhouette_f64(RECT, np.zeros(10, np.uint64), False)),
          ("parallel silhouette", lambda: vn._par_silhouette_f64(RECT, np.zeros(10, np.uint64), 2)),
          ("medoid silhouette", lambda: vn._medoid_silhouette_f64(RECT, MEDS, False)),
          ("dynmsc", lambda: vn._dynmsc_f64(RECT, MEDS, 2, 10)),
          ("pam build", lambda: vn._pam_build_f64(RECT, 2)),
          ("alternating", lambda: vn._alternating_f64(RECT, MEDS, 10))]],
    ("pam build with k = 0", lambda: vn._pam_build_f64(np.zeros((10, 10)), 0),
     InternalFailure, "invalid N", [ANY_CHECK, "k = 0 is less than 1"]),
    ("medoid beyond the points", lambda: vn._fasterpam_f64(np.zeros(10), np.array([0, 100], np.uint64), 10),
     InternalFailure, None, [ANY_CHECK, "meds[1] = 100 is not one of the 5 points of dist (0 .. n - 1)"]),
    ("condensed vector of no pair count", lambda: vn._fasterpam_f64(np.zeros(11), MEDS, 10),
     ValueError, "condensed distance vector length must be n*(n-1)/2 for some integer n",
     ["argument 'dist' holds 11 values: a condensed vector of n points holds n(n-1)/2, one for each pair "
      "(the lower triangle of the square matrix, row by row)"]),
    ("labels of different lengths", lambda: vn.pair_counting(LABELS, LABELS[:5]),
     InternalFailure, "label vectors must have equal length: 200 != 5",
     [ANY_CHECK, "labels1 holds 200 labels and labels2 5: both must label the same points, one label each"]),
    ("labels not one per data row", lambda: vn.silhouette_score(X, LABELS[:5]),
     InternalFailure, "number of data rows and labels differ: 200 rows, 5 labels",
     [ANY_CHECK, "data has 200 rows and labels 5 labels: labels must give each row of data one label"]),
    ("scores and labels of different lengths",
     lambda: vn.outlier_auroc(X[:, 0].copy(), np.zeros(5, np.uint8)),
     InternalFailure, "scores and labels mismatch: 200 scores, 5 labels",
     [ANY_CHECK, "scores holds 200 scores and labels 5 labels: both must describe the same objects, one score and "
      "one label each"]),
    ("no core points", lambda: vn.hdbscan_prim_f64(X, 0, "euclidean"),
     InternalFailure, "min_points must be greater than 0", [ANY_CHECK, "min_points = 0 is less than 1"]),
    ("OPTICS without core points", lambda: vn.optics_f64(X, 1.0, 0, "euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED, [ANY_CHECK, "min_points = 0 is less than 1"]),
    ("no buffered candidates",
     lambda: vn.buffered_search_single_link_f64(X, 0, index=vn.build_vp_tree_f64(X, "euclidean"),
                                                distance="euclidean"),
     RuntimeError, PANICKED, [ANY_CHECK, "slack = 0 is less than 1"]),
    ("fuzziness not above 1", lambda: vn.fuzzy_lloyd_f64(X, vn.KMeansParams(2), 0.5),
     RuntimeError, PANICKED, [ANY_CHECK, "m = 0.5 must be above 1.0 (2 is usual)"]),
    *[(f"harmonic power {p}", lambda p=p: vn.kharmonic_f64(X, vn.KMeansParams(2), p),
       RuntimeError, PANICKED, [ANY_CHECK, f"p = {p!r} must be above 0.0"]) for p in [0.0, -1.0, float("nan")]],
    *[(f"precision at k = {k}", lambda k=k: vn.outlier_precision_at_k(X[:, 0], LABELS.astype(np.uint8), k),
       InternalFailure, "k out of bounds", [ANY_CHECK, "k = %d must be between 1 and the 200 scores" % k])
      for k in [0, 201]],
    ("precision at k of no scores", lambda: vn.outlier_precision_at_k(X[:0, 0], LABELS[:0].astype(np.uint8), 1),
     InternalFailure, "k out of bounds", [ANY_CHECK, "scores is empty: there is no top k to take"]),
    # Nothing else explains the check: what is unusual about the data.
    ("hierarchy of data with NaN", lambda: vn.agnes_f64(XNAN, "average", "euclidean"), RuntimeError, PANICKED,
     [ANY_CHECK, "data row 4 holds NaN (2 rows hold NaN or an infinite coordinate)"]),
    ("hierarchy of no rows", lambda: vn.slink_f64(X[:0], "euclidean"), RuntimeError, PANICKED,
     [ANY_CHECK, "data has no rows"]),
    # Indexes and detectors.
    ("cover tree of 0 columns", lambda: vn.build_cover_tree_f64(np.empty((5, 0))),
     InternalFailure, "intrinsic_dim must be positive finite",
     [check("src/search/index.cpp", "intrinsic_dim must be positive finite"), "data has 0 columns"]),
    ("KDEOS with kmax 2**63",
     lambda: vn.kdeos_f64(X, 1, 2**63, distance="euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED,
     [check("src/outlier/kdeos.cpp", "capacity overflow"),
      "kmax = 9223372036854775808 asks for 9223372036854775808 neighbourhood sizes (kmax - max(kmin, 1) + 1), one "
      "8-byte density each: more than any buffer can hold; the 200 rows fill at most 199 sizes, the others stay 0"]),
    *[(f"{given} to a search-driven HDBSCAN, one row",
       lambda build=build: vn.boruvka_searchers_hdbscan_f64(X[:1], 1, distance="euclidean", index=build(X[:1])),
       InternalFailure, None, [ANY_CHECK, priority(given, "boruvka_searchers_hdbscan_f64")])
      for given, build in [("a kd-tree", vn.build_kd_tree_f64), ("a linear scan", vn.build_linear_scan_f64)]],
    # Other errors say their reason in the message and carry no notes, even
    # where the call knew something about a bad argument.
    ("value error", lambda: vn.dbscan_f64(X, -1.0, 5, "no such distance", index=vn.build_kd_tree_f64(X)),
     ValueError, None, []),
    ("missing argument", lambda: vn.lloyd_f64(X), TypeError, None, []),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_mistake_keeps_its_exception_and_carries_its_reason(case):
    _, call, kind, message, notes = case
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    got = getattr(info.value, "__notes__", [])
    assert len(got) == len(notes), got
    for note, want in zip(got, notes):
        if isinstance(want, str):
            assert note == want
        else:
            assert want.match(note), note
    # The module works normally afterwards.
    assert vn.lloyd_f64(X, vn.KMeansParams(2))[1].shape == (200,)


def test_internal_failure_is_caught_by_its_name():
    # The package's name is the module's class: a BaseException that
    # `except Exception` lets through and `except dovaruri.InternalFailure`
    # catches.
    assert dovaruri.InternalFailure is InternalFailure and not issubclass(InternalFailure, Exception)
    with pytest.raises(InternalFailure):
        try:
            vn.pair_counting(LABELS, LABELS[:-1])
        except Exception:
            pytest.fail("caught as an Exception")
    try:
        vn.pair_counting(LABELS, LABELS[:-1])
    except dovaruri.InternalFailure as failure:
        assert type(failure).__module__ == "dovaruri._vornal" and "equal length" in str(failure)
    else:
        pytest.fail("no InternalFailure")


def test_failed_check_is_still_reported_on_standard_error(capfd):
    with pytest.raises(RuntimeError):
        vn.dbscan_f64(X, -1.0, 5, "euclidean", index=vn.build_kd_tree_f64(X))
    err = capfd.readouterr().err
    assert re.search(r"failed at src/cluster/dbscan/dbscan\.cpp:\d+:\neps must be non-negative\n", err), err


def test_concurrent_failures_each_carry_their_own_check():
    # Two kinds of failing calls at once on several threads: every
    # exception carries the check of its own run.
    calls = [
        (lambda: vn.lloyd_f64(X, vn.KMeansParams(0)), "k must be positive"),
        (lambda: vn.dbscan_f64(X, -1.0, 5, "euclidean", index=vn.build_kd_tree_f64(X)), "eps must be non-negative"),
    ]
    wrong = []

    def worker(which):
        call, text = calls[which]
        for _ in range(20):
            try:
                call()
                wrong.append("no error")
            except RuntimeError as e:
                notes = getattr(e, "__notes__", [])
                if not notes or not notes[0].endswith(": " + text):
                    wrong.append(notes)

    threads = [threading.Thread(target=worker, args=(i % 2,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def optics_columns(result):
    return result.ordering(), result.reachability(), result.core_distance()


ADVISED = [
    ("dbscan", lambda index: (vn.dbscan_f64(X, 0.05, 4, "cosine", index=index),)),
    ("optics", lambda index: optics_columns(vn.optics_f64(X, 0.2, 4, "cosine", index=index))),
    ("a detector", lambda index: vn.local_outlier_factor_f64(X, 5, "cosine", index=index)),
    ("a detector with two counts", lambda index: vn.flexible_lof_f64(X, 3, 7, "cosine", index=index)),
]


@pytest.mark.parametrize("call", [c[1] for c in ADVISED], ids=[c[0] for c in ADVISED])
def test_the_advised_linear_scan_serves_the_call(call):
    # The precompute that the note gives makes a linear scan the entry takes,
    # for a distance the trees refuse; it answers as a full cache does.
    with pytest.raises(RuntimeError) as info:
        call(vn.build_linear_scan_f64(X, "cosine"))
    advised = int(re.search(r"build_linear_scan_f64\(data, distance, precompute=(\d+)\)",
                            info.value.__notes__[-1]).group(1))
    got = call(vn.build_linear_scan_f64(X, "cosine", precompute=advised))
    want = call(vn.build_linear_scan_f64(X, "cosine", precompute=len(X)))
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
