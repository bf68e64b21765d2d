"""DBSCAN over a kd-tree of one to three columns (served by a grid of cells)
against the range queries over the same index, which DOVARURI_DBSCAN_GRID=off
forces (read at each call). Labels must be equal bit for bit, numbering
included, in both forms (lowest-cluster and nearest-core border rules), in
both precisions, at pool sizes 1, 2 and 3. Data of over a million points,
which the grid sorts into its cells in two passes, is checked against labels
worked out from a lattice instead (the range queries take too long there);
DOVARURI_DBSCAN_GRID=banded takes those two passes on the smaller sets too."""

import contextlib
import functools
import hashlib
import json
import os

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from dovaruri import _vornal as vn
from support import run_child

DISTANCES = ["euclidean", "sqeuclidean", "manhattan"]


def grid_sets(d, seed=0):
    """(name, data, radii): a dyadic lattice (exact distances, eps at and
    past its step, so many pairs lie exactly eps apart) with duplicated
    points, dense clumps with sparse noise (full cells, cells at the border
    of min_points, pieces of the parallel passes), the clumps with NaN and
    ±inf coordinates, and a small dense box of lattice sites, each held many
    times, and uniform points. The grid sorts the points into cells by whole
    keys when the grid has at most one cell per two points and by buckets of
    keys otherwise: the box is on the first side for most kernels and radii,
    the clumps on the second, the one-column lattice on both. The grid
    declines one set, after the labels' fill has begun beside its layout:
    clumps with two points 1e13 away (too many cells per axis, found only
    once the bounding box is known)."""
    rng = np.random.default_rng(seed + d)
    side = {1: 2000, 2: 60, 3: 16}[d]
    lattice = rng.integers(0, side, size=(2500, d)) * 0.25
    lattice = np.vstack([lattice, lattice[:700]])
    centres = rng.uniform(-8, 8, size=(12, d))
    dense = {1: 2500, 2: 7000, 3: 7000}[d]
    clumps = np.vstack([centres[rng.integers(0, 12, dense)] + rng.normal(size=(dense, d)) * 0.4,
                        rng.uniform(-10, 10, size=(900, d))])
    odd = clumps.copy()
    rows = rng.integers(0, len(odd), 40)
    odd[rows[:15], rng.integers(0, d, 15)] = np.nan
    odd[rows[15:30], rng.integers(0, d, 15)] = np.inf
    odd[rows[30:], rng.integers(0, d, 10)] = -np.inf
    odd[rows[:3]] = np.nan
    box = np.vstack([rng.integers(0, 6, size=(2500, d)) * 0.25, rng.uniform(0, 1.25, size=(1000, d))])
    box[rng.integers(0, len(box), 4), rng.integers(0, d, 4)] = np.nan
    box[rng.integers(0, len(box), 2), 0] = np.inf
    far = np.vstack([clumps[:2000], np.full((1, d), 1e13), np.full((1, d), -1e13)])
    return [
        ("lattice", lattice, [0.25, 0.25 * 2**0.5, 0.5]),
        ("far apart", far, [0.3]),
        ("clumps", clumps, [0.1, 0.3]),
        ("non-finite", odd, [0.2]),
        ("box", box, [0.25, 0.3]),
    ]


def grid_off():
    """The range queries for the calls made inside."""
    return grid_switch("off")


@contextlib.contextmanager
def grid_switch(value):
    """DOVARURI_DBSCAN_GRID=value for the calls made inside."""
    saved = os.environ.get("DOVARURI_DBSCAN_GRID")
    os.environ["DOVARURI_DBSCAN_GRID"] = value
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("DOVARURI_DBSCAN_GRID", None)
        else:
            os.environ["DOVARURI_DBSCAN_GRID"] = saved


def kd(x, distance):
    return getattr(vn, f"build_kd_tree_{'f32' if x.dtype == np.float32 else 'f64'}")(x, distance)


def labels(form, x, eps, m, distance, index):
    return getattr(vn, f"{form}_{'f32' if x.dtype == np.float32 else 'f64'}")(x, eps, m, distance, index=index)


def slab_sets():
    """A slab two cells thick and wide in its other columns: the neighbour
    pass's pieces over the lower layer of cells each reach across the whole
    upper layer, so they are made fewer (at pool sizes above one)."""
    rng = np.random.default_rng(11)
    x = np.column_stack([rng.uniform(0, 0.3, 60_000), rng.uniform(0, 45, size=(60_000, 2))])
    return [("slab", x, [0.3])]


def label_digests(d, dtype, distance, slab=False):
    """{case: digest of the labels} for every set (the slab with `slab`),
    radius, min_points and form of `d` columns, by the grid or, inside
    grid_off(), by the range queries over the same index."""
    out = {}
    for name, base, radii in slab_sets() if slab else grid_sets(d):
        x = base.astype(dtype)
        index = kd(x, distance)
        for r in radii:
            eps = r * r if distance == "sqeuclidean" else r
            for m in (1, 4, 12, 40):
                for form in ("dbscan", "parallel_dbscan"):
                    got = labels(form, x, eps, m, distance, index)
                    digest = hashlib.sha1(f"{got.dtype} {got.shape}".encode() + got.tobytes()).hexdigest()
                    out[f"{form} {name} d={d} {np.dtype(dtype).name} {distance} eps={eps} m={m}"] = digest
    return out


@functools.cache
def range_query_digests(d, dtype, distance, slab=False):
    """label_digests of the range queries, made in this process once for
    every test that needs them: they do not depend on the pool size."""
    with grid_off():
        return label_digests(d, dtype, distance, slab)


def mismatches(got, d, dtype, distance, slab=False):
    """The cases of label_digests `got` (the grid's) where the labels differ
    from the forced range queries'."""
    want = range_query_digests(d, np.dtype(dtype).name, distance, slab)
    assert got.keys() == want.keys()
    return [case for case in want if got[case] != want[case]]


@pytest.mark.parametrize("distance", DISTANCES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [1, 2, 3])
def test_grid_equals_forced_range_queries(d, dtype, distance):
    assert mismatches(label_digests(d, dtype, distance), d, dtype, distance) == []


# "banded" sorts the points into their cells in two passes (by bands of
# buckets, then band by band), which otherwise only data of over a million
# points takes: it must give the labels of the one-pass scatter bit for bit,
# with every key a bucket of its own and with several keys a bucket (see
# grid_sets), and over the four pieces of the slab.
@pytest.mark.parametrize("distance", ["euclidean", "manhattan"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [1, 2, 3])
def test_banded_scatter_equals_the_plain_one(d, dtype, distance):
    def both():
        return label_digests(d, dtype, distance), label_digests(d, dtype, distance, slab=d == 3)
    plain = both()
    with grid_switch("banded"):
        banded = both()
    assert banded == plain


# (d, dtype, distance, slab) of the sets run at pool sizes 1, 2 and 3.
POOL_CASES = [(d, dtype, "euclidean", False) for d in (1, 2, 3) for dtype in ("float32", "float64")] + [
    (2, "float32", "manhattan", False), (3, "float64", "euclidean", True)]


# "slots" keeps the grid's components by points where, on this data, every
# cell with a core point is complete and whole cells would do: the form that
# data with cells wider than eps after rounding takes.
@pytest.mark.parametrize("threads,grid", [(1, ""), (2, ""), (3, ""), (1, "slots"), (3, "slots")])
def test_grid_equals_forced_range_queries_at_pool_sizes(threads, grid):
    proc = run_child(
        """
        import json
        from test_dbscan_grid import POOL_CASES, label_digests
        print(json.dumps([label_digests(*case) for case in POOL_CASES]))
        """,
        timeout=600,
        env={"DOVARURI_NUM_THREADS": threads, "DOVARURI_DBSCAN_GRID": grid},
    )
    bad = []
    for case, got in zip(POOL_CASES, json.loads(proc.stdout), strict=True):
        bad += mismatches(got, *case)
    assert bad == []




# Lattice data: every point sits on a site of a lattice of step LATTICE_STEP,
# and eps is that step, so a point lists exactly the points on its own site
# and on the 2 d sites next to it (at exactly eps; a diagonal site is farther
# away), in both precisions. The labels then follow from the sites alone.
LATTICE_STEP = 0.25
NAN_SITE = -(10**6)  # a row whose coordinates are NaN


@functools.cache
def lattice_sets():
    """(name, sites, min_points values): over a million finite points (the
    grid then sorts them into cells in two passes) with NaN rows. "plane":
    about four points a site in two columns, with a denser square, so every
    key is a bucket of its own; "cube": about one point a site in three
    columns plus duplicated rows, so the keys outnumber the points and
    buckets hold several keys."""
    rng = np.random.default_rng(60)
    n = 1_060_000
    plane = rng.integers(0, 480, size=(n, 2))
    plane[: n // 5] = rng.integers(200, 260, size=(n // 5, 2))
    plane[rng.integers(0, n, 100)] = NAN_SITE
    cube = rng.integers(0, 100, size=(n, 3))
    cube[: n // 20] = cube[n // 20 : n // 10]
    cube[rng.integers(0, n, 100)] = NAN_SITE
    return [("plane", plane, (14, 30)), ("cube", cube, (4, 9))]


def lattice_points(sites, dtype):
    x = ((sites - 240) * LATTICE_STEP).astype(dtype)
    x[sites[:, 0] == NAN_SITE] = np.nan
    return x


@functools.cache
def lattice_labels(which, m, nearest):
    """The labels of lattice set `which` at eps = LATTICE_STEP: a point is
    core when its site and the sites next to it hold at least m points;
    clusters join core sites next to each other and are numbered in the
    order of their lowest point id; a border point takes the lowest number
    among the core sites next to it, or (`nearest`) that of the lowest core
    point id there, all of them lying exactly eps away."""
    sites = lattice_sets()[which][1]
    n, d = sites.shape
    ids = np.flatnonzero(sites[:, 0] != NAN_SITE)
    s = sites[ids] - sites[ids].min(0) + 1
    dims = s.max(0) + 2
    site_keys, site_of, count = np.unique(np.ravel_multi_index(s.T, dims), return_inverse=True, return_counts=True)
    sites_n = len(site_keys)
    # next[i, k]: the site one step along axis k // 2 (up, then down) from site i, -1 if empty
    strides = [int(np.prod(dims[j + 1 :])) for j in range(d)]
    steps = [site_keys + sign * stride for stride in strides for sign in (1, -1)]
    found = [np.minimum(np.searchsorted(site_keys, key), sites_n - 1) for key in steps]
    near = np.stack([np.where(site_keys[f] == key, f, -1) for f, key in zip(found, steps)], 1)
    has = near >= 0
    near = np.maximum(near, 0)
    core = count + np.where(has, count[near], 0).sum(1) >= m
    linked = has & core[:, None] & core[near]
    rows, cols = np.nonzero(linked)
    graph = coo_matrix((np.ones(len(rows)), (rows, near[rows, cols])), shape=(sites_n, sites_n))
    component = connected_components(graph, directed=False)[1]
    lowest_id = np.full(sites_n, n)
    np.minimum.at(lowest_id, site_of, ids)
    component_lowest = np.full(sites_n, n)
    np.minimum.at(component_lowest, component[core], lowest_id[core])
    used = np.unique(component[core])
    number = np.full(sites_n, -1)
    number[used[np.argsort(component_lowest[used])]] = np.arange(len(used))
    site_number = number[component]
    reach = has & core[near]
    if nearest:
        pick = np.where(reach, lowest_id[near], n).argmin(1)
        border = site_number[near[np.arange(sites_n), pick]]
    else:
        border = np.where(reach, site_number[near], n).min(1)
    site_label = np.where(core, site_number, np.where(reach.any(1), border, -1))
    out = np.full(n, -1)
    out[ids] = site_label[site_of]
    return out


def lattice_digests(cases):
    """{case: digest of the labels} of both forms for the cases (set index,
    dtype name, min_points)."""
    out = {}
    for which, dtype, m in cases:
        name, sites, _ = lattice_sets()[which]
        x = lattice_points(sites, dtype)
        index = kd(x, "euclidean")
        for form in ("dbscan", "parallel_dbscan"):
            got = labels(form, x, LATTICE_STEP, m, "euclidean", index)
            out[f"{form} {which} {dtype} {m}"] = hashlib.sha1(got.tobytes()).hexdigest()
    return out


def lattice_mismatches(got):
    """The cases of lattice_digests `got` where the labels differ from
    lattice_labels."""
    bad = []
    for case, digest in got.items():
        form, which, _, m = case.split()
        want = lattice_labels(int(which), int(m), form == "parallel_dbscan")
        if hashlib.sha1(want.tobytes()).hexdigest() != digest:
            bad.append(case)
    return bad


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_grid_of_a_million_points_equals_lattice_labels(dtype):
    cases = [(which, dtype, m) for which, (_, _, ms) in enumerate(lattice_sets()) for m in ms]
    assert lattice_mismatches(lattice_digests(cases)) == []


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_grid_of_a_million_points_equals_lattice_labels_at_pool_sizes(threads):
    proc = run_child(
        """
        import json
        from test_dbscan_grid import lattice_digests
        print(json.dumps(lattice_digests([(0, "float32", 30), (1, "float64", 9)])))
        """,
        timeout=600,
        env={"DOVARURI_NUM_THREADS": threads},
    )
    assert lattice_mismatches(json.loads(proc.stdout)) == []
