"""Matrix-based hierarchical clustering (AGNES, Anderberg, NN-chain, Muellner)
and the merge-history classes: SciPy, fastcluster and literal re-statements of
the algorithms as oracles, the worked examples, flat cuts against fcluster,
layouts and errors (interruption: test_interrupt.py)."""

import math

import numpy as np
import pytest
import scipy.cluster.hierarchy as sch
from scipy.spatial.distance import pdist, squareform

from data import layouts, same_merges, tie_free
from dovaruri import _vornal as vn
from hierarchical_cases import (LINKAGES, REFERENCES, SCIPY_METHOD, condensed_layouts, fn, partition, partition_levels,
                                reference_agnes, reference_single_agnes, rows_of, square_distances)
from support import run_child, run_children

DTYPES = [np.float32, np.float64]
ALGORITHMS = ["agnes", "anderberg", "nn_chain", "muellner"]
TOL = {np.float32: 2e-5, np.float64: 1e-12}
# NN-chain finds the closest pair only for linkages where merging never brings
# clusters closer (reducible); it merges in chain order, so its last bits can
# differ from the algorithms that merge in height order.
REDUCIBLE = {"single", "complete", "average", "weighted_average", "ward", "minimum_sum_squares"}


def accepts(algorithm, linkage):
    return algorithm != "nn_chain" or linkage in REDUCIBLE


def pairs(linkages):
    return [(a, link) for a in ALGORITHMS for link in linkages if accepts(a, link)]


def run(algorithm, data, linkage, distance="euclidean"):
    return fn(algorithm, data.dtype)(data, linkage, distance)


def precomputed(history_fn, x, layout):
    y = pdist(x.astype(np.float64)).astype(x.dtype)
    data = y if layout == "condensed" else squareform(y)
    return history_fn(data)


# ---------------------------------------------------------------- oracles


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", ["rows", "condensed", "square"])
@pytest.mark.parametrize("algorithm, linkage", pairs(sorted(SCIPY_METHOD)))
def test_agrees_with_scipy(algorithm, linkage, layout, dtype):
    x = tie_free(n=50, dtype=dtype)
    if layout == "rows":
        h = run(algorithm, x, linkage)
    else:
        h = precomputed(lambda d: run(algorithm, d, linkage, "precomputed"), x, layout)
    z = h.to_scipy_linkage()
    assert z.dtype == dtype and z.shape == (49, 4) and len(h) == 49
    ref = sch.linkage(x.astype(np.float64), SCIPY_METHOD[linkage])
    same_merges(z.astype(np.float64), ref, TOL[dtype])
    assert sch.is_valid_linkage(z.astype(np.float64))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("algorithm, linkage", pairs(LINKAGES))
def test_same_history_as_agnes(algorithm, linkage, dtype):
    # Tie-free data: the same distances and formulas; merging in the same
    # order gives the same bits.
    x = tie_free(n=14, d=2, seed=3, dtype=dtype)
    for distance, squared in [("euclidean", False), ("sqeuclidean", True)]:
        ref = reference_agnes(square_distances(x, distance), linkage, squared=squared)
        got = rows_of(run(algorithm, x, linkage, distance))
        if algorithm == "nn_chain":
            assert same_rows_up_to_order(got, ref, TOL[dtype])
        else:
            assert got == ref


@pytest.mark.parametrize("linkage", ["average", "single", "complete", "centroid", "minimum_variance", "ward"])
def test_large_runs_agree(linkage):
    # Large enough for the parallel passes: Anderberg and Muellner stay bit
    # for bit equal, NN-chain and SciPy agree where they apply.
    x = tie_free(n=3000, d=3, seed=21)
    y = pdist(x)
    want = rows_of(vn.anderberg_f64(y, linkage, "precomputed"))
    assert rows_of(vn.muellner_f64(x, linkage, "euclidean")) == want
    if linkage in REDUCIBLE:
        assert same_rows_up_to_order(rows_of(vn.nn_chain_f64(y, linkage, "precomputed")), want, 1e-12)
    if linkage in SCIPY_METHOD:
        same_merges(vn.anderberg_f64(y, linkage, "precomputed").to_scipy_linkage(),
                    sch.linkage(y, SCIPY_METHOD[linkage]), 1e-10)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("linkage", LINKAGES)
def test_ties_follow_each_algorithms_rules(algorithm, linkage, dtype):
    # Integer points under manhattan: many equal values. Each algorithm
    # against the literal statement of its own search and tie rules.
    for seed in range(4):
        x = np.random.default_rng(seed).integers(0, 4, size=(13, 2)).astype(dtype)
        want = REFERENCES[algorithm](square_distances(x, "manhattan"), linkage)
        assert rows_of(run(algorithm, x, linkage, "manhattan")) == want


def agnes_tie_cases(dtype):
    """Matrices on which AGNES's tie rule, NaN and +inf decide most merges:
    {name: (values, distance)}. Anderberg (the last of equal values wins)
    builds other hierarchies on them."""
    rng = np.random.default_rng(17)
    n = 30
    m = n * (n - 1) // 2
    holes = np.round(rng.uniform(0.0, 4.0, m))
    holes[rng.random(m) < 0.1] = np.nan
    holes[rng.random(m) < 0.05] = np.inf
    zeros = np.where(rng.random(m) < 0.5, 0.0, -0.0)
    zeros[rng.random(m) < 0.3] = 1.0
    # Three groups with no finite distance between them.
    group = rng.integers(0, 3, n)
    apart = squareform(np.where(group[:, None] == group[None, :], np.round(rng.uniform(0.0, 3.0, (n, n))), np.inf),
                       checks=False)
    cases = {
        "lattice": (rng.integers(0, 4, size=(n, 2)), "manhattan"),
        "rounded": (np.round(rng.normal(size=(n, 3)), 1), "sqeuclidean"),
        "duplicated": (np.repeat(rng.integers(0, 3, size=(n // 3, 2)), 3, axis=0), "euclidean"),
        "NaN and +inf": (holes, "precomputed"),
        "signed zeros": (zeros, "precomputed"),
        "groups apart at +inf": (apart, "precomputed"),
    }
    return {name: (values.astype(dtype), distance) for name, (values, distance) in cases.items()}


def agnes_outcomes(algorithm, dtype):
    """repr() of every hierarchy of the tie cases under every linkage, or
    "stopped" where no merge candidate is left."""
    out = []
    for values, distance in agnes_tie_cases(dtype).values():
        for linkage in LINKAGES:
            try:
                out.append(repr(rows_of(run(algorithm, values, linkage, distance))))
            except RuntimeError:
                out.append("stopped")
    return out


@pytest.mark.parametrize("dtype", DTYPES)
def test_agnes_tie_rule_at_pool_sizes_1_2_3(dtype):
    # The rows' first minima, kept from merge to merge, must name the pair a
    # full search in AGNES's order would: against the literal search on data
    # full of ties, duplicates, NaN, +inf and zeros of both signs, at every
    # pool size. A run past the size where the merge passes are split over
    # the pool must not depend on its size either.
    want = []
    for values, distance in agnes_tie_cases(dtype).values():
        if distance == "precomputed":
            d, squared = squareform(values, checks=False), False
        else:
            d, squared = square_distances(values, distance), distance == "sqeuclidean"
        for linkage in LINKAGES:
            try:
                with np.errstate(invalid="ignore"):  # +inf - +inf in the updates
                    want.append(repr(reference_agnes(d, linkage, squared=squared)))
            except StopIteration:
                want.append("stopped")
    assert "stopped" in want and want != agnes_outcomes("anderberg", dtype)
    code = f"""
        import hashlib
        import numpy as np
        from dovaruri import _vornal as vn
        from test_hierarchical import agnes_outcomes
        for line in agnes_outcomes("agnes", np.{np.dtype(dtype).name}):
            print(line)
        rng = np.random.default_rng(3)
        x = np.round(rng.normal(size=(2100, 2)), 1).astype(np.{np.dtype(dtype).name})
        x[rng.random(2100) < 0.002] = np.nan
        for linkage in ["median", "single"]:
            try:
                z = vn.agnes_{'f32' if dtype == np.float32 else 'f64'}(x, linkage, "manhattan").to_scipy_linkage()
                print(hashlib.sha256(z.tobytes()).hexdigest())
            except RuntimeError:
                print("stopped")
    """
    runs = [c.stdout.splitlines() for c in run_children(code, 120, [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)])]
    assert runs[0][:-2] == want
    assert runs[0] == runs[1] == runs[2]


def single_linkage_cases(dtype):
    """Tie-heavy inputs of a few hundred points for AGNES's single linkage:
    {name: (values, distance)}."""
    rng = np.random.default_rng(29)
    n = 300
    m = n * (n - 1) // 2
    # Rounding gives -0 as well as +0 (from values in (-0.5, 0)).
    holes = np.round(rng.uniform(-1.0, 6.0, m))
    holes[rng.random(m) < 0.2] = np.nan
    holes[rng.random(m) < 0.05] = np.inf
    apart = squareform(holes, checks=False)
    apart[3, :] = apart[:, 3] = np.nan
    # Three blocks of points, within each rounded values with a hole now and
    # then, between them +inf or NaN: the blocks join at +inf.
    block = rng.integers(0, 3, n)
    blocks = np.round(rng.uniform(0.0, 4.0, (n, n)))
    blocks[block[:, None] != block[None, :]] = np.inf
    blocks[rng.random((n, n)) < 0.3] = np.nan
    blocks = np.tril(blocks, -1) + np.tril(blocks, -1).T
    cases = {
        "random": (rng.normal(size=(n, 3)), "euclidean"),
        "rounded": (np.round(rng.normal(size=(n, 2)), 1), "manhattan"),
        "lattice": (rng.integers(0, 6, size=(n, 2)), "sqeuclidean"),
        "duplicated": (np.repeat(rng.normal(size=(n // 5, 2)), 5, axis=0), "euclidean"),
        "rounded, a distance filled in another order": (np.round(rng.uniform(0.0, 2.0, size=(n, 2)), 1), "canberra"),
        "NaN, +inf and signed zeros": (holes, "precomputed"),
        "zeros of both signs the smallest values": (np.round(rng.uniform(-0.4, 3.0, m)), "precomputed"),
        "one point with only NaN": (squareform(apart, checks=False), "precomputed"),
        "blocks apart but for +inf, a square matrix in Fortran order": (np.asfortranarray(blocks), "precomputed"),
        "every value the same, every other one read": (np.repeat(np.full(m, 2.5), 2)[::2], "precomputed"),
    }
    return {name: (values.astype(dtype), distance) for name, (values, distance) in cases.items()}


@pytest.mark.parametrize("dtype", DTYPES)
def test_agnes_single_linkage_at_pool_sizes_1_2_3(dtype):
    # Single linkage reads its merges off a spanning tree: runs of equal
    # values settled as the search would (over more than 64 clusters at
    # once, and over several groups side by side), joins at +inf, and a zero
    # height with a -0 among the values sent to the matrix loop. With
    # DOVARURI_SINGLE_TREE=off that loop runs always: its matrix in SciPy's
    # order, filled row by row or (canberra) 32 points a block, its rows'
    # first minima started 256 columns a piece; 300 points cross both.
    # Against the literal search, at every pool size.
    want = []
    for values, distance in single_linkage_cases(dtype).values():
        if distance != "precomputed":
            d = square_distances(values, distance)
        else:
            d = values if values.ndim == 2 else squareform(values, checks=False)
        try:
            want.append(repr(reference_single_agnes(d)))
        except StopIteration:
            want.append("stopped")
    # Anderberg takes the last of equal values: on the tied cases it merges
    # otherwise.
    assert want[-3] == "stopped"
    tied = list(single_linkage_cases(dtype).values())[1:-3]
    assert all(repr(rows_of(run("anderberg", values, "single", distance))) != line
               for (values, distance), line in zip(tied, want[1:-3]))
    code = f"""
        import numpy as np
        from dovaruri import _vornal as vn
        from hierarchical_cases import rows_of
        from test_hierarchical import single_linkage_cases
        for values, distance in single_linkage_cases(np.{np.dtype(dtype).name}).values():
            try:
                print(repr(rows_of(vn.agnes_{'f32' if dtype == np.float32 else 'f64'}(values, "single", distance))))
            except RuntimeError:
                print("stopped")
    """
    # "unblocked": the same loop searching every row's first minimum at every
    # merge, not only the blocks of 64 rows changed since.
    for t, tree in [(1, "on"), (2, "on"), (3, "on"), (1, "off"), (3, "off"), (1, "unblocked"), (3, "unblocked")]:
        env = {"DOVARURI_NUM_THREADS": t, "DOVARURI_SINGLE_TREE": tree}
        assert run_child(code, timeout=120, env=env).stdout.splitlines() == want, (t, tree)


def nn_chain_outcomes(dtype):
    """repr() of NN-chain's hierarchy, or its error, for the tie cases and
    400 rounded points under every linkage it takes but single (whose merges
    come from a spanning tree)."""
    cases = list(agnes_tie_cases(dtype).values())
    cases.append((np.round(np.random.default_rng(4).normal(size=(400, 2)), 1).astype(dtype), "euclidean"))
    out = []
    for values, distance in cases:
        for linkage in sorted(REDUCIBLE - {"single"}):
            try:
                out.append(repr(rows_of(run("nn_chain", values, linkage, distance))))
            except RuntimeError as e:
                out.append(str(e))
    return out


@pytest.mark.parametrize("dtype", DTYPES)
def test_nn_chain_nearest_cache_equals_the_scan(dtype, monkeypatch, capfd):
    # The chain reads each step's nearest neighbour from the halves it keeps
    # across merges; DOVARURI_NEAREST_CACHE=off scans the active clusters
    # instead: the same merges on ties, NaN, +inf and signed zeros.
    cached = nn_chain_outcomes(dtype)
    monkeypatch.setenv("DOVARURI_NEAREST_CACHE", "off")
    assert nn_chain_outcomes(dtype) == cached


def nn_chain_update_cases():
    """{name: (values, distance)} for the comparison of NN-chain's update
    forms: past 1024 points (where the matrix is packed to the active
    clusters once half of them have merged), on ties, duplicates, NaN and
    +inf, and past 2048 (where the update runs in pieces on the pool)."""
    rng = np.random.default_rng(23)
    n = 1100
    m = n * (n - 1) // 2
    holes = np.round(rng.uniform(0.0, 4.0, m), 1)
    holes[rng.random(m) < 0.02] = np.nan
    holes[rng.random(m) < 0.02] = np.inf
    return {
        "random": (rng.normal(size=(n, 3)), "euclidean"),
        "rounded to 0.1": (np.round(rng.normal(size=(n, 2)), 1), "euclidean"),
        "rounded to 0.01": (np.round(rng.normal(size=(n, 2)), 2), "sqeuclidean"),
        "duplicated": (np.repeat(rng.integers(0, 9, size=(n // 4, 2)), 4, axis=0), "manhattan"),
        "NaN and +inf": (holes, "precomputed"),
        "pieces on the pool": (rng.normal(size=(2100, 4)), "euclidean"),
    }


def test_nn_chain_update_forms_agree():
    # A merge first computes the merged cluster's values alone and then
    # refreshes the cached neighbours from them, and packs the matrix as
    # clusters merge; DOVARURI_NEAREST_CACHE=joined refreshes the cache
    # value by value inside the update and never packs, =off scans for
    # every neighbour. Every form gives the same hierarchies, edge by edge,
    # in both precisions and at every pool size.
    code = """
        import hashlib
        import numpy as np
        from dovaruri import _vornal as vn
        from hierarchical_cases import LINKAGES, rows_of
        from test_hierarchical import agnes_tie_cases, nn_chain_update_cases
        for dtype in [np.float32, np.float64]:
            cases = list(agnes_tie_cases(dtype).values()) + list(nn_chain_update_cases().values())
            f = vn.nn_chain_f32 if dtype == np.float32 else vn.nn_chain_f64
            for values, distance in cases:
                for linkage in LINKAGES:
                    try:
                        out = repr(rows_of(f(values.astype(dtype), linkage, distance)))
                    except RuntimeError as e:
                        out = str(e)
                    print(dtype.__name__, linkage, hashlib.sha1(out.encode()).hexdigest())
    """
    envs = [{"DOVARURI_NUM_THREADS": 1, "DOVARURI_NEAREST_CACHE": "joined"},
            {"DOVARURI_NUM_THREADS": 1, "DOVARURI_NEAREST_CACHE": "off"}]
    envs += [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)]
    joined, *others = [p.stdout.splitlines() for p in run_children(code, timeout=300, envs=envs)]
    assert len(joined) == 2 * (6 + 6) * 10
    for env, lines in zip(envs[1:], others):
        assert lines == joined, env


@pytest.mark.parametrize("algorithm", ["anderberg", "muellner"])
@pytest.mark.parametrize("layout", ["condensed", "square", "rows"])
def test_ties_across_row_tiles(algorithm, layout):
    # Rows longer than the 64-column tiles in which the matrix is filled: each
    # row's first minimum is gathered tile by tile while the rows are written,
    # and among equal values the last column must still win.
    x = np.random.default_rng(7).integers(0, 3, size=(150, 2)).astype(np.float64)
    d = square_distances(x, "manhattan")
    want = REFERENCES[algorithm](d, "average")
    if layout == "rows":
        h = run(algorithm, x, "average", "manhattan")
    else:
        h = run(algorithm, squareform(d, checks=False) if layout == "condensed" else d, "average", "precomputed")
    assert rows_of(h) == want


@pytest.mark.parametrize("linkage", ["median", "single"])
def test_ties_survive_packing_the_matrix(linkage):
    # Past a thousand points Muellner packs its matrix to the active clusters
    # once half of them have merged: the slots are renumbered, and every tie
    # must still be decided as among the original slots (median values rise
    # and fall, so rows are rescanned; single keeps many equal minima).
    x = np.random.default_rng(5).integers(0, 12, size=(1100, 2)).astype(np.float64)
    want = REFERENCES["muellner"](square_distances(x, "manhattan"), linkage)
    assert rows_of(run("muellner", x, linkage, "manhattan")) == want


def single_link_row_cases(dtype):
    """Data rows for single linkage, {name: (rows, distance)}: rows whose
    merges the spanning tree of the points decides, and rows with equal
    distances just where a choice is made, which the algorithms' own tie
    rules must decide."""
    rng = np.random.default_rng(41)
    free = rng.normal(size=(40, 3))
    # a = (0, 0), v = (0.5, 0), u = (0.25, 0.75) under manhattan: d(a, v) =
    # 0.5 and d(a, u) = d(v, u) = 1 exactly, so u has two nearest points,
    # while no two tree edges weigh the same. In both orders of the three,
    # then with tie-free points far away.
    corner = np.array([[0.0, 0.0], [0.5, 0.0], [0.25, 0.75]])
    away = rng.normal(size=(12, 2)) + 50.0
    line = np.array([0.0, 1.0, 2.0, 4.0, 7.0, 11.0, 16.0])[:, None]
    cases = {
        "tie-free": (free, "euclidean"),
        "tie-free squared": (free, "sqeuclidean"),
        "tie-free chebyshev": (free, "chebyshev"),
        "tie-free cosine": (free, "cosine"),
        "one duplicated row": (np.vstack([free, free[7:8]]), "euclidean"),
        "duplicated rows": (np.vstack([free, free[7:9], free[7:8]]), "euclidean"),
        "two nearest at one edge": (np.vstack([corner, away]), "manhattan"),
        "two nearest at one edge, reversed": (np.vstack([corner[::-1], away]), "manhattan"),
        "equal tree edges on a line": (line, "euclidean"),
        "equal tree edges on a line, shuffled": (line[rng.permutation(len(line))], "euclidean"),
        "lattice": (rng.integers(0, 5, size=(30, 2)), "manhattan"),
        "rounded": (np.round(rng.normal(size=(60, 2)), 1), "euclidean"),
        "three points": (np.array([[0.0], [3.0], [1.0]]), "euclidean"),
    }
    return {name: (np.asarray(values, dtype=dtype), distance) for name, (values, distance) in cases.items()}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("algorithm", ["nn_chain", "muellner"])
def test_single_linkage_from_rows_follows_each_algorithms_rules(algorithm, dtype):
    # Single linkage from data rows: where the rows leave no choice open the
    # merges follow from the points' spanning tree, elsewhere the algorithm's
    # own rules decide; either way the literal algorithm on the module's own
    # distances is the oracle, bit for bit.
    for name, (x, distance) in single_link_row_cases(dtype).items():
        want = REFERENCES[algorithm](square_distances(x, distance), "single")
        assert rows_of(run(algorithm, x, "single", distance)) == want, name
        assert rows_of(run(algorithm, np.asfortranarray(x), "single", distance)) == want, name


def data_row_outcomes(n=2100):
    """For NN-chain and Muellner on data rows past the size where their passes
    are split over the pool: (case, digest from the rows, digest from the
    module's own distances of those rows given as precomputed), a digest
    being the SHA-256 of the SciPy linkage or "stopped"."""
    import hashlib
    rng = np.random.default_rng(29)
    nan_rows = np.round(rng.normal(size=(n, 2)), 1)
    nan_rows[rng.random(n) < 0.002] = np.nan
    cases = {
        "random": (rng.normal(size=(n, 3)), "euclidean"),
        "rounded": (np.round(rng.normal(size=(n, 2)), 1), "euclidean"),
        "duplicated": (np.repeat(rng.integers(0, 6, size=(n // 3, 2)), 3, axis=0), "manhattan"),
        "NaN rows": (nan_rows, "euclidean"),
        # Enough coordinate terms that single linkage splits the steps of its
        # spanning tree over the pool.
        "random, 64 columns": (rng.normal(size=(n, 64)), "euclidean"),
    }
    linkages = {"nn_chain": ["single", "ward"], "muellner": ["single", "ward", "median"]}

    def digest(call):
        try:
            return hashlib.sha256(call().to_scipy_linkage().tobytes()).hexdigest()
        except RuntimeError:
            return "stopped"

    out = []
    for dtype in DTYPES:
        for name, (values, distance) in cases.items():
            x = values.astype(dtype)
            y = squareform(square_distances(x, distance), checks=False)
            for algorithm, names in linkages.items():
                for linkage in names:
                    out.append((f"{algorithm} {linkage} {name} {np.dtype(dtype).name}",
                                digest(lambda: run(algorithm, x, linkage, distance)),
                                digest(lambda: run(algorithm, y, linkage, "precomputed"))))
    return out


def test_data_rows_read_like_their_distances_at_pool_sizes_1_2_3():
    # The matrix built from data rows must hold the distances the module
    # gives for those rows, turned into working values, with the same first
    # minima of its rows and columns: random, tied, duplicated and NaN-bearing
    # rows give the same hierarchy as their precomputed distances, and
    # neither the pool's size nor the form of the pairwise pass (blocks, or
    # row by row) changes anything.
    code = """
        from test_hierarchical import data_row_outcomes
        for case, rows, precomputed in data_row_outcomes():
            print(case, rows, precomputed)
    """
    envs = [{"DOVARURI_NUM_THREADS": t} for t in (1, 2, 3)] + [{"DOVARURI_NUM_THREADS": 2,
                                                                 "DOVARURI_PAIRWISE_FORM": "rows"}]
    runs = [child.stdout.splitlines() for child in run_children(code, 300, envs)]
    assert runs[0] == runs[1] == runs[2] == runs[3]
    outcomes = [line.rsplit(" ", 2) for line in runs[0]]
    assert any(o[1] == "stopped" for o in outcomes) and not all(o[1] == "stopped" for o in outcomes)
    for case, rows, precomputed in outcomes:
        assert rows == precomputed, case


def same_rows_up_to_order(got, ref, rtol):
    """Equal merges (each pair in either order) with heights within rtol."""
    def key(rows):
        return [(min(a, b), max(a, b), size) for a, b, _, size in rows]
    heights = np.array([r[2] for r in got]), np.array([r[2] for r in ref])
    return key(got) == key(ref) and np.allclose(*heights, rtol=rtol, atol=0)


def ssq(points):
    return float(((points - points.mean(0)) ** 2).sum())


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("linkage", ["minimum_sum_squares", "minimum_variance", "minimum_variance_increase"])
def test_variance_linkages_mean_what_they_say(algorithm, linkage):
    # Heights are √(2·SSQ(union)), √(4·SSQ/size) and √(4·ΔSSQ/size).
    x = tie_free(n=12, d=2, seed=5)
    h = run(algorithm, x, linkage)
    members = {i: [i] for i in range(len(x))}
    for k, (a, b, height, size) in enumerate(rows_of(h)):
        union = members[a] + members[b]
        members[len(x) + k] = union
        total = ssq(x[union])
        if linkage == "minimum_sum_squares":
            expect = math.sqrt(2 * total)
        elif linkage == "minimum_variance":
            expect = math.sqrt(4 * total / size)
        else:
            expect = math.sqrt(4 * (total - ssq(x[members[a]]) - ssq(x[members[b]])) / size)
        assert height == pytest.approx(expect, rel=1e-9)


# ---------------------------------------------------------------- worked examples


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("linkage", LINKAGES + ["MISSQ", "Group_Average", "mnssq", "mnvar", "mivar"])
def test_two_points_merge_at_their_distance(algorithm, linkage):
    h = run(algorithm, np.array([5.0]), linkage, "precomputed")
    assert h.row(0) == (0, 1, 5.0, 2, None)
    h = run(algorithm, np.array([[0.0, 0.0], [3.0, 4.0]]), linkage, "sqeuclidean")
    assert h.row(0) == (0, 1, 25.0, 2, None)


SQRT3 = math.sqrt(3.0)
INF_GROUPS = [1.0, math.inf, math.inf, math.inf, math.inf, 2.0]  # {0, 1} and {2, 3}, apart at +inf

EXAMPLES = [
    # (algorithm, condensed distances in SciPy order, linkage, rows)
    ("agnes", [1.0, 1.0, 1.0], "single", [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]),
    ("agnes", [2.0, 1.0, 1.0], "single", [(0, 2, 1.0, 2), (1, 3, 1.0, 3)]),
    ("agnes", [2.0, 2.0, 2.0], "centroid", [(0, 1, 2.0, 2), (2, 3, SQRT3, 3)]),
    ("agnes", [0.5, 1.25, 2.0], "single", [(0, 1, 0.5, 2), (2, 3, 1.25, 3)]),
    ("agnes", [math.nan, 1.0, 2.0], "single", [(0, 2, 1.0, 2), (1, 3, 2.0, 3)]),
    ("agnes", [math.nan, 1.0, 2.0], "complete", [(0, 2, 1.0, 2), (1, 3, 2.0, 3)]),
    ("anderberg", [1.0] * 6, "single", [(2, 3, 1.0, 2), (1, 4, 1.0, 3), (0, 5, 1.0, 4)]),
    ("anderberg", [1.0, 2.0, 1.0], "single", [(1, 2, 1.0, 2), (0, 3, 1.0, 3)]),
    ("anderberg", [2.0, 2.0, 2.0], "centroid", [(1, 2, 2.0, 2), (0, 3, SQRT3, 3)]),
    ("muellner", [1.0, 2.0, 1.0], "single", [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]),
    ("muellner", [2.0, 2.0, 2.0], "centroid", [(0, 1, 2.0, 2), (2, 3, SQRT3, 3)]),
    ("muellner", [math.nan, 1.0, 2.0], "single", [(0, 2, 1.0, 2), (1, 3, 2.0, 3)]),
    ("nn_chain", [1.0] * 6, "single", [(0, 1, 1.0, 2), (2, 4, 1.0, 3), (3, 5, 1.0, 4)]),
    ("nn_chain", [2.0, 2.0, 2.0], "centroid", [(0, 1, 2.0, 2), (2, 3, SQRT3, 3)]),
    # A NaN is never nearer than a number, so NN-chain merges around it as
    # the other algorithms do.
    ("nn_chain", [math.nan, 1.0, 2.0], "single", [(0, 2, 1.0, 2), (1, 3, 2.0, 3)]),
    ("nn_chain", [math.nan, 1.0, 2.0], "complete", [(0, 2, 1.0, 2), (1, 3, 2.0, 3)]),
    ("nn_chain", [math.nan, math.inf, 1.0], "single", [(1, 2, 1.0, 2), (0, 3, math.inf, 3)]),
] + [(a, INF_GROUPS, "average", [(0, 1, 1.0, 2), (2, 3, 2.0, 2), (4, 5, math.inf, 4)]) for a in ALGORITHMS]


def same_rows(got, want):
    assert [r[:2] + r[3:] for r in got] == [r[:2] + r[3:] for r in want]
    np.testing.assert_array_equal([r[2] for r in got], [r[2] for r in want])


@pytest.mark.parametrize("algorithm, condensed, linkage, rows", EXAMPLES)
def test_examples(algorithm, condensed, linkage, rows):
    same_rows(rows_of(run(algorithm, np.array(condensed), linkage, "precomputed")), rows)


def test_nn_chain_reorders_by_height_and_reports_inversions(capfd):
    h = vn.nn_chain_f64(np.array([[0.0], [5.0], [100.0], [101.0]]), "single", "euclidean")
    assert rows_of(h) == [(2, 3, 1.0, 2), (0, 1, 5.0, 2), (5, 4, 95.0, 4)]
    assert capfd.readouterr().err == ""
    x = np.array([(4, 3), (-1, 0), (1, 0), (-3.5, 2), (0, 4)], dtype=np.float64)
    h = vn.nn_chain_f64(x, "median", "sqeuclidean")
    assert rows_of(h) == [(1, 2, 4.0, 2), (4, 5, 16.0, 3), (3, 6, 12.25, 4), (0, 7, 34.0625, 5)]
    err = capfd.readouterr().err
    line = "Detected an inversion in the clustering. NNChain on irreducible linkages may yield different results.\n"
    assert err == line and len(err) == 102


@pytest.mark.parametrize("algorithm, condensed, linkage", [
    ("agnes", [math.nan] * 6, "average"),
    ("anderberg", [math.nan] * 6, "single"),
    ("anderberg", [math.nan], "ward"),
    ("muellner", [math.nan], "single"),
    ("muellner", [math.nan, 1.0, 2.0], "average"),
    ("nn_chain", [math.nan] * 10, "average"),
    ("nn_chain", [math.nan, 1.0, 2.0], "average"),
    ("nn_chain", [math.nan], "single"),
])
def test_no_merge_candidate_left(algorithm, condensed, linkage, capfd):
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        run(algorithm, np.array(condensed), linkage, "precomputed")
    assert "no merge candidate found" in capfd.readouterr().err


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_nan_row_leaves_no_merge_candidate(algorithm, capfd):
    # Every distance of a NaN row is NaN: no algorithm can join it.
    x = np.array([[np.nan], [6.0], [3.0], [0.0]])
    with pytest.raises(RuntimeError, match="worker thread panicked"):
        run(algorithm, x, "single")
    assert "no merge candidate found" in capfd.readouterr().err


@pytest.mark.parametrize("linkage", ["single", "complete", "average", "weighted_average", "ward"])
def test_nn_chain_follows_agnes_around_nan(linkage):
    # Reducible linkages: NN-chain builds AGNES's hierarchy, and stops where
    # AGNES stops, on matrices with NaN and +inf entries.
    rng = np.random.default_rng(7)
    for _ in range(60):
        n = int(rng.integers(2, 10))
        y = rng.uniform(0.0, 10.0, n * (n - 1) // 2)
        y[rng.random(len(y)) < rng.choice([0.05, 0.2, 0.5])] = np.nan
        y[rng.random(len(y)) < 0.05] = np.inf
        try:
            want = vn.agnes_f64(y, linkage, "precomputed").to_scipy_linkage()
        except RuntimeError:
            with pytest.raises(RuntimeError, match="worker thread panicked"):
                vn.nn_chain_f64(y, linkage, "precomputed")
            continue
        got = vn.nn_chain_f64(y, linkage, "precomputed").to_scipy_linkage()
        # Merge order may differ among tied heights, heights by rounding.
        assert partition_levels(got, n, 1e-12) == partition_levels(want, n, 1e-12)
        np.testing.assert_allclose(got[:, 2], want[:, 2], rtol=1e-12, atol=0)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("linkage", ["single", "average", "complete", "ward", "weighted_average"])
def test_fastcluster_agrees(algorithm, linkage):
    fastcluster = pytest.importorskip("fastcluster")
    x = tie_free(n=60, d=4, seed=11)
    ref = fastcluster.linkage(pdist(x), SCIPY_METHOD[linkage])
    same_merges(run(algorithm, pdist(x), linkage, "precomputed").to_scipy_linkage(), ref, 1e-12)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_precomputed_input_is_not_changed(algorithm):
    y = pdist(tie_free(n=12))
    copy = y.copy()
    run(algorithm, y, "ward", "precomputed")
    np.testing.assert_array_equal(y, copy)


# ---------------------------------------------------------------- flat cuts


@pytest.mark.parametrize("linkage", ["single", "complete", "average", "ward"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_cuts_agree_with_fcluster(linkage, dtype):
    x = tie_free(n=30, seed=7, dtype=dtype)
    h = vn.agnes_f64(x.astype(np.float64), linkage, "euclidean") if dtype == np.float64 else \
        vn.agnes_f32(x, linkage, "euclidean")
    z = h.to_scipy_linkage().astype(np.float64)
    for k in [1, 2, 3, 5, 17, 30, 31, 100]:
        got = h.cut_by_number_of_clusters(k)
        assert got.dtype == np.int64 and got.shape == (30,)
        ref = sch.fcluster(z, min(k, 30), "maxclust")
        assert partition(got) == partition(ref)
    heights = h.distance().astype(np.float64)
    for t in list(heights[::4]) + [0.0, heights.max() * 2]:
        got = h.cut_by_height(float(t))
        ref = sch.fcluster(z, np.nextafter(np.float64(np.asarray(t, dtype)), -np.inf), "distance")
        assert partition(got) == partition(ref)


def test_cut_examples_through_agnes():
    # Merges (0, 1) at 1, (2, 3) at 2, (4, 5) at 3.
    h = vn.agnes_f64(np.array([1.0, 5.0, 5.0, 5.0, 5.0, 2.0]), "single", "precomputed")
    assert rows_of(h) == [(0, 1, 1.0, 2), (2, 3, 2.0, 2), (4, 5, 5.0, 4)]
    assert h.cut_by_height(2.5).tolist() == [0, 0, 1, 1]
    assert h.cut_by_height(2.0).tolist() == [0, 0, 1, 2]
    assert h.cut_by_height(0.5).tolist() == [0, 1, 2, 3]
    assert h.cut_by_height(float("nan")).tolist() == [0, 0, 0, 0]
    assert h.cut_by_height(np.float32(10)).tolist() == [0, 0, 0, 0]
    assert h.cut_by_number_of_clusters(2).tolist() == [0, 0, 1, 1]
    assert h.cut_by_number_of_clusters(4).tolist() == [0, 1, 2, 3]
    # Ties at the cut are not split.
    tied = vn.agnes_f64(np.array([1.0, 5.0, 5.0, 5.0, 5.0, 1.0]), "single", "precomputed")
    assert tied.cut_by_number_of_clusters(3).tolist() == [0, 1, 2, 3]
    # Single precision compares the rounded threshold.
    f = vn.agnes_f32(np.array([0.1], dtype=np.float32), "single", "precomputed")
    assert f.cut_by_height(0.100000002).tolist() == [0, 1]


# ---------------------------------------------------------------- the classes


@pytest.mark.parametrize("dtype", DTYPES)
def test_history_methods(dtype):
    h = fn("agnes", dtype)(np.array([0.5, 1.25, 2.0], dtype=dtype), "single", "precomputed")
    assert type(h).__name__ == ("MergeHistoryF32" if dtype == np.float32 else "MergeHistoryF64")
    assert type(h).__module__ == "builtins"
    assert len(h) == 2
    assert h.row(1) == (2, 3, 1.25, 3, None)
    assert h.row(idx=0) == (0, 1, 0.5, 2, None)
    for name, want in [("idx1", [0, 2]), ("idx2", [1, 3]), ("size", [2, 3])]:
        col = getattr(h, name)()
        assert col.dtype == np.int64 and col.tolist() == want
    assert h.distance().dtype == dtype and h.distance().tolist() == [0.5, 1.25]
    assert h.prototype() is None
    z = h.to_scipy_linkage()
    assert z.dtype == dtype and z.flags.c_contiguous and z.tolist() == [[0, 1, 0.5, 2], [2, 3, 1.25, 3]]
    z[0, 0] = 99  # a copy
    assert h.row(0)[0] == 0
    with pytest.raises(IndexError, match="row index out of range"):
        h.row(2)
    with pytest.raises(OverflowError):
        h.row(-1)
    with pytest.raises(TypeError, match="idx"):
        h.row("0")
    with pytest.raises(TypeError, match="threshold"):
        h.cut_by_height("high")
    with pytest.raises(TypeError):
        h.row(0, 1)
    with pytest.raises(BaseException, match="min_clusters must be positive") as info:
        h.cut_by_number_of_clusters(0)
    assert type(info.value).__name__ == "InternalFailure" and not isinstance(info.value, Exception)
    assert h.cut_by_number_of_clusters(k=9).tolist() == [0, 1, 2]
    with pytest.raises(TypeError):
        type(h)()
    with pytest.raises(TypeError):
        type(h).row(object(), 0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_one_point_history(dtype):
    h = fn("agnes", dtype)(np.zeros((1, 3), dtype=dtype), "ward", "euclidean")
    assert len(h) == 0
    for name in ["idx1", "idx2", "size", "distance"]:
        assert getattr(h, name)().shape == (0,)
    assert h.prototype() is None
    assert h.to_scipy_linkage().shape == (0, 4)
    with pytest.raises(IndexError):
        h.row(0)
    assert h.cut_by_height(1.0).tolist() == [0]
    assert h.cut_by_number_of_clusters(1).tolist() == [0]
    assert len(fn("agnes", dtype)(np.zeros((1, 1), dtype=dtype), "single", "precomputed")) == 0


# ---------------------------------------------------------------- layouts


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("dtype", DTYPES)
# AGNES fills single linkage's matrix in another order, 32 points a block:
# 70 points take three.
@pytest.mark.parametrize("n, from_rows, from_distances", [(25, "average", "ward"), (70, "single", "single")])
def test_any_layout_reads_like_its_c_copy(algorithm, dtype, n, from_rows, from_distances):
    x = tie_free(n=n, d=5, seed=2, dtype=dtype)
    want = rows_of(run(algorithm, x, from_rows, "cosine"))
    for name, view in layouts(x).items():
        assert rows_of(run(algorithm, view, from_rows, "cosine")) == want, name
    d = squareform(pdist(x.astype(np.float64))).astype(dtype)
    want = rows_of(run(algorithm, d, from_distances, "precomputed"))
    upper_garbage = d.copy()
    upper_garbage[np.triu_indices(n, 1)] = -7
    assert rows_of(run(algorithm, upper_garbage, from_distances, "PreComputed")) == want
    assert rows_of(run(algorithm, np.asfortranarray(d), from_distances, "precomputed")) == want
    assert rows_of(run(algorithm, upper_garbage.T.copy().T, from_distances, "precomputed")) == want
    y = pdist(x.astype(np.float64)).astype(dtype)
    want = rows_of(run(algorithm, y, from_distances, "precomputed"))
    for name, view in condensed_layouts(y).items():
        assert rows_of(run(algorithm, view, from_distances, "precomputed")) == want, name


# ---------------------------------------------------------------- errors

LINKAGE_ERROR = ("unsupported linkage: expected one of single, complete, average, group_average, weighted_average, "
                 "centroid, median, ward, minimum_sum_squares, minimum_variance, minimum_variance_increase")
X64 = tie_free(n=6)


ERROR_CASES = [
    # (call arguments, exception, message fragment)
    ((X64, 3, "euclidean"), TypeError, "linkage"),
    ((X64, "ward", None), TypeError, "distance"),
    ((X64, "ward ", "euclidean"), ValueError, LINKAGE_ERROR),
    ((X64, "", "euclidean"), ValueError, LINKAGE_ERROR),
    ((X64, "WARḊ", "euclidean"), ValueError, LINKAGE_ERROR),
    (("not data", "nope", "euclidean"), ValueError, LINKAGE_ERROR),
    ((X64, "ward", "nope"), ValueError, "unknown distance 'nope', valid options are: euclidean, sqeuclidean"),
    ((X64, "ward", " precomputed"), ValueError, "unknown distance ' precomputed'"),
    ((X64.astype(np.float32), "ward", "nope"), TypeError, "not an instance"),
    ((X64[0], "ward", "euclidean"), TypeError, "not an instance"),
    (([1.0, 2.0, 3.0], "ward", "precomputed"), AttributeError, "ndim"),
    ((np.zeros((2, 2, 2)), "ward", "precomputed"), ValueError,
     "precomputed data must be a 1D condensed vector or 2D square matrix"),
    ((np.zeros((3, 4)), "ward", "precomputed"), ValueError, "precomputed distance matrix must be square"),
    ((np.zeros(6, dtype=np.float32), "ward", "precomputed"), TypeError, "not an instance"),
    ((np.zeros((0, 3)), "ward", "euclidean"), RuntimeError, "worker thread panicked"),
    ((np.zeros((0, 0)), "ward", "precomputed"), RuntimeError, "worker thread panicked"),
] + [((np.zeros(length), "ward", "precomputed"), ValueError,
      f"condensed distance vector length {length} is not n*(n-1)/2 for any n>=2") for length in [0, 2, 4, 5, 7]]


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("args, exc, text", ERROR_CASES, ids=range(len(ERROR_CASES)))
def test_errors(algorithm, args, exc, text):
    with pytest.raises(exc) as info:
        getattr(vn, f"{algorithm}_f64")(*args)
    assert text in str(info.value)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_argument_binding(algorithm):
    f64 = getattr(vn, f"{algorithm}_f64")
    assert rows_of(f64(data=X64, linkage="Ward", distance="EUCLIDEAN")) == rows_of(f64(X64, "ward", "euclidean"))
    with pytest.raises(TypeError):
        f64(X64, "ward")
    d32 = squareform(pdist(X64)).astype(np.float32)
    assert len(getattr(vn, f"{algorithm}_f32")(d32, "WARD", "PreComputed")) == 5
    with pytest.raises(TypeError):
        f64(d32, "ward", "precomputed")


# ---------------------------------------------------------------- interruption




@pytest.mark.parametrize("linkage", ["ward", "centroid", "median"])
def test_geometric_linkages_apply_their_update_to_any_distance(linkage):
    # ward, centroid and median assume euclidean distances; under another
    # distance they run the same update on it, as SciPy does on a matrix.
    x = tie_free(30, 3, seed=8, dtype=np.float64)
    want = sch.linkage(pdist(x, "cityblock"), SCIPY_METHOD.get(linkage, linkage))
    for name in ("agnes", "anderberg", "muellner"):
        got = getattr(vn, f"{name}_f64")(x, linkage, "manhattan").to_scipy_linkage()
        np.testing.assert_allclose(got[:, 2], want[:, 2], rtol=1e-10)


@pytest.mark.parametrize("name", ["nn_chain_f64", "muellner_f64"])
def test_single_linkage_from_rows_holds_no_distance_matrix(name):
    # 12000 tie-free rows: the condensed matrix alone would take 576 MB. Single
    # linkage takes the points' spanning tree and grows the process by a small
    # part of that; ward, from the same rows, fills the matrix.
    code = f"""
        import numpy as np
        from dovaruri import _vornal as vn
        def peak():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
        x = np.random.default_rng(3).normal(size=(12000, 3))
        before = peak()
        vn.{name}(x, "single", "euclidean")
        single = peak() - before
        vn.{name}(x, "ward", "euclidean")
        print(single, peak() - before)
    """
    single, ward = map(int, run_child(code, timeout=300).stdout.split())
    matrix = 12000 * 11999 // 2 * 8
    assert single < matrix // 8
    assert ward > matrix // 2
