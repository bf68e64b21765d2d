"""Intrinsic-dimensionality estimators and the detectors built on them (LID,
IDOS) and on stochastic outlier selection (SOS, kNN-SOS, ISOS): worked
values, NumPy re-statements, PyOD as an oracle for SOS, degenerate input,
index checks and interruption."""

import math

import numpy as np
import pytest

from dovaruri import _vornal as vn
from data import isos, knnsos, lid, sos, suffix
from support import assert_every_index_kind_agrees, assert_interrupted, with_nan_rows

ESTIMATORS = ["hill", "agg_hill", "mom", "lmoments", "pwm", "pwm2", "rv", "ged", "tightlid", "alid", "zipf",
              "rabid", "abid"]
UNKNOWN = ("unknown ID estimator '{}', valid values are: hill, agg_hill, mom, lmoments, pwm, pwm2, rv, ged, "
           "tightlid, alid, zipf, rabid, abid")
NAN, INF = math.nan, math.inf


def vp(x, distance="euclidean"):
    if len(x) == 0:
        return getattr(vn, f"build_kd_tree_{suffix(x)}")(x, distance)
    return getattr(vn, f"build_vp_tree_{suffix(x)}")(x, distance)


def idos(x, k_c, k_r, estimator=None, distance="euclidean"):
    f = getattr(vn, f"intrinsic_dimensionality_outlier_score_{suffix(x)}")
    return f(x, k_c, k_r, estimator, distance=distance, index=vp(x, distance))


def as_score(v):
    """What LID keeps of an estimate."""
    return v if v > 0 and math.isfinite(v) else 0.0


def line(values, dtype):
    return np.array(values, dtype=dtype).reshape(-1, 1)


# ---- worked values of the distance-list estimators ----
# Row 0 of points on a line has exactly the distances D (its own 0 first).

WORKED = {
    (0, 1, 2, 4): dict(hill=0.961796693926, agg_hill=1.73123404907, mom=0.6, zipf=1.09796987699,
                       lmoments=0.972222222222, pwm=0.357142857143, pwm2=0.5, rv=0.723308333814),
    (0, 1, 2, 3, 4): dict(hill=1.26736093632, agg_hill=1.79032831052, mom=1.0, zipf=1.30112794425,
                          lmoments=1.25, pwm=0.7, pwm2=0.555555555556, rv=NAN),
    (0, 1, 2, 4, 8): dict(hill=0.721347520444, agg_hill=1.28239559190, mom=0.411764705882, zipf=0.901169313372,
                          lmoments=0.692934782609, pwm=0.274193548387, pwm2=0.210884353741, rv=0.471679166426),
    (0, 0, 1, 2): dict(hill=1.44269504089, agg_hill=2.88539008178, mom=NAN, zipf=1.41503749928,
                       lmoments=NAN, pwm=1.0, pwm2=1.0, rv=1.0),
    (0, 1, 1.5, 1.75): dict(),  # filled below for ged only
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [d for d in WORKED if WORKED[d]])
def test_distance_list_estimators_match_the_worked_values(d, dtype):
    x = line(d, dtype)
    for name, want in WORKED[d].items():
        scores, meta = lid(x, len(d) - 1, name)
        assert scores.dtype == dtype and meta["label"] == "LID"
        assert scores[0] == pytest.approx(as_score(want), rel=1e-6 if dtype == np.float32 else 1e-11), name


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_equal_distances_give_no_usable_estimate(dtype):
    # Row 0 at 0, three points at distance 1 (on both sides and in 2-D).
    x = np.array([[0, 0], [1, 0], [0, 1], [-1, 0]], dtype=dtype)
    for name in ["hill", "agg_hill", "mom", "zipf", "lmoments", "pwm", "pwm2", "rv", "ged"]:
        assert lid(x, 3, name)[0][0] == 0, name


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_ged_alid_tightlid_abid_worked_values(dtype):
    # GED: distances 0, 1, 2 -> 1; 0, 1, 4 -> 0.5; 0, 1, 2, 4 -> 0.740601...
    assert lid(line([0, 1, 2], dtype), 2, "ged")[0][0] == pytest.approx(1.0)
    assert lid(line([0, 1, 4], dtype), 2, "ged")[0][0] == pytest.approx(0.5)
    assert lid(line([0, 1, 2, 4], dtype), 3, "ged")[0][0] == pytest.approx(0.740601, rel=1e-6)
    assert lid(line([0, 1, 2, -2], dtype), 3, "ged")[0][0] == 0  # (1.29..., NaN) has a NaN median
    # ALID on 0, 1, 2, 3 with count 3 (k = 2): 4 / ln 2.
    assert lid(line([0, 1, 2, 3], dtype), 2, "alid")[0][0] == pytest.approx(4 / math.log(2), rel=1e-6)
    # TightLID: k + 1 = count.
    pts = np.array([[0, 0], [1, 0], [0, 1], [2, 0]], dtype=dtype)
    h = 0.548583
    want = 4 / -(4 * math.log(h) + 2 * math.log(0.25))
    assert lid(pts, 2, "tightlid")[0][0] == pytest.approx(0.773058, rel=1e-5) == pytest.approx(want, rel=1e-5)
    assert lid(line([0, 1, 2], dtype), 1, "tightlid")[0][0] == pytest.approx(1 / math.log(4), rel=1e-6)
    right = np.array([[0, 0], [1, 0], [0, 1]], dtype=dtype)
    assert lid(right, 1, "tightlid")[0][0] == pytest.approx(1.0)
    assert lid(right, 0, "tightlid")[0][0] == 0  # count 1: NaN
    # ABID / RABID among collinear points: S = 1, m = 2.
    assert lid(line([0, 1, 2], dtype), 1, "abid")[0][0] == pytest.approx(1.0)
    assert lid(line([0, 1, 2], dtype), 1, "rabid")[0][0] == pytest.approx(2.0)
    # An exact right angle: S = 0, NaN for both.
    corner = np.array([[0, 0], [3, 0], [0, 4]], dtype=dtype)
    assert lid(corner, 1, "abid")[0][0] == 0 and lid(corner, 1, "rabid")[0][0] == 0


# ---- NumPy re-statements on random data ----

def sorted_dists(x, i, count):
    d = np.sqrt(((x.astype(np.float64) - x[i].astype(np.float64)) ** 2).sum(1))
    order = np.lexsort((np.arange(len(x)), d))
    return d[order][:count], order[:count]


def ref_estimate(name, x, i, k):
    d, _ = sorted_dists(x, i, k + 1)
    u = d[d > 0]
    w = d[-1]
    if name == "hill":
        v = u[:-1]
        s = np.where(v < w / 2, np.log(v / w), np.log1p((v - w) / w)).sum()
        return -len(v) / s
    if name == "agg_hill":
        y = np.log(u)
        s = sum(y[:j].mean() - y[j] for j in range(1, len(y)))
        return -len(y) / s
    if name == "mom":
        r = u[:-1].sum() / (w * (len(u) - 1))
        return r / (1 - r)
    if name == "zipf":
        n = len(u)
        xs = np.log((n + 0.6) / (np.arange(n) + 0.6))
        return -1 / np.polyfit(xs, np.log(u), 1)[0]
    if name == "lmoments":
        z = u[::-1]
        m = len(z)
        b0 = z.mean()
        b1 = (z * np.arange(m)).sum() / (m * (m - 1))
        l1, l2 = b0, 2 * b1 - b0
        return -0.5 * (l1 * l1 / l2 - l1) / w
    if name == "pwm":
        v = u[:-1]
        j = np.arange(1, len(v) + 1)
        s = (j * v).sum() / (len(v) * (len(v) + 1) * w)
        return s / (1 - 2 * s)
    if name == "pwm2":
        v = u[:-1]
        j = np.arange(1, len(v) + 1)
        J = len(v)
        s = (j * (j + 1) * v).sum() / (J * (J + 1) * (J + 2) * w)
        return s / (1 - 3 * s)
    if name == "rv":
        m = len(u)
        j1, j2 = m // 2, 3 * m // 4
        r1, r2 = u[j1 - 1], u[j2 - 1]
        q = (r1 - r2) / (w - r2)
        return (np.log(m / j2) + np.log(j1 / j2) * q) / (np.log(w / r2) + np.log(r1 / r2) * q)
    if name == "ged":
        U = len(u)
        contrib = []
        for j in range(U - 1):
            ratios = [(math.log1p(j) - math.log1p(l)) / (math.log(u[j]) - math.log(u[l])) for l in range(j + 1, U)]
            contrib.append(np.median(ratios))
        return np.median(contrib)
    if name in ("abid", "rabid"):
        _, idx = sorted_dists(x, i, k + 2)
        idx = [j for j in idx if j != i][:k + 1]
        v = x[idx].astype(np.float64) - x[i]
        nv = v / np.linalg.norm(v, axis=1)[:, None]
        c = nv @ nv.T
        s = (np.triu(c, 1) ** 2).sum()
        m = len(idx)
        return m * m / (2 * s + m) if name == "abid" else m * m / (2 * s)
    raise KeyError(name)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_estimators_equal_numpy_restatements(dtype):
    x = np.random.default_rng(1).normal(size=(60, 4)).astype(dtype)
    k = 9
    for name in ["hill", "agg_hill", "mom", "zipf", "lmoments", "pwm", "pwm2", "rv", "ged", "abid", "rabid"]:
        got = lid(x, k, name)[0]
        want = np.array([as_score(ref_estimate(name, x, i, k)) for i in range(len(x))])
        np.testing.assert_allclose(got, want, rtol=2e-4 if dtype == np.float32 else 1e-9, err_msg=name)


@pytest.mark.parametrize("name", ESTIMATORS)
def test_lid_does_not_depend_on_index_kind_or_layout(name):
    x = np.random.default_rng(2).normal(size=(50, 3))
    want = lid(x, 6, name)[0]
    for build in [vn.build_cover_tree_f64(x, "euclidean"), vn.build_kd_tree_f64(x, "euclidean"),
                  vn.build_linear_scan_f64(x, "euclidean", precompute=3)]:
        np.testing.assert_array_equal(lid(x, 6, name, index=build)[0], want)
    np.testing.assert_array_equal(lid(np.asfortranarray(x), 6, name, index=vp(x))[0], want)


# ---- estimator names ----

def test_estimator_names_parse_case_insensitively():
    x = np.random.default_rng(3).normal(size=(30, 2))
    base = lid(x, 5)[0]
    for name in [None, "agg_hill", "AGG_HILL", "Aggregated_Hill"]:
        np.testing.assert_array_equal(lid(x, 5, name)[0], base)
    np.testing.assert_array_equal(lid(x, 5, "HILL")[0], lid(x, 5, "Hill_ID")[0])
    for bad, shown in [("HILLS", "hills"), (" hill", " hill"), ("lid", "lid"), ("tight-lid", "tight-lid"),
                       ("aggregated_hill_estimator", "aggregated_hill_estimator"), ("ÆHILL", "æhill")]:
        for f in (lambda e: lid(x, 5, e), lambda e: idos(x, 5, 5, e), lambda e: isos(x, 5, e)):
            with pytest.raises(ValueError) as err:
                f(bad)
            assert str(err.value) == UNKNOWN.format(shown)
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        lid(x, 5, "lid", distance="nope") if False else vn.local_intrinsic_dimensionality_f64(
            x, 5, "lid", distance="nope", index=vp(x))
    with pytest.raises(TypeError, match="estimator"):
        vn.intrinsic_stochastic_outlier_selection_f64(x, 5, 5, distance="nope", index=vp(x))


# ---- IDOS ----

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["hill", "mom", "tightlid"])
def test_idos_equals_restatement_from_lid(dtype, name):
    x = np.random.default_rng(4).normal(size=(70, 3)).astype(dtype)
    k_c, k_r = 8, 6
    ids = lid(x.astype(np.float64), k_c, name)[0]
    got, meta = idos(x, k_c, k_r, name)
    assert got.dtype == np.float64 and meta["label"] == "IDOS"
    if dtype == np.float64:
        want = []
        for j in range(len(x)):
            _, idx = sorted_dists(x, j, k_r)
            refs = [o for o in idx if o != j][:k_r - 1]
            inv = [1 / ids[o] if ids[o] > 0 else 0 for o in refs]
            want.append(ids[j] * np.mean(inv) if ids[j] > 0 and refs else 0.0)
        np.testing.assert_allclose(got, want, rtol=1e-12)
    assert meta["minimum"] == got.min() and meta["maximum"] == got.max()


def test_idos_edge_cases():
    x = np.random.default_rng(5).normal(size=(20, 2))
    for k_r in (0, 1):
        scores, meta = idos(x, 5, k_r)
        assert (scores == 0).all() and meta["minimum"] == meta["maximum"] == 0
    np.testing.assert_array_equal(idos(x, 5, 20)[0], idos(x, 5, 10**6)[0])
    s, meta = idos(np.zeros((0, 2)), 3, 3)
    assert s.shape == (0,) and s.dtype == np.float64
    assert meta == {"label": "IDOS", "ascending": False, "baseline": 0.0, "minimum": 0.0, "maximum": 0.0,
                    "theoretical_minimum": 0.0, "theoretical_maximum": INF}
    # Same dimensionality everywhere: every score about 1.
    grid = np.array([[i, j] for i in range(8) for j in range(8)], dtype=np.float64)
    grid += np.random.default_rng(0).normal(scale=1e-9, size=grid.shape)
    s = idos(grid, 2**64 - 1, 4, "mom")[0]
    assert np.isfinite(s).all()


# ---- SOS ----

def test_sos_equals_pyod():
    pyod_sos = pytest.importorskip("pyod.models.sos")
    x = np.random.default_rng(6).normal(size=(80, 3))
    for perplexity in (4.5, 20.0):
        ours = sos(x, perplexity)[0]
        peer = pyod_sos.SOS(perplexity=perplexity, eps=1e-5).fit(x).decision_scores_
        np.testing.assert_allclose(ours, peer, rtol=2e-3, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sos_edge_cases(dtype):
    s, meta = sos(np.zeros((0, 2), dtype=dtype), 3.0)
    assert s.shape == (0,) and meta["label"] == "SOS" and meta["minimum"] == meta["maximum"] == 0
    s, meta = sos(np.zeros((1, 2), dtype=dtype), 3.0)
    assert s.tolist() == [1.0] and meta["minimum"] == meta["maximum"] == 1.0
    np.testing.assert_array_equal(sos(np.array([[0, 0], [1, 1]], dtype=dtype), 1.0)[0], [0, 0])
    np.testing.assert_allclose(sos(np.zeros((3, 2), dtype=dtype), 2.0)[0], 0.25, rtol=1e-6)
    assert sos(np.ones((4, 2), dtype=dtype), 5.0)[0].dtype == dtype


@pytest.mark.parametrize("perplexity", [0.0, -0.0, -1.0, NAN, INF, -INF])
def test_sos_refuses_a_perplexity_that_is_not_positive_finite(perplexity):
    x = np.random.default_rng(5).normal(size=(6, 2))
    with pytest.raises(ValueError, match="perplexity must be positive finite"):
        sos(x, perplexity)


# Points 0, 1 and 5 on a line: 0 and 1 are each other's nearest, and 1 is the
# nearest of 5. Too low a perplexity asks for less than one neighbour; the
# affinity then goes all to the nearest, so 0 and 1 are nominated with the
# whole share and 5 by nobody. (The affinity search used to end on a vector
# that nominated nobody, giving every row the same score.)
LINE = np.array([[0.0], [1.0], [5.0]])
NOBODY = 1 / (99 * math.exp(-0.1) + 1)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("scale", [1.0, 1e-3, 1e3])
@pytest.mark.parametrize("run, expected", [
    (lambda x: knnsos(x, 1), [0, 0, NOBODY]),
    (lambda x: knnsos(x, 2), [0, 0, NOBODY]),
    (lambda x: isos(x, 1, "hill"), [0, 0, NOBODY]),
    (lambda x: sos(x, 0.5), [0, 0, 1]),
    (lambda x: sos(x, 1.0), [0, 0, 1]),
])
def test_sos_below_one_neighbour_nominates_the_nearest(dtype, scale, run, expected):
    np.testing.assert_allclose(run((LINE * scale).astype(dtype))[0], expected, rtol=1e-6, atol=1e-6)


# ---- kNN-SOS and ISOS: NumPy re-statement of the shared score rule ----

def affinities(d, h):
    d = np.asarray(d, dtype=np.float64)
    a = math.log(h) if h > 0 else 0.0
    pos = d[(d > 0) & np.isfinite(d)]
    s = 0.0
    for v in pos:
        s += v
    beta = (h * (0.5 / s)) * (len(pos) - 1) if math.isfinite(s) and s > 0 and len(pos) >= 2 else 1.0
    lo, hi = -INF, INF
    for it in range(1, 51):
        e = np.exp(-(d * beta))
        z = 0.0
        for v in e:
            z += v
        if z <= 0:
            p, H = np.zeros_like(d), -INF
        else:
            p = e * (1 / z)
            dd = 0.0
            for v in d * p:
                dd += v
            H = math.log(z) + beta * dd
            if abs(H - a) < 1e-5:
                return p
        if it == 50:
            return p
        if H - a > 0:
            lo = beta
            beta = beta + beta if math.isinf(hi) else (beta + hi) * 0.5
        else:
            hi = beta
            beta = beta * 0.5 if math.isinf(lo) else (beta + lo) * 0.5


def ref_knn_sos(x, k, ids=None):
    n = len(x)
    ke = min(k, n - 1)
    h = k / 3
    c = math.log(h) if h > 1 else 0.1
    acc = np.ones(n)
    for i in range(n):
        d, idx = sorted_dists(x, i, ke + 1)
        keep = idx != i
        d, idx = d[keep][:ke], idx[keep][:ke]
        if ids is not None and math.isfinite(ids[i]):
            d = (d / d.max()) ** (ids[i] * 0.5)
        p = affinities(d, h)
        if ids is None:
            total = p[p > 0].sum()
        else:
            total = p.sum()
        if total > 0:
            for j, t in enumerate(idx):
                v = p[j] / total
                if not v > 0:
                    break
                acc[t] += math.log1p(-v)
    return 1 / (np.exp(-(acc * c)) * 99 + 1)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sos_of_a_point_far_from_the_rest(dtype):
    # The far row's distances are about 2000 with a spread of a few units, so
    # exp(-beta d) underflows well before its entropy comes down to ln 4.5.
    # Its affinities are those of the same distances less the nearest one.
    x = np.vstack([np.random.default_rng(14).normal(size=(40, 2)), [[2000.0, 0.0]]]).astype(dtype)
    h = 4.5
    acc = np.ones(len(x))
    for i in range(len(x)):
        d, idx = sorted_dists(x, i, len(x))
        d, idx = d[idx != i], idx[idx != i]
        p = affinities(d - d[0], h)
        acc[idx] *= 1 - p / p.sum()
    np.testing.assert_allclose(sos(x, h)[0], acc, rtol=1e-3, atol=1e-9)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_knn_sos_and_isos_equal_restatement(dtype):
    x = np.random.default_rng(7).normal(size=(50, 3)).astype(dtype)
    k = 12
    got, meta = knnsos(x, k)
    assert meta["label"] == "kNNSOS" and got.dtype == dtype
    np.testing.assert_allclose(got, ref_knn_sos(x, k), rtol=1e-5 if dtype == np.float32 else 1e-10)
    for name in ["hill", "mom"]:
        ids = np.array([ref_estimate(name, x, i, k) for i in range(len(x))])
        got, meta = isos(x, k, name)
        assert meta["label"] == "ISOS"
        np.testing.assert_allclose(got, ref_knn_sos(x, k, ids), rtol=1e-4 if dtype == np.float32 else 1e-8)


def test_knn_sos_and_isos_edge_cases():
    x = np.random.default_rng(8).normal(size=(30, 2))
    for f in (knnsos, isos):
        for data, k in [(x, 0), (x[:1], 5)]:
            s, meta = f(data, k)
            assert (s == 0).all() and meta["minimum"] == meta["maximum"] == 0
        assert f(x[:0], 4)[0].shape == (0,)
        # Two points: each takes the other's whole affinity.
        np.testing.assert_array_equal(f(np.array([[0.0], [1.0]]), 3)[0], [0, 0])
        # No score exceeds the score of a point nobody nominates.
        assert (f(x, 30)[0] <= 1 / 10.9 + 1e-12).all()
    # k from n - 1 upward: every point's list holds the n - 1 others, while the
    # perplexity still follows the requested k.
    for k in (29, 30, 40):
        np.testing.assert_allclose(knnsos(x, k)[0], ref_knn_sos(x, k), rtol=1e-10, atol=1e-15)
        ids = np.array([ref_estimate("mom", x, i, k) for i in range(len(x))])
        np.testing.assert_allclose(isos(x, k, "mom")[0], ref_knn_sos(x, k, ids), rtol=1e-8, atol=1e-15)


# ---- bad input never crashes ----

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_nan_rows_duplicates_and_large_k(dtype):
    x = np.random.default_rng(9).normal(size=(25, 3)).astype(dtype)
    x[3] = np.nan
    x[5] = x[6] = x[7] = x[8]
    dup = np.ones((6, 2), dtype=dtype)
    for data in (x, dup):
        idx = vn.build_kd_tree_f32(data, "euclidean") if dtype == np.float32 else vn.build_kd_tree_f64(
            data, "euclidean")
        for name in ESTIMATORS:
            for k in (0, 1, 3, len(data), 2**64 - 1):
                assert getattr(vn, f"local_intrinsic_dimensionality_{suffix(data)}")(
                    data, k, name, distance="euclidean", index=idx)[0].shape == (len(data),)
                getattr(vn, f"intrinsic_dimensionality_outlier_score_{suffix(data)}")(
                    data, k, k, name, distance="euclidean", index=idx)
                getattr(vn, f"intrinsic_stochastic_outlier_selection_{suffix(data)}")(
                    data, k, name, distance="euclidean", index=idx)
        for k in (0, 1, 2, 3, len(data), 2**64 - 1):
            getattr(vn, f"k_nearest_neighbors_sos_{suffix(data)}")(data, k, "euclidean", index=idx)
        for p in (0.5, 1e300):
            getattr(vn, f"stochastic_outlier_selection_{suffix(data)}")(data, p, "euclidean", index=idx)
    assert (lid(dup, 3)[0] == 0).all()


def test_index_checks():
    x = np.random.default_rng(10).normal(size=(20, 3))
    other = vp(x[:15])
    calls = [
        lambda idx: vn.local_intrinsic_dimensionality_f64(x, 3, distance="euclidean", index=idx),
        lambda idx: vn.intrinsic_dimensionality_outlier_score_f64(x, 3, 3, distance="euclidean", index=idx),
        lambda idx: vn.stochastic_outlier_selection_f64(x, 3.0, "euclidean", index=idx),
        lambda idx: vn.k_nearest_neighbors_sos_f64(x, 3, "euclidean", index=idx),
        lambda idx: vn.intrinsic_stochastic_outlier_selection_f64(x, 3, distance="euclidean", index=idx),
    ]
    for f in calls:
        with pytest.raises(ValueError, match="20.*15|15.*20"):
            f(other)
    uncached = vn.build_linear_scan_f64(x, "euclidean")
    f32 = vn.build_vp_tree_f32(x.astype(np.float32), "euclidean")
    for bad in (uncached, f32):
        for f in calls[:2]:
            with pytest.raises(BaseException) as err:
                f(bad)
            assert type(err.value).__name__ == "InternalFailure"
        for f in calls[2:]:
            with pytest.raises(RuntimeError, match="worker thread panicked"):
                f(bad)
    with pytest.raises(TypeError, match="argument 'data'"):
        vn.intrinsic_stochastic_outlier_selection_f32(x, 3, distance="euclidean", index=vp(x))
    with pytest.raises(OverflowError):
        vn.intrinsic_stochastic_outlier_selection_f64(x, -1, distance="euclidean", index=vp(x))


def test_idos_ignores_a_flag_left_set_by_an_interrupted_call():
    x = np.random.default_rng(11).normal(size=(4000, 3))
    assert_interrupted(lambda: sos(x, 30.0), 0.2)
    assert idos(x[:50], 4, 4)[0].shape == (50,)


def test_calls_without_queries_accept_any_index():
    one = np.zeros((1, 2))
    f32 = vn.build_vp_tree_f32(one.astype(np.float32), "euclidean")
    assert vn.intrinsic_stochastic_outlier_selection_f64(one, 5, distance="euclidean", index=f32)[0].tolist() == [0]
    assert vn.k_nearest_neighbors_sos_f64(one, 5, "euclidean", index=f32)[0].tolist() == [0]
    x = np.random.default_rng(13).normal(size=(5, 2))
    uncached = vn.build_linear_scan_f64(x, "euclidean")
    assert vn.intrinsic_stochastic_outlier_selection_f64(x, 0, distance="euclidean", index=uncached)[0].tolist() \
        == [0] * 5


# ------------------------------------------------------------ rows with NaN


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, args", [
    ("local_intrinsic_dimensionality", (4,)),
    ("intrinsic_dimensionality_outlier_score", (4, 5)),
    ("stochastic_outlier_selection", (3.0, "euclidean")),
    ("k_nearest_neighbors_sos", (4, "euclidean")),
    ("intrinsic_stochastic_outlier_selection", (4,)),
])
def test_rows_with_nan_score_alike_for_every_index_kind(name, args, dtype):
    x = with_nan_rows(dtype=dtype)
    f = getattr(vn, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
    kwargs = {} if "euclidean" in args else {"distance": "euclidean"}
    assert_every_index_kind_agrees(lambda index: f(x, *args, index=index, **kwargs), x)
