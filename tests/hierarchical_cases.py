"""Shared fixtures of the hierarchical tests: tie-free data, a literal
re-statement of the matrix linkages in NumPy scalars, and partition helpers."""

import contextlib
import math
import os

import numpy as np

from data import fn

LINKAGES = ["single", "complete", "average", "weighted_average", "centroid", "median", "ward",
            "minimum_sum_squares", "minimum_variance", "minimum_variance_increase"]
# Our name -> SciPy's method, where SciPy has the linkage.
SCIPY_METHOD = {"single": "single", "complete": "complete", "average": "average",
                "weighted_average": "weighted", "centroid": "centroid", "median": "median", "ward": "ward"}
SQUARING = {"centroid": 1.0, "median": 1.0, "ward": 0.5, "minimum_sum_squares": 0.5,
            "minimum_variance": 0.25, "minimum_variance_increase": 0.25}


@contextlib.contextmanager
def kd_passes(on):
    """The Boruvka passes with their kd-tree (on: True) or over the index's
    streams alone (False: DOVARURI_SPANNING_KD_PASSES=off, read at each
    call), or in another form the switch names ("uncut": HDBSCAN's passes
    search every point fully in every pass; "uncleared": HDBSCAN's kd-tree
    walks clear no node first; "uncopied": the searches HDBSCAN's passes owe
    read every earlier pass's roots from the history of the joins)."""
    if on is True:
        yield
        return
    os.environ["DOVARURI_SPANNING_KD_PASSES"] = "off" if on is False else on
    try:
        yield
    finally:
        del os.environ["DOVARURI_SPANNING_KD_PASSES"]


def square_distances(x, distance="euclidean"):
    """The module's own distances (the same kernel the algorithms use)."""
    return fn("_compute_pairwise_distances", x.dtype)(x, distance)


def condensed_layouts(y):
    """Views of the condensed vector y that hold its values in other places."""
    unaligned = np.zeros(y.nbytes + 1, dtype=np.uint8)[1:].view(y.dtype)
    unaligned[:] = y
    return {
        "every second": np.repeat(y, 2)[::2],
        "every third, from the end": np.repeat(y[::-1], 3)[::-3],
        "reversed": y[::-1].copy()[::-1],
        "unaligned": unaligned,
    }


def rows_of(history):
    return list(zip(history.idx1().tolist(), history.idx2().tolist(), history.distance().tolist(),
                    history.size().tolist()))


def working_values(D, linkage, squared=False):
    """The starting working value of every pair (i, j), j < i."""
    T = D.dtype.type
    factor = SQUARING.get(linkage)
    W = {}
    for i in range(len(D)):
        for j in range(i):
            d = D[i, j]
            q = d if squared else d * d
            W[i, j] = d if factor is None else (q if factor == 1.0 else q * T(factor))
    return W


def merge_height(linkage, v, squared, T):
    factor = SQUARING.get(linkage)
    if factor is None:
        return v
    h = {1.0: v, 0.5: v + v, 0.25: v * T(4)}[factor]
    return h if squared else np.sqrt(h)


def updated_value(linkage, T, x, y, v, a, b, c, os_, ot, ok):
    """The new value of the merged cluster with K. x: the dying cluster's value
    with K, y: the surviving cluster's, v: the merged pair's; a, b, c: sizes
    of the dying, surviving and K clusters; os_, ot, ok: their merge values."""
    A, B, C = T(a), T(b), T(c)
    if linkage == "single":
        return y if x != x else (y if y < x else x)
    if linkage == "complete":
        return y if x != x else (y if y > x else x)
    if linkage == "average":
        return (x * A + y * B) / T(a + b)
    if linkage == "weighted_average":
        return (x + y) * T(0.5)
    if linkage == "centroid":
        r = T(1) / T(a + b)
        return r * ((x * A + y * B) - v * ((A * B) * r))
    if linkage == "median":
        return (x + y) * T(0.5) - v * T(0.25)
    if linkage == "ward":
        return (x * (A + C) + y * (B + C) - v * C) / ((A + B) + C)
    if linkage == "minimum_sum_squares":
        return (v * (A + B) + (x * (A + C) + y * (B + C)) - os_ * A - ot * B - ok * C) / ((A + B) + C)
    if linkage == "minimum_variance":
        return ((v * ((A + B) * (A + B)) + (x * ((A + C) * (A + C)) + y * ((B + C) * (B + C))) - (A * A) * os_
                 - (B * B) * ot - ok * (C * C)) / (((A + B) + C) * ((A + B) + C)))
    ac, bc, abc = T(a + c), T(b + c), T(a + b + c)
    return (x * (ac * ac) + y * (bc * bc) - v * (T(a + b) * C)) / (abc * abc)


class Clusters:
    """Slots, sizes, merge values and the recorded merges of a literal run."""

    def __init__(self, D, linkage, squared):
        self.T, self.n, self.linkage, self.squared = D.dtype.type, len(D), linkage, squared
        self.W = working_values(D, linkage, squared)
        self.ids, self.size = list(range(self.n)), [1] * self.n
        self.own, self.alive = [self.T(0)] * self.n, [True] * self.n
        self.rows = []

    def get(self, p, q):
        return self.W[max(p, q), min(p, q)]

    def merge(self, dying, surviving, v):
        """Records the merge, updates the surviving slot's values; returns the
        slots whose value with the survivor changed, ascending, with the value."""
        T, s, t = self.T, dying, surviving
        a, b = self.size[s], self.size[t]
        h = merge_height(self.linkage, v, self.squared, T)
        self.rows.append((min(self.ids[s], self.ids[t]), max(self.ids[s], self.ids[t]), float(h), a + b))
        changed = []
        for k in range(self.n):
            if k in (s, t) or not self.alive[k]:
                continue
            new = updated_value(self.linkage, T, self.get(s, k), self.get(t, k), v, a, b, self.size[k],
                                self.own[s], self.own[t], self.own[k])
            self.W[max(t, k), min(t, k)] = new
            changed.append((k, new))
        self.own[t], self.own[s] = v, T(np.nan)
        self.ids[t], self.alive[s], self.size[t] = self.n + len(self.rows) - 1, False, a + b
        return changed

    def end(self):
        return max((i for i in range(self.n) if self.alive[i]), default=-1) + 1


def reference_agnes(D, linkage, squared=False):
    """AGNES as written: the first pair (i, j) in scan order with the smallest
    value; when only +inf and NaN are left, the first pair at +inf."""
    cl = Clusters(D, linkage, squared)
    for _ in range(cl.n - 1):
        best, pair = cl.T(np.inf), None
        for i in range(cl.n):
            for j in range(i):
                if cl.alive[i] and cl.alive[j] and cl.W[i, j] < best:
                    best, pair = cl.W[i, j], (i, j)
        if pair is None:
            pair = next((i, j) for i in range(cl.n) for j in range(i)
                        if cl.alive[i] and cl.alive[j] and cl.W[i, j] == np.inf)
        cl.merge(pair[0], pair[1], cl.W[pair])
    return cl.rows


def reference_single_agnes(D):
    """reference_agnes under single linkage for a few hundred points: the same
    search over the whole matrix at every merge, written with NumPy arrays
    (the pairs (i, j), j < i, in row order; the merged-away slot's value on
    ties and where the survivor's is NaN). StopIteration where only NaN is
    left."""
    n = len(D)
    S = np.where(np.tri(n, k=-1, dtype=bool), D, D.T)  # the part below the diagonal, mirrored
    np.fill_diagonal(S, np.nan)
    lower = np.tril_indices(n, -1)
    ids, size, rows = list(range(n)), [1] * n, []
    for _ in range(n - 1):
        values = S[lower]
        below = values < np.inf
        if below.any():
            at = np.flatnonzero(values == values[below].min())[0]
        else:
            at = next(iter(np.flatnonzero(values == np.inf)))
        s, t = lower[0][at], lower[1][at]
        rows.append((min(ids[s], ids[t]), max(ids[s], ids[t]), float(S[s, t]), size[s] + size[t]))
        x, y = S[s], S[t]
        S[t] = S[:, t] = np.where(np.isnan(x) | (y < x), y, x)
        S[t, t] = np.nan
        S[s] = S[:, s] = np.nan
        ids[t], size[t] = n + len(rows) - 1, size[s] + size[t]
    return rows


def reference_nn_chain(D, linkage, squared=False):
    """NN-chain as written, with the reordering by height (NaN-free heights)."""
    cl = Clusters(D, linkage, squared)
    chain, merges = [], 0
    while merges < cl.n - 1:
        if len(chain) >= 2:
            t = chain[-2]
            if not cl.alive[t]:
                del chain[-2:]
                continue
            c = chain.pop()
        else:
            live = [i for i in range(cl.end()) if cl.alive[i]]
            t, c = live[0], live[1]
            chain = [t]
        m = cl.get(t, c)
        while True:
            b = c
            for i in range(cl.end()):
                if i not in (t, c) and cl.alive[i] and cl.get(t, i) < m:
                    b, m = i, cl.get(t, i)
            chain.append(b)
            if len(chain) >= 3 and b == chain[-3]:
                break
            c, t, m = t, b, cl.get(b, t)
        lo, hi = min(t, b), max(t, b)
        cl.merge(hi, lo, m)
        del chain[-3:]
        chain.append(lo)
        merges += 1
    return sort_by_height(cl.rows, cl.n)


def sort_by_height(rows, n):
    """Reordering by height for NaN-free heights: the ready merge with the
    smallest (height, old row) next; ids renumbered in their columns."""
    if all(rows[i][2] >= rows[i - 1][2] for i in range(1, len(rows))):
        return rows
    children = [[x - n for x in r[:2] if x >= n] for r in rows]
    placed, new_pos, out = set(), {}, []
    while len(out) < len(rows):
        ready = [i for i in range(len(rows)) if i not in placed and all(c in placed for c in children[i])]
        r = min(ready, key=lambda i: (rows[i][2], i))
        a, b, h, size = rows[r]
        out.append((a if a < n else n + new_pos[a - n], b if b < n else n + new_pos[b - n], h, size))
        new_pos[r] = len(out) - 1
        placed.add(r)
    return out


class RowMinima:
    """The row-minimum cache as written (Anderberg and Muellner)."""

    def __init__(self, cl):
        self.cl, self.min = cl, [(np.inf, None)] * cl.n
        for r in range(1, cl.n):
            self.min[r] = self.scan(r)

    def scan(self, r):
        best, partner = self.cl.T(np.inf), None
        for c in range(r):
            if self.cl.alive[c] and self.cl.W[r, c] <= best:
                best, partner = self.cl.W[r, c], c
        return best, partner

    def update(self, dead, column, row, value):
        old = self.min[row]
        if column < row and value <= old[0]:
            self.min[row] = (value, column)
            return True
        if old[1] not in (dead, column):
            return False
        self.min[row] = self.scan(row)
        return self.min[row][0] != old[0] or self.min[row][1] != old[1]

    def merge(self, r, c, x):
        """Merge of row r (dies) with its partner c; returns the rows whose
        minimum changed, ascending."""
        self.min[r] = (np.inf, None)
        changed = [k for k, v in self.cl.merge(r, c, x) if self.update(r, c, k, v)]
        if c > 0:
            self.min[c] = self.scan(c)
        return changed


def reference_anderberg(D, linkage, squared=False):
    cl = Clusters(D, linkage, squared)
    rm = RowMinima(cl)
    for _ in range(cl.n - 1):
        best, row = cl.T(np.inf), None
        for r in range(1, cl.end()):
            if cl.alive[r] and rm.min[r][1] is not None and rm.min[r][0] <= best:
                best, row = rm.min[r][0], r
        rm.merge(row, rm.min[row][1], best)
    return cl.rows


def reference_muellner(D, linkage, squared=False):
    import heapq
    cl = Clusters(D, linkage, squared)
    rm = RowMinima(cl)
    heap = [(rm.min[r][0], r) for r in range(1, cl.n) if rm.min[r][1] is not None]
    heapq.heapify(heap)
    for _ in range(cl.n - 1):
        while True:
            d, r = heapq.heappop(heap)
            m, p = rm.min[r]
            if cl.alive[r] and d == m and p is not None and cl.alive[p]:
                break
        for k in rm.merge(r, p, d):
            if rm.min[k][1] is not None:
                heapq.heappush(heap, (rm.min[k][0], k))
        if rm.min[p][1] is not None:
            heapq.heappush(heap, (rm.min[p][0], p))
    return cl.rows


REFERENCES = {"agnes": reference_agnes, "anderberg": reference_anderberg, "nn_chain": reference_nn_chain,
              "muellner": reference_muellner}


def partition(labels):
    """Labels renumbered by first appearance, for comparing partitions."""
    seen = {}
    return [seen.setdefault(int(v), len(seen)) for v in labels]


def partition_levels(z, n, rel_tol=0.0):
    """The partition of the points after every merge whose height differs
    from the next one (beyond rel_tol): hierarchies that differ only in the
    order of merges at equal heights give the same levels."""
    parent = list(range(2 * n))

    def find(a):
        while parent[a] != a:
            a = parent[a]
        return a

    levels = []
    for i, (a, b, h, _) in enumerate(z):
        parent[find(int(a))] = parent[find(int(b))] = n + i
        if i + 1 == len(z) or not math.isclose(z[i + 1][2], h, rel_tol=rel_tol):
            roots = [find(p) for p in range(n)]
            levels.append(sorted(sorted(p for p in range(n) if roots[p] == r) for r in set(roots)))
    return levels
