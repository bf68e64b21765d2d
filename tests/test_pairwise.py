"""Pairwise distances: agreement with SciPy, bit-exact lane order, layouts,
shapes and errors."""

import os

import numpy as np
import pytest
from scipy.spatial.distance import cdist, pdist
from data import layouts
from support import run_child

from dovaruri import _vornal as vn

DTYPES = [np.float32, np.float64]


def square(x, dist):
    f = vn._compute_pairwise_distances_f32 if x.dtype == np.float32 else vn._compute_pairwise_distances_f64
    return f(x, dist)


def condensed(x, dist):
    f = (vn._compute_pairwise_distances_condensed_f32 if x.dtype == np.float32
         else vn._compute_pairwise_distances_condensed_f64)
    return f(x, dist)


def data(n=37, d=13, dtype=np.float64, seed=0, positive=False):
    rng = np.random.default_rng(seed)
    x = rng.random((n, d)) + 0.1 if positive else rng.normal(size=(n, d))
    return x.astype(dtype)


# (our name, scipy metric, data needs positive entries)
SCIPY_SHARED = [
    ("euclidean", "euclidean", False),
    ("sqeuclidean", "sqeuclidean", False),
    ("manhattan", "cityblock", False),
    ("chebyshev", "chebyshev", False),
    ("canberra", "canberra", False),
    ("braycurtis", "braycurtis", True),
    ("cosine", "cosine", False),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ours, theirs, positive", SCIPY_SHARED)
def test_agrees_with_scipy(ours, theirs, positive, dtype):
    x = data(dtype=dtype, positive=positive)
    ref = cdist(x.astype(np.float64), x.astype(np.float64), theirs)
    rtol, atol = (1e-12, 1e-12) if dtype == np.float64 else (2e-5, 2e-5)
    got = square(x, ours)
    assert got.dtype == dtype and got.shape == (len(x), len(x))
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=atol)
    cond = condensed(x, ours)
    rows, cols = np.tril_indices(len(x), -1)
    np.testing.assert_allclose(cond, ref[rows, cols], rtol=rtol, atol=atol)
    # SciPy's condensed form is the upper triangle, row by row.
    np.testing.assert_allclose(pdist(x.astype(np.float64), theirs), got[np.triu_indices(len(x), 1)],
                               rtol=rtol, atol=atol)


def formulas(a, b):
    """NumPy statements of the remaining kernels, for rows a (n×d) and b (m×d)."""
    A, B = a[:, None, :].astype(np.float64), b[None, :, :].astype(np.float64)
    s = A + B
    with np.errstate(divide="ignore", invalid="ignore"):
        c = np.abs(A) + np.abs(B)
        t = np.where(c == 0, 0, np.abs(A - B) / c)
        m = s * 0.5
        js = np.where((A > 0) & (m > 0), A * np.log(A / m), 0) + np.where((B > 0) & (m > 0), B * np.log(B / m), 0)
        je = np.where((A > 0) & (B > 0), A * np.log(A / B) + B * np.log(B / A), 0)
        chi2 = np.where(s != 0, (A - B) ** 2 / s, 0).sum(-1)
        # A NaN entry yields the other one (both NaN: NaN).
        lo, hi = np.fmin(A, B).sum(-1), np.fmax(A, B).sum(-1)
        dot, na, nb = (A * B).sum(-1), (A * A).sum(-1), (B * B).sum(-1)
        norm = np.sqrt(na) * np.sqrt(nb)
        sim = np.clip(np.where(norm == 0, 1, dot / norm), -1, 1)
    return {
        "clark": np.sqrt((t**2).sum(-1)),
        # NaN and negative entries count as 0.
        "hellinger": np.sqrt(0.5 * ((np.sqrt(np.fmax(A, 0)) - np.sqrt(np.fmax(B, 0))) ** 2).sum(-1)),
        "chi_squared": chi2,
        "chi": np.sqrt(chi2),
        "jensen_shannon": 0.5 * js.sum(-1),
        "jeffrey": je.sum(-1),
        "histogram_intersection": np.where(hi == 0, 0, 1 - lo / hi),
        "arccosine": np.arccos(sim),
    }


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", ["clark", "hellinger", "chi_squared", "chi", "jensen_shannon", "jeffrey",
                                  "histogram_intersection", "arccosine"])
def test_other_kernels_match_their_formulas(name, dtype):
    x = data(n=15, d=9, dtype=dtype, positive=True)
    ref = formulas(x, x)[name]
    rtol = 1e-10 if dtype == np.float64 else 1e-4
    got = square(x, name)
    if name == "arccosine":
        # acos is steep at 1: a rounding of the similarity on the diagonal
        # shows as about sqrt(eps).
        off = ~np.eye(len(x), dtype=bool)
        got, ref = got[off], ref[off]
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol)


def lanes(a, b, term):
    """The eight-lane sum of term(a_i, b_i), in the dtype of a."""
    t = term(a, b)
    n = len(t)
    full = n - n % 8
    acc = [t.dtype.type(0)] * 8
    for i in range(full):
        acc[i % 8] = acc[i % 8] + t[i]
    total = acc[0]
    for k in range(1, 8):
        total = total + acc[k]
    for i in range(full, n):
        total = total + t[i]
    return total


EIGHT_LANE = {
    "sqeuclidean": (lambda a, b: (a - b) * (a - b), lambda s: s),
    "euclidean": (lambda a, b: (a - b) * (a - b), np.sqrt),
    "manhattan": (lambda a, b: np.abs(a - b), lambda s: s),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", list(EIGHT_LANE))
@pytest.mark.parametrize("d", [1, 7, 8, 9, 23, 64])
def test_eight_lane_order_bit_for_bit(name, d, dtype):
    x = data(n=9, d=d, dtype=dtype, seed=d)
    term, finish = EIGHT_LANE[name]
    got = square(x, name)
    cond = condensed(x, name)
    for i in range(len(x)):
        for j in range(len(x)):
            lo, hi = min(i, j), max(i, j)
            want = finish(lanes(x[lo], x[hi], term))
            assert got[i, j].tobytes() == np.asarray(want, dtype=dtype).tobytes()
            if i > j:
                want_c = finish(lanes(x[i], x[j], term))
                assert cond[i * (i - 1) // 2 + j].tobytes() == np.asarray(want_c, dtype=dtype).tobytes()


def test_lane_order_example():
    a = np.zeros(16)
    b = np.zeros(16)
    b[0] = b[8] = 1.5 * 2.0**-27
    b[1] = 1.0
    x = np.stack([a, b])
    assert square(x, "sqeuclidean")[0, 1] == 1 + 2.0**-52


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", ["euclidean", "cosine", "jensen_shannon"])
def test_any_layout_gives_the_same_bits(name, dtype):
    x = data(n=21, d=11, dtype=dtype, positive=True)
    want_sq, want_cond = square(x, name), condensed(x, name)
    for label, view in layouts(x).items():
        assert np.array_equal(square(view, name), want_sq), label
        assert np.array_equal(condensed(view, name), want_cond), label


@pytest.mark.parametrize("dtype", DTYPES)
def test_small_shapes(dtype):
    for n, d in [(0, 3), (1, 3), (2, 3), (4, 0), (0, 0)]:
        x = data(n=n, d=d, dtype=dtype) if n and d else np.zeros((n, d), dtype=dtype)
        sq = square(x, "euclidean")
        cond = condensed(x, "euclidean")
        assert sq.shape == (n, n) and sq.dtype == dtype
        assert cond.shape == (n * (n - 1) // 2,) and cond.dtype == dtype
        if d == 0:
            assert not sq.any() and not cond.any()
    x = data(n=4, d=3, dtype=dtype)
    cond = condensed(x, "euclidean")
    full = square(x, "euclidean")
    assert [cond[k] for k in range(6)] == [full[1, 0], full[2, 0], full[2, 1], full[3, 0], full[3, 1], full[3, 2]]
    assert sq.flags.writeable and sq.flags.c_contiguous


def test_diagonal_is_computed():
    x = np.array([[1.0, 1.0], [0.5, 2.0]])
    assert square(x, "cosine")[0, 0] == 2.0**-52


def test_condensed_argument_order_for_asymmetric_kernel():
    x = data(n=6, d=5, positive=True)
    sq = square(x, "jensen_shannon")
    cond = condensed(x, "jensen_shannon")
    k = 0
    for i in range(1, 6):
        for j in range(i):
            np.testing.assert_allclose(cond[k], sq[j, i], rtol=1e-12)
            k += 1


@pytest.mark.parametrize(
    "name, ok",
    [("Euclidean", True), ("EUCLIDEAN", True), ("L2", True), ("cityblock", True), ("chi2", True),
     ("bray_curtis", True), (" euclidean", False), ("Foo", False), ("precomputed", False)],
)
def test_distance_names(name, ok):
    x = data(n=3, d=2)
    if ok:
        square(x, name)
        return
    with pytest.raises(ValueError) as info:
        square(x, name)
    assert str(info.value) == (
        f"unknown distance '{name.lower()}', valid options are: euclidean, sqeuclidean, manhattan, chebyshev, "
        "cosine, arccosine, canberra, braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, "
        "histogram_intersection"
    )


def non_finite(dtype, positive):
    """Rows and cells of NaN, +inf and -inf, in the first lanes, past them and
    in the tail: rows of NaN; one NaN cell; one infinite cell (+inf apart
    from finite rows, NaN from a row with the same infinity in that column);
    rows of +inf and of -inf; both infinities in one row; NaN and +inf in one row."""
    x = data(n=37, d=13, dtype=np.float64, seed=5, positive=positive)
    x[[1, 30]] = np.nan
    x[2, 3] = np.nan
    x[3, 0] = x[7, 0] = np.inf
    x[4, 1] = -np.inf
    x[5] = np.inf
    x[6] = -np.inf
    x[8, 2], x[8, 5] = np.inf, -np.inf
    x[9, 4], x[9, 6] = np.nan, np.inf
    x[20, 12] = np.nan
    x[21, 9] = np.inf
    x[22, 10] = -np.inf
    return x.astype(dtype)


# The kernels that pass over a NaN cell (a NaN entry counts as 0, yields the
# other entry, or drops its term); every other kernel gives NaN for a pair
# with a NaN cell.
SKIPS_NAN = {"chebyshev", "hellinger", "histogram_intersection", "jeffrey", "jensen_shannon"}
OTHER_KERNELS = ["clark", "hellinger", "chi_squared", "chi", "jensen_shannon", "jeffrey", "histogram_intersection",
                 "arccosine"]


@pytest.mark.parametrize("positive", [True, False], ids=["positive", "signed"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", [ours for ours, _, _ in SCIPY_SHARED] + OTHER_KERNELS)
def test_nan_and_inf_give_the_reference_values(name, dtype, positive):
    # SciPy's cdist where SciPy has the kernel, the NumPy statement of the
    # kernel elsewhere; both in float64 on the same values. NaN and the
    # infinities stand exactly where the reference has them; numbers agree
    # to a tolerance, as the eight-lane and blocked sums add in another
    # order (float32 also rounds every step to float32).
    x = non_finite(dtype, positive)
    x64 = x.astype(np.float64)
    with np.errstate(all="ignore"):
        theirs = {ours: theirs for ours, theirs, _ in SCIPY_SHARED}
        ref = cdist(x64, x64, theirs[name]) if name in theirs else formulas(x64, x64)[name]
    tol = 1e-10 if dtype == np.float64 else 1e-4
    got = square(x, name)
    if name == "arccosine":
        # acos is steep at 1: a rounding of the similarity on the diagonal
        # shows as about sqrt(eps).
        np.fill_diagonal(ref, np.nan)
        np.fill_diagonal(got, np.nan)
    np.testing.assert_allclose(got, ref, rtol=tol, atol=tol, equal_nan=True)
    if name not in SKIPS_NAN:
        with_nan = np.isnan(x).any(axis=1)
        assert np.isnan(got[with_nan]).all() and np.isnan(got[:, with_nan]).all()
    rows, cols = np.tril_indices(len(x), -1)
    cond = condensed(x, name)
    np.testing.assert_allclose(cond, ref[rows, cols], rtol=tol, atol=tol, equal_nan=True)
    if name != "jensen_shannon":
        # The same bits as the square form. Jensen-Shannon's sum depends on
        # the order of its two arguments, and its condensed entries differ
        # from the square's in the last bit (on finite data too).
        np.testing.assert_array_equal(cond, square(x, name)[rows, cols])


@pytest.mark.parametrize("n, square_text, condensed_text", [
    # n * n overflows: the text names the factors of the request.
    (2**40, "1099511627776 x 1099511627776 x 8 bytes", "549755813888 x 1099511627775 x 8 bytes"),
    # Representable, but beyond the memory the process may hold: refused
    # before any allocation.
    (2**24, "2251799813685248 bytes", "1125899839733760 bytes"),
])
def test_huge_row_count_raises_memory_error(n, square_text, condensed_text):
    # A (n, 0) array costs nothing to hold, but n*n results cannot be held.
    x = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(n, 0), strides=(8, 8))
    for call, text, name in [(square, square_text, "_compute_pairwise_distances_f64"),
                             (condensed, condensed_text, "_compute_pairwise_distances_condensed_f64")]:
        with pytest.raises(MemoryError) as info:
            call(x, "euclidean")
        assert str(info.value) == f"cannot allocate {text}"
        # The bound, the call that asked and what for, and what to do.
        notes = getattr(info.value, "__notes__", [])
        assert len(notes) == 3 and notes[2].startswith("to go on: ")
        assert sorted(note.split(" ")[0] for note in notes[:2]) == ["asked", "this"]
        assert f"asked for by {name}() for its working data and its result" in " ".join(notes)


def test_result_independent_of_pool_size():
    import subprocess, sys, os
    code = (
        "import numpy as np; from dovaruri import _vornal as v;"
        "x = np.random.default_rng(3).normal(size=(60, 17));"
        "import sys; sys.stdout.buffer.write(v._compute_pairwise_distances_condensed_f64(x, 'cosine').tobytes())"
    )
    outs = []
    for threads in ["1", "3"]:
        env = dict(os.environ, DOVARURI_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, check=True).stdout)
    assert outs[0] == outs[1]


# Every accepted kernel, by its own name.
DISTANCES = ["euclidean", "sqeuclidean", "manhattan", "chebyshev", "cosine", "arccosine", "canberra", "braycurtis",
             "hellinger", "clark", "chi", "chi_squared", "jensen_shannon", "jeffrey", "histogram_intersection"]

# The blocked forms: 16-byte lanes, 32-byte registers for the Euclidean and
# cosine kernels where the processor has AVX2 ("wide"), and the default (64-byte
# registers where it has AVX-512). "rows" is the reference.
BLOCKED_FORMS = ["lanes", "wide", ""]


def form_cases():
    """(label, data) in float64: shapes that end blocks of pairs and lane
    groups mid-way (one to four panels of eight rows left in a tile), under random values, ties, duplicated rows, zeros, NaN and
    ±inf (positive versions too, where the logarithm kernels have terms)."""
    rng = np.random.default_rng(11)
    for n, d in [(1, 1), (2, 1), (7, 3), (20, 3), (65, 1), (70, 8), (77, 9), (84, 17), (130, 65)]:
        x = rng.normal(size=(n, d))
        tied = rng.integers(-2, 3, size=(n, d)).astype(float)
        dup = x.copy()
        dup[n // 2:] = x[: n - n // 2]
        odd = np.abs(x)
        odd[::5, 0] = np.nan
        odd[1::7, -1] = np.inf
        odd[2::9, 0] = -np.inf
        odd[3::4] = 0.0
        for label, data in [("random", x), ("positive", np.abs(x) + 0.1), ("tied", tied), ("duplicated", dup),
                            ("nonfinite", odd), ("nonfinite signed", odd * np.where(x < 0, -1, 1))]:
            yield f"{label} {n}x{d}", data


def same_values(a, b):
    """Equal bit for bit, except that any NaN matches any NaN: where NaNs of
    both signs meet in an addition, which one is kept follows the operand
    order the compiler picked."""
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    na, nb = np.isnan(a), np.isnan(b)
    return np.array_equal(na, nb) and a[~na].tobytes() == b[~nb].tobytes()


def form_mismatches():
    """Cases in which a blocked form differs from the row-by-row reference
    (set through DOVARURI_PAIRWISE_FORM, read at each call)."""
    bad = []
    saved = os.environ.get("DOVARURI_PAIRWISE_FORM")
    try:
        for label, data in form_cases():
            for dtype in DTYPES:
                x = data.astype(dtype)
                for name in DISTANCES:
                    for form in (square, condensed):
                        os.environ["DOVARURI_PAIRWISE_FORM"] = "rows"
                        want = form(x, name)
                        for blocked in BLOCKED_FORMS:
                            os.environ["DOVARURI_PAIRWISE_FORM"] = blocked
                            if not same_values(form(x, name), want):
                                bad.append(f"{form.__name__} {name} {np.dtype(dtype).name} {label} form={blocked!r}")
    finally:
        if saved is None:
            os.environ.pop("DOVARURI_PAIRWISE_FORM", None)
        else:
            os.environ["DOVARURI_PAIRWISE_FORM"] = saved
    return bad


def test_blocked_forms_equal_the_row_by_row_form():
    assert form_mismatches() == []


@pytest.mark.parametrize("threads", ["1", "2", "3"])
def test_blocked_forms_equal_the_row_by_row_form_at_pool_size(threads):
    proc = run_child("""
        from test_pairwise import form_mismatches
        print(form_mismatches())
    """, timeout=300, env={"DOVARURI_NUM_THREADS": threads})
    assert proc.stdout.strip() == "[]"


def test_rows_past_a_block_mirror_into_their_columns():
    # 130 rows: tiles of the square end mid-way; every cell (i, j) holds the
    # distance with the smaller index first, checked against the kernel's
    # plain formula.
    x = data(n=130, d=5)
    got = square(x, "manhattan")
    want = np.abs(x[:, None, :] - x[None, :, :]).sum(-1)
    np.testing.assert_allclose(got, want, rtol=1e-13)
    assert np.array_equal(got, got.T)


