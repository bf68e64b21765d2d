"""Shared helpers of the benchmarks: timing each side in a process of its
own, the optional peer packages, the blob data and the agreement checks that
run before a row is timed."""

import importlib
import os
import subprocess
import sys
import time

import numpy as np


def best_time(fn, repeat=5, min_time=0.0):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def median_time(fn, repeat=3, slow=float("inf")):
    """The median of `repeat` timed runs (the machine may be loaded); one run
    only when it takes more than `slow` seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if times[0] > slow:
            break
    times.sort()
    return times[len(times) // 2]


def report(rows):
    """rows: (name, ours_seconds, peer_seconds); ratio = peer / ours (>1: we are faster)."""
    print(f"{'name':58s} {'ours_s':>9s} {'peer_s':>9s} {'ratio':>7s}")
    for name, ours, peer in rows:
        print(f"{name:58s} {ours:9.4f} {peer:9.4f} {peer / ours:7.2f}")


def parse_rows(text):
    """The `name ours_s peer_s ratio` rows of a benchmark's output, as
    (name, ours_s, peer_s)."""
    rows = []
    for line in text.splitlines():
        parts = line.rsplit(maxsplit=3)
        if len(parts) != 4:
            continue
        try:
            ours, peer = float(parts[1]), float(parts[2])
            float(parts[3])
        except ValueError:
            continue
        rows.append((parts[0].strip(), ours, peer))
    return rows


# Each side of a row is timed in a process of its own. A library that runs
# on threads of its own may leave them busy after its call has returned
# (libgomp's spin unless OMP_WAIT_POLICY=passive, OpenBLAS's for a while,
# the `dbscan` package's for the life of the process), and a call of the
# other side made meanwhile shares the processors with them: right after one
# call of scipy's OpenBLAS or of that package our 10-50 ms calls took 1.5-6
# times as long (tools/after_peer.py). So a script run directly (`python
# bench/x.py`) runs itself twice, in two fresh processes: once with
# DOVARURI_BENCH_SIDE=ours, where only our calls are timed (each row's runs
# back to back) and no peer is called, then with DOVARURI_BENCH_SIDE=peer,
# where the agreement checks run (our call untimed; the module's calls leave
# no thread busy after they return) and then the peer's runs are timed back
# to back. The two processes make the same data; the rows are joined by name.
SIDE_VARIABLE = "DOVARURI_BENCH_SIDE"


def side():
    """The side this process times: "ours", "peer", or None when the script
    was run directly (run_sides then starts the two)."""
    return os.environ.get(SIDE_VARIABLE)


def checking():
    """Whether this process runs the agreement checks (they call the peer):
    only the peer's process does, so that no peer has run in ours."""
    return side() != "ours"


def side_value(which, fn):
    """fn() in the process of side `which` ("ours" or "peer"), else NaN: a
    figure other than a time measured on one side."""
    return fn() if side() in (None, which) else float("nan")


def _timed(which, fn, repeat, best, slow):
    return side_value(which, lambda: best_time(fn, repeat) if best else median_time(fn, repeat, slow))


def ours_time(fn, repeat=3, best=False, slow=float("inf")):
    """Our side's time of fn (the median, or the best with best=True, of
    `repeat` runs back to back; see median_time for `slow`); NaN in the
    peer's process."""
    return _timed("ours", fn, repeat, best, slow)


def peer_time(fn, repeat=3, best=False, slow=float("inf")):
    """The peer side's time of fn, as ours_time; NaN in our process. A
    comparison of two of our own calls times the second on this side too."""
    return _timed("peer", fn, repeat, best, slow)


def ours_best(fn, repeat=5):
    """ours_time's best of `repeat` runs."""
    return ours_time(fn, repeat, best=True)


def peer_best(fn, repeat=5):
    """peer_time's best of `repeat` runs."""
    return peer_time(fn, repeat, best=True)


def run_sides(main, argv=None):
    """Runs `main` on this process's side, or, when the script was run
    directly, the script twice (ours, then the peer's) with the same
    arguments, and prints the rows of both joined by name (the notes of both
    processes first)."""
    if side() is not None:
        main()
        return
    argv = sys.argv[1:] if argv is None else argv
    outputs = {}
    for which in ("ours", "peer"):
        proc = subprocess.run([sys.executable, "-P", os.path.abspath(sys.argv[0]), *argv],
                              env=dict(os.environ, **{SIDE_VARIABLE: which}), capture_output=True, text=True)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr)
            raise SystemExit(f"{os.path.basename(sys.argv[0])} failed on the {which} side:\n{proc.stdout}")
        for line in proc.stdout.splitlines():
            if line.startswith("note:"):
                print(f"{line} ({which} side)", flush=True)
        outputs[which] = parse_rows(proc.stdout)
    # Our side may print a row for each peer that could be the fastest, the
    # peer's side only the one that was: the rows both sides printed are kept.
    peer = {name: p for name, _, p in outputs["peer"]}
    ours = {name for name, _, _ in outputs["ours"]}
    missing = [name for name in peer if name not in ours]
    if missing:
        raise SystemExit(f"rows of the peer's side only: {missing}")
    report([(name, t, peer[name]) for name, t, _ in outputs["ours"] if name in peer])


def optional_peer(module):
    """The peer package `module`, or None with a note on standard output when
    it is not installed (its rows are then skipped)."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        print(f"note: {module} is not available ({error}); its rows are skipped", flush=True)
        return None


def blobs(n, d=2, seed=0):
    """n points around 20 centres drawn uniformly from [-30, 30]^d, unit spread."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-30, 30, size=(20, d))
    return centres[rng.integers(0, 20, n)] + rng.normal(size=(n, d))


def same_partition(a, b):
    """Whether labellings a and b split the points alike (up to renaming)."""
    pairs = len(set(zip(a.tolist(), b.tolist())))
    return pairs == len(set(a.tolist())) == len(set(b.tolist()))


def check_heights(ours, peer, what):
    """Sorted merge heights (or tree edge weights) of ours and the peer agree to
    rounding, and so do their totals."""
    ours, peer = np.sort(np.asarray(ours, dtype=np.float64)), np.sort(np.asarray(peer, dtype=np.float64))
    assert ours.shape == peer.shape, f"{what}: {ours.shape} heights against {peer.shape}"
    np.testing.assert_allclose(ours, peer, rtol=1e-9, atol=1e-12, err_msg=what)
    np.testing.assert_allclose(ours.sum(), peer.sum(), rtol=1e-9, err_msg=what)
