"""Set-linkage hierarchical clustering: every linkage against a brute-force
re-statement that recomputes the linkage from the member sets at every step,
the matrix linkages against agnes and SciPy, the algorithms against each
other and edge cases (Ctrl-C: test_interrupt.py)."""


import numpy as np
import pytest
import scipy.cluster.hierarchy as sch
from scipy.spatial.distance import pdist, squareform

from dovaruri import _vornal as vn
from data import tie_free

LINKAGES = ["single", "complete", "average", "ward", "minimum_sum_squares", "minimum_variance",
            "minimum_variance_increase", "minimax", "hausdorff", "medoid", "minimum_sum", "minimum_sum_increase"]
PROTOTYPES = {"complete", "minimax", "medoid", "minimum_sum", "minimum_sum_increase"}
ALGORITHMS = ["set_agnes", "set_anderberg", "set_muellner", "set_nn_chain"]
DTYPES = {"f32": np.float32, "f64": np.float64}


def fn(algorithm, dt):
    return getattr(vn, f"{algorithm}_{dt}")


def rows(h):
    return [h.row(i) for i in range(len(h))]


# ---- the brute-force re-statement ----

def set_distance(link, D, A, B, sA, sB, squared=False):
    sub = D[np.ix_(A, B)]
    if link == "single":
        return sub.min()
    if link == "complete":
        return max(0.0, sub.max())
    if link == "average":
        return sub.mean()
    if link in ("ward", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase"):
        cross = (sub if squared else sub ** 2).sum()
        nA, nB = len(A), len(B)
        S = (sA * nA + sB * nB + cross) / (nA + nB)
        return {"ward": S - sA - sB, "minimum_sum_squares": S, "minimum_variance": S / (nA + nB),
                "minimum_variance_increase": (S - sA - sB) / (nA + nB)}[link]
    U = A + B
    if link == "minimax":
        return D[np.ix_(U, U)].max(axis=1).min()
    if link == "hausdorff":
        return max(sub.min(axis=1).max(), sub.min(axis=0).max())
    if link == "medoid":
        return D[sA, sB]
    if link == "minimum_sum":
        return D[np.ix_(U, U)].sum(axis=1).min()
    if link == "minimum_sum_increase":
        return D[np.ix_(U, U)].sum(axis=1).min() - sA - sB


def merged_stat(link, D, A, B, sA, sB, squared=False):
    """(statistic of the union, prototype) with A retiring and B surviving."""
    U = A + B
    if link == "complete":
        sub = D[np.ix_(A, B)]
        return None, (B[np.unravel_index(np.argmax(sub), sub.shape)[1]] if sub.max() > 0 else A[0])
    if link in ("ward", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase"):
        sub = D[np.ix_(A, B)]
        cross = (sub if squared else sub ** 2).sum()
        return (sA * len(A) + sB * len(B) + cross) / len(U), None
    if link == "minimax":
        c = U[int(np.argmin(D[np.ix_(U, U)].max(axis=1)))]
        return None, c
    if link == "medoid":
        c = U[int(np.argmin(D[np.ix_(U, U)].sum(axis=1)))]
        return c, c
    if link in ("minimum_sum", "minimum_sum_increase"):
        s = D[np.ix_(U, U)].sum(axis=1)
        c = U[int(np.argmin(s))]
        return s.min(), c
    return None, None


def brute_force(link, D, squared=False):
    n = len(D)
    slots = {i: ([i], i if link == "medoid" else 0.0, i) for i in range(n)}  # members, stat, id
    out = []
    for m in range(n - 1):
        keys = sorted(slots)
        best = None
        for a in range(len(keys)):
            for b in range(a):
                i, j = keys[a], keys[b]
                v = set_distance(link, D, slots[i][0], slots[j][0], slots[i][1], slots[j][1], squared)
                if best is None or v < best[0]:
                    best = (v, i, j)
        v, i, j = best
        A, sA, idA = slots.pop(i)
        B, sB, idB = slots[j]
        stat, proto = merged_stat(link, D, A, B, sA, sB, squared)
        if link in ("ward", "minimum_sum_squares"):
            h = 2 * v if squared else np.sqrt(2 * v)
        elif link in ("minimum_variance", "minimum_variance_increase"):
            h = 4 * v if squared else np.sqrt(4 * v)
        else:
            h = v
        out.append((min(idA, idB), max(idA, idB), h, len(A) + len(B), proto))
        slots[j] = (B + A, stat, n + m)
    return out


def replayed_heights(link, D, merges):
    """The height of each merge recomputed from the member sets of the two
    clusters it names, replaying the merges (rows with prototypes where the
    linkage has them) in the given order."""
    n = len(D)
    clusters = {i: ([i], i if link == "medoid" else 0.0) for i in range(n)}  # id: (members, statistic)
    heights = []
    for m, (a, b, _, size, *_) in enumerate(merges):
        A, sA = clusters.pop(int(a))
        B, sB = clusters.pop(int(b))
        assert len(A) + len(B) == size
        v = set_distance(link, D, A, B, sA, sB)
        if link in ("ward", "minimum_sum_squares"):
            v = np.sqrt(2 * v)
        elif link in ("minimum_variance", "minimum_variance_increase"):
            v = np.sqrt(4 * v)
        heights.append(v)
        stat, _ = merged_stat(link, D, A, B, sA, sB)
        if link == "medoid":
            # Two points (or more) may tie for the medoid: go on from the one
            # recorded, after checking that it is one.
            stat = int(merges[m][4])
            sums = D[np.ix_(A + B, A + B)].sum(axis=1)
            assert stat in A + B and np.isclose(sums[(A + B).index(stat)], sums.min(), rtol=1e-6)
        clusters[n + m] = (B + A, stat)
    assert len(clusters) == 1
    return heights


def check_against(got, ref, rtol, with_prototypes):
    assert len(got) == len(ref)
    for g, r in zip(got, ref):
        assert (g[0], g[1], g[3]) == (r[0], r[1], r[3])
        assert np.isclose(g[2], r[2], rtol=rtol, atol=rtol)
        if with_prototypes:
            assert g[4] == r[4]


@pytest.mark.parametrize("dt", DTYPES)
@pytest.mark.parametrize("distance", ["euclidean", "sqeuclidean", "precomputed"])
@pytest.mark.parametrize("link", LINKAGES)
def test_agnes_matches_brute_force(link, distance, dt):
    x = tie_free(12, seed=3)
    squared = distance == "sqeuclidean"
    D = squareform(pdist(x, "sqeuclidean" if squared else "euclidean"))
    data = D.astype(DTYPES[dt]) if distance == "precomputed" else x.astype(DTYPES[dt])
    h = fn("set_agnes", dt)(data, link, distance)
    check_against(rows(h), brute_force(link, D, squared), 1e-4 if dt == "f32" else 1e-9, link in PROTOTYPES)
    assert (h.prototype() is not None) == (link in PROTOTYPES)


@pytest.mark.parametrize("algorithm", ALGORITHMS[1:])
@pytest.mark.parametrize("dt", DTYPES)
@pytest.mark.parametrize("link", LINKAGES)
def test_algorithms_agree_with_agnes(algorithm, link, dt):
    x = tie_free(40, seed=5, dtype=DTYPES[dt])
    ref = fn("set_agnes", dt)(x, link, "euclidean")
    got = fn(algorithm, dt)(x, link, "euclidean")
    if algorithm == "set_nn_chain" and link not in ("single", "complete", "average", "ward", "minimum_sum_squares",
                                                      "minimum_variance"):
        # Not reducible: the chain may find other merges than AGNES, but each
        # merge joins two clusters that exist at that point, at the linkage's
        # height for their member sets.
        D = squareform(pdist(x.astype(np.float64)))
        rtol = 1e-4 if dt == "f32" else 1e-9
        np.testing.assert_allclose([r[2] for r in rows(got)], replayed_heights(link, D, rows(got)), rtol=rtol, atol=rtol)
        return
    if algorithm == "set_nn_chain":
        z1 = sch.fcluster(ref.to_scipy_linkage().astype(float), 5, "maxclust")
        z2 = sch.fcluster(got.to_scipy_linkage().astype(float), 5, "maxclust")
        assert np.allclose(np.sort(ref.distance()), got.distance(), rtol=1e-4)
        assert len(set(zip(z1, z2))) == 5
        return
    check_against(rows(got), rows(ref), 0, link in PROTOTYPES)


@pytest.mark.parametrize("dt", DTYPES)
@pytest.mark.parametrize("link", ["single", "complete", "average", "ward"])
def test_matrix_linkages_equal_agnes_and_scipy(link, dt):
    x = tie_free(30, seed=7, dtype=DTYPES[dt])
    ours = fn("set_agnes", dt)(x, link, "euclidean")
    if link != "ward":
        ref = getattr(vn, f"agnes_{dt}")(x, link, "euclidean")
        assert np.allclose(ours.distance(), ref.distance(), rtol=1e-5)
        assert np.array_equal(ours.size(), ref.size())
    z = sch.linkage(x.astype(np.float64), link)
    a = ours.to_scipy_linkage().astype(float)
    assert np.allclose(np.sort(a[:, 2]), np.sort(z[:, 2]), rtol=1e-4)
    assert np.array_equal(sch.fcluster(a, 4, "maxclust"), sch.fcluster(z, 4, "maxclust")) or \
        len(set(zip(sch.fcluster(a, 4, "maxclust"), sch.fcluster(z, 4, "maxclust")))) == 4


def test_ward_three_points_example():
    x = np.array([[0.0], [1.0], [3.0]])
    for alg in ALGORITHMS:
        r = rows(fn(alg, "f64")(x, "ward", "euclidean"))
        assert [(a, b, s) for a, b, _, s, _ in r] == [(0, 1, 2), (2, 3, 3)]
        assert np.allclose([r[0][2], r[1][2]], [1.0, np.sqrt(25 / 3)])
        r = rows(fn(alg, "f64")(x, "ward", "sqeuclidean"))
        assert np.allclose([r[0][2], r[1][2]], [1.0, 25 / 3])


def test_equal_distances_tie_rules():
    D = np.ones((3, 3)) - np.eye(3)
    agnes = rows(vn.set_agnes_f64(D, "single", "precomputed"))
    assert [(a, b) for a, b, *_ in agnes] == [(0, 1), (2, 3)]
    anderberg = rows(vn.set_anderberg_f64(D, "single", "precomputed"))
    assert [(a, b) for a, b, *_ in anderberg] == [(1, 2), (0, 3)]


def test_four_points_nn_chain_reorders():
    x = np.array([[0.0], [5.0], [100.0], [101.0]])
    r = rows(vn.set_nn_chain_f64(x, "single", "euclidean"))
    assert [(a, b, h, s) for a, b, h, s, _ in r] == [(2, 3, 1.0, 2), (0, 1, 5.0, 2), (5, 4, 95.0, 4)]


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("link", LINKAGES)
def test_one_and_two_points(algorithm, link):
    f = fn(algorithm, "f64")
    h = f(np.array([[1.0, 2.0]]), link, "euclidean")
    assert len(h) == 0 and h.prototype() is None
    assert len(f(np.zeros((1, 1)), link, "precomputed")) == 0
    h = f(np.array([[0.0, 0.0], [3.0, 4.0]]), link, "euclidean")
    assert len(h) == 1
    a, b, d, s, p = h.row(0)
    assert (a, b, s) == (0, 1, 2) and np.isclose(d, 5.0)
    if link in PROTOTYPES:
        assert p == (0 if link == "complete" else 1)
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        f(np.zeros((0, 2)), link, "euclidean")


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("link", LINKAGES)
def test_nan_and_inf_never_crash(algorithm, link):
    f = fn(algorithm, "f64")
    x = tie_free(8, seed=2)
    x[3, 1] = np.nan
    try:
        h = f(x, link, "euclidean")
        assert len(h) == 7
    except RuntimeError as e:
        assert str(e) == "worker thread panicked"
    # All-NaN distances: linkages that skip NaN pairs join at +inf (or 0 for
    # the maxima); the others have no candidate and fail cleanly.
    D = np.full((5, 5), np.nan)
    try:
        assert len(f(D, link, "precomputed")) == 4
    except RuntimeError as e:
        assert str(e) == "worker thread panicked"
    if link == "average":
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            f(D, link, "precomputed")
    # Two groups infinitely far apart still give a full hierarchy.
    D = squareform(pdist(tie_free(6, seed=4)))
    D[:3, 3:] = D[3:, :3] = np.inf
    h = f(D, "single", "precomputed")
    assert len(h) == 5 and h.distance()[-1] == np.inf


@pytest.mark.parametrize("link", LINKAGES)
def test_nn_chain_stops_where_agnes_stops_on_nan(link):
    # A NaN is never nearer than a number: the chain merges around NaN rows
    # as AGNES does and fails where AGNES finds no candidate.
    x = tie_free(7, seed=3)
    x[2] = np.nan
    x[5, 0] = np.nan
    try:
        want = rows(fn("set_agnes", "f64")(x, link, "euclidean"))
    except RuntimeError:
        with pytest.raises(RuntimeError, match="worker thread panicked"):
            fn("set_nn_chain", "f64")(x, link, "euclidean")
        return
    got = rows(fn("set_nn_chain", "f64")(x, link, "euclidean"))
    assert sorted(r[2] for r in got) == sorted(r[2] for r in want)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_argument_checks(algorithm):
    f32, f64 = fn(algorithm, "f32"), fn(algorithm, "f64")
    x = tie_free(5)
    assert len(f64(x, "WaRd", "EUCLIDEAN")) == 4
    assert len(f64(x, "MiSSq", "euclidean")) == 4
    for bad in ["ward ", "", "centroid", "weighted_average", "median"]:
        with pytest.raises(ValueError, match="unsupported set linkage: expected one of single, complete"):
            f64(x, bad, "nope")
    with pytest.raises(TypeError):
        f32(x, "single", "euclidean")
    with pytest.raises(TypeError):
        f64(x[0], "single", "euclidean")
    with pytest.raises(ValueError):
        f64(x, "single", "precomputed ")
    with pytest.raises(ValueError):
        f64(np.zeros(0), "single", "precomputed")
    # SciPy's condensed order and the square matrix give the same result.
    D = squareform(pdist(x))
    a = f64(pdist(x), "average", "PreComputed")
    b = f64(D, "average", "precomputed")
    assert np.allclose(a.distance(), b.distance())
    # A condensed vector read through its stride.
    for view in (np.repeat(pdist(x), 2)[::2], np.repeat(pdist(x)[::-1], 3)[::-3]):
        assert rows(f64(view, "average", "precomputed")) == rows(a)
    # Any layout of the rows.
    c = f64(np.asfortranarray(x), "average", "euclidean")
    assert np.allclose(a.distance(), c.distance())
    r = f64(np.ascontiguousarray(x[:, ::-1])[:, ::-1], "average", "euclidean")
    assert np.allclose(a.distance(), r.distance())
    assert len(f64(data=x, distance="euclidean", linkage="single")) == 4


