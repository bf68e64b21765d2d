"""Outlier detectors: NumPy re-statements and scikit-learn as oracles on
tie-free data, the worked examples, the result dictionary, degenerate input,
index checks and interruption."""

import re

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors

from dovaruri import _vornal as vn
from data import index_of, layouts, suffix, tie_free
from support import assert_every_index_kind_agrees, interrupt_child, reaction_scale, run_child, with_nan_rows

KEYS = ["label", "ascending", "baseline", "minimum", "maximum", "theoretical_minimum", "theoretical_maximum"]
INDEX_KINDS = ["vp_tree", "cover_tree", "kd_tree", "linear_scan"]


def call(name, x, *args, kind="vp_tree", distance="euclidean"):
    return getattr(vn, f"{name}_{suffix(x)}")(x, *args, distance, index=index_of(x, kind, distance))


def knn_table(x, k):
    nn = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(x.astype(np.float64))
    return nn.kneighbors()


# ---- result conversion ----

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_result_pair_has_the_keys_in_order_and_default_meta(dtype):
    x = tie_free(10, dtype=dtype)
    scores, meta = vn.distance_from_origin_f32(x, "euclidean") if dtype == np.float32 else \
        vn.distance_from_origin_f64(x, "euclidean")
    assert scores.dtype == dtype and scores.shape == (10,)
    assert list(meta) == KEYS
    assert meta["label"] == "Distance from origin"
    assert meta["ascending"] is False and meta["baseline"] == 0.0
    assert meta["theoretical_minimum"] == 0.0 and meta["theoretical_maximum"] == float("inf")
    assert meta["minimum"] == float(scores.min()) and meta["maximum"] == float(scores.max())


def test_f32_meta_values_are_the_widened_single_values():
    x = np.array([[0.1], [0.3]], dtype=np.float32)
    scores, meta = vn.distance_from_origin_f32(x, "euclidean")
    assert meta["minimum"] == float(np.float32(0.1)) == 0.10000000149011612


# ---- baselines ----

def test_baselines_worked_values():
    two = np.array([[0.0, 0.0], [2.0, 0.0]])
    assert vn.distance_from_center_f64(two, "euclidean")[0].tolist() == [1.0, 1.0]
    assert vn.distance_from_center_f64(two, "sqeuclidean")[0].tolist() == [1.0, 1.0]
    assert vn.distance_from_center_f64(two[:1], "euclidean")[0].tolist() == [0.0]
    row = np.array([[3.0, 4.0]])
    for name, want in [("euclidean", 5.0), ("manhattan", 7.0), ("Chebyshev", 4.0)]:
        assert vn.distance_from_origin_f64(row, name)[0].tolist() == [want]
    scores, meta = vn.zero_f64(tie_free(7))
    assert scores.tolist() == [0.0] * 7 and meta["label"] == "Random outlier score"
    assert (meta["minimum"], meta["maximum"]) == (0.0, 0.0)


@pytest.mark.parametrize("name", ["zero", "random", "distance_from_center", "distance_from_origin"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_baselines_on_zero_rows(name, dtype):
    x = np.zeros((0, 3), dtype=dtype)
    fn = getattr(vn, f"{name}_{suffix(x)}")
    scores, meta = fn(x, "euclidean") if name.startswith("distance") else fn(x)
    assert scores.shape == (0,) and scores.dtype == dtype
    assert (meta["minimum"], meta["maximum"]) == (0.0, 0.0)


def test_random_is_reproducible_and_independent_of_values():
    x = tie_free(50)
    a = vn.random_f64(x)[0]
    assert np.array_equal(a, vn.random_f64(x, None)[0])
    assert np.array_equal(a, vn.random_f64(x, seed=0)[0])
    assert np.array_equal(a, vn.random_f64(x * 3 + 1)[0])
    assert not np.array_equal(a, vn.random_f64(x, 1)[0])
    assert np.array_equal(vn.random_f32(x.astype(np.float32), 5)[0], vn.random_f64(x, 5)[0].astype(np.float32))
    assert ((a >= 0) & (a < 1)).all()


@pytest.mark.parametrize("distance", ["euclidean", "manhattan", "cosine", "chebyshev"])
def test_centre_and_origin_match_scipy(distance):
    from scipy.spatial.distance import cdist
    x = tie_free(40, 4)
    metric = {"manhattan": "cityblock"}.get(distance, distance)
    centre = cdist(x, x.mean(0, keepdims=True), metric)[:, 0]
    np.testing.assert_allclose(vn.distance_from_center_f64(x, distance)[0], centre, rtol=1e-12, atol=1e-15)
    if distance != "cosine":
        origin = cdist(x, np.zeros((1, 4)), metric)[:, 0]
        np.testing.assert_allclose(vn.distance_from_origin_f64(x, distance)[0], origin, rtol=1e-12)


def test_nan_row_gives_nan_centre_scores_skipped_by_range():
    x = tie_free(5)
    x[2, 1] = np.nan
    scores, meta = vn.distance_from_center_f64(x, "euclidean")
    assert np.isnan(scores).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    scores, meta = vn.distance_from_origin_f64(x, "euclidean")
    assert np.isnan(scores[2]) and meta["maximum"] == np.nanmax(scores)


@pytest.mark.parametrize("name", ["distance_from_center_f64", "distance_from_origin_f64", "isolation_forest_f64"])
def test_every_layout_reads_like_the_contiguous_copy(name):
    x = tie_free(30, 3)
    args = (20, 16, 3) if name.startswith("isolation") else ("euclidean",)
    want = getattr(vn, name)(np.ascontiguousarray(x), *args)[0]
    for layout, y in layouts(x).items():
        assert np.array_equal(getattr(vn, name)(y, *args)[0], want), layout


# ---- isolation forest ----

def c(x):
    return 2 * (np.log(x - 1) + 0.5772156649015329) - 2 * (x - 1) / x


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_isolation_forest_closed_forms(dtype):
    fn = getattr(vn, f"isolation_forest_{suffix(np.zeros(1, dtype))}")
    same = np.ones((6, 2), dtype=dtype)
    scores, meta = fn(same, 5, 2, None)
    want = 2 ** (-(1 + c(2)) / c(2))
    np.testing.assert_allclose(scores, np.full(6, want, dtype=dtype), rtol=1e-6)
    assert c(2) == 0.15443132980306573
    one, meta = fn(np.ones((1, 3), dtype=dtype), 3, 4, 7)
    assert one.tolist() == [0.0] and meta["label"] == "IsolationForest"
    empty, meta = fn(np.zeros((0, 3), dtype=dtype), 3, 4, 7)
    assert empty.shape == (0,) and meta["theoretical_maximum"] == 1.0 and meta["maximum"] == 0.0


def test_isolation_forest_refuses_degenerate_forests():
    x = tie_free(10)
    for trees, sub in [(0, 8), (5, 1), (5, 0)]:
        with pytest.raises(ValueError):
            vn.isolation_forest_f64(x, trees, sub, None)
    with pytest.raises(OverflowError):
        vn.isolation_forest_f64(x, -1, 8, None)


@pytest.mark.parametrize("num_trees", [10**9, 10**17, 2**62, 2**64 - 1])
def test_isolation_forest_refuses_a_forest_that_cannot_be_held(num_trees):
    # A forest of 64-row trees whose nodes could not all be held at once in
    # the memory the process may hold is refused before any work (such calls
    # once ran for minutes or for ever), with the count it would accept.
    out = run_child(f"""
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(100, 3))
        try:
            vn.isolation_forest_f64(x, {num_trees}, 64, None)
        except MemoryError as e:
            assert str(e) == "isolation forest of {num_trees} trees of up to 127 nodes is too large", str(e)
            print(e.__notes__[0])
        else:
            raise AssertionError("no MemoryError")
    """, timeout=60).stdout
    assert out.startswith(f"num_trees = {num_trees}: the forest's "), out
    accepted = int(re.search(r"at most (\d+) trees of subsample_size 64 are accepted", out).group(1))
    assert 0 < accepted < min(num_trees, 10**9)


def test_long_isolation_forest_lets_other_threads_run_and_stops_on_ctrl_c():
    code = """
        import threading, time
        import numpy as np
        from dovaruri import _vornal as vn
        ticks = [0]
        stop = threading.Event()
        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)
        threading.Thread(target=count, daemon=True).start()
        x = np.random.default_rng(0).normal(size=(50000, 3))
        print("ready", flush=True)
        try:
            # 20000 trees of 256 rows: about 0.5 GB of nodes if held at
            # once, accepted; walking 50000 rows down each runs for seconds.
            vn.isolation_forest_f64(x, 20000, 256, None)
        except KeyboardInterrupt:
            stop.set()
            print("ticks", ticks[0], flush=True)
    """
    elapsed, status, out, err = interrupt_child(code, delay=1.0, limit=20)
    assert status == 0, err
    # The other thread ran while the forest was being grown.
    assert int(out.split()[-1]) >= 50
    assert elapsed < 2.0 * reaction_scale()


def test_isolation_forest_reproducible_and_agrees_with_sklearn():
    from sklearn.ensemble import IsolationForest
    from sklearn.metrics import roc_auc_score
    from scipy.stats import spearmanr
    rng = np.random.default_rng(3)
    inl = rng.normal(size=(500, 4))
    out = rng.uniform(-6, 6, size=(25, 4))
    x = np.vstack([inl, out])
    y = np.r_[np.zeros(500), np.ones(25)]
    a = vn.isolation_forest_f64(x, 200, 256, None)[0]
    assert np.array_equal(a, vn.isolation_forest_f64(x, 200, 256, 0)[0])
    b = vn.isolation_forest_f32(x.astype(np.float32), 200, 256, 0)[0]
    np.testing.assert_allclose(b, a.astype(np.float32), rtol=1e-5)  # same draws on f32-exact data? close enough
    peer = -IsolationForest(n_estimators=200, max_samples=256, random_state=0).fit(x).score_samples(x)
    assert abs(roc_auc_score(y, a) - roc_auc_score(y, peer)) < 0.05
    assert spearmanr(a, peer).statistic > 0.8
    xn = x.copy()
    xn[0, 1] = np.nan
    assert np.isfinite(vn.isolation_forest_f64(xn, 20, 64, 1)[0]).all()


# ---- neighbour-based detectors against NumPy re-statements ----

def expected(name, x, k):
    n = len(x)
    dist, idx = knn_table(x, min(k, n - 1))
    kd = dist[:, -1]
    if name == "k_nearest_neighbors_outlier":
        return kd
    if name == "weighted_knn":
        return dist.sum(1)
    if name == "k_nearest_neighbors_distance_deviation":
        return kd / kd[idx[:, -1]]
    if name == "local_isolation_coefficient":
        return kd + dist.mean(1)
    if name == "outlier_detection_independence_neighbor":
        return np.bincount(idx.ravel(), minlength=n) / idx.shape[1]
    raise AssertionError(name)


KNN_DETECTORS = ["k_nearest_neighbors_outlier", "weighted_knn", "k_nearest_neighbors_distance_deviation",
                 "local_isolation_coefficient", "outlier_detection_independence_neighbor"]


@pytest.mark.parametrize("name", KNN_DETECTORS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", INDEX_KINDS)
@pytest.mark.parametrize("k", [1, 5, 500])
def test_knn_detectors_match_numpy(name, dtype, kind, k):
    x = tie_free(80, 3, seed=k, dtype=dtype)
    scores, meta = call(name, x, k, kind=kind)
    rtol = 1e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(scores, expected(name, x, k), rtol=rtol)
    assert scores.dtype == dtype and list(meta) == KEYS
    assert meta["ascending"] is (name == "outlier_detection_independence_neighbor")


@pytest.mark.parametrize("name", KNN_DETECTORS)
def test_knn_detectors_on_a_fortran_array(name):
    x = tie_free(40, 3)
    want = call(name, x, 4)[0]
    got = getattr(vn, f"{name}_f64")(np.asfortranarray(x), 4, "euclidean", index=index_of(x))[0]
    assert np.array_equal(got, want)


def test_knn_worked_examples_and_degenerate_sizes():
    x = np.array([[0.0], [1.0], [3.0]])
    assert call("weighted_knn", x, 2)[0].tolist() == [4.0, 3.0, 5.0]
    one = np.array([[1.0, 2.0]])
    # One row: no neighbours.
    assert call("k_nearest_neighbors_outlier", one, 3)[0].tolist() == [0.0]
    w = call("weighted_knn", one, 3)[0]
    assert w.tolist() == [0.0] and np.signbit(w[0])
    assert call("k_nearest_neighbors_distance_deviation", one, 3)[0].tolist() == [1.0]
    assert call("local_isolation_coefficient", one, 3)[0].tolist() == [0.0]
    # k = 0: kNNDD gives 1, LIC 0; the others refuse.
    y = tie_free(6)
    assert call("k_nearest_neighbors_distance_deviation", y, 0)[0].tolist() == [1.0] * 6
    assert call("local_isolation_coefficient", y, 0)[0].tolist() == [0.0] * 6
    for name in ["k_nearest_neighbors_outlier", "weighted_knn", "outlier_detection_independence_neighbor"]:
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            call(name, y, 0)
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            call(name, np.zeros((0, 2)), 0)
    five = np.array([[0, 0], [1, 0], [0, 1], [-1, 0], [0, -1]], dtype=np.float64)
    assert call("outlier_detection_independence_neighbor", five, 1)[0].tolist() == [4.0, 1.0, 0.0, 0.0, 0.0]
    two = np.array([[0.0], [5.0]])
    assert call("outlier_detection_independence_neighbor", two, 5)[0].tolist() == [1.0, 1.0]
    # Duplicates: kdist 0 for the group, +inf for a row whose neighbour has kdist 0.
    dup = np.array([[0.0], [0.0], [0.0], [4.0]])
    s = call("k_nearest_neighbors_distance_deviation", dup, 1)[0]
    assert s.tolist() == [1.0, 1.0, 1.0, np.inf]


@pytest.mark.parametrize("name", KNN_DETECTORS + ["dynamic_window_outlier_factor"])
def test_empty_data_and_nan_rows_do_not_fail(name):
    extra = (2.0,) if name.startswith("dynamic") else ()
    empty = np.zeros((0, 2))
    scores, meta = getattr(vn, f"{name}_f64")(empty, 3, *extra, "euclidean", index=index_of(empty))
    assert scores.shape == (0,) and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    x = tie_free(30)
    x[4] = np.nan
    scores, _ = call(name, x, 3, *extra)
    assert scores.shape == (30,)


def test_index_must_fit_the_data():
    x = tie_free(30)
    other = index_of(tie_free(40))
    for name, args in [("k_nearest_neighbors_outlier_f64", (3,)), ("db_outlier_score_f64", (0.5,)),
                       ("outlier_detection_independence_neighbor_f64", (3,)),
                       ("dynamic_window_outlier_factor_f64", (3, 2.0))]:
        with pytest.raises(ValueError, match="40") as e:
            getattr(vn, name)(x, *args, "euclidean", index=other)
        assert "30" in str(e.value)


def test_argument_errors():
    x = tie_free(20)
    ix = index_of(x)
    with pytest.raises(TypeError):
        vn.k_nearest_neighbors_outlier_f64(x, 3, "euclidean", ix)
    with pytest.raises(TypeError, match="argument 'data'"):
        vn.k_nearest_neighbors_outlier_f32(x, 3, "euclidean", index=index_of(x.astype(np.float32)))
    with pytest.raises(OverflowError):
        vn.weighted_knn_f64(x, -1, "euclidean", index=ix)
    with pytest.raises(TypeError, match="argument 'k'"):
        vn.weighted_knn_f64(x, 2.0, "euclidean", index=ix)
    with pytest.raises(TypeError, match="argument 'index'"):
        vn.weighted_knn_f64(x, 2, "euclidean", index=None)
    with pytest.raises(ValueError, match="unknown distance 'nope', valid options are: euclidean"):
        vn.weighted_knn_f64(x, 2, "NOPE", index=ix)
    assert np.array_equal(vn.weighted_knn_f64(x, 2, "EUCLIDEAN", index=ix)[0],
                          vn.weighted_knn_f64(x, 2, "euclidean", index=ix)[0])
    # An uncached linear scan or an index of the other precision is refused
    # when a search is made.
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.weighted_knn_f64(x, 2, "euclidean", index=vn.build_linear_scan_f64(x, "euclidean"))
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.weighted_knn_f64(x, 2, "euclidean", index=vn.build_vp_tree_f32(x.astype(np.float32), "euclidean"))


# ---- DB outlier ----

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", INDEX_KINDS)
def test_db_outlier_matches_radius_counts(dtype, kind):
    x = tie_free(90, 2, seed=5, dtype=dtype)
    d = 0.4
    counts = np.array([len(r) for r in NearestNeighbors().fit(x.astype(np.float64)).radius_neighbors(
        x.astype(np.float64), radius=d, return_distance=False)])
    n = len(x)
    np.testing.assert_allclose(call("db_outlier_score", x, d, kind=kind)[0], (1 - counts / n).astype(dtype), rtol=1e-6)
    for p in [0.9, 0.95, 0.5]:
        thr = int(np.floor((1.0 - p) * n))
        got, meta = call("db_outlier_detection", x, d, p, kind=kind)
        assert got.tolist() == (counts < thr).astype(float).tolist()
        assert meta["baseline"] == 0.0


def test_db_outlier_thresholds_and_empty():
    x = np.arange(100, dtype=np.float64)[:, None] * 10
    # Every point alone within d: c = 1.
    for p, flagged in [(0.9, True), (0.99, False), (0.0, True), (1.0, False), (np.nan, False), (-0.01, True)]:
        got = call("db_outlier_detection", x, 1.0, p)[0]
        assert got.tolist() == [float(flagged)] * 100, p
    scores, meta = call("db_outlier_detection", np.zeros((0, 1)), 1.0, 0.5)
    assert scores.shape == (0,) and meta["baseline"] == 1.0
    scores, meta = call("db_outlier_score", np.zeros((0, 1)), 1.0)
    assert meta["baseline"] == 0.0
    two = np.array([[0.0], [3.0]])
    assert call("db_outlier_score", two, 1.0)[0].tolist() == [0.5, 0.5]
    assert call("db_outlier_score", two, 3.0)[0].tolist() == [0.0, 0.0]  # inclusive radius
    third = call("db_outlier_score", np.array([[0.0], [5.0], [10.0]], dtype=np.float32), 0.1)[0]
    assert third[0] == np.float32(1 - 1 / 3)


# ---- DWOF ----

def test_dwof_worked_example_and_degenerate_cases():
    y = np.array([[0.0], [1.0], [2.0], [10.0]])
    scores, meta = call("dynamic_window_outlier_factor", y, 2, 2.0)
    assert scores.tolist() == [1.1666666666666665] * 3 + [0.0]
    assert meta["maximum"] == 1.1666666666666665 and meta["ascending"] is False
    x = tie_free(20)
    for k in (0, 1):
        assert call("dynamic_window_outlier_factor", x, k, 2.0)[0].tolist() == [0.0] * 20
    assert call("dynamic_window_outlier_factor", x[:1], 3, 2.0)[0].tolist() == [0.0]
    same = np.zeros((6, 2))
    assert call("dynamic_window_outlier_factor", same, 3, 2.0)[0].tolist() == [0.0] * 6
    # Windows that never widen (a NaN factor widens nothing) would iterate for
    # ever: refused.
    for delta in (1.0, 0.5, -1.0, 0.0, np.nan):
        with pytest.raises(ValueError, match="delta"):
            call("dynamic_window_outlier_factor", x, 3, delta)
    assert call("dynamic_window_outlier_factor", x, 3, -2.0)[0].shape == (20,)
    with pytest.raises(ValueError, match="delta"):
        vn.dynamic_window_outlier_factor_f32(x.astype(np.float32), 3, 1.00000001, "euclidean",
                                             index=index_of(x.astype(np.float32)))


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_dwof_does_not_wait_for_rows_no_window_can_reach(bad, dtype):
    # A row with a NaN or an infinity is at a non-finite distance from every
    # other row: only infinite windows could take it in. The run ends once the
    # other rows are grouped instead of widening the windows until they
    # overflow, which took minutes and made every other score about the
    # number of doublings.
    code = f"""
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(1000, 2)).astype(np.{dtype})
        x[5, 1] = float("{bad}")
        sfx = "f32" if x.dtype == np.float32 else "f64"
        for kind in ("kd_tree", "vp_tree"):
            index = getattr(vn, f"build_{{kind}}_{{sfx}}")(x, "euclidean")
            scores, meta = getattr(vn, f"dynamic_window_outlier_factor_{{sfx}}")(x, 5, 2.0, "euclidean", index=index)
            assert scores[5] == 0.0
            assert scores.max() < 20, (kind, scores.max())
    """
    run_child(code, timeout=30)


# ---- interruption ----

# ---- local outlier factor family ----

def lof_reference(x, k):
    dist, idx = knn_table(x, k)
    kd = dist[:, -1]
    lrd = k / np.maximum(kd[idx], dist).sum(1)
    return lrd[idx].sum(1) / (lrd * k)


def flexible_reference(x, krefer, kreach):
    dist, idx = knn_table(x, max(krefer, kreach))
    kd = dist[:, kreach - 1]
    lrd = kreach / np.maximum(kd[idx[:, :kreach]], dist[:, :kreach]).sum(1)
    return lrd[idx[:, :krefer]].sum(1) / (lrd * krefer)


def slof_reference(x, k):
    dist, idx = knn_table(x, k)
    dens = k / dist.sum(1)
    return dens[idx].sum(1) / (dens * k)


def ldof_reference(x, k):
    dist, idx = knn_table(x, k)
    out = []
    for i in range(len(x)):
        p = x[idx[i]]
        pair = np.sqrt(((p[:, None] - p[None]) ** 2).sum(-1))
        out.append(dist[i].mean() / (pair.sum() / (k * (k - 1))))
    return np.array(out)


LOF_FAMILY = [
    ("local_outlier_factor", (7,), lambda x: lof_reference(x, 7)),
    ("simplified_lof", (7,), lambda x: slof_reference(x, 7)),
    ("flexible_lof", (4, 9), lambda x: flexible_reference(x, 4, 9)),
    ("flexible_lof", (9, 4), lambda x: flexible_reference(x, 9, 4)),
    ("local_density_outlier_factor", (6,), lambda x: ldof_reference(x, 6)),
]


@pytest.mark.parametrize("name, args, reference", LOF_FAMILY)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", INDEX_KINDS)
def test_lof_family_matches_numpy(name, args, reference, dtype, kind):
    x = tie_free(100, 3, seed=2, dtype=dtype)
    scores, meta = call(name, x, *args, kind=kind)
    rtol = 2e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(scores, reference(x.astype(np.float64)), rtol=rtol)
    assert list(meta) == KEYS and meta["baseline"] == 0.0


def test_lof_agrees_with_sklearn_and_flexible_lof():
    from sklearn.neighbors import LocalOutlierFactor
    x = tie_free(300, 4, seed=9)
    ours = call("local_outlier_factor", x, 10)[0]
    # scikit-learn adds 1e-10 to the mean reachability distance; otherwise
    # the definitions agree.
    peer = -LocalOutlierFactor(n_neighbors=10).fit(x).negative_outlier_factor_
    np.testing.assert_allclose(ours, peer, rtol=1e-8)
    assert np.array_equal(call("flexible_lof", x, 10, 10)[0], ours)


@pytest.mark.parametrize("name, label", [("local_outlier_factor", "LOF"), ("simplified_lof", "SimplifiedLOF"),
                                         ("flexible_lof", "FlexibleLOF"), ("local_density_outlier_factor", "LDOF")])
def test_lof_family_degenerate_input(name, label):
    extra = (3, 3) if name == "flexible_lof" else (3,)
    scores, meta = call(name, np.zeros((0, 2)), *extra)
    assert scores.shape == (0,) and (meta["minimum"], meta["maximum"]) == (0.0, 0.0) and meta["label"] == label
    assert meta["baseline"] == (1.0 if name == "local_outlier_factor" else 0.0)
    one, meta = call(name, np.ones((1, 2)), *extra)
    assert one.tolist() == [1.0] and meta["maximum"] == 1.0
    same, _ = call(name, np.ones((6, 2)), *extra)
    assert same.tolist() == [1.0] * 6
    big = tie_free(12)
    assert np.array_equal(call(name, big, *(500,) * len(extra))[0], call(name, big, *(11,) * len(extra))[0])
    big[3] = np.nan
    assert call(name, big, *extra)[0].shape == (12,)


def test_lof_duplicates_and_zero_k():
    group = np.array([[0.0], [0.0], [0.0], [0.0], [5.0]])
    scores, meta = call("local_outlier_factor", group, 2)
    assert scores.tolist() == [1.0, 1.0, 1.0, 1.0, np.inf]
    assert meta["maximum"] == np.inf and meta["minimum"] == 1.0
    assert call("simplified_lof", group, 2)[0].tolist() == [1.0, 1.0, 1.0, 1.0, np.inf]
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        call("local_outlier_factor", tie_free(5), 0)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        call("local_outlier_factor", np.zeros((0, 2)), 0)
    x = tie_free(8)
    assert call("simplified_lof", x, 0)[0].tolist() == [1.0] * 8
    assert call("local_density_outlier_factor", x, 0)[0].tolist() == [1.0] * 8
    # Reference neighbours need a reachability neighbourhood; without
    # reference neighbours every score is 1.
    with pytest.raises(RuntimeError, match="worker thread panicked") as info:
        call("flexible_lof", x, 3, 0)
    assert "kreach = 0 is less than 1" in info.value.__notes__
    assert call("flexible_lof", x, 0, 3)[0].tolist() == [1.0] * 8
    assert call("flexible_lof", x, 0, 0)[0].tolist() == [1.0] * 8
    two = np.array([[0.0, 0.0], [1.0, 1.0]])
    assert call("local_outlier_factor", two, 4)[0].tolist() == [1.0, 1.0]


# Wide data (6 columns and more for the vantage-point and cover trees, 8 for
# the kd-tree, any for a cached linear scan) gets its neighbour lists from
# the matrix-product screen, in block pairs spread over the pool; the scores
# must be those of the exact lists, bit for bit. The reference takes the
# lists from the module's own pairwise distances (ties by row number) and
# sums in list order in the data's precision, as the detector does.
def exact_lof(x, k, distance):
    pair = vn._compute_pairwise_distances_f32 if x.dtype == np.float32 else vn._compute_pairwise_distances_f64
    dist = np.array(pair(x, distance))
    np.fill_diagonal(dist, np.inf)  # the point itself is not its own neighbour
    order = np.argsort(dist, axis=1, kind="stable")
    order = np.array([o[o != i][:k] for i, o in enumerate(order)])
    near = np.take_along_axis(dist, order, axis=1)
    kd = near[:, -1]
    total = np.zeros(len(x), dtype=x.dtype)
    for j in range(k):
        total = total + np.maximum(kd[order[:, j]], near[:, j])
    with np.errstate(divide="ignore"):
        lrd = np.where(total > 0, x.dtype.type(k) / total, np.inf).astype(x.dtype)
    mean = np.zeros(len(x), dtype=x.dtype)
    for j in range(k):
        mean = mean + lrd[order[:, j]]
    with np.errstate(invalid="ignore", divide="ignore"):
        score = mean / (lrd * x.dtype.type(k))
    return np.where(np.isinf(lrd), 1.0, score).astype(np.float64)


def wide_case(case, dtype):
    rng = np.random.default_rng(11)
    if case == "random 6":
        return rng.normal(size=(1200, 6)).astype(dtype)
    if case == "random 9":
        return rng.normal(size=(1200, 9)).astype(dtype)
    if case == "random 16":
        return rng.normal(size=(1500, 16)).astype(dtype)
    if case == "random 40":
        return rng.normal(size=(1100, 40)).astype(dtype)
    if case == "integer ties":  # many equal distances, at the k-th place too
        return rng.integers(0, 4, size=(1300, 14)).astype(dtype)
    if case == "clusters far from the origin":
        centres = rng.normal(size=(6, 24)) * 30 + 1e3
        return (centres[rng.integers(0, 6, 1400)] + rng.normal(size=(1400, 24))).astype(dtype)
    raise AssertionError(case)


WIDE_LOF_CASES = ["random 6", "random 9", "random 16", "random 40", "integer ties", "clusters far from the origin"]


@pytest.mark.parametrize("case", WIDE_LOF_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("distance, kinds", [("euclidean", INDEX_KINDS), ("sqeuclidean", ["kd_tree", "linear_scan"])])
def test_wide_lof_equals_the_exact_lists_for_every_index_kind(case, dtype, distance, kinds):
    x = wide_case(case, dtype)
    k = 20
    want = exact_lof(x, k, distance)
    f = getattr(vn, f"local_outlier_factor_{suffix(x)}")
    for kind in kinds:
        build = getattr(vn, f"build_{kind}_{suffix(x)}")
        index = build(x, distance, precompute=k + 1) if kind == "linear_scan" else build(x, distance)
        np.testing.assert_array_equal(f(x, k, distance, index=index)[0], want, err_msg=kind)


def test_wide_lof_is_the_same_for_every_pool_size():
    # The block pairs go to whichever thread is free: the lists must not
    # depend on that, nor may any pool size leave a thread waiting for
    # blocks that are never released (a child under a time limit).
    code = """
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(4).normal(size=(2600, 20))
        for kind in ("kd_tree", "vp_tree"):
            index = getattr(vn, f"build_{kind}_f64")(x, "euclidean")
            scores = vn.local_outlier_factor_f64(x, 15, "euclidean", index=index)[0]
            print(kind, scores.tobytes().hex())
    """
    outs = {threads: run_child(code, timeout=120, env={"DOVARURI_NUM_THREADS": threads}).stdout
            for threads in ("1", "3", "7")}
    assert outs["1"] == outs["3"] == outs["7"] and outs["1"].count("\n") == 2


# ------------------------------------------------------------ rows with NaN


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, args", [
    ("k_nearest_neighbors_outlier", (4,)),
    ("weighted_knn", (4,)),
    ("k_nearest_neighbors_distance_deviation", (4,)),
    ("local_isolation_coefficient", (4,)),
    ("db_outlier_score", (0.8,)),
    ("db_outlier_detection", (0.8, 0.9)),
    ("outlier_detection_independence_neighbor", (4,)),
    ("local_outlier_factor", (4,)),
    ("simplified_lof", (4,)),
    ("flexible_lof", (3, 4)),
    ("local_density_outlier_factor", (4,)),
])
def test_rows_with_nan_score_alike_for_every_index_kind(name, args, dtype):
    # A NaN distance comes after every number and is never within a radius:
    # every index kind finds the same neighbours as brute force.
    x = with_nan_rows(dtype=dtype)
    f = getattr(vn, f"{name}_{suffix(x)}")
    assert_every_index_kind_agrees(lambda index: f(x, *args, "euclidean", index=index), x)


def test_dynamic_window_outlier_factor_with_nan_rows_ends_alike_for_every_index_kind():
    # Its windows grow until no point is alone or every radius is infinite;
    # rows with NaN stay alone. It used to run for minutes here: run it in a
    # child process under a time limit.
    run_child("""
        import numpy as np
        from dovaruri import _vornal as vn
        from support import assert_every_index_kind_agrees, with_nan_rows
        for dtype in (np.float32, np.float64):
            x = with_nan_rows(dtype=dtype)
            f = vn.dynamic_window_outlier_factor_f32 if dtype == np.float32 else vn.dynamic_window_outlier_factor_f64
            assert_every_index_kind_agrees(lambda index: f(x, 4, 1.1, "euclidean", index=index), x)
    """, timeout=60)


# Edge values of the parameters and what the reference says they give:
# every row alike (one score), a value refused, or a run stopped with a note
# naming the argument.
EDGE_X = tie_free(12)
EDGE_INDEX = index_of(EDGE_X, "vp_tree", "euclidean")
NAN, INF = float("nan"), float("inf")


def edge(name, *args, keyword_distance=False, index=True):
    f = getattr(vn, f"{name}_f64")
    kw = {"index": EDGE_INDEX} if index else {}
    if keyword_distance:
        return lambda: f(EDGE_X, *args, distance="euclidean", **kw)
    return lambda: f(EDGE_X, *args, "euclidean", **kw)


EDGE_CASES = [
    # k = 0 where the detector has a score for it.
    ("simplified_lof k 0", edge("simplified_lof", 0), 1.0),
    ("influence_outlier k 0", edge("influence_outlier", 0, 1.0), 1.0),
    ("connectivity_outlier_factor k 0", edge("connectivity_outlier_factor", 0), 1.0),
    ("local_density_outlier_factor k 0", edge("local_density_outlier_factor", 0), 1.0),
    ("variance_of_volume k 0", edge("variance_of_volume", 0), 1.0),
    ("simple_kernel_density_lof k 0", edge("simple_kernel_density_lof", 0, 1.0, "gaussian"), 1.0),
    ("local_density_factor k 0", edge("local_density_factor", 0, 1.0, 0.1, "gaussian"), 1.0),
    ("k_nearest_neighbors_distance_deviation k 0", edge("k_nearest_neighbors_distance_deviation", 0), 1.0),
    ("local_isolation_coefficient k 0", edge("local_isolation_coefficient", 0), 0.0),
    ("dynamic_window_outlier_factor k 0", edge("dynamic_window_outlier_factor", 0, 2.0), 0.0),
    ("subspace_outlier_degree k 0", edge("subspace_outlier_degree", 0, 1.0), 0.0),
    ("correlation_outlier_probabilities k 0", edge("correlation_outlier_probabilities", 0, 0.1, "chi2"), 0.0),
    ("k_nearest_neighbors_sos k 0", edge("k_nearest_neighbors_sos", 0), 0.0),
    ("intrinsic_stochastic_outlier_selection k 0",
     edge("intrinsic_stochastic_outlier_selection", 0, keyword_distance=True), 0.0),
    ("local_intrinsic_dimensionality k 0", edge("local_intrinsic_dimensionality", 0, keyword_distance=True), 0.0),
    ("fast_angle_based_outlier_detection k 1", edge("fast_angle_based_outlier_detection", 1, keyword_distance=True),
     INF),
    ("flexible_lof krefer 0", edge("flexible_lof", 0, 4), 1.0),
    ("intrinsic_dimensionality_outlier_score k_c 0",
     edge("intrinsic_dimensionality_outlier_score", 0, 5, keyword_distance=True), 0.0),
    ("intrinsic_dimensionality_outlier_score k_r 1",
     edge("intrinsic_dimensionality_outlier_score", 5, 1, keyword_distance=True), 0.0),
    ("approximate_local_correlation_integral g 0",
     edge("approximate_local_correlation_integral", 5, 2, 0, keyword_distance=True, index=False), 0.0),
    # Real parameters used as given.
    ("local_outlier_probabilities m nan", edge("local_outlier_probabilities", 5, NAN), 0.0),
    ("db_outlier_score d nan", edge("db_outlier_score", NAN), 1.0),
    ("db_outlier_score d negative", edge("db_outlier_score", -0.5), 1.0),
    ("db_outlier_score d inf", edge("db_outlier_score", INF), 0.0),
    ("db_outlier_detection p nan", edge("db_outlier_detection", 1.0, NAN), 0.0),
    ("db_outlier_detection p negative", edge("db_outlier_detection", 1.0, -0.5), 1.0),
    ("subspace_outlier_degree alpha nan", edge("subspace_outlier_degree", 5, NAN), 0.0),
    ("correlation_outlier_probabilities expect nan", edge("correlation_outlier_probabilities", 5, NAN, "chi2"), NAN),
    ("local_density_factor h 0", edge("local_density_factor", 5, 0.0, 0.1, "gaussian"), 0.0),
    ("local_correlation_integral rmax negative", edge("local_correlation_integral", -1.0, 3, 0.5), INF),
    ("local_correlation_integral rmax nan", edge("local_correlation_integral", NAN, 3, 0.5), INF),
    # Refused before any work, or stopped with a note naming the argument.
    ("dynamic_window_outlier_factor delta nan", edge("dynamic_window_outlier_factor", 5, NAN),
     (ValueError, "delta must be greater than 1 or less than -1")),
    ("flexible_lof kreach 0", edge("flexible_lof", 4, 0), (RuntimeError, "kreach = 0 is less than 1")),
    ("local_outlier_factor k 0", edge("local_outlier_factor", 0), (RuntimeError, "k = 0 is less than 1")),
    ("weighted_knn k 0", edge("weighted_knn", 0), (RuntimeError, "k = 0 is less than 1")),
]


@pytest.mark.parametrize("make, want", [c[1:] for c in EDGE_CASES], ids=[c[0] for c in EDGE_CASES])
def test_edge_values_give_what_the_reference_says(make, want):
    if isinstance(want, tuple):
        kind, text = want
        with pytest.raises(kind) as info:
            make()
        assert text in [str(info.value), *getattr(info.value, "__notes__", [])]
        return
    scores = make()[0]
    assert scores.shape == (len(EDGE_X),)
    np.testing.assert_array_equal(scores, np.full(len(EDGE_X), want))
