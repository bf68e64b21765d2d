"""The documentation site builds: Sphinx, warnings as errors, over a copy of
docs/ (the API reference from the installed package's docstrings, the guide
pages, the gallery scripts run and their pictures drawn), so that a broken
page, a dead internal link or a gallery script that fails fails the suite.
Skipped where the `docs` extra (or the `test` extra, which holds it) is not
installed. Beside it, what holds without Sphinx: the docstrings name pages of
the site and no file of the repository, the README's links lead to files
that exist, and the citation files state the package's version."""

import importlib.util
import inspect
import os
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

from dovaruri import _vornal as vn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_PACKAGES = ("sphinx", "numpydoc", "myst_parser", "sphinx_gallery", "matplotlib", "scipy")
GALLERY = sorted(n[:-3] for n in os.listdir(os.path.join(ROOT, "docs", "gallery")) if n.startswith("plot_"))


def version():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]["version"]


@pytest.mark.skipif(any(importlib.util.find_spec(p) is None for p in SITE_PACKAGES),
                    reason="the docs extra is not installed")
def test_site_builds_with_warnings_as_errors(tmp_path):
    # The site's sources are docs/ and the README it includes; the folders
    # that a build writes into docs/ are left behind.
    shutil.copytree(os.path.join(ROOT, "docs"), tmp_path / "docs",
                    ignore=shutil.ignore_patterns("api", "auto_examples", "sg_execution_times.rst", "__pycache__"))
    shutil.copy(os.path.join(ROOT, "README.md"), tmp_path / "README.md")
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, "-P", "-m", "sphinx", "-E", "-W", "--keep-going", "-q", "-b", "html",
                           str(tmp_path / "docs"), str(tmp_path / "site")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1200)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-6000:]
    site = tmp_path / "site"
    for page in ["index", "examples", "conventions", "estimators", "design", "performance", "reference", "citing",
                 "api/index", "api/03-kmeans", "api/estimators", "auto_examples/index"]:
        assert (site / f"{page}.html").is_file(), page
    # Every gallery script ran and drew; the API pages hold the docstrings.
    for name in GALLERY:
        assert (site / "_images" / f"sphx_glr_{name}_001.png").is_file(), name
    kmeans = (site / "api" / "03-kmeans.html").read_text(encoding="utf-8")
    assert "dovaruri._vornal.lloyd_f64" in kmeans and "KMeansParams" in kmeans


REPOSITORY_PATH = re.compile(r"\bREADME\b|DEVELOPING|CHANGELOG|\b(?:docs|tools|bench|tests|src|python)/|\.(?:md|toml)\b")


def documented():
    """(name, docstring) of everything whose docstring a user reads."""
    import dovaruri.estimators as est
    found = [("dovaruri._vornal", vn.__doc__ or "")]
    for name in vn.__all__:
        obj = getattr(vn, name)
        found.append((name, obj.__doc__ or ""))
        if isinstance(obj, type):
            found += [(f"{name}.{m}", getattr(obj, m).__doc__ or "") for m in vars(obj) if not m.startswith("_")]
    found.append(("dovaruri.estimators", est.__doc__ or ""))
    for name in est.__all__:
        cls = getattr(est, name)
        found.append((name, cls.__doc__ or ""))
        found += [(f"{name}.{m}", inspect.getdoc(f) or "") for m, f in vars(cls).items()
                  if callable(f) and not m.startswith("_")]
    return found


def test_docstrings_name_site_pages_not_repository_files():
    # A wheel's user has the site, not the repository: a docstring that says
    # "see docs/reference.md" or "the README" points at nothing they hold.
    bad = [(name, REPOSITORY_PATH.search(doc).group()) for name, doc in documented() if REPOSITORY_PATH.search(doc)]
    assert not bad


def test_readme_links_lead_to_files():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        links = re.findall(r"\]\(([^)#]+)\)", f.read())
    assert links
    assert [link for link in links if not link.startswith("http") and not os.path.exists(os.path.join(ROOT, link))] == []


def test_citation_files_state_the_package_version():
    with open(os.path.join(ROOT, "CITATION.cff"), encoding="utf-8") as f:
        cff = f.read()
    assert re.search(r'^cff-version: 1\.2\.0$', cff, re.M)
    assert re.search(r'^title: ', cff, re.M) and re.search(r'^authors:\n  - ', cff, re.M)
    assert re.search(rf'^version: "?{re.escape(version())}"?$', cff, re.M)
    with open(os.path.join(ROOT, "docs", "citing.md"), encoding="utf-8") as f:
        assert f"version = {{{version()}}}" in f.read()
