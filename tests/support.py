"""Helpers shared by the test files: interrupting a call without racing
pytest, running a call in a child process under a time limit, and data with
non-finite rows answered alike by every index kind."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from dovaruri import _vornal as vn

# True when the tests run under AddressSanitizer (tools/sanitize preloads it).
# Its allocator keeps freed memory in quarantine and maps shadow memory, so
# the resident sizes a test measures say nothing of the module's own use.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def reaction_scale():
    """The factor every reaction limit is multiplied by when it is checked.
    AddressSanitizer checks every memory access, so the stretch between two
    interruption checks takes several times longer. A machine with more
    runnable tasks than processors gives each process only its share of a
    processor, so the time from a signal to the end of the call stretches
    with the one-minute load average over the processors this process may
    use (when above 1)."""
    load = os.getloadavg()[0] / len(os.sched_getaffinity(0))
    return (4.0 if UNDER_ASAN else 1.0) * max(1.0, load)


class _Interrupt:
    def __init__(self):
        self.armed = False
        self.sent = None
        self.raised = None
        self.ended = None

    def handler(self, signum, frame):
        # Raises only inside the armed block, which lies inside the test's
        # pytest.raises; a signal that comes early or late is swallowed.
        if self.armed:
            self.armed = False
            self.raised = time.monotonic()
            raise KeyboardInterrupt

    def reaction(self):
        """Seconds from the moment the signal was sent to the moment
        KeyboardInterrupt left the block (the interrupted call had returned)."""
        assert self.sent is not None and self.ended is not None
        return self.ended - self.sent


@contextlib.contextmanager
def interrupted_after(delay, state=None):
    """Sends SIGINT to the main thread `delay` seconds after the block starts;
    KeyboardInterrupt is raised only while the block runs. Use as

        with pytest.raises(KeyboardInterrupt):
            with interrupted_after(0.3) as state:
                long_call()
        assert state.reaction() < limit

    A signal that arrives after the block (the call ended first) is swallowed,
    so the test fails on its own (no KeyboardInterrupt) and never escapes into
    pytest. Pass `state` (an _Interrupt) to read the timings even when the
    signal comes before the block has started."""
    state = _Interrupt() if state is None else state
    previous = signal.signal(signal.SIGINT, state.handler)

    main = threading.main_thread().ident

    def fire():
        state.sent = time.monotonic()
        signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Timer(delay, fire)
    try:
        state.armed = True
        timer.start()
        yield state
    except KeyboardInterrupt:
        state.ended = time.monotonic()
        raise
    finally:
        state.armed = False
        timer.cancel()
        timer.join()
        # A signal sent just before the join is handled at the next check, by
        # the disarmed handler above: let it run before the old one returns.
        for _ in range(3):
            time.sleep(0.001)
        signal.signal(signal.SIGINT, previous)


def child_env(env=None):
    """The environment of a child process: this one's, with `env` added and
    the tests folder importable (so a child can use a test file's helpers)."""
    full_env = dict(os.environ)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    here = os.path.dirname(os.path.abspath(__file__))
    # No empty entry: it would put the current directory (a source checkout's
    # dovaruri/ without the extension) first on the child's path.
    entries = [here] + full_env.get("PYTHONPATH", "").split(os.pathsep)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in entries if p)
    return full_env


def assert_interrupted(call, delay, limit=2.0):
    """Runs call() and sends SIGINT to the main thread `delay` seconds after it
    starts; the call must end with KeyboardInterrupt no later than `limit`
    seconds after the signal. Returns that reaction time. Pick calls that run
    far longer than `delay`: one that ends first fails the test."""
    state = _Interrupt()
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(delay, state):
            call()
    assert state.reaction() < limit * reaction_scale()
    return state.reaction()


def run_child(code, timeout, env=None, check=True):
    """Runs `code` (dedented) in a fresh Python process; fails the test when it
    does not end within `timeout` seconds. Returns the completed process; with
    `check`, also fails when it exits with a non-zero status."""
    full_env = child_env(env)
    try:
        proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout, env=full_env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"child process did not end within {timeout} s")
    if check and proc.returncode != 0:
        pytest.fail(f"child process failed with status {proc.returncode}:\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_children(code, timeout, envs):
    """run_child of `code` once for every environment of `envs`, the children
    side by side (a comparison across pool sizes waits for the slowest child,
    not for their sum). Returns the completed processes in the order of envs."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=len(envs)) as pool:
        return list(pool.map(lambda env: run_child(code, timeout, env=env), envs))


INTERRUPTED_AT = "interrupted at monotonic "
# The start of every interrupt_child program. A process started in the
# background by a non-interactive shell (nohup, `cmd &`, some CI runners)
# ignores SIGINT, and its children inherit that: the child restores Python's
# own handler first. An uncaught KeyboardInterrupt stamps the moment it
# reaches the top of the child on standard error.
CHILD_PRELUDE = f"""import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
def _stamp(kind, value, tb, _hook=sys.excepthook):
    if issubclass(kind, KeyboardInterrupt):
        sys.stderr.write("{INTERRUPTED_AT}%r\\n" % time.monotonic())
        sys.stderr.flush()
    _hook(kind, value, tb)
sys.excepthook = _stamp
"""


def interrupt_child(code, delay, limit, env=None, timeout=120):
    """Runs `code` in a child process, sends it SIGINT `delay` seconds after it
    prints a line "ready", and returns (seconds, status, stdout, stderr). The
    child must print "ready" (flushed) just before its long call and let
    KeyboardInterrupt end it; fails when the child has not ended `limit`
    seconds after the signal. The seconds run from the signal to the moment
    KeyboardInterrupt reaches the top of the child, or to the end of the child
    where it catches KeyboardInterrupt itself: the teardown of a process that
    holds large arrays takes long on a loaded machine and is not the call's
    reaction."""
    full_env = child_env(env)
    code = CHILD_PRELUDE + textwrap.dedent(code)
    proc = subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=full_env)
    try:
        line = proc.stdout.readline()
        assert line.strip() == "ready", line + proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=limit * reaction_scale())
        except subprocess.TimeoutExpired:
            pytest.fail(f"child process still running {limit * reaction_scale():.1f} s after SIGINT")
        ended = time.monotonic()
        lines = err.splitlines(keepends=True)
        stamps = [line for line in lines if line.startswith(INTERRUPTED_AT)]
        if stamps:
            # CLOCK_MONOTONIC is one clock for every process of the machine.
            ended = float(stamps[-1][len(INTERRUPTED_AT):])
            err = "".join(line for line in lines if not line.startswith(INTERRUPTED_AT))
        return ended - sent, proc.returncode, out, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout)


# ------------------------------------------------------------ non-finite rows


def with_nan_rows(n=40, d=3, seed=0, dtype=np.float64):
    """Tie-free data with two rows of NaN, one NaN coordinate and infinite
    coordinates (+inf from the finite rows, NaN between two rows with the same
    infinity on an axis)."""
    x = np.random.default_rng(seed).normal(size=(n, d))
    x[[3, 11]] = np.nan
    x[7, d - 1] = np.nan
    x[20, 0] = x[27, 0] = np.inf
    x[15, 0] = -np.inf
    return x.astype(dtype)


INDEX_KINDS = ["vp_tree", "cover_tree", "kd_tree", "vp_tree cached", "kd_tree cached"]


def index_for(kind, x, distance="euclidean"):
    """An index of `kind` ("linear_scan cached" is the brute-force one; a
    cached kind holds lists for k = 5)."""
    name, _, cached = kind.partition(" ")
    sfx = "f32" if x.dtype == np.float32 else "f64"
    precompute = (len(x) if name == "linear_scan" else 5) if cached else None
    return getattr(vn, f"build_{name}_{sfx}")(x, distance, precompute=precompute)


def assert_same(got, want, what=""):
    """Equal results, NaN equal to NaN: arrays, scalars, tuples, lists, dicts."""
    if isinstance(want, dict):
        assert got.keys() == want.keys(), what
        for key in want:
            assert_same(got[key], want[key], f"{what}[{key!r}]")
    elif isinstance(want, (tuple, list)):
        assert len(got) == len(want), what
        for i, (a, b) in enumerate(zip(got, want)):
            assert_same(a, b, f"{what}[{i}]")
    elif isinstance(want, str) or want is None:
        assert got == want, what
    else:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=what)


def assert_every_index_kind_agrees(call, x, kinds=INDEX_KINDS, distance="euclidean"):
    """call(index) gives the brute-force answer (a cached linear scan) for
    every index kind in `kinds`."""
    want = call(index_for("linear_scan cached", x, distance))
    for kind in kinds:
        assert_same(call(index_for(kind, x, distance)), want, kind)


@contextlib.contextmanager
def memory_group(limit):
    """A fresh control group whose memory is limited to `limit` bytes: yields
    the file a process writes its id into to join it; skips the test where
    no group can be made (no rights, no memory controller)."""
    name = f"dovaruri-test-{os.getpid()}"
    for root, limit_file in [("/sys/fs/cgroup/memory", "memory.limit_in_bytes"), ("/sys/fs/cgroup", "memory.max")]:
        group = os.path.join(root, name)
        try:
            os.mkdir(group)
        except OSError:
            continue
        try:
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(str(limit))
        except OSError:
            os.rmdir(group)
            continue
        try:
            yield os.path.join(group, "cgroup.procs")
        finally:
            os.rmdir(group)
        return
    pytest.skip("no control group with a memory limit can be made here")
