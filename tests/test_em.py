"""Mixture fits by EM: agreement with scikit-learn and with NumPy
re-statements of the update formulas, the argument rules, the degenerate
inputs, sparse input errors (interruption: test_interrupt.py)."""
import types

import numpy as np
import pytest
import scipy.sparse as sp

from dovaruri import _vornal as v
from data import em_blobs as blobs, em_fit as fit

LN2PI = 1.8378770664093453
DENSE = ["diagonal_em", "spherical_em", "multivariate_em"]
VARIANTS = ["default", "textbook", "two_pass"]


def assert_same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, list):
            for p, q in zip(x, y):
                np.testing.assert_array_equal(p, q)
        elif isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
        else:
            assert x == y


# ---- agreement with scikit-learn's GaussianMixture ----------------------

SK_TYPES = {"diagonal_em": "diag", "spherical_em": "spherical", "multivariate_em": "full"}


def sklearn_from_ours(name, X, init, iters):
    from sklearn.mixture import GaussianMixture

    weights, means, spread = init[0], np.array(init[1]), init[2]
    if name == "diagonal_em":
        precisions = 1.0 / np.array(spread)
    elif name == "spherical_em":
        precisions = 1.0 / np.asarray(spread)
    else:
        precisions = np.array([np.linalg.inv(c) for c in spread])
    gm = GaussianMixture(len(weights), covariance_type=SK_TYPES[name], weights_init=weights, means_init=means,
                         precisions_init=precisions, reg_covar=0.0, tol=0.0, max_iter=iters, n_init=1)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gm.fit(X)
    return gm


@pytest.mark.parametrize("name", DENSE)
@pytest.mark.parametrize("variant", VARIANTS)
def test_soft_fit_matches_sklearn_from_the_same_start(name, variant):
    # Without prior, noise and floors both compute maximum-likelihood EM;
    # scikit-learn adds 10·eps to each component count, hence the tolerance.
    X = blobs()
    init = fit(name + "_f64", X, 3, variant=variant)
    ours = fit(name + "_f64", X, 3, miniter=6, maxiter=6, delta=-1.0, variant=variant)
    gm = sklearn_from_ours(name, X, init, 6)
    assert ours[5] == 6
    np.testing.assert_allclose(ours[0], gm.weights_, rtol=1e-7)
    np.testing.assert_allclose(np.array(ours[1]), gm.means_, rtol=1e-7, atol=1e-9)
    spread = np.array(ours[2]) if name != "spherical_em" else ours[2]
    np.testing.assert_allclose(spread, gm.covariances_, rtol=1e-7, atol=1e-9)
    assert ours[6] == pytest.approx(gm.score(X), rel=1e-9)
    np.testing.assert_array_equal(ours[3], gm.predict(X))
    np.testing.assert_allclose(ours[4], gm.predict_proba(X), atol=1e-8)


# ---- NumPy re-statement of the loop ------------------------------------


def oracle(kind, X, init, iters, *, hard=False, prior=0.0, noise=0.0, minll=-1e300, d2=None):
    """EM in its mathematical form, from the parameters of a maxiter=0 call.
    kind: 'diag' (default computation), 'sph' (default computation), 'full'
    (default computation, prior covariance = initial covariance)."""
    n, d = X.shape
    w = np.array(init[0], dtype=float)
    mu = np.array(init[1], dtype=float)
    k = len(w)
    if kind == "diag":
        var = np.array(init[2], dtype=float)
    elif kind == "sph":
        var = np.array(init[2], dtype=float)
    else:
        var = np.array(init[2], dtype=float)
    prior_spread = var.copy()
    floor = 1e-10
    noise_on = noise > 0

    def logdens():
        out = np.empty((n, k))
        for j in range(k):
            diff = X - mu[j]
            if kind == "diag":
                vv = np.maximum(var[j], floor)
                out[:, j] = np.log(w[j]) - 0.5 * (d * LN2PI + np.log(vv).sum()) - 0.5 * (diff**2 / vv).sum(1)
            elif kind == "sph":
                out[:, j] = np.log(w[j]) - 0.5 * d * (LN2PI + np.log(var[j])) - 0.5 * (diff**2).sum(1) / var[j]
            else:
                L = np.linalg.cholesky(var[j])
                z = np.linalg.solve(L, diff.T)
                out[:, j] = np.log(w[j]) - 0.5 * d * LN2PI - np.log(np.diag(L)).sum() - 0.5 * (z**2).sum(0)
        return out

    def estep(noise_density):
        vals = np.maximum(logdens(), minll)
        if noise_on:
            vals = np.hstack([vals, np.full((n, 1), noise_density)])
        m = vals.max(1, keepdims=True)
        lse = m[:, 0] + np.log(np.exp(vals - m).sum(1))
        resp = np.exp(vals - lse[:, None])
        return resp[:, :k], (resp[:, k] if noise_on else np.zeros(n)), lse.mean()

    nld = minll
    r, nr, ll = estep(nld)
    prev = ll
    for _ in range(iters):
        if hard:
            win = k - 1 - np.argmax(r[:, ::-1], axis=1)
            W = np.zeros((n, k))
            keep = ~(noise_on & (r[np.arange(n), win] < nr))
            W[np.arange(n)[keep], win[keep]] = 1.0
        else:
            W = r
        nj = W.sum(0)
        for j in range(k):
            t = nj[j]
            if t <= 0:
                mu[j] = 0 if kind != "sph" else mu[j]
                var[j] = floor if kind != "full" else floor * np.eye(d)
                continue
            mu[j] = W[:, j] @ X / t
            diff = X - mu[j]
            if kind == "diag":
                m2 = W[:, j] @ diff**2
                vv = m2 / t if prior <= 0 else (m2 + prior * prior_spread[j]) / (prior + t)
                var[j] = np.maximum(vv, floor)
            elif kind == "sph":
                m2 = W[:, j] @ (diff**2).sum(1)
                vv = m2 / (t * d) if prior <= 0 else (m2 / d + prior * prior_spread[j]) / (prior * (2 * d + 4) + t)
                var[j] = max(vv, floor)
            else:
                s = (diff * W[:, j][:, None]).T @ diff
                c = s / t if prior <= 0 else (s + prior * prior_spread[j]) / (t + prior * (2 * d + 4))
                c[np.diag_indices(d)] = np.maximum(np.diag(c), floor)
                var[j] = c
        w = nj / n if prior <= 0 else ((prior + nj) - 1) / ((prior * k + n) - k)
        w = np.maximum(w, np.finfo(float).eps)
        if noise_on:
            f = nr.mean()
            nld = nld + np.log(noise / f) if f > 0 else np.log(noise) + prev
        r, nr, ll = estep(max(nld, minll))
        prev = ll
    win = k - 1 - np.argmax(r[:, ::-1], axis=1)
    labels = np.where(noise_on & (nr > r[np.arange(n), win]), k, win)
    return w, mu, var, labels, r, ll


ORACLE_CASES = [
    # (entry, oracle kind, options)
    ("diagonal_em", "diag", dict(hard=False)),
    ("diagonal_em", "diag", dict(hard=True)),
    ("diagonal_em", "diag", dict(hard=False, noise=0.05)),
    ("diagonal_em", "diag", dict(hard=True, noise=0.2)),
    ("diagonal_em", "diag", dict(hard=False, prior=2.5)),
    ("diagonal_em", "diag", dict(hard=True, prior=4.0, noise=0.1)),
    ("spherical_em", "sph", dict(hard=False)),
    ("spherical_em", "sph", dict(hard=True, noise=0.1)),
    ("spherical_em", "sph", dict(hard=False, prior=3.0)),
    ("multivariate_em", "full", dict(hard=True)),
    ("multivariate_em", "full", dict(hard=False, prior=2.0)),
    ("multivariate_em", "full", dict(hard=True, prior=1.5, noise=0.05)),
]


@pytest.mark.parametrize("name,kind,opts", ORACLE_CASES)
def test_fit_matches_numpy_restatement(name, kind, opts):
    X = blobs(seed=3)
    X = np.vstack([X, [[20.0, -20.0, 20.0]]])  # an outlier for the noise term
    init = fit(name + "_f64", X, 3)
    ours = fit(name + "_f64", X, 3, miniter=5, maxiter=5, delta=-1.0, **opts)
    w, mu, var, labels, r, ll = oracle(kind, X, init, 5, **opts)
    np.testing.assert_allclose(ours[0], w, rtol=1e-9)
    np.testing.assert_allclose(np.array(ours[1]), mu, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.array(ours[2]), var, rtol=1e-8, atol=1e-12)
    np.testing.assert_array_equal(ours[3], labels)
    np.testing.assert_allclose(ours[4], r, atol=1e-10)
    assert ours[6] == pytest.approx(ll, rel=1e-10)


def test_noise_rows_get_label_k_and_soft_rows_sum_with_noise():
    X = np.vstack([blobs(seed=1), [[40.0, 40.0, -40.0]]])
    out = fit("diagonal_em_f64", X, 3, miniter=3, maxiter=3, noise=0.1)
    assert out[3][-1] == 3
    total = out[4].sum(1)
    assert np.all(total <= 1 + 1e-12) and total[-1] < 0.5
    # without noise rows sum to one
    out = fit("diagonal_em_f64", X, 3, miniter=3, maxiter=3)
    np.testing.assert_allclose(out[4].sum(1), 1.0, rtol=1e-12)


# ---- the initial components ---------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_initial_parameters_follow_the_data_spread(variant):
    X = blobs(n=90, d=4, seed=5)
    n, d = X.shape
    k = 3
    f = k ** (-2.0 / d)
    out = fit("diagonal_em_f64", X, k, variant=variant)
    np.testing.assert_allclose(out[0], 1 / k)
    rows = {tuple(r) for r in X}
    assert all(tuple(m) in rows for m in out[1]) and len({tuple(m) for m in out[1]}) == k
    for s in out[2]:
        np.testing.assert_allclose(s, np.maximum(f * X.var(0), 1e-10), rtol=1e-12)
    sph = fit("spherical_em_f64", X, k, variant=variant)
    np.testing.assert_allclose(sph[2], f * ((X - X.mean(0)) ** 2).sum() / (n * d), rtol=1e-12)
    full = fit("multivariate_em_f64", X, k, variant=variant)
    cov = np.cov(X.T, bias=True)
    expect = np.maximum(f * np.maximum(cov, 1e-10), 1e-10)
    for c in full[2]:
        np.testing.assert_allclose(c, expect, rtol=1e-10)
    # log-likelihood of the start = mixture density of the initial parameters
    w, mu, var = out[0], np.array(out[1]), np.array(out[2])
    logd = np.stack([np.log(w[j]) - 0.5 * (d * LN2PI + np.log(var[j]).sum())
                     - 0.5 * ((X - mu[j]) ** 2 / var[j]).sum(1) for j in range(k)], 1)
    m = logd.max(1)
    assert out[6] == pytest.approx((m + np.log(np.exp(logd - m[:, None]).sum(1))).mean(), rel=1e-12)


def test_constant_and_nan_columns_start_at_the_floor():
    X = np.column_stack([np.arange(6.0), np.full(6, 2.5), [1.0, np.nan, 2, 3, 4, 5]])
    for name in ["diagonal_em_f64", "multivariate_em_f64"]:
        out = fit(name, X, 2)
        spread = np.array(out[2][0])
        if name == "diagonal_em_f64":
            assert spread[1] == 1e-10 and spread[2] == 1e-10 and spread[0] > 1
        else:
            # the floored covariance is singular: the start carries the ridge on its diagonal
            assert spread[0, 2] == spread[1, 2] == spread[0, 1] == 1e-10
            assert 1e-10 <= spread[2, 2] < 1e-9 and 1e-10 <= spread[1, 1] < 1e-9
    same = np.tile([1.0, 2.0, 3.0], (5, 1))
    sph = fit("spherical_em_f64", same, 2)
    np.testing.assert_array_equal(sph[2], [1e-10, 1e-10])
    # all entries of the data covariance are the floor: singular, regularised
    full = fit("multivariate_em_f64", same, 1, maxiter=4, miniter=4)
    c = full[2][0]
    assert np.all(np.isfinite(c)) and np.allclose(c, c.T) and np.all(np.diag(c) >= 1e-10)
    np.linalg.cholesky(c)


def test_singular_covariance_gets_a_ridge_and_stays_finite():
    rng = np.random.default_rng(2)
    a = rng.normal(size=(60, 1))
    X = np.hstack([a, a, rng.normal(size=(60, 1))])  # two identical columns
    for variant in VARIANTS:
        out = fit("multivariate_em_f64", X, 2, miniter=5, maxiter=5, variant=variant)
        assert np.isfinite(out[6])
        for c in out[2]:
            np.testing.assert_array_equal(c, c.T)
            np.linalg.cholesky(c)


def test_nan_rows_never_crash():
    X = blobs(seed=4)
    X[5] = np.nan
    X[9, 1] = np.nan
    for name in DENSE:
        for variant in VARIANTS:
            for hard in (False, True):
                out = fit(name + "_f64", X, 3, miniter=3, maxiter=3, variant=variant, hard=hard, minll=-1e5)
                assert out[3].shape == (len(X),) and out[5] == 3


# ---- loop rules --------------------------------------------------------


def test_maxiter_zero_and_miniter_above_maxiter():
    X = blobs()
    for name in DENSE:
        init = fit(name + "_f64", X, 3)
        assert init[5] == 0
        out = fit(name + "_f64", X, 3, miniter=50, maxiter=4, delta=1e9)
        assert out[5] == 4
        out = fit(name + "_f64", X, 3, miniter=0, maxiter=50, delta=1e9)
        assert out[5] == 1


def test_stops_when_change_is_small():
    X = blobs()
    out = fit("diagonal_em_f64", X, 3, miniter=0, maxiter=500, delta=1e-6)
    assert 1 < out[5] < 500


def test_all_rows_floored_give_uniform_responsibilities():
    X = blobs()
    out = fit("diagonal_em_f64", X, 3, minll=1e6)
    np.testing.assert_allclose(out[4], 1 / 3)
    assert out[6] == pytest.approx(1e6 + np.log(3))
    np.testing.assert_array_equal(out[3], 2)  # ties go to the later component


def test_empty_component_in_hard_step_gets_floor():
    # Two identical starting means: the later component wins every tie,
    # so the earlier one receives no row.
    X = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [1.0, 1.0]])
    for name, variant in [(n, var) for n in DENSE for var in VARIANTS]:
        out = fit(name + "_f64", X, 2, miniter=1, maxiter=1, hard=True, variant=variant, seed=1)
        init = fit(name + "_f64", X, 2, seed=1)
        np.testing.assert_array_equal(init[1][0], init[1][1])
        assert out[0][0] == np.finfo(float).eps
        spread = np.ravel(out[2][0]) if name != "spherical_em" else [out[2][0]]
        assert np.max(np.diag(np.atleast_2d(out[2][0]))) == 1e-10 if name == "multivariate_em" else max(spread) == 1e-10


def test_seed_none_is_seed_zero_and_fits_are_deterministic():
    X = blobs()
    for name in DENSE:
        a = fit(name + "_f64", X, 3, maxiter=3, seed=None)
        b = fit(name + "_f64", X, 3, maxiter=3, seed=0)
        c = fit(name + "_f64", X, 3, maxiter=3, seed=0)
        assert_same(a, b)
        assert_same(b, c)


@pytest.mark.parametrize("name", DENSE)
def test_strided_views_fit_like_their_contiguous_copy(name):
    X = blobs(n=60, d=4, seed=6)
    big = np.zeros((X.shape[0] * 2, X.shape[1] * 3))
    big[::2, ::3] = X
    for view in [np.asfortranarray(X), big[::2, ::3], np.ascontiguousarray(X[::-1])[::-1], np.ascontiguousarray(X.T).T]:
        assert_same(fit(name + "_f64", view, 2, maxiter=3, miniter=3), fit(name + "_f64", X.copy(), 2, maxiter=3, miniter=3))


@pytest.mark.parametrize("name", DENSE)
def test_f32_results_are_single_precision(name):
    X = blobs().astype(np.float32)
    out = fit(name + "_f32", X, 3, maxiter=5, miniter=5, minll=-1e30)
    assert out[0].dtype == np.float32 and out[1][0].dtype == np.float32 and out[3].dtype == np.int64
    assert float(np.float32(out[6])) == out[6]
    ref = fit(name + "_f64", X.astype(np.float64), 3, maxiter=5, miniter=5)
    np.testing.assert_allclose(out[0], ref[0], rtol=1e-3)
    assert out[6] == pytest.approx(ref[6], rel=1e-4)


def m_step_f32(kind, X, r):
    """One soft M-step without prior in float32, row by row in index order:
    the components a fit of m + 1 iterations returns from the
    responsibilities after m."""
    f32 = np.float32
    n, d = X.shape
    k = r.shape[1]
    tw, counts, ssn = np.zeros(k, f32), np.zeros(k, f32), np.zeros(k, f32)
    mean, acc = np.zeros((k, d), f32), np.zeros((k, d), f32)
    for i in range(n):
        x = X[i]
        for j in range(k):
            w = r[i, j]
            if w > 0 and kind == "diag_default":
                nxt = w + tw[j]
                if np.isfinite(nxt) and nxt > 0:
                    delta = x - mean[j]
                    upd = mean[j] + (w / nxt) * delta
                    acc[j] += w * (delta * (x - upd))
                    tw[j], mean[j] = nxt, upd
            elif w > 0 and kind == "diag_textbook":
                mean[j] += x * w
                acc[j] += x * (w * x)
                tw[j] += w
            elif w > 0:
                for c in range(d):
                    mean[j, c] = mean[j, c] + w * x[c]
                    ssn[j] = ssn[j] + x[c] * (w * x[c])
                tw[j] += w
            counts[j] += w
    floor = f32(1e-10)
    weights = np.maximum(counts / f32(n), np.finfo(f32).eps)
    if kind == "diag_default":
        v = acc * (f32(1) / tw)[:, None]
        return weights, mean, np.where(v < floor, floor, v)
    mean = mean * (f32(1) / tw)[:, None]
    if kind == "diag_textbook":
        return weights, mean, np.maximum(acc * (f32(1) / tw)[:, None] - mean * mean, floor)
    spread = np.zeros(k, f32)
    for j in range(k):
        q = f32(0)
        for m in mean[j]:
            q = q + m * m
        spread[j] = max(ssn[j] / (tw[j] * f32(d)) - q / f32(d), floor)
    return weights, mean, spread


@pytest.mark.parametrize("name,variant,kind", [
    ("diagonal_em", "default", "diag_default"),
    ("diagonal_em", "textbook", "diag_textbook"),
    ("spherical_em", "textbook", "sph_textbook"),
])
def test_f32_update_with_subnormal_responsibilities_is_exact(name, variant, kind):
    # Far-apart clusters: many responsibilities fall near or below the
    # smallest normal float, and their products must round as float ones do.
    rng = np.random.default_rng(4)
    centres = rng.normal(0, 3, (6, 8))
    X = (centres[rng.integers(0, 6, 400)] + rng.normal(size=(400, 8))).astype(np.float32)
    r = fit(name + "_f32", X, 6, minll=-1e30, variant=variant, maxiter=3, miniter=3, delta=-1.0)[4]
    assert ((r > 0) & (r < np.finfo(np.float32).tiny)).sum() > 50
    out = fit(name + "_f32", X, 6, minll=-1e30, variant=variant, maxiter=4, miniter=4, delta=-1.0)
    weights, means, spread = m_step_f32(kind, X, r)
    np.testing.assert_array_equal(out[0], weights)
    np.testing.assert_array_equal(np.array(out[1]), means)
    np.testing.assert_array_equal(np.array(out[2]), spread)


# ---- arguments and failures ----------------------------------------------

ARGS = dict(data=None, k=2, delta=0.0, miniter=0, maxiter=2, hard=False, prior=0.0, return_soft=False,
            min_log_likelihood=-1e10, noise_ratio=0.0, variant="default", seed=1)


def call(name, **changes):
    kw = dict(ARGS, data=blobs(n=30))
    kw.update(changes)
    return getattr(v, name)(**kw)


@pytest.mark.parametrize("change,exc,names_arg", [
    (dict(k=-1), OverflowError, False),
    (dict(k=2.0), TypeError, True),
    (dict(delta="x"), TypeError, True),
    (dict(hard=1), TypeError, True),
    (dict(return_soft=0), TypeError, True),
    (dict(variant=None), TypeError, True),
    (dict(seed=-3), OverflowError, False),
    (dict(data=blobs(n=30).astype(np.float32)), TypeError, True),
    (dict(data=np.zeros(5)), TypeError, True),
])
def test_argument_errors(change, exc, names_arg):
    with pytest.raises(exc) as info:
        call("diagonal_em_f64", **change)
    key = next(iter(change))
    assert (key in str(info.value)) == names_arg


def test_accepted_argument_forms():
    base = call("diagonal_em_f64")
    assert_same(call("diagonal_em_f64", k=np.int64(2), hard=np.bool_(False), delta=0, seed=np.uint8(1)), base)
    assert_same(call("diagonal_em_f64", variant="TEXTBOOK"), base)
    assert_same(call("diagonal_em_f64", variant=""), base)
    assert call("diagonal_em_f64", return_soft=True)[4].shape == (30, 2)
    assert base[4] is None
    kw = dict(ARGS, data=blobs(n=30))
    del kw["seed"]
    with pytest.raises(TypeError):
        v.diagonal_em_f64(**kw)
    assert v.diagonal_em_f64.__text_signature__ == (
        "(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)")


@pytest.mark.parametrize("name", DENSE + ["von_mises_fisher_em_sparse"])
def test_degenerate_sizes(name):
    def run(X, k):
        if name == "von_mises_fisher_em_sparse":
            return fit_vmf(sp.csr_matrix(X), k)
        return fit(name + "_f64", X, k, maxiter=2)

    with pytest.raises(BaseException) as info:
        run(np.ones((2, 3)), 3)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value) == "`amount` of samples must be less than or equal to `length`"
    with pytest.raises(BaseException) as info:
        run(np.ones((0, 3)), 1)
    assert type(info.value).__name__ == "InternalFailure"
    for X, k in [(np.ones((4, 3)), 0), (np.ones((4, 0)), 2), (np.ones((0, 3)), 0)]:
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            run(X, k)
    out = run(np.eye(3) + 0.5, 3)  # k = n
    assert len(out[1]) == 3


# ---- von Mises-Fisher ------------------------------------------------------


def fit_vmf(data, k, *, maxiter=0, miniter=0, hard=False, kappa=5.0, noise=0.0, prior=0.0, seed=3, soft=True,
            f32=False):
    f = v.von_mises_fisher_em_sparse_f32 if f32 else v.von_mises_fisher_em_sparse_f64
    return f(data, k, -1.0, miniter, maxiter, hard, prior, soft, -1e300 if not f32 else -1e30, noise, kappa, seed)


def unit_rows(n=90, d=5, seed=0):
    rng = np.random.default_rng(seed)
    dirs = np.eye(d)[:3] + 0.1
    X = np.vstack([dirs[i % 3] + rng.normal(0, 0.15, d) for i in range(n)])
    X[X < 0.05] = 0
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def vmf_logc(kappa, d):
    h = d / 2 - 0.5
    return np.where(kappa > 0, h * np.log(np.maximum(kappa, 1e-300)) - kappa - h * LN2PI, -d / 2 * LN2PI)


@pytest.mark.parametrize("hard", [False, True])
def test_vmf_matches_numpy_restatement(hard):
    X = unit_rows()
    n, d = X.shape
    init = fit_vmf(sp.csr_matrix(X), 3)
    for m in init[1]:
        assert np.linalg.norm(m) == pytest.approx(1.0)
        assert any(np.allclose(m, r) for r in X)
    np.testing.assert_array_equal(init[2], 5.0)
    out = fit_vmf(sp.csr_matrix(X), 3, maxiter=4, miniter=4, hard=hard)
    w, mu, kap = np.array(init[0]), np.array(init[1]), np.array(init[2])
    for _ in range(5):
        logd = (X @ mu.T) * kap + np.log(w) + vmf_logc(kap, d)
        mx = logd.max(1, keepdims=True)
        lse = mx[:, 0] + np.log(np.exp(logd - mx).sum(1))
        r = np.exp(logd - lse[:, None])
        if _ == 4:
            break
        if hard:
            win = 2 - np.argmax(r[:, ::-1], axis=1)
            r = np.eye(3)[win]
        res = r.T @ X
        W = r.sum(0)
        m = res / W[:, None]
        rl = np.linalg.norm(m, axis=1)
        mu = m / rl[:, None]
        kap = np.maximum((rl * d - rl**3) / (1 - rl**2), 0)
        w = W / n
    np.testing.assert_allclose(out[0], w, rtol=1e-9)
    np.testing.assert_allclose(np.array(out[1]), mu, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(out[2], kap, rtol=1e-8)
    assert out[6] == pytest.approx(lse.mean(), rel=1e-10)
    np.testing.assert_array_equal(out[3], 2 - np.argmax(r[:, ::-1], axis=1))


def test_vmf_edge_cases():
    X = unit_rows()
    csr = sp.csr_matrix(X)
    zero_kappa = fit_vmf(csr, 3, kappa=-2.0)
    np.testing.assert_array_equal(zero_kappa[2], 0.0)
    np.testing.assert_array_equal(zero_kappa[3], 2)
    assert_same(fit_vmf(csr, 3, kappa=float("nan")), zero_kappa)
    hard = fit_vmf(csr, 3, kappa=0.0, maxiter=1, miniter=1, hard=True)
    assert hard[0][0] == np.finfo(float).eps and hard[0][2] == 1.0
    # a single row storing the value 1 gives concentration 0, not a huge value
    one = sp.csr_matrix(np.array([[1.0, 0, 0], [0, 1.0, 0]]))
    out = fit_vmf(one, 2, kappa=50.0, maxiter=1, miniter=1, hard=True)
    np.testing.assert_array_equal(out[2], 0.0)
    # repeated column keeps the later value; width from shape, not contents
    dup = sp.csr_matrix((np.array([5.0, 3.0, 4.0]), np.array([1, 1, 2]), np.array([0, 3])), shape=(1, 6))
    out = fit_vmf(dup, 1)
    np.testing.assert_allclose(out[1][0], [0, 0.6, 0.8, 0, 0, 0])
    empty_row = sp.csr_matrix((np.array([1.0]), np.array([0]), np.array([0, 0, 1])), shape=(2, 4))
    out = fit_vmf(empty_row, 2, maxiter=2, miniter=2, seed=1)
    assert len(out[1]) == 2 and all(len(m) == 4 for m in out[1])
    f32 = fit_vmf(sp.csr_matrix(X.astype(np.float32)), 3, maxiter=3, miniter=3, f32=True)
    assert f32[2].dtype == np.float32 and float(np.float32(f32[6])) == f32[6]
    with pytest.raises(TypeError):
        fit_vmf(sp.csr_matrix(X.astype(np.float32)), 3)


def fake_csr(**over):
    base = dict(format="csr", shape=(2, 3), data=np.array([1.0, 2.0, 3.0]), indices=np.array([0, 2, 1], np.int32),
                indptr=np.array([0, 2, 3], np.int64))
    base.update(over)
    return types.SimpleNamespace(**base)


@pytest.mark.parametrize("over,exc,text", [
    (dict(format="csc"), ValueError, "data must be a scipy.sparse.csr_matrix (format='csr')"),
    (dict(format=3), TypeError, None),
    (dict(indices=np.array([0.0, 2.0, 1.0])), ValueError, "indices must be a contiguous int32 or int64 numpy array"),
    (dict(indptr=np.array([0, 2, 3], np.int16)), ValueError, "indptr must be a contiguous int32 or int64 numpy array"),
    (dict(indices=np.array([0, 2], np.int32)), ValueError, "csr data and indices must have identical length"),
    (dict(indptr=np.array([0, 3])), ValueError, "csr indptr length must be nrows + 1"),
    (dict(indptr=np.array([-1, 2, 3])), ValueError, "csr indptr must be non-negative"),
    (dict(indptr=np.array([1, 2, 3])), ValueError, "csr indptr must start at 0"),
    (dict(indptr=np.array([0, -2, 3])), ValueError, "csr indptr must be non-negative"),
    (dict(indptr=np.array([0, 3, 2])), ValueError, "csr indptr must be monotonic and within nnz range"),
    (dict(indptr=np.array([0, 2, 4])), ValueError, "csr indptr must be monotonic and within nnz range"),
    (dict(indices=np.array([0, -2, 1], np.int64)), ValueError, "csr indices must be non-negative"),
    (dict(indices=np.array([0, 3, 1], np.int32)), ValueError, "csr indices out of bounds for shape"),
    (dict(data=np.array([1, 2, 3])), TypeError, None),
])
def test_sparse_input_errors(over, exc, text):
    with pytest.raises(exc) as info:
        fit_vmf(fake_csr(**over), 1)
    if text is not None:
        assert str(info.value) == text
    fit_vmf(fake_csr(), 1)  # the valid structure fits


def test_vmf_converts_all_arguments_before_reading_the_matrix():
    dense = unit_rows()
    with pytest.raises(TypeError, match="seed"):
        v.von_mises_fisher_em_sparse_f64(dense, 2, 0.0, 0, 1, False, 0.0, True, -1e9, 0.0, 1.0, "x")
    with pytest.raises(AttributeError):
        v.von_mises_fisher_em_sparse_f64(dense, 2, 0.0, 0, 1, False, 0.0, True, -1e9, 0.0, 1.0, None)


# ---- interruption -----------------------------------------------------------


@pytest.mark.parametrize("fit", ["diagonal_em_f64", "spherical_em_f64", "multivariate_em_f64"])
def test_the_start_is_k_distinct_rows_with_the_data_spread_scaled(fit):
    # maxiter 0 returns the start: k distinct rows of the data as the means,
    # weights 1/k, and the data's variances (covariance) times k^(-2/d), each
    # entry below 1e-10 (negative covariances too) raised to 1e-10.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 3)) * [1.0, 2.0, 3.0]
    k, d = 4, 3
    weights, means, spread, *_ = getattr(v, fit)(x, k, 1e-6, 0, 0, False, 0.0, False, -1e30, 0.0, "", 11)
    rows = {tuple(row) for row in x}
    assert len({tuple(m) for m in means}) == k and all(tuple(m) in rows for m in means)
    np.testing.assert_allclose(weights, np.full(k, 1 / k))
    scale = k ** (-2 / d)
    if fit == "diagonal_em_f64":
        for variances in spread:
            np.testing.assert_allclose(variances, scale * x.var(axis=0), rtol=1e-10)
    elif fit == "spherical_em_f64":
        np.testing.assert_allclose(spread, np.full(k, scale * x.var(axis=0).mean()), rtol=1e-10)
    else:
        for covariance in spread:
            want = np.maximum(scale * np.cov(x.T, bias=True), 1e-10)
            assert (want == 1e-10).any()
            np.testing.assert_allclose(covariance, want, rtol=1e-10)
