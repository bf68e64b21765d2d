"""Density detectors beyond the LOF family (LoOP, INFLO, COF, variance of
volume, simple kernel-density LOF, LDF, KDEOS): NumPy re-statements on
tie-free data, worked values, kernel names, degenerate input, index checks (interruption: test_interrupt.py)."""

import math

import numpy as np
import pytest

from dovaruri import _vornal as vn
from support import assert_every_index_kind_agrees, with_nan_rows
from data import index_of, suffix, tie_free
from test_outlier import KEYS, call, knn_table

KERNELS = ["uniform", "triangular", "epanechnikov", "biweight", "triweight", "cosine", "gaussian"]


def kernel(name, u):
    a = np.abs(u)
    with np.errstate(invalid="ignore"):
        return {
            "uniform": np.where(a <= 1, 0.5, 0.0),
            "triangular": np.where(a <= 1, 1 - a, 0.0),
            "epanechnikov": np.where(a < 1, 0.75 * (1 - u * u), 0.0),
            "biweight": np.where(a < 1, 0.9375 * (1 - u * u) ** 2, 0.0),
            "triweight": np.where(a < 1, 1.09375 * (1 - u * u) ** 3, 0.0),
            "cosine": np.where(a < 1, math.pi / 4 * np.cos(a * math.pi / 2), 0.0),
            "gaussian": np.exp(-0.5 * a * a) / math.sqrt(2 * math.pi),
        }[name]


# ---- NumPy re-statements ----

def loop_reference(x, k, m):
    dist, idx = knn_table(x, k)
    spread = np.sqrt((dist ** 2).mean(axis=1))
    plof = np.maximum(spread / spread[idx].mean(axis=1) - 1, 0)
    nplof = m * np.sqrt((plof ** 2).mean())
    return np.array([math.erf(v / (nplof * math.sqrt(2))) for v in plof])


def inflo_reference(x, k, m):
    dist, idx = knn_table(x, k)
    n = len(x)
    kd = dist[:, -1]
    rev = [set() for _ in range(n)]
    for i in range(n):
        for j in idx[i]:
            rev[j].add(i)
    out = np.empty(n)
    for p in range(n):
        common = len(set(idx[p]) & rev[p])
        if m * (k + 1) <= common + 1:
            out[p] = 1.0
            continue
        space = sorted((set(idx[p]) | rev[p]) - {p})
        out[p] = kd[p] * np.mean(1 / kd[space])
    return out


def cof_reference(x, k):
    _, idx = knn_table(x, k)
    n = len(x)
    acd = np.empty(n)
    for p in range(n):
        chain = [p]
        rest = list(idx[p])
        total = 0.0
        for t in range(1, k + 1):
            costs = [min(np.linalg.norm(x[c] - x[o]) for c in chain) for o in rest]
            j = int(np.argmin(costs))
            total += (k + 1 - t) * costs[j]
            chain.append(rest.pop(j))
        acd[p] = total / (k * (k + 1) / 2)
    return acd * (k + 1) / acd[idx].sum(axis=1)


def vov_reference(x, k):
    dist, idx = knn_table(x, k)
    n, d = x.shape
    vol = math.pi ** (d / 2) * dist[:, -1] ** d / math.gamma(d / 2 + 1)
    vol = vol * n / vol.sum()
    return np.array([np.var(np.r_[vol[i], vol[idx[i]]], ddof=1) for i in range(n)])


def kdlof_reference(x, k, name):
    dist, idx = knn_table(x, k)
    kd = dist[:, -1]
    d = x.shape[1]
    dens = (kernel(name, dist / kd[idx]) / kd[idx] ** d).mean(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(dens > 0, dens[idx].mean(axis=1) / dens, 1.0)  # no kernel mass: 1


def ldf_reference(x, k, h, c, name):
    dist, idx = knn_table(x, k)
    kd = dist[:, -1]
    d = x.shape[1]
    bw = h * kd[idx]
    dens = (kernel(name, np.maximum(kd[idx], dist) / bw) / bw ** d).mean(axis=1)
    m = dens[idx].mean(axis=1)
    return m / (dens + c * m)


def kdeos_reference(x, kmin, kmax, name, min_bw, scale, dim):
    n = len(x)
    dist, idx = knn_table(x, kmax)
    dist = np.c_[np.zeros(n), dist]  # the row itself first
    idx = np.c_[np.arange(n), idx]
    sizes = range(kmin, kmax + 1)
    D = np.zeros((n, len(sizes)))
    for p in range(n):
        for j, t in enumerate(sizes):
            ibw = t / (scale * dist[p, :t].sum())  # the first t entries, the row itself included
            if min_bw > 0:
                ibw = min(ibw, 1 / (min_bw * scale))
            D[idx[p], j] += ibw ** dim * kernel(name, ibw * dist[p])
    z = ((D[idx].mean(axis=1) - D) / D[idx].std(axis=1, ddof=1)).mean(axis=1)
    return np.array([0.5 * (1 + math.erf(v / math.sqrt(2))) for v in z])


CASES = [
    ("local_outlier_probabilities", (5, 2.0), lambda x: loop_reference(x, 5, 2.0)),
    ("local_outlier_probabilities", (8, 1.0), lambda x: loop_reference(x, 8, 1.0)),
    ("influence_outlier", (5, 1.0), lambda x: inflo_reference(x, 5, 1.0)),
    ("influence_outlier", (6, 2.0), lambda x: inflo_reference(x, 6, 2.0)),
    ("connectivity_outlier_factor", (6,), lambda x: cof_reference(x, 6)),
    ("variance_of_volume", (7,), lambda x: vov_reference(x, 7)),
    ("local_density_factor", (6, 1.5, 0.1, "gaussian"), lambda x: ldf_reference(x, 6, 1.5, 0.1, "gaussian")),
    ("local_density_factor", (6, 2.0, 0.5, "epanechnikov"), lambda x: ldf_reference(x, 6, 2.0, 0.5, "epanechnikov")),
] + [("simple_kernel_density_lof", (6, 1.0, kn), lambda x, kn=kn: kdlof_reference(x, 6, kn))
     for kn in ["gaussian", "uniform", "triangular", "cosine"]]


@pytest.mark.parametrize("name,args,reference", CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_scores_match_numpy_restatement(name, args, reference, dtype):
    x = tie_free(90, 3, seed=4)
    scores, meta = call(name, x.astype(dtype), *args)
    assert scores.dtype == dtype and list(meta) == KEYS
    rtol = 1e-9 if dtype == np.float64 else 2e-4
    np.testing.assert_allclose(scores, reference(x), rtol=rtol, atol=1e-12)


@pytest.mark.parametrize("kernel_name,min_bw,scale,idim", [
    ("gaussian", 0.0, 1.0, None), ("gaussian", 0.3, 1.0, None), ("epanechnikov", 0.0, 2.0, None),
    ("gaussian", 0.0, 1.0, 2), ("triangular", 0.0, 3.0, 0)])
def test_kdeos_matches_restatement(kernel_name, min_bw, scale, idim):
    x = tie_free(60, 3, seed=7)
    kmin, kmax = 2, 6
    scores, meta = vn.kdeos_f64(x, kmin, kmax, kernel_name, min_bw, scale, idim, distance="euclidean",
                                index=index_of(x))
    dim = idim if idim else x.shape[1]
    np.testing.assert_allclose(scores, kdeos_reference(x, kmin, kmax, kernel_name, min_bw, scale, dim),
                               rtol=1e-9, atol=1e-12)
    assert meta["label"] == "KDEOS"


def test_kdeos_first_size_counts_coincident_rows_and_sizes_beyond_n_only_divide():
    x = tie_free(12, 2, seed=1)
    # kmin = 0 acts as 1; the infinite first-size weight counts rows at distance 0.
    a = vn.kdeos_f64(x, 0, 3, distance="euclidean", index=index_of(x))[0]
    b = vn.kdeos_f64(x, 1, 3, distance="euclidean", index=index_of(x))[0]
    assert a.tolist() == b.tolist()
    # kmax below kmin: the single size kmin.
    c = vn.kdeos_f64(x, 3, 1, distance="euclidean", index=index_of(x))[0]
    d = vn.kdeos_f64(x, 3, 3, distance="euclidean", index=index_of(x))[0]
    assert c.tolist() == d.tolist()
    # Sizes above n - 1 add nothing but count in the mean of the z-scores.
    inner = vn.kdeos_f64(x, 2, 11, distance="euclidean", index=index_of(x))[0]
    wide = vn.kdeos_f64(x, 2, 20, distance="euclidean", index=index_of(x))[0]
    from scipy.special import ndtri
    np.testing.assert_allclose(ndtri(wide), ndtri(inner) * 10 / 19, rtol=1e-9, atol=1e-12)
    # A huge kmax does not allocate columns that stay empty.
    huge = vn.kdeos_f64(x, 2, 10**12, distance="euclidean", index=index_of(x))[0]
    assert np.all(np.abs(huge - 0.5) < 1e-9)
    # kmin beyond n - 1: no density at all, every score 0.5.
    assert vn.kdeos_f64(x, 40, 50, distance="euclidean", index=index_of(x))[0].tolist() == [0.5] * 12
    assert vn.kdeos_f64(x[:1], 1, 3, distance="euclidean", index=index_of(x[:1]))[0].tolist() == [0.5]
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.kdeos_f64(x, 1, 2**64 - 1, distance="euclidean", index=index_of(x))


# ---- worked values ----

def test_worked_values():
    two = np.array([[0.0, 0.0], [3.0, 4.0]])
    assert call("connectivity_outlier_factor", two, 1)[0].tolist() == [2.0, 2.0]
    same = np.zeros((5, 2))
    assert call("connectivity_outlier_factor", same, 2)[0].tolist() == [1.0] * 5
    assert call("variance_of_volume", same, 2)[0].tolist() == [0.0] * 5
    # A row beside a group of duplicates whose neighbours are all duplicates.
    group = np.array([[0.0], [0.0], [0.0], [5.0]])
    assert call("connectivity_outlier_factor", group, 2)[0][3] == np.inf
    square = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
    s, meta = call("local_outlier_probabilities", square, 3, 2.0)
    assert s.tolist() == [0.0] * 4 and meta["theoretical_maximum"] == 1.0
    x = tie_free(40, seed=3)
    # k >= n - 1 makes every neighbour mutual: pruned (1.0) for m <= 1.
    assert call("influence_outlier", x, 60, 1.0)[0].tolist() == [1.0] * 40
    assert not np.all(call("influence_outlier", x, 60, 1.5)[0] == 1.0)
    # m = 1, k = 1: mutual nearest neighbours are pruned.
    pair = np.array([[0.0], [1.0], [5.0]])
    assert call("influence_outlier", pair, 1, 1.0)[0].tolist()[:2] == [1.0, 1.0]
    # h = 0: zero bandwidths, NaN densities, score 0.
    assert call("local_density_factor", x, 4, 0.0, 0.5, "gaussian")[0].tolist() == [0.0] * 40
    lof1 = call("local_outlier_probabilities", x, 5, 1.0)[0]
    lof3 = call("local_outlier_probabilities", x, 5, 3.0)[0]
    assert np.all(lof3 <= lof1) and np.all((lof1 >= 0) & (lof1 <= 1))
    np.testing.assert_array_equal(call("local_outlier_probabilities", x, 5, 0.0)[0],
                                  call("local_outlier_probabilities", x, 5, -2.0)[0])


def test_ldf_bounded_by_one_over_c_and_kdlof_ignores_h():
    x = tie_free(50, seed=5)
    s = call("local_density_factor", x, 5, 1.0, 0.25, "gaussian")[0]
    assert np.all((s >= 0) & (s <= 4.0))
    a = call("simple_kernel_density_lof", x, 5, 1.0, "gaussian")[0]
    b = call("simple_kernel_density_lof", x, 5, -7.5, "gaussian")[0]
    assert a.tolist() == b.tolist()


# ---- kernel names ----

@pytest.mark.parametrize("given", ["GAUSSIAN", "Gaussian", "gaussian"] + KERNELS)
def test_kernel_names_are_lower_cased(given):
    x = tie_free(20)
    assert call("simple_kernel_density_lof", x, 3, 1.0, given)[0].shape == (20,)


@pytest.mark.parametrize("given,quoted", [(" gaussian", " gaussian"), ("gaussian ", "gaussian "),
                                          ("GAUSIAN", "gausian"), ("", ""), ("euclidean", "euclidean")])
def test_unknown_kernel_names(given, quoted):
    x = tie_free(20)
    msg = (f"unknown kernel '{quoted}', valid values are: uniform, triangular, epanechnikov, biweight, "
           "triweight, cosine, gaussian")
    for fn, args in [(vn.simple_kernel_density_lof_f64, (3, 1.0, given, "euclidean")),
                     (vn.local_density_factor_f64, (3, 1.0, 0.1, given, "euclidean"))]:
        with pytest.raises(ValueError) as e:
            fn(x, *args, index=index_of(x))
        assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        vn.kdeos_f64(x, 1, 3, given, distance="euclidean", index=index_of(x))
    assert str(e.value) == msg
    # The distance name is checked first.
    with pytest.raises(ValueError, match="unknown distance"):
        vn.kdeos_f64(x, 1, 3, given, distance="nope", index=index_of(x))
    with pytest.raises(TypeError, match="argument 'kernel'"):
        vn.kdeos_f64(x, 1, 3, None, distance="euclidean", index=index_of(x))


@pytest.mark.parametrize("kn", KERNELS)
def test_kernel_values_through_a_two_row_kdeos(kn):
    # Two rows at distance 1, kmin = kmax = 1 with min_bandwidth 1: each
    # list holds the row (u = 0) and the other row (u = 1), so the two
    # columns of the density matrix carry K(0) + K(1); both rows are alike.
    x = np.array([[0.0], [1.0]])
    s = vn.kdeos_f64(x, 1, 1, kn, 1.0, 1.0, distance="euclidean", index=index_of(x))[0]
    assert s.tolist() == [0.5, 0.5]


# ---- degenerate input ----

DETECTORS = [
    ("local_outlier_probabilities", (1.0,), 0.0),
    ("influence_outlier", (1.0,), 1.0),
    ("connectivity_outlier_factor", (), 1.0),
    ("variance_of_volume", (), 1.0),
    ("simple_kernel_density_lof", (1.0, "gaussian"), 1.0),
    ("local_density_factor", (1.0, 0.1, "gaussian"), 1.0),
]
LABELS = {"local_outlier_probabilities": "LoOP", "influence_outlier": "INFLO", "connectivity_outlier_factor": "COF",
          "variance_of_volume": "VarianceOfVolume", "simple_kernel_density_lof": "KDLOF",
          "local_density_factor": "LDF"}


@pytest.mark.parametrize("name,extra,single", DETECTORS)
def test_empty_single_large_k_and_nan_rows(name, extra, single):
    empty = np.zeros((0, 2))
    scores, meta = getattr(vn, f"{name}_f64")(empty, 3, *extra, "euclidean", index=index_of(empty))
    assert scores.shape == (0,) and meta["label"] == LABELS[name]
    assert (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    one = np.ones((1, 2))
    assert call(name, one, 3, *extra)[0].tolist() == [single]
    x = tie_free(25, seed=2)
    np.testing.assert_array_equal(call(name, x, 24, *extra)[0], call(name, x, 1000, *extra)[0])
    x[4] = np.nan
    assert call(name, x, 3, *extra)[0].shape == (25,)
    assert call(name, x.astype(np.float32), 3, *extra)[0].shape == (25,)


def test_k_zero():
    x = tie_free(10)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        call("local_outlier_probabilities", x, 0, 1.0)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        call("local_outlier_probabilities", x[:0], 0, 1.0)
    for name, extra, _ in DETECTORS[1:]:
        scores, meta = call(name, x, 0, *extra)
        assert scores.tolist() == [1.0] * 10 and meta["minimum"] == meta["maximum"] == 1.0
    # INFLO and KDEOS query even a single row: a plain linear scan is refused.
    one = np.ones((1, 2))
    plain = vn.build_linear_scan_f64(one, "euclidean")
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.influence_outlier_f64(one, 3, 1.0, "euclidean", index=plain)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.kdeos_f64(one, 1, 3, distance="euclidean", index=plain)
    assert vn.connectivity_outlier_factor_f64(one, 3, "euclidean", index=plain)[0].tolist() == [1.0]
    kd = vn.kdeos_f64(x, 2, 4, distance="euclidean", index=index_of(x))[0]
    assert kd.shape == (10,)
    xn = x.copy()
    xn[3] = np.nan
    assert vn.kdeos_f64(xn, 2, 4, distance="euclidean", index=index_of(xn))[0].shape == (10,)


def test_index_must_fit_the_data():
    x = tie_free(30)
    other = index_of(tie_free(40))
    for name, extra, _ in DETECTORS:
        with pytest.raises(ValueError, match="40"):
            getattr(vn, f"{name}_f64")(x, 3, *extra, "euclidean", index=other)
    with pytest.raises(ValueError, match="40"):
        vn.kdeos_f64(x, 1, 3, distance="euclidean", index=other)


@pytest.mark.parametrize("name,extra,_single", DETECTORS)
def test_layouts_and_index_kinds_agree(name, extra, _single):
    x = tie_free(40, seed=6)
    want = call(name, x, 4, *extra)[0]
    for kind in ["cover_tree", "kd_tree", "linear_scan"]:
        np.testing.assert_allclose(call(name, x, 4, *extra, kind=kind)[0], want, rtol=1e-12)
    np.testing.assert_allclose(call(name, np.asfortranarray(x), 4, *extra)[0], want, rtol=1e-12)


# ------------------------------------------------------------ rows with NaN


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, args, kwargs", [
    ("local_outlier_probabilities", (4, 2.0, "euclidean"), {}),
    ("influence_outlier", (4, 2, "euclidean"), {}),
    ("connectivity_outlier_factor", (4, "euclidean"), {}),
    ("variance_of_volume", (4, "euclidean"), {}),
    ("simple_kernel_density_lof", (4, 1.0, "gaussian", "euclidean"), {}),
    ("local_density_factor", (4, 1.0, 0.1, "gaussian", "euclidean"), {}),
    ("kdeos", (3, 5), {"distance": "euclidean"}),
])
def test_rows_with_nan_score_alike_for_every_index_kind(name, args, kwargs, dtype):
    x = with_nan_rows(dtype=dtype)
    f = getattr(vn, f"{name}_{suffix(x)}")
    assert_every_index_kind_agrees(lambda index: f(x, *args, index=index, **kwargs), x)
