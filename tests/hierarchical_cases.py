"""Shared fixtures of the hierarchical tests: tie-free data, a literal
re-statement of the matrix linkages in NumPy scalars, and partition helpers."""

import numpy as np

from dovaruri import _vornal as vn

LINKAGES = ["single", "complete", "average", "weighted_average", "centroid", "median", "ward",
            "minimum_sum_squares", "minimum_variance", "minimum_variance_increase"]
# Our name -> SciPy's method, where SciPy has the linkage.
SCIPY_METHOD = {"single": "single", "complete": "complete", "average": "average",
                "weighted_average": "weighted", "centroid": "centroid", "median": "median", "ward": "ward"}
SQUARING = {"centroid": 1.0, "median": 1.0, "ward": 0.5, "minimum_sum_squares": 0.5,
            "minimum_variance": 0.25, "minimum_variance_increase": 0.25}


def tie_free(n=40, d=3, seed=0, dtype=np.float64):
    return np.random.default_rng(seed).normal(size=(n, d)).astype(dtype)


def fn(prefix, dtype):
    return getattr(vn, f"{prefix}_{'f32' if np.dtype(dtype) == np.float32 else 'f64'}")


def square_distances(x, distance="euclidean"):
    """The module's own distances (the same kernel the algorithms use)."""
    return fn("_compute_pairwise_distances", x.dtype)(x, distance)


def rows_of(history):
    return list(zip(history.idx1().tolist(), history.idx2().tolist(), history.distance().tolist(),
                    history.size().tolist()))


def reference_agnes(D, linkage, squared=False):
    """AGNES on the lower triangle of the square matrix D, with the update
    formulas and heights written out in the scalar type of D."""
    T = D.dtype.type
    n = len(D)
    inf = T(np.inf)
    factor = SQUARING.get(linkage)
    W = {}
    for i in range(n):
        for j in range(i):
            d = D[i, j]
            q = d if squared else d * d
            W[i, j] = d if factor is None else (q if factor == 1.0 else q * T(factor))
    ids, size, own, alive = list(range(n)), [1] * n, [T(0)] * n, [True] * n
    rows = []

    def get(p, q):
        return W[max(p, q), min(p, q)]

    for _ in range(n - 1):
        best, pair = inf, None
        for i in range(n):
            for j in range(i):
                if alive[i] and alive[j] and W[i, j] < best:
                    best, pair = W[i, j], (i, j)
        if pair is None:
            pair = next((i, j) for i in range(n) for j in range(i) if alive[i] and alive[j] and W[i, j] == inf)
        s, t = pair
        v = W[s, t]
        a, b = size[s], size[t]
        A, B = T(a), T(b)
        if factor is None:
            h = v
        else:
            h = {1.0: v, 0.5: v + v, 0.25: v * T(4)}[factor]
            h = h if squared else np.sqrt(h)
        rows.append((min(ids[s], ids[t]), max(ids[s], ids[t]), float(h), a + b))
        for k in range(n):
            if k in (s, t) or not alive[k]:
                continue
            x, y, c = get(s, k), get(t, k), size[k]
            C = T(c)
            os_, ot, ok = own[s], own[t], own[k]
            if linkage == "single":
                new = y if x != x else (y if y < x else x)
            elif linkage == "complete":
                new = y if x != x else (y if y > x else x)
            elif linkage == "average":
                new = (x * A + y * B) / T(a + b)
            elif linkage == "weighted_average":
                new = (x + y) * T(0.5)
            elif linkage == "centroid":
                r = T(1) / T(a + b)
                new = r * ((x * A + y * B) - v * ((A * B) * r))
            elif linkage == "median":
                new = (x + y) * T(0.5) - v * T(0.25)
            elif linkage == "ward":
                new = (x * (A + C) + y * (B + C) - v * C) / ((A + B) + C)
            elif linkage == "minimum_sum_squares":
                new = (v * (A + B) + (x * (A + C) + y * (B + C)) - os_ * A - ot * B - ok * C) / ((A + B) + C)
            elif linkage == "minimum_variance":
                new = ((v * ((A + B) * (A + B)) + (x * ((A + C) * (A + C)) + y * ((B + C) * (B + C))) - (A * A) * os_
                        - (B * B) * ot - ok * (C * C)) / (((A + B) + C) * ((A + B) + C)))
            else:
                ac, bc, abc = T(a + c), T(b + c), T(a + b + c)
                new = (x * (ac * ac) + y * (bc * bc) - v * (T(a + b) * C)) / (abc * abc)
            W[max(t, k), min(t, k)] = new
        own[t], own[s] = v, T(np.nan)
        ids[t], alive[s], size[t] = n + len(rows) - 1, False, a + b
    return rows


def partition(labels):
    """Labels renumbered by first appearance, for comparing partitions."""
    seen = {}
    return [seen.setdefault(int(v), len(seen)) for v in labels]
