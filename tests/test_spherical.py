"""Spherical k-means on dense arrays and CSR matrices."""

import math
import types

import numpy as np
import pytest
import scipy.sparse as sp

from dovaruri import _vornal as v
from data import spherical_blobs as blobs

BOUND_FORMS = ["elkan", "simp_elkan", "hamerly", "simp_hamerly"]
ALL_FORMS = ["lloyd"] + BOUND_FORMS


def internal_failure(call):
    """Asserts that the call fails an internal assertion (a BaseException
    that is not an Exception)."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure" and not isinstance(info.value, Exception)


def fn(algo, dtype, sparse=False):
    suffix = "f32" if dtype == np.float32 else "f64"
    return getattr(v, f"spherical_{algo}{'_sparse' if sparse else ''}_{suffix}")


def numpy_lloyd(x, centres, max_iter):
    """Spherical Lloyd with tol = 0: assign by dot product (current label kept
    on ties), move every non-empty centre to its normalised mean."""
    c = centres / np.linalg.norm(centres, axis=1, keepdims=True)
    labels = np.argmax(x @ c.T, axis=1)
    it = 1
    while it < max_iter:
        for j in range(len(c)):
            members = x[labels == j]
            if len(members):
                mean = members.mean(axis=0)
                c[j] = mean / np.linalg.norm(mean)
        it += 1
        new = np.argmax(x @ c.T, axis=1)
        moved = (new != labels).sum()
        labels = new
        if moved == 0:
            break
    return c, labels, it, -(x @ c.T)[np.arange(len(x)), labels].sum()


def test_lloyd_matches_numpy_restatement():
    x = blobs(600, 7, 5, 1, unit=False)
    init = x[[3, 100, 200, 300, 400]].copy()
    c, labels, it, inertia = numpy_lloyd(x, init, 100)
    got = v.spherical_lloyd_f64(x, v.KMeansParams(5, max_iter=100, tol=0.0, init=init))
    np.testing.assert_array_equal(got[1], labels)
    assert got[2] == it
    np.testing.assert_allclose(got[0], c, rtol=1e-9, atol=1e-12)
    assert got[3] == pytest.approx(inertia, rel=1e-9)
    assert got[4] is None


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("unit", [True, False])
@pytest.mark.parametrize("algo", BOUND_FORMS)
@pytest.mark.parametrize("shape", [(1500, 12, 9), (800, 3, 20), (400, 40, 4)])
def test_bound_forms_follow_lloyd(dtype, unit, algo, shape):
    n, d, k = shape
    x = blobs(n, d, k, seed=n + d, unit=unit, dtype=dtype)
    p = v.KMeansParams(k, max_iter=200, tol=0.0, seed=11)
    ref = fn("lloyd", dtype)(x, p)
    got = fn(algo, dtype)(x, p)
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[2] == ref[2]
    np.testing.assert_array_equal(got[0], ref[0])
    assert got[3] is None and got[4] is None


@pytest.mark.parametrize("algo", BOUND_FORMS)
def test_bound_forms_with_centres_flipping_over(algo):
    # Centres that start opposite to their members turn by more than 90
    # degrees in the first update: negative movement cosines and similarities.
    rng = np.random.default_rng(5)
    x = np.vstack([rng.normal(size=(200, 4)) + 6 * e for e in np.eye(4)]) * rng.uniform(0.5, 3, (800, 1))
    init = -np.eye(4) + 0.1
    p = v.KMeansParams(4, max_iter=100, tol=0.0, init=init)
    ref = v.spherical_lloyd_f64(x, p)
    got = fn(algo, np.float64)(x, p)
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[2] == ref[2]


def on_circle(a):
    return [math.cos(a), math.sin(a)]


@pytest.mark.parametrize("dtype,turn", [(np.float32, 1e-4), (np.float64, 1e-9), (np.float64, 1e-12)])
@pytest.mark.parametrize("algo", BOUND_FORMS)
def test_bound_forms_see_small_centre_turns(algo, dtype, turn):
    # Centre 0 turns by about turn / 2 in the first update: a turn whose
    # cosine rounds to 1, yet it moves the first point over to centre 1.
    t = (2 - turn) / 4
    x = np.array([on_circle(t), on_circle(-t), on_circle(1 - turn)], dtype)
    p = v.KMeansParams(2, max_iter=10, tol=0.0, init=np.array([on_circle(0), on_circle(1)], dtype))
    ref = fn("lloyd", dtype)(x, p)
    assert ref[1].tolist() == [1, 0, 1]
    got = fn(algo, dtype)(x, p)
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[2] == ref[2]


@pytest.mark.parametrize("dtype,scale", [(np.float32, 1e-25), (np.float64, 1e-160), (np.float32, 1e25),
                                         (np.float64, 1e160)])
@pytest.mark.parametrize("k", [2, 3])
@pytest.mark.parametrize("algo", BOUND_FORMS)
def test_bound_forms_on_rows_whose_squared_length_leaves_the_range(algo, k, dtype, scale):
    x = np.array([[1, 0], [0, 1], [0.5, 0.2], [0.2, 0.5], [0.05 * scale, scale]], dtype)
    init = np.array([[1, 0], [0, 1]] if k == 2 else [[1, 0], [0.6, 0.8], [0, 1]], dtype)
    p = v.KMeansParams(k, max_iter=10, tol=0.0, init=init)
    ref = fn("lloyd", dtype)(x, p)
    assert scale > 1 or ref[1][-1] == k - 1
    got = fn(algo, dtype)(x, p)
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[2] == ref[2]


def random_run_data(seed, dtype, scales):
    rng = np.random.default_rng(seed)
    if scales == "diffuse":
        # No clusters: long runs whose last centre updates are small turns.
        n, d, k = int(rng.integers(1000, 3000)), int(rng.integers(2, 6)), int(rng.integers(3, 10))
        return rng.normal(size=(n, d)).astype(dtype), k
    n, d, k = int(rng.integers(12, 300)), int(rng.integers(1, 40)), int(rng.integers(1, 12))
    dirs = rng.normal(size=(k, d))
    x = dirs[rng.integers(0, k, n)] + rng.uniform(0.1, 2) * rng.normal(size=(n, d))
    if scales == "unit":
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    elif scales == "wide":
        x *= 10.0 ** rng.uniform(-3, 3, size=(n, 1))
    elif scales == "some tiny":
        x[rng.random(n) < 0.2] *= 1e-25 if dtype == np.float32 else 1e-160
    return x.astype(dtype), k


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("scales", ["plain", "unit", "wide", "some tiny", "diffuse"])
def test_bound_forms_follow_lloyd_on_random_runs(dtype, scales):
    # 30 runs per case, every bound form dense and every third run sparse.
    for seed in range(30):
        x, k = random_run_data(seed, dtype, scales)
        p = v.KMeansParams(k, max_iter=500, tol=0.0, seed=seed)
        ref = fn("lloyd", dtype)(x, p)
        for algo in BOUND_FORMS:
            for sparse in [False, True] if seed % 3 == 0 else [False]:
                got = fn(algo, dtype, sparse)(sp.csr_matrix(x) if sparse else x, p)
                assert np.array_equal(got[1], ref[1]) and got[2] == ref[2], (seed, algo, sparse)


def eight_lane_dots(x, c):
    """Every row's dot product with every centre, summed exactly as the
    module sums them: eight lanes over the whole blocks of eight, the lanes
    added left to right, then the remaining products in order."""
    d = x.shape[1]
    out = np.empty((len(x), len(c)), x.dtype)
    for j, cj in enumerate(c):
        lanes = np.zeros((len(x), 8), x.dtype)
        for b in range(d // 8):
            lanes += x[:, 8 * b:8 * b + 8] * cj[8 * b:8 * b + 8]
        total = lanes[:, 0].copy()
        for lane in range(1, 8):
            total += lanes[:, lane]
        for t in range(8 * (d // 8), d):
            total += x[:, t] * cj[t]
        out[:, j] = total
    return out


@pytest.mark.parametrize("dtype,spread", [(np.float32, 1e-7), (np.float64, 1e-16), (np.float64, 0.0)])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_near_ties_are_decided_by_the_exact_similarities(algo, dtype, spread):
    # Rows halfway between two centres, off by a few roundings (or exactly
    # halfway): the first assignment must be the exact eight-lane argmax, the
    # lower index on exact ties.
    rng = np.random.default_rng(3)
    d = 21
    c = rng.normal(size=(3, d))
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    c = c.astype(dtype)
    mid = (c[0].astype(np.float64) + c[1]) / 2
    x = (mid + spread * rng.normal(size=(500, 1)) * (c[0].astype(np.float64) - c[1])).astype(dtype)
    # Normalising the fixed centres again leaves them as they are.
    init = c / np.sqrt(eight_lane_dots(c, c).diagonal())[:, None].astype(dtype)
    out = fn(algo, dtype)(x, v.KMeansParams(3, max_iter=1, init=init))
    sims = eight_lane_dots(x, out[0])
    np.testing.assert_array_equal(out[1], np.argmax(sims, axis=1))
    assert len(set(out[1])) == (1 if spread == 0.0 else 2)


@pytest.mark.parametrize("algo", ALL_FORMS)
def test_tolerance_stops_on_the_same_iteration(algo):
    x = blobs(1000, 6, 6, 3, unit=False)
    p = v.KMeansParams(6, max_iter=100, tol=1e-3, seed=2)
    assert fn(algo, np.float64)(x, p)[2] == v.spherical_lloyd_f64(x, p)[2]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("algo", ALL_FORMS)
@pytest.mark.parametrize("init", ["random", "first", "kmeans++", "kgeometric++"])
def test_sparse_equals_dense(dtype, algo, init):
    rng = np.random.default_rng(9)
    dense = rng.normal(size=(300, 25)) * (rng.random((300, 25)) < 0.3)
    dense[7] = 0.0
    s = sp.csr_matrix(dense.astype(dtype))
    p = v.KMeansParams(5, max_iter=50, tol=1e-6, seed=4, init=init)
    a = fn(algo, dtype, sparse=True)(s, p)
    b = fn(algo, dtype)(s.toarray(), p)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2:] == b[2:]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("algo", ALL_FORMS)
@pytest.mark.parametrize("d,k", [(8, 5), (16, 17), (20, 3), (37, 9)])
def test_sparse_equals_dense_on_tied_rows(dtype, algo, d, k):
    # Few distinct small-integer rows, many copies and zero rows: every row
    # ties exactly with its copies, often with several centres.
    rng = np.random.default_rng(d * k)
    distinct = rng.integers(-1, 2, size=(12, d)) * (rng.random((12, d)) < 0.5)
    dense = distinct[rng.integers(0, 12, 700)].astype(dtype)
    dense[::50] = 0.0
    p = v.KMeansParams(k, max_iter=40, tol=0.0, seed=k, init="kmeans++")
    a = fn(algo, dtype, sparse=True)(sp.csr_matrix(dense), p)
    b = fn(algo, dtype)(dense, p)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2:] == b[2:]


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_many_rows_per_chunk(algo, sparse):
    # Enough rows that every chunk of the pool is worked on in several pieces.
    x = blobs(9000, 10, 7, 11, unit=False)
    init = x[[0, 1000, 2000, 3000, 4000, 5000, 6000]].copy()
    c, labels, it, inertia = numpy_lloyd(x, init, 60)
    got = fn(algo, np.float64, sparse)(sp.csr_matrix(x) if sparse else x,
                                       v.KMeansParams(7, max_iter=60, tol=0.0, init=init))
    np.testing.assert_array_equal(got[1], labels)
    assert got[2] == it
    np.testing.assert_allclose(got[0], c, rtol=1e-9, atol=1e-12)
    if algo == "lloyd":
        assert got[3] == pytest.approx(inertia, rel=1e-9)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("algo", ALL_FORMS)
@pytest.mark.parametrize("d,k,density", [(2000, 40, 0.05), (6000, 12, 0.01)])
def test_wide_rows_with_many_centres(algo, dtype, d, k, density):
    # Enough centre values that the centre update, the merge of the chunks'
    # sums and the centres' pairwise bounds are spread over the pool: every
    # form, dense and sparse, still follows the NumPy restatement.
    rng = np.random.default_rng(d + k)
    dirs = sp.random(k, d, density=density, random_state=1, dtype=np.float64).toarray() * 3
    mask = sp.random(700, d, density=density, random_state=2, dtype=np.float64).toarray() != 0
    x = (dirs[rng.integers(0, k, 700)] + mask * rng.normal(size=(700, d))).astype(dtype)
    x[::97] = 0.0
    init = x[rng.choice(np.flatnonzero(x.any(axis=1)), k, replace=False)].copy()
    c, labels, it, _ = numpy_lloyd(x.astype(np.float64), init.astype(np.float64), 25)
    p = v.KMeansParams(k, max_iter=25, tol=0.0, init=init)
    dense = fn(algo, dtype)(x, p)
    np.testing.assert_array_equal(dense[1], labels)
    assert dense[2] == it
    np.testing.assert_allclose(dense[0], c, rtol=1e-4 if dtype == np.float32 else 1e-9, atol=1e-5)
    if algo != "lloyd":
        ref = fn("lloyd", dtype)(x, p)
        np.testing.assert_array_equal(dense[0], ref[0])
        np.testing.assert_array_equal(dense[1], ref[1])
    got = fn(algo, dtype, sparse=True)(sp.csr_matrix(x), p)
    np.testing.assert_array_equal(got[0], dense[0])
    np.testing.assert_array_equal(got[1], dense[1])
    assert got[2] == dense[2]


def shuffled_csr_with_duplicates(dense, rng):
    """The CSR matrix of `dense` with each row's entries in reverse column
    order and, in every third row, a stale earlier entry for one column."""
    indptr, indices, data = [0], [], []
    for row in dense:
        cols = np.flatnonzero(row)[::-1]
        if len(cols) and len(indptr) % 3 == 0:
            indices.append(cols[0])
            data.append(rng.normal())
        indices.extend(cols)
        data.extend(row[cols])
        indptr.append(len(indices))
    return sp.csr_matrix((np.array(data, dense.dtype), np.array(indices), np.array(indptr)), shape=dense.shape)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("algo", ALL_FORMS)
@pytest.mark.parametrize("d,case", [(3, "plain"), (8, "plain"), (13, "plain"), (40, "plain"), (13, "nan centre")])
def test_sparse_in_any_column_order_equals_dense(dtype, algo, d, case):
    rng = np.random.default_rng(d)
    dense = (rng.normal(size=(400, d)) * (rng.random((400, d)) < 0.4)).astype(dtype)
    init = dense[[0, 1, 2, 3]].copy() + 0.5
    if case == "nan centre":
        # A centre with a NaN is NaN-similar to every row, including rows
        # that store nothing in that column.
        init[1, 0] = np.nan
    p = v.KMeansParams(4, max_iter=50, tol=0.0, init=init)
    a = fn(algo, dtype, sparse=True)(shuffled_csr_with_duplicates(dense, rng), p)
    b = fn(algo, dtype)(dense, p)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2:] == b[2:]


def test_sparse_duplicate_column_keeps_later_value():
    data = np.array([1.0, 2.0, 3.0, 1.0])
    s = sp.csr_matrix((data, np.array([3, 3, 0, 1]), np.array([0, 2, 4])), shape=(2, 4))
    dense = np.array([[0, 0, 0, 2.0], [3.0, 1.0, 0, 0]])
    p = v.KMeansParams(2, max_iter=1, init="first")
    a = v.spherical_lloyd_sparse_f64(s, p)
    np.testing.assert_array_equal(a[0], dense / np.linalg.norm(dense, axis=1, keepdims=True))


@pytest.mark.parametrize("algo", ALL_FORMS)
@pytest.mark.parametrize("max_iter", [0, 1])
def test_max_iter_below_two_returns_normalised_start(algo, max_iter):
    x = blobs(50, 4, 3, 0, unit=False)
    init = np.array([[2.0, 0, 0, 0], [0, 0, 3.0, 0], [0, 0, 0, 0]])
    got = fn(algo, np.float64)(x, v.KMeansParams(3, max_iter=max_iter, init=init))
    np.testing.assert_array_equal(got[0], [[1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0]])
    assert got[2] == 1
    np.testing.assert_array_equal(got[1], np.argmax(x @ got[0].T, axis=1))


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_single_cluster_ends_at_two_with_normalised_sum(algo, sparse):
    x = blobs(80, 5, 2, 4, unit=False)
    data = sp.csr_matrix(x) if sparse else x
    got = fn(algo, np.float64, sparse)(data, v.KMeansParams(1, max_iter=10, tol=0.0, seed=1))
    total = x.sum(axis=0)
    np.testing.assert_allclose(got[0][0], total / np.linalg.norm(total), rtol=1e-12)
    assert got[2] == 2 and (got[1] == 0).all()
    if algo == "lloyd":
        assert got[3] == pytest.approx(-np.linalg.norm(total), rel=1e-12)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_no_rows_with_fixed_centres(algo, sparse):
    init = np.array([[3.0, 4.0], [0.0, -2.0]])
    x = np.zeros((0, 2))
    data = sp.csr_matrix(x) if sparse else x
    got = fn(algo, np.float64, sparse)(data, v.KMeansParams(2, max_iter=5, init=init))
    np.testing.assert_array_equal(got[0], [[3.0 * (1 / 5.0), 4.0 * (1 / 5.0)], [0.0, -1.0]])
    assert got[1].shape == (0,) and got[2] == 2
    if algo == "lloyd":
        assert got[3] == 0.0 and np.signbit(got[3])


@pytest.mark.parametrize("algo", ALL_FORMS)
def test_zero_dimensions(algo):
    got = fn(algo, np.float64)(np.zeros((6, 0)), v.KMeansParams(2, max_iter=5, init="first"))
    assert (got[1] == 0).all() and got[2] == 2 and got[0].shape == (2, 0)


@pytest.mark.parametrize("algo", ALL_FORMS)
def test_zero_rows_stay_in_cluster_zero(algo):
    x = blobs(200, 5, 3, 8, unit=False)
    x[[0, 50, 120]] = 0.0
    p = v.KMeansParams(3, max_iter=50, tol=0.0, seed=3)
    got = fn(algo, np.float64)(x, p)
    ref = v.spherical_lloyd_f64(x, p)
    np.testing.assert_array_equal(got[1], ref[1])


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_nan_rows_end(algo, sparse):
    x = blobs(200, 5, 3, 8, unit=False)
    x[17, 2] = np.nan
    data = sp.csr_matrix(x) if sparse else x
    got = fn(algo, np.float64, sparse)(data, v.KMeansParams(3, max_iter=30, tol=0.0, seed=3))
    assert got[1][17] == 0 and 1 <= got[2] <= 30
    with pytest.raises(RuntimeError, match="non-finite"):
        fn(algo, np.float64, sparse)(data, v.KMeansParams(3, max_iter=30, init="kmeans++"))


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("algo", ALL_FORMS)
def test_k_zero_and_k_above_n(algo, sparse):
    x = blobs(5, 3, 2, 1, unit=False)
    data = sp.csr_matrix(x) if sparse else x
    internal_failure(lambda: fn(algo, np.float64, sparse)(data, v.KMeansParams(0, max_iter=5, init="first")))
    internal_failure(lambda: fn(algo, np.float64, sparse)(data, v.KMeansParams(6, max_iter=5, seed=0)))
    # k above n with fixed centres: empty clusters keep their centres.
    init = np.eye(3)[[0, 1, 2, 0, 1, 2, 0]] + np.arange(7)[:, None] * 0.01
    got = fn(algo, np.float64, sparse)(data, v.KMeansParams(7, max_iter=5, init=init))
    assert got[0].shape == (7, 3) and len(got[1]) == 5


def test_sparse_first_with_k_above_n_is_refused():
    s = sp.csr_matrix(np.eye(3))
    with pytest.raises(ValueError, match="first"):
        v.spherical_lloyd_sparse_f64(s, v.KMeansParams(4, init="first"))


def test_csr_errors():
    p = v.KMeansParams(2)
    s = sp.csr_matrix(np.eye(3))
    with pytest.raises(ValueError, match="format='csr'"):
        v.spherical_elkan_sparse_f64(s.tocsc(), p)
    with pytest.raises(TypeError):
        v.spherical_elkan_sparse_f32(s, p)
    bad = types.SimpleNamespace(format="csr", shape=(2, 2), data=np.ones(2), indices=np.array([0, 5]),
                                indptr=np.array([0, 1, 2]))
    with pytest.raises(ValueError, match="csr indices out of bounds for shape"):
        v.spherical_hamerly_sparse_f64(bad, p)
    bad.indices, bad.indptr = np.array([0, 1]), np.array([0, 2, 1])
    with pytest.raises(ValueError, match="monotonic"):
        v.spherical_lloyd_sparse_f64(bad, p)
    with pytest.raises(TypeError, match="params"):
        v.spherical_lloyd_sparse_f64(s, None)


def test_dense_argument_errors():
    with pytest.raises(TypeError, match="data"):
        v.spherical_lloyd_f32(np.ones((3, 2)), v.KMeansParams(2))
    with pytest.raises(ValueError, match="unknown initialization"):
        v.spherical_hamerly_f64(np.ones((3, 2)), v.KMeansParams(2, init="nope"))


@pytest.mark.parametrize("algo", ALL_FORMS)
def test_any_layout(algo):
    x = blobs(300, 6, 4, 2, unit=False)
    p = v.KMeansParams(4, max_iter=40, seed=5)
    strided = np.asfortranarray(x[::-1])[::-1]  # Fortran order, negative row stride
    a = fn(algo, np.float64)(np.asfortranarray(x), p)
    b = fn(algo, np.float64)(x, p)
    c = fn(algo, np.float64)(np.hstack([x, x])[:, ::2], p)
    for got in (a, fn(algo, np.float64)(strided, p)):
        np.testing.assert_array_equal(got[1], b[1])
    assert c[0].shape == (4, 6)


def test_f32_tiny_tol_disables_shift_test():
    x = blobs(500, 4, 4, 6, unit=True, dtype=np.float32)
    off = v.spherical_lloyd_f32(x, v.KMeansParams(4, max_iter=100, tol=0.0, seed=1))
    tiny = v.spherical_lloyd_f32(x, v.KMeansParams(4, max_iter=100, tol=1e-50, seed=1))
    assert tiny[2] == off[2]
    big = v.spherical_lloyd_f32(x, v.KMeansParams(4, max_iter=100, tol=10.0, seed=1))
    assert big[2] == 2


