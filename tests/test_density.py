"""DBSCAN, parallel DBSCAN and OPTICS over every index kind: scikit-learn as
the oracle on tie-free data, the worked examples, Xi extraction, fit checks and errors (interruption: test_interrupt.py)."""


import numpy as np
import pytest
from sklearn.cluster import DBSCAN, OPTICS, cluster_optics_dbscan, cluster_optics_xi
from sklearn.datasets import make_blobs

from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

from dovaruri import _vornal as vn
from data import index_of, same_partition, suffix
from support import assert_every_index_kind_agrees, with_nan_rows

KINDS = ["kd_tree", "vp_tree", "cover_tree", "linear_scan"]


def run(name, x, eps, min_points, index, distance="euclidean"):
    return getattr(vn, f"{name}_{suffix(x)}")(x, eps, min_points, distance, index=index)


def blobs_with_noise(seed=0, n=600):
    x, _ = make_blobs(n, centers=5, cluster_std=0.6, random_state=seed)
    noise = np.random.default_rng(seed).uniform(x.min(), x.max(), size=(n // 10, 2))
    return np.vstack([x, noise])


@pytest.mark.parametrize("kind", KINDS)
def test_dbscan_equals_sklearn(kind):
    x = blobs_with_noise()
    index = index_of(x, kind)
    for eps, m in [(0.3, 5), (0.5, 10), (0.8, 1), (0.2, 3)]:
        ref = DBSCAN(eps=eps, min_samples=m).fit(x)
        labels = run("dbscan", x, eps, m, index)
        # Same numbering: both number clusters by their lowest core point and
        # give a border point the lowest cluster that reaches it.
        np.testing.assert_array_equal(labels, ref.labels_)
        par = run("parallel_dbscan", x, eps, m, index)
        core = np.zeros(len(x), bool)
        core[ref.core_sample_indices_] = True
        np.testing.assert_array_equal(par[core], labels[core])
        np.testing.assert_array_equal(par == -1, labels == -1)


def test_parallel_dbscan_border_rule():
    # One border point b at 0, within eps = 5 of a core point of cluster 0 at
    # -5 and of a core point of cluster 1 at 3: the sequential labelling gives
    # the lowest cluster, the parallel one the nearest core point's.
    coords = [-5, -6, -7, -8, -9, -10, 0, 3, 4, 5, 6, 7, 8]
    x = np.array([[c, 0] for c in coords], dtype=np.float64)
    index = vn.build_kd_tree_f64(x)
    seq = vn.dbscan_f64(x, 5.0, 6, "euclidean", index=index)
    par = vn.parallel_dbscan_f64(x, 5.0, 6, "euclidean", index=index)
    np.testing.assert_array_equal(seq, [0] * 7 + [1] * 6)
    np.testing.assert_array_equal(par, [0] * 6 + [1] * 7)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_kind_gives_the_same_labels(dtype):
    # Integer coordinates: distances are exact in both precisions, with many
    # ties on the eps boundary.
    rng = np.random.default_rng(4)
    x = rng.integers(0, 30, size=(400, 2)).astype(dtype)
    for distance in ["euclidean", "manhattan"]:
        labels = [run("dbscan", x, 2.0, 4, index_of(x, kind, distance), distance) for kind in KINDS]
        for r in labels[1:]:
            np.testing.assert_array_equal(r, labels[0])
        # The parallel form gives a border point the cluster of the first
        # core point its list names: equal distances come in the order of the
        # index kind, so only core and noise points must agree.
        for kind in KINDS:
            par = run("parallel_dbscan", x, 2.0, 4, index_of(x, kind, distance), distance)
            same = (par == labels[0]) | ((par >= 0) & (labels[0] >= 0))
            assert same.all()
        o = [run("optics", x, 3.0, 4, index_of(x, kind, distance), distance) for kind in KINDS]
        for r in o[1:]:
            for column in ["ordering", "reachability", "core_distance", "predecessor", "labels"]:
                np.testing.assert_array_equal(getattr(r, column)(), getattr(o[0], column)())


@pytest.mark.parametrize("kind", KINDS)
def test_optics_equals_sklearn(kind):
    x = blobs_with_noise(seed=1, n=400)
    index = index_of(x, kind)
    for eps, m in [(np.inf, 5), (1.0, 8), (0.5, 3)]:
        ours = vn.optics_f64(x, eps, m, "euclidean", index=index)
        ref = OPTICS(max_eps=eps, min_samples=m).fit(x)
        np.testing.assert_array_equal(ours.ordering(), ref.ordering_)
        np.testing.assert_allclose(ours.reachability(), ref.reachability_, rtol=1e-12)
        core = ours.core_distance()
        np.testing.assert_allclose(np.where(np.isnan(core), np.inf, core), ref.core_distances_, rtol=1e-12)
        np.testing.assert_array_equal(ours.predecessor(), ref.predecessor_)
        if np.isfinite(eps):
            want = cluster_optics_dbscan(reachability=ref.reachability_, core_distances=ref.core_distances_,
                                         ordering=ref.ordering_, eps=eps)
            np.testing.assert_array_equal(ours.labels(), want)


def test_optics_worked_example():
    x = np.array([[0, 0], [0, 1], [1, 0], [10, 10], [10, 11], [11, 10], [50, 50]], dtype=np.float64)
    index = vn.build_vp_tree_f64(x)
    r = vn.optics_f64(x, 2.0, 2, "euclidean", index=index)
    inf, nan = np.inf, np.nan
    np.testing.assert_array_equal(r.ordering(), range(7))
    np.testing.assert_array_equal(r.reachability(), [inf, 1, 1, inf, 1, 1, inf])
    np.testing.assert_array_equal(r.core_distance(), [1, 1, 1, 1, 1, 1, nan])
    np.testing.assert_array_equal(r.predecessor(), [-1, 0, 0, -1, 3, 3, -1])
    np.testing.assert_array_equal(r.labels(), [0, 0, 0, 1, 1, 1, -1])
    r1 = vn.optics_f64(x, 2.0, 1, "euclidean", index=index)
    np.testing.assert_array_equal(r1.core_distance(), [0] * 7)
    np.testing.assert_array_equal(r1.labels(), [0, 0, 0, 1, 1, 1, 2])
    assert (vn.optics_f64(x, np.inf, 2, "euclidean", index=index).labels() == -1).all()
    # min_points beyond n: nothing is core, the scan takes the points in order.
    big = vn.optics_f64(x, 2.0, 8, "euclidean", index=index)
    np.testing.assert_array_equal(big.ordering(), range(7))
    assert np.isinf(big.reachability()).all() and np.isnan(big.core_distance()).all()
    assert (big.predecessor() == -1).all() and (big.labels() == -1).all()


def test_optics_result_class():
    x = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0]], dtype=np.float32)
    r = vn.optics_f32(x, 2.0, 2, "euclidean", index=vn.build_kd_tree_f32(x))
    assert type(r).__name__ == "OpticsResultF32" and r.reachability().dtype == np.float32
    assert r.ordering().dtype == np.int64 and r.predecessor().dtype == np.int64
    assert vn.OpticsResultF64.__doc__ and vn.OpticsResultF32.__doc__ != vn.OpticsResultF64.__doc__
    assert vn.OpticsResultF32.ordering.__doc__.startswith("Processing order (indices into original data array).")
    with pytest.raises(TypeError):
        vn.OpticsResultF32()
    with pytest.raises(TypeError):
        len(r)
    with pytest.raises(TypeError):
        vn.OpticsResultF64.labels(r)
    # Each call copies the column.
    a = r.labels()
    a[:] = 7
    assert (r.labels() != 7).any()


def test_xi_agrees_with_sklearn_on_separate_clusters():
    # Four well-separated blobs: no nested candidate intervals, so the two
    # definitions agree up to the numbering of the clusters.
    for seed in range(4):
        x, _ = make_blobs(300, centers=[[0, 0], [10, 0], [0, 10], [10, 10]], cluster_std=0.6, random_state=seed)
        r = vn.optics_f64(x, np.inf, 10, "euclidean", index=vn.build_kd_tree_f64(x))
        for xi in (0.3, 0.5):
            ours = r.extract_xi(xi, 10)
            ref, _ = cluster_optics_xi(reachability=r.reachability(), predecessor=r.predecessor(),
                                       ordering=r.ordering(), min_samples=10, min_cluster_size=10, xi=xi)
            assert same_partition(ours, ref), (seed, xi)
            assert ours.max() == 3


def three_densities(seed=3):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(0, 0.3, (300, 2)), rng.normal(5, 1.0, (300, 2)),
                           rng.normal((0, 8), 2.0, (300, 2))])


def test_xi_labels_are_the_smallest_interval_holding_each_point():
    # The clusters are nested intervals of the plot; a point outside every
    # smaller interval takes the smallest one that holds it, so the enclosing
    # interval keeps what its children leave. scikit-learn labels only the
    # innermost intervals and leaves the rest as noise.
    x = three_densities()
    r = vn.optics_f64(x, np.inf, 10, "euclidean", index=vn.build_kd_tree_f64(x))
    labels = r.extract_xi(0.05, 10)
    plot = labels[r.ordering()]
    spans = {c: (np.flatnonzero(plot == c)[0], np.flatnonzero(plot == c)[-1]) for c in set(plot.tolist()) - {-1}}
    for a, (lo, hi) in spans.items():        # nested or apart, never overlapping
        for b, (lo2, hi2) in spans.items():
            assert hi < lo2 or hi2 < lo or (lo <= lo2 and hi2 <= hi) or (lo2 <= lo and hi <= hi2), (a, b)
    for position, label in enumerate(plot):
        holding = [(hi - lo, c) for c, (lo, hi) in spans.items() if lo <= position <= hi]
        assert label == (min(holding)[1] if holding else -1), position
    ref, _ = cluster_optics_xi(reachability=r.reachability(), predecessor=r.predecessor(), ordering=r.ordering(),
                               min_samples=10, xi=0.05)
    assert (labels == -1).sum() < (ref == -1).sum() / 10 and labels.max() > ref.max()


def test_optics_labels_hold_dbscan_border_points_as_noise_when_reached_first():
    # labels() is cluster_optics_dbscan: a border point the ordering visits
    # before every core point within eps is noise there, where DBSCAN gives it
    # that core point's cluster; every other point is labelled alike.
    x = three_densities(seed=4)
    index = vn.build_kd_tree_f64(x)
    for eps in (0.3, 0.5):
        r = vn.optics_f64(x, eps, 10, "euclidean", index=index)
        ours, dbscan = r.labels(), vn.dbscan_f64(x, eps, 10, "euclidean", index=index)
        extra = (ours == -1) & (dbscan != -1)
        assert extra.any() and not ((dbscan == -1) & (ours != -1)).any()
        assert same_partition(ours[~extra], dbscan[~extra])
        core = r.core_distance() <= eps
        position = np.empty(len(x), dtype=np.int64)
        position[r.ordering()] = np.arange(len(x))
        d = np.linalg.norm(x[:, None] - x[None], axis=2)
        for p in np.flatnonzero(extra):
            near_core = np.flatnonzero(core & (d[p] <= eps))
            assert not core[p] and near_core.size and (position[near_core] > position[p]).all(), p


def test_xi_labels_and_checks():
    x = blobs_with_noise(seed=2, n=300)
    r = vn.optics_f64(x, np.inf, 5, "euclidean", index=vn.build_cover_tree_f64(x))
    labels = r.extract_xi(0.05, 5)
    used = sorted(set(labels.tolist()) - {-1})
    assert used == list(range(len(used)))  # 0, 1, 2, ... without gaps
    np.testing.assert_array_equal(labels, r.extract_xi(0.05, 5))
    assert (r.extract_xi(0.05, len(x) + 1) == -1).all()
    empty = vn.optics_f64(np.zeros((0, 2)), 1.0, 2, "euclidean", index=vn.build_kd_tree_f64(np.zeros((0, 2))))
    for column in ["ordering", "reachability", "core_distance", "predecessor", "labels"]:
        assert getattr(empty, column)().shape == (0,)
    assert empty.extract_xi(0.1, 2).shape == (0,)
    r32 = vn.optics_f32(x.astype(np.float32), np.inf, 5, "euclidean", index=vn.build_kd_tree_f32(x.astype(np.float32)))
    r32.extract_xi(1e-40, 5)  # a float32 subnormal is inside (0, 1)
    for result, xi, m in [(empty, 0.0, 2), (r, 1.0, 2), (r, np.nan, 2), (r32, 1e-50, 2), (r32, 0.99999999, 2)]:
        with pytest.raises(BaseException) as info:
            result.extract_xi(xi, m)
        assert type(info.value).__name__ == "InternalFailure" and str(info.value) == "xi must be in (0, 1)"
    with pytest.raises(BaseException, match="min_points must be greater than 0"):
        r.extract_xi(0.1, 0)
    with pytest.raises(TypeError, match="argument 'xi'"):
        r.extract_xi("a", 2)


def test_edge_cases():
    empty = np.zeros((0, 2))
    index = vn.build_kd_tree_f64(empty)
    for name in ["dbscan", "parallel_dbscan"]:
        assert run(name, empty, 1.0, 2, index).shape == (0,)
    x = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [7.0, 7.0]])
    index = vn.build_kd_tree_f64(x)
    # eps = 0: the group of identical rows is a cluster, the rest noise.
    np.testing.assert_array_equal(vn.dbscan_f64(x, 0.0, 3, "euclidean", index=index), [0, 0, 0, -1, -1])
    # eps = -0.0 passes the check; 0 <= -0.0 keeps the duplicates for every
    # kind but the kd-tree, whose range query finds nothing for a radius with
    # its sign bit set.
    vp = vn.build_vp_tree_f64(x)
    np.testing.assert_array_equal(vn.dbscan_f64(x, -0.0, 3, "euclidean", index=vp), [0, 0, 0, -1, -1])
    assert (vn.dbscan_f64(x, -0.0, 3, "euclidean", index=index) == -1).all()
    # min_points 0: every point is core, nothing is noise.
    np.testing.assert_array_equal(vn.dbscan_f64(x, 0.5, 0, "euclidean", index=index), [0, 0, 0, 1, 2])
    assert (vn.dbscan_f64(x, 5.0, 6, "euclidean", index=index) == -1).all()
    # NaN rows are noise and break nothing.
    y = np.vstack([x, [[np.nan, 0.0]]])
    for kind in KINDS:
        i = index_of(y, kind)
        np.testing.assert_array_equal(vn.dbscan_f64(y, 1.5, 2, "euclidean", index=i), [0, 0, 0, 0, -1, -1])
        np.testing.assert_array_equal(vn.parallel_dbscan_f64(y, 1.5, 2, "euclidean", index=i), [0, 0, 0, 0, -1, -1])
        o = vn.optics_f64(y, 1.5, 2, "euclidean", index=i)
        np.testing.assert_array_equal(o.labels(), [0, 0, 0, 0, -1, -1])


def test_layouts_and_many_neighbours():
    x = blobs_with_noise(seed=3, n=300)
    want = vn.dbscan_f64(x, 0.4, 4, "euclidean", index=vn.build_kd_tree_f64(x))
    wide = np.zeros((len(x), 4))
    wide[:, ::2] = x
    for layout in [np.asfortranarray(x), wide[:, ::2]]:
        for kind in KINDS:
            np.testing.assert_array_equal(vn.dbscan_f64(layout, 0.4, 4, "euclidean", index=index_of(layout, kind)), want)
    # Neighbourhoods too large to keep between passes are queried again.
    many = np.random.default_rng(0).normal(size=(6000, 2))
    index = vn.build_kd_tree_f64(many)
    assert (vn.dbscan_f64(many, np.inf, 6000, "euclidean", index=index) == 0).all()
    assert (vn.parallel_dbscan_f64(many, np.inf, 6001, "euclidean", index=index) == -1).all()


# ------------------------------------------- brute-force labels, exact data


def brute_dbscan(dist, eps, m, nearest):
    """DBSCAN from the full distance matrix: clusters numbered by their lowest
    core point; a border point takes the lowest cluster among the core
    points it lists, or (nearest) the cluster of the nearest one, equal
    distances by lower index."""
    near = dist <= eps
    core = near.sum(1) >= m
    labels = np.full(len(dist), -1)
    if core.any():
        _, comp = connected_components(csr_matrix(near[np.ix_(core, core)]), directed=False)
        _, first = np.unique(comp, return_index=True)
        number = np.empty(len(first), int)
        number[np.argsort(first)] = np.arange(len(first))
        labels[core] = number[comp]
    listed = near & core
    border = ~core & listed.any(1)
    if nearest:
        masked = np.where(listed, dist, np.inf)[border]
        labels[border] = labels[np.argmin(masked, axis=1)]  # argmin: the lowest index among equals
    else:
        labels[border] = np.where(listed[border], labels, np.iinfo(int).max).min(1)
    return labels


def distance_matrix(x, distance):
    """The kernel's arithmetic in the data's precision: per-column terms
    summed from 0 in column order (the kernels' order below eight columns),
    then the root."""
    with np.errstate(invalid="ignore", over="ignore", under="ignore"):
        diff = x[:, None, :] - x[None, :, :]
        terms = np.abs(diff) if distance == "manhattan" else diff * diff
        dist = np.zeros(terms.shape[:2], x.dtype)
        for j in range(x.shape[1]):
            dist = dist + terms[..., j]
        return np.sqrt(dist) if distance == "euclidean" else dist


def exact_sets():
    """Coordinates on a dyadic lattice, so that every difference, square and
    sum is exact in both precisions and a distance is the exact value (or
    its correctly rounded root), whatever the summation order: many points
    lie exactly eps apart, along the axes and along the diagonals."""
    rng = np.random.default_rng(11)
    lattice = np.array([[i, j] for i in range(24) for j in range(24)], float) * 0.25
    lattice = np.vstack([lattice[rng.random(len(lattice)) < 0.7], lattice[::5]])
    cube = rng.integers(0, 9, size=(700, 3)).astype(float)
    line = np.vstack([rng.integers(0, 300, size=(500, 1)), np.arange(0, 40, 2)[:, None]]).astype(float)
    odd = rng.integers(0, 30, size=(600, 2)).astype(float)
    odd[rng.integers(0, 600, 25), rng.integers(0, 2, 25)] = np.inf
    odd[rng.integers(0, 600, 15), rng.integers(0, 2, 15)] = -np.inf
    odd[rng.integers(0, 600, 15)] = np.nan
    big = rng.integers(-40, 40, size=(500, 2)).astype(float) * 2.0**60
    return [
        ("lattice", lattice, [0.25, 0.5 ** 1.5, 0.5, 0.75]),
        ("cube", cube, [1.0, 2 ** 0.5, 3 ** 0.5, 2.0]),
        ("line", line, [1.0, 2.0, 5.0]),
        ("non-finite", odd, [1.0, 2 ** 0.5, 2.0]),
        ("far apart", big, [2.0**60, 2.0**61, 3.0 * 2.0**60]),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("distance", ["euclidean", "sqeuclidean", "manhattan"])
@pytest.mark.parametrize("name, x, radii", exact_sets(), ids=[s[0] for s in exact_sets()])
def test_kd_tree_dbscan_equals_brute_force_on_exact_data(name, x, radii, distance, dtype):
    x = x.astype(dtype)
    index = vn.build_kd_tree_f64(x, distance) if dtype == np.float64 else vn.build_kd_tree_f32(x, distance)
    dist = distance_matrix(x, distance)
    for r in radii:
        eps = r * r if distance == "sqeuclidean" else r
        for m in [1, 3, 6, 12]:
            for form, nearest in [("dbscan", False), ("parallel_dbscan", True)]:
                got = run(form, x, eps, m, index, distance)
                want = brute_dbscan(dist, x.dtype.type(eps), m, nearest)
                np.testing.assert_array_equal(got, want, err_msg=f"{form} eps={eps} m={m}")


@pytest.mark.parametrize("kind", ["kd_tree", "linear_scan"])
def test_parallel_dbscan_over_range_queries_equals_brute_force(kind):
    # Five columns (past the grid of cells): the range lists of core points
    # are found in any order and only the short lists of the other points
    # again in distance order. Integer coordinates give many points at equal
    # distances, on the eps boundary and from border points to two cores.
    rng = np.random.default_rng(7)
    x = np.vstack([rng.integers(0, 3, size=(300, 5)), rng.integers(0, 12, size=(200, 5))]).astype(np.float64)
    index = vn.build_kd_tree_f64(x) if kind == "kd_tree" else vn.build_linear_scan_f64(x, precompute=len(x))
    dist = distance_matrix(x, "euclidean")
    for eps in [1.0, 2.0, 3.0]:
        for m in [2, 6, 30]:
            for form, nearest in [("dbscan", False), ("parallel_dbscan", True)]:
                got = run(form, x, eps, m, index)
                np.testing.assert_array_equal(got, brute_dbscan(dist, eps, m, nearest), err_msg=f"{form} {eps} {m}")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_kd_tree_dbscan_equals_the_other_kinds_on_rounded_data(dtype):
    # Distances that round: a small spread far from the origin, eps near the
    # spread, where cell boxes and the kernel's rounding meet.
    rng = np.random.default_rng(5)
    sets = [(1e4 + rng.normal(size=(1500, 2)) * 1e-2, [3e-3, 6e-3]),
            (rng.normal(size=(1500, 3)) * [1.0, 1e-3, 10.0], [0.05, 0.2]),
            (rng.normal(size=(1500, 1)), [1e-3, 1e-2])]
    for x, radii in sets:
        x = x.astype(dtype)
        kd, vp = index_of(x, "kd_tree"), index_of(x, "vp_tree")
        for eps in radii:
            for m in [2, 5, 15]:
                np.testing.assert_array_equal(run("dbscan", x, eps, m, kd), run("dbscan", x, eps, m, vp))


def scaled_rows(scale, d, dtype, seed=3, non_finite=False):
    """Clumps of points half a unit apart times `scale`, optionally with a
    NaN, infinite coordinates and a difference of equal infinities."""
    rng = np.random.default_rng(seed + d)
    x = rng.integers(0, 16, size=(60, d)) * 0.5 + rng.random((60, d)) * 0.2
    with np.errstate(over="ignore"):
        x = (x * scale).astype(dtype)
    if non_finite:
        x[3, 0] = np.nan
        x[5, d - 1] = x[11, 0] = np.inf
        x[9, 0] = -np.inf
    return x


# Scales at which the kernel's squares underflow to 0 or are subnormal (so
# that points of cells well beyond eps lie within eps by the kernel's own
# arithmetic), or overflow to +inf (so that points within eps in real
# arithmetic do not), and ordinary ones.
EXTREME_SCALES = {
    np.float64: [1e-300, 1e-160, 2.0**-1000, 1.0, 1e150, 1e300],
    np.float32: [1e-30, 1e-20, 2.0**-120, 1.0, 1e18, 1e37],
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("distance", ["euclidean", "sqeuclidean", "manhattan"])
def test_kd_tree_dbscan_follows_the_kernel_at_extreme_scales(distance, dtype):
    # The cells must list exactly the points the distance kernel puts within
    # eps, also where its squares underflow or overflow.
    for scale in EXTREME_SCALES[dtype]:
        for d in (1, 2, 3):
            for non_finite in (False, True):
                x = scaled_rows(scale, d, dtype, non_finite=non_finite)
                index = vn.build_kd_tree_f64(x, distance) if dtype == np.float64 else vn.build_kd_tree_f32(x, distance)
                dist = distance_matrix(x, distance)
                for r in (1.0, 2.5):
                    with np.errstate(over="ignore", under="ignore"):
                        eps = dtype(r * scale) ** (2 if distance == "sqeuclidean" else 1)
                    if not (0 < eps < np.inf):
                        continue
                    for m in (2, 4):
                        for form, nearest in [("dbscan", False), ("parallel_dbscan", True)]:
                            np.testing.assert_array_equal(
                                run(form, x, eps, m, index, distance), brute_dbscan(dist, eps, m, nearest),
                                err_msg=f"{form} scale={scale} d={d} non_finite={non_finite} eps={eps} m={m}")


def cells_apart(dtype, unit):
    """Three points on the first of three axes: 0, just below the cells'
    side and just past three sides (side = unit / sqrt(3) * 0.999), so that
    the last two lie in cells three apart."""
    x = np.zeros((3, 3), dtype)
    x[1, 0], x[2, 0] = dtype(0.5767 * unit), dtype(1.7305 * unit)
    return x


@pytest.mark.parametrize("x, eps, distance", [
    # Squares that underflow to 0: all three list each other.
    (np.array([[0.0], [3e-300], [6e-300]]), 1e-300, "euclidean"),
    (np.array([[0.0], [3e-30], [6e-30]], np.float32), 1e-30, "euclidean"),
    # eps the least subnormal: the second and third points, 1.15 sqrt(eps)
    # apart, lie within eps once their square rounds down to it.
    (cells_apart(np.float64, 2.0**-537), 2.0**-1074, "sqeuclidean"),
    (cells_apart(np.float32, 2.0**-74.5), 2.0**-149, "sqeuclidean"),
], ids=["f64", "f32", "f64 subnormal", "f32 subnormal"])
def test_dbscan_where_squares_underflow(x, eps, distance):
    eps = x.dtype.type(eps)
    kinds = ["kd_tree", "vp_tree"] if distance == "euclidean" else ["kd_tree"]
    for kind in kinds:
        for form in ["dbscan", "parallel_dbscan"]:
            np.testing.assert_array_equal(run(form, x, eps, 2, index_of(x, kind, distance), distance), [0, 0, 0],
                                          err_msg=f"{kind} {form}")


ERRORS = [
    # (call, exception, message fragment)
    (lambda x, i: vn.dbscan_f64(x[:10], 1.0, 2, "euclidean", index=i), ValueError,
     "data has shape (10, 2) but the index was built on data of shape (20, 2)"),
    (lambda x, i: vn.optics_f64(x, 1.0, 2, "manhattan", index=i), ValueError,
     "built for distance 'euclidean' and answers only for it"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "manhattan", index=vn.build_kd_tree_f64(x)), ValueError,
     "this KdTree was built for distance 'euclidean'"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "nope", index=i), ValueError, "unknown distance 'nope'"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "euclidean", i), TypeError, ""),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "euclidean", index=None), TypeError,
     "argument 'index': 'None' is not an instance of 'SearchIndex'"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "nope", index=x), TypeError, "argument 'index'"),
    (lambda x, i: vn.dbscan_f32(x, 1.0, 2, "euclidean", index=i), TypeError, "argument 'data'"),
    (lambda x, i: vn.dbscan_f64(x, "a", 2, "euclidean", index=i), TypeError, "argument 'eps'"),
    (lambda x, i: vn.optics_f64(x, 1.0, -2, "euclidean", index=i), OverflowError, ""),
    (lambda x, i: vn.parallel_dbscan_f64(x, 1.0, 2, 5, index=i), TypeError, "argument 'distance'"),
    (lambda x, i: vn.dbscan_f64(x, -1.0, 2, "euclidean", index=i), RuntimeError, "worker thread panicked"),
    (lambda x, i: vn.optics_f64(x, np.nan, 2, "euclidean", index=i), RuntimeError, "worker thread panicked"),
    (lambda x, i: vn.parallel_dbscan_f64(x[:0], 1.0, 0, "euclidean", index=vn.build_kd_tree_f64(x[:0])),
     RuntimeError, "worker thread panicked"),
    (lambda x, i: vn.optics_f64(x, 1.0, 0, "euclidean", index=i), RuntimeError, "worker thread panicked"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "euclidean", index=vn.build_vp_tree_f32(x.astype(np.float32))),
     RuntimeError, "worker thread panicked"),
    (lambda x, i: vn.dbscan_f64(x, 1.0, 2, "euclidean", index=vn.build_linear_scan_f64(x)), RuntimeError,
     "worker thread panicked"),
]


@pytest.mark.parametrize("call, exc, text", ERRORS)
def test_errors(call, exc, text):
    x = np.random.default_rng(0).normal(size=(20, 2))
    index = vn.build_vp_tree_f64(x)
    with pytest.raises(exc) as info:
        call(x, index)
    assert text in str(info.value)


# ------------------------------------------------------------ rows with NaN


def optics_arrays(result):
    return [result.ordering(), result.reachability(), result.core_distance(), result.predecessor()]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["dbscan", "parallel_dbscan", "optics"])
def test_rows_with_nan_cluster_alike_for_every_index_kind(name, dtype):
    x = with_nan_rows(dtype=dtype)
    f = getattr(vn, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
    if name == "optics":
        call = lambda index: optics_arrays(f(x, 1.5, 3, "euclidean", index=index))  # noqa: E731
    else:
        call = lambda index: f(x, 0.7, 3, "euclidean", index=index)  # noqa: E731
    assert_every_index_kind_agrees(call, x)
