"""Runs every family's benchmark and writes the performance table.

    python bench/run_all.py                 # every family, 3 runs each: writes docs/performance.md
    python bench/run_all.py --runs 5 search spherical   # some families: prints their rows only

Each family's script runs each side in a fresh process of its own on the
same data (bench/common.py, run_sides): first ours, where only our calls run,
each row's runs back to back; then the peer's, where the agreement checks run
and then the peer's runs, back to back. No call of a peer runs in the
process that times ours, so no peer's threads still spinning after its call
(OpenMP's, OpenBLAS's, the `dbscan` package's) run beside our timed calls.
Both sides are free to use every processor: no thread-count setting of ours,
OpenBLAS or OpenMP is passed on. A row's figures are the medians over the
runs; ratio = peer time / our time (above 1: we are faster).

The headline rows (bench/headlines.py: one to three rows per family against
its strongest peers) come first, each with first-call columns: our call of
the row timed as the first call in a fresh process, and divided by the
median of the next calls in that process (the medians over the runs); and
the same ratio of the peer's call, measured the same way in fresh processes
of its own.

A run of every family writes docs/performance.md whole, stamped with the
commit, the date, the processor count and the Python version; the file holds
that run's output and nothing else. It also writes the headline rows, with
the same stamp, into the README's "Performance" section, between its two
marker lines. A run of some families prints the same Markdown (the headline
rows of those families) to standard output and leaves both files alone.

Each family's rows are kept in build/bench-progress.json as it finishes;
`--resume` takes the families that an earlier run of the same commit with the
same arguments finished from there (a run broken off late need not start
again). A headline row missing from a family's output fails the run as soon
as that family ends."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = os.path.join(ROOT, "docs", "performance.md")
README = os.path.join(ROOT, "README.md")
# Each finished family's rows, so that a run broken off late can be resumed.
PROGRESS = os.path.join(ROOT, "build", "bench-progress.json")
# The README lines between which a run of every family writes the headline rows.
README_START = "<!-- headline rows: written by bench/run_all.py from here -->"
README_END = "<!-- headline rows: end -->"

sys.path.insert(0, HERE)
from common import parse_rows  # noqa: E402
from headlines import HEADLINES, LATER, first_calls  # noqa: E402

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


def missing_headlines(rows, families, fail):
    """The headlines of `families` whose rows are not among `rows` (a renamed row, a peer not installed):
    an error when `fail` (the run that writes the files), else a note."""
    names = {(f, name) for f, name, *_ in rows}
    missing = [h.benchmark for h in HEADLINES if h.family in families and (h.family, h.benchmark) not in names]
    if missing and fail:
        raise RuntimeError(f"headline rows missing from the run (renamed in bench/, or a peer not installed): "
                           f"{missing}")
    if missing:
        print(f"note: headline rows left out, not in the run: {missing}", file=sys.stderr, flush=True)
    return missing


def save_progress(progress):
    os.makedirs(os.path.dirname(PROGRESS), exist_ok=True)
    with open(PROGRESS + ".new", "w") as f:
        json.dump(progress, f)
    os.replace(PROGRESS + ".new", PROGRESS)


def resumed(progress):
    """The families an earlier run of the same commit, --runs and families finished (its rows, times and
    starting load), or `progress` itself when there is none."""
    try:
        with open(PROGRESS) as f:
            earlier = json.load(f)
    except (OSError, ValueError):
        return progress
    same = all(earlier.get(k) == progress[k] for k in ("commit", "runs", "families"))
    if same:
        print(f"resuming: {', '.join(earlier['rows'])} taken from {PROGRESS}", file=sys.stderr, flush=True)
    return earlier if same else progress


def headline_rows(rows, families, env, runs, complete):
    """(family, benchmark, peer name, ours_s, peer_s, ratio, first_s, first / later, the peer's first /
    later) of the headlines of the families run. A headline whose row the run did not print (a renamed
    row, a peer not installed) is an error when `complete` (the run that writes the files), else left
    out with a note."""
    table = {(f, name): (ours, peer, ratio) for f, name, ours, peer, ratio in rows}
    missing = missing_headlines(rows, families, fail=complete)
    chosen = [h for h in HEADLINES if h.family in families and h.benchmark not in missing]
    first = first_calls(chosen, env, runs)
    out = []
    for h in chosen:
        f, later, peer_f, peer_later = first[h.family, h.benchmark]
        out.append((h.family, h.benchmark, h.peer, *table[h.family, h.benchmark], f, f / later, peer_f / peer_later))
    return out


def headline_text(headlines, stamp):
    """The headline table with the lines that say how it was made (the README
    shows the same lines)."""
    lines = [
        "Headline rows of the full table (`docs/performance.md`), one to three per family against its",
        f"strongest peers: `{stamp['command']}` at commit {stamp['commit']}, {stamp['date']}, on a",
        f"machine of {stamp['processors']} processors ({stamp['machine']}), load at the start {stamp['load']},",
        f"Python {stamp['python']}, both sides on all processors, each side timed in a fresh process of its own",
        f"with its runs back to back ({stamp['runs']} run(s) of each script; a row can be off by the machine's",
        "spread, about ±15% on the shortest calls); ratio = peer time / our time (above 1: we are faster).",
        "\"first call\" is the time of our call as the first of a fresh process (the median over the runs),",
        f"\"first / later\" that time over the median of the next {LATER} calls in that process: what a user's",
        "first call costs beyond the later ones; \"peer first / later\" is the same ratio of the peer's call,",
        "measured the same way in fresh processes of its own (for \"vs writing it\": one thread writing the",
        "result). The pairwise row \"vs writing it\" compares the call with the time to write a result of the",
        "same size, the memory-bound limit of any implementation.",
        "",
        "| family | benchmark | peer | ours (s) | peer (s) | ratio | first call (s) | first / later "
        "| peer first / later |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    lines += [f"| {f} | {name} | {peer_name} | {ours:.4f} | {peer:.4f} | {ratio:.2f} | {first:.4f} | {slower:.2f} "
              f"| {peer_slower:.2f} |"
              for f, name, peer_name, ours, peer, ratio, first, slower, peer_slower in headlines]
    return "\n".join(lines) + "\n"


def render(rows, headlines, stamp):
    """The Markdown of a run: rows are (family, benchmark, ours_s, peer_s, ratio), headlines those of
    headline_rows."""
    lines = [
        "# Performance",
        "",
        "This file is the output of `python bench/run_all.py`, which writes it whole at every run of all",
        "families; it is not edited by hand. Each family's script in `bench/` runs ours and the strongest",
        "peer on the same data, each side in a fresh process of its own: first ours, where no peer is called,",
        "then the peer's, where the agreement checks run before the peer's runs. So no peer's threads that",
        "go on spinning after its call (OpenMP's, OpenBLAS's, the `dbscan` package's) run beside our timed",
        "calls. Both sides are free to use every processor; a side times a row from repeated calls back to",
        "back (median or best, as the script's docstring says), and the table takes the median over",
        f"{stamp['runs']} run(s) of every script. Ratio = peer time / our time (above 1: we are faster).",
        "",
        f"- Command: `{stamp['command']}`",
        f"- Commit: {stamp['commit']}",
        f"- Date: {stamp['date']}",
        f"- Machine: {stamp['processors']} processors ({stamp['machine']}); load at the start: {stamp['load']}",
        f"- Python: {stamp['python']}",
        f"- Total time: {stamp['total_s']:.0f} s",
        "",
        "## Headline rows",
        "",
        headline_text(headlines, stamp),
        "## Every row",
        "",
        "| family | benchmark | ours (s) | peer (s) | ratio |",
        "|---|---|---|---|---|",
    ]
    lines += [f"| {f} | {name} | {ours:.4f} | {peer:.4f} | {ratio:.2f} |" for f, name, ours, peer, ratio in rows]
    return "\n".join(lines) + "\n"


def write_readme(text):
    """Replaces the README's lines between its two marker lines with `text`."""
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    start, end = readme.index(README_START) + len(README_START), readme.index(README_END)
    with open(README, "w", encoding="utf-8") as f:
        f.write(readme[:start] + "\n\n" + text + "\n" + readme[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("families", nargs="*", help="families to run (default: all, and write docs/performance.md)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each family (median taken)")
    parser.add_argument("--resume", action="store_true",
                        help="take the families that an earlier run of the same commit and --runs finished "
                             f"from {PROGRESS} instead of running them again")
    args = parser.parse_args()
    unknown = [f for f in args.families if f not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {FAMILIES}")
    families = args.families or FAMILIES
    env = {k: v for k, v in os.environ.items() if k not in LIMITS}

    progress = {"commit": commit(), "runs": args.runs, "families": args.families,
                "load": f"{os.getloadavg()[0]:.2f} (one-minute load average)", "seconds": {}, "rows": {}}
    if args.resume:
        progress = resumed(progress)
    rows = []
    for family in families:
        if family not in progress["rows"]:
            family_started = time.time()
            runs = [run_family(family, env) for _ in range(args.runs)]
            got_rows = []
            for name, _, _ in runs[0]:
                got = [next((o, p) for n, o, p in rs if n == name) for rs in runs
                       if any(n == name for n, _, _ in rs)]
                got_rows.append((family, name, statistics.median(o for o, _ in got),
                                 statistics.median(p for _, p in got), statistics.median(p / o for o, p in got)))
            # A renamed headline row fails the run here, not after every later family has run.
            missing_headlines(got_rows, [family], fail=not args.families)
            progress["rows"][family] = got_rows
            progress["seconds"][family] = time.time() - family_started
            save_progress(progress)
            print(f"done: {family} ({progress['seconds'][family]:.0f} s)", file=sys.stderr, flush=True)
        rows += [tuple(r) for r in progress["rows"][family]]
    headlines = headline_rows(rows, families, env, args.runs, complete=not args.families)

    stamp = {
        "command": f"python bench/run_all.py --runs {args.runs}" + "".join(f" {f}" for f in args.families),
        "commit": commit(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "processors": len(os.sched_getaffinity(0)),
        "machine": platform.machine(),
        "load": progress["load"],
        "python": platform.python_version(),
        "runs": args.runs,
        "total_s": sum(progress["seconds"].values()),
    }
    text = render(rows, headlines, stamp)
    if args.families:
        print(text, end="")
        return
    with open(OUTPUT, "w") as out:
        out.write(text)
    write_readme(headline_text(headlines, stamp))
    print(f"wrote {OUTPUT} and the README's headline rows", file=sys.stderr)


if __name__ == "__main__":
    main()
