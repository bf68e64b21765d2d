"""A process that uses the module exits cleanly (status 0, nothing on
standard error) in every state: a call running in a daemon thread, a call
stopped by Ctrl-C in the main thread, a daemon thread building an index's
nodes, a daemon thread's call after the process forked. Each case runs in a
process of its own."""

import pytest

from support import run_child

PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
from dovaruri import _vornal as v

rng = np.random.default_rng(0)
X = rng.normal(size=(400_000, 4))

def forever(call):
    def loop():
        while True:
            call()
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
"""

CASES = {
    "lloyd in a daemon thread": """
        params = v.KMeansParams(40, max_iter=10**6, tol=0.0, init="first")
        forever(lambda: v.lloyd_f64(X, params))
        """,
    "kd-tree knn in a daemon thread": """
        tree = v.build_kd_tree_f64(X, "euclidean")
        forever(lambda: tree.knn(X, X, "euclidean", 10, False))
        """,
    "a daemon thread building a tree's nodes": """
        big = rng.normal(size=(3_000_000, 3))
        threading.Thread(target=lambda: v.build_kd_tree_f64(big, "euclidean").knn(big, big[:5], "euclidean", 3, False),
                         daemon=True).start()
        time.sleep(0.3)
        """,
    "a call stopped by Ctrl-C in the main thread": """
        tree = v.build_kd_tree_f64(X, "euclidean")
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            tree.knn(X, X, "euclidean", 50, False)
        except KeyboardInterrupt:
            pass
        forever(lambda: tree.knn(X, X, "euclidean", 10, False))
        """,
    "a daemon thread's call after forks": """
        tree = v.build_kd_tree_f64(X, "euclidean")
        forever(lambda: tree.knn(X, X, "euclidean", 10, False))
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                tree.knn(X, X[:1000], "euclidean", 3, False)
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        """,
}


@pytest.mark.parametrize("threads", ["4", ""])
@pytest.mark.parametrize("case", list(CASES))
def test_the_process_exits_cleanly(case, threads):
    import textwrap
    code = PRELUDE + textwrap.dedent(CASES[case])
    env = {"DOVARURI_NUM_THREADS": threads} if threads else {}
    proc = run_child(code, timeout=300, env=env, check=False)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
