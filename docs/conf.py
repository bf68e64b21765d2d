"""Sphinx configuration of dovaruri's documentation site.

Build: python3 -m pip install ".[docs]" && python3 -P -m sphinx -W -b html docs build/site

The user guide is docs/*.md (MyST), the API reference comes from the
docstrings of the installed package (numpydoc), one page per family of
dovaruri._vornal (written into docs/api/ at each build from the family files'
function and class lists) and one for dovaruri.estimators, and the gallery is
docs/gallery/plot_*.py, run at each build by sphinx-gallery."""

import inspect
import os
import re

import dovaruri
import dovaruri.estimators
from dovaruri import _vornal

HERE = os.path.dirname(os.path.abspath(__file__))

project = "dovaruri"
author = "the dovaruri developers"
copyright = "the dovaruri developers"
release = version = dovaruri.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
# The family files are the sources of docs/reference.md and of the docstrings,
# not pages of their own.
exclude_patterns = ["_build", "families", "gallery"]
myst_heading_anchors = 3  # the reference's table of contents links to its sections
myst_enable_extensions = ["dollarmath"]

autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_validation_checks = set()

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "download_all_examples": False,
    "show_memory": False,
    "min_reported_time": 1e9,  # no per-example timings on the pages
}

html_theme = "alabaster"
html_title = f"dovaruri {release}"
html_theme_options = {"description": "Data-mining algorithms over NumPy arrays", "fixed_sidebar": True}


# ---- the API reference: one page per family of the raw module ----

FAMILY_LINE = re.compile(r"<!-- (functions|classes): (.*?) -->")


def family_pages():
    """(file stem, title, functions, classes) of each family file but the introduction."""
    folder = os.path.join(HERE, "families")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md") or name.startswith("00-"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        lists = {kind: names.split() for kind, names in FAMILY_LINE.findall(text)}
        title = next(line[3:] for line in text.splitlines() if line.startswith("## "))
        yield name[:-3], title, lists.get("functions", []), lists.get("classes", [])


def suffixed(name):
    """The module's functions of one family entry: name_f32, name_f64, ... or the name itself."""
    found = [n for n in _vornal.__all__ if re.fullmatch(re.escape(name) + r"(_f32|_f64|_i32|_i64)?", n)]
    return sorted(found, key=lambda n: (n[-3:] not in ("f32", "f64"), n))


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_api_pages():
    folder = os.path.join(HERE, "api")
    os.makedirs(folder, exist_ok=True)
    stems = []
    for stem, title, functions, classes in family_pages():
        lines = [title, "=" * len(title), "",
                 f"What the family shares (its arguments, results, data rules, recipes, what to expect in time",
                 f"and memory as n grows, and the papers it comes from) is its section of the :doc:`../reference`;",
                 "this page lists its functions and classes from their docstrings.", ""]
        for cls in classes:
            lines += [f".. autoclass:: dovaruri._vornal.{cls}", "   :members:", ""]
        for name in functions:
            for full in suffixed(name):
                lines += [f".. autofunction:: dovaruri._vornal.{full}", ""]
        write_if_changed(os.path.join(folder, f"{stem}.rst"), "\n".join(lines))
        stems.append(stem)
    estimators = ["The scikit-learn estimators", "===========================", "",
                  ":doc:`../estimators` says which calls each estimator makes and what follows from them.", "",
                  ".. currentmodule:: dovaruri.estimators", ""]
    for name in sorted(dovaruri.estimators.__all__):
        estimators += [f".. autoclass:: {name}", "   :members:", ""]
    write_if_changed(os.path.join(folder, "estimators.rst"), "\n".join(estimators))
    index = ["API reference", "=============", "",
             "The raw module ``dovaruri._vornal``, family by family, and the scikit-learn estimators of",
             "``dovaruri.estimators``. The same text is what ``help()`` shows in an interpreter.", "",
             ".. toctree::", "   :maxdepth: 1", "", "   estimators"] + [f"   {s}" for s in stems] + [""]
    write_if_changed(os.path.join(folder, "index.rst"), "\n".join(index))


write_api_pages()


# ---- docstrings ----

FAMILY_TAIL = "What the functions of the family share"


def family_tail_off(app, what, name, obj, options, lines):
    """A raw function's docstring ends with its family's shared text, which
    help() needs and the site has once, on the reference page: cut it here."""
    if not name.startswith("dovaruri._vornal."):
        return
    for i, line in enumerate(lines):
        if line.startswith(FAMILY_TAIL):
            del lines[i:]
            break


def class_as_text(app, what, name, obj, options, lines):
    """A raw class's docstring is plain text (its members, their arguments, a
    recipe): shown as it reads in help(), whatever numpydoc made of it."""
    if name.startswith("dovaruri._vornal.") and what == "class":
        lines[:] = ["::", ""] + ["    " + line for line in inspect.getdoc(obj).splitlines()] + [""]


def setup(app):
    # Before numpydoc reads the sections (its handler has the default priority 500).
    app.connect("autodoc-process-docstring", family_tail_off, priority=400)
    app.connect("autodoc-process-docstring", class_as_text, priority=600)
