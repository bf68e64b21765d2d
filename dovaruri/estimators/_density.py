"""DBSCAN, OPTICS and HDBSCAN as scikit-learn estimators. The module labels
the rows it clusters and has no call for new points, so none of them has
`predict` (as scikit-learn's DBSCAN and HDBSCAN)."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.utils.validation import check_is_fitted

from numbers import Integral, Real

from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions

from dovaruri.estimators._base import (DISTANCE, INDEX_KINDS, LARGEST_COUNT, METRICS, build_index,
                                       check_count, check_data, choose, count, entry, index_kind)

# HDBSCAN's algorithm -> the module's function that builds its hierarchy.
HDBSCAN_RUNS = {"prim": "hdbscan_prim", "slink": "slink_hdbscan",
                "boruvka_searchers": "boruvka_searchers_hdbscan", "heap_of_searchers": "heap_of_searchers_hdbscan",
                "restarting_search": "restarting_search_hdbscan", "buffered_search": "buffered_search_hdbscan",
                "lazy_buffered_search": "lazy_buffered_search_hdbscan"}
HDBSCAN_ALGORITHMS = ("auto",) + tuple(HDBSCAN_RUNS)
# The constructions that keep `slack` candidates per point.
BUFFERED = ("buffered_search", "lazy_buffered_search")
# DBSCAN's algorithm -> the module's function.
DBSCAN_RUNS = {"dbscan": "dbscan", "parallel_dbscan": "parallel_dbscan"}
# A radius, infinity included.
RADIUS = Interval(Real, 0, None, closed="both")
# A row count, or a share of the rows in (0, 1].
COUNT_OR_SHARE = [Interval(Integral, 2, LARGEST_COUNT, closed="both"), Interval(RealNotInt, 0, 1, closed="right")]


def min_points(value, n):
    """An int count, or a float in (0, 1] taken as a share of the n rows (at least 2)."""
    if isinstance(value, float) and 0.0 < value <= 1.0:
        return max(2, int(round(value * n)))
    return check_count("min_samples", value)


class DBSCAN(ClusterMixin, BaseEstimator):
    """DBSCAN: clusters of rows connected through dense neighbourhoods.

    ``fit`` labels the rows by the module's ``dbscan`` (or
    ``parallel_dbscan``). The core rows are found when first asked for, by
    the index's ``radius_search`` over the clustered rows: a core row has at
    least ``min_samples`` rows, itself included, within ``eps``.

    Parameters
    ----------
    eps : float, default=0.5
        The neighbourhood radius (inclusive), above 0.
    min_samples : int, default=5
        The neighbourhood size of a core point, the point itself included.
    metric : str, default="euclidean"
        A distance of the module.
    algorithm : {"dbscan", "parallel_dbscan"}, default="dbscan"
        The sequential run, or the clustering spread over the pool. Both find
        the same core rows and the same clusters of core rows; a border row
        (not a core row, within ``eps`` of core rows of two clusters) joins
        one of them, and which one may differ between the two runs and from
        scikit-learn's: on standardised load_digits (eps=4.5, min_samples=5)
        "dbscan" gives scikit-learn's labels and "parallel_dbscan" gives 3 of
        the 1797 rows, all border rows, to another cluster.
    index : {"auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan"}, default="auto"
        The index searched. "auto": a kd-tree for the distances it takes
        (over one to three columns DBSCAN then works on a grid), a
        vantage-point tree for the other metrics, a linear scan otherwise.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row, -1 for noise.
    core_sample_indices_ : ndarray of shape (n_core_samples,), int64
        The core rows, in increasing order.
    components_ : ndarray of shape (n_core_samples, n_features)
        The core rows themselves.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.cluster.DBSCAN
    dovaruri._vornal.dbscan_f64 : the module's call (``parallel_dbscan_f64``;
        ``_f32`` for float32 rows).

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import DBSCAN
    >>> X = np.array([[0.0, 0.0], [0.0, 0.3], [0.3, 0.0], [5.0, 5.0], [5.0, 5.3], [5.3, 5.0], [9.0, 0.0]])
    >>> fitted = DBSCAN(eps=0.5, min_samples=3).fit(X)
    >>> fitted.labels_
    array([ 0,  0,  0,  1,  1,  1, -1])
    >>> fitted.core_sample_indices_
    array([0, 1, 2, 3, 4, 5])
    """

    _parameter_constraints = {
        "eps": [Interval(Real, 0.0, None, closed="neither")], "min_samples": [count(1)], "metric": [DISTANCE],
        "algorithm": [StrOptions(set(DBSCAN_RUNS))], "index": [StrOptions(set(INDEX_KINDS))]}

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
        self._validate_params()
        X = check_data(self, X)
        run = entry(DBSCAN_RUNS[self.algorithm], X)
        index = build_index(X, index_kind(self.index, self.metric), self.metric)
        self.labels_ = run(X, float(self.eps), self.min_samples, self.metric, index=index)
        # The core rows are found when first asked for (a search as long as
        # the clustering): what they need is kept as the fit saw it.
        self._fit_X, self._core_search, self._core = X, (float(self.eps), self.min_samples, self.metric,
                                                         index_kind(self.index, self.metric)), None
        return self

    @property
    def core_sample_indices_(self):
        check_is_fitted(self, "labels_")
        if self._core is None:
            self._core = self._core_rows(self._fit_X, *self._core_search)
        return self._core

    @property
    def components_(self):
        return self._fit_X[self.core_sample_indices_]

    def _core_rows(self, X, eps, min_samples, metric, kind, block=16384):
        """The rows with at least min_samples rows (themselves included)
        within eps. Only clustered rows can be core rows: the index's radius
        search counts their neighbourhoods, a block of rows at a time (so the
        lists held stay small)."""
        index = build_index(X, kind, metric)
        candidates = np.flatnonzero(self.labels_ >= 0)
        core = [np.empty(0, dtype=np.int64)]
        for start in range(0, len(candidates), block):
            rows = candidates[start:start + block]
            found = index.radius_search(X, X[rows], metric, eps, False)[0]
            counts = np.fromiter(map(len, found), dtype=np.int64, count=len(rows))
            core.append(rows[counts >= min_samples])
        return np.concatenate(core)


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
        The module's Xi extraction, or the DBSCAN labels at ``max_eps``.
        The module's Xi labels are not scikit-learn's: on standardised wine
        (min_samples=5) they are 6 clusters and no noise where scikit-learn's
        are 4 clusters and 154 noise rows, from the same ordering and
        reachability. For scikit-learn's labels, pass ``reachability_``,
        ``predecessor_`` and ``ordering_`` to
        ``sklearn.cluster.cluster_optics_xi``.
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
    dovaruri._vornal.optics_f64 : the module's call (``_f32`` for float32
        rows), with ``OpticsResultF64.extract_xi`` and ``labels``.

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import OPTICS
    >>> X = np.array([[0.0, 0.0], [0.0, 0.3], [0.3, 0.0], [5.0, 5.0], [5.0, 5.3], [5.3, 5.0], [9.0, 0.0]])
    >>> fitted = OPTICS(min_samples=3, max_eps=1.0, cluster_method="dbscan").fit(X)
    >>> fitted.labels_
    array([ 0,  0,  0,  1,  1,  1, -1])
    >>> fitted.ordering_
    array([0, 1, 2, 3, 4, 5, 6])
    """

    _parameter_constraints = {
        "min_samples": COUNT_OR_SHARE, "max_eps": [RADIUS], "metric": [DISTANCE],
        "cluster_method": [StrOptions({"xi", "dbscan"})], "eps": [RADIUS, None],
        "xi": [Interval(Real, 0, 1, closed="neither")], "min_cluster_size": COUNT_OR_SHARE + [None],
        "index": [StrOptions(set(INDEX_KINDS))]}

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
        self._validate_params()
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
    dovaruri._vornal.boruvka_searchers_hdbscan_f64 : the module's call (the
        other constructions, ``hdbscan_prim``, ``slink_hdbscan``; ``_f32``
        for float32 rows), with ``HdbscanHierarchyF64.extract_hdbscan``.

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import HDBSCAN
    >>> rng = np.random.default_rng(0)
    >>> X = np.vstack([rng.normal(0.0, 0.3, (20, 2)), rng.normal(5.0, 0.3, (20, 2))])
    >>> labels = HDBSCAN(min_cluster_size=5).fit(X).labels_
    >>> np.unique(labels[:20]).tolist(), np.unique(labels[20:]).tolist()
    ([0], [1])
    """

    _parameter_constraints = {
        "min_cluster_size": [Interval(Integral, 2, LARGEST_COUNT, closed="both")],
        "min_samples": [count(1), None], "metric": [DISTANCE], "algorithm": [StrOptions(set(HDBSCAN_ALGORITHMS))],
        "index": [StrOptions({"vp_tree", "cover_tree"})], "slack": [count(1)]}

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
        run = entry(HDBSCAN_RUNS[algorithm], X)
        if algorithm in ("prim", "slink"):
            return run(X, points, self.metric)
        tree = build_index(X, choose("index", self.index, ("vp_tree", "cover_tree")), self.metric)
        if algorithm in BUFFERED:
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
        self._validate_params()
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
