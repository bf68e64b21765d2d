"""NumPy re-statements of the k-means variants, written from their update
rules with the same operation order (coordinates summed left to right, which
is the native order for fewer than eight columns). Every function takes the
data, the initial centres and the numbers of the call, and returns what the
native function returns."""

import math

import numpy as np


def sq(X, c):
    """Squared distances of the rows of X to c, summed coordinate by coordinate."""
    s = np.zeros(X.shape[0], X.dtype)
    for j in range(X.shape[1]):
        diff = X[:, j] - c[j]
        s = s + diff * diff
    return s


def sq_matrix(X, C):
    return np.stack([sq(X, c) for c in C], axis=1) if len(C) else np.zeros((len(X), 0), X.dtype)


def l1_matrix(X, C):
    out = np.zeros((len(X), len(C)), X.dtype)
    for c, centre in enumerate(C):
        s = np.zeros(len(X), X.dtype)
        for j in range(X.shape[1]):
            s = s + np.abs(X[:, j] - centre[j])
        out[:, c] = s
    return out


def first_min(D):
    """Index of the first strictly smallest entry of each row (NaN never wins)."""
    best = D[:, 0].copy()
    lab = np.zeros(len(D), np.int64)
    for j in range(1, D.shape[1]):
        take = D[:, j] < best
        best[take] = D[take, j]
        lab[take] = j
    return lab, best


def frob(C):
    t = C.dtype.type(0)
    for row in C:
        t += np.sum(row * row) if len(row) < 2 else sum_seq(row * row)
    return np.sqrt(t)


def sum_seq(v):
    t = v.dtype.type(0)
    for x in v:
        t += x
    return t


def shift(A, B):
    t = A.dtype.type(0)
    for a, b in zip(A, B):
        t += sum_seq((a - b) * (a - b))
    return np.sqrt(t)


def within(sh, norm, tol):
    if not tol > 0:
        return False
    rel = sh if norm == 0 else sh / norm
    return bool(rel <= tol)


def kmedians(X, C, max_iter, tol):
    T = X.dtype.type
    C = C.copy()
    k = len(C)
    lab, _ = first_min(l1_matrix(X, C))
    cost = sum_seq(np.sqrt(sq_matrix(X, C)[np.arange(len(X)), lab]))
    it = 1
    if max_iter >= 2:
        while True:
            norm = frob(C) if tol > 0 else T(0)
            new = C.copy()
            for c in range(k):
                members = X[lab == c]
                if len(members):
                    new[c] = np.sort(members, axis=0, kind="stable")[len(members) // 2]
            it += 1
            conv = tol > 0 and within(shift(C, new), norm, T(tol))
            C = new
            if conv:
                break
            D = l1_matrix(X, C)
            best = D[:, 0].copy()
            newlab = np.zeros(len(X), np.int64)
            for j in range(1, k):
                take = (D[:, j] < best) | ((lab == j) & (D[:, j] == best))
                best[take] = D[take, j]
                newlab[take] = j
            moved = int(np.sum(newlab != lab))
            lab = newlab
            cost = sum_seq(np.sqrt(sq_matrix(X, C)[np.arange(len(X)), lab]))
            if moved == 0 or it == max_iter:
                break
    return C, lab, it, cost


def tkmeans(X, C, max_iter, tol, alpha):
    T = X.dtype.type
    n, k = len(X), len(C)
    a = T(alpha)
    if a < 0:
        a = T(0)
    if a >= 1:
        f = math.floor(a)
        h = 0 if f >= n else n - f
    else:
        m = T(1) if np.isnan(a) else min(a, T(1))
        h = min(int(np.floor((T(1) - m) * T(n))), n)
    C = C.copy()
    prev = None
    p = 0
    while True:
        p += 1
        lab, dist = first_min(sq_matrix(X, C))
        order = np.argsort(dist, kind="stable")
        kept = np.zeros(n, bool)
        kept[order[:h]] = True
        if prev is not None and np.array_equal(lab, prev[0]) and np.array_equal(kept, prev[1]):
            break
        prev = (lab, kept)
        old = C.copy()
        norm = frob(C) if tol > 0 else T(0)
        C = np.zeros_like(C)
        for c in range(k):
            sel = kept & (lab == c)
            if sel.any():
                s = np.zeros(X.shape[1], X.dtype)
                for row in X[sel]:
                    s = s + row
                C[c] = s * (T(1) / T(sel.sum()))
        if tol > 0 and within(shift(C, old), norm, T(tol)):
            break
        if p >= max_iter:
            break
    return C, lab, p, sum_seq(dist)


def kharmonic(X, C, max_iter, tol, p):
    T = X.dtype.type
    n, k = len(X), len(C)
    C = C.copy()
    D = np.zeros((n, k), X.dtype)
    prev = T(np.inf)
    p = T(p)
    obj, it = T(np.inf), 0
    for t in range(1, max_iter + 1):
        D = np.sqrt(sq_matrix(X, C))
        J = T(0)
        for i in range(n):
            A = T(0)
            for j in range(k):
                A += D[i, j] ** -p if D[i, j] > 0 else T(np.inf)
            J += T(k) / A
        if abs(prev - J) < tol:
            it, obj = t, (prev if J == 0 else J)
            break
        U = np.zeros((n, k), X.dtype)
        w = np.zeros(n, X.dtype)
        for i in range(n):
            A = B = T(0)
            for j in range(k):
                if D[i, j] > 0:
                    A += D[i, j] ** -p
                    q = D[i, j] ** -(p + T(2))
                    B += q
                    U[i, j] = q
            w[i] = B / (A * A) if A * A > 0 else T(0)
            if B > 0:
                U[i] = U[i] / B
        for j in range(k):
            row = np.zeros(X.shape[1], X.dtype)
            W = T(0)
            for i in range(n):
                if U[i, j] != 0:
                    c = U[i, j] * w[i]
                    row = row + c * X[i]
                    W += c
            if W > 0:
                row = row * (T(1) / W)
            C[j] = row
        prev = J
        if t == max_iter:
            it, obj = t, J
    lab = first_min(D)[0] if k > 1 else np.zeros(n, np.int64)
    return C, lab, it, obj


def fuzzy(X, C, max_iter, m):
    T = X.dtype.type
    n, k = len(X), len(C)
    m = T(m)
    C = C.copy()
    lab, _ = first_min(sq_matrix(X, C))
    U = np.zeros((n, k), X.dtype)
    U[np.arange(n), lab] = 1
    if max_iter == 0:
        return C, U, lab, 0, 0.0
    e = T(1) / (m - T(1))
    t = 0
    while True:
        t += 1
        for j in range(k):
            s = np.zeros(X.shape[1], X.dtype)
            W = T(0)
            for i in range(n):
                w = U[i, j] ** m
                if w == 0:
                    continue
                s = s + w * X[i]
                W += w
            if W != 0:
                C[j] = s * (T(1) / W)
        obj = T(0)
        changed = 0
        for i in range(n):
            d = np.array([sq(X[i:i + 1], C[j])[0] for j in range(k)], X.dtype)
            zero = np.nonzero(d == 0)[0]
            if len(zero):
                U[i] = 0
                U[i, zero[-1]] = 1
                new = zero[-1]
            else:
                best, new = T(0), 0
                for j in range(k):
                    s = T(0)
                    for l in range(k):
                        s += (d[j] / d[l]) ** e
                    u = T(1) / s
                    U[i, j] = u
                    obj += d[j] * u ** m
                    if u > best:
                        best, new = u, j
            if new != lab[i]:
                lab[i] = new
                changed += 1
        if changed == 0 or t >= max_iter:
            break
    return C, U, lab, t, obj


def kgmedians(X, C, max_iter, tol, gamma, alpha):
    T = X.dtype.type
    n, k, d = len(X), len(C), X.shape[1]
    gamma, alpha = T(gamma), T(alpha)
    rd = np.sqrt(T(d))
    C = C.copy()
    w = np.ones(k, X.dtype)
    prev = T(np.inf)
    P = max(max_iter, 1)
    t = 0

    def nearest(x, M):
        ds = np.sqrt(sq_matrix(x[None, :], M)[0]) / rd
        return first_min(ds[None, :])[0][0], ds

    while True:
        W, A = C.copy(), C.copy()
        lab = np.zeros(n, np.int64)
        totals = np.zeros(k, X.dtype)
        for i in range(n):
            x = X[i]
            p, ds = nearest(x, W)
            m = ds[p]
            if m > 0:
                f = np.sqrt(m) * w[p] ** alpha
                if f > 0:
                    W[p] = W[p] + (gamma / f) * (x - W[p])
            w[p] += T(1)
            A[p] = A[p] + (T(1) / w[p]) * (W[p] - A[p])
        for i in range(n):
            q, ds = nearest(X[i], A)
            lab[i] = q
            totals[q] += ds[q]
        J = T(-0.0)
        for v in totals:
            J += v
        rho = abs(prev - J) / max(prev, T(1)) if np.isfinite(prev) else T(np.inf)
        sigma = T(np.inf)
        if tol > 0:
            sigma = shift(C, A)
            nu = frob(C)
            if nu != 0:
                sigma = sigma / nu
        C = A
        t += 1
        if tol > 0 and (sigma <= tol or rho <= tol):
            break
        prev = J
        if t == P:
            break
    return C, lab, t, J


def weiszfeld(X, y, steps, first_delta, theta):
    T = X.dtype.type
    y = y.copy()
    for t in range(steps):
        S = np.zeros_like(y)
        R = np.zeros_like(y)
        W = T(0)
        eta = 0
        for i, x in enumerate(X):
            delta = first_delta[i] if t == 0 else np.sqrt(sq(x[None, :], y)[0])
            if delta <= theta:
                eta += 1
                continue
            w = T(1) / delta
            S = S + w * x
            R = R + w * (x - y)
            W += w
        if W == 0:
            continue
        Tv = S * (T(1) / W)
        if eta == 0:
            y = Tv
            continue
        r = np.sqrt(sum_seq(R * R))
        g = T(1)
        if r > theta:
            g = T(eta) / r
            if not g < 1:
                g = T(1)
        y = (T(1) - g) * Tv + g * y
    return y


def theta_of(dtype):
    return np.float32(3.4526698e-4) if dtype == np.float32 else 1.4901161193847656e-08


def kgeometric(X, C, max_iter, tol, steps, bounded=False):
    T = X.dtype.type
    theta = theta_of(X.dtype)
    n, k = len(X), len(C)
    C = C.copy()
    lab, best = first_min(sq_matrix(X, C))
    it = 1
    if max_iter >= 2:
        while True:
            norm = frob(C) if tol > 0 else T(0)
            N = C.copy() if bounded else np.zeros_like(C)
            for c in range(k):
                sel = lab == c
                if sel.any():
                    first = np.sqrt(sq(X[sel], C[c]))
                    N[c] = weiszfeld(X[sel], C[c], steps, first, theta)
            it += 1
            conv = tol > 0 and within(shift(C, N), norm, T(tol))
            C = N
            if conv:
                break
            D = sq_matrix(X, C)
            newlab = lab.copy()
            for i in range(n):
                r = lab[i]
                b, bd = r, D[i, r]
                for j in range(k):
                    if j != r and D[i, j] < bd:
                        b, bd = j, D[i, j]
                newlab[i] = b
            moved = int(np.sum(newlab != lab))
            lab = newlab
            if moved == 0 or it == max_iter:
                break
    lab, best = first_min(sq_matrix(X, C))
    return C, lab, it, sum_seq(np.sqrt(best))
