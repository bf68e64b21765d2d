"""KMeansParams, the k-means entry frame, the initialisations, the classic
k-means runs (Lloyd in three forms, MacQueen, Hartigan-Wong full and quick)
and the bound-based runs (Elkan, Hamerly and their simplified forms,
Exponion, Shallot)."""

import dis
import gc
import os
import sys
import threading
import time
import weakref

import numpy as np
import pytest
from sklearn.cluster import KMeans

from dovaruri import _vornal as vn
from data import X6, layouts
from support import assert_interrupted, reaction_scale, run_child, run_children

P = vn.KMeansParams
CLASSIC = ["lloyd", "lloyd_naive", "lloyd_blas", "macqueen", "hartigan_wong", "hartigan_wong_quick"]
BOUND = ["elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot"]
ALL = CLASSIC + BOUND
DTYPES = [(np.float32, "f32"), (np.float64, "f64")]


def fn(name, suffix):
    return getattr(vn, f"{name}_{suffix}")


# ---------------------------------------------------------------------------
# KMeansParams


def test_params_defaults_and_stored_values():
    p = P(3)
    assert (p.k, p.max_iter, p.tol, p.seed, p.init) == (3, 300, 1e-4, None, None)
    p = P(0, 0, -1.0)
    assert (p.k, p.max_iter, p.tol) == (0, 0, -1.0)
    p = P(k=np.int64(4), max_iter=np.uint8(7), tol=1, seed=2**64 - 1, init="nonsense")
    assert (p.k, p.max_iter, p.tol, p.seed, p.init) == (4, 7, 1.0, 2**64 - 1, "nonsense")
    assert type(p.tol) is float


@pytest.mark.parametrize(
    "kwargs, exc, fragment, named",
    [
        ({"k": 2.0}, TypeError, "argument 'k': ", True),
        ({"k": -1}, OverflowError, "", False),
        ({"k": 2**64}, OverflowError, "", False),
        ({"k": 3, "max_iter": None}, TypeError, "argument 'max_iter': ", True),
        ({"k": 3, "tol": None}, TypeError, "argument 'tol': ", True),
        ({"k": 3, "tol": "x"}, TypeError, "argument 'tol': ", True),
        ({"k": 3, "seed": 1.5}, TypeError, "argument 'seed': ", True),
        ({"k": 3, "seed": -2}, OverflowError, "", False),
    ],
)
def test_params_conversion_errors(kwargs, exc, fragment, named):
    with pytest.raises(exc) as info:
        P(**kwargs)
    assert type(info.value) is exc
    text = str(info.value)
    assert text.startswith(fragment)
    assert ("argument" in text) == named


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        ((), {}, "missing 1 required positional argument: 'k'"),
        ((1, 2, 3, 4, None, 6), {}, "takes from 1 to 5 positional arguments but 6 were given"),
        ((1,), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
        ((1,), {"k": 2}, "got multiple values for argument 'k'"),
    ],
)
def test_params_argument_errors_name_the_constructor(args, kwargs, fragment):
    with pytest.raises(TypeError, match="KMeansParams.__new__") as info:
        P(*args, **kwargs)
    assert fragment in str(info.value)


def test_params_setters_getters_and_deletion():
    p = P(3, seed=5)
    p.k, p.max_iter, p.tol = 7, 11, 2
    assert (p.k, p.max_iter, p.tol) == (7, 11, 2.0)
    p.seed = None
    assert p.seed is None
    p.seed = np.uint64(9)
    assert p.seed == 9
    marker = np.zeros((7, 2))
    p.init = marker
    assert p.init is marker  # the stored object itself, not a copy
    ref = weakref.ref(marker)
    del marker
    p.init = None
    gc.collect()
    assert p.init is None and ref() is None  # the old object was released
    for name in ("k", "max_iter", "tol", "seed", "init"):
        with pytest.raises(AttributeError, match="property has no deleter"):
            delattr(p, name)
    with pytest.raises(TypeError, match="^argument 'k': "):
        p.k = 1.5
    with pytest.raises(OverflowError):
        p.max_iter = -1
    with pytest.raises(TypeError, match="^argument 'tol': "):
        p.tol = "x"
    assert (p.k, p.max_iter) == (7, 11)


def test_params_init_reference_released_with_the_object():
    marker = np.zeros(3)
    ref = weakref.ref(marker)
    p = P(2, init=marker)
    del marker
    gc.collect()
    assert ref() is not None
    del p
    gc.collect()
    assert ref() is None


def test_params_checks_no_value_and_shares_its_init_array():
    # Values are checked by the function that uses the record, not by it.
    x = np.random.default_rng(2).normal(size=(30, 2))
    for params, exc in [(P(0), RuntimeError), (P(3, init="bogus"), ValueError),
                        (P(3, init=np.zeros((7, 7))), ValueError)]:
        with pytest.raises(exc):
            vn.lloyd_f64(x, params)
    # The init array is the caller's: editing it in place moves the next start.
    start = x[:3].copy()
    p = P(3, max_iter=1, tol=0, init=start)
    first = vn.lloyd_f64(x, p)[0]
    start[:] = x[3:6]
    assert not np.array_equal(vn.lloyd_f64(x, p)[0], first)
    np.testing.assert_array_equal(vn.lloyd_f64(x, P(3, max_iter=1, tol=0, init=x[3:6].copy()))[0],
                                  vn.lloyd_f64(x, p)[0])


@pytest.mark.parametrize("name", ["lloyd", "elkan", "hamerly", "macqueen", "hartigan_wong"])
def test_nan_rows_and_repeated_rows(name):
    f = fn(name, "f64")
    x = np.random.default_rng(4).normal(size=(50, 2))
    with_nan = x.copy()
    with_nan[7] = np.nan
    centres, labels, _, inertia, _ = f(with_nan, P(3, seed=0))
    assert np.isnan(centres[labels[7]]).all() and np.isfinite(np.delete(centres, labels[7], axis=0)).all()
    assert inertia is None or np.isnan(inertia)
    # Three distinct rows, five clusters: the centres repeat (MacQueen's
    # empty clusters are at 0).
    repeated = np.repeat(x[:3], 5, axis=0)
    centres = {tuple(c) for c in f(repeated, P(5, seed=0))[0].round(12)}
    rows = {tuple(c) for c in x[:3].round(12)}
    assert len(centres) < 5 and centres <= rows | ({(0.0, 0.0)} if name == "macqueen" else set())


def test_params_class_surface():
    assert P.__text_signature__ == "(k, max_iter=300, tol=1e-4, seed=None, init=None)"
    assert P.__doc__.startswith("Shared parameters for all k-means variants.")
    assert P.k.__doc__ == "Number of clusters."
    assert P.tol.__doc__.startswith("Convergence tolerance (relative change in inertia or center shift).\n")
    assert P.init.__doc__.endswith("for fixed initial centers.")
    assert repr(P) == "<class 'builtins.KMeansParams'>"
    with pytest.raises(TypeError):

        class Sub(P):  # noqa: F811 - not an acceptable base type
            pass


# ---------------------------------------------------------------------------
# The entry frame and the resolution of `init`


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("dtype, suffix", DTYPES)
def test_result_tuple_shapes_and_types(name, dtype, suffix):
    out = fn(name, suffix)(X6.astype(dtype), P(2, init="first"))
    centres, labels, n_iter, inertia, secondary = out
    assert centres.dtype == dtype and centres.shape == (2, 1)
    assert labels.dtype == np.int64 and labels.shape == (6,)
    assert type(n_iter) is int and secondary is None
    assert type(inertia) is float if name in CLASSIC else inertia is None
    assert set(labels) == {0, 1}


@pytest.mark.parametrize(
    "init, message",
    [
        ("Random", "unknown initialization method 'Random', valid options are 'random', 'first', 'kmeans++', 'kgeometric++'"),
        ("k-means++", "unknown initialization method 'k-means++'"),
        (" first", "unknown initialization method ' first'"),
        ("\udc80", "init must be a string or a 2D numpy array"),
        ([[0.0], [1.0]], "init must be a string or a 2D numpy array"),
        (np.zeros(2), "init must be a string or a 2D numpy array"),
        (np.zeros((2, 1), dtype=np.int64), "init must be a string or a 2D numpy array"),
        (np.zeros((2, 1), dtype=np.float32), "init must be a string or a 2D numpy array"),
        (3, "init must be a string or a 2D numpy array"),
        (np.zeros((3, 2)), "init array must have shape (k, d) = (2, 1), got (3, 2)"),
    ],
)
def test_init_resolution_errors(init, message):
    params = P(2, init=init)
    with pytest.raises(ValueError) as info:
        vn.lloyd_f64(X6, params)
    assert str(info.value).startswith(message)
    params.k = 4  # nothing stays borrowed after a failed call


def test_init_array_layout_rules():
    x = np.random.default_rng(0).normal(size=(10, 3))
    good = np.ascontiguousarray(x[:2])
    transposed = np.ascontiguousarray(good.T).T
    with pytest.raises(ValueError, match="^init array must be contiguous and owned by numpy$"):
        vn.lloyd_f64(x, P(2, init=transposed))
    with pytest.raises(ValueError, match=r"shape \(k, d\) = \(3, 3\), got \(2, 3\)"):
        vn.lloyd_f64(x, P(3, init=transposed))  # the shape is tested first
    one_row = np.zeros((4, 3))[::2][:1]  # row stride 6 elements, one row: passes
    assert vn.lloyd_f64(x, P(1, init=one_row, max_iter=1))[0].tolist() == [[0.0, 0.0, 0.0]]
    view = np.zeros((5, 3))[1:3]  # a contiguous view into another array passes
    vn.lloyd_f64(x, P(2, init=view, max_iter=1))
    with pytest.raises(RuntimeError, match=r"^worker thread panicked(\n|$)"):
        vn.lloyd_f64(x, P(0, init=np.zeros((0, 3))))  # resolves; the run refuses k = 0


def test_fixed_centres_are_copied_and_seed_ignored():
    init = np.array([[0.5], [11.5]])
    a = vn.lloyd_f64(X6, P(2, init=init, max_iter=1, seed=1))
    b = vn.lloyd_f64(X6, P(2, init=init, max_iter=1, seed=2))
    assert a[0].tolist() == b[0].tolist() == [[0.5], [11.5]]
    assert not np.shares_memory(a[0], init)


def test_argument_errors_of_the_entries():
    with pytest.raises(TypeError, match="^argument 'data': "):
        vn.lloyd_f32(X6, P(2))  # float64 data for the f32 function
    for bad in ([[1.0]], np.zeros(3), np.zeros((3, 1), np.int64)):
        with pytest.raises(TypeError, match="^argument 'data': "):
            vn.lloyd_f64(bad, P(2))
    for bad in (None, object(), {"k": 2}):
        with pytest.raises(TypeError, match="^argument 'params': .*KMeansParams"):
            vn.lloyd_f64(X6, bad)
    with pytest.raises(TypeError, match="lloyd_f32"):
        vn.lloyd_f32(X6.astype(np.float32))
    out = vn.lloyd_f64(params=P(2, init="first"), data=X6)
    assert out[1].tolist() == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize("name", ALL)
def test_any_layout_gives_the_contiguous_result(name):
    x = np.random.default_rng(3).normal(size=(60, 5)).astype(np.float32)
    f = fn(name, "f32")
    want = f(x, P(3, seed=4, init="kmeans++", tol=0))
    for y in layouts(x).values():
        got = f(y, P(3, seed=4, init="kmeans++", tol=0))
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
        assert got[2:] == want[2:]


def test_params_cannot_change_during_a_call():
    x = np.random.default_rng(0).random((200_000, 8))
    params = P(100, tol=0, max_iter=100, init="first")
    result = {}
    worker = threading.Thread(target=lambda: result.update(out=vn.lloyd_f64(x, params)))
    worker.start()
    refused = False
    while worker.is_alive() and not refused:
        try:
            params.k = params.k  # harmless when it goes through
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused = True
            assert params.k == 100  # reading still works
            with pytest.raises(TypeError, match="^argument 'k': "):
                params.k = 2.5  # conversion comes before the borrow
    worker.join()
    assert refused
    assert result["out"][0].shape == (100, 8)
    params.k = 5
    assert params.k == 5


# ---------------------------------------------------------------------------
# Initial centres: bit-exact draws (a transcription of the generator and the
# seeding serves as the oracle)

MASK64 = (1 << 64) - 1
PCG_MUL = 6364136223846793005
PCG_INC = 11634580027462260723


def pcg_output(s):
    x = ((s ^ (s >> 18)) >> 27) & 0xFFFFFFFF
    rot = s >> 59
    return ((x >> rot) | (x << ((32 - rot) & 31))) & 0xFFFFFFFF


class Pcg32:
    def __init__(self, seed):
        s, words = seed, []
        for _ in range(4):
            s = (s * PCG_MUL + PCG_INC) & MASK64
            words.append(pcg_output(s))
        self.inc = (words[2] | (words[3] << 32)) | 1
        self.state = (((words[0] | (words[1] << 32)) + self.inc) * PCG_MUL + self.inc) & MASK64

    def u32(self):
        old = self.state
        self.state = (old * PCG_MUL + self.inc) & MASK64
        return pcg_output(old)

    def below(self, r):
        m = self.u32() * r
        hi, lo = m >> 32, m & 0xFFFFFFFF
        if lo <= (1 << 32) - r:
            return hi
        return hi + 1 if lo + ((self.u32() * r) >> 32) >= (1 << 32) else hi

    def unit(self, dtype):
        if dtype == np.float32:
            return np.float32(self.u32() >> 8) * np.float32(2.0**-24)
        lo = self.u32()
        return np.float64(((self.u32() << 32 | lo) >> 11)) * 2.0**-53


def eight_lane_sq_dist(rows, centre):
    """Squared distances in the kernels' order: eight lanes over whole blocks,
    lanes added left to right, then the rest one by one (all in the dtype)."""
    sq = (rows - centre) ** 2
    n, d = sq.shape
    whole = d - d % 8
    total = np.zeros(n, rows.dtype)
    if whole:
        blocks = sq[:, :whole].reshape(n, whole // 8, 8)
        lanes = blocks[:, 0, :].copy()
        for q in range(1, whole // 8):
            lanes += blocks[:, q, :]
        total = lanes[:, 0].copy()
        for lane in range(1, 8):
            total += lanes[:, lane]
    for t in range(whole, d):
        total += sq[:, t]
    return total


def plus_plus_oracle(x, k, seed, geometric):
    g = Pcg32(seed)
    dt = x.dtype.type
    chosen = [g.below(len(x))]
    nearest = np.full(len(x), np.inf, x.dtype)
    for _ in range(k - 1):
        nearest = np.fmin(nearest, eight_lane_sq_dist(x, x[chosen[-1]]))
        weights = np.sqrt(nearest) if geometric else nearest
        total = dt(0)
        for w in weights:
            total = dt(total + w)
        while True:
            rest = dt(total * g.unit(x.dtype))
            pick = None
            for j, w in enumerate(weights):
                rest = dt(rest - w)
                if rest < 0:
                    pick = j
                    break
            if pick is not None:
                break
            total = dt(total - rest)
        chosen.append(pick)
    return chosen


@pytest.mark.parametrize(
    "n, k, init, seed, rows",
    [
        (100, 5, "random", 0, [6, 95, 7, 99, 24]),  # Floyd
        (100, 12, "random", 0, [6, 98, 9, 26, 27, 40, 16, 69, 2, 59, 22, 13]),  # in place
        (10, 3, "kmeans++", 0, [0, 4, 7]),
        (10, 3, "kgeometric++", 0, [0, 3, 6]),
        (10, 3, "first", 99, [0, 1, 2]),
    ],
)
@pytest.mark.parametrize("name", CLASSIC)
def test_seeding_golden_values(n, k, init, seed, rows, name):
    x = np.arange(float(n))[:, None]
    suffixes = ["f64"] if init.startswith("k") else ["f32", "f64"]
    for suffix in suffixes:
        data = x.astype(np.float32 if suffix == "f32" else np.float64)
        out = fn(name, suffix)(data, P(k, max_iter=1, seed=seed, init=init))
        if name in ("lloyd", "lloyd_blas"):  # these return the seeds at max_iter 1
            assert out[0].ravel().tolist() == rows


def test_seed_none_is_seed_zero_and_first_ignores_the_seed():
    x = np.random.default_rng(1).normal(size=(50, 3))
    assert np.array_equal(vn.lloyd_f64(x, P(4, max_iter=1))[0], vn.lloyd_f64(x, P(4, max_iter=1, seed=0))[0])
    a = vn.lloyd_f64(x, P(4, max_iter=1, init="first", seed=1))[0]
    assert np.array_equal(a, vn.lloyd_f64(x, P(4, max_iter=1, init="first", seed=2))[0])


@pytest.mark.parametrize("geometric", [False, True])
@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize("n, d", [(300, 2), (1500, 11)])  # serial and pooled distance passes
def test_plus_plus_seeding_matches_the_oracle(geometric, dtype, suffix, n, d):
    rng = np.random.default_rng(n + d)
    x = (rng.normal(size=(n, d)) * rng.uniform(0.5, 3, size=d)).astype(dtype)
    k, seed = 6, 12345
    rows = plus_plus_oracle(x, k, seed, geometric)
    init = "kgeometric++" if geometric else "kmeans++"
    for name in ("lloyd", "lloyd_blas"):  # seeding with and without nearest records
        centres = fn(name, suffix)(x, P(k, max_iter=1, seed=seed, init=init))[0]
        assert np.array_equal(centres, x[rows]), name


# ---------------------------------------------------------------------------
# Lloyd against scikit-learn, and the Lloyd forms against each other


def dataset(i):
    rng = np.random.default_rng(1000 + i)
    k = int(rng.integers(2, 7))
    d = int(rng.integers(1, 6))
    n = int(rng.integers(80, 400))
    if i < 20:  # well separated blobs
        centres = rng.normal(scale=20.0, size=(k, d))
        x = centres[rng.integers(0, k, size=n)] + rng.normal(size=(n, d))
    else:  # overlapping
        x = rng.normal(size=(n, d))
    init = x[rng.choice(n, k, replace=False)].copy()
    return x, init


@pytest.mark.parametrize("i", range(40))
def test_lloyd_matches_sklearn_and_its_siblings(i):
    x, init = dataset(i)
    k = len(init)
    ours = vn.lloyd_f64(x, P(k, init=init, tol=0, max_iter=1000))
    peer = KMeans(k, init=init, n_init=1, algorithm="lloyd", tol=0, max_iter=1000).fit(x)
    assert np.array_equal(ours[1], peer.labels_)
    np.testing.assert_allclose(ours[0], peer.cluster_centers_, rtol=1e-12, atol=1e-12)
    assert ours[3] == pytest.approx(peer.inertia_, rel=1e-12)
    for name in ("lloyd_naive", "lloyd_blas"):
        other = fn(name, "f64")(x, P(k, init=init, tol=0, max_iter=1000))
        assert np.array_equal(other[1], ours[1]), name
        assert other[2] == ours[2]
        np.testing.assert_allclose(other[0], ours[0], rtol=1e-10, atol=1e-10)
    single = vn.lloyd_f32(x.astype(np.float32), P(k, init=init.astype(np.float32), tol=0, max_iter=1000))
    if i < 20:
        assert np.array_equal(single[1], ours[1])


# ---------------------------------------------------------------------------
# Stop states and iteration counting

X5 = np.array([[0.0], [1.0], [2.0], [3.0], [10.0]])


@pytest.mark.parametrize(
    "data, init, params, centres, labels, n_iter, inertia",
    [
        # max_iter below 2: the first assignment against the initial centres
        (X6, [[1.0], [10.0]], {"max_iter": 1}, [1, 10], [0, 0, 0, 1, 1, 1], 1, 7.0),
        (X6, [[1.0], [10.0]], {"max_iter": 0}, [1, 10], [0, 0, 0, 1, 1, 1], 1, 7.0),
        # stable: the centres the last pass measured against
        (X6, [[1.0], [10.0]], {"tol": 0.0}, [1, 11], [0, 0, 0, 1, 1, 1], 2, 4.0),
        # converged: fresh means, labels and inertia of the previous pass
        (X6, [[1.0], [10.0]], {"tol": 1.0}, [1, 11], [0, 0, 0, 1, 1, 1], 2, 7.0),
        # limit: labels of the last pass (2 is tied: lower index), centres not moved
        (X5, [[0.0], [1.0]], {"tol": 0.0, "max_iter": 2}, [0, 4], [0, 0, 0, 1, 1], 2, 42.0),
        (X5, [[0.0], [1.0]], {"tol": 0.0}, [1.5, 10], [0, 0, 0, 0, 1], 4, 5.0),
    ],
)
@pytest.mark.parametrize("dtype, suffix", DTYPES)
def test_lloyd_stop_states(data, init, params, centres, labels, n_iter, inertia, dtype, suffix):
    out = fn("lloyd", suffix)(data.astype(dtype), P(2, init=np.array(init, dtype), **params))
    assert out[0].ravel().tolist() == centres
    assert out[1].tolist() == labels
    assert out[2] == n_iter and out[3] == inertia


def test_lloyd_k_one_ends_stable_at_two():
    x = np.random.default_rng(5).normal(size=(30, 3))
    out = vn.lloyd_f64(x, P(1, tol=0))
    assert out[2] == 2 and set(out[1]) == {0}
    np.testing.assert_allclose(out[0][0], x.mean(0), rtol=1e-12)


def test_naive_lloyd_special_counts_and_empty_clusters(capfd):
    out = vn.lloyd_naive_f64(X5, P(2, init=np.array([[0.0], [1.0]]), max_iter=0))
    assert out[1].tolist() == [2] * 5 and out[2] == 0 and out[3] == float("inf")
    out = vn.lloyd_naive_f64(X5, P(2, init=np.array([[0.0], [1.0]]), max_iter=1))
    assert out[0].ravel().tolist() == [0.0, 4.0] and out[1].tolist() == [0, 1, 1, 1, 1] and out[2] == 1
    assert out[3] == 86.0
    capfd.readouterr()
    out = vn.lloyd_naive_f64(X5[:3], P(3, init=np.array([[1.0], [100.0], [200.0]]), max_iter=1))
    assert out[0].ravel().tolist() == [1.0, 0.0, 0.0]
    line = "Cluster has become empty, not handled in naive implementation!\n"
    assert capfd.readouterr().out == line * 2
    empty = vn.lloyd_naive_f64(np.zeros((0, 2)), P(2, init=np.zeros((2, 2))))
    assert empty[1].shape == (0,) and empty[2] == 1 and empty[3] == 0.0


def test_blas_lloyd_first_step_and_k_zero():
    out = vn.lloyd_blas_f64(X5, P(2, init=np.array([[0.0], [1.0]]), max_iter=1))
    assert out[1].tolist() == [0, 1, 1, 1, 1] and out[2] == 1 and out[3] == 86.0
    assert out[0].ravel().tolist() == [0.0, 1.0]


def blas_lloyd_data(kind, d, dtype):
    """Data that breaks the sums and the nearest-centre search of the BLAS
    Lloyd: ties on a grid (signed zeros among them), repeated rows, NaN and
    infinite rows. 1500 points: blocks of 512 and a block that does not fill
    its last group of eight."""
    rng = np.random.default_rng(31)
    x = rng.normal(0, 2, (1500, d))
    if kind == "grid":
        x = np.round(x * 2) / 2
        x[::3] *= -1.0  # zeros of both signs
    elif kind == "repeated":
        x = np.vstack([x[:500]] * 3)
    elif kind == "non-finite":
        x[7] = np.nan
        x[600, 0] = np.inf
        x[1100, -1] = -np.inf
    return np.ascontiguousarray(x, dtype=dtype)


def point_order_means(x, labels, centres):
    """Each non-empty cluster's mean: its rows added one by one in point order
    from +0, the sum divided by the count."""
    out = centres.copy()
    for c in range(len(centres)):
        rows = x[labels == c]
        if len(rows):
            sums = np.cumsum(np.vstack([np.zeros((1, x.shape[1]), x.dtype), rows]), axis=0, dtype=x.dtype)[-1]
            out[c] = sums / x.dtype.type(len(rows))
    return out


def one_column_assignment(x, centres):
    """Nearest centres and inertia of the BLAS Lloyd for one column, where the
    product is one rounded multiplication: (x^2 + c^2) - 2 x c, the first
    strictly smallest taken (NaN never), the best distances added in point
    order from 0."""
    t = x.dtype.type
    xs, cs = x[:, 0], centres[:, 0]
    with np.errstate(invalid="ignore"):
        dist = ((xs * xs)[:, None] + (cs * cs)[None, :]) - t(2) * (xs[:, None] * cs[None, :])
    best = dist[:, 0].copy()
    labels = np.zeros(len(x), np.int64)
    for j in range(1, len(cs)):
        take = dist[:, j] < best
        best[take] = dist[take, j]
        labels[take] = j
    inertia = t(0)
    for v in best:
        inertia += v
    return labels, inertia


def same_values(a, b):
    """Equal, zeros with their signs, NaN equal to NaN."""
    a, b = np.asarray(a), np.asarray(b)
    return np.array_equal(a, b, equal_nan=True) and np.array_equal(np.signbit(a) | np.isnan(a),
                                                                   np.signbit(b) | np.isnan(b))


def check_blas_lloyd_steps():
    """Every centre update of lloyd_blas equals the point-order means of the
    previous assignment; with one column the assignment and the inertia are
    restated exactly too. Returns the failures."""
    failures = []
    for dtype, suffix in DTYPES:
        for kind in ("random", "grid", "repeated", "non-finite"):
            for d, k in ((1, 13), (1, 3), (5, 8), (19, 21), (1, 600), (17, 530)):
                x = blas_lloyd_data(kind, d, dtype)
                init = np.ascontiguousarray(x[np.linspace(0, 1499, k).astype(int)])
                init[~np.isfinite(init)] = 0.5
                previous = None
                for steps in range(1, 6):
                    got = fn("lloyd_blas", suffix)(x, P(k, init=init, max_iter=steps, tol=0.0))
                    what = (suffix, kind, d, k, steps)
                    if previous is not None and got[2] == steps:
                        if not same_values(got[0], point_order_means(x, previous[1], previous[0])):
                            failures.append(("centres",) + what)
                    if d == 1:
                        labels, inertia = one_column_assignment(x, got[0])
                        if not np.array_equal(got[1], labels):
                            failures.append(("labels",) + what)
                        if not same_values(np.asarray(got[3], dtype), inertia):
                            failures.append(("inertia",) + what)
                    previous = got
    return failures


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_blas_lloyd_steps_restated_on_every_pool_size(threads):
    # One thread sums each block as it is assigned; a pool lists each block's
    # points by cluster and sums cluster by cluster, or with more clusters
    # than a block has points streams over all points in bands of columns:
    # each adds every cluster's rows in point order, and the eight-point
    # search takes the scalar rule's centre.
    code = "from test_kmeans import check_blas_lloyd_steps\nprint(check_blas_lloyd_steps())"
    out = run_child(code, timeout=300, env={"DOVARURI_NUM_THREADS": threads}).stdout.strip()
    assert out == "[]"


def test_blas_lloyd_on_wide_rows_sums_chunk_after_chunk_as_one_thread():
    # A pool assigns and sums the points in chunks of a few megabytes of rows;
    # with rows this wide a chunk is two or three blocks of 512 points, so the
    # sums, counts and inertia of 2600 points carry over chunk boundaries.
    code = """
        import hashlib, numpy as np
        from dovaruri import _vornal as vn
        rng = np.random.default_rng(3)
        digest = hashlib.sha256()
        for dtype, suffix, d in ((np.float64, "f64", 700), (np.float32, "f32", 1400)):
            x = np.round(rng.normal(0, 2, (2600, d)) * 2) / 2
            x[1300:1900] = x[:600]
            x = np.ascontiguousarray(x, dtype=dtype)
            init = np.ascontiguousarray(x[[5, 700, 1500, 2100, 2599]])
            for steps in (1, 2, 4):
                out = getattr(vn, "lloyd_blas_" + suffix)(x, vn.KMeansParams(5, init=init, max_iter=steps, tol=0.0))
                for value in out[:4]:
                    digest.update(np.asarray(value).tobytes())
        print(digest.hexdigest())
    """
    one, two, three = run_children(code, 300, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])
    assert two.stdout == one.stdout and three.stdout == one.stdout


def blas_lloyd_steps(monkeypatch, pipeline):
    """Every step's result of lloyd_blas with DOVARURI_LLOYD_PIPELINE set to
    `pipeline`: clusters listed block by block (k <= 512) and streamed
    (k > 512), and wide rows, a chunk two or three blocks of 512 points."""
    monkeypatch.setenv("DOVARURI_LLOYD_PIPELINE", pipeline)
    rng = np.random.default_rng(3)
    wide = np.round(rng.normal(0, 2, (2600, 700)) * 2) / 2
    wide[1300:1900] = wide[:600]
    out = []
    for dtype, suffix in DTYPES:
        sets = [(blas_lloyd_data(kind, d, dtype), k) for kind in ("grid", "repeated", "non-finite")
                for d, k in ((5, 8), (17, 530))] + [(wide.astype(dtype), 5)]
        for x, k in sets:
            init = np.ascontiguousarray(x[np.linspace(0, len(x) - 1, k).astype(int)])
            init[~np.isfinite(init)] = 0.5
            for steps in (1, 3):
                got = fn("lloyd_blas", suffix)(x, P(k, init=init, max_iter=steps, tol=0.0))
                out.append([np.asarray(v).tobytes() for v in got])
    return out


def test_lloyd_blas_pipelined_sums_equal_the_loop_on_one_thread(monkeypatch):
    # On the tests' pool of four threads the sums of a chunk run, a task per
    # cluster, beside the next chunk's products; with the switch off each
    # block is summed right after its assignment on the calling thread, as
    # on a pool of one. Centres, labels and inertia must be the same bits.
    assert blas_lloyd_steps(monkeypatch, "on") == blas_lloyd_steps(monkeypatch, "off")


# ---------------------------------------------------------------------------
# MacQueen and Hartigan-Wong: means of the final clusters, no improving move


@pytest.mark.parametrize("name", ["macqueen", "hartigan_wong", "hartigan_wong_quick"])
@pytest.mark.parametrize("dtype, suffix", DTYPES)
def test_sequential_runs_report_means_and_their_inertia(name, dtype, suffix):
    # Seeds that are not the means of their first clusters.
    out = fn(name, suffix)(X6.astype(dtype), P(2, init=np.array([[1.0], [10.0]], dtype), tol=0))
    assert out[0].ravel().tolist() == [1.0, 11.0]
    assert out[1].tolist() == [0, 0, 0, 1, 1, 1] and out[3] == 4.0
    early = fn(name, suffix)(X6.astype(dtype), P(2, init=np.array([[1.0], [10.0]], dtype), max_iter=1))
    assert early[0].ravel().tolist() == [1.0, 11.0] and early[2] == 1 and early[3] == 4.0


def best_single_move_gain(x, labels, k):
    """Largest decrease of the within-cluster sum of squares by moving one point."""
    best = 0.0
    for p in range(len(x)):
        a = labels[p]
        size_a = np.sum(labels == a)
        if size_a < 2:
            continue
        removal = np.sum((x[p] - x[labels == a].mean(0)) ** 2) * size_a / (size_a - 1)
        for c in range(k):
            if c == a:
                continue
            size_c = np.sum(labels == c)
            add = 0.0 if size_c == 0 else np.sum((x[p] - x[labels == c].mean(0)) ** 2) * size_c / (size_c + 1)
            best = max(best, removal - add)
    return best


@pytest.mark.parametrize("name", ["hartigan_wong", "hartigan_wong_quick"])
@pytest.mark.parametrize("seed", range(12))
def test_hartigan_wong_ends_locally_optimal(name, seed):
    rng = np.random.default_rng(seed)
    n, d, k = int(rng.integers(8, 50)), int(rng.integers(1, 4)), int(rng.integers(2, 6))
    x = rng.normal(size=(n, d))
    init = ["random", "first", "kmeans++", "kgeometric++"][seed % 4]
    centres, labels, n_iter, inertia, _ = fn(name, "f64")(x, P(k, tol=0, max_iter=10_000, seed=seed, init=init))
    assert n_iter < 10_000
    assert best_single_move_gain(x, labels, k) <= 1e-9
    means = np.array([x[labels == c].mean(0) if np.any(labels == c) else centres[c] for c in range(k)])
    np.testing.assert_allclose(centres, means, rtol=1e-12, atol=1e-12)
    assert inertia == pytest.approx(np.sum((x - means[labels]) ** 2), rel=1e-12)


@pytest.mark.parametrize("name", ["hartigan_wong", "hartigan_wong_quick"])
def test_hartigan_wong_small_cases(name):
    f = fn(name, "f64")
    x = np.random.default_rng(2).normal(size=(20, 2))
    one = f(x, P(1, tol=0))
    assert one[2] == 2 and set(one[1]) == {0}  # a point never moves into its own cluster
    np.testing.assert_allclose(one[0][0], x.mean(0), rtol=1e-12)
    same = f(np.ones((6, 2)), P(3, tol=0, init="first"))
    assert same[1].tolist() == [0] * 6 and same[2] == 2 and same[3] == 0.0
    alone = f(x[:5], P(5, tol=0, init="first"))
    assert alone[1].tolist() == [0, 1, 2, 3, 4] and alone[2] == 2 and alone[3] == 0.0


# ---------------------------------------------------------------------------
# Bound-based runs: Lloyd's clustering from the same start


def bound_dataset(i):
    rng = np.random.default_rng(5000 + i)
    d = int(rng.integers(2, 51))
    k = int(rng.integers(2, 65))
    # Sizes on both sides of 1024 points, where Exponion and Shallot move
    # their passes from the run's thread to the pool.
    n = int(rng.integers(k + 5, 1400))
    if i % 2:
        centres = rng.normal(scale=10.0, size=(k, d))
        x = centres[rng.integers(0, k, size=n)] + rng.normal(size=(n, d))
    else:
        x = rng.normal(size=(n, d))
    init = ["random", "first", "kmeans++", "kgeometric++", "fixed"][i % 5]
    if init == "fixed":
        init = x[rng.choice(n, k, replace=False)].copy()
    return x, k, init


@pytest.mark.parametrize("i", range(104))
def test_bound_runs_give_lloyds_clustering(i):
    x, k, init = bound_dataset(i)
    for dtype, suffix in DTYPES:
        data = x.astype(dtype)
        start = init.astype(dtype) if isinstance(init, np.ndarray) else init
        params = P(k, init=start, tol=0, seed=i, max_iter=1000)
        reference = fn("lloyd", suffix)(data, params)
        for name in BOUND:
            out = fn(name, suffix)(data, params)
            assert np.array_equal(out[1], reference[1]), name
            assert out[2] == reference[2], name
            np.testing.assert_allclose(out[0], reference[0], rtol=1e-4 if suffix == "f32" else 1e-10, atol=1e-5)


def test_shallot_search_radius_follows_the_second_centre():
    # A walk that finds a new nearest centre must keep the centres that can
    # still be second within reach; otherwise point 13 stays at centre 1 in
    # the third pass and the run ends with point 10 at centre 1.
    x = np.array([[-1.541, 6.803], [10.859, 1.191], [11.368, 5.004], [5.56, -4.776], [4.962, 9.394],
                  [-4.259, -5.324], [-0.48, 5.06], [-4.441, 9.266], [3.522, 5.794], [-2.507, 5.941],
                  [5.187, 1.725], [9.289, -5.825], [0.805, 3.88], [5.29, -3.422], [8.935, -5.598],
                  [-5.477, -4.528], [10.358, 9.92], [0.155, 10.397], [1.118, 9.744], [-3.421, 3.225],
                  [9.251, -4.636], [0.592, -5.787], [-5.122, 10.67], [-0.614, 9.525], [4.723, -5.785]])
    params = P(5, init=x[[2, 20, 24, 14, 3]].copy(), tol=0, max_iter=500)
    reference = vn.lloyd_f64(x, params)
    out = vn.shallot_f64(x, params)
    assert out[1][10] == 4
    assert np.array_equal(out[1], reference[1]) and out[2] == reference[2]


@pytest.mark.parametrize("name", BOUND)
@pytest.mark.parametrize(
    "params, centres, labels, n_iter",
    [
        ({"max_iter": 1}, [1, 10], [0, 0, 0, 1, 1, 1], 1),  # the start
        ({"tol": 0.0}, [1, 11], [0, 0, 0, 1, 1, 1], 2),  # stable
        ({"tol": 1.0}, [1, 11], [0, 0, 0, 1, 1, 1], 2),  # converged, labels of the start
    ],
)
def test_bound_runs_stop_states(name, params, centres, labels, n_iter):
    out = fn(name, "f64")(X6, P(2, init=np.array([[1.0], [10.0]]), **params))
    assert out[0].ravel().tolist() == centres and out[1].tolist() == labels and out[2] == n_iter
    assert out[3] is None and out[4] is None


@pytest.mark.parametrize("name", BOUND)
def test_bound_runs_single_cluster_and_duplicates(name):
    f = fn(name, "f64")
    x = np.random.default_rng(9).normal(size=(40, 3))
    one = f(x, P(1, tol=0))
    assert one[2] == 2 and set(one[1]) == {0}
    np.testing.assert_allclose(one[0][0], x.mean(0), rtol=1e-12)
    repeated = np.repeat(x[:4], 10, axis=0)  # four distinct points, eight clusters
    for init in ("kmeans++", "kgeometric++", "random"):
        out = f(repeated, P(8, init=init, tol=0, max_iter=50))
        reference = vn.lloyd_f64(repeated, P(8, init=init, tol=0, max_iter=50))
        # Duplicated centres tie exactly; the partition is Lloyd's, whichever
        # of the equal centres takes the points.
        together = out[1][:, None] == out[1][None, :]
        assert np.array_equal(together, reference[1][:, None] == reference[1][None, :])
        assert np.all(out[1] < 8)


# ---------------------------------------------------------------------------
# Hard input: never a crash or a hang


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("dtype, suffix", DTYPES)
def test_degenerate_input(name, dtype, suffix):
    f = fn(name, suffix)
    x = np.random.default_rng(0).normal(size=(8, 2)).astype(dtype)
    for init in ("random", "first", "kmeans++"):
        with pytest.raises(RuntimeError, match=r"^worker thread panicked(\n|$)"):
            f(x, P(0, init=init))
    for init in ("random", "first"):
        with pytest.raises(RuntimeError, match=r"^worker thread panicked(\n|$)"):
            f(x, P(9, init=init))  # more clusters than points
    with pytest.raises(RuntimeError, match=r"^worker thread panicked(\n|$)"):
        f(x[:0], P(2, init="kmeans++"))  # no point to draw
    for init in ("kmeans++", "kgeometric++"):
        # Every point on a chosen centre: the next centre is drawn uniformly.
        out = f(np.zeros((5, 2), dtype), P(3, init=init))
        assert out[1].shape == (5,) and np.all(out[0] == 0)
        out = f(np.array([[0], [0], [1]], dtype), P(3, init=init))
        assert set(out[0].ravel()) <= {0, 1}
        out = f(x, P(20, init=init, max_iter=5))  # k above the number of points
        assert out[0].shape == (20, 2)
        assert f(np.zeros((6, 0), dtype), P(2, init=init))[0].shape == (2, 0)
    assert f(np.zeros((6, 0), dtype), P(2, init="first"))[1].shape == (6,)
    nan_rows = x.copy()
    nan_rows[3] = np.nan
    for init in ("random", "first"):
        try:
            out = f(nan_rows, P(3, init=init, max_iter=20))
        except RuntimeError as e:
            # Exponion and Shallot sort centre distances; a NaN centre has no order.
            assert name in ("exponion", "shallot") and str(e) == "worker thread panicked"
        else:
            assert np.all((0 <= out[1]) & (out[1] < 3))
    with pytest.raises(RuntimeError, match="^k-means\\+\\+ seeding: non-finite distances$"):
        f(nan_rows, P(3, init="kmeans++"))
    fixed = f(x[:0], P(2, init=np.zeros((2, 2), dtype)))
    assert fixed[1].shape == (0,) and fixed[3] in (0.0, None)
    # Says how much was asked for, on its first line (the notes follow).
    refused = r"(?m)\Acannot allocate \d+( x \d+)* bytes$"
    with pytest.raises(MemoryError, match=refused):
        f(np.zeros((3, 0), dtype), P(2**62, init="first"))
    with pytest.raises(MemoryError, match=refused):
        f(x, P(2**61, init="first"))


@pytest.mark.parametrize("k, text", [
    (2**61, "2305843009213693952 x 8 bytes"),  # k counters of 8 bytes: the size overflows
    (2**45, "281474976710656 bytes"),  # representable, beyond any address space: refused by the allocator
])
def test_refused_allocation_on_the_worker_says_how_much(k, text):
    x = np.random.default_rng(0).normal(size=(8, 2))
    with pytest.raises(MemoryError, match=f"(?m)\\Acannot allocate {text}$"):
        vn.lloyd_f64(x, P(k, init="first"))
    assert vn.lloyd_f64(X6, P(2, init="first"))[1].tolist() == [0, 0, 0, 1, 1, 1]


def test_naive_lloyd_all_nan_point_gets_a_cluster():
    out = vn.lloyd_naive_f64(np.array([[np.nan], [0.0], [1.0]]), P(2, init="first"))
    assert np.all((0 <= out[1]) & (out[1] < 2))


def test_blas_lloyd_without_columns_prints_nothing(capfd):
    out = vn.lloyd_blas_f64(np.zeros((10, 0)), P(2, init="first"))
    assert out[1].tolist() == [0] * 10
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# Interruption


@pytest.fixture(scope="module")
def long_data():
    return np.random.default_rng(0).random((1_000_000, 8))


# Runs whose every phase (the first assignment, and for these the passes that
# follow) takes seconds on one thread: 400 centres in 512 dimensions.
ONE_PHASE_RUNS = [("start", name) for name in ["elkan", "hamerly", "hartigan_wong", "lloyd_naive"]] + [
    ("pass", name) for name in ["elkan", "simp_elkan", "exponion", "shallot"]]


@pytest.mark.parametrize("phase, name", ONE_PHASE_RUNS)
def test_ctrl_c_stops_a_run_inside_one_long_pass(phase, name):
    # With one thread a pass is one chunk of all points. The signal comes 0.3 s
    # into the first assignment, or 0.3 s into the first pass after it (the
    # child times a run of the first assignment alone first).
    code = f"""
        import sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import numpy as np
        from support import interrupted_after
        from dovaruri import _vornal as vn
        x = np.random.default_rng(0).standard_normal(({120_000 if phase == "start" else 60_000}, 512), dtype=np.float32)
        fn = vn.{name}_f32
        delay = 0.3
        if "{phase}" == "pass":
            t = time.monotonic()
            fn(x, vn.KMeansParams(400, max_iter=1, tol=0, init="first"))
            delay += time.monotonic() - t
        try:
            with interrupted_after(delay) as state:
                fn(x, vn.KMeansParams(400, max_iter=10**9, tol=0, init="first"))
        except KeyboardInterrupt:
            print(time.monotonic() - state.sent)  # until the call has ended
    """
    out = run_child(code, timeout=120, env={"DOVARURI_NUM_THREADS": 1}).stdout
    assert out.strip(), "the run ended before the signal"
    assert float(out) < 1.0 * reaction_scale()  # a pass without checks takes longer


def test_ctrl_c_repeatedly_never_hangs(long_data):
    rng = np.random.default_rng(7)
    data = long_data[:200_000]
    params = P(200, tol=0, max_iter=10**9, init="first")
    for _ in range(25):
        assert_interrupted(lambda: vn.lloyd_f64(data, params), float(rng.uniform(0, 0.03)))
    assert vn.lloyd_f64(X6, P(2, init="first"))[1].tolist() == [0, 0, 0, 1, 1, 1]


def test_interrupt_of_one_call_ends_another_with_runtime_error(long_data):
    long_data = long_data[:200_000]
    params = P(200, tol=0, max_iter=10**9, init="first")
    other = {}

    def run_other():
        try:
            vn.lloyd_f64(long_data, params)
        except Exception as e:  # noqa: BLE001 - the error is the result
            other["error"] = e

    thread = threading.Thread(target=run_other)
    thread.start()
    # Interrupt only once the other call is running: its set-up clears the
    # process-wide interruption, so one that started later would never end.
    calls = {i.offset for i in dis.get_instructions(run_other) if i.opname == "CALL"}

    def other_is_inside_the_call():
        frame = sys._current_frames().get(thread.ident)
        return frame is not None and frame.f_code is run_other.__code__ and frame.f_lasti in calls

    deadline = time.monotonic() + 60
    while not other_is_inside_the_call():
        assert thread.is_alive() and time.monotonic() < deadline
        time.sleep(0.001)
    time.sleep(0.05)
    assert_interrupted(lambda: vn.lloyd_f64(long_data, params), 0.1)
    thread.join(5)
    assert not thread.is_alive()
    assert type(other["error"]) is RuntimeError and str(other["error"]) == "interrupted"
