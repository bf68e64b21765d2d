"""Shared helpers of the benchmarks: timing, the optional peer packages, the
blob data and the agreement checks that run before a row is timed."""

import importlib
import statistics
import time

import numpy as np


def best_time(fn, repeat=5, min_time=0.0):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def median_time(fn, repeat=3):
    """The median of `repeat` timed runs (the machine may be loaded)."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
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


# Seconds to wait before each call that the alternating helpers time. A
# library's idle threads spin for some milliseconds after its call returns
# (OpenMP's: quitefastmst's threads used 20-40 ms of processor time in the
# 5 ms after a 20k x 3 call, and none after 20 ms), and a call of the other
# side timed meanwhile shares the processors with them: our single link at
# 5k x 8 took 18-19 ms right after quitefastmst's call, 11 ms after a pause.
SETTLE = 0.05


def settle(seconds=SETTLE):
    """Lets the threads of the call before stop spinning."""
    time.sleep(seconds)


def times_in_turn(fns, repeat=3):
    """The wall times of each function's runs, the functions run in turn, so
    that a slow spell of the machine does not fall on one side only; each
    call after a pause (settle)."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            settle()
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return times


def median_times(fns, repeat=3):
    """Median wall time of each function, timed by times_in_turn."""
    return [statistics.median(t) for t in times_in_turn(fns, repeat)]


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
