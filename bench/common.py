"""Shared timing helper for the benchmarks: best of several runs."""

import statistics
import time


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


def median_times(fns, repeat=3):
    """Median wall time of each function, the functions run in turn, so that
    a slow spell of the machine does not fall on one side only."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]
