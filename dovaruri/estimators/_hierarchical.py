"""Agglomerative clustering as a scikit-learn estimator."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.utils.validation import validate_data

from sklearn.utils._param_validation import Interval, StrOptions

from dovaruri.estimators._base import (DISTANCE, FLOATS, NON_NEGATIVE, Names, build_index, check_count, check_data,
                                       choose, count, entry)

CLASSIC = ("single", "complete", "average", "weighted_average", "centroid", "median", "ward",
           "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
SET = ("single", "complete", "average", "ward", "minimum_sum_squares", "minimum_variance",
       "minimum_variance_increase", "minimax", "hausdorff", "medoid", "minimum_sum", "minimum_sum_increase")
GEOMETRIC = ("average", "centroid", "ward", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
MATRIX = ("agnes", "anderberg", "muellner", "nn_chain")
SET_MATRIX = ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain")
SEARCHES = ("boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
            "lazy_buffered_search")
# algorithm -> the module's function
RUNS = {"agnes": "agnes", "anderberg": "anderberg", "muellner": "muellner", "nn_chain": "nn_chain",
        "set_agnes": "set_agnes", "set_anderberg": "set_anderberg", "set_muellner": "set_muellner",
        "set_nn_chain": "set_nn_chain", "slink": "slink", "clink": "clink",
        "geometric_nn_chain": "geometric_nn_chain", "incremental_nn_chain": "incremental_nn_chain",
        "boruvka_searchers": "boruvka_searchers_single_link", "heap_of_searchers": "heap_of_searchers_single_link",
        "restarting_search": "restarting_search_single_link", "buffered_search": "buffered_search_single_link",
        "lazy_buffered_search": "lazy_buffered_search_single_link"}
# algorithm -> the linkages it builds
ALGORITHMS = {**{a: CLASSIC for a in MATRIX}, **{a: SET for a in SET_MATRIX},
              "slink": ("single",), "clink": ("complete",), "geometric_nn_chain": GEOMETRIC,
              "incremental_nn_chain": GEOMETRIC, **{a: ("single",) for a in SEARCHES}}
# The linkages whose merge heights are defined from euclidean distances
# (centroids, variances): over another distance they mean nothing.
EUCLIDEAN_LINKAGES = ("centroid", "median", "ward", "minimum_sum_squares", "minimum_variance",
                      "minimum_variance_increase")
EUCLIDEAN = ("euclidean", "l2")
# The data-row constructions that measure euclidean distances only or search a tree.
EUCLIDEAN_ONLY = ("geometric_nn_chain", "incremental_nn_chain")
TREES = ("vp_tree", "cover_tree")


def auto_algorithm(linkage):
    """SLINK for single linkage (O(n) memory), Muellner's generic algorithm
    for centroid and median (which can invert), the set algorithm for the
    set-only linkages, NN-chain otherwise."""
    if linkage == "single":
        return "slink"
    if linkage in ("centroid", "median"):
        return "muellner"
    return "nn_chain" if linkage in CLASSIC else "set_nn_chain"


class AgglomerativeClustering(ClusterMixin, BaseEstimator):
    """Agglomerative (hierarchical) clustering, cut into flat clusters.

    Parameters
    ----------
    n_clusters : int or None, default=2
        The number of clusters of the cut; None when ``distance_threshold``
        is given.
    metric : str, default="euclidean"
        A distance of the module, or "precomputed": ``fit`` then takes a square
        (n_samples, n_samples) matrix of which the part below the diagonal is
        read.
    linkage : str, default="ward"
        "single", "complete", "average", "weighted_average", "centroid",
        "median", "ward", "minimum_sum_squares", "minimum_variance",
        "minimum_variance_increase", and with the set algorithms also
        "minimax", "hausdorff", "medoid", "minimum_sum",
        "minimum_sum_increase".
    algorithm : str, default="auto"
        From the distance matrix: "agnes", "anderberg", "muellner",
        "nn_chain" and their set forms "set_agnes", ... "set_nn_chain". From
        the rows: "slink" (single), "clink" (complete), "geometric_nn_chain"
        and "incremental_nn_chain" (euclidean), and the search-based single
        link constructions "boruvka_searchers", "heap_of_searchers",
        "restarting_search", "buffered_search", "lazy_buffered_search".
        "auto": "slink" for single, "muellner" for centroid and median,
        "set_nn_chain" for the set-only linkages, else "nn_chain".
    distance_threshold : float or None, default=None
        Apply the merges strictly below this height instead of cutting into
        ``n_clusters`` clusters.
    index : {"vp_tree", "cover_tree"}, default="vp_tree"
        The tree the search-based and incremental constructions search.
    slack : int, default=32
        The candidates kept per point by the buffered constructions.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row, numbered in order of first appearance.
    n_clusters_ : int
        The number of clusters of the cut.
    linkage_matrix_ : ndarray of shape (n_samples - 1, 4)
        The merges as a SciPy linkage matrix (float64).
    children_ : ndarray of shape (n_samples - 1, 2), int64
        The two clusters each merge joins (ids below n_samples are rows).
    distances_ : ndarray of shape (n_samples - 1,)
        The height of each merge.
    n_leaves_ : int
        The number of rows.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    Notes
    -----
    Merges at equal heights are made in the order each algorithm finds them,
    so a row tied between two clusters may be labelled differently by another
    ``algorithm`` and by scikit-learn.

    See Also
    --------
    sklearn.cluster.AgglomerativeClustering, scipy.cluster.hierarchy.linkage
    dovaruri._vornal.nn_chain_f64 : the module's call (each ``algorithm`` is
        the function of that name, the searches ``*_single_link``; ``_f32``
        for float32 rows), with ``MergeHistoryF64.cut_by_number_of_clusters``
        and ``cut_by_height``.

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import AgglomerativeClustering
    >>> X = np.array([[0.0, 0.0], [0.0, 0.5], [4.0, 4.0], [4.0, 4.4], [9.0, 0.0]])
    >>> AgglomerativeClustering(n_clusters=3, linkage="average").fit(X).labels_
    array([0, 0, 1, 1, 2])
    """

    _parameter_constraints = {
        "n_clusters": [count(1), None], "metric": [Names(DISTANCE.options | {"precomputed"})],
        "linkage": [StrOptions(set(CLASSIC + SET))], "algorithm": [StrOptions({"auto"} | set(RUNS))],
        "distance_threshold": [NON_NEGATIVE, None], "index": [StrOptions(set(TREES))], "slack": [count(1)]}

    def __init__(self, n_clusters=2, *, metric="euclidean", linkage="ward", algorithm="auto",
                 distance_threshold=None, index="vp_tree", slack=32):
        self.n_clusters = n_clusters
        self.metric = metric
        self.linkage = linkage
        self.algorithm = algorithm
        self.distance_threshold = distance_threshold
        self.index = index
        self.slack = slack

    def _hierarchy(self, X, algorithm):
        """The module's merge history of X by `algorithm`."""
        run = entry(RUNS[algorithm], X)
        if algorithm in MATRIX + SET_MATRIX:
            return run(X, self.linkage, self.metric)
        if algorithm in ("slink", "clink"):
            return run(X, self.metric)
        if algorithm == "geometric_nn_chain":
            return run(X, self.linkage)
        tree = build_index(X, choose("index", self.index, TREES), self.metric)
        if algorithm == "incremental_nn_chain":
            return run(X, self.linkage, tree)
        if algorithm in ("buffered_search", "lazy_buffered_search"):
            return run(X, check_count("slack", self.slack), tree, self.metric)
        return run(X, tree, self.metric)

    def fit(self, X, y=None):
        """Build the hierarchy of X and cut it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples) with metric="precomputed"
        y : ignored

        Returns
        -------
        self : AgglomerativeClustering
        """
        self._validate_params()
        if (self.n_clusters is None) == (self.distance_threshold is None):
            raise ValueError("Exactly one of n_clusters and distance_threshold has to be set, and the other "
                             "needs to be None.")
        choose("linkage", self.linkage, tuple(dict.fromkeys(CLASSIC + SET)))
        algorithm = auto_algorithm(self.linkage) if self.algorithm == "auto" else choose(
            "algorithm", self.algorithm, tuple(ALGORITHMS))
        if self.linkage not in ALGORITHMS[algorithm]:
            raise ValueError(f"algorithm={algorithm!r} builds the linkages {', '.join(ALGORITHMS[algorithm])}, "
                             f"not {self.linkage!r}")
        if self.linkage in EUCLIDEAN_LINKAGES and self.metric.lower() not in EUCLIDEAN + ("precomputed",):
            raise ValueError(f"{self.metric} was provided as metric. {self.linkage} linkage can only work with "
                             "euclidean distances.")
        if self.metric == "precomputed":
            X = validate_data(self, X, dtype=FLOATS, ensure_min_samples=2)
            if X.shape[0] != X.shape[1] or not (
                    algorithm in MATRIX + SET_MATRIX or algorithm in ("slink", "clink")):
                raise ValueError(f"metric='precomputed' takes a square matrix and an algorithm over the distance "
                                 f"matrix, slink or clink; got shape {X.shape} and algorithm={algorithm!r}")
        else:
            X = check_data(self, X, ensure_min_samples=2)
            if algorithm in EUCLIDEAN_ONLY and self.metric != "euclidean":
                raise ValueError(f"algorithm={algorithm!r} measures euclidean distances only")
        n = X.shape[0]
        history = self._hierarchy(X, algorithm)
        if self.n_clusters is not None:
            self.labels_ = history.cut_by_number_of_clusters(check_count("n_clusters", self.n_clusters, high=n))
        else:
            self.labels_ = history.cut_by_height(float(self.distance_threshold))
        self.linkage_matrix_ = history.to_scipy_linkage().astype(np.float64, copy=False)
        self.children_ = np.column_stack([history.idx1(), history.idx2()])
        self.distances_ = history.distance()
        self.n_clusters_ = int(self.labels_.max()) + 1
        self.n_leaves_ = n
        return self

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = self.metric == "precomputed"
        return tags
