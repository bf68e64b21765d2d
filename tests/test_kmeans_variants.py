"""K-means variants: k-medians, trimmed k-means, k-harmonic means, fuzzy
c-means, averaged online k-geometric medians and k-geometric clustering
(plain and with bounds), against NumPy re-statements of their update rules."""


import numpy as np
import pytest

import kmeans_variants_reference as ref
from dovaruri import _vornal as vn
from support import run_child

P = vn.KMeansParams
DTYPES = [(np.float64, "f64"), (np.float32, "f32")]


def blobs(n=60, d=3, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 6, (3, d))
    return (centres[rng.integers(0, 3, n)] + rng.normal(0, 1.5, (n, d))).astype(dtype)


def fixed(X, rows):
    return np.ascontiguousarray(X[list(rows)])


def check(got, want, exact):
    for g, w in zip(got, want):
        if isinstance(w, np.ndarray):
            if exact:
                np.testing.assert_array_equal(g, w)
            else:
                np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4)
        elif isinstance(w, (int, np.integer)):
            assert g == w
        elif exact:
            assert g == float(w) or (np.isnan(g) and np.isnan(w))
        else:
            assert g == pytest.approx(float(w), rel=1e-4, abs=1e-4)


# ---------------------------------------------------------------------------
# Against the re-statements, from fixed initial centres

CASES = [
    # name, extra args, reference, max_iter, tol
    ("kmedians", (), lambda X, C, it, tol: ref.kmedians(X, C, it, tol), 50, 0.0),
    ("kmedians", (), lambda X, C, it, tol: ref.kmedians(X, C, it, tol), 50, 1e-3),
    ("tkmeans", (0.2,), lambda X, C, it, tol: ref.tkmeans(X, C, it, tol, 0.2), 50, 0.0),
    ("tkmeans", (3,), lambda X, C, it, tol: ref.tkmeans(X, C, it, tol, 3), 50, 1e-3),
    ("kharmonic", (3.5,), lambda X, C, it, tol: ref.kharmonic(X, C, it, tol, 3.5), 30, 1e-6),
    ("kharmonic", (2.0,), lambda X, C, it, tol: ref.kharmonic(X, C, it, tol, 2.0), 7, 0.0),
    ("kgmedians", (1.0, 0.75), lambda X, C, it, tol: ref.kgmedians(X, C, it, tol, 1.0, 0.75), 6, 0.0),
    ("kgmedians", (0.5, 0.6), lambda X, C, it, tol: ref.kgmedians(X, C, it, tol, 0.5, 0.6), 40, 1e-3),
    ("kgeometric", (3,), lambda X, C, it, tol: ref.kgeometric(X, C, it, tol, 3), 30, 0.0),
    ("kgeometric", (2,), lambda X, C, it, tol: ref.kgeometric(X, C, it, tol, 2), 30, 1e-4),
    ("kgeometric_sh", (3,), lambda X, C, it, tol: ref.kgeometric(X, C, it, tol, 3, bounded=True), 30, 0.0),
    # Enough steps for the estimates to settle into their floating-point
    # cycle: the steps after it are skipped, the centres must not change.
    ("kgeometric", (400,), lambda X, C, it, tol: ref.kgeometric(X, C, it, tol, 400), 3, 0.0),
    ("kgeometric_sh", (401,), lambda X, C, it, tol: ref.kgeometric(X, C, it, tol, 401, bounded=True), 2, 0.0),
]


@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize("name, extra, reference, max_iter, tol", CASES)
def test_matches_restatement(dtype, suffix, name, extra, reference, max_iter, tol):
    X = blobs(dtype=dtype)
    C = fixed(X, [0, 1, 2])
    got = getattr(vn, f"{name}_{suffix}")(X, P(3, max_iter, tol, init=C), *extra)
    want = reference(X, C, max_iter, tol)
    assert got[4] is None and isinstance(got[3], float)
    check(got[:4], want, exact=dtype == np.float64)


@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize("m, max_iter", [(2.0, 50), (1.7, 3), (2.5, 0)])
def test_fuzzy_matches_restatement(dtype, suffix, m, max_iter):
    X = blobs(dtype=dtype)
    C = fixed(X, [0, 1, 2])
    got = getattr(vn, f"fuzzy_lloyd_{suffix}")(X, P(3, max_iter, init=C), m)
    want = ref.fuzzy(X, C, max_iter, m)
    assert got[0].dtype == dtype and got[1].shape == (60, 3) and got[2].dtype == np.int64
    check(got, want, exact=dtype == np.float64)


def rows_with_a_block_of_equal_rows(n, at, count, seed):
    X = np.random.default_rng(seed).normal(0, 3, (n, 2))
    X[at:at + count] = 10.0
    return X


@pytest.mark.parametrize("name, extra, n, at, reference", [
    # More points than one block of fuzzy c-means' membership pass, the equal
    # rows across the block boundary: after the first centre update one centre
    # sits exactly on them, and they add nothing to the objective.
    ("fuzzy_lloyd", (2.0,), (1 << 15) + 700, 32000, lambda X, C: ref.fuzzy(X, C, 2, 2.0)),
    # The equal rows start on a centre: zero distances in the first pass.
    ("kharmonic", (3.5,), 3000, 1500, lambda X, C: ref.kharmonic(X, C, 6, 0.0, 3.5)),
    # Medians over clusters of more than a pool piece, many values equal.
    ("kmedians", (), 3000, 1500, lambda X, C: ref.kmedians(X, C, 6, 0.0)),
])
def test_variants_on_the_pool_keep_the_point_order(name, extra, n, at, reference):
    # The passes over points run on the pool; results, and the objective summed
    # point by point, must be those of the one-point-at-a-time restatement.
    X = rows_with_a_block_of_equal_rows(n, at, 1024, seed=5)
    C = np.ascontiguousarray(X[[0, at]])
    max_iter = 2 if name == "fuzzy_lloyd" else 6
    got = getattr(vn, f"{name}_f64")(X, P(2, max_iter, 0.0, init=C), *extra)
    check(got, reference(X, C), exact=True)


def signed_zero_grid(dtype):
    """Coordinates on a few values, zero the most common, its sign random, and
    a block of repeated rows: many coordinate medians are zero, of both
    signs. Whole numbers, so both precisions compute every distance
    exactly."""
    rng = np.random.default_rng(3)
    x = rng.choice(np.array([-1.0, 0.0, 0.0, 0.0, 1.0, 3.0]), (3000, 3))
    x[rng.random(x.shape) < 0.5] *= -1.0
    x[1000:1400] = x[:400]
    return x.astype(dtype)


def check_kmedians_zero_signs():
    """k-medians against the stable-sort restatement, the signs of zero
    centres included; returns the failures."""
    failures = []
    for dtype, suffix in DTYPES:
        X = signed_zero_grid(dtype)
        C = fixed(X, [0, 5, 9, 11])
        for max_iter in (2, 3, 6):
            got = getattr(vn, f"kmedians_{suffix}")(X, P(4, max_iter, 0.0, init=C))
            want = ref.kmedians(X, C, max_iter, 0.0)
            zeros = want[0] == 0
            if not (zeros.any() and (np.signbit(want[0]) & zeros).any() and (~np.signbit(want[0]) & zeros).any()):
                failures.append(("fixture without zero centres of both signs", suffix, max_iter))
            if not (np.array_equal(got[0], want[0]) and np.array_equal(np.signbit(got[0]), np.signbit(want[0]))
                    and np.array_equal(got[1], want[1]) and got[2:4] == tuple(want[2:4])):
                failures.append((suffix, max_iter))
    return failures


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_kmedians_zero_medians_keep_the_stable_sign(threads):
    # A coordinate's middle value is selected, not sorted: among equal values
    # only zeros differ in bits, and the middle zero must be the one a stable
    # sort of the values in point order puts there.
    code = "from test_kmeans_variants import check_kmedians_zero_signs\nprint(check_kmedians_zero_signs())"
    assert run_child(code, timeout=300, env={"DOVARURI_NUM_THREADS": threads}).stdout.strip() == "[]"


def test_bounded_kgeometric_equals_plain_on_parallel_path():
    X = blobs(n=3000, d=4, seed=3)
    params = P(3, 20, 0.0, init=fixed(X, [0, 1, 2]))
    plain = vn.kgeometric_f64(X, params, 3)
    bounded = vn.kgeometric_sh_f64(X, params, 3)
    np.testing.assert_array_equal(plain[1], bounded[1])
    np.testing.assert_allclose(plain[0], bounded[0], rtol=1e-12)
    assert plain[2] == bounded[2]
    want = ref.kgeometric(X, fixed(X, [0, 1, 2]), 20, 0.0, 3)
    check(plain[:4], want, exact=True)


def test_strided_data_reads_like_contiguous():
    X = blobs(n=40, d=4)
    F = np.asfortranarray(X)
    S = np.ascontiguousarray(np.hstack([X, X])[:, ::2])
    C = fixed(X, [0, 1, 2])
    for name, extra in [("kmedians", ()), ("tkmeans", (0.1,)), ("kharmonic", (3.0,)),
                        ("kgmedians", (1.0, 0.5)), ("kgeometric", (2,)), ("kgeometric_sh", (2,))]:
        f = getattr(vn, f"{name}_f64")
        base = f(X, P(3, 20, init=C), *extra)
        for other in (F, np.hstack([X, X])[:, :4]):
            out = f(other, P(3, 20, init=C), *extra)
            np.testing.assert_array_equal(out[0], base[0])
            np.testing.assert_array_equal(out[1], base[1])
    del S


# ---------------------------------------------------------------------------
# Worked examples


def test_kmedians_upper_median_and_euclidean_inertia():
    X = np.array([[1.0], [2.0], [3.0], [4.0]])
    C, lab, it, inertia, _ = vn.kmedians_f64(X, P(1, 2, 0.0, init=np.array([[0.0]])))
    assert C[0, 0] == 3.0 and it == 2
    out = vn.kmedians_f64(np.zeros((1, 2)), P(1, 1, init=np.array([[3.0, 4.0]])))
    assert out[3] == 5.0 and out[2] == 1


@pytest.mark.parametrize(
    "suffix, alpha, kept",
    [("f32", 0.1, 9), ("f64", 0.1, 9), ("f64", 0.0, 10), ("f64", -2.0, 10), ("f64", 1, 9),
     ("f64", 2.5, 8), ("f32", 1e9, 0), ("f64", float("inf"), 0), ("f64", float("nan"), 0)],
)
def test_tkmeans_keep_count(suffix, alpha, kept):
    # Ten points on a line, one centre: after one pass the centre is the mean
    # of the kept (nearest) points, so it tells how many were kept.
    dtype = np.float32 if suffix == "f32" else np.float64
    X = np.arange(10, dtype=dtype).reshape(-1, 1) ** 2
    C, lab, it, inertia, _ = getattr(vn, f"tkmeans_{suffix}")(X, P(1, 1, init=np.zeros((1, 1), dtype)), alpha)
    mean = X[:kept, 0].mean() if kept else 0.0
    assert C[0, 0] == pytest.approx(mean, rel=1e-6)
    assert it == 1 and inertia == pytest.approx(float(np.sum(X[:, 0].astype(np.float64) ** 2)), rel=1e-6)


def test_tkmeans_nan_row_is_trimmed_first():
    X = blobs(n=20)
    X[4] = np.nan
    C, lab, *_ = vn.tkmeans_f64(X, P(2, 10, init=fixed(X, [0, 1])), 1)
    assert np.isfinite(C).all()


def test_kharmonic_edges():
    X = blobs(n=10)
    C, lab, it, inertia, _ = vn.kharmonic_f64(X, P(3, 0, init=fixed(X, [0, 1, 2])), 3.0)
    assert it == 0 and inertia == float("inf") and (lab == 0).all()
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        vn.kharmonic_f32(X.astype(np.float32), P(3), 1e-50)
    vn.kharmonic_f64(X, P(3, 5), 1e-50)
    empty = vn.kharmonic_f64(np.zeros((0, 3)), P(2, 10, 1e-3, init=X[:2].copy()), 2.0)
    assert empty[2] == 2 and empty[3] == 0.0 and (empty[0] == 0).all()


def test_fuzzy_edges():
    X = blobs(n=30)
    C, U, lab, it, obj = vn.fuzzy_lloyd_f64(X, P(1, 10), 2.0)
    assert it == 1 and (U == 1).all() and (lab == 0).all()
    np.testing.assert_allclose(C[0], X.mean(axis=0))
    assert obj == pytest.approx(float(((X - X.mean(axis=0)) ** 2).sum()))
    C, U, lab, it, obj = vn.fuzzy_lloyd_f64(np.zeros((5, 0)), P(3, 10, init="first"), 2.0)
    assert (lab == 2).all() and (U[:, 2] == 1).all()
    for m in (1.0, 0.5, float("nan")):
        with pytest.raises(RuntimeError, match="worker thread panicked") as info:
            vn.fuzzy_lloyd_f64(X, P(2), m)
        assert any(note.startswith(f"m = {m!r} must be above 1.0") for note in info.value.__notes__)
    # An infinite exponent: every membership 1/k.
    assert (vn.fuzzy_lloyd_f64(X, P(3, 5, init="first"), float("inf"))[1] == 1 / 3).all()
    with pytest.raises(ValueError):
        vn.fuzzy_lloyd_f64(X, P(0, init="first"), 2.0)


def test_kgeometric_edges():
    X = np.array([[3.0, 4.0]])
    out = vn.kgeometric_f64(X, P(1, 1, init=np.zeros((1, 2))), 5)
    assert out[3] == 5.0 and out[2] == 1
    X = blobs(n=30)
    for name in ("kgeometric", "kgeometric_sh"):
        f = getattr(vn, f"{name}_f64")
        C, lab, it, _, _ = f(X, P(3, 10, 0.0, init=fixed(X, [0, 1, 2])), 0)
        assert it == 2 and (C == fixed(X, [0, 1, 2])).all()
        empty = f(np.zeros((0, 2)), P(2, 5, init=np.ones((2, 2))), 3)
        assert empty[1].shape == (0,) and empty[3] == 0.0 and empty[2] == 2
    # An empty cluster moves to the origin in the plain form, keeps its
    # centre in the bounded form.
    X = np.array([[10.0, 10.0], [11.0, 10.0]])
    init = np.array([[10.0, 10.0], [50.0, 50.0]])
    assert (vn.kgeometric_f64(X, P(2, 2, init=init), 1)[0][1] == 0).all()
    assert (vn.kgeometric_sh_f64(X, P(2, 2, init=init), 1)[0][1] == 50).all()


def test_kgmedians_gamma_zero_keeps_centres():
    X = blobs(n=20)
    C0 = fixed(X, [0, 1, 2])
    C, lab, it, inertia, _ = vn.kgmedians_f64(X, P(3, 10, 1e-3, init=C0), 0.0, 0.5)
    assert it == 1 and (C == C0).all()
    # An alpha that is not a number makes no step either.
    C, lab, it, inertia, _ = vn.kgmedians_f64(X, P(3, 10, 1e-3, init=C0), 1.0, float("nan"))
    assert (C == C0).all()


# ---------------------------------------------------------------------------
# Degenerate inputs: defined outcomes, never a crash or a hang

ALL = [("kmedians", ()), ("tkmeans", (0.1,)), ("kharmonic", (2.0,)), ("kgmedians", (1.0, 0.5)),
       ("kgeometric", (2,)), ("kgeometric_sh", (2,)), ("fuzzy_lloyd", (2.0,))]


@pytest.mark.parametrize("name, extra", ALL)
@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_degenerate_inputs(name, extra, suffix):
    dtype = np.float32 if suffix == "f32" else np.float64
    f = getattr(vn, f"{name}_{suffix}")
    X = blobs(n=12, dtype=dtype)
    # k = 0: a defined failure.
    with pytest.raises((RuntimeError, ValueError)):
        f(X, P(0, 5, init="first"), *extra)
    # k > n with random rows: the initialisation fails.
    with pytest.raises(RuntimeError):
        f(X, P(20, 5), *extra)
    # Duplicate points with k-means++: more clusters than distinct rows.
    D = np.repeat(X[:2], 10, axis=0)
    out = f(D, P(4, 10, seed=1, init="kmeans++"), *extra)
    assert len(out[0]) == 4
    # d = 0 runs to an end.
    f(np.zeros((6, 0), dtype), P(2, 5, init="first"), *extra)


def test_nan_rows_end_in_time():
    # A NaN row must not keep an inner loop (a median or a weighted mean that
    # never settles) from ending: every variant runs in a child process under
    # a time limit, and ends or fails with the worker's exception.
    run_child("""
        import numpy as np
        from test_kmeans_variants import ALL, P, blobs, vn
        for name, extra in ALL:
            for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
                N = blobs(n=12, dtype=dtype)
                N[3, 1] = np.nan
                try:
                    getattr(vn, f"{name}_{suffix}")(N, P(3, 5, init="first"), *extra)
                except RuntimeError as e:
                    assert str(e) == "worker thread panicked", (name, suffix, e)
    """, timeout=120)


@pytest.mark.parametrize(
    "call, exc, fragment",
    [
        (lambda: vn.tkmeans_f64(np.zeros((3, 2)), P(1), "0.1"), TypeError, "alpha"),
        (lambda: vn.kharmonic_f64(np.zeros((3, 2)), P(1), None), TypeError, "p"),
        (lambda: vn.kgmedians_f32(np.zeros((3, 2), np.float32), P(1), [], 1.0), TypeError, "gamma"),
        (lambda: vn.kgeometric_f64(np.zeros((3, 2)), P(1), 1.5), TypeError, "steps"),
        (lambda: vn.kgeometric_f64(np.zeros((3, 2)), P(1), -1), OverflowError, ""),
        (lambda: vn.fuzzy_lloyd_f64(np.zeros((3, 2), np.float32), P(1), 2.0), TypeError, "data"),
        (lambda: vn.tkmeans_f64(np.zeros((3, 2)), P(1, init="bogus"), "x"), TypeError, "alpha"),
        (lambda: vn.tkmeans_f64(np.zeros((3, 2)), P(1, init="bogus"), 0.1), ValueError, ""),
        # Numbers that would make every centre NaN: refused before any work.
        (lambda: vn.kharmonic_f64(np.zeros((3, 2)), P(1), float("inf")), ValueError, "p must be finite; got inf"),
        (lambda: vn.kharmonic_f32(np.zeros((3, 2), np.float32), P(1), 1e39), ValueError, "p must be finite"),
        (lambda: vn.kgmedians_f64(np.zeros((3, 2)), P(1), float("nan"), 0.5), ValueError,
         "gamma must be a finite number; got nan"),
        (lambda: vn.kgmedians_f32(np.zeros((3, 2), np.float32), P(1), -float("inf"), 0.5), ValueError, "gamma"),
    ],
)
def test_argument_errors(call, exc, fragment):
    with pytest.raises(exc) as info:
        call()
    assert fragment in str(info.value)


def test_keyword_arguments_and_params_released():
    X = blobs(n=20, dtype=np.float32)
    p = P(2, 5, init="first")
    a = vn.kgmedians_f32(X, p, 1.0, 0.5)
    b = vn.kgmedians_f32(data=X, params=p, alpha=0.5, gamma=1.0)
    np.testing.assert_array_equal(a[0], b[0])
    with pytest.raises(TypeError):
        vn.tkmeans_f32(X, p, "x")
    p.k = 3


@pytest.mark.parametrize("name", ["kgeometric_f64", "kgeometric_f32", "kgeometric_sh_f64", "kgeometric_sh_f32"])
def test_huge_step_count_ends(name):
    # The Weiszfeld steps end in a cycle of estimates; the steps beyond it
    # are not run one by one.
    run_child(f"""
        import numpy as np
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).normal(size=(2000, 4)).astype(np.{name[-3:].replace("f", "float")})
        centres, labels, n_iter, _, _ = vn.{name}(x, vn.KMeansParams(3, max_iter=5, seed=1), 2**62)
        assert np.isfinite(centres).all() and n_iter <= 5
    """, timeout=60)


