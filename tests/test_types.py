"""The type stub dovaruri/_vornal.pyi and the examples of the docstrings: the
stub ships beside the module and matches it (mypy's stubtest), a type checker
reading it flags wrong calls in a user's script and passes right ones, every
function's example returns what the stub says, and every docstring example
prints what it shows."""

import doctest
import os
import subprocess
import sys
import textwrap
import types
import typing
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

from dovaruri import _vornal as vn
from test_reference import generator

PACKAGE = os.path.dirname(vn.__file__)
SEARCH_PATH = os.path.dirname(PACKAGE)


def test_stub_and_marker_ship_beside_the_module():
    assert os.path.isfile(os.path.join(PACKAGE, "_vornal.pyi"))
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))


def function_specs():
    make_reference = generator()
    api = make_reference.load_api()
    _, families = make_reference.render(vn)
    groups, _ = make_reference.module_members(vn)
    for file, members, _ in families[1:]:
        for base in members["functions"]:
            for name, fn in groups[base]:
                yield make_reference, name, make_reference.function_spec(api, file[:-3], base, name, fn)


def conforms(value, annotation):
    """Whether `value` is of the stub's `annotation` (arrays by dtype)."""
    if annotation is Any:
        return True
    if annotation is None or annotation is type(None):
        return value is None
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if hasattr(origin, "__value__"):
        # A generic alias of a `type` statement (NumPy's NDArray from 2.2 on).
        return conforms(value, origin.__value__[args])
    if origin in (types.UnionType, typing.Union):
        return any(conforms(value, a) for a in args)
    if origin is np.ndarray:
        dtype = typing.get_args(args[1])[0]
        return isinstance(value, np.ndarray) and (dtype is Any or value.dtype == dtype)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(isinstance(k, str) and conforms(v, args[1]) for k, v in value.items())
    if annotation in (int, float):
        return isinstance(value, (int, float) if annotation is float else int) and not isinstance(value, bool)
    return isinstance(value, annotation)


def test_every_example_returns_what_the_stub_says():
    scope = {"np": np, "npt": npt, "Any": Any, **{n: getattr(vn, n) for n in vn.__all__}}
    wrong = []
    for make_reference, name, spec in function_specs():
        result = make_reference.example_result(name, spec)
        if not conforms(result, eval(spec["returns"]["type"], scope)):
            wrong.append((name, spec["returns"]["type"], repr(result)[:200]))
    assert not wrong


def test_every_docstring_example_prints_what_it_shows():
    parser, failed, examples = doctest.DocTestParser(), [], 0
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for name in vn.__all__:
        obj = getattr(vn, name)
        test = parser.get_doctest(obj.__doc__ or "", {}, name, None, 0)
        examples += len(test.examples)
        out = []
        if runner.run(test, out=out.append).failed:
            failed.append((name, "".join(out)[:800]))
    assert not failed
    assert examples > 290 * 4


def test_an_editor_completes_the_members_of_a_result():
    jedi = pytest.importorskip("jedi", reason="jedi completes as editors do")
    source = textwrap.dedent("""
        import numpy as np
        from dovaruri import _vornal as v
        X = np.zeros((10, 2))
        h = v.nn_chain_f64(X, "ward", "euclidean")
        h.""")
    lines = source.splitlines()
    project = jedi.Project(SEARCH_PATH, added_sys_path=[SEARCH_PATH])
    names = {c.name for c in jedi.Script(source, project=project).complete(len(lines), len(lines[-1]))}
    assert {"cut_by_height", "cut_by_number_of_clusters", "to_scipy_linkage", "row"} <= names


def run_mypy_tool(args, cwd):
    pytest.importorskip("mypy", reason="mypy (the test extras) checks the stub")
    env = dict(os.environ, PYTHONPATH=SEARCH_PATH)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def test_stubtest_finds_no_difference(tmp_path):
    args = ["mypy.stubtest", "--ignore-disjoint-bases", "dovaruri._vornal"]
    proc = run_mypy_tool(args, tmp_path)
    if "unrecognized arguments: --ignore-disjoint-bases" in proc.stderr:
        proc = run_mypy_tool([a for a in args if a != "--ignore-disjoint-bases"], tmp_path)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


USER_SCRIPT = '''
import numpy as np
import numpy.typing as npt
import dovaruri
from dovaruri import _vornal as v

X = np.random.default_rng(0).normal(size=(100, 2))
params = v.KMeansParams(3, seed=0)
params.init = "kmeans++"
centres, labels, n_iter, inertia, _ = v.lloyd_f64(X, params)
ari = v.pair_counting(labels, labels)["adjusted_rand_index"]
print(ari + 1.0, n_iter + 1, centres.shape)
h = v.nn_chain_f64(X, "ward", "euclidean")
linkage: npt.NDArray[np.float64] = h.to_scipy_linkage()
flat = h.cut_by_number_of_clusters(3) + 1
tree = v.build_kd_tree_f64(X)
scores, meta = v.local_outlier_factor_f64(X, 10, "euclidean", index=tree)
nearest, distances = tree.knn(X, X[:5], "euclidean", 3, False)
print(meta["label"], nearest[0, 0], len(h), tree.nodes_built)
try:
    v.pair_counting(labels, labels[:5])
except dovaruri.InternalFailure as failure:
    failure.add_note(1)  # planted: an int for the note
print(ari + "oops")  # planted: float + str
v.lloyd_f64(X, 3)  # planted: an int for the parameters
v.dbscan_f64(X, 0.5, 5, "euclidean")  # planted: the keyword-only index left out
h.cut_by_height("high")  # planted: a str for the height
'''


def test_mypy_flags_the_planted_errors_and_passes_the_rest(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT)
    proc = run_mypy_tool(["mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--python-executable", sys.executable, str(script)], tmp_path)
    flagged = sorted({int(line.split(":")[1]) for line in proc.stdout.splitlines() if ": error:" in line})
    planted = [i for i, line in enumerate(USER_SCRIPT.splitlines(), 1) if "# planted" in line]
    assert flagged == planted, proc.stdout
    assert "import-untyped" not in proc.stdout and "import-not-found" not in proc.stdout
