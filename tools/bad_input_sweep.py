#!/usr/bin/env python3
"""Feeds every function of the module generated bad arguments, each call in a
child process under a time limit, and counts what came back.

For every function a working call on small data is found first (a few
candidate values per parameter name); then each argument in turn is replaced
by values a user may pass by mistake (None, a string, negative and huge
counts, NaN, empty, one-row, zero-column, wrongly typed and wrongly shaped
arrays). Every call ends in one of:

  ok         the call returned
  named      an exception whose message or notes name one of the call's
             parameters (the argument at fault, or the data it derives from)
             outside the expression of a failed assertion
  unnamed    an exception that names no parameter: it says neither which
             argument is wrong nor why
  crash      the child process died (a signal or an exit without a report)
  hang       no answer within the time limit (--timeout seconds)

    PYTHONPATH=build/stage python3 -P tools/bad_input_sweep.py [-j 4] [--only REGEX] [--list unnamed,crash,hang]

prints the counts and the calls of the listed outcomes, and exits with status
1 when a crash, a hang or an unnamed error was found.

With --parameters it sweeps only the number parameters, by their types in the
type stub: every real parameter (float) gets NaN, +inf, -inf, a negative value
and 0, every count (int, but not a seed or a label value) gets 0. Here a call
that returns is what is looked for: its value was taken as meaningful. The
calls taken are printed (--list ok by default) with the counts; a value the
reference gives a meaning to is expected among them.
"""

import argparse
import inspect
import json
import math
import os
import re
import resource
import select
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROWS = 20
STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dovaruri", "_vornal.pyi")
# Integer parameters that are not counts: any value is a value.
NOT_COUNTS = {"seed", "noise_label", "noise_label1", "noise_label2"}


# ---- values (built in the child; the parent only counts the cases) ----

def _suffix_dtype(np, name):
    if name.endswith("_f32"):
        return np.float32
    if name.endswith("_i32"):
        return np.int32
    if name.endswith("_i64"):
        return np.int64
    return np.float64


def _float_dtype(np, name):
    return np.float32 if name.endswith("_f32") else np.float64


def base_candidates(vn, np, name, param):
    """Working values to try for `param` of function `name`, most likely first."""
    rng = np.random.default_rng(0)
    ft = _float_dtype(np, name)
    x = rng.normal(size=(ROWS, 3)).astype(ft)
    labels = np.repeat(np.arange(3), [7, 7, 6]).astype(np.int64)
    suffix = "_f32" if name.endswith("_f32") else "_f64"
    dt = _suffix_dtype(np, name)
    square = np.abs(rng.normal(size=(ROWS, 3))[:, None, :] - rng.normal(size=(ROWS, 3))[None, :, :]).sum(-1)
    square = ((square + square.T) / 2 * 10).astype(dt)
    np.fill_diagonal(square, 0)
    table = {
        "data": [x],
        "distance": ["euclidean"],
        "index": [lambda: getattr(vn, "build_vp_tree" + suffix)(x), lambda: getattr(vn, "build_kd_tree" + suffix)(x)],
        "k": [3],
        "params": [lambda: vn.KMeansParams(3, seed=0)],
        "dist": [square, square[np.tril_indices(ROWS, -1)], "gamma"],
        "meds": [np.array([0, 5, 10], dtype=np.uint64), np.array([0, 5, 10], dtype=np.int64)],
        "max_iter": [10], "seed": [0], "n_cpu": [2], "minimum_k": [2],
        "labels": [labels, (labels == 0).astype(np.uint8)], "labels1": [labels], "labels2": [labels[::-1].copy()],
        "assi": [labels.astype(np.uint64), labels],
        "samples": [False],
        "scores": [rng.normal(size=ROWS)],
        "linkage": ["average", lambda: getattr(vn, "nn_chain" + suffix)(x, "average", "euclidean").to_scipy_linkage()],
        "linkage1": [lambda: vn.nn_chain_f64(x.astype(np.float64), "average", "euclidean").to_scipy_linkage()],
        "linkage2": [lambda: vn.nn_chain_f64(x.astype(np.float64), "single", "euclidean").to_scipy_linkage()],
        "min_points": [3], "eps": [1.0], "slack": [4],
        "kernel": ["gaussian", "poly2"],
        "alpha": [0.5, 4], "gamma": [0.5], "steps": [3], "p": [2.0, 0.5], "m": [2.0, 3],
        "delta": [1e-3, 1.5], "miniter": [1], "maxiter": [10], "hard": [False], "prior": [0.0, False],
        "return_soft": [False], "min_log_likelihood": [-math.inf], "noise_ratio": [0.0],
        "variant": ["default", "em", 0], "init_kappa": [1.0],
        "d": [1.0], "h": [1.0], "c": [0.1], "l": [3], "expect": [0.9],
        "num_trees": [10], "subsample_size": [16], "nmin": [5], "rmax": [2.0], "g": [2],
        "perplexity": [5.0], "kmin": [2], "kmax": [4], "krefer": [3], "kreach": [4], "k_c": [3], "k_r": [4],
        "tol": [1e-4], "init": [None],
    }
    if "sparse" in name and param == "data":
        import scipy.sparse
        return [scipy.sparse.csr_matrix(np.abs(x) + 0.1)]
    return table.get(param, [None])


def bad_values(np, base):
    """(label, value) pairs: mistakes for an argument whose working value is `base`."""
    out = [("None", None), ("str", "x"), ("-1", -1), ("0", 0), ("2**63", 2**63), ("2**64", 2**64),
           ("nan", math.nan), ("-1.0", -1.0), ("inf", math.inf), ("list", [[1.0, 2.0]]), ("object", object())]
    if isinstance(base, bool):
        return out
    if isinstance(base, int):
        out += [("1", 1), (f"rows+1 = {ROWS + 1}", ROWS + 1), ("10**9", 10**9)]
    if isinstance(base, float):
        out += [("1e308", 1e308), ("-inf", -math.inf), ("0.0", 0.0)]
    if isinstance(base, np.ndarray):
        a = base
        other = np.float32 if a.dtype == np.float64 else np.float64
        out += [("as " + np.dtype(other).name, a.astype(other)), ("as int8", a.astype(np.int8)),
                ("0 rows", a[:0]), ("1 row", a[:1]), ("2 rows", a[:2]), ("reversed", a[::-1]),
                ("as list", a.tolist())]
        if a.ndim == 2:
            out += [("0 columns", a[:, :0]), ("1-D", a[:, 0].copy()), ("3-D", a[None]), ("Fortran", np.asfortranarray(a)),
                    ("not square", a[:, :2].copy())]
            if a.dtype.kind == "f":
                nan = a.copy()
                nan[1, 0] = np.nan
                out += [("NaN", nan), ("inf", np.full_like(a, np.inf)), ("all equal", np.zeros_like(a))]
        if a.ndim == 1:
            out += [("2-D", a[:, None]), ("one short", a[:-1]), ("one more", np.append(a, a[:1]))]
            if a.dtype.kind in "iu":
                big = a.copy()
                big[0] = 10**6 if a.dtype.itemsize >= 4 else 100
                out += [("index beyond the rows", big)]
                if a.dtype.kind == "i":
                    neg = a.copy()
                    neg[0] = -1
                    out += [("negative entry", neg)]
            else:
                nan = a.copy()
                nan[0] = np.nan
                out += [("NaN", nan)]
    return out


def number_parameters():
    """{function: {parameter: "real" or "count"}} from the type stub's
    annotations of the module's functions."""
    import ast

    kinds = {}
    for node in ast.parse(open(STUB).read()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        for arg in node.args.args + node.args.kwonlyargs:
            text = ast.unparse(arg.annotation) if arg.annotation else ""
            kind = {"float": "real", "float | None": "real", "int": "count", "int | None": "count"}.get(text)
            if kind and arg.arg not in NOT_COUNTS:
                kinds.setdefault(node.name, {})[arg.arg] = kind
    return kinds


def number_values(kind):
    """(label, value) pairs that mean nothing for most numbers of `kind`."""
    if kind == "count":
        return [("0", 0)]
    return [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-0.5", -0.5), ("0.0", 0.0)]


def child(names, start, numbers=None):
    """Runs the cases of each named function from case `start` of the first;
    reports "@@B {case}" before each case and "@@R {report}" after it (other
    lines are the calls' own output)."""
    import numpy as np
    from dovaruri import _vornal as vn

    def value(v):
        return v() if callable(v) and not isinstance(v, type) else v

    for name in names:
        fn = getattr(vn, name)
        params = [p for p in inspect.signature(fn).parameters.values()]
        args = {}
        for p in params:
            if p.default is inspect.Parameter.empty:
                args[p.name] = value(base_candidates(vn, np, name, p.name)[0])

        def call(a):
            # Positional up to the first parameter left at its default, by
            # keyword after it.
            pos, kw = [], {}
            for p in params:
                if p.name not in a:
                    continue
                if p.kind == p.POSITIONAL_OR_KEYWORD and len(pos) == params.index(p):
                    pos.append(a[p.name])
                else:
                    kw[p.name] = a[p.name]
            return fn(*pos, **kw)

        # A working call: each required parameter tries its other candidates.
        works = False
        for _ in range(3):
            try:
                call(args)
                works = True
                break
            except BaseException:
                pass
            for p in params:
                if p.default is not inspect.Parameter.empty:
                    continue
                for cand in base_candidates(vn, np, name, p.name)[1:]:
                    trial = dict(args, **{p.name: value(cand)})
                    try:
                        call(trial)
                        args, works = trial, True
                        break
                    except BaseException:
                        pass
                if works:
                    break
            if works:
                break
        print("@@R " + json.dumps({"function": name, "works": works}), flush=True)
        if not works:
            continue
        cases = []
        for p in params:
            if numbers is not None:
                kind = numbers.get(name, {}).get(p.name)
                cases += [(p.name, label, bad) for label, bad in (number_values(kind) if kind else [])]
                continue
            base = args.get(p.name, p.default)
            for label, bad in bad_values(np, base):
                cases.append((p.name, label, bad))
        for i, (pname, label, bad) in enumerate(cases):
            if i < start:
                continue
            print("@@B " + json.dumps({"case": i, "total": len(cases), "argument": pname, "value": label}), flush=True)
            t0 = time.monotonic()
            try:
                call(dict(args, **{pname: bad}))
                report = {"status": "ok"}
            except BaseException as e:  # InternalFailure derives from BaseException
                report = {"status": "error", "type": type(e).__name__, "message": str(e)[:300],
                          "notes": [str(n)[:300] for n in getattr(e, "__notes__", [])]}
            report.update(function=name, argument=pname, value=label, case=i, seconds=time.monotonic() - t0,
                          params=[p.name for p in params])
            print("@@R " + json.dumps(report), flush=True)
        start = 0


# A failed assertion's expression ("assertion failed: p > N::zero()", "assertion
# `left == right` failed" with its two values) is code, not an explanation: a
# parameter named only there is not named to the user.
ASSERTION = re.compile(r"assertion (failed: |`[^`]*` failed)[^\n]*(\n\s*(left|right):[^\n]*)*")


def names_a_parameter(report):
    text = " ".join(ASSERTION.sub("", t) for t in [report["message"], *report["notes"]])
    return any(re.search(r"(?<![A-Za-z0-9_])" + re.escape(p) + r"(?![A-Za-z0-9_])", text)
               for p in report["params"])


def run_function(name, timeout, memory, numbers):
    """The reports of every case of one function, restarting the child after
    a case that crashed or hung."""
    reports, start, works, total = [], 0, None, None
    while True:
        env = dict(os.environ, DOVARURI_NUM_THREADS=os.environ.get("DOVARURI_NUM_THREADS", "2"))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

        proc = subprocess.Popen([sys.executable, "-P", __file__, "--child", name, str(start)] + ["--parameters"] * numbers, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, preexec_fn=limit, text=True)
        current, deadline, ended = None, time.monotonic() + timeout * 3, False
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:  # the case (or finding a working call) did not end in time
                proc.kill()
                proc.wait()
                if current is None:
                    return reports, works, "hang while finding a working call"
                reports.append({"status": "hang", "function": name, **current})
                break
            line = proc.stdout.readline()
            if not line:
                rc = proc.wait()
                if current is not None:
                    reports.append({"status": "crash", "function": name, "returncode": rc, **current})
                    break
                ended = True
                break
            if line.startswith("@@B "):
                current = json.loads(line[4:])
                total = current.pop("total")
                deadline = time.monotonic() + timeout
                continue
            if not line.startswith("@@R "):
                continue  # something the call itself printed
            r = json.loads(line[4:])
            if "works" in r:
                works = r["works"]
                continue
            reports.append(r)
            current = None
        if ended or total is None or reports[-1]["case"] + 1 >= total:
            proc.kill()
            proc.wait()
            return reports, works, None
        start = reports[-1]["case"] + 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("-j", type=int, default=4, help="functions swept at once")
    ap.add_argument("--only", default="", help="regular expression: sweep only the matching names")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds a call may take before it counts as a hang")
    ap.add_argument("--memory", type=float, default=4.0, help="address space of a child, GB")
    ap.add_argument("--list", help="outcomes whose calls are printed (unnamed,crash,hang; with --parameters also ok)")
    ap.add_argument("--parameters", action="store_true",
                    help="sweep only the number parameters with values that mean nothing for most of them")
    ap.add_argument("--json", help="write every report to this file")
    a = ap.parse_args()
    if a.child:
        return child([a.child[0]], int(a.child[1]), number_parameters() if a.parameters else None)
    from dovaruri import _vornal as vn

    numbers = number_parameters() if a.parameters else {}
    a.list = a.list or ("ok,unnamed,crash,hang" if a.parameters else "unnamed,crash,hang")
    names = [n for n in vn.__all__ if not isinstance(getattr(vn, n), type) and re.search(a.only, n)
             and (not a.parameters or n in numbers)]
    counts = dict.fromkeys(["ok", "named", "unnamed", "crash", "hang"], 0)
    listed, skipped, everything = [], [], []
    with ThreadPoolExecutor(a.j) as pool:
        for name, (reports, works, problem) in zip(
                names, pool.map(lambda n: run_function(n, a.timeout, int(a.memory * 2**30), a.parameters), names)):
            if problem or not works:
                skipped.append(f"{name}: {problem or 'no working call found'}")
            for r in reports:
                kind = r["status"]
                if kind == "error":
                    kind = "named" if names_a_parameter(r) else "unnamed"
                counts[kind] += 1
                everything.append(dict(r, outcome=kind))
                if kind in a.list.split(","):
                    listed.append(dict(r, outcome=kind))
    for r in listed:
        print(f"{r.get('outcome', r['status']):7} {r['function']}({r.get('argument', '?')} = {r.get('value', '?')}): "
              f"{r.get('type', '')} {r.get('message', '')!r} {r.get('notes', '')}")
    for s in skipped:
        print("not swept:", s)
    print(f"functions {len(names) - len(skipped)} swept, {len(skipped)} not; calls {sum(counts.values())}: " +
          ", ".join(f"{k} {v}" for k, v in counts.items()))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(everything, f)
    return 1 if counts["crash"] or counts["hang"] or counts["unnamed"] else 0


if __name__ == "__main__":
    sys.exit(main())
