"""Neighbour search: all-points k = 10 (index build included) for each index
kind against scipy's cKDTree (workers=-1) and scikit-learn's KDTree, and a
radius search against cKDTree.query_ball_point (best of up to three runs).
Index builds (vantage-point, cover and kd-tree) with their first search, k =
10 for one query row, against scikit-learn's BallTree and KDTree the same way
(median of three runs): our builders build the nodes at the
first search, so a build alone would time no work.

Against the strongest peers, exact k = 10 lists (median of three runs, index
build and FAISS's add included):
- FAISS IndexFlatL2 (brute force in float32 with BLAS) at 100k x 8 against
  our kd-tree and at 20k x 64 against our linear scan, ours in both
  precisions;
- quitefastmst.knn_euclid (its kd-tree, float64, without the point itself)
  at 100k x 8 against our kd-tree with exclude_self;
- the kd-trees of pykdtree and pynanoflann at 1M x 3 (every point a query)
  and 200k x 8 (100k other query rows) against our kd-tree, on all
  processors and on one thread (--kd-peers prints only these rows).
Before a row is timed every list must hold the same neighbours as our float64
list, but for a neighbour whose exact distance is within rounding of the
k-th one (a tie at the peer's precision; FAISS returns squared float32
distances). A peer that is not installed has its rows skipped with a note.

One-row query loops, what a user pays per call: k = 10 for one query row at
a time, a loop of calls over the same index and data array, against
cKDTree.query on the same row, each side's three loops back to back (the
median). Tiny data (10 rows, the cost of a small call) and 2,000 to 1M rows
of 8 columns, every index kind but the linear scan, under euclidean and
manhattan (cKDTree's p = 2 and 1), the data in C order (and Fortran order,
F, for the kd-tree and the vantage-point tree under euclidean). Each comes
twice: per call, the index's first call (which compares the data and builds
what the searches walk: the kd-tree's nodes, the kd-tree a vantage-point or
cover tree answers these methods from) left out as cKDTree's construction
is; and "first call incl.", a fresh index for each loop with its first call
inside it, against cKDTree's construction and the same loop. One-row radius
searches of about ten neighbours on every kind against
cKDTree.query_ball_point likewise (per call). The times are those of 1000
calls (a millisecond there is a microsecond a call); --one-row prints only
these rows.

Rows with NaN or an infinity (--nan-rows prints only these): each family
over each tree on 20k and 200k x 3 rows of which 1% hold a NaN (or, in
other rows, +inf or -inf), under euclidean, manhattan and chebyshev,
against the same call on the clean rows; there ours_s is the time with
those rows, peer_s the clean time (a ratio of 0.5: they double the time).

Each side runs in a process of its own, its runs back to back
(common.run_sides): the peers' checks and runs in the second.

Prints name, ours_s, peer_s, ratio (peer/ours)."""

import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree, KDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import checking, optional_peer, ours_time, parse_rows, peer_time, report, run_sides, side_value  # noqa: E402
from dovaruri import _vornal as vn  # noqa: E402

KINDS = ["kd_tree", "vp_tree", "cover_tree", "linear_scan"]


def ours_knn(kind, x, k, suffix="f64", exclude_self=False):
    index = getattr(vn, f"build_{kind}_{suffix}")(x, "euclidean")
    return index.knn(x, x, "euclidean", k, exclude_self)


def check_neighbours(x, exact, got, what, rtol, queries=None):
    """Each row of `got` holds the neighbours of our float64 row `exact` (for
    query row i of `queries`, by default the data), except for points whose
    exact squared distance is within rtol of that of the row's k-th
    neighbour."""
    q = x if queries is None else queries
    differ = [i for i, (a, b) in enumerate(zip(exact.tolist(), got.tolist())) if set(a) != set(b)]
    for i in differ:
        kth = np.sum((x[exact[i, -1]] - q[i]) ** 2)
        others = list(set(exact[i].tolist()) ^ set(got[i].tolist()))
        gap = np.abs(np.sum((x[others] - q[i]) ** 2, axis=1) - kth)
        assert np.all(gap <= rtol * kth), f"{what}: row {i} holds other neighbours"
    if differ:
        print(f"note: {what}: {len(differ)} of {len(q)} lists differ by a tie at rounding", flush=True)


# (rows, columns, separate query rows or None for every point as a query)
KD_PEER_SHAPES = [(1_000_000, 3, None), (200_000, 8, 100_000)]


def kd_peer_rows(one_thread, k=10):
    """k = 10 against the kd-tree libraries pykdtree and pynanoflann, the
    index build inside the timed call on every side (median of three runs).
    On all processors the peers run with their default
    threads (pykdtree's OpenMP) or every processor (pynanoflann's n_jobs);
    on one thread (this script's child process, DOVARURI_NUM_THREADS=1 and
    OMP_NUM_THREADS=1) pynanoflann runs with n_jobs=1."""
    pykdtree = optional_peer("pykdtree.kdtree")
    pynanoflann = optional_peer("pynanoflann")
    if pykdtree is None and pynanoflann is None:
        return []
    if one_thread:
        assert vn.get_pool_parallelism() == 1, "the one-thread rows need DOVARURI_NUM_THREADS=1"
    jobs = 1 if one_thread else len(os.sched_getaffinity(0))
    threads = "one thread" if one_thread else "all processors"
    rng = np.random.default_rng(4)
    rows = []
    for n, d, queries in KD_PEER_SHAPES:
        x = rng.normal(size=(n, d))
        q = x if queries is None else rng.normal(size=(queries, d))
        size = f"{n // 1_000_000}M" if n >= 1_000_000 else f"{n // 1000}k"
        what = f"{size}x{d} " + ("every point" if queries is None else f"{queries // 1000}k queries")

        def ours():
            return vn.build_kd_tree_f64(x, "euclidean").knn(x, q, "euclidean", k, False)[0]

        def nanoflann():
            tree = pynanoflann.KDTree(n_neighbors=k)
            tree.fit(x)  # returns None
            return tree.kneighbors(q, n_jobs=jobs)[1]

        peers = []
        if pykdtree is not None:
            peers.append(("pykdtree KDTree", lambda: pykdtree.KDTree(x).query(q, k=k)[1]))
        if pynanoflann is not None:
            peers.append(("pynanoflann KDTree", nanoflann))
        if checking():
            exact = ours()
            for name, peer in peers:
                check_neighbours(x, exact, peer(), f"{name} {what}", 1e-12, q)
        ours_t = ours_time(ours)
        for name, peer in peers:
            rows.append((f"knn k={k} {what} kd_tree vs {name} ({threads}, build incl.)", ours_t, peer_time(peer)))
    return rows


def one_thread_kd_peer_rows():
    """kd_peer_rows on one thread, in a child process: the thread counts of
    our pool and of OpenMP are fixed when each starts."""
    env = dict(os.environ, DOVARURI_NUM_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--kd-peers-one-thread"], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"one-thread kd-tree peer rows failed:\n{proc.stdout}\n{proc.stderr}")
    for line in proc.stdout.splitlines():
        if line.startswith("note:"):
            print(line, flush=True)
    return parse_rows(proc.stdout)


def peer_rows(k=10):
    """Rows against FAISS IndexFlatL2 and quitefastmst.knn_euclid."""
    rng = np.random.default_rng(1)
    faiss = optional_peer("faiss")
    quitefastmst = optional_peer("quitefastmst")
    if faiss is None and quitefastmst is None:
        return []
    rows = []
    for n, d, kind in [(100_000, 8, "kd_tree"), (20_000, 64, "linear_scan")]:
        x = rng.normal(size=(n, d))
        shape = f"{n // 1000}kx{d}"
        exact = ours_knn(kind, x, k)[0] if checking() else None
        if faiss is not None:
            xf = x.astype(np.float32)

            def flat():
                index = faiss.IndexFlatL2(d)
                index.add(xf)
                return index.search(xf, k)

            if checking():
                check_neighbours(x, exact, flat()[1], f"faiss IndexFlatL2 {shape}", 1e-4)
                check_neighbours(x, exact, ours_knn(kind, xf, k, "f32")[0], f"{kind} f32 {shape}", 1e-4)
            f64_t, f32_t = ours_time(lambda: ours_knn(kind, x, k)), ours_time(lambda: ours_knn(kind, xf, k, "f32"))
            flat_t = peer_time(flat)
            rows.append((f"knn k={k} {shape} {kind} f64 vs faiss IndexFlatL2 (f32)", f64_t, flat_t))
            rows.append((f"knn k={k} {shape} {kind} f32 vs faiss IndexFlatL2 (f32)", f32_t, flat_t))
        if quitefastmst is not None and d <= 20:
            if checking():
                without_self = ours_knn(kind, x, k, exclude_self=True)[0]
                check_neighbours(x, without_self, quitefastmst.knn_euclid(x, k)[1], f"knn_euclid {shape}", 1e-12)
            rows.append((f"knn k={k} {shape} {kind} exclude_self vs quitefastmst.knn_euclid",
                         ours_time(lambda: ours_knn(kind, x, k, exclude_self=True)),
                         peer_time(lambda: quitefastmst.knn_euclid(x, k))))
    return rows


def build_rows():
    """Building an index and its first search (one query row, k = 10), ours on
    the pool against scikit-learn's trees. Our builders defer the nodes to the
    first search, so a build alone would time no work: both sides are timed
    to the end of their first answer."""
    rng = np.random.default_rng(2)
    rows = []

    def ours(build, x):
        return build(x, "euclidean").knn(x, x[:1], "euclidean", 10, False)

    def theirs(peer, x):
        return peer(x).query(x[:1], k=10)

    for n, d in [(100_000, 3), (200_000, 3), (50_000, 8)]:
        x = rng.normal(size=(n, d))
        shape = f"{n // 1000}kx{d}"
        for kind, peer_name, peer in [("vp_tree", "BallTree", BallTree), ("kd_tree", "KDTree", KDTree)]:
            build = getattr(vn, f"build_{kind}_f64")
            if checking():
                np.testing.assert_array_equal(ours(build, x)[0], theirs(peer, x)[1])
            rows.append((f"build + first knn {shape} {kind} vs sklearn {peer_name}",
                         ours_time(lambda: ours(build, x)), peer_time(lambda: theirs(peer, x))))
    x = rng.normal(size=(50_000, 8))
    rows.append(("build + first knn 50kx8 cover_tree vs sklearn BallTree",
                 ours_time(lambda: ours(vn.build_cover_tree_f64, x)), peer_time(lambda: theirs(BallTree, x))))
    return rows


def shape_name(n, d):
    return f"{n}x{d}" if n < 1000 else f"{n // 1000}kx{d}" if n < 1_000_000 else f"{n // 1_000_000}Mx{d}"


# (kind, orders): the one-row rows of each index kind; the data in C and in
# Fortran order (F) for the kinds whose rows the entry reads where they lie
# before the check of the data.
ONE_ROW_KINDS = [("kd_tree", ["C", "F"]), ("vp_tree", ["C", "F"]), ("cover_tree", ["C"])]
# cKDTree's Minkowski p of each distance.
MINKOWSKI_P = {"euclidean": 2, "manhattan": 1}


def loop_time(which, setup, run, repeat=3):
    """The median wall time of `repeat` runs of run(setup()) on side `which`
    (setup untimed), the runs back to back; NaN on the other side."""
    def timed():
        times = []
        for _ in range(repeat):
            state = setup()
            t0 = time.perf_counter()
            run(state)
            times.append(time.perf_counter() - t0)
        return statistics.median(times)
    return side_value(which, timed)


def one_row_rows(k=10, d=8):
    """Loops of one-row knn calls against cKDTree.query, and of one-row radius
    searches against query_ball_point: the time of 1000 calls, each side's
    runs back to back. Two rows per index kind, size and distance:
    - per call: the index's first call, which compares the data and builds
      what the searches walk, left out (as cKDTree's construction);
    - first call incl.: a fresh index per run, its first call inside the
      loop, against cKDTree's construction and the same loop (what a user
      pays for the calls after building either: our builders leave the
      structure the searches walk to the first call)."""
    rng = np.random.default_rng(3)
    rows = []
    for n in [10, 2_000, 100_000, 1_000_000]:
        x = rng.normal(size=(n, d))
        q = rng.normal(size=(2_000, d))
        calls = 2_000 if n <= 100_000 else 500
        shape = shape_name(n, d)
        kk = min(k, n)
        for distance in ["euclidean", "manhattan"] if n > 10 else ["euclidean"]:
            p = MINKOWSKI_P[distance]
            tree = cKDTree(x) if checking() else None
            want = tree.query(q[:5], kk, p=p) if checking() else None

            def peer(tree):
                for i in range(calls):
                    tree.query(q[i:i + 1], kk, p=p)

            peer_steady = loop_time("peer", lambda: tree, peer)
            peer_first = loop_time("peer", lambda: None, lambda _: peer(cKDTree(x)))
            for kind, orders in ONE_ROW_KINDS:
                if n == 10 and kind == "cover_tree":
                    continue
                for order in orders if distance == "euclidean" else ["C"]:
                    data = x if order == "C" else np.asfortranarray(x)
                    build = getattr(vn, f"build_{kind}_f64")
                    index = build(data, distance)
                    if checking():
                        np.testing.assert_array_equal(index.knn(data, q[:5], distance, kk, False)[0], want[1])
                    else:
                        index.knn(data, q[:5], distance, kk, False)

                    def ours(index):
                        for i in range(calls):
                            index.knn(data, q[i:i + 1], distance, kk, False)

                    steady = loop_time("ours", lambda: index, ours)
                    first = loop_time("ours", lambda: build(data, distance), ours)
                    what = f"one-row knn k={kk} {shape} {kind} {distance} {order} vs cKDTree.query, 1000 calls"
                    rows.append((what, steady * 1000 / calls, peer_steady * 1000 / calls))
                    rows.append((f"{what}, first call incl.", first * 1000 / calls, peer_first * 1000 / calls))
            # The radius of about ten neighbours, one row at a time: the
            # median distance of the k-th neighbour (the same on both sides).
            kth = vn.build_kd_tree_f64(x, distance).knn(x, q[:50], distance, kk, False)[1][:, -1]
            radius = float(np.median(kth))
            if checking():
                want_ball = tree.query_ball_point(q[:5], radius, p=p)

            def peer_radius(tree):
                for i in range(calls):
                    tree.query_ball_point(q[i:i + 1], radius, p=p)

            peer_radius_time = loop_time("peer", lambda: tree, peer_radius)
            for kind, _ in ONE_ROW_KINDS:
                if n == 10 and kind == "cover_tree":
                    continue
                index = getattr(vn, f"build_{kind}_f64")(x, distance)
                got = index.radius_search(x, q[:5], distance, radius, False)[0]
                if checking():
                    assert all(sorted(a.tolist()) == sorted(b) for a, b in zip(got, want_ball))

                def ours_radius(index):
                    for i in range(calls):
                        index.radius_search(x, q[i:i + 1], distance, radius, False)

                ours_radius_time = loop_time("ours", lambda: index, ours_radius)
                rows.append((f"one-row radius {shape} {kind} {distance} C vs query_ball_point, 1000 calls",
                             ours_radius_time * 1000 / calls, peer_radius_time * 1000 / calls))
    return rows


NAN_KERNELS = ["euclidean", "manhattan", "chebyshev"]


def nan_rows(sizes=(20_000, 200_000)):
    """1% of the rows with a NaN coordinate (n x 3 normal rows), under
    euclidean and manhattan (a NaN row is at NaN distance from every point)
    and chebyshev (which passes over NaN); then 1% with a coordinate of +inf
    or -inf by turns and no NaN (such a row is at +inf from the rows finite
    there): each family over each tree that takes it (the kd-tree for the
    k-nearest, DBSCAN and LOF calls under its metrics) against the same call
    on the clean rows (median of three; the index build included), but for
    NAN_ROWS_LEFT_OUT at 200k."""
    rows = []
    for n in sizes:
        rng = np.random.default_rng(0)
        clean = rng.normal(size=(n, 3))
        nan = clean.copy()
        picked = rng.choice(len(nan), len(nan) // 100, replace=False)
        columns = rng.integers(0, 3, len(picked))
        nan[picked, columns] = np.nan
        inf = clean.copy()
        inf[picked, columns] = np.where(np.arange(len(picked)) % 2 == 0, np.inf, -np.inf)
        for bad, label in ((nan, "NaN"), (inf, "an infinity")):
            rows += nan_kernel_rows(n, clean, bad, label)
    return rows


# Left out at 200k: calls whose rows with an infinity still cost far more
# than the clean call: under chebyshev the streams of the Boruvka passes walk
# a vantage-point tree whose vantage points include such rows (the cover
# tree keeps them out of its structure).
NAN_ROWS_LEFT_OUT = {("an infinity", "vp_tree", name, "chebyshev")
                     for name in ("boruvka HDBSCAN", "boruvka single link")}


def nan_kernel_rows(n, clean, bad, label):
    """The rows of nan_rows for one kind of bad rows (`label`)."""
    rows = []
    for distance in NAN_KERNELS:
        calls = {
            "knn k=5": lambda x, ix: ix.knn(x, x, distance, 5, False),
            "dbscan": lambda x, ix: vn.dbscan_f64(x, 0.3, 5, distance, index=ix),
            "lof k=8": lambda x, ix: vn.local_outlier_factor_f64(x, 8, distance, index=ix),
            "boruvka single link": lambda x, ix: vn.boruvka_searchers_single_link_f64(x, ix, distance),
            "boruvka HDBSCAN": lambda x, ix: vn.boruvka_searchers_hdbscan_f64(x, 5, distance=distance, index=ix),
        }
        kinds = ["vp_tree", "cover_tree"] + (["kd_tree"] if distance != "chebyshev" else [])
        for kind in kinds:
            for name, call in calls.items():
                if kind == "kd_tree" and "boruvka" in name:
                    continue  # the spanning trees take a vantage-point or cover tree
                if n > 20_000 and (label, kind, name, distance) in NAN_ROWS_LEFT_OUT:
                    continue
                build = getattr(vn, f"build_{kind}_f64")
                # Both sides are ours: the clean rows are timed in the other process.
                rows.append((f"{name} {n // 1000}kx3 {kind} {distance}, 1% rows with {label} vs the clean rows",
                             ours_time(lambda: call(bad, build(bad, distance))),
                             peer_time(lambda: call(clean, build(clean, distance)))))
    return rows


def main():
    if "--kd-peers-one-thread" in sys.argv:
        report(kd_peer_rows(one_thread=True))
        return
    if "--kd-peers" in sys.argv:
        report(kd_peer_rows(one_thread=False) + one_thread_kd_peer_rows())
        return
    if "--build" in sys.argv:
        report(build_rows())
        return
    if "--one-row" in sys.argv:
        report(one_row_rows())
        return
    if "--nan-rows" in sys.argv:
        report(nan_rows())
        return
    rng = np.random.default_rng(0)
    rows = []
    for n, d in [(100_000, 8), (20_000, 64)]:
        x = rng.normal(size=(n, d))
        shape = f"{n // 1000}kx{d}"
        ckd = peer_time(lambda: cKDTree(x).query(x, 10, workers=-1), repeat=3, best=True)
        skl = peer_time(lambda: KDTree(x).query(x, 10), repeat=1, best=True)
        for kind in KINDS:
            if kind == "linear_scan" and n > 50_000:
                continue
            ours = ours_time(lambda: ours_knn(kind, x, 10), repeat=3, best=True)
            rows.append((f"knn k=10 {shape} {kind} vs cKDTree(workers=-1)", ours, ckd))
            rows.append((f"knn k=10 {shape} {kind} vs sklearn KDTree", ours, skl))
        radius = float(np.sort(cKDTree(x).query(x[:200], 11)[0][:, -1])[100])  # about ten neighbours
        index = vn.build_kd_tree_f64(x)
        tree = cKDTree(x)
        ours = ours_time(lambda: index.radius_search(x, x, "euclidean", radius, False), repeat=3, best=True)
        peer = peer_time(lambda: tree.query_ball_point(x, radius, workers=-1), repeat=3, best=True)
        rows.append((f"radius {shape} kd_tree vs query_ball_point(workers=-1)", ours, peer))
    rows += peer_rows()
    rows += kd_peer_rows(one_thread=False)
    rows += one_thread_kd_peer_rows()
    rows += build_rows()
    rows += one_row_rows()
    rows += nan_rows()
    report(rows)


if __name__ == "__main__":
    run_sides(main)
