"""Common mistakes and what their exceptions say. The exception type and
message are the system's own and stay as they are; the reason travels as the
exception's notes: the failed check's text and place, what the call knew
about the argument that caused it, or the expected and the given type."""

import re
import threading

import numpy as np
import pytest

from dovaruri import _vornal as vn

X = np.random.default_rng(0).normal(size=(200, 3))
X32 = X.astype(np.float32)
LABELS = np.zeros(200, dtype=np.int64)
# The module's class of failed checks on the calling thread (a
# BaseException), made when it is first raised.
InternalFailure = "InternalFailure"
PANICKED = "worker thread panicked"


def check(path, text):
    """The note of a failed check: its place (any line) and its text."""
    return re.compile(r"failed check at " + re.escape(path) + r":\d+: " + re.escape(text) + r"\Z")


def type_error(argument, given_type, expected, given):
    message = f"argument '{argument}': '{given_type}' object is not an instance of 'ndarray'"
    return TypeError, message, [f"expected {expected}; got {given}"]


SAMPLE = "`amount` of samples must be less than or equal to `length`"
F64_2D = "a 2-D numpy.ndarray of float64 (any layout)"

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
     RuntimeError, PANICKED, [check("src/cluster/dbscan.cpp", "eps must be non-negative"), "eps = -1.0 is negative"]),
    ("negative eps, kd-tree", lambda: vn.dbscan_f64(X, -0.5, 5, "euclidean", index=vn.build_kd_tree_f64(X)),
     RuntimeError, PANICKED, [check("src/cluster/dbscan.cpp", "eps must be non-negative"), "eps = -0.5 is negative"]),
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
                 r"SearchIndex cannot be used for outlier/HDBSCAN range search")]),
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
    if kind == InternalFailure:
        assert type(info.value).__name__ == kind and not isinstance(info.value, Exception)
    else:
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


def test_failed_check_is_still_reported_on_standard_error(capfd):
    with pytest.raises(RuntimeError):
        vn.dbscan_f64(X, -1.0, 5, "euclidean", index=vn.build_kd_tree_f64(X))
    err = capfd.readouterr().err
    assert re.search(r"failed at src/cluster/dbscan\.cpp:\d+:\neps must be non-negative\n", err), err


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
