"""Runs every family's benchmark and writes the performance table.

    python bench/run_all.py                 # every family, 3 runs each: writes docs/performance.md
    python bench/run_all.py --runs 5 search spherical   # some families: prints their rows only

Each family's script runs in a process of its own (ours and the peer in that
one process, on the same data), with both sides free to use every processor:
no thread-count setting of ours, OpenBLAS or OpenMP is passed on. A row's
figures are the medians over the runs; ratio = peer time / our time (above 1:
we are faster).

A run of every family writes docs/performance.md whole, stamped with the
commit, the date, the processor count and the Python version; the file holds
that run's output and nothing else. A run of some families prints the same
Markdown to standard output and leaves the file alone."""

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = os.path.join(ROOT, "docs", "performance.md")

sys.path.insert(0, HERE)
from common import parse_rows  # noqa: E402

# Family scripts, in the order of the table.
FAMILIES = [
    "pairwise",
    "search",
    "search_dimensions",
    "kmeans",
    "kmeans_bounds",
    "kmeans_variants",
    "spherical",
    "em",
    "kmedoids",
    "hierarchical",
    "hierarchical_dataspace",
    "density",
    "hdbscan",
    "outlier",
    "outlier_id",
    "outlier_angle",
    "evaluation",
]

# Settings that would hold either side below all processors.
LIMITS = ("DOVARURI_NUM_THREADS", "DOVARURI_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
          "MKL_NUM_THREADS", "SCIPY_OPENBLAS_NUM_THREADS")


def run_family(name, env):
    proc = subprocess.run([sys.executable, "-P", os.path.join(HERE, f"{name}.py")], env=env, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{name}.py failed:\n{proc.stdout}\n{proc.stderr}")
    return parse_rows(proc.stdout)


def commit():
    """The checked-out commit, marked when tracked files differ from it."""
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + (" with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def render(rows, stamp):
    """The Markdown of a run: rows are (family, benchmark, ours_s, peer_s, ratio)."""
    lines = [
        "# Performance",
        "",
        "This file is the output of `python bench/run_all.py`, which writes it whole at every run of all",
        "families; it is not edited by hand. Each family's script in `bench/` runs ours and the strongest",
        "peer on the same data in one process, both sides free to use every processor; a script times a row",
        "from repeated calls (median or best, as its docstring says), and the table takes the median over",
        f"{stamp['runs']} run(s) of every script. Ratio = peer time / our time (above 1: we are faster).",
        "",
        f"- Command: `{stamp['command']}`",
        f"- Commit: {stamp['commit']}",
        f"- Date: {stamp['date']}",
        f"- Machine: {stamp['processors']} processors ({stamp['machine']}); load at the start: {stamp['load']}",
        f"- Python: {stamp['python']}",
        f"- Total time: {stamp['total_s']:.0f} s",
        "",
        "| family | benchmark | ours (s) | peer (s) | ratio |",
        "|---|---|---|---|---|",
    ]
    lines += [f"| {f} | {name} | {ours:.4f} | {peer:.4f} | {ratio:.2f} |" for f, name, ours, peer, ratio in rows]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("families", nargs="*", help="families to run (default: all, and write docs/performance.md)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each family (median taken)")
    args = parser.parse_args()
    unknown = [f for f in args.families if f not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {FAMILIES}")
    families = args.families or FAMILIES
    env = {k: v for k, v in os.environ.items() if k not in LIMITS}

    load = f"{os.getloadavg()[0]:.2f} (one-minute load average)"
    started = time.time()
    rows = []
    for family in families:
        family_started = time.time()
        runs = [run_family(family, env) for _ in range(args.runs)]
        for name, _, _ in runs[0]:
            got = [next((o, p) for n, o, p in rs if n == name) for rs in runs if any(n == name for n, _, _ in rs)]
            rows.append((family, name, statistics.median(o for o, _ in got), statistics.median(p for _, p in got),
                         statistics.median(p / o for o, p in got)))
        print(f"done: {family} ({time.time() - family_started:.0f} s)", file=sys.stderr, flush=True)

    stamp = {
        "command": f"python bench/run_all.py --runs {args.runs}" + "".join(f" {f}" for f in args.families),
        "commit": commit(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "processors": len(os.sched_getaffinity(0)),
        "machine": platform.machine(),
        "load": load,
        "python": platform.python_version(),
        "runs": args.runs,
        "total_s": time.time() - started,
    }
    text = render(rows, stamp)
    if args.families:
        print(text, end="")
        return
    with open(OUTPUT, "w") as out:
        out.write(text)
    print(f"wrote {OUTPUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
