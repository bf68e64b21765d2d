"""The memory of single link from data rows against quitefastmst.mst_euclid, on the normal data of the single-link
headline rows (bench/headlines.py): ours is boruvka_searchers_single_link_f64 over a vantage-point tree built in
the call (as the headline times it), the peer quitefastmst.mst_euclid (its kd-tree Boruvka). Each side and size
runs in a process of its own, after a small call of the same side (the pool's threads and the libraries' start
are paid before). Prints, per row, the resident size before the call (the data made), the peak during the call
(VmHWM, reset before the call) and the peak's excess over the size before, in MB and in bytes a point. Linux only.

    PYTHONPATH=build/stage python3 -P tools/single_link_memory.py [1600000,6400000] [columns] [ours,peer]
"""
import subprocess
import sys

CHILD = r'''
import ctypes, sys
import numpy as np
side, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = np.random.default_rng(0).normal(size=(n, d))
if side == "ours":
    from dovaruri import _vornal as vn
    def call(x):
        return vn.boruvka_searchers_single_link_f64(x, vn.build_vp_tree_f64(x, "euclidean"), "euclidean")
else:
    import quitefastmst
    def call(x):
        return quitefastmst.mst_euclid(x)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key): return int(line.split()[1])
call(np.ascontiguousarray(x[:5000]))
ctypes.CDLL("libc.so.6").malloc_trim(0)
before = status("VmRSS")
open("/proc/self/clear_refs", "w").write("5")
out = call(x)
peak = status("VmHWM")
name = "boruvka_searchers_single_link_f64 (vp build incl.)" if side == "ours" else "quitefastmst.mst_euclid"
print(f"{name:<52} {n:>8} x {d}: before {before / 1024:7.1f} MB, peak {peak / 1024:7.1f} MB, "
      f"extra {(peak - before) / 1024:7.1f} MB, {(peak - before) * 1024 / n:6.1f} B/point", flush=True)
'''


def main():
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "1600000,6400000").split(",")]
    cols = sys.argv[2] if len(sys.argv) > 2 else "3"
    sides = (sys.argv[3] if len(sys.argv) > 3 else "ours,peer").split(",")
    for n in sizes:
        for side in sides:
            subprocess.run([sys.executable, "-P", "-c", CHILD, side, str(n), cols], check=True)


if __name__ == "__main__":
    main()
