"""The shared pool: its size and environment settings, reproducible results
from every thread, first calls from many threads at once, interruption."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import pool_workload
from dovaruri import _vornal as vn
from support import interrupted_after, run_child

CPUS = len(os.sched_getaffinity(0))


def pool_size_with(env_updates):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOVARURI_")}
    env.update(env_updates)
    code = "from dovaruri import _vornal; print(_vornal.get_pool_parallelism())"
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True, check=True)
    return int(out.stdout)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, None),
        ({"DOVARURI_NUM_THREADS": "3"}, 3),
        ({"DOVARURI_NUM_THREADS": "+3"}, 3),
        ({"DOVARURI_NUM_THREADS": "0"}, None),
        ({"DOVARURI_NUM_THREADS": "-1"}, None),
        ({"DOVARURI_NUM_THREADS": " 3"}, None),
        ({"DOVARURI_NUM_THREADS": "3x"}, None),
        ({"DOVARURI_NUM_THREADS": ""}, None),
        ({"DOVARURI_NUM_THREADS": "99999999999999999999999"}, None),
        ({"DOVARURI_NUM_THREADS": "100000"}, 65535),
        ({"DOVARURI_THREADS": "5"}, 5),
        ({"DOVARURI_NUM_THREADS": "junk", "DOVARURI_THREADS": "5"}, 5),
        ({"DOVARURI_NUM_THREADS": "0", "DOVARURI_THREADS": "5"}, None),
        ({"DOVARURI_NUM_THREADS": "2", "DOVARURI_THREADS": "5"}, 2),
        ({"DOVARURI_THREADS": "0"}, None),
        # Other libraries' thread settings do not reach the pool.
        ({"OMP_NUM_THREADS": "1"}, None),
        ({"OPENBLAS_NUM_THREADS": "1"}, None),
        ({"OMP_WAIT_POLICY": "passive"}, None),
        ({"OPENBLAS_THREAD_TIMEOUT": "4"}, None),
    ],
)
def test_pool_size_settings(env, expected):
    assert pool_size_with(env) == (CPUS if expected is None else expected)


def test_pool_size_is_fixed_by_the_first_call_whatever_threadpoolctl_says():
    pytest.importorskip("threadpoolctl")
    out = run_child(
        """
        import os
        from threadpoolctl import threadpool_limits
        from dovaruri import _vornal as v
        with threadpool_limits(limits=1):
            first = v.get_pool_parallelism()
        os.environ["DOVARURI_NUM_THREADS"] = "1"  # too late: the pool is made
        print(first, v.get_pool_parallelism())
        """,
        timeout=60,
        env={"DOVARURI_NUM_THREADS": "3"},
    )
    assert out.stdout.split() == ["3", "3"]


def test_pool_size_is_stable_within_a_process():
    first = vn.get_pool_parallelism()
    assert isinstance(first, int) and first >= 1
    assert vn.get_pool_parallelism() == first


# ------------------------------------------------- threads, reproducibility

WORKLOAD = os.path.join(os.path.dirname(__file__), "pool_workload.py")


def run_workload(mode, threads, timeout=240):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOVARURI_")}
    env["DOVARURI_NUM_THREADS"] = str(threads)
    return subprocess.Popen([sys.executable, "-P", WORKLOAD, mode], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"no result within {timeout} s: the process hangs")
    assert proc.returncode == 0, err
    return json.loads(out)


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_pool_size_and_results_stay_fixed_within_a_process(threads):
    """The pool keeps its size after the first call; every family gives the
    same bytes on repeated calls and from a second Python thread; no more
    pool threads are busy than the setting."""
    got = finish(run_workload("repeat", threads), 240)
    assert set(got["sizes"]) == {threads}
    differs = {name: same for name, same in got["same"].items() if not all(same)}
    assert differs == {}
    assert got["busy"] <= threads + 0.5


def test_first_calls_from_many_threads_at_once_never_hang():
    """30 Python threads released together into first calls of many families
    (calls that hold the interpreter lock and calls that release it), in fresh
    processes with a pool of two: each process ends, every result equals the
    serial one."""
    pending = list(range(50))
    running = []
    while pending or running:
        while pending and len(running) < 4:
            pending.pop()
            running.append(run_workload("stress", 2))
        got = finish(running.pop(0), 120)
        assert got == {"errors": [], "wrong": []}


def test_an_interrupt_ends_only_its_own_call():
    """A thread that ran calls checking signals is not left as the signal
    checker, and an interrupt of the main thread's call leaves no state that
    ends later calls on any thread."""
    calls = pool_workload.families()
    expected = {name: pool_workload.digest(call()) for name, call in calls.items()}
    for name in ("spherical_lloyd", "hdbscan_prim"):
        t = threading.Thread(target=calls[name])
        t.start()
        t.join()
    x = np.random.default_rng(0).random((500_000, 8))
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(0.2):
            vn.lloyd_f64(x, vn.KMeansParams(64, max_iter=100_000, seed=1, tol=0.0))
    seen = {}

    def later():
        for name, call in calls.items():
            seen[name] = pool_workload.digest(call())

    t = threading.Thread(target=later)
    t.start()
    t.join()
    assert seen == expected
    later()
    assert seen == expected


def test_the_largest_pools_run_interruptible_calls():
    # A pool of 65535 threads (the most the settings allow) and private pools
    # of as many: interruptible calls hand their work to the pool and wait
    # outside it, so the work must be run however many slots were asked for.
    run_child(
        """
        import numpy as np
        from dovaruri import _vornal as v
        x = np.random.default_rng(0).normal(size=(300, 3))
        for _ in range(5):
            v.build_kd_tree_f64(x)
            v._compute_pairwise_distances_f64(x, "euclidean")
        d = np.round(v._compute_pairwise_distances_condensed_f64(x[:50], "euclidean") * 1000).astype(np.int64)
        meds = np.arange(4, dtype=np.uint64)
        want = v._par_fasterpam_i64(d, meds, 100, 11, 2)   # integers: the same for every pool size
        for _ in range(5):
            got = v._par_fasterpam_i64(d, meds, 100, 11, 70000)
            assert got[0] == want[0]
        """,
        timeout=120,
        env={"DOVARURI_NUM_THREADS": "65535"},
    )


def test_workers_beyond_the_pool_end_when_idle():
    # A thousand short threads, 64 at once, each one pooled call: the module's
    # workers beyond the pool's size end once idle, and the pool's own threads
    # stay.
    proc = run_child(
        """
        import os, threading, time
        import numpy as np
        from dovaruri import _vornal as vn

        x = np.random.default_rng(0).normal(size=(300, 3))
        vn._compute_pairwise_distances_f64(x, "euclidean")
        before = len(os.listdir("/proc/self/task"))
        gate = threading.Semaphore(64)

        def one():
            with gate:
                vn._compute_pairwise_distances_f64(x, "euclidean")

        threads = [threading.Thread(target=one) for _ in range(1000)]
        for t in threads:
            t.start()
        peak = len(os.listdir("/proc/self/task"))
        for t in threads:
            t.join()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            after = len(os.listdir("/proc/self/task"))
            if after <= before + vn.get_pool_parallelism():
                break
            time.sleep(0.2)
        print(before, peak, after)
        """,
        timeout=300,
        env={"DOVARURI_NUM_THREADS": "2"},
    )
    before, peak, after = map(int, proc.stdout.split())
    assert after <= before + 2, (before, peak, after)
