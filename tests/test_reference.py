"""docs/reference.md covers the whole module and is what tools/make-reference
writes from the module and docs/families/ now; every docstring is the module's
own text followed by the same family description, readable in help(); the own
texts name their own precision and a result that exists."""

import importlib.machinery
import importlib.util
import inspect
import os
import pydoc
import re
import subprocess
import sys

import pytest

from dovaruri import _vornal as vn
from test_readme import python_blocks, run_block

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_every_name_of_the_module_is_in_the_reference():
    with open(os.path.join(ROOT, "docs", "reference.md"), encoding="utf-8") as f:
        text = f.read()
    missing = [name for name in vn.__all__ if f"`{name}" not in text]
    assert not missing
    for name in vn.__all__:
        obj = getattr(vn, name)
        if isinstance(obj, type):
            methods = [m for m in vars(obj) if not m.startswith("_")]
            assert all(f"`{m}" in text for m in methods), name


def test_reference_is_what_the_generator_writes():
    proc = subprocess.run([sys.executable, "-P", os.path.join(ROOT, "tools", "make-reference"), "--check"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_docstrings_have_no_placeholders_and_name_their_precision():
    for name in vn.__all__:
        doc = getattr(vn, name).__doc__ or ""
        assert "$" not in doc and "KMedoidsResult" not in doc and "DynkResult" not in doc, name
        own = vn._own_docs[name]
        prose = "\n".join(line for line in doc[len(own):].splitlines()
                          if not line.startswith(("    ", ">>> ", "... ")))
        assert "`" not in prose and "**" not in prose and "{{" not in prose, name   # plain text
        suffix = re.search(r"_(f32|f64|i32|i64)$", name)
        if suffix and "precision" in own:
            dtype = {"f": "float", "i": "int"}[suffix.group(1)[0]] + suffix.group(1)[1:]
            assert f"for {dtype} precision" in doc, name


def reference_examples():
    with open(os.path.join(ROOT, "docs", "reference.md"), encoding="utf-8") as f:
        return python_blocks(f.read())


def test_the_recipes_are_in_the_reference():
    code = "\n".join(block for _, block in reference_examples())
    for call in ("tree.knn(centres, new", '"arccosine"', 'metric="haversine"', 'precompute=precompute',
                 "squareform(square + square.T)"):
        assert call in code


@pytest.mark.parametrize("line,code", reference_examples(), ids=lambda x: f"line{x}" if isinstance(x, int) else "")
def test_reference_example_runs(line, code, tmp_path):
    # Each example checks its own claims (asserts); it runs as a user's script.
    run_block(code, tmp_path, f"docs/reference.md example at line {line}")


def generator():
    loader = importlib.machinery.SourceFileLoader("make_reference", os.path.join(ROOT, "tools", "make-reference"))
    spec = importlib.util.spec_from_loader("make_reference", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def documented():
    """(key, object) for every function, class and method of the module."""
    out = []
    for name in vn.__all__:
        obj = getattr(vn, name)
        out.append((name, obj))
        if isinstance(obj, type):
            out += [(f"{name}.{attr}", value) for attr, value in vars(obj).items()
                    if not attr.startswith("_") and callable(value) and not inspect.isdatadescriptor(value)]
    return out


def test_every_function_class_and_method_has_its_own_text_then_a_summary():
    keys = [key for key, _ in documented()]
    assert len(keys) > 290 + 8
    for key, obj in documented():
        doc = obj.__doc__
        own = vn._own_docs[key]
        assert doc and doc.startswith(own), key
        summary = doc[len(own):].lstrip("\n")
        if isinstance(obj, type) or "." in key:
            assert summary.startswith(("Family: ", "Method of ")), key
        else:
            # A function's help opens as NumPy's does: one line of what it
            # computes, then its own sections, then what its family shares.
            head, _, rest = summary.partition("\n\n")
            assert "\n" not in head.strip() or len(head) <= 2 * 80, key
            required = ["Returns\n-------", "Examples\n--------", "What the functions of the family share",
                        "Rules shared by every function:"]
            assert all(s in rest for s in required), key
            sections = [s for s in ["Parameters\n----------", "Returns\n-------", "Raises\n------"] + required[1:]
                        if s in rest]
            order = [rest.index(s) for s in sections]
            assert order == sorted(order), key
        assert max(len(line) for line in summary.splitlines()) <= 80, key


def test_docstrings_point_to_no_file_a_wheel_lacks_and_hold_shared_text_once():
    for key, obj in documented():
        assert not re.search(r"docs/\w+\.md", obj.__doc__), key
    with open(os.path.join(ROOT, "python", "docstrings.inc"), encoding="utf-8") as f:
        table = f.read()
    # The rules every function shares, and a family's own text, are one block each.
    for sentence in ("Precision. The suffix fixes", "The metrics among them", "reason travels as notes on the",
                     "Thirty-seven detectors, each scoring"):
        assert table.count(sentence) == 1, sentence
    assert len(table) < 800_000


def test_own_texts_are_unchanged():
    assert vn._own_docs["get_pool_parallelism"] == ""
    assert vn._own_docs["lloyd_f64"] == ""
    assert vn._own_docs["_fasterpam_f64"].startswith("Run FasterPAM k-medoids clustering function for float64 precision")
    assert vn._own_docs["KMeansParams"].startswith("Shared parameters for all k-means variants.")
    assert vn._own_docs["OpticsResultF32.ordering"] == "Processing order (indices into original data array)."
    assert vn._own_docs["SearchIndex"] == "" and vn._own_docs["MergeHistoryF64.row"] == ""


def parameter_rows(summary):
    """The parameter names a summary describes: the entries of its Parameters
    section ("name : type", "a, b : type" followed by an indented meaning)
    and the rows of a method's argument table."""
    names = set()
    for block in summary.split("\n\n"):
        lines = block.splitlines()
        if lines[:2] == ["Parameters", "----------"]:
            for at, line in enumerate(lines[2:], 2):
                described = at + 1 < len(lines) and lines[at + 1].startswith("    ")
                if " : " in line and not line.startswith(" ") and described:
                    names.update(n.strip() for n in line.split(" : ")[0].split(","))
        if lines and lines[0] in ("Arguments:", "Method arguments:", "Fields:"):
            for line in lines[1:]:
                if line.startswith("  ") and not line.startswith("    "):
                    head = line.strip().split(":")[0]
                    names.update(n.strip().split(" ")[0] for n in head.split(","))
    return names


@pytest.mark.parametrize("key,obj", documented(), ids=lambda x: x if isinstance(x, str) else "")
def test_summary_describes_every_argument_and_keeps_the_signature(key, obj):
    if obj is vn.SearchIndex:
        return     # its constructor only refuses (with a note), so it has no signature
    signature = inspect.signature(obj)     # the text signature survives the longer docstring
    params = [p for p in signature.parameters if p not in ("self", "module")]
    summary = obj.__doc__[len(vn._own_docs[key]):]
    assert set(params) <= parameter_rows(summary), key
    suffix = re.search(r"_(f32|f64|i32|i64)$", key)
    if suffix and "data" in params and "suffix's type" in summary:
        dtype = {"f32": "float32", "f64": "float64", "i32": "int32", "i64": "int64"}[suffix.group(1)]
        assert f"the suffix's type ({dtype})" in summary
    if "index" in params:
        assert "Indexes (index arguments)" in summary
    if "distance" in params:
        assert "The metrics among them" in summary


@pytest.mark.parametrize("name,present,absent", [
    # Rows, items and paragraphs about other members of the family stay out.
    ("kgmedians_f64", ["gamma, alpha : float a float each: gamma scales", "all but fuzzy_lloyd"],
     ["the share of points left out", "memberships an"]),
    ("tkmeans_f32", ["alpha : float a float: the share of points left out"], ["gamma"]),
    ("_fasterpam_i64", ["(loss, labels, medoids, iterations, swaps)"], ["best_k", "(score, values)"]),
    ("local_outlier_probabilities_f64", ["the λ of LoOP"], ["pruning threshold"]),
    ("influence_outlier_f64", ["pruning threshold"], ["the λ of LoOP"]),
    ("bcubed", ["{precision, recall, f1}"], ["adjusted_rand_index"]),
    ("lloyd_f64", ["Class KMeansParams: see help(KMeansParams).", "inertia: a float",
                   "params : KMeansParams a KMeansParams"], ["is a plain record", "Fields:"]),
    ("optics_f64", ["extract_xi(xi, min_points)", "see help(OpticsResultF64)"],
     ["parallel_dbscan_f64(", "dbscan_f64(X"]),
    ("dbscan_f64", ["int64 array of n labels"], ["extract_xi(xi, min_points): the int64"]),
    ("pair_counting", ["adjusted_rand_index"], ["0.9167", "Outlier measures", "cophenetic distances as"]),
    ("outlier_auroc", ["one tie group"], ["adjusted_rand_index"]),
    ("isolation_forest_f64", ["num_trees, subsample_size : int"], ["Indexes (index arguments)"]),
    ("lloyd_naive_f32", ["Cluster has become empty"], []),
    ("boruvka_searchers_hdbscan_f64", ["vantage-point tree or a cover tree", "Class HdbscanHierarchyF64"], []),
    ("_compute_pairwise_distances_condensed_f64", ["lower-triangle row order"], ["a new (n, n) array"]),
    ("MergeHistoryF32.cut_by_height", ["threshold: a height", "cut_by_height(threshold)"], ["idx: a merge", "SciPy linkage"]),
    ("SearchIndex.radius_search", ["radius: the radius (inclusive)", "radius_search returns"], [" k: the number"]),
    ("KMeansParams", ["k (property): Number of clusters.", "Fields:", "is a plain record"], ["Arguments:"]),
    ("HdbscanHierarchyF32", ["extract_hdbscan(min_cluster_size, hierarchical)", "GLOSH"], []),
])
def test_summaries_keep_to_their_own_member(name, present, absent):
    obj = vn
    for part in name.split("."):
        obj = getattr(obj, part)
    doc = " ".join(obj.__doc__.split())     # as one line: wrapping moves the line breaks
    for text in present:
        assert text in doc, (name, text)
    for text in absent:
        assert text not in doc, (name, text)


def test_help_shows_the_summary():
    text = pydoc.render_doc(vn.SearchIndex, renderer=pydoc.plaintext)
    assert "knn(self, /, data, query, distance, k, exclude_self)" in text
    assert "each row sorted by distance" in text
    text = pydoc.render_doc(vn.lloyd_f64, renderer=pydoc.plaintext)
    assert "lloyd_f64(data, params)" in text and "2-D array (n, d) of the suffix's type (float64)" in text


def test_check_reports_drift_of_either_output():
    make_reference = generator()
    text, families = make_reference.render(vn)
    table = make_reference.summaries(vn, families, make_reference.load_api())
    with open(make_reference.DOC_TABLE, encoding="utf-8") as f:
        assert f.read() == make_reference.doc_table(table)
    assert make_reference.docstring_drift(vn, table) == []
    table["lloyd_f64"] = table["lloyd_f64"] + ["changed"]
    assert make_reference.docstring_drift(vn, table) == ["lloyd_f64"]
    with open(make_reference.DOC_TABLE, encoding="utf-8") as f:
        assert f.read() != make_reference.doc_table(table)


FUNCTIONS = [name for name in vn.__all__ if not isinstance(getattr(vn, name), type)]
CITATION = re.compile(r"\n- [^\n]*(?:\n  [^\n]*)*?\(\d{4}\)\.\s+\S")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_says_how_it_grows_and_names_its_papers(name):
    # A user tells a long call from a hung one by the family's growth, and
    # cites the papers its algorithm comes from (author, year, title).
    doc = getattr(vn, name).__doc__
    assert "Time and memory as n grows:" in doc
    references = doc[doc.index("References:"):doc.index("Rules shared by every function:")]
    assert CITATION.search(references), references
