"""DBSCAN, OPTICS and HDBSCAN as scikit-learn estimators. The module labels
the rows it clusters and has no call for new points, so none of them has
`predict` (as scikit-learn's DBSCAN and HDBSCAN)."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin

from dovaruri.estimators._base import METRICS, build_index, check_count, check_data, choose, entry, index_kind

SEARCH_HDBSCAN = ("boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
                  "lazy_buffered_search")
HDBSCAN_ALGORITHMS = ("auto", "prim", "slink") + SEARCH_HDBSCAN


def min_points(value, n):
    """An int count, or a float in (0, 1] taken as a share of the n rows (at least 2)."""
    if isinstance(value, float) and 0.0 < value <= 1.0:
        return max(2, int(round(value * n)))
    return check_count("min_samples", value)


class DBSCAN(ClusterMixin, BaseEstimator):
    """DBSCAN: clusters of rows connected through dense neighbourhoods.

    Parameters
    ----------
    eps : float, default=0.5
        The neighbourhood radius.
    min_samples : int, default=5
        The neighbourhood size of a core point, the point itself included.
    metric : str, default="euclidean"
        A distance of the module.
    algorithm : {"dbscan", "parallel_dbscan"}, default="dbscan"
        The sequential run, or the same clustering spread over the pool.
    index : {"auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan"}, default="auto"
        The index searched. "auto": a kd-tree for the distances it takes
        (over one to three columns DBSCAN then works on a grid), a
        vantage-point tree for the other metrics, a linear scan otherwise.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row, -1 for noise.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.cluster.DBSCAN
    """

    def __init__(self, eps=0.5, *, min_samples=5, metric="euclidean", algorithm="dbscan", index="auto"):
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.algorithm = algorithm
        self.index = index

    def fit(self, X, y=None):
        """Cluster the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : DBSCAN
        """
        X = check_data(self, X)
        run = entry(choose("algorithm", self.algorithm, ("dbscan", "parallel_dbscan")), X)
        index = build_index(X, index_kind(self.index, self.metric), self.metric)
        self.labels_ = run(X, float(self.eps), check_count("min_samples", self.min_samples), self.metric,
                           index=index)
        return self


class OPTICS(ClusterMixin, BaseEstimator):
    """OPTICS: an ordering of the rows by reachability, cut into clusters.

    Parameters
    ----------
    min_samples : int or float, default=5
        The neighbourhood size of a core point, the point itself included; a
        float in (0, 1] is a share of the rows.
    max_eps : float, default=inf
        The largest radius considered.
    metric : str, default="euclidean"
        A distance of the module.
    cluster_method : {"xi", "dbscan"}, default="xi"
        Xi extraction, or the DBSCAN labels at ``max_eps``.
    eps : float or None, default=None
        With ``cluster_method="dbscan"``: must be None or ``max_eps``, the
        radius of the labels the run gives.
    xi : float, default=0.05
        The relative drop that makes a steep area of the reachability plot.
    min_cluster_size : int, float or None, default=None
        The smallest Xi cluster; None takes ``min_samples``.
    index : {"auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan"}, default="auto"
        The index searched, as for :class:`DBSCAN`.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row, -1 for noise.
    ordering_ : ndarray of shape (n_samples,), int64
        The processing order.
    reachability_ : ndarray of shape (n_samples,)
        Each row's reachability (inf where never reached), indexed by row.
    core_distances_ : ndarray of shape (n_samples,)
        Each row's core distance, inf for a row that is not a core point.
    predecessor_ : ndarray of shape (n_samples,), int64
        The row whose expansion set the reachability, -1 for none.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.cluster.OPTICS
    """

    def __init__(self, *, min_samples=5, max_eps=np.inf, metric="euclidean", cluster_method="xi", eps=None, xi=0.05,
                 min_cluster_size=None, index="auto"):
        self.min_samples = min_samples
        self.max_eps = max_eps
        self.metric = metric
        self.cluster_method = cluster_method
        self.eps = eps
        self.xi = xi
        self.min_cluster_size = min_cluster_size
        self.index = index

    def fit(self, X, y=None):
        """Order the rows of X and extract the clusters.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : OPTICS
        """
        X = check_data(self, X)
        method = choose("cluster_method", self.cluster_method, ("xi", "dbscan"))
        if method == "dbscan" and self.eps is not None and self.eps != self.max_eps:
            raise ValueError("cluster_method='dbscan' gives the labels at max_eps: leave eps at None or set "
                             f"max_eps={self.eps!r}")
        if not 0.0 < self.xi < 1.0:
            raise ValueError(f"xi must be in (0, 1), got {self.xi!r}")
        n = X.shape[0]
        points = min_points(self.min_samples, n)
        index = build_index(X, index_kind(self.index, self.metric), self.metric)
        result = entry("optics", X)(X, float(self.max_eps), points, self.metric, index=index)
        cluster_size = points if self.min_cluster_size is None else min_points(self.min_cluster_size, n)
        self.labels_ = result.labels() if method == "dbscan" else result.extract_xi(float(self.xi), cluster_size)
        self.ordering_ = result.ordering()
        self.reachability_ = result.reachability()
        self.core_distances_ = np.nan_to_num(result.core_distance(), nan=np.inf)
        self.predecessor_ = result.predecessor()
        return self


class HDBSCAN(ClusterMixin, BaseEstimator):
    """HDBSCAN: clusters chosen by excess of mass from the hierarchy of mutual reachability.

    Parameters
    ----------
    min_cluster_size : int, default=5
        Parts smaller than this are never clusters of their own.
    min_samples : int or None, default=None
        The neighbourhood size of the core distance, the point itself
        included (as scikit-learn's; the hdbscan package's ``min_samples`` is
        one less). None takes ``min_cluster_size``.
    metric : str, default="euclidean"
        A distance of the module.
    algorithm : str, default="auto"
        "prim" or "slink" (all pairs, no index), or the constructions that
        search a tree: "boruvka_searchers", "heap_of_searchers",
        "restarting_search", "buffered_search", "lazy_buffered_search".
        "auto": "boruvka_searchers" for the metrics a tree takes, else "prim".
    index : {"vp_tree", "cover_tree"}, default="vp_tree"
        The tree the search-based constructions search.
    slack : int, default=32
        The candidates kept per point by the buffered constructions.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row, -1 for noise.
    probabilities_ : ndarray of shape (n_samples,)
        The strength of each clustered row's membership, computed in NumPy
        from ``linkage_matrix_`` as scikit-learn's HDBSCAN computes it: the
        density (1/height) at which the row leaves the condensed tree, over
        the largest density at which rows or sub-clusters leave its cluster
        directly, capped at 1; 0 for noise.
    outlier_scores_ : ndarray of shape (n_samples,)
        Each row's GLOSH outlier score in [0, 1].
    core_distances_ : ndarray of shape (n_samples,)
        Each row's core distance.
    linkage_matrix_ : ndarray of shape (n_samples - 1, 4)
        The SciPy linkage matrix over mutual-reachability heights (float64).
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.cluster.HDBSCAN, hdbscan.HDBSCAN
    """

    def __init__(self, min_cluster_size=5, *, min_samples=None, metric="euclidean", algorithm="auto",
                 index="vp_tree", slack=32):
        self.min_cluster_size = min_cluster_size
        self.min_samples = min_samples
        self.metric = metric
        self.algorithm = algorithm
        self.index = index
        self.slack = slack

    def _hierarchy(self, X, points):
        algorithm = choose("algorithm", self.algorithm, HDBSCAN_ALGORITHMS)
        if algorithm == "auto":
            algorithm = "boruvka_searchers" if self.metric.lower() in METRICS else "prim"
        if algorithm in ("prim", "slink"):
            return entry("hdbscan_prim" if algorithm == "prim" else "slink_hdbscan", X)(X, points, self.metric)
        run = entry(f"{algorithm}_hdbscan", X)
        tree = build_index(X, choose("index", self.index, ("vp_tree", "cover_tree")), self.metric)
        if algorithm.startswith(("buffered", "lazy")):
            return run(X, points, check_count("slack", self.slack), distance=self.metric, index=tree)
        return run(X, points, distance=self.metric, index=tree)

    def fit(self, X, y=None):
        """Cluster the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : HDBSCAN
        """
        X = check_data(self, X)
        cluster_size = check_count("min_cluster_size", self.min_cluster_size, low=2)
        points = cluster_size if self.min_samples is None else check_count("min_samples", self.min_samples)
        hierarchy = self._hierarchy(X, points)
        result = hierarchy.extract_hdbscan(cluster_size, False)
        labels = np.full(X.shape[0], -1, dtype=np.int64)
        for c, node in enumerate(result["hierarchy"]["nodes"][1:]):
            labels[node["members"]] = c
        self.labels_ = labels
        self.outlier_scores_ = np.asarray(result["glosh"], dtype=np.float64)
        self.core_distances_ = hierarchy.core_distances()
        self.linkage_matrix_ = hierarchy.to_scipy_linkage().astype(np.float64, copy=False)
        self.probabilities_ = _membership(self.linkage_matrix_, labels, cluster_size)
        return self


def _membership(linkage, labels, cluster_size):
    """The strength of each clustered row's membership, as scikit-learn's
    HDBSCAN computes it from the condensed tree of the merge history: the
    density 1/height at which the row leaves the tree, over the largest
    density at which rows or sub-clusters leave its cluster directly (capped
    at 1); 0 for noise."""
    n = len(labels)
    out = np.zeros(n)
    if n < 2 or labels.max() < 0:
        return out
    left, right = linkage[:, 0].astype(np.intp).tolist(), linkage[:, 1].astype(np.intp).tolist()
    size = [1] * n + linkage[:, 3].astype(np.intp).tolist()
    with np.errstate(divide="ignore"):
        density = (1.0 / linkage[:, 2]).tolist()
    # Walk the tree from the top: each node's condensed cluster, and for the
    # nodes that left it the density at which they did (NaN while inside).
    cluster = [0] * (2 * n - 1)
    left_at = [np.nan] * (2 * n - 1)
    parent, born, deaths = [-1], [size[-1]], [0.0]
    for r in range(n - 2, -1, -1):
        node, (a, b) = n + r, (left[r], right[r])
        c, fallen = cluster[node], left_at[node]
        if fallen == fallen:  # not NaN: the node left its cluster, and so do its children
            cluster[a] = cluster[b] = c
            left_at[a] = left_at[b] = fallen
            continue
        big_a, big_b = size[a] >= cluster_size, size[b] >= cluster_size
        if big_a and big_b:
            for child in (a, b):
                cluster[child] = len(parent)
                parent.append(c)
                born.append(size[child])
                deaths.append(0.0)
            deaths[c] = max(deaths[c], density[r])
            continue
        for child, big in ((a, big_a), (b, big_b)):
            cluster[child] = c
            if not big:
                left_at[child] = density[r]
                deaths[c] = max(deaths[c], density[r])
    # Every point leaves its cluster: a single point is smaller than any cluster.
    cluster, leaves = np.array(cluster[:n]), np.array(left_at[:n])
    order = np.argsort(labels, kind="stable")
    bounds = np.searchsorted(labels[order], np.arange(labels.max() + 2))
    for label in range(labels.max() + 1):
        members = order[bounds[label]:bounds[label + 1]]
        c = cluster[members[0]]
        while born[c] != len(members) and parent[c] >= 0:
            c = parent[c]
        top = deaths[c]
        lam = leaves[members]
        out[members] = np.where((top == 0.0) | np.isinf(lam), 1.0, np.minimum(lam, top) / (top or 1.0))
    return out
