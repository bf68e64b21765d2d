"""Neighbour search as a scikit-learn estimator over the module's indexes."""

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from dovaruri.estimators._base import IndexHolder, build_index, check_count, check_data, index_kind

ALGORITHMS = {"auto": "auto", "kd_tree": "kd_tree", "vp_tree": "vp_tree", "cover_tree": "cover_tree",
              "brute": "linear_scan", "linear_scan": "linear_scan"}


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
    """

    def __init__(self, *, n_neighbors=5, radius=1.0, algorithm="auto", metric="euclidean"):
        self.n_neighbors = n_neighbors
        self.radius = radius
        self.algorithm = algorithm
        self.metric = metric

    def _make_index(self, X):
        if self.algorithm not in ALGORITHMS:
            raise ValueError(f"algorithm={self.algorithm!r} is not supported; expected one of "
                             f"{', '.join(map(repr, ALGORITHMS))}")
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
