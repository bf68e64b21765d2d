"""K-medoids clustering and silhouettes over condensed and square dissimilarities."""

import math

import numpy as np
import pytest

from dovaruri import _vornal as v
from data import LINE, condensed, meds_of
from support import run_child

U64 = np.uint64
SUFFIX_TYPES = {"f32": np.float32, "f64": np.float64, "i32": np.int32, "i64": np.int64}


def internal_failure(fn, *args, match=None):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    if match is not None:
        assert match in str(info.value), str(info.value)
    return info.value


def points_matrix(n, seed, dim=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, dim))
    return np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))


def loss_of(d, meds):
    return d[:, [int(m) for m in meds]].min(axis=1).sum()


# ---- brute-force re-statements ----


def pam_build_ref(d, k):
    n = d.shape[0]
    m0 = int(np.argmin(d.sum(axis=0) - np.diag(d)))
    meds = [m0]
    near = d[:, m0].copy()
    for _ in range(1, k):
        change = np.minimum(d - near[:, None], 0.0).sum(axis=0) - np.minimum(np.diag(d) - near, 0) - near
        best = int(np.argmin(change))
        if change[best] >= 0:
            break
        meds.append(best)
        near = np.minimum(near, d[:, best])
        near[best] = 0.0
    return near.sum(), meds


def pam_swap_ref(d, meds, max_iter=100):
    meds = list(meds)
    loss = loss_of(d, meds)
    for _ in range(max_iter):
        best = (0.0, None)
        for j in range(d.shape[0]):
            if j in meds:
                continue
            for m in range(len(meds)):
                trial = meds.copy()
                trial[m] = j
                change = loss_of(d, trial) - loss
                if change < best[0] - 1e-12:
                    best = (change, (m, j))
        if best[1] is None:
            break
        meds[best[1][0]] = best[1][1]
        loss = loss_of(d, meds)
    return loss, meds


def assert_single_swaps_do_not_improve(d, meds, value):
    """No exchange of one medoid for one other point raises value(d, medoids)."""
    meds = [int(m) for m in meds]
    for j in range(d.shape[0]):
        if j in meds:
            continue
        for m in range(len(meds)):
            trial = list(meds)
            trial[m] = j
            assert value(d, trial) <= value(d, meds) + 1e-9, (m, j)


def assert_swap_local_optimum(d, meds):
    assert_single_swaps_do_not_improve(d, meds, lambda d, m: -loss_of(d, m))


# ---- clustering against the re-statements ----


@pytest.mark.parametrize("seed", range(6))
def test_pam_build_and_swap_match_brute_force(seed):
    d = points_matrix(25, seed)
    k = 2 + seed % 3
    ref_loss, ref_meds = pam_build_ref(d, k)
    loss, labels, meds, one = v._pam_build_f64(d, k)
    assert one == 1 and list(meds) == ref_meds
    assert loss == pytest.approx(ref_loss, rel=1e-12)
    assert list(labels) == list(np.argmin(d[:, meds], axis=1))

    init = meds_of(*range(k))
    ref_loss, ref_meds = pam_swap_ref(d, [int(m) for m in init])
    loss, labels, meds, iters, swaps = v._pam_swap_f64(condensed(d), init, 100)
    assert list(meds) == ref_meds and loss == pytest.approx(ref_loss, rel=1e-12)
    assert iters == swaps + 1


@pytest.mark.parametrize("family", ["fasterpam", "fastpam1", "rand_fasterpam"])
@pytest.mark.parametrize("seed", range(4))
def test_swap_searches_end_in_local_optimum(family, seed):
    d = points_matrix(30, seed + 10)
    init = meds_of(0, 1, 2, 3)
    args = (condensed(d), init, 100) + ((seed,) if family == "rand_fasterpam" else ())
    loss, labels, meds, iters, swaps = getattr(v, f"_{family}_f64")(*args)
    meds = [int(m) for m in meds]
    assert loss == pytest.approx(loss_of(d, meds), rel=1e-12)
    assert list(labels) == list(np.argmin(d[:, meds], axis=1))
    assert_swap_local_optimum(d, meds)
    assert list(init) == [0, 1, 2, 3]  # the caller's array is not changed


@pytest.mark.parametrize("suffix", ["i32", "i64"])
def test_integer_fastpam1_equals_pam_swap_and_rand_is_reproducible(suffix):
    rng = np.random.default_rng(5)
    d = rng.integers(1, 1000, size=(40, 40))
    d = np.triu(d, 1)
    d = d + d.T
    c = condensed(d).astype(SUFFIX_TYPES[suffix])
    init = meds_of(0, 1, 2)
    a = getattr(v, f"_pam_swap_{suffix}")(c, init, 50)
    b = getattr(v, f"_fastpam1_{suffix}")(c, init, 50)
    assert type(a[0]) is int and a[0] == b[0] and list(a[2]) == list(b[2]) and a[3:] == b[3:]
    r1 = getattr(v, f"_rand_fasterpam_{suffix}")(c, init, 50, 7)
    r2 = getattr(v, f"_rand_fasterpam_{suffix}")(c, init, 50, 7)
    assert r1[0] == r2[0] and list(r1[2]) == list(r2[2]) and r1[3:] == r2[3:]


@pytest.mark.parametrize("suffix", ["f32", "f64", "i32", "i64"])
def test_every_suffix_runs_with_its_own_type_only(suffix):
    d = (points_matrix(12, 3) * 100).astype(SUFFIX_TYPES[suffix])
    c = condensed(d)
    for fam in ["fasterpam", "fastpam1", "pam_swap"]:
        loss, labels, meds, _, _ = getattr(v, f"_{fam}_{suffix}")(c, meds_of(0, 1), 10)
        assert loss == pytest.approx(float(d[:, meds].astype(np.float64).min(1).sum()))
    assert getattr(v, f"_pam_build_{suffix}")(d, 2)[3] == 1
    assert len(getattr(v, f"_alternating_{suffix}")(d, meds_of(0, 1), 10)) == 4
    other = np.float64 if suffix != "f64" else np.float32
    with pytest.raises(TypeError, match="argument 'dist'"):
        getattr(v, f"_fasterpam_{suffix}")(c.astype(other), meds_of(0, 1), 10)
    with pytest.raises(TypeError, match="argument 'meds'"):
        getattr(v, f"_fasterpam_{suffix}")(c, np.array([0, 1]), 10)
    with pytest.raises(TypeError, match="argument 'dist'"):
        getattr(v, f"_fasterpam_{suffix}")(d, meds_of(0, 1), 10)


def test_names_and_signatures():
    assert v._fasterpam_i64.__name__ == "fasterpam_i64"
    assert v._pam_build_f64.__text_signature__ == "(dist, k)"


# ---- worked examples and edge cases ----

def test_alternating_line_example():
    loss, labels, meds, iters = v._alternating_f64(LINE, meds_of(3), 5)
    assert (loss, list(labels), list(meds), iters) == (11.0, [0, 0, 0, 0], [1], 2)
    loss, labels, meds, iters = v._alternating_f64(LINE, meds_of(3), 0)
    assert (loss, list(meds), iters) == (27.0, [3], 0)


# Matrices on which the medoid steps cycle: an asymmetric one, and a
# symmetric one with a non-zero diagonal.
CYCLING = {
    "asymmetric": [[0, 6, 7, 3], [4, 0, 8, 9], [3, 6, 0, 6], [8, 6, 7, 0]],
    "diagonal": [[16, 10, 9, 11], [10, 2, 10, 15], [9, 10, 12, 8], [11, 15, 8, 18]],
}


@pytest.mark.parametrize("name", sorted(CYCLING))
@pytest.mark.parametrize("suffix", ["f64", "i32"])
def test_alternating_ends_when_the_medoids_repeat(name, suffix):
    code = f"""
        import numpy as np
        from dovaruri import _vornal as v
        fn = v._alternating_{suffix}
        d = np.array({CYCLING[name]}, dtype=np.{SUFFIX_TYPES[suffix].__name__})
        start = np.array([0, 1], dtype=np.uint64)
        loss, labels, meds, iters = fn(d, start, 2**64 - 1)
        # the medoid lists step by step, one medoid step per call
        seen = [start.tolist()]
        while seen[-1] not in seen[:-1]:
            seen.append(fn(d, np.array(seen[-1], dtype=np.uint64), 1)[2].tolist())
        first = seen.index(seen[-1])
        period = len(seen) - 1 - first
        # the run ended on a list it held before, soon after entering the cycle
        assert iters >= first + period >= 2, (iters, seen)
        assert iters <= 2 * max(first, period + 1) + period, (iters, first, period)
        assert meds.tolist() == seen[first + (iters - first) % period]
        # the loss and labels belong to the returned medoids
        assert loss == sum(d[i, meds[labels[i]]] for i in range(4))
        assert labels.tolist() == fn(d, meds, 0)[1].tolist()
    """
    run_child(code, timeout=60)


@pytest.mark.parametrize("family", ["fasterpam", "rand_fasterpam", "fastpam1", "pam_swap"])
def test_single_medoid_and_max_iter_zero(family):
    extra = (3,) if family == "rand_fasterpam" else ()
    fn = getattr(v, f"_{family}_f64")
    c = condensed(LINE)
    # k = 1: iterations 1 even for max_iter 0, the medoid moves to point 1 (point 2 ties).
    assert fn(c, meds_of(3), 0, *extra)[0] == 11.0
    r = fn(c, meds_of(3), 0, *extra)
    assert (list(r[1]), list(r[2]), r[3], r[4]) == ([0, 0, 0, 0], [1], 1, 1)
    r = fn(c, meds_of(1), 9, *extra)
    assert (r[0], list(r[2]), r[3], r[4]) == (11.0, [1], 1, 0)
    # k >= 2, max_iter 0: the initial assignment.
    r = fn(c, meds_of(0, 1), 0, *extra)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (10.0, [0, 1, 1, 1], [0, 1], 0, 0)
    # k = n: nothing to swap.
    r = fn(c, meds_of(2, 0, 3, 1), 5, *extra)
    assert (r[0], list(r[1]), r[3], r[4]) == (0.0, [1, 3, 0, 2], 1, 0)
    # one point
    r = fn(np.zeros(0), meds_of(0), 5, *extra)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (0.0, [0], [0], 1, 0)


def test_pam_build_edge_cases():
    d = np.full((5, 5), 2.0)
    np.fill_diagonal(d, 0.0)
    loss, labels, meds, _ = v._pam_build_f64(d, 2)
    assert list(meds) == [0, 1] and loss == 6.0
    # duplicates: fewer distinct positions than k
    x = np.array([0.0, 0.0, 5.0, 5.0])
    d = np.abs(np.subtract.outer(x, x))
    loss, labels, meds, _ = v._pam_build_f64(d, 3)
    assert loss == 0.0 and len(meds) == 2 and set(labels) == {0, 1}
    # sums beyond the int32 range are exact
    big = np.full((3, 3), 2**31 - 1, dtype=np.int32)
    np.fill_diagonal(big, 0)
    assert v._pam_build_i32(big, 1)[0] == 2 * (2**31 - 1)
    internal_failure(v._pam_build_f64, d, 0, match="invalid N")
    internal_failure(v._pam_build_f64, d, 5, match="k must be at most N")
    internal_failure(v._pam_build_f64, np.zeros((0, 0)), 1, match="k must be at most N")


@pytest.mark.parametrize("sfx", ["f32", "f64"])
@pytest.mark.parametrize("bad, diagonal", [(0, np.nan), (0, 0.0), (3, np.nan), (8, 0.0)])
def test_pam_build_leaves_a_nan_point_aside(bad, diagonal, sfx):
    # A point with NaN distances to every other never improves a column sum
    # or a change, so BUILD chooses the medoids of the other points: those
    # of the matrix without it. (It used to stop at one medoid when the NaN
    # point was point 0.)
    dt = SUFFIX_TYPES[sfx]
    d = points_matrix(9, 41).astype(dt)
    keep = [i for i in range(9) if i != bad]
    want = v._pam_build_f64(d[np.ix_(keep, keep)].astype(np.float64), 4)
    d[bad, :] = d[:, bad] = np.nan
    d[bad, bad] = diagonal
    loss, labels, meds, _ = getattr(v, f"_pam_build_{sfx}")(d, 4)
    assert [keep[m] for m in want[2]] == list(meds)
    assert list(labels[keep]) == list(want[1])
    assert math.isnan(loss)


def test_pam_build_nan_pair():
    # One NaN distance, between points 0 and 3: neither column can be the
    # first medoid, and the build still adds k medoids with a finite loss.
    x = np.array([0.0, 1.0, 2.0, 5.0, 6.0, 10.0, 11.0])
    d = np.abs(np.subtract.outer(x, x))
    d[0, 3] = d[3, 0] = d[0, 0] = np.nan
    loss, labels, meds, _ = v._pam_build_f64(d, 3)
    assert list(meds) == [4, 1, 5] and loss == 4.0 and list(labels) == [1, 1, 1, 0, 0, 2, 2]


def test_square_input_any_layout():
    d = points_matrix(15, 2)
    want = v._alternating_f64(d, meds_of(0, 5), 10)
    for view in [np.asfortranarray(d), d.T, d[::-1, ::-1][::-1, ::-1], np.ascontiguousarray(d.T).T]:
        got = v._alternating_f64(view, meds_of(0, 5), 10)
        assert got[0] == want[0] and list(got[2]) == list(want[2])
    asym = d.copy()
    asym[0, 1] = 100.0
    flipped = v._pam_build_f64(asym[::-1, ::-1], 2)
    assert flipped[0] == v._pam_build_f64(np.ascontiguousarray(asym[::-1, ::-1]), 2)[0]


@pytest.mark.parametrize("length, ok", [(0, True), (1, True), (2, False), (3, True), (4, False), (5, False), (6, True)])
def test_condensed_length(length, ok):
    c = np.arange(1, length + 1, dtype=np.float64)
    if ok:
        assert v._fastpam1_f64(c, meds_of(0), 3)[3] == 1
    else:
        with pytest.raises(ValueError, match=r"condensed distance vector length must be n\*\(n-1\)/2"):
            v._fastpam1_f64(c, meds_of(0), 3)


def test_contiguity_checks_come_before_the_length_check():
    strided = np.arange(6, dtype=U64)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        v._fasterpam_f64(np.ones(4), strided, 3)
    with pytest.raises(TypeError, match="not contiguous"):
        v._silhouette_f64(np.ones((3, 3)), np.arange(6, dtype=U64)[::2], False)


CONDENSED_ENTRIES = [
    ("fasterpam", ()), ("rand_fasterpam", (7,)), ("par_fasterpam", (7, 2)), ("fastpam1", ()), ("pam_swap", ()),
    ("fastmsc", ()), ("fastermsc", ()), ("pammedsil_swap", ()), ("pamsil_swap", ()),
]


@pytest.mark.parametrize("family, extra, sfx", [(family, extra, sfx) for family, extra in CONDENSED_ENTRIES
                                                 for sfx in ("f32", "f64", "i32", "i64")
                                                 if hasattr(v, f"_{family}_{sfx}")])
def test_condensed_vector_of_any_layout(family, extra, sfx):
    fn = getattr(v, f"_{family}_{sfx}")
    dt = SUFFIX_TYPES[sfx]
    c = condensed(points_matrix(9, 31) * 100).astype(dt)
    unaligned = np.zeros(c.nbytes + 1, dtype=np.uint8)[1:].view(dt)
    unaligned[:] = c
    want = fn(c, meds_of(0, 1, 2), 10, *extra)
    for view in (np.repeat(c, 2)[::2], np.repeat(c[::-1], 3)[::-3], c[::-1].copy()[::-1], unaligned):
        got = fn(view, meds_of(0, 1, 2), 10, *extra)
        assert got[0] == want[0] and got[3:] == want[3:]
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[2], want[2])


@pytest.mark.parametrize("family", ["fasterpam", "rand_fasterpam", "fastpam1", "pam_swap", "alternating"])
def test_bad_medoids_fail_cleanly(family):
    extra = (1,) if family == "rand_fasterpam" else ()
    fn = getattr(v, f"_{family}_f64")
    d = points_matrix(4, 0)
    dist = d if family == "alternating" else condensed(d)
    internal_failure(fn, dist, meds_of(), 3, *extra, match="invalid N")
    internal_failure(fn, dist, meds_of(0, 1, 2, 3, 0), 3, *extra, match="k must be at most N")
    # huge indices must not wrap into the vector
    for bad in [4, 2**32 + 1, 2**64 - 1]:
        err = internal_failure(fn, dist, meds_of(0, bad), 3, *extra)
        if family == "alternating":
            assert "index" in str(err)
        else:
            assert "the len is 6" in str(err)
    # repeated medoids are accepted
    fn(dist, meds_of(2, 2), 3, *extra)


def test_non_square_dist():
    err = internal_failure(v._pam_build_f64, np.zeros((3, 4)), 1)
    assert "3" in str(err) and "4" in str(err)
    internal_failure(v._silhouette_f64, np.zeros((3, 4)), meds_of(0, 0, 1), False)


def test_nan_distances_end_without_swapping_on_nan():
    # A swap search that takes a NaN change for an improvement never ends: the
    # searches run in a child process under a time limit.
    run_child("""
        import numpy as np
        from test_kmedoids import condensed, meds_of, points_matrix, v
        d = points_matrix(12, 4)
        d[3, :] = d[:, 3] = np.nan
        d[3, 3] = 0.0
        for family in ["fasterpam", "rand_fasterpam", "fastpam1", "pam_swap"]:
            extra = (2,) if family == "rand_fasterpam" else ()
            r = getattr(v, f"_{family}_f64")(condensed(d), meds_of(0, 1, 2), 2**64 - 1, *extra)
            assert r[3] < 1000 and len(r[1]) == 12, family
    """, timeout=120)


# Points 0, 1, 2 and 10, 11, 12 on a line and a point at 5 whose distance to
# point 1 is NaN; the searches start from medoids 0 and 1 (or 0, 1, 2), both
# in the left group. The NaN makes one medoid position's removal loss (or
# gain) NaN for every candidate; a NaN change never improves, but the other
# position's change is a number, and every search must find the exchanges
# the plain search finds. (They used to stop at once.)
def line_with_nan(xs, a, b):
    """Distances of points on a line, with D(a, b) = D(b, a) = NaN."""
    d = np.abs(np.subtract.outer(xs, xs))
    d[a, b] = d[b, a] = np.nan
    return d


NAN_LINE = line_with_nan([0.0, 1, 2, 10, 11, 12, 5], 1, 6)


@pytest.mark.parametrize("family, extra", [("fastpam1", ()), ("fasterpam", ()), ("rand_fasterpam", (3,)),
                                           ("par_fasterpam", (3, 2))])
def test_loss_searches_pass_over_a_nan_change(family, extra):
    want = v._pam_swap_f64(condensed(NAN_LINE), meds_of(0, 1), 20)
    assert (want[0], sorted(want[2])) == (8.0, [2, 4])
    loss, labels, meds, _, _ = getattr(v, f"_{family}_f64")(condensed(NAN_LINE), meds_of(0, 1), 20, *extra)
    assert loss == 8.0 and sorted(meds) == [2, 4]
    assert [int(meds[m]) for m in labels] == [int(want[2][m]) for m in want[1]]


@pytest.mark.parametrize("family", ["fastmsc", "fastermsc"])
@pytest.mark.parametrize("data, start", [
    (NAN_LINE, (0, 1, 2)),
    # k = 2: the first candidate (point 0) has a NaN ratio sum, the later
    # ones numbers.
    (line_with_nan([0.0, 1, 2, 10, 11, 12], 0, 5), (1, 2)),
])
def test_medoid_silhouette_searches_pass_over_a_nan_change(family, data, start):
    want = v._pammedsil_swap_f64(condensed(data), meds_of(*start), 20)
    got = getattr(v, f"_{family}_f64")(condensed(data), meds_of(*start), 20)
    assert got[0] == want[0] and sorted(got[2]) == sorted(want[2]) and want[3] > 1


# ---- silhouettes ----


@pytest.mark.parametrize("suffix", ["f32", "f64", "i32"])
@pytest.mark.parametrize("seed", range(3))
def test_silhouette_matches_sklearn(suffix, seed):
    from sklearn.metrics import silhouette_samples, silhouette_score

    d = points_matrix(40, seed)
    if suffix == "i32":
        d = np.round(d * 1000)
    d = d.astype(SUFFIX_TYPES[suffix])
    labels = np.random.default_rng(seed).integers(0, 3 + seed, 40).astype(U64)
    score, values = getattr(v, f"_silhouette_{suffix}")(d, labels, True)
    ref = d.astype(np.float64)
    assert score == pytest.approx(silhouette_score(ref, labels, metric="precomputed"), abs=1e-12)
    np.testing.assert_allclose(values, silhouette_samples(ref, labels, metric="precomputed"), atol=1e-12)
    assert getattr(v, f"_silhouette_{suffix}")(d, labels, False)[1].shape == (0,)


def test_silhouette_empty_cluster_numbers_and_single_cluster():
    x = np.array([0.0, 1.0, 10.0, 11.0])
    d = np.abs(np.subtract.outer(x, x))
    packed = v._silhouette_f64(d, meds_of(0, 0, 1, 1), True)
    gapped = v._silhouette_f64(d, meds_of(0, 0, 2, 2), True)
    huge = v._silhouette_f64(d, meds_of(5, 5, 2**40, 2**40), True)
    assert packed[0] == gapped[0] == huge[0] > 0.85
    for labels in [meds_of(0, 0, 0, 0), meds_of(3, 3, 3, 3)]:
        score, values = v._silhouette_f64(d, labels, True)
        assert score == 0.0 and list(values) == [0.0] * 4
    score, values = v._silhouette_f64(d, meds_of(), True)
    assert np.isnan(score) and values.shape == (0,)
    # a shorter label vector reads the leading block; a longer one fails
    assert v._silhouette_f64(d, meds_of(0, 1, 1), False)[0] == v._silhouette_f64(d[:3, :3], meds_of(0, 1, 1), False)[0]
    internal_failure(v._silhouette_f64, d, meds_of(0, 1, 1, 0, 1), False)
    # a point alone in its cluster scores 0
    assert v._silhouette_f64(d, meds_of(0, 0, 1, 2), True)[1][3] == 0.0


def test_silhouette_integer_equals_float():
    d = np.round(points_matrix(20, 9) * 50).astype(np.int32)
    labels = (np.arange(20) % 3).astype(U64)
    assert v._silhouette_i32(d, labels, False)[0] == v._silhouette_f64(d.astype(np.float64), labels, False)[0]


def medoid_silhouette_ref(d, meds):
    dm = np.sort(d[:, meds], axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(dm[:, 0] == 0, 0.0, dm[:, 0] / dm[:, 1])
    return 1 - r.mean(), 1 - r


def test_medoid_silhouette():
    d = points_matrix(30, 1)
    meds = meds_of(0, 7, 19)
    score, values = v._medoid_silhouette_f64(d, meds, True)
    ref_score, ref_values = medoid_silhouette_ref(d, meds)
    assert score == pytest.approx(ref_score, abs=1e-12)
    np.testing.assert_allclose(values, ref_values, atol=1e-12)
    # one medoid: no second cluster, 0.0; the index is still checked
    score, values = v._medoid_silhouette_f64(d, meds_of(4), True)
    assert score == 0.0 and list(values) == [0.0] * 30
    internal_failure(v._medoid_silhouette_f64, d, meds_of(30), False)
    internal_failure(v._medoid_silhouette_f64, d, meds_of(0, 30), False)
    internal_failure(v._medoid_silhouette_f64, d[:1, :1], meds_of(0, 0), False,
                     match="invalid k, must be over 1 and at most N")
    internal_failure(v._medoid_silhouette_f64, d, meds_of(), False)
    score, values = v._medoid_silhouette_f64(np.zeros((0, 0)), meds_of(), True)
    assert np.isnan(score) and values.shape == (0,)
    # equally far from both medoids: 0; repeated medoid: 1
    line = np.abs(np.subtract.outer([0.0, 1.0, 2.0], [0.0, 1.0, 2.0]))
    assert list(v._medoid_silhouette_f64(line, meds_of(0, 2), True)[1]) == [1.0, 0.0, 1.0]
    assert list(v._medoid_silhouette_i32(line.astype(np.int32), meds_of(1, 1), True)[1]) == [0.0, 1.0, 0.0]


# ---- parallel forms ----


@pytest.mark.parametrize("suffix", ["i32", "i64"])
def test_par_fasterpam_integer_equals_randomised(suffix):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(50, 2))
    d = np.round(np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1)) * 1000)
    c = condensed(d).astype(SUFFIX_TYPES[suffix])
    init = meds_of(0, 1, 2, 3)
    want = getattr(v, f"_rand_fasterpam_{suffix}")(c, init, 100, 11)
    for n_cpu in [1, 2, 0, 200, 70000]:
        got = getattr(v, f"_par_fasterpam_{suffix}")(c, init, 100, 11, n_cpu)
        assert got[0] == want[0] and list(got[1]) == list(want[1]) and list(got[2]) == list(want[2])
        assert got[3:] == want[3:]


def test_par_fasterpam_float_edge_cases():
    d = points_matrix(30, 6)
    c = condensed(d)
    loss, labels, meds, iters, swaps = v._par_fasterpam_f64(c, meds_of(0, 1, 2), 100, 4, 3)
    assert loss == pytest.approx(loss_of(d, meds), rel=1e-12)
    assert_swap_local_optimum(d, [int(m) for m in meds])
    assert v._par_fasterpam_f64(c, meds_of(0, 1), 0, 4, 2)[3:] == (0, 0)
    r = v._par_fasterpam_f64(np.zeros(0), meds_of(0), 0, 1, 2)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (0.0, [0], [0], 1, 0)
    internal_failure(v._par_fasterpam_f64, c, meds_of(), 5, 1, 2, match="invalid N")
    internal_failure(v._par_fasterpam_f64, c, meds_of(0, 2**64 - 1), 5, 1, 2, match="the len is 435")
    with pytest.raises(ValueError):
        v._par_fasterpam_f64(np.ones(4), meds_of(0, 1), 5, 1, 2)
    with pytest.raises(TypeError, match="not contiguous"):
        v._par_fasterpam_f64(np.ones(4), np.arange(4, dtype=U64)[::2], 5, 1, 2)
    with pytest.raises(TypeError, match="argument 'seed'"):
        v._par_fasterpam_f64(c, meds_of(0, 1), 5, None, 2)


@pytest.mark.parametrize("suffix", ["f32", "f64", "i32"])
def test_par_silhouette_equals_sequential(suffix):
    d = (points_matrix(45, 8) * 100).astype(SUFFIX_TYPES[suffix])
    labels = (np.arange(45) % 4).astype(U64)
    want = getattr(v, f"_silhouette_{suffix}")(d, labels, False)[0]
    for n_cpu in [1, 3, 0, 100]:
        assert getattr(v, f"_par_silhouette_{suffix}")(d, labels, n_cpu) == want
    # one cluster scores 0.0 here too; no points give NaN
    assert getattr(v, f"_par_silhouette_{suffix}")(d, np.zeros(45, dtype=U64), 2) == 0.0
    assert np.isnan(v._par_silhouette_f64(np.zeros((0, 0)), meds_of(), 2))
    internal_failure(v._par_silhouette_f64, np.zeros((2, 3)), meds_of(0, 1), 2)
    internal_failure(v._par_silhouette_f64, np.zeros((2, 2)), meds_of(0, 1, 0), 2)


# ---- medoid-silhouette searches and PAMSIL ----

MSC_FAMILIES = ["fastmsc", "fastermsc", "pammedsil_swap"]
FOUR = np.array([1.0, 10, 9, 11, 10, 1])  # points 0, 1, 10, 11 on a line
FOUR_SQUARE = np.abs(np.subtract.outer([0.0, 1, 10, 11], [0.0, 1, 10, 11]))


def labels_of_medoids(d, meds):
    """Nearest medoid, first position on ties, a medoid labelled with its own (last) position."""
    labels = np.argmin(d[:, meds], axis=1)
    for p, m in enumerate(meds):
        labels[m] = p
    return labels


def msc_value(d, meds):
    return medoid_silhouette_ref(d, [int(m) for m in meds])[0]


def silhouette_value(d, meds):
    from sklearn.metrics import silhouette_score

    labels = labels_of_medoids(d, [int(m) for m in meds])
    return silhouette_score(d, labels, metric="precomputed") if len(set(labels)) > 1 else 0.0


@pytest.mark.parametrize("family", MSC_FAMILIES)
def test_msc_worked_example_and_edge_cases(family):
    fn = getattr(v, f"_{family}_f64")
    r = fn(FOUR, meds_of(0, 2), 10)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (0.95, [0, 0, 1, 1], [1, 2], 2, 1)
    r = fn(FOUR, meds_of(0, 2), 0)
    assert r[0] == pytest.approx(1 - (1 / 9 + 1 / 11) / 4) and list(r[2]) == [0, 2] and r[3:] == (0, 0)
    # k = 1: the summed distance of the best single medoid, iterations 1 even for max_iter 0
    r = fn(np.array([1.0, 2, 1]), meds_of(0), 0)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (2.0, [0, 0, 0], [1], 1, 1)
    # k = n: nothing to exchange
    r = fn(FOUR, meds_of(3, 1, 0, 2), 10)
    assert (r[0], list(r[1]), r[3], r[4]) == (1.0, [2, 1, 3, 0], 1, 0)
    assert list(getattr(v, f"_{family}_f32")(FOUR.astype(np.float32), meds_of(0, 2), 10)[2]) == [1, 2]


@pytest.mark.parametrize("family", ["fastmsc", "fastermsc"])
def test_two_medoids_at_one_point(family):
    # every other point has ratio d/d = 1 and label 1; the search leaves this start
    c = condensed(points_matrix(6, 1))
    r = getattr(v, f"_{family}_f64")(c, meds_of(2, 2), 0)
    assert r[0] == pytest.approx(1 - 5 / 6) and list(r[1]) == [1] * 6
    assert getattr(v, f"_{family}_f64")(c, meds_of(2, 2), 10)[0] > 0.3


@pytest.mark.parametrize("family", MSC_FAMILIES)
@pytest.mark.parametrize("k", [2, 3, 4])
@pytest.mark.parametrize("seed", range(3))
def test_msc_searches_end_in_local_optimum(family, k, seed):
    d = points_matrix(14, seed + 20)
    loss, labels, meds, iters, swaps = getattr(v, f"_{family}_f64")(condensed(d), meds_of(*range(k)), 100)
    assert loss == pytest.approx(msc_value(d, meds), abs=1e-12)
    assert v._medoid_silhouette_f64(d, meds, False)[0] == pytest.approx(loss, abs=1e-12)
    assert list(labels) == list(labels_of_medoids(d, [int(m) for m in meds]))
    assert_single_swaps_do_not_improve(d, meds, msc_value)
    assert swaps >= 1 and iters >= 1


@pytest.mark.parametrize("k", [2, 3, 5])
def test_fastmsc_and_pammedsil_make_the_same_exchanges(k):
    d = points_matrix(40, k)
    a = v._fastmsc_f64(condensed(d), meds_of(*range(k)), 100)
    b = v._pammedsil_swap_f64(condensed(d), meds_of(*range(k)), 100)
    assert list(a[2]) == list(b[2]) and a[3:] == b[3:] and a[0] == pytest.approx(b[0], abs=1e-12)


def test_dynmsc_worked_example():
    r = v._dynmsc_f64(FOUR_SQUARE, meds_of(0, 1, 2), 2, 10)
    assert (r[0], list(r[1]), list(r[2]), r[3]) == (0.975, [0, 1, 2, 2], [0, 1, 2], 3)
    np.testing.assert_allclose(r[4], [0.95, 0.975])
    assert list(r[5]) == [2, 3] and r[6:] == (3, 1)
    # the same from a Fortran-ordered or reversed view of the matrix
    for view in [np.asfortranarray(FOUR_SQUARE), FOUR_SQUARE[::-1, ::-1][::-1, ::-1]]:
        assert v._dynmsc_f64(view, meds_of(0, 1, 2), 2, 10)[0] == 0.975


def test_dynmsc_range_of_k():
    d = points_matrix(20, 3)
    r = v._dynmsc_f64(d, meds_of(0, 1, 2, 3, 4), 0, 50)
    assert list(r[5]) == [1, 2, 3, 4, 5] and len(r[4]) == 5 and r[4][0] == 0.0
    best = int(np.argmax(r[4]))
    assert r[3] == best + 1 and r[0] == r[4][best] and len(r[2]) == r[3]
    assert r[0] == pytest.approx(msc_value(d, r[2]), abs=1e-12)
    assert list(r[1]) == list(labels_of_medoids(d, [int(m) for m in r[2]]))
    r = v._dynmsc_f32(d.astype(np.float32), meds_of(0, 1, 2), 7, 50)
    assert list(r[5]) == [3] and len(r[4]) == 1 and r[3] == 3
    r = v._dynmsc_f64(d, meds_of(0, 1), 1, 50)
    assert list(r[5]) == [1, 2] and r[4][0] == 0.0 and r[3] == 2
    r = v._dynmsc_f64(FOUR_SQUARE, meds_of(3), 1, 0)
    assert (r[0], list(r[1]), list(r[2]), r[3], list(r[4]), list(r[5]), r[6], r[7]) == (
        20.0, [0] * 4, [1], 1, [20.0], [1], 1, 1)


@pytest.mark.parametrize("k", [2, 3])
def test_pamsil_worked_cases_and_local_optimum(k):
    # k = 1: summed distance of the best medoid
    r = v._pamsil_swap_f64(condensed(LINE), meds_of(3), 10)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (11.0, [0, 0, 0, 0], [1], 1, 1)
    r = v._pamsil_swap_f64(np.zeros(0), meds_of(0), 10)
    assert (r[0], list(r[1]), list(r[2]), r[3], r[4]) == (0.0, [0], [0], 1, 0)
    # two separated groups, both medoids in the first: one exchange
    x = np.r_[np.linspace(0, 1, 5), np.linspace(10, 11, 5)]
    g = np.abs(np.subtract.outer(x, x))
    r = v._pamsil_swap_f64(condensed(g), meds_of(0, 1), 10)
    assert r[3:] == (2, 1) and r[0] == pytest.approx(silhouette_value(g, r[2]), abs=1e-12)
    # random data: the loss is the silhouette of the result, and no single exchange beats it
    d = points_matrix(12, k)
    init = meds_of(*range(k))
    loss, labels, meds, iters, swaps = v._pamsil_swap_f64(condensed(d), init, 100)
    assert loss == pytest.approx(silhouette_value(d, meds), abs=1e-12)
    assert list(labels) == list(labels_of_medoids(d, [int(m) for m in meds]))
    assert_single_swaps_do_not_improve(d, meds, silhouette_value)
    assert iters == swaps + 1
    r0 = v._pamsil_swap_f64(condensed(d), init, 0)
    assert r0[0] == pytest.approx(silhouette_value(d, init), abs=1e-12) and r0[3:] == (0, 0)
    r1 = v._pamsil_swap_f32(condensed(d).astype(np.float32), init, 1)
    r2 = v._pamsil_swap_f64(condensed(d), init, 1)
    assert r1[3:] == r2[3:] and list(r1[2]) == list(r2[2]) and r1[0] == pytest.approx(r2[0], abs=1e-6)
    # k = n: every point alone, silhouette 0
    r = v._pamsil_swap_f64(FOUR, meds_of(2, 0, 3, 1), 5)
    assert (r[0], list(r[1]), r[3], r[4]) == (0.0, [1, 3, 0, 2], 1, 0)


def test_pamsil_starts_from_a_negative_value():
    # Points at 0, -2, 1 and 3 with one medoid repeated three times: the start
    # and every single exchange score below zero, so only a search that starts
    # from the current value (not from 0.0) takes the best of them.
    x = np.array([0.0, -2.0, 1.0, 3.0])
    d = np.abs(np.subtract.outer(x, x))
    start_meds = [0, 0, 0]
    start = v._pamsil_swap_f64(condensed(d), meds_of(*start_meds), 0)[0]
    assert start == pytest.approx(silhouette_value(d, start_meds), abs=1e-12) and start < 0
    trials = []
    for pos in range(3):
        for j in (1, 2, 3):
            meds = list(start_meds)
            meds[pos] = j
            trials.append(v._pamsil_swap_f64(condensed(d), meds_of(*meds), 0)[0])
    assert max(trials) < 0
    loss, labels, meds, iters, swaps = v._pamsil_swap_f64(condensed(d), meds_of(*start_meds), 1)
    assert (swaps, loss) == (1, max(trials)) and loss > start
    loss, labels, meds, iters, swaps = v._pamsil_swap_f64(condensed(d), meds_of(*start_meds), 10)
    assert loss > 0 and swaps == 2 and loss == pytest.approx(silhouette_value(d, meds), abs=1e-12)


MSC_BAD = [
    # (meds, fragment); dist of 4 points
    (meds_of(), "invalid N"),
    (meds_of(0, 1, 2, 3, 0), "k must be at most N"),
    (meds_of(0, 4), "the len is 6"),
    (meds_of(0, 1, 2**64 - 1), "the len is 6"),
    (meds_of(2**32 + 1), "the len is 6"),
]


@pytest.mark.parametrize("family", MSC_FAMILIES + ["pamsil_swap", "dynmsc"])
@pytest.mark.parametrize("meds, fragment", MSC_BAD)
def test_bad_medoids_of_the_silhouette_searches(family, meds, fragment):
    fn = getattr(v, f"_{family}_f64")
    if family == "dynmsc":
        err = internal_failure(fn, FOUR_SQUARE, meds, 2, 5)
        if "len" in fragment:
            assert "index" in str(err)
        else:
            assert fragment in str(err)
    else:
        internal_failure(fn, FOUR, meds, 5, match=fragment)


def test_nan_distances_end_the_silhouette_searches():
    # As above: a NaN change must never count as an improvement, or the search
    # repeats for ever; the searches run in a child process under a time limit.
    run_child("""
        import numpy as np
        from test_kmedoids import MSC_FAMILIES, condensed, meds_of, points_matrix, v
        d = points_matrix(10, 5)
        d[4, :] = d[:, 4] = np.nan
        d[4, 4] = 0.0
        all_nan = np.full(45, np.nan)
        for family in MSC_FAMILIES + ["pamsil_swap", "dynmsc"]:
            fn = getattr(v, f"_{family}_f64")
            for k in (1, 2, 3):
                if family == "dynmsc":
                    r = fn(d, meds_of(*range(k)), 1, 2**64 - 1)
                    assert r[6] < 1000 and len(r[1]) == 10, (family, k)
                else:
                    r = fn(condensed(d), meds_of(*range(k)), 2**64 - 1)
                    assert r[3] < 1000 and len(r[1]) == 10, (family, k)
                    assert fn(all_nan, meds_of(*range(k)), 2**64 - 1)[3] < 1000, (family, k)
            if family == "dynmsc":
                r = fn(np.where(np.eye(10) > 0, 0.0, np.nan), meds_of(0, 1, 2), 2, 2**64 - 1)
                assert r[0] == 0.0 and list(r[2]) == [0, 1, 2] and r[3] == 3
    """, timeout=120)


def test_silhouette_search_argument_errors():
    with pytest.raises(ValueError, match="condensed distance vector length"):
        v._pamsil_swap_f64(np.ones(4), meds_of(0, 1), 5)
    with pytest.raises(TypeError, match="argument 'dist'"):
        v._fastmsc_f32(FOUR, meds_of(0, 1), 5)
    with pytest.raises(TypeError, match="argument 'dist'"):
        v._dynmsc_f64(FOUR, meds_of(0, 1), 1, 5)
    with pytest.raises(TypeError, match="not contiguous"):
        v._fastermsc_f64(FOUR, np.arange(6, dtype=U64)[::2], 5)
    internal_failure(v._dynmsc_f64, np.zeros((3, 4)), meds_of(0, 1), 1, 5)
    assert v._dynmsc_f64.__text_signature__ == "(dist, meds, minimum_k, max_iter)"


# ---- FasterPAM stopping rule on finite losses ----


def fasterpam_ref(d, meds, max_iter):
    """FasterPAM's passes by brute force: swap when the best change is negative, a pass ends at the last
    swapped candidate, and the run stops after a pass without a swap or without a lower loss."""
    meds = [int(m) for m in meds]
    n = d.shape[0]
    loss = loss_of(d, meds)
    last, iters, swaps = n, 0, 0
    while iters < max_iter:
        iters += 1
        start_swaps, start_loss = swaps, loss
        for j in range(n):
            if j == last:
                break
            if j in meds:
                continue
            changes = [loss_of(d, meds[:b] + [j] + meds[b + 1:]) - loss for b in range(len(meds))]
            b = int(np.argmin(changes))
            if changes[b] < 0:
                meds[b] = j
                loss = loss_of(d, meds)
                swaps += 1
                last = j
        if swaps == start_swaps or not loss < start_loss:
            break
    return loss, meds, iters, swaps


@pytest.mark.parametrize("seed", range(4))
def test_fasterpam_finite_runs_follow_the_pass_rule(seed):
    rng = np.random.default_rng(seed + 40)
    x = rng.normal(size=(30, 2))
    d = np.round(np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1)) * 1000).astype(np.int64)
    for max_iter in [1, 2, 100]:
        ref = fasterpam_ref(d, range(4), max_iter)
        got = v._fasterpam_i64(condensed(d), meds_of(0, 1, 2, 3), max_iter)
        assert (got[0], [int(m) for m in got[2]], got[3], got[4]) == ref
