"""Results that cannot be held end in MemoryError, never in the process being
killed: a result whose size is known before the work is refused up front
against the memory the process may hold (the machine's memory and swap, or
its control group's limit when lower), a result that grows (range lists,
the OPTICS seed list) once it passes it.

Every call runs in a child process, so that a fault kills the child, not
pytest. Most children lower the bound with DOVARURI_MEMORY_LIMIT_FOR_TESTS,
so that a refusal costs no more than a few hundred megabytes."""

import json
import textwrap

import numpy as np
import pytest

from dovaruri import _vornal as vn
from support import UNDER_ASAN, memory_group, run_child

MB = 1 << 20

# The child's set-up: `refused(call)` prints the MemoryError's text, then its
# notes, one per line ("completed" when the call returns).
PRELUDE = """
import numpy as np
from dovaruri import _vornal as vn

def refused(call):
    try:
        call()
    except MemoryError as e:
        print(e)
        for note in getattr(e, "__notes__", []):
            print(note)
    else:
        print("completed")
"""


def child_lines(body, bound=None, timeout=300):
    """The output lines of the child running `body` with the bound lowered
    to `bound` bytes (None: the machine's own)."""
    env = {"DOVARURI_MEMORY_LIMIT_FOR_TESTS": str(bound)} if bound else None
    return run_child(PRELUDE + textwrap.dedent(body), timeout=timeout, env=env).stdout.splitlines()


def bound_note(bound):
    return f"this process may hold at most {bound} bytes (the machine's memory and swap, or its control group's " \
           "memory limit when that is lower)"


# Every MemoryError of the module names the call that asked and ends with
# what to do; what the memory was for comes from the refusal's own notes, or
# in general terms when it has none.
WHAT_FOR = " for its working data and its result, which grow with the rows and the counts (k, clusters, labels, " \
           "list lengths) it is given"
TO_GO_ON = "to go on: call it on fewer rows or with smaller counts, or where more memory is free"


def asked_by(call_name, what_for=True):
    return f"asked for by {call_name}" + (WHAT_FOR if what_for else "")


# ------------------------------------------------------------ known sizes

# (name, set-up, call, the call's name, text): each result needs 800 MB or
# more, all held at once; the bound is 256 MB.
KNOWN = [
    ("pairwise square", "x = np.zeros((10000, 2))", "vn._compute_pairwise_distances_f64(x, 'euclidean')",
     "_compute_pairwise_distances_f64()", f"cannot allocate {10000 * 10000 * 8} bytes"),
    ("pairwise condensed", "x = np.zeros((20000, 2), np.float32)",
     "vn._compute_pairwise_distances_condensed_f32(x, 'euclidean')", "_compute_pairwise_distances_condensed_f32()",
     f"cannot allocate {20000 * 19999 // 2 * 4} bytes"),
    # The two (q, k) tables: 8-byte indices and the distances.
    ("knn tables f64", "x = np.random.default_rng(0).normal(size=(50000, 2)); ix = vn.build_kd_tree_f64(x, 'euclidean')",
     "ix.knn(x, x, 'euclidean', 1000, False)", "SearchIndex.knn()", f"cannot allocate {50000 * 1000 * 16} bytes"),
    ("knn tables f32",
     "x = np.random.default_rng(0).normal(size=(50000, 2)).astype(np.float32); ix = vn.build_vp_tree_f32(x)",
     "ix.knn(x, x, 'euclidean', 1500, True)", "SearchIndex.knn()", f"cannot allocate {50000 * 1500 * 12} bytes"),
    # The k-nearest lists of every point that the detectors start from.
    ("all-points lists", "x = np.random.default_rng(0).normal(size=(50000, 2)); ix = vn.build_kd_tree_f64(x)",
     "vn.local_outlier_factor_f64(x, 1000, 'euclidean', index=ix)", "local_outlier_factor_f64()",
     f"cannot allocate {50000 * 1000 * 16} bytes"),
    ("neighbour cache", "x = np.random.default_rng(0).normal(size=(50000, 2))",
     "vn.build_cover_tree_f64(x, 'euclidean', precompute=1000)", "build_cover_tree_f64()",
     f"the neighbour cache of 50000 points with k = 1000 is too large: cannot allocate {50000 * 1000 * 16} bytes"),
]


@pytest.mark.parametrize("name, setup, call, call_name, text", KNOWN, ids=[c[0] for c in KNOWN])
def test_a_result_beyond_the_bound_is_refused_before_any_work(name, setup, call, call_name, text):
    out = child_lines(f"""
        {setup}
        refused(lambda: {call})
        # A call that fits is still made.
        print(vn._compute_pairwise_distances_f64(np.eye(3), "euclidean")[0].tolist())
    """, bound=256 * MB, timeout=120)
    assert out == [text, bound_note(256 * MB), asked_by(call_name), TO_GO_ON,
                   "[0.0, 1.4142135623730951, 1.4142135623730951]"]


@pytest.mark.parametrize("measure", ["pair_counting", "entropy_measures", "bcubed", "set_matching_purity"])
def test_a_contingency_table_beyond_the_bound_is_refused_with_its_label_counts(measure):
    # 20 000 distinct labels on each side: a table of 3.2 GB against a bound
    # of 256 MB, refused before it is made (it used to say only its size).
    out = child_lines(f"""
        labels = np.arange(20000)
        refused(lambda: vn.{measure}(labels, labels[::-1] % 15000))
        print(vn.pair_counting(labels[:4], labels[:4])["in_both"])
    """, bound=256 * MB, timeout=120)
    assert out == [
        f"cannot allocate {20002 * 15002 * 8} bytes",
        "the contingency table of the two labelings has a row for each of the 20000 distinct labels of labels1 and "
        "a column for each of the 15000 of labels2: (20000 + 2) x (15000 + 2) counts of 8 bytes",
        bound_note(256 * MB),
        "to go on: compare labelings with fewer distinct labels (give every unclustered object the one noise label, "
        "not a label of its own), or compare them in a process that may hold the table",
        asked_by(f"{measure}()", what_for=False),
        "0"]


def test_results_beyond_the_machines_memory_are_refused():
    # No test bound: n * n * 8 bytes of distances, and the (m, m) tables of
    # m * m * 16 bytes, exceed the machine's memory and swap.
    with open("/proc/meminfo") as f:
        info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    machine = info["MemTotal"] + info.get("SwapTotal", 0)
    n, m = int(np.sqrt(machine / 8)) + 2, int(np.sqrt(machine / 16)) + 2
    out = child_lines(f"""
        x = np.lib.stride_tricks.as_strided(np.zeros(1), shape=({n}, 0), strides=(8, 8))
        refused(lambda: vn._compute_pairwise_distances_f64(x, "euclidean"))
        y = np.zeros(({m}, 1))
        refused(lambda: vn.build_kd_tree_f64(y, "euclidean").knn(y, y, "euclidean", {m}, False))
    """, timeout=120)
    assert out[0] == f"cannot allocate {n * n * 8} bytes"
    assert out[1].startswith("this process may hold at most ")
    assert out[2:4] == [asked_by("_compute_pairwise_distances_f64()"), TO_GO_ON]
    assert out[4] == f"cannot allocate {m * m * 16} bytes"
    assert out[5].startswith("this process may hold at most ")
    assert out[6:] == [asked_by("SearchIndex.knn()"), TO_GO_ON]


# ------------------------------------------------------------ growing results

# 40 000 rows: 8 points, each repeated 5000 times. Every range list at radius
# 0 holds 5000 entries (80 KB), the lists of all rows 3.2 GB: far beyond the
# bound of 256 MB.
DUPLICATES = "x = np.repeat(np.random.default_rng(1).normal(size=(8, {d})), 5000, axis=0).astype(np.{dtype})"

GROWING = [
    # (name, columns, dtype, call)
    ("kd_tree", 3, "float64", "vn.build_kd_tree_{s}(x, 'euclidean').radius_search(x, x, 'euclidean', 0.0, False)"),
    # 32 columns: the kd-tree's lists come from the matrix-product screen.
    ("kd_tree screened", 32, "float32",
     "vn.build_kd_tree_{s}(x, 'euclidean').radius_search(x, x, 'euclidean', 0.0, True)"),
    ("vp_tree", 3, "float32", "vn.build_vp_tree_{s}(x, 'manhattan').radius_search(x, x, 'manhattan', 0.0, False)"),
    ("cover_tree", 2, "float64", "vn.build_cover_tree_{s}(x, 'euclidean').radius_search(x, x, 'euclidean', 0.0, False)"),
    ("linear_scan", 3, "float64", "vn.build_linear_scan_{s}(x).radius_search(x, x, 'euclidean', 0.0, False)"),
    # The range lists of every point that LOCI starts from.
    ("loci", 3, "float64",
     "vn.local_correlation_integral_{s}(x, 0.0, 20, 0.5, 'euclidean', index=vn.build_vp_tree_{s}(x, 'euclidean'))"),
]


def grown_and_held(out, what):
    """The bytes a refused growing result had reached and the bytes the
    process held when it began, from the refusal's text and its first note."""
    grown = int(out[0].removeprefix("cannot allocate ").removesuffix(" bytes"))
    assert out[0] == f"cannot allocate {grown} bytes"
    start = f"{what} had grown to {grown} bytes, past the room left: the process held "
    assert out[1].startswith(start) and out[1].endswith(" bytes already"), out[1]
    return grown, int(out[1][len(start):-len(" bytes already")])


@pytest.mark.parametrize("name, d, dtype, call", GROWING, ids=[c[0] for c in GROWING])
def test_range_lists_that_outgrow_the_bound_are_refused(name, d, dtype, call):
    s = "f32" if dtype == "float32" else "f64"
    bound = 256 * MB
    out = child_lines(f"""
        {DUPLICATES.format(d=d, dtype=dtype)}
        refused(lambda: {call.format(s=s)})
        # A search that fits is still made.
        small = x[::5000]
        print(vn.build_kd_tree_{s}(small, "euclidean").radius_search(small, small, "euclidean", 0.0, False)[0][3].tolist())
    """, bound=bound)
    what = "the range lists and what is made of them" if name == "loci" else "the range lists"
    grown, held = grown_and_held(out, what)
    # Refused as soon as the lists pass the room the process had left (the
    # bound less what it held already, the data among it), long before all
    # 3.2 GB (each thread adds at most one more list after the first refusal).
    assert 0 < held < bound
    assert bound - held < grown < bound - held + 16 * MB
    call_name = f"local_correlation_integral_{s}()" if name == "loci" else "SearchIndex.radius_search()"
    assert out[2:] == [bound_note(bound), "to go on: search with a smaller radius (shorter lists), or over fewer rows",
                       asked_by(call_name, what_for=False), "[3]"]


def test_loci_refuses_its_lists_while_the_process_can_hold_them():
    # 40 000 rows in two clumps of radius 1e-3: every range list at rmax 0.1
    # holds its whole clump, 20 000 entries, and LOCI makes two critical
    # radii of each entry beside it: 38 GB in all. It is refused once the
    # lists and their radii would fill the room the process had left, so the
    # process never comes near the bound (it used to be killed under a 3 GB
    # control group).
    bound = 512 * MB
    out = child_lines("""
        rng = np.random.default_rng(3)
        x = np.concatenate([rng.normal(size=(20000, 2)) * 1e-3, rng.normal(size=(20000, 2)) * 1e-3 + 5])
        index = vn.build_kd_tree_f64(x, "euclidean")
        refused(lambda: vn.local_correlation_integral_f64(x, 0.1, 20, 0.5, "euclidean", index=index))
        # The peak of this process's own memory (getrusage's ru_maxrss would
        # carry over the peak of the process that started this one).
        with open("/proc/self/status") as f:
            print(next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")))
    """, bound=bound)
    grown, held = grown_and_held(out, "the range lists and what is made of them")
    assert bound - held < grown < bound - held + 16 * MB
    assert out[2:-1] == [bound_note(bound), "to go on: search with a smaller radius (shorter lists), or over fewer rows",
                         asked_by("local_correlation_integral_f64()", what_for=False)]
    # The lists held a third of what was counted; the radii were never made.
    assert int(out[-1]) < bound


def test_an_optics_seed_list_that_outgrows_the_bound_is_refused():
    # With eps = inf the first point lists all 50 000 points and puts each
    # other one in the seed list: 800 KB of seeds against a bound of 256 KB.
    out = child_lines("""
        x = np.random.default_rng(2).normal(size=(50000, 2))
        index = vn.build_kd_tree_f64(x, "euclidean")
        refused(lambda: vn.optics_f64(x, float("inf"), 5, "euclidean", index=index))
        # A small run goes through.
        print(vn.optics_f64(x[:4], 1.0, 2, "euclidean", index=vn.build_kd_tree_f64(x[:4])).ordering().tolist())
    """, bound=256 * 1024, timeout=120)
    assert out[:5] == [f"cannot allocate {16 * 49999} bytes",
                       f"the seed list had grown to {16 * 49999} bytes, past the memory the process may hold",
                       bound_note(256 * 1024), asked_by("optics_f64()", what_for=False), TO_GO_ON]
    assert len(out) == 6 and sorted(json.loads(out[5])) == [0, 1, 2, 3]


@pytest.mark.parametrize("entry", ["dbscan_f64", "parallel_dbscan_f64"])
def test_dbscan_keeps_fewer_lists_under_a_small_bound_with_the_same_labels(entry):
    # The lists kept from the first pass are held to a quarter of the bound
    # (here 16 K ids of some 150 K); those beyond it are searched again,
    # which must not change a label.
    x = np.random.default_rng(3).normal(size=(6000, 2))
    want = getattr(vn, entry)(x, 0.1, 4, "euclidean", index=vn.build_vp_tree_f64(x, "euclidean"))
    out = child_lines(f"""
        x = np.random.default_rng(3).normal(size=(6000, 2))
        index = vn.build_vp_tree_f64(x, "euclidean")
        print(vn.{entry}(x, 0.1, 4, "euclidean", index=index).tolist())
    """, bound=64 * 1024, timeout=120)
    assert out == [str(want.tolist())]


# ------------------------------------------------------------ control groups

def test_calls_beyond_a_control_groups_limit_end_in_memory_error():
    # A 512 MB group on a machine with far more memory: the pairwise matrix
    # (800 MB) and the k-nearest tables (1.6 GB) are refused up front, the
    # range lists (3.2 GB in all) once they pass the limit; the process is
    # never killed.
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer's shadow memory counts against the group's limit")
    with memory_group(512 * MB) as procs:
        out = run_child(f"""
            import os
            with open({procs!r}, "w") as f:
                f.write(str(os.getpid()))
            import numpy as np
            from dovaruri import _vornal as vn
            def refused(call):
                try:
                    call()
                except MemoryError as e:
                    print(e)
                else:
                    print("completed")
            refused(lambda: vn._compute_pairwise_distances_f64(np.zeros((10000, 2)), "euclidean"))
            x = np.random.default_rng(0).normal(size=(50000, 3))
            refused(lambda: vn.build_kd_tree_f64(x, "euclidean").knn(x, x, "euclidean", 2000, False))
            {DUPLICATES.format(d=3, dtype="float64")}
            refused(lambda: vn.build_kd_tree_f64(x, "euclidean").radius_search(x, x, "euclidean", 0.0, False))
            # LOCI over two tight clumps of 20 000 rows: its lists and their
            # radii (38 GB in all) are refused while there is room left.
            rng = np.random.default_rng(3)
            x = np.concatenate([rng.normal(size=(20000, 2)) * 1e-3, rng.normal(size=(20000, 2)) * 1e-3 + 5])
            refused(lambda: vn.local_correlation_integral_f64(x, 0.1, 20, 0.5, "euclidean",
                                                              index=vn.build_kd_tree_f64(x, "euclidean")))
        """, timeout=300).stdout.splitlines()
    assert out[:2] == [f"cannot allocate {10000 * 10000 * 8} bytes", f"cannot allocate {50000 * 2000 * 16} bytes"]
    assert out[2].startswith("cannot allocate ") and out[3].startswith("cannot allocate ") and len(out) == 4


GIVE_BACK = [
    ("hdbscan", "v.boruvka_searchers_hdbscan_f64(x, 5, distance='euclidean', index=index)"),
    ("single_link", "v.boruvka_searchers_single_link_f64(x, index, 'euclidean')"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer keeps freed memory on purpose")
@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("name, call", GIVE_BACK, ids=[c[0] for c in GIVE_BACK])
def test_memory_is_given_back_after_a_large_call(name, call, threads):
    # Resident memory once the result is dropped, against before the call
    # (the index's nodes built first: they belong to the index). Without the
    # give-back, these calls leave 110-220 MB resident at 300k rows.
    out = run_child(
        f"""
        import gc, os
        import numpy as np
        from dovaruri import _vornal as v

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        x = np.random.default_rng(0).normal(size=(300_000, 3))
        index = v.build_vp_tree_f64(x, "euclidean")
        index.knn(x, x[:10], "euclidean", 2, False)
        gc.collect()
        before = resident()
        result = {call}
        del result
        gc.collect()
        print((resident() - before) / 2**20)
        """,
        timeout=300,
        env={"DOVARURI_NUM_THREADS": str(threads)},
    )
    assert float(out.stdout) <= 80


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer keeps freed memory on purpose")
@pytest.mark.parametrize("threads", [1, 4])
def test_hdbscan_boruvka_peak_stays_near_fifteen_times_the_data(threads):
    # The peak resident size during HDBSCAN's Boruvka construction over a
    # vantage-point tree (nodes built first) above the size before it, a
    # point: 340-360 bytes at 3 columns (24 bytes of data), 425-450 before the
    # heaps took their first candidates in pages and the edges and the
    # union-find 32-bit ids.
    out = run_child(
        """
        import ctypes
        import numpy as np
        from sklearn.datasets import make_blobs
        from dovaruri import _vornal as v

        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

        x, _ = make_blobs(200_000, n_features=3, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=0)
        x = np.vstack([x, np.random.default_rng(0).uniform(-25, 25, size=(10_000, 3))])
        index = v.build_vp_tree_f64(x)
        v.boruvka_searchers_hdbscan_f64(x[:2000], 6, distance="euclidean", index=v.build_vp_tree_f64(x[:2000]))
        index.knn(x, x[:1], "euclidean", 1, False)
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        before = status("VmRSS")
        open("/proc/self/clear_refs", "w").write("5")
        v.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=index)
        print((status("VmHWM") - before) / len(x))
        """,
        timeout=300,
        env={"DOVARURI_NUM_THREADS": str(threads)},
    )
    assert float(out.stdout) <= 400
