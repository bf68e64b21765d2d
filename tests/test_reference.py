"""docs/reference.md covers the whole module and is what tools/make-reference
writes from the module and docs/families/ now; the docstrings that carry text
name their own precision and a result that exists."""

import os
import re
import subprocess
import sys

from dovaruri import _vornal as vn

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
        suffix = re.search(r"_(f32|f64|i32|i64)$", name)
        if suffix and "precision" in doc:
            dtype = {"f": "float", "i": "int"}[suffix.group(1)[0]] + suffix.group(1)[1:]
            assert f"for {dtype} precision" in doc, name
