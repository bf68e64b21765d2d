"""Neighbour search as a scikit-learn estimator over the module's indexes."""

from numbers import Real

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

from dovaruri.estimators._base import (DISTANCE, IndexHolder, build_index, check_count, check_data,
                                       count, index_kind)

ALGORITHMS = {"auto": "auto", "kd_tree": "kd_tree", "vp_tree": "vp_tree", "cover_tree": "cover_tree",
              "brute": "linear_scan", "linear_scan": "linear_scan"}


MODES = ("connectivity", "distance")


def _objects(arrays):
    out = np.empty(len(arrays), dtype=object)
    out[:] = arrays
    return out


class NearestNeighbors(IndexHolder, BaseEstimator):
    """Unsupervised neighbour search over an index of the module.

    Parameters
    ----------
    n_neighbors : int, default=5
        The neighbours ``kneighbors`` returns by default.
    radius : float, default=1.0
        The radius ``radius_neighbors`` uses by default.
    algorithm : {"auto", "kd_tree", "vp_tree", "cover_tree", "brute", "linear_scan"}, default="auto"
        The index kind ("brute" is the linear scan). "auto": a kd-tree for
        the distances it takes, a vantage-point tree for the other metrics, a
        linear scan otherwise.
    metric : str, default="euclidean"
        A distance of the module.

    Attributes
    ----------
    n_samples_fit_ : int
        The number of rows searched.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    Notes
    -----
    A fitted estimator pickles with its rows; the index is built again when
    it is unpickled.

    See Also
    --------
    sklearn.neighbors.NearestNeighbors
    dovaruri._vornal.build_kd_tree_f64 : the module's index builds (also
        ``build_vp_tree``, ``build_cover_tree``, ``build_linear_scan``) and
        ``SearchIndex.knn`` and ``radius_search``, which every method calls.

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import NearestNeighbors
    >>> X = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 4.0], [3.0, 4.0]])
    >>> search = NearestNeighbors(n_neighbors=1).fit(X)
    >>> search.kneighbors([[3.0, 1.0]])
    (array([[1.]]), array([[1]]))
    >>> search.kneighbors_graph(mode="distance").toarray()
    array([[0., 3., 0., 0.],
           [3., 0., 0., 0.],
           [0., 0., 0., 3.],
           [0., 0., 3., 0.]])
    """

    _parameter_constraints = {"n_neighbors": [count(1)], "radius": [Interval(Real, 0, None, closed="both")],
                              "algorithm": [StrOptions(set(ALGORITHMS))], "metric": [DISTANCE]}

    def __init__(self, *, n_neighbors=5, radius=1.0, algorithm="auto", metric="euclidean"):
        self.n_neighbors = n_neighbors
        self.radius = radius
        self.algorithm = algorithm
        self.metric = metric

    def _make_index(self, X):
        kind = index_kind(ALGORITHMS[self.algorithm], self.metric)
        # The linear scan measures with the query's distance only when it has a cache.
        return build_index(X, kind, self.metric, precompute=1)

    def fit(self, X, y=None):
        """Build the index over the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : NearestNeighbors
        """
        self._validate_params()
        X = check_data(self, X)
        self._index = self._make_index(X)
        self._fit_X = X
        self.n_samples_fit_ = X.shape[0]
        return self

    def _queries(self, X):
        """The query rows in the index's precision, and whether they are the fitted rows themselves."""
        check_is_fitted(self)
        if X is None:
            return self._fit_X, True
        return check_data(self, X, reset=False).astype(self._fit_X.dtype, copy=False), False

    def kneighbors(self, X=None, n_neighbors=None, return_distance=True):
        """The nearest fitted rows of each query row.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features) or None, default=None
            The queries; None queries every fitted row, leaving each out of its own answer.
        n_neighbors : int or None, default=None
            None takes the estimator's ``n_neighbors``.
        return_distance : bool, default=True
            Also return the distances.

        Returns
        -------
        distances : ndarray of shape (n_queries, n_neighbors)
            Each row sorted by distance, then by index.
        indices : ndarray of shape (n_queries, n_neighbors), int64
        """
        query, own = self._queries(X)
        k = check_count("n_neighbors", self.n_neighbors if n_neighbors is None else n_neighbors)
        available = self.n_samples_fit_ - own
        if k > available:
            raise ValueError(f"Expected n_neighbors <= n_samples_fit, but n_neighbors = {k}, "
                             f"n_samples_fit = {self.n_samples_fit_}, n_samples = {len(query)}")
        indices, distances = self._index.knn(self._fit_X, query, self.metric, k, own)
        return (distances, indices) if return_distance else indices

    def radius_neighbors(self, X=None, radius=None, return_distance=True, sort_results=False):
        """The fitted rows within a radius of each query row.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features) or None, default=None
            The queries; None queries every fitted row, leaving each out of its own answer.
        radius : float or None, default=None
            The radius (inclusive); None takes the estimator's ``radius``.
        return_distance : bool, default=True
            Also return the distances.
        sort_results : bool, default=False
            Sort each answer by distance.

        Returns
        -------
        distances : ndarray of shape (n_queries,) of arrays
        indices : ndarray of shape (n_queries,) of int64 arrays
        """
        query, own = self._queries(X)
        r = float(self.radius if radius is None else radius)
        indices, distances = self._index.radius_search(self._fit_X, query, self.metric, r, own)
        if sort_results:
            orders = [np.argsort(d, kind="stable") for d in distances]
            indices = [i[o] for i, o in zip(indices, orders)]
            distances = [d[o] for d, o in zip(distances, orders)]
        return (_objects(distances), _objects(indices)) if return_distance else _objects(indices)

    def kneighbors_graph(self, X=None, n_neighbors=None, mode="connectivity"):
        """The nearest fitted rows of each query row as a sparse graph.

        Parameters
        ----------
        X, n_neighbors
            As for ``kneighbors`` (None: every fitted row, each left out of its own answer).
        mode : {"connectivity", "distance"}, default="connectivity"
            Ones for the neighbours, or their distances.

        Returns
        -------
        graph : CSR matrix of shape (n_queries, n_samples_fit_)
            Row i holds the neighbours of query i (``kneighbors``'s answer).
        """
        _check_mode(mode)
        distances, indices = self.kneighbors(X, n_neighbors)
        return _graph(mode, [distances.ravel()], indices.ravel(), np.full(len(indices), indices.shape[1]),
                      self.n_samples_fit_)

    def radius_neighbors_graph(self, X=None, radius=None, mode="connectivity", sort_results=False):
        """The fitted rows within a radius of each query row as a sparse graph.

        Parameters
        ----------
        X, radius, sort_results
            As for ``radius_neighbors`` (None: every fitted row, each left out
            of its own answer; sorted: each row's entries by distance).
        mode : {"connectivity", "distance"}, default="connectivity"
            As for ``kneighbors_graph``.

        Returns
        -------
        graph : CSR matrix of shape (n_queries, n_samples_fit_)
            Row i holds the neighbours of query i (``radius_neighbors``'s answer).
        """
        _check_mode(mode)
        distances, indices = self.radius_neighbors(X, radius, sort_results=sort_results)
        counts = np.fromiter(map(len, indices), dtype=np.int64, count=len(indices))
        flat = np.concatenate(list(indices)) if len(indices) else np.empty(0, dtype=np.int64)
        return _graph(mode, list(distances), flat, counts, self.n_samples_fit_)


def _check_mode(mode):
    if mode not in MODES:
        raise ValueError(f'Unsupported mode, must be one of "connectivity", or "distance" but got "{mode}" instead')


def _graph(mode, distances, columns, counts, n_columns):
    """A CSR matrix with counts[i] entries in row i, at `columns`: ones, or
    the distances."""
    indptr = np.concatenate([[0], np.cumsum(counts)])
    if mode == "connectivity":
        data = np.ones(len(columns))
    else:
        data = np.concatenate(distances) if distances else np.empty(0)
    return sp.csr_matrix((data, columns, indptr), shape=(len(counts), n_columns))
