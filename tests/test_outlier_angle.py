"""Angle-based, subspace and correlation outlier detectors: NumPy
re-statements on tie-free data, the worked examples, option names,
degenerate input (interruption: test_interrupt.py)."""


import numpy as np
import pytest
from scipy.special import gammainc
from sklearn.neighbors import NearestNeighbors

from dovaruri import _vornal as vn
from data import index_of, suffix, tie_free
from support import assert_every_index_kind_agrees, run_child, with_nan_rows

INF = float("inf")
DEGREE = {"linear": 1, "poly2": 2, "poly3": 3}


def fn(name, x):
    return getattr(vn, f"{name}_{suffix(x)}")


def knn(x, k, keep_self):
    nn = NearestNeighbors(n_neighbors=k).fit(x)
    return nn.kneighbors(x, n_neighbors=k)[1] if keep_self else nn.kneighbors(n_neighbors=k)[1]


# ---- NumPy re-statements ----

def abof_reference(x, a, candidates, degree):
    K = lambda u, v: (u @ v) ** degree
    kaa = K(x[a], x[a])
    cands = [b for b in candidates if b != a]
    s = np.array([kaa + K(x[b], x[b]) - 2 * K(x[a], x[b]) for b in cands])
    keep = [b for b, sb in zip(cands, s) if sb > 0]
    if len(keep) < 2:
        return INF
    kab = np.array([K(x[a], x[b]) for b in keep])
    sab = kaa + np.array([K(x[b], x[b]) for b in keep]) - 2 * kab
    kbc = (x[keep] @ x[keep].T) ** degree
    i, j = np.triu_indices(len(keep), 1)
    div = 1.0 / (sab[i] * sab[j])
    w = np.sqrt(div)
    val = div * (kaa + kbc[i, j] - kab[i] - kab[j])
    mu = (w * val).sum() / w.sum()
    var = (w * (val - mu) ** 2).sum() / w.sum()
    return var if var > 1e-14 * max(1.0, abs(mu) ** 2) else INF


def lower_bound_reference(x, a, k, degree):
    n = len(x)
    K = lambda u, v: (u @ v) ** degree
    kaa = K(x[a], x[a])
    others = [b for b in range(n) if b != a]
    s = np.array([kaa + K(x[b], x[b]) - 2 * K(x[a], x[b]) for b in others])
    pos = s[s > 0]
    V, U = (1 / pos).sum(), np.sqrt(1 / pos).sum()
    m = min(n - 1, k)
    if m < 2 or U <= 0:
        return INF
    order = np.argsort(s, kind="stable")[:m]
    S0 = S1 = S2 = 0.0
    for p in range(m):
        for q in range(p + 1, m):
            bi, ci = order[p], order[q]
            if s[bi] <= 0 or s[ci] <= 0:
                continue
            b, c = others[bi], others[ci]
            div = 1 / (s[bi] * s[ci])
            val = div * (kaa + K(x[b], x[c]) - K(x[a], x[b]) - K(x[a], x[c]))
            S0 += div
            S1 += np.sqrt(div) * val
            S2 += np.sqrt(div) * val * val
    Q = U * U
    return 2 * S2 / Q - ((2 * S1 + V * V - 2 * S0) / Q) ** 2


def refine_reference(bounds, exact, l):
    scores, top = bounds.copy(), []
    for c in np.argsort(bounds, kind="stable"):
        if len(top) == min(len(bounds), l) and bounds[c] > max(top):
            break
        scores[c] = exact[c]
        if len(top) < min(len(bounds), l):
            top.append(exact[c])
        elif exact[c] < max(top):
            top[top.index(max(top))] = exact[c]
    return scores


def sod_reference(x, k, alpha):
    n, d = x.shape
    k = min(k, n - 1)
    lists = [set(r) for r in knn(x, k, keep_self=True)]
    out = np.zeros(n)
    for i in range(n):
        cands = sorted(((len(lists[i] & lists[j]), j) for j in range(n) if j != i), key=lambda c: (-c[0], c[1]))
        t = cands[k - 1][0]
        ref = [j for c, j in cands if c >= t]
        mu = x[ref].mean(0)
        var = ((x[ref] - mu) ** 2).mean(0)
        sub = var < alpha * var.mean()
        dist = ((x[i, sub] - mu[sub]) ** 2).sum()
        out[i] = np.sqrt(dist) / sub.sum() if sub.any() and dist > 0 else 0.0
    return out


def gamma_fit(v):
    mean = v.mean()
    s = np.log(mean) - np.log(v).mean()
    a = (3 - s + np.sqrt((s - 3) ** 2 + 24 * s)) / (12 * s) if s > 0 else 1.0
    return a, a / mean


def cop_reference(x, k, expect, dist):
    n, d = x.shape
    k = min(k, n - 1)
    out = np.zeros(n)
    for i, nbrs in enumerate(knn(x, k, keep_self=False)):
        y = x[nbrs] - x[nbrs].mean(0)
        vals, vecs = np.linalg.eigh(y.T @ y / len(nbrs))
        vals, vecs = vals[::-1], vecs[:, ::-1]
        lam = np.maximum(vals, 1e-12)
        S = np.cumsum(((x[i] - x[nbrs].mean(0)) @ vecs) ** 2 / lam)
        if dist == "chi2":
            F = np.where(S > 0, gammainc(np.arange(1, d + 1) / 2, S / 2), 0.0)
        else:
            own = np.cumsum((y @ vecs) ** 2 / lam, axis=1)
            h = min(len(nbrs), max(1, int(np.floor(0.85 * len(nbrs)))))
            F = np.zeros(d)
            for j in range(d):
                kept = np.sort(own[:, j])[:h]
                kept = kept[(kept > 0) & np.isfinite(kept)]
                a, b = gamma_fit(kept) if len(kept) else (1.0, 0.5)
                F[j] = gammainc(a, S[j] * b) if S[j] > 0 else 0.0
        p = (1 - F).min()
        out[i] = min(max((1 - p) * expect / (p + expect), 0.0), 1.0)
    return out


# ---- angle-based factors ----

@pytest.mark.parametrize("kernel", ["linear", "poly2", "poly3"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_abod_and_fast_abod_match_numpy(kernel, dtype):
    x = tie_free(25, 3, seed=1)
    xs = x.astype(dtype)
    rtol = 1e-9 if dtype == np.float64 else 2e-2
    x = xs.astype(np.float64)
    scores, meta = fn("angle_based_outlier_detection", xs)(xs, kernel, distance="euclidean")
    want = [abof_reference(x, a, range(len(x)), DEGREE[kernel]) for a in range(len(x))]
    np.testing.assert_allclose(scores, want, rtol=rtol)
    assert scores.dtype == dtype and meta["label"] == "ABOD" and meta["ascending"] is False
    assert (meta["baseline"], meta["theoretical_minimum"], meta["theoretical_maximum"]) == (0.0, 0.0, INF)
    assert meta["minimum"] == float(scores.min()) and meta["maximum"] == float(scores.max())
    k = 7
    scores, meta = fn("fast_angle_based_outlier_detection", xs)(xs, k, kernel, distance="euclidean",
                                                               index=index_of(xs))
    lists = knn(x, k, keep_self=False)
    want = [abof_reference(x, a, lists[a], DEGREE[kernel]) for a in range(len(x))]
    np.testing.assert_allclose(scores, want, rtol=rtol)
    assert meta["label"] == "FastABOD"


def test_abod_worked_examples():
    line = np.array([[0.0, 0.0], [-1.0, 0.0], [1.0, 0.0]])
    assert vn.angle_based_outlier_detection_f64(line, "linear", distance="euclidean")[0][0] == INF
    plus = np.vstack([line, [[0.0, 1.0]]])
    assert vn.angle_based_outlier_detection_f64(plus, "LINEAR", distance="euclidean")[0][0] == pytest.approx(2 / 9)
    square = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    for dtype in (np.float64, np.float32):
        s = fn("angle_based_outlier_detection", square.astype(dtype))(square.astype(dtype), "linear",
                                                                      distance="euclidean")[0]
        np.testing.assert_allclose(s, 0.0606601, rtol=1e-5)
    # poly2 does not tell x from -x: the opposite point is dropped.
    opposite = np.array([[1.0, 2.0], [-1.0, -2.0], [3.0, 0.5], [0.2, 4.0], [-2.0, 1.0]])
    want = abof_reference(opposite, 0, [2, 3, 4], 2)
    assert vn.angle_based_outlier_detection_f64(opposite, distance="euclidean")[0][0] == pytest.approx(want)


def test_fast_abod_with_every_other_point_equals_abod():
    x = tie_free(20, 4, seed=3)
    exact = vn.angle_based_outlier_detection_f64(x, "poly3", distance="euclidean")[0]
    fast = vn.fast_angle_based_outlier_detection_f64(x, 50, "poly3", distance="euclidean", index=index_of(x))[0]
    np.testing.assert_allclose(fast, exact, rtol=1e-10)


@pytest.mark.parametrize("n,k", [(0, 3), (1, 3), (2, 5), (3, 5), (10, 0), (10, 1), (10, 2)])
def test_angle_based_degenerate_sizes_give_inf(n, k):
    x = tie_free(n, 2)
    s, meta = vn.fast_angle_based_outlier_detection_f64(x, k, distance="euclidean", index=index_of(x))
    assert s.shape == (n,) and (s == INF).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    if n <= 3:
        s, meta = vn.angle_based_outlier_detection_f64(x, distance="euclidean")
        assert (s == INF).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    # Without a query the index is not consulted: the other precision passes.
    if k < 2 and n > 0:
        ix32 = index_of(x.astype(np.float32))
        vn.fast_angle_based_outlier_detection_f64(x, k, distance="euclidean", index=ix32)


def test_nan_row_and_zero_columns():
    x = tie_free(12, 3)
    x[5, 1] = np.nan
    exact = vn.angle_based_outlier_detection_f64(x, distance="euclidean")[0]
    assert exact[5] == INF and np.isfinite(np.delete(exact, 5)).all()
    want = abof_reference(np.delete(x, 5, 0), 0, range(11), 2)
    assert exact[0] == pytest.approx(want)
    fast = vn.fast_angle_based_outlier_detection_f64(x, 20, distance="euclidean", index=index_of(x))[0]
    assert fast[5] == INF
    empty_cols = np.zeros((6, 0))
    assert (vn.angle_based_outlier_detection_f64(empty_cols, distance="euclidean")[0] == INF).all()


# ---- LB-ABOD ----

@pytest.mark.parametrize("kernel", [None, "linear", "poly2"])
def test_lb_abod_bounds_and_refinement_match_numpy(kernel):
    x = tie_free(22, 3, seed=4)
    k, degree = 6, DEGREE.get(kernel, 1)
    bounds = np.array([lower_bound_reference(x, a, k, degree) for a in range(len(x))])
    exact = np.array([abof_reference(x, a, range(len(x)), degree) for a in range(len(x))])

    def run(l):
        if kernel is None:
            return vn.lb_abod_f64(x, k, l, "euclidean")
        return vn.lb_abod_kernel_f64(x, k, l, kernel, distance="euclidean")

    s, meta = run(0)
    np.testing.assert_allclose(s, bounds, rtol=1e-8, atol=1e-12)
    assert meta["label"] == "LBABOD"
    np.testing.assert_allclose(run(len(x))[0], exact, rtol=1e-9)
    for l in (1, 3):
        np.testing.assert_allclose(run(l)[0], refine_reference(bounds, exact, l), rtol=1e-8, atol=1e-12)


def test_lb_abod_degenerate_cases():
    s, meta = vn.lb_abod_f64(np.zeros((0, 2)), 3, 2, "euclidean")
    assert s.shape == (0,) and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    x = tie_free(8, 2)
    # k < 2: every bound is +inf; the first l points (index order) are refined.
    s = vn.lb_abod_f64(x, 1, 2, "euclidean")[0]
    exact = vn.angle_based_outlier_detection_f64(x, "linear", distance="euclidean")[0]
    assert np.allclose(s[:2], exact[:2]) and (s[2:] == INF).all()
    # All nearest records are duplicates: the bound is -(V^2/Q)^2.
    dup = np.array([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0], [3.0, 0.0], [0.0, 4.0]])
    s = vn.lb_abod_f64(dup, 2, 0, "euclidean")[0]
    assert s[0] == pytest.approx(lower_bound_reference(dup, 0, 2, 1)) and s[0] < 0
    assert np.array_equal(vn.lb_abod_f32(x.astype(np.float32), 4, 8, "euclidean")[0].dtype, np.float32)


# ---- subspace outlier degree ----

@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("k,alpha", [(5, 0.8), (8, 1.0), (29, 0.8), (50, 1.5)])
def test_sod_matches_numpy(dtype, k, alpha):
    x = tie_free(30, 4, seed=5).astype(dtype)
    s, meta = vn.__dict__[f"subspace_outlier_degree_{suffix(x)}"](x, k, alpha, "euclidean", index=index_of(x))
    want = sod_reference(x.astype(np.float64), k, alpha)
    np.testing.assert_allclose(s, want, rtol=1e-10 if dtype == np.float64 else 1e-5, atol=1e-6)
    assert meta["label"] == "SOD" and meta["theoretical_maximum"] == INF


def test_sod_degenerate_cases():
    x = tie_free(10, 3)
    ix = index_of(x)
    for k, alpha in [(0, 0.8), (3, 0.0), (3, -1.0), (3, float("nan"))]:
        s, meta = vn.subspace_outlier_degree_f64(x, k, alpha, "euclidean", index=ix)
        assert (s == 0).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    same = np.ones((6, 2))
    assert (vn.subspace_outlier_degree_f64(same, 2, 0.8, "euclidean", index=index_of(same))[0] == 0).all()
    one = x[:1]
    assert vn.subspace_outlier_degree_f64(one, 3, 0.8, "euclidean", index=index_of(one))[0].tolist() == [0.0]


# ---- correlation outlier probabilities ----

@pytest.mark.parametrize("dist", ["chi2", "gamma"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cop_matches_numpy(dist, dtype):
    x = tie_free(40, 3, seed=6).astype(dtype)
    x[0] += 3.0
    s, meta = fn("correlation_outlier_probabilities", x)(x, 12, 0.1, dist.upper(), "euclidean", index=index_of(x))
    want = cop_reference(x.astype(np.float64), 12, 0.1, dist)
    np.testing.assert_allclose(s, want, rtol=1e-6 if dtype == np.float64 else 1e-3, atol=1e-9)
    assert meta["label"] == "COP" and meta["theoretical_maximum"] == 1.0
    assert ((s >= 0) & (s <= 1)).all()


def test_cop_degenerate_cases():
    x = tie_free(10, 3)
    ix = index_of(x)
    for k in (0, 1):
        assert (vn.correlation_outlier_probabilities_f64(x, k, 0.1, "chi2", "euclidean", index=ix)[0] == 0).all()
    # More dimensions than neighbours: clamped eigenvalues push scores to 1.
    wide = tie_free(6, 8)
    s = vn.correlation_outlier_probabilities_f64(wide, 3, 0.1, "chi-squared", "euclidean", index=index_of(wide))[0]
    assert ((s >= 0) & (s <= 1)).all()
    # A point at the mean of its neighbours scores 0.
    sym = np.array([[0.0, 0.0], [1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])
    s = vn.correlation_outlier_probabilities_f64(sym, 4, 0.1, "gamma", "euclidean", index=index_of(sym))[0]
    assert s[0] == 0.0


# ---- options, degenerate input and index checks ----

def test_unknown_names():
    x = tie_free(10)
    ix = index_of(x)
    text = "unknown ABOD kernel 'poly4', valid values: poly2, poly3, linear"
    calls = [lambda kern, d: vn.angle_based_outlier_detection_f64(x, kern, distance=d),
             lambda kern, d: vn.fast_angle_based_outlier_detection_f64(x, 3, kern, distance=d, index=ix),
             lambda kern, d: vn.lb_abod_kernel_f64(x, 3, 1, kern, distance=d)]
    for c in calls:
        with pytest.raises(ValueError, match=text):
            c("POLY4", "euclidean")
        with pytest.raises(ValueError, match="unknown distance 'nope'"):
            c("poly4", "nope")
        with pytest.raises(ValueError, match="unknown ABOD kernel ' linear'"):
            c(" linear", "euclidean")
        with pytest.raises(TypeError, match="argument 'kernel'"):
            c(None, "euclidean")
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        vn.lb_abod_f64(x, 3, 1, "nope")
    with pytest.raises(ValueError, match="unknown COP distribution 'chi 2', valid values are 'chi2' or 'gamma'"):
        vn.correlation_outlier_probabilities_f64(x, 3, 0.1, "chi 2", "euclidean", index=ix)
    with pytest.raises(ValueError, match="unknown distance"):
        vn.correlation_outlier_probabilities_f64(x, 3, 0.1, "chi 2", "nope", index=ix)
    with pytest.raises(OverflowError):
        vn.subspace_outlier_degree_f64(x, -1, 0.8, "euclidean", index=ix)
    with pytest.raises(TypeError, match="argument 'alpha'"):
        vn.subspace_outlier_degree_f64(x, 2, "a", "euclidean", index=ix)


INDEXED = [("fast_angle_based_outlier_detection", lambda x, ix: vn.fast_angle_based_outlier_detection_f64(
               x, 4, distance="euclidean", index=ix)),
           ("subspace_outlier_degree", lambda x, ix: vn.subspace_outlier_degree_f64(x, 4, 0.8, "euclidean", index=ix)),
           ("correlation_outlier_probabilities", lambda x, ix: vn.correlation_outlier_probabilities_f64(
               x, 4, 0.1, "gamma", "euclidean", index=ix))]


@pytest.mark.parametrize("name,run", INDEXED, ids=[n for n, _ in INDEXED])
def test_indexed_detectors_on_hard_input(name, run):
    x = tie_free(30)
    with pytest.raises(ValueError, match="40") as e:
        run(x, index_of(tie_free(40)))
    assert "30" in str(e.value)
    nan = x.copy()
    nan[3] = np.nan
    assert run(nan, index_of(nan))[0].shape == (30,)
    for k_big in (30, 100):
        s = vn.subspace_outlier_degree_f64(x, k_big, 0.8, "euclidean", index=index_of(x))[0]
        assert s.shape == (30,)
    fortran = np.asfortranarray(x)
    assert np.array_equal(run(fortran, index_of(x))[0], run(x, index_of(x))[0], equal_nan=True)
    assert run(np.zeros((0, 3)), index_of(np.zeros((0, 3))))[0].shape == (0,)


def test_layouts_read_like_the_contiguous_copy():
    x = tie_free(15, 3)
    strided = np.repeat(x, 2, axis=1)[:, ::2]
    want = vn.angle_based_outlier_detection_f64(x, distance="euclidean")[0]
    assert np.array_equal(vn.angle_based_outlier_detection_f64(strided, distance="euclidean")[0], want)
    assert np.array_equal(vn.lb_abod_f64(np.asfortranarray(x), 3, 2, "euclidean")[0],
                          vn.lb_abod_f64(x, 3, 2, "euclidean")[0])


# ---- interruption ----

# ---- LOCI ----

def loci_reference(x, rmax, nmin, alpha):
    from scipy.spatial.distance import cdist
    D = cdist(x, x)
    n = len(x)
    lists, radii = [], []
    for i in range(n):
        order = np.argsort(D[i], kind="stable")
        order = order[D[i, order] <= rmax]
        lists.append([(q, D[i, q]) for q in order])
        crit = []
        for pos, (q, delta) in enumerate(lists[i], 1):
            if pos < len(order) and D[i, order[pos]] == delta:
                continue
            crit.append((delta, pos))
            if alpha != 1 and delta / alpha <= rmax:
                crit.append((delta / alpha, None))
        crit.sort(key=lambda c: c[0])
        last = 0
        for j, (r, c) in enumerate(crit):
            crit[j] = (r, last if c is None else c)
            last = crit[j][1]
        radii.append(crit)

    def count(i, u):
        c = [m for r, m in radii[i] if r <= u]
        return c[-1] if c else 0

    out = np.zeros(n)
    for i in range(n):
        C = radii[i]
        if (C[-1][1] if C else 0) < nmin:
            out[i] = INF
            continue
        best = 0.0
        for r, m in C:
            if m < nmin:
                continue
            u = r * alpha
            v = np.array([count(q, u) for q, dq in lists[i] if dq <= r], dtype=float)
            if len(v) == 0:
                continue
            with np.errstate(divide="ignore", invalid="ignore"):
                value = (v.mean() - count(i, u)) / v.std()
            best = max(best, 0.0 if np.isnan(value) else value)
        out[i] = best
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rmax,nmin,alpha", [(1.5, 5, 0.5), (3.0, 0, 0.5), (1.0, 3, 1.0), (2.0, 8, 0.25)])
def test_loci_matches_numpy(dtype, rmax, nmin, alpha):
    x = tie_free(40, 2, seed=7).astype(dtype)
    x[0] = [4.0, 4.0]
    s, meta = fn("local_correlation_integral", x)(x, rmax, nmin, alpha, "euclidean", index=index_of(x))
    if dtype == np.float32:
        rmax, alpha = float(np.float32(rmax)), float(np.float32(alpha))
    want = loci_reference(x.astype(np.float64), rmax, nmin, alpha)
    np.testing.assert_allclose(s, want, rtol=1e-9 if dtype == np.float64 else 1e-4)
    assert meta["label"] == "LOCI" and meta["theoretical_maximum"] == INF


def test_loci_worked_example_and_edges():
    line = np.array([[0.0], [1.0], [10.0]])
    ix = index_of(line)
    assert vn.local_correlation_integral_f64(line, 2.0, 1, 0.5, "euclidean", index=ix)[0].tolist() == [0.0] * 3
    s, meta = vn.local_correlation_integral_f64(line, 2.0, 5, 0.5, "euclidean", index=ix)
    assert (s == INF).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    empty = np.zeros((0, 2))
    s, meta = vn.local_correlation_integral_f64(empty, 1.0, 1, 0.5, "euclidean", index=index_of(empty))
    assert s.shape == (0,) and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    dup = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [5.0, 5.0]])
    s = vn.local_correlation_integral_f64(dup, 2.0, 0, 0.5, "euclidean", index=index_of(dup))[0]
    np.testing.assert_allclose(s, loci_reference(dup, 2.0, 0, 0.5))
    nan = tie_free(20, 2)
    nan[2] = np.nan
    assert (vn.local_correlation_integral_f64(nan, 1.0, 2, 0.5, "euclidean", index=index_of(nan))[0] >= 0).all()
    with pytest.raises(ValueError, match="40"):
        vn.local_correlation_integral_f64(tie_free(30), 1.0, 2, 0.5, "euclidean", index=index_of(tie_free(40)))


# ---- approximate LOCI ----

M32, M64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF


def chacha12_words(seed):
    s, key = seed, []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x, rot = ((s >> 45) ^ (s >> 27)) & M32, s >> 59
        key.append(((x >> rot) | (x << ((32 - rot) & 31))) & M32)
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [0, 0, 0, 0]
    rotl = lambda v, r: ((v << r) | (v >> (32 - r))) & M32

    def quarter(x, a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    while True:
        x = list(state)
        for _ in range(6):
            for q in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                      (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                quarter(x, *q)
        yield from ((a + b) & M32 for a, b in zip(x, state))
        state[12] = (state[12] + 1) & M32


def unit_draws(seed):
    words = chacha12_words(seed)
    while True:
        lo, hi = next(words), next(words)
        yield float(np.frombuffer(np.uint64(((hi << 32 | lo) >> 12) | 0x3FF0000000000000).tobytes(),
                                  np.float64)[0]) - 1.0


def aloci_reference(x, nmin, alpha, g, seed=0):
    """The grids built cell by cell, cell centres at the middle of the region
    whose points the cell holds (box middle less the shift, wrapped)."""
    n, d = x.shape
    m, u = np.nanmin(x, 0), np.nanmax(x, 0)
    side = max(0.0, np.nanmax(u - m))
    pad = (side - (u - m)) * 0.5
    m, u = m - pad, u + pad
    E = np.where(u - m > 0, u - m, 1.0)
    draws = unit_draws(seed)
    grids = []
    for gi in range(g):
        shift = np.zeros(d) if gi == 0 else np.array([next(draws) * (u[j] - m[j]) for j in range(d)])

        def bit(y, j, level):
            z = 2.0 ** level * (y + shift[j] - m[j]) / E[j]
            return z - np.floor(z) > 0.5

        def centre(lo, hi):
            c = (lo * 0.5 + hi * 0.5) - shift
            return np.where(c < m, c + E, c)

        def build(lo, hi, idx, j, level, mask):
            if j == 0 and len(idx) and all((np.abs(x[q] - x[idx[0]]) <= 1e-15).all() for q in idx[1:]):
                return [dict(centre=centre(lo, hi), children=None, mask=0, count=len(idx), level=level)]
            if j < d:
                if not idx:
                    return []
                low = [q for q in idx if not bit(x[q, j], j, level)]
                up = [q for q in idx if bit(x[q, j], j, level)]
                mid = lo[j] * 0.5 + hi[j] * 0.5
                out = []
                if low:
                    h = hi.copy(); h[j] = mid
                    out += build(lo, h, low, j + 1, level, mask)
                if up:
                    l2 = lo.copy(); l2[j] = mid
                    out += build(l2, hi, up, j + 1, level, mask | (1 << j))
                return out
            cell = dict(centre=centre(lo, hi), children=None, mask=mask, count=len(idx), level=level)
            if len(idx) > nmin:
                cell["children"] = build(lo, hi, idx, 0, level + 1, 0)
            return [cell]

        root = dict(centre=centre(m, u), mask=0, count=n, level=-1)
        root["children"] = build(m.copy(), u.copy(), list(range(n)), 0, 0, 0)
        grids.append((shift, root))

    def descend(grid, y, t):
        shift, cell = grid
        while cell["level"] < t and cell["children"]:
            level = cell["level"] + 1
            z = 2.0 ** level * (y + shift - m) / E
            mask = sum(1 << j for j in range(d) if z[j] - np.floor(z[j]) > 0.5)
            nxt = [c for c in cell["children"] if c["mask"] == mask]
            if not nxt:
                break
            cell = nxt[0]
        return cell

    def walk(cell, k, power):
        if k < 1 or cell["children"] is None:
            return cell["count"] ** power
        return sum(walk(c, k - 1, power) for c in cell["children"])

    def levels(cell):
        return max([cell["level"]] + [levels(c) for c in cell["children"] or []])

    top = max([levels(r) for _, r in grids], default=-1)
    scores = np.zeros(n)
    for p in range(n):
        best = 0.0
        for level in range(top + 1):
            cands = [c for c in (descend(gr, x[p], level) for gr in grids) if c["level"] == level]
            if not cands:
                break
            dists = [np.linalg.norm(x[p] - c["centre"]) for c in cands]
            cc = cands[int(np.argmin(dists))]
            M = level - alpha
            samp = None
            for gr in grids:
                c = gr[1] if M < 0 else descend(gr, cc["centre"], M)
                if samp is None or (c["level"] >= samp["level"] and
                                    np.linalg.norm(cc["centre"] - c["centre"]) <
                                    np.linalg.norm(cc["centre"] - samp["centre"])):
                    samp = c
            k = cc["level"] - samp["level"]
            s1, s2, s3 = samp["count"], walk(samp, k, 2), walk(samp, k, 3)
            if s2 == s1:
                continue
            sigma = np.sqrt(s1 * s3 - s2 * s2) / s1
            value = 0.0 if sigma < 2.2250738585072014e-308 else (s2 / s1 - cc["count"]) / sigma
            best = max(best, value)
        scores[p] = best
    return scores


@pytest.mark.parametrize("nmin,alpha,g,seed", [(2, 1, 1, 0), (3, 2, 1, 0), (2, 1, 3, 0), (4, 1, 3, 9), (1, 9, 2, 5)])
def test_aloci_matches_numpy(nmin, alpha, g, seed):
    x = tie_free(40, 2, seed=8)
    x[0] = [3.5, -3.0]
    s, meta = vn.approximate_local_correlation_integral_f64(x, nmin, alpha, g, seed, distance="euclidean")
    np.testing.assert_allclose(s, aloci_reference(x, nmin, alpha, g, seed), rtol=1e-12)
    assert meta["label"] == "aLOCI" and (s >= 0).all()
    s32 = vn.approximate_local_correlation_integral_f32(x.astype(np.float32), nmin, alpha, g, seed,
                                                        distance="euclidean")[0]
    np.testing.assert_allclose(s32, aloci_reference(x.astype(np.float32).astype(np.float64), nmin, alpha, g, seed),
                               rtol=1e-6)


def test_aloci_edges():
    run = lambda x, *a, **kw: vn.approximate_local_correlation_integral_f64(x, *a, distance="euclidean", **kw)[0]
    x = tie_free(30, 3)
    assert (run(x, 2, 1, 0) == 0).all()
    assert np.array_equal(run(x, 2, 1, 1, seed=0), run(x, 2, 1, 1, seed=7))
    assert np.array_equal(run(x, 2, 1, 3), run(x, 2, 1, 3, None))
    assert not np.array_equal(run(x, 2, 1, 3, 1), run(x, 2, 1, 3, 2))
    assert (run(np.ones((5, 2)), 1, 1, 1) == 0).all()
    s, meta = vn.approximate_local_correlation_integral_f64(np.zeros((0, 40)), 1, 1, 2, distance="euclidean")
    assert s.shape == (0,) and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        run(np.zeros((3, 33)), 1, 1, 1)
    with pytest.raises(ValueError, match="unknown distance"):
        vn.approximate_local_correlation_integral_f64(x, 1, 1, 1, distance="nope")
    assert np.isfinite(run(x, 2, 2 ** 64 - 1, 2)).all()


@pytest.mark.parametrize("rows", [
    [[0.0], [1.0]],                                     # the upper corner wraps onto the lower one
    [[0.0], [1000.0], [761.3], [761.3000000000001]],   # separated only far down
    [[0.0]] * 11 + [[1.0]] * 10,                        # clipped data
    [[np.nan, 1.0]] * 4 + [[0.0, 0.0], [1.0, 2.0]],     # NaN rows that agree elsewhere
    [[np.inf, 1.0], [0.0, 0.0], [1.0, 2.0], [-np.inf, 3.0]],
    [[0.0], [1e-300], [2e-300], [1.0]],                 # differences in the subnormal range
])
def test_aloci_trees_that_never_separate_end(rows):
    x = np.array(rows)
    for nmin, g in [(1, 1), (1, 3), (5, 2)]:
        s = vn.approximate_local_correlation_integral_f64(x, nmin, 1, g, 3, distance="euclidean")[0]
        assert s.shape == (len(x),) and not np.isnan(s).any() and (s >= 0).all()


@pytest.mark.parametrize("g", [2**62, 2**64 - 1, 10**15])
def test_aloci_refuses_grids_that_cannot_be_held(g):
    # Every grid lives to the end of the call; these counts once grew memory
    # one grid at a time until the process was killed.
    run_child(f"""
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(50, 3))
        try:
            vn.approximate_local_correlation_integral_f64(x, 5, 2, {g}, distance="euclidean")
        except MemoryError as e:
            assert "grids cannot be held" in str(e)
        else:
            raise AssertionError("no MemoryError")
    """, timeout=20)


# Points on the dyadic grid of the cube (corners, halves, quarters): in the
# unshifted grid a group of them stays together in the lower half of every
# cut below some level, a chain of single cells down to the deepest level.
# The scores are those of the trees grown cell by cell down that far; each
# case depends on the chain cells (on their existence far down, or on their
# centres).
DYADIC = [[0, 0], [8, 0], [4, 0], [0, 8], [8, 8], [2, 2], [6, 2], [16, 16], [12, 4], [0, 4], [4, 4], [8, 12], [3, 5],
          [16, 0]]


@pytest.mark.parametrize("rows, args, want", [
    (DYADIC, (2, 2, 1, 0), [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5811388300841898, 0.0, 2.4494897427831783, 0.0, 0.0,
                            2.4494897427831783, 1.5811388300841898, 0.0]),
    (DYADIC, (3, 3, 3, 5), [0.0, 1.5811388300841898, 0.24618298195866536, 0.0, 1.629236558853834, 1.1547005383792517,
                            1.5811388300841898, 1.1505179094890685, 2.4494897427831783, 1.1078234188139946, 0.0,
                            2.1896953761243565, 1.1078234188139946, 1.4103122761478906]),
    (DYADIC, (1, 4, 2, 1), [0.0, 1.4103122761478906, 1.4103122761478906, 0.0, 1.9299010094655344,
                            1.5811388300841898, 1.5811388300841898, 1.4103122761478906, 2.4494897427831783, 0.0,
                            1.5811388300841898, 2.6919463855110033, 1.5811388300841898, 1.4103122761478906]),
    ([[16, 16], [4, 12], [8, 16], [16, 16], [8, 8], [0, 12], [8, 8], [12, 16], [0, 8], [12, 16], [12, 12], [16, 16],
      [12, 4], [8, 12]], (0, 6, 2, 8),
     [0.0, 1.154700538379252, 2.218800784900916, 0.0, 0.8660254037844387, 1.154700538379252, 0.8660254037844387,
      0.8660254037844387, 0.8980265101338744, 0.8660254037844387, 1.8763883748662837, 0.0, 1.8763883748662837,
      1.8763883748662837]),
    ([[8, 12], [4, 0], [0, 12], [12, 4], [4, 16], [16, 8]], (0, 3, 2, 5),
     [1.788854381999832, 0.0, 0.7071067811865472, 1.788854381999832, 0.0, 0.7071067811865472]),
    ([[2], [12], [16], [0], [8], [16], [12], [16], [8], [4], [14], [2], [4]], (1, 2, 3, 1),
     [0.686406472983644, 1.9333333333333336, 0.20000000000000007, 0.0, 5.092010548749033, 0.20000000000000007,
      1.9333333333333336, 0.20000000000000007, 5.092010548749033, 1.1587640940335588, 2.215646837627989,
      0.686406472983644, 1.1587640940335588]),
])
def test_aloci_scores_of_groups_that_never_separate(rows, args, want):
    x = np.array(rows, float)
    s = vn.approximate_local_correlation_integral_f64(x, *args, distance="euclidean")[0]
    assert s.tolist() == want
    s32 = vn.approximate_local_correlation_integral_f32(x.astype(np.float32), *args, distance="euclidean")[0]
    assert s32.tolist() == np.array(want, np.float32).tolist()


def test_aloci_on_integer_and_rounded_data_ends_quickly():
    # Minutes each when every such group was cut level by level.
    run_child("""
        import numpy as np
        from dovaruri import _vornal as vn
        rng = np.random.default_rng(0)
        ints = rng.integers(0, 17, size=(5000, 3)).astype(float)
        rounded = np.round(rng.uniform(0, 1, size=(5000, 3)), 1)
        for x, args in [(ints, (20, 3, 2)), (rounded, (5, 3, 2))]:
            s = vn.approximate_local_correlation_integral_f64(x, *args, 0, distance="euclidean")[0]
            assert s.shape == (5000,) and (s >= 0).all()
    """, timeout=40)


# ------------------------------------------------------------ rows with NaN


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, args, kwargs", [
    ("fast_angle_based_outlier_detection", (4,), {}),
    ("subspace_outlier_degree", (4, 0.8, "euclidean"), {}),
    ("correlation_outlier_probabilities", (6, 0.1, "gamma", "euclidean"), {}),
    ("local_correlation_integral", (1.5, 3, 0.5, "euclidean"), {}),
])
def test_rows_with_nan_score_alike_for_every_index_kind(name, args, kwargs, dtype):
    x = with_nan_rows(dtype=dtype)
    f = getattr(vn, f"{name}_{suffix(x)}")
    if name == "fast_angle_based_outlier_detection":
        kwargs = {"distance": "euclidean"}
    assert_every_index_kind_agrees(lambda index: f(x, *args, index=index, **kwargs), x)
