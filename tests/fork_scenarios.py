"""Forked children that call the module, for tests/test_fork.py.

Runs in a process of its own (the test starts it with a time limit): the
parent is brought into a state (`STATES`), then forks children by one of the
usual routes (`ROUTES`), each child makes the calls of `child_calls` and hands
back their digest, and the parent checks every digest against its own and
that every child ended within a time limit. The parent then calls the module
again. Prints one line per (state, route): "state route tries hangs wrong".
"""

import concurrent.futures
import hashlib
import multiprocessing
import os
import signal
import threading
import time

import numpy as np

from dovaruri import _vornal as v
from support import UNDER_ASAN

CHILD_LIMIT = 60.0  # seconds a child may take (generous: a loaded machine)

_rng = np.random.default_rng(20261215)
DATA = _rng.normal(size=(30000, 3))
QUERIES = DATA[:4000]
PAIRS = _rng.normal(size=(700, 3))
MEDOID_PAIRS = v._compute_pairwise_distances_condensed_f64(_rng.normal(size=(300, 3)), "euclidean")
TREE = v.build_vp_tree_f64(DATA, "euclidean")
# The tree whose nodes another thread builds (on its first search) while
# the parent forks; the children search it too.
BIG = _rng.normal(size=(800_000, 3))
LAZY = {"tree": None, "builds": 0}


def child_calls():
    """The calls every child makes (and the parent, for the expected digest)."""
    digest = hashlib.sha256()
    idx, dist = TREE.knn(DATA, QUERIES, "euclidean", 10, False)
    digest.update(idx.tobytes() + dist.tobytes())
    digest.update(v._compute_pairwise_distances_f64(PAIRS, "euclidean").tobytes())
    # A call on a private pool of its own.
    loss, labels, medoids, *_ = v._par_fasterpam_f64(MEDOID_PAIRS, np.arange(5, dtype=np.uint64), 50, 7, 3)
    digest.update(repr(loss).encode() + labels.tobytes() + medoids.tobytes())
    if LAZY["tree"] is not None:
        idx, dist = LAZY["tree"].knn(BIG, BIG[:2000], "euclidean", 5, False)
        digest.update(idx.tobytes() + dist.tobytes())
    # The pool's size (which fixes how work is cut) is the parent's.
    return f"{v.get_pool_parallelism()} {digest.hexdigest()}"


def _busy_loop(stop):
    # Pooled calls back to back until told to stop.
    while not stop.is_set():
        v._compute_pairwise_distances_f64(PAIRS[:500], "euclidean")


def _store_filled():
    # A search-driven single link leaves working blocks in the store.
    v.boruvka_searchers_single_link_f64(DATA[:20000], v.build_vp_tree_f64(DATA[:20000], "euclidean"), "euclidean")


class _State:
    """Brings the parent into a state around each fork: `before()` just before
    the fork, `after()` once the children of that fork have ended."""

    def __init__(self, name):
        self.name = name
        self.thread = None
        self.stop = threading.Event()

    def before(self):
        if self.name == "idle":
            v._compute_pairwise_distances_f64(PAIRS, "euclidean")
        elif self.name == "store":
            _store_filled()
        elif self.name == "busy":
            self.stop.clear()
            self.thread = threading.Thread(target=_busy_loop, args=(self.stop,))
            self.thread.start()
            time.sleep(0.02)
        elif self.name == "lazy_build":
            # A new tree each time, so that its nodes are still to be built:
            # by turns a kd-tree, and a vantage-point tree whose queries build
            # the kd-tree over its rows that answers them (the same lists).
            LAZY["builds"] += 1
            build = v.build_vp_tree_f64 if LAZY["builds"] % 2 == 0 else v.build_kd_tree_f64
            LAZY["tree"] = build(BIG, "euclidean")
            self.thread = threading.Thread(target=LAZY["tree"].knn, args=(BIG, BIG[:10], "euclidean", 5, False))
            self.thread.start()
            time.sleep(0.005)

    def after(self):
        if self.thread is not None:
            self.stop.set()
            self.thread.join()
            self.thread = None
            if UNDER_ASAN:
                # join() returns before the thread's own exit has run, and the
                # sanitizer's allocator, unlike the C library's, is not locked
                # across fork(): a thread still freeing its memory as the next
                # fork comes leaves that lock held in the child for good.
                time.sleep(0.3)


def _child_answer(_=None):
    return child_calls()


def _wait_pid(pid):
    deadline = time.monotonic() + CHILD_LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) == 0
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def _by_os_fork():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            os.write(write, child_calls().encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    ended = _wait_pid(pid)
    answer = os.read(read, 300).decode()
    os.close(read)
    return None if ended is None else [answer]


def _by_process():
    ctx = multiprocessing.get_context("fork")
    queue = ctx.SimpleQueue()
    proc = ctx.Process(target=lambda: queue.put(child_calls()))
    proc.start()
    proc.join(CHILD_LIMIT)
    if proc.is_alive():
        proc.kill()
        proc.join()
        return None
    return [queue.get()] if not queue.empty() else ["none"]


def _by_executor():
    pool = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork"))
    try:
        futures = [pool.submit(_child_answer) for _ in range(2)]
        return [f.result(timeout=CHILD_LIMIT) for f in futures]
    except concurrent.futures.TimeoutError:
        for proc in list(pool._processes.values()):
            proc.kill()
        return None
    finally:
        pool.shutdown(wait=False, cancel_futures=True)


def _by_joblib():
    import joblib

    os.environ["JOBLIB_START_METHOD"] = "fork"
    pool = joblib.Parallel(n_jobs=2, backend="multiprocessing", timeout=CHILD_LIMIT)
    try:
        return pool(joblib.delayed(_child_answer)(i) for i in range(2))
    except (TimeoutError, multiprocessing.TimeoutError):
        return None


ROUTES = {"os.fork": _by_os_fork, "process": _by_process, "executor": _by_executor, "joblib": _by_joblib}
STATES = ("idle", "busy", "lazy_build", "store")


def main(states, routes, tries):
    for state_name in states:
        state = _State(state_name)
        for route in routes:
            hangs = wrong = 0
            for _ in range(tries):
                state.before()
                try:
                    answers = ROUTES[route]()
                finally:
                    state.after()
                expected = child_calls()  # the parent goes on working after the fork
                if answers is None:
                    hangs += 1
                else:
                    wrong += sum(a != expected for a in answers)
            print(state_name, route, tries, hangs, wrong, flush=True)


# ------------------------------------------------------------ fork latency

LONG = _rng.normal(size=(250_000, 3))


def _fork_by(route):
    """Forks by `route`; returns the child's pid in the parent (0 in the child)."""
    if route == "os.fork":
        return os.fork()
    if route == "libc":
        # A fork with the interpreter lock held and none of the interpreter's
        # own fork hooks run.
        import ctypes
        return ctypes.PyDLL("libc.so.6").fork()
    raise ValueError(route)


def _spawn_with_groups():
    """subprocess's fork with extra groups (no interpreter fork hooks); its
    start-up time."""
    import subprocess
    started = time.monotonic()
    proc = subprocess.Popen(["true"], extra_groups=[os.getgid()])
    took = time.monotonic() - started
    proc.wait()
    return took


def _long_call():
    # Runs for a second or more.
    tree = v.build_kd_tree_f64(LONG, "euclidean")
    idx, _ = tree.knn(LONG, LONG, "euclidean", 16, False)
    return hashlib.sha256(idx.tobytes()).hexdigest()


def _long_calls(stop, expected, wrong):
    # Long calls back to back until told to stop (so that every fork comes
    # while one runs), each checked against `expected`.
    while not stop.is_set():
        wrong[0] += _long_call() != expected


def _small_calls(stop, worst):
    # Short calls that need no pool (a pooled one would share the pool with
    # the long call) back to back; the longest one kept.
    while not stop.is_set():
        started = time.monotonic()
        v.build_linear_scan_f64(PAIRS[:300], "euclidean")
        worst[0] = max(worst[0], time.monotonic() - started)


def fork_latency(routes, tries):
    """While long calls run in one thread and short calls in another, forks
    `tries` times by each route; prints one line per route: "route tries
    slowest_fork children_wrong short_call_worst long_calls_wrong"."""
    expected_long = _long_call()
    expected = child_calls()
    for route in routes:
        stop, worst, long_wrong = threading.Event(), [0.0], [0]
        threads = [threading.Thread(target=_long_calls, args=(stop, expected_long, long_wrong)),
                   threading.Thread(target=_small_calls, args=(stop, worst))]
        for t in threads:
            t.start()
        time.sleep(0.3)
        slowest, wrong = 0.0, 0
        for _ in range(tries):
            if route == "subprocess":
                slowest = max(slowest, _spawn_with_groups())
                continue
            read, write = os.pipe()
            started = time.monotonic()
            pid = _fork_by(route)
            if pid == 0:
                code = 1
                try:
                    # The interpreter itself is not made ready for a child by
                    # a fork from libc (its lock may wait for threads that
                    # are gone): that child leaves at once.
                    if route != "libc":
                        os.write(write, child_calls().encode())
                    code = 0
                finally:
                    os._exit(code)
            slowest = max(slowest, time.monotonic() - started)
            os.close(write)
            if route == "libc":
                os.close(read)
                _wait_pid(pid)
                continue
            ended = _wait_pid(pid)
            answer = os.read(read, 300).decode()
            os.close(read)
            wrong += ended is None or answer != expected
        stop.set()
        for t in threads:
            t.join()
        print(route, tries, f"{slowest:.3f}", wrong, f"{worst[0]:.3f}", long_wrong[0], flush=True)
