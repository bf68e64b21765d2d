"""Helpers shared by the test files: interrupting a call without racing
pytest, and running a call in a child process under a time limit."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest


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
def interrupted_after(delay):
    """Sends SIGINT to the main thread `delay` seconds after the block starts;
    KeyboardInterrupt is raised only while the block runs. Use as

        with pytest.raises(KeyboardInterrupt):
            with interrupted_after(0.3) as state:
                long_call()
        assert state.reaction() < limit

    A signal that arrives after the block (the call ended first) is swallowed,
    so the test fails on its own (no KeyboardInterrupt) and never escapes into
    pytest."""
    state = _Interrupt()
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
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (here, full_env.get("PYTHONPATH")) if p)
    return full_env


def assert_interrupted(call, delay, limit=2.0):
    """Runs call() and sends SIGINT to the main thread `delay` seconds after it
    starts; the call must end with KeyboardInterrupt no later than `limit`
    seconds after the signal. Returns that reaction time. Pick calls that run
    far longer than `delay`: one that ends first fails the test."""
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(delay) as state:
            call()
    assert state.reaction() < limit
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


def interrupt_child(code, delay, limit, env=None, timeout=120):
    """Runs `code` in a child process, sends it SIGINT `delay` seconds after it
    prints a line "ready", and returns the child's output. The child must
    print "ready" (flushed) just before its long call and let KeyboardInterrupt
    end it; fails when the child has not ended `limit` seconds after the
    signal."""
    full_env = child_env(env)
    proc = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=full_env)
    try:
        line = proc.stdout.readline()
        assert line.strip() == "ready", line + proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            pytest.fail(f"child process still running {limit} s after SIGINT")
        return time.monotonic() - sent, proc.returncode, out, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout)
