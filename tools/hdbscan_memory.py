"""The extra memory of boruvka_searchers_hdbscan_f64 a point: the peak resident size during the call minus the
resident size before it, on the blobs of bench/hdbscan.py (20 blobs and 5% uniform noise), min_points 6, over a
vantage-point tree whose nodes are built beforehand; each size in a process of its own. Linux only.

    PYTHONPATH=build/stage python3 -P tools/hdbscan_memory.py [12500,25000,50000,100000,200000] [columns]
"""
import subprocess
import sys

CHILD = r'''
import sys, numpy as np
from sklearn.datasets import make_blobs
from dovaruri import _vornal as vn
n, d = int(sys.argv[1]), int(sys.argv[2])
x, _ = make_blobs(n, n_features=d, centers=20, cluster_std=1.0, center_box=(-20, 20), random_state=0)
x = np.vstack([x, np.random.default_rng(0).uniform(-25, 25, size=(n // 20, d))])
index = vn.build_vp_tree_f64(x)
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"): return int(line.split()[1])
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"): return int(line.split()[1])
# The pool's threads and the index's nodes exist before the measured call.
vn.boruvka_searchers_hdbscan_f64(x[:2000], 6, distance="euclidean", index=vn.build_vp_tree_f64(x[:2000]))
index.knn(x, x[:1], "euclidean", 1, False)
assert index.nodes_built
import ctypes; ctypes.CDLL("libc.so.6").malloc_trim(0)
before = rss()
open("/proc/self/clear_refs", "w").write("5")
vn.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=index)
peak = hwm()
m = len(x)
print(f"{m:>8} rows x {d}: extra {(peak - before) / 1024:8.1f} MB, {(peak - before) * 1024 / m:7.0f} B/point")
'''
sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "12500,25000,50000,100000,200000").split(",")]
cols = sys.argv[2] if len(sys.argv) > 2 else "8"
for n in sizes:
    subprocess.run([sys.executable, "-P", "-c", CHILD, str(n), cols], check=True)
