"""A process made by fork() answers like its parent: in every state of the
parent (pool idle, pool busy in another thread at the fork, a kd-tree's nodes
being built, working memory kept), by every usual route (os.fork,
multiprocessing's fork start method, ProcessPoolExecutor, joblib), with the
parent's pool size and results; the child stops on Ctrl-C; the parent goes on
working. Each case runs in a process of its own under a time limit: a hang
fails the case instead of the suite."""

import os
import shutil
import subprocess

import pytest

import fork_scenarios
from support import UNDER_ASAN, reaction_scale, run_child

TRIES = 3


# Under the sanitizers a child can hang in the sanitizer's own allocator: its
# lock is not taken across fork(), so a parent thread that is inside it as
# the fork comes (the executor's and joblib's threads, a thread still
# exiting) leaves it held in the child. The C library's malloc is locked
# across fork(). The table still runs there, and any sanitizer report fails
# the run.
@pytest.mark.xfail(UNDER_ASAN, reason="the sanitizer's allocator is not locked across fork()", strict=False)
@pytest.mark.parametrize("threads", [2, 4, 8])
def test_forked_children_answer_with_the_parents_results(threads):
    proc = run_child(
        f"""
        import fork_scenarios as f
        f.main(f.STATES, list(f.ROUTES), {TRIES})
        """,
        timeout=900,
        env={"DOVARURI_NUM_THREADS": str(threads)},
    )
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert len(rows) == len(fork_scenarios.STATES) * len(fork_scenarios.ROUTES), proc.stdout + proc.stderr
    failed = [r for r in rows if r[3] != "0" or r[4] != "0"]
    assert not failed, "state route tries hangs wrong:\n" + "\n".join(" ".join(r) for r in failed)


def test_forked_child_stops_on_ctrl_c_and_parent_goes_on():
    proc = run_child(
        """
        import os, signal, time
        import numpy as np
        from data import long_query
        from dovaruri import _vornal as v

        index, data, queries = long_query()
        index.knn(data, queries[:2000], "euclidean", 5, False)  # the pool is made
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            code = 1
            try:
                os.write(write, b"r")
                index.knn(data, queries, "euclidean", 5, False)
            except KeyboardInterrupt:
                code = 3
            finally:
                os._exit(code)
        os.read(read, 1)
        time.sleep(0.5)
        os.kill(pid, signal.SIGINT)
        sent = time.monotonic()
        while time.monotonic() - sent < 30:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            raise SystemExit("the child did not stop")
        print(os.waitstatus_to_exitcode(status), round(time.monotonic() - sent, 2))
        idx, _ = index.knn(data, data[:100], "euclidean", 1, False)
        assert np.array_equal(idx[:, 0], np.arange(100))
        """,
        timeout=300,
    )
    code, seconds = proc.stdout.split()
    assert code == "3", proc.stdout + proc.stderr
    assert float(seconds) < 10


@pytest.mark.parametrize("threads", [1, 3])
def test_a_fork_waits_for_no_running_call(threads):
    # A fork while a long call runs in another thread returns at once, by
    # every route (with the interpreter lock held and no interpreter hooks
    # too); small calls in a third thread are not held up; the child answers
    # with the parent's results; the long call ends with its own result.
    routes = ["os.fork", "libc", "subprocess"]
    proc = run_child(
        f"""
        import fork_scenarios as f
        f.fork_latency({routes!r}, 2)
        """,
        timeout=600,
        env={"DOVARURI_NUM_THREADS": str(threads)},
    )
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert [r[0] for r in rows] == routes, proc.stdout + proc.stderr
    # Forks used to wait for the running call (seconds), and short calls for
    # the fork; a fork of this process costs the kernel tens of milliseconds
    # and a short call a few, stretched on a loaded machine.
    limit = reaction_scale()
    for route, _, slowest, wrong, worst_small, long_wrong in rows:
        assert float(slowest) < limit, rows
        assert (wrong, long_wrong) == ("0", "0"), rows
        assert float(worst_small) < limit, rows


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the refusing shim")
def test_refused_fork_handlers_are_reported(tmp_path):
    # A C library that refuses the fork handlers (as when out of memory): the
    # import says so with a RuntimeWarning instead of going on silently.
    shim = tmp_path / "refuse.so"
    (tmp_path / "refuse.c").write_text(
        "#include <errno.h>\n"
        "int __register_atfork(void (*a)(void), void (*b)(void), void (*c)(void), void *d) { return ENOMEM; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "refuse.c")], check=True)
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(shim)) if p)
    proc = run_child(
        """
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            from dovaruri import _vornal
        print([str(w.message) for w in seen if w.category is RuntimeWarning])
        """,
        timeout=120,
        env={"LD_PRELOAD": preload},
    )
    assert "the fork handlers could not be registered" in proc.stdout, proc.stdout + proc.stderr
