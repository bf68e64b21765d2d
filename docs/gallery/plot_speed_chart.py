"""
Speed against the peers
=======================

The headline rows of the benchmark table (the Performance page): for each
family, the time of the strongest peer over ours on the same data, both on
all processors. Above 1 we are faster. The chart reads the table as the last
run of ``bench/run_all.py`` wrote it.
"""

import os

import matplotlib.pyplot as plt
import numpy as np

# The gallery runs from its own folder; the table is the Performance page.
here = os.path.dirname(os.path.abspath(__file__)) if "__file__" in globals() else os.getcwd()
with open(os.path.join(here, os.pardir, "performance.md"), encoding="utf-8") as f:
    text = f.read()
section = text[text.index("## Headline rows"):text.index("## Every row")]
rows = [[c.strip() for c in line.strip().strip("|").split("|")] for line in section.splitlines()
        if line.startswith("| ") and not line.startswith("| family")]
header = [c.strip() for c in next(line for line in section.splitlines() if line.startswith("| family"))
          .strip().strip("|").split("|")]
family, benchmark, peer, ratio = (header.index(n) for n in ("family", "benchmark", "peer", "ratio"))

names = [f"{r[family]}: {r[benchmark][:70]}{'…' if len(r[benchmark]) > 70 else ''} (vs {r[peer]})" for r in rows]
ratios = np.array([float(r[ratio]) for r in rows])

fig, ax = plt.subplots(figsize=(12, 0.32 * len(rows) + 1.2))
y = np.arange(len(rows))[::-1]
ax.barh(y, ratios, color=np.where(ratios >= 1, "tab:green", "tab:red"))
ax.axvline(1, color="k", linewidth=0.8)
ax.set_xscale("log")
ax.set_yticks(y, names, fontsize=7)
ax.set_xlabel("peer time / our time (log scale; above 1: dovaruri is faster)")
for yi, r in zip(y, ratios):
    ax.text(r, yi, f" {r:.2f}", va="center", fontsize=7)
ax.set_title("Headline rows of the benchmark table")
fig.tight_layout()
plt.show()
