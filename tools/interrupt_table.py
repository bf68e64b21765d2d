#!/usr/bin/env python3
"""Prints the Ctrl-C table: for every row of tests/test_interrupt.py, the
seconds from SIGINT to the KeyboardInterrupt that ends the call.

The rows, their data, delays and child programs are the test's own; this
tool only records the times instead of asserting them. Each in-process row
is interrupted once per delay of the row; each child row once.

    PYTHONPATH=build/stage python3 -P tools/interrupt_table.py [--runs 3] [--only REGEX]

With --busy N the table is measured beside N busy processes (endless
loops at the tool's own priority, started before the first row and ended
after the last): `--busy $((4 * $(nproc)))` shares every processor four
ways, the load at which every call must still stop within 0.5 s.

With several runs a row shows the range of its times. A row whose call
ended before the signal, or that did not end with KeyboardInterrupt, shows
what happened instead of a time. Exits with status 1 when a time is above
--bound seconds (0.5 by default) or a row did not stop.
"""

import argparse
import contextlib
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import test_interrupt as ti  # noqa: E402
from support import _Interrupt, interrupt_child, interrupted_after  # noqa: E402


def in_process(case, delay, made):
    """(seconds, None) from the signal to the end of the call, or (None, what
    happened) when it did not end with KeyboardInterrupt."""
    call, after = case.make(made)
    state = _Interrupt()
    try:
        with interrupted_after(delay, state):
            call()
    except KeyboardInterrupt:
        return state.reaction(), None
    except BaseException as e:  # noqa: BLE001 - the call's own failure is reported
        return None, f"{type(e).__name__}: {e}"[:80]
    return None, "ended before the signal"


def in_child(case):
    try:
        elapsed, status, _, err = interrupt_child(case.code, delay=case.delay, limit=case.limit, env=case.env)
    except BaseException as e:  # noqa: BLE001 - a failed start or a child that did not end
        return None, f"{type(e).__name__}: {e}"[:80]
    if status == 0 or "KeyboardInterrupt" not in err:
        return None, f"status {status}, no KeyboardInterrupt"
    return elapsed, None


@contextlib.contextmanager
def busy_processes(count):
    """`count` processes that spin until the block ends."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(1.0 if count else 0.0)  # let the scheduler spread them
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


def cells(times, problems):
    if problems:
        return "; ".join(sorted(set(problems)))
    lo, hi = min(times), max(times)
    return f"{lo:.3f}" if len(times) == 1 else f"{lo:.3f}-{hi:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=1, help="times each row is interrupted (a range is printed)")
    ap.add_argument("--only", default="", help="regular expression: only the rows whose names match")
    ap.add_argument("--bound", type=float, default=0.5, help="seconds above which a time counts as too slow")
    ap.add_argument("--busy", type=int, default=0, help="busy processes running beside the table")
    a = ap.parse_args()
    with busy_processes(a.busy):
        return table(a)


def table(a):

    in_rows = ti.DENSITY + ti.OUTLIERS + ti.KMEANS + ti.KMEDOIDS + ti.HIERARCHICAL + ti.EVALUATION + ti.SEARCH
    rows = [(p.id, "in process", p.values[0]) for p in in_rows] + [(p.id, "child", p.values[0])
                                                                     for p in ti.CHILD_ROWS]
    rows = [r for r in rows if re.search(a.only, r[0])]
    width = max([len(r[0]) for r in rows] + [4])
    print(f"| {'row':{width}} | where      | delay s | stop s (signal -> KeyboardInterrupt) |")
    print(f"|{'-' * (width + 2)}|------------|---------|--------------------------------------|")
    failed = 0
    cache = {}  # data shared between rows, as the test's module fixture shares it

    def made(key, maker):
        if key not in cache:
            cache[key] = maker()
        return cache[key]

    for name, where, case in rows:
        delays = case.delays if where == "in process" else (case.delay,)
        for delay in delays:
            times, problems = [], []
            for _ in range(a.runs):
                t, problem = in_process(case, delay, made) if where == "in process" else in_child(case)
                if problem:
                    problems.append(problem)
                else:
                    times.append(t)
            failed += bool(problems) or max(times) > a.bound
            print(f"| {name:{width}} | {where:10} | {delay:7.2f} | {cells(times, problems):36} |", flush=True)
    measured = sum(len(case.delays) if where == "in process" else 1 for _, where, case in rows)
    print(f"\n{len(rows)} rows, {measured} delays; {failed} with a time above {a.bound} s or without a stop"
          + (f" (beside {a.busy} busy processes on {os.cpu_count()} processors)" if a.busy else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
