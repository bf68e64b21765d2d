"""The README is the first page a user reads, docs/examples.md the page of
the raw module's examples: every ```python block in them runs as written,
each in a fresh interpreter, and the README's benchmark rows are rows of
docs/performance.md."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def readme(name="README.md"):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


# The pages whose examples a user copies: the first page and the examples page.
PAGES = ["README.md", os.path.join("docs", "examples.md")]


def python_blocks(text=None):
    """(line, code) of every ```python block of a Markdown text (the README's by default)."""
    text = readme() if text is None else text
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)
    lines = [text[: text.index(b)].count("\n") + 1 for b in blocks]
    return list(zip(lines, blocks))


def run_block(code, tmp_path, where):
    # A fresh interpreter in an empty directory with -P: the block sees the
    # installed package (or PYTHONPATH), as a user's script would.
    script = tmp_path / "block.py"
    script.write_text(code, encoding="utf-8")
    proc = subprocess.run([sys.executable, "-P", str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, f"{where} failed:\n{proc.stdout}\n{proc.stderr}"


def test_pages_have_examples():
    # A quick start with the estimators and one raw call on the first page;
    # one block per family of the raw module on the examples page.
    assert len(python_blocks()) >= 2
    assert len(python_blocks(readme(PAGES[1]))) >= 6


@pytest.mark.parametrize("page,line,code", [(page, line, code) for page in PAGES
                                            for line, code in python_blocks(readme(page))],
                         ids=lambda x: (f"line{x}" if isinstance(x, int) else os.path.basename(x) if x in PAGES else ""))
def test_readme_block_runs(page, line, code, tmp_path):
    run_block(code, tmp_path, f"{page} block at line {line}")


def test_readme_headline_rows_come_from_the_performance_table():
    # The README's headline block is the one bench/run_all.py writes: the
    # rows of bench/headlines.py in their order, each a row of the full table,
    # and, once the table has its headline section, that section word for word.
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from headlines import HEADLINES
    from run_all import README_END, README_START

    with open(os.path.join(ROOT, "docs", "performance.md"), encoding="utf-8") as f:
        performance = f.read()
    table = {tuple(c.strip() for c in row.strip("|").split("|")) for row in performance.splitlines()
             if row.startswith("| ")}
    text = readme()
    block = text[text.index(README_START) + len(README_START):text.index(README_END)]
    rows = [tuple(c.strip() for c in row.strip("|").split("|")) for row in block.splitlines()
            if row.startswith("| ") and not row.startswith("| family")]
    assert [row[:3] for row in rows] == [(h.family, h.benchmark, h.peer) for h in HEADLINES]
    for family, benchmark, _peer, ours, peer_s, ratio, *_first_call in rows:
        assert (family, benchmark, ours, peer_s, ratio) in table, benchmark
    if "## Headline rows" in performance:
        section = performance[performance.index("## Headline rows") + len("## Headline rows"):
                              performance.index("## Every row")]
        assert block.strip() == section.strip()
