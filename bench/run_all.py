"""Runs every family's benchmark and prints the performance table in Markdown.

    python bench/run_all.py                 # every family, 3 runs each
    python bench/run_all.py --runs 5 search spherical

Each family's script runs in a process of its own (ours and the peer in that
one process, on the same data), with both sides free to use every processor:
no thread-count setting of ours, OpenBLAS or OpenMP is passed on. A row's
figures are the medians over the runs; ratio = peer time / our time (above 1:
we are faster)."""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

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


def parse_rows(text):
    """The `name ours_s peer_s ratio` rows of a benchmark's output."""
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


def run_family(name, env):
    proc = subprocess.run([sys.executable, "-P", os.path.join(HERE, f"{name}.py")], env=env, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{name}.py failed:\n{proc.stdout}\n{proc.stderr}")
    return parse_rows(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("families", nargs="*", help="families to run (default: all)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each family (median taken)")
    args = parser.parse_args()
    unknown = [f for f in args.families if f not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {FAMILIES}")
    families = args.families or FAMILIES
    env = {k: v for k, v in os.environ.items() if k not in LIMITS}

    started = time.time()
    lines = []
    for family in families:
        family_started = time.time()
        runs = [run_family(family, env) for _ in range(args.runs)]
        names = [name for name, _, _ in runs[0]]
        for name in names:
            got = [next((o, p) for n, o, p in rows if n == name) for rows in runs if any(n == name for n, _, _ in rows)]
            ours = statistics.median(o for o, _ in got)
            peer = statistics.median(p for _, p in got)
            ratio = statistics.median(p / o for o, p in got)
            lines.append(f"| {family} | {name} | {ours:.4f} | {peer:.4f} | {ratio:.2f} |")
        print(f"done: {family} ({time.time() - family_started:.0f} s)", file=sys.stderr, flush=True)

    print(f"Measured with `python bench/run_all.py --runs {args.runs}` on {len(os.sched_getaffinity(0))} processors "
          f"({platform.processor() or platform.machine()}, Python {platform.python_version()}), both sides on all "
          f"processors; each script times a row from repeated calls (median or best, as the script's docstring "
          f"says), and the table takes the median over {args.runs} run(s) of every script; "
          f"ratio = peer time / our time (above 1: we are faster). "
          f"Total {time.time() - started:.0f} s.")
    print()
    print("| family | benchmark | ours (s) | peer (s) | ratio |")
    print("|---|---|---|---|---|")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
