"""K-medoids as a scikit-learn estimator."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

from dovaruri import _vornal
from sklearn.utils._param_validation import StrOptions

from dovaruri.estimators._base import DISTANCE, FLOATS, Names, check_count, check_data, choose, count, entry, seeds

# method name -> (module function, reads a square matrix, takes integer dissimilarities)
METHODS = {
    "fasterpam": ("_fasterpam", False, True),
    "rand_fasterpam": ("_rand_fasterpam", False, True),
    "par_fasterpam": ("_par_fasterpam", False, True),
    "fastpam1": ("_fastpam1", False, True),
    "pam": ("_pam_swap", False, True),
    "alternating": ("_alternating", True, True),
    "fastmsc": ("_fastmsc", False, False),
    "fastermsc": ("_fastermsc", False, False),
    "pamsil": ("_pamsil_swap", False, False),
    "pammedsil": ("_pammedsil_swap", False, False),
}
INITS = ("random", "first", "build")
SUFFIXES = {np.dtype(np.float64): "f64", np.dtype(np.float32): "f32", np.dtype(np.int64): "i64",
            np.dtype(np.int32): "i32"}


def lower_triangle(square):
    """The condensed vector the k-medoids searches read: the pairs (i, j),
    j < i, row by row (not SciPy's pdist order)."""
    return square[np.tril_indices(len(square), -1)]


class KMedoids(ClusterMixin, BaseEstimator):
    """K-medoids clustering: k rows as centres, from dissimilarities alone.

    Parameters
    ----------
    n_clusters : int, default=8
        The number of medoids.
    metric : str, default="euclidean"
        A distance of the module ("euclidean", "manhattan", "cosine", ...),
        or "precomputed": ``fit`` then takes a square (n_samples, n_samples)
        matrix of dissimilarities, of which the part below the diagonal is
        read; integer matrices (int32, int64) are kept as integers for the
        methods that take them.
    method : str, default="fasterpam"
        "fasterpam", "rand_fasterpam", "par_fasterpam", "fastpam1", "pam"
        (PAM's swap phase), "alternating" (Voronoi iteration), "fastmsc",
        "fastermsc" (maximise the medoid silhouette), "pamsil" (the
        silhouette) or "pammedsil" (the medoid silhouette by plain swaps).
    init : {"random", "first", "build"} or array-like of shape (n_clusters,), default="random"
        The starting medoids: random distinct rows, the first rows, PAM's
        BUILD, or the given row indices.
    max_iter : int, default=300
        The largest number of passes (steps for "alternating").
    random_state : int, RandomState instance or None, default=None
        Draws the random start and the seed of the randomised methods.
    verbose : int, default=0
        Above 0, ``fit`` prints its start (the starting medoids) with the
        passes made and the loss reached (the search is one call of the
        module, so there is no line per pass).

    Attributes
    ----------
    medoid_indices_ : ndarray of shape (n_clusters,), int64
        The rows chosen as medoids.
    cluster_centers_ : ndarray of shape (n_clusters, n_features) or None
        The medoid rows (None with ``metric="precomputed"``).
    labels_ : ndarray of shape (n_samples,), int64
        The position of each row's medoid in ``medoid_indices_``.
    loss_ : float or int
        The sum of the rows' dissimilarities to their medoids; for the
        silhouette methods the (medoid) silhouette reached (larger is better).
    n_iter_ : int
        The passes made.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn_extra.cluster.KMedoids, kmedoids.KMedoids : other k-medoids estimators.
    dovaruri._vornal._fasterpam_f64 : the module's call (the ``METHODS``
        table names each method's function; ``_f32``, ``_i32``, ``_i64`` for
        the other types), over ``_compute_pairwise_distances_condensed``.

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import KMedoids
    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [0.2, 0.4], [5.0, 5.0], [5.0, 6.0], [5.2, 5.4]])
    >>> fitted = KMedoids(n_clusters=2, init="build").fit(X)
    >>> fitted.medoid_indices_, fitted.labels_
    (array([5, 2]), array([1, 1, 1, 0, 0, 0]))
    """

    # max_iter=0 keeps the start: a BUILD start can be the answer (as
    # scikit-learn-extra's KMedoids allows).
    _parameter_constraints = {
        "n_clusters": [count(1)], "metric": [Names(DISTANCE.options | {"precomputed"})],
        "method": [StrOptions(set(METHODS))], "init": [StrOptions(set(INITS)), "array-like"],
        "max_iter": [count(0)], "random_state": ["random_state"], "verbose": ["verbose"]}

    def __init__(self, n_clusters=8, *, metric="euclidean", method="fasterpam", init="random", max_iter=300,
                 random_state=None, verbose=0):
        self.n_clusters = n_clusters
        self.metric = metric
        self.method = method
        self.init = init
        self.max_iter = max_iter
        self.random_state = random_state
        self.verbose = verbose

    def _dissimilarities(self, X, integers, square_input):
        """The checked X, its dissimilarities (a square matrix when the method
        or the BUILD start reads one, else the lower-triangle vector) and the
        suffix of the entries that read them."""
        if self.metric == "precomputed":
            X = validate_data(self, X, dtype=FLOATS + [np.int64, np.int32] if integers else FLOATS)
            if X.shape[0] != X.shape[1]:
                raise ValueError(f"a precomputed dissimilarity matrix must be square, got shape {X.shape}")
            return X, X, SUFFIXES[X.dtype]
        X = check_data(self, X)
        square = square_input or (isinstance(self.init, str) and self.init == "build")
        name = "_compute_pairwise_distances" if square else "_compute_pairwise_distances_condensed"
        return X, entry(name, X)(X, self.metric), SUFFIXES[X.dtype]

    def _start(self, dist, n, suffix, k):
        if isinstance(self.init, str):
            init = choose("init", self.init, INITS)
            if init == "first":
                return np.arange(k, dtype=np.uint64)
            if init == "build":
                return getattr(_vornal, f"_pam_build_{suffix}")(dist, k)[2]
            return check_random_state(self.random_state).choice(n, k, replace=False).astype(np.uint64)
        meds = check_array(self.init, ensure_2d=False, dtype=np.int64).ravel()
        if len(meds) != k or len(np.unique(meds)) != k or meds.min() < 0 or meds.max() >= n:
            raise ValueError(f"init must hold {k} distinct row indices below {n}, got {self.init!r}")
        return meds.astype(np.uint64)

    def fit(self, X, y=None):
        """Choose the medoids of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples) with metric="precomputed"
            The rows, or their dissimilarities.
        y : ignored

        Returns
        -------
        self : KMedoids
        """
        self._validate_params()
        name, square_input, integers = METHODS[choose("method", self.method, tuple(METHODS))]
        X, dist, suffix = self._dissimilarities(X, integers, square_input)
        n = X.shape[0]
        k = check_count("n_clusters", self.n_clusters)
        if n < k:
            raise ValueError(f"n_samples={n} should be >= n_clusters={k}.")
        meds = self._start(dist, n, suffix, k)
        if dist.ndim == 2 and not square_input:
            dist = lower_triangle(dist)
        run = getattr(_vornal, f"{name}_{suffix}")
        max_iter = check_count("max_iter", self.max_iter, low=0)
        if name == "_rand_fasterpam":
            result = run(dist, meds, max_iter, seeds(self.random_state, 1)[0])
        elif name == "_par_fasterpam":
            result = run(dist, meds, max_iter, seeds(self.random_state, 1)[0], 0)
        else:
            result = run(dist, meds, max_iter)
        self.loss_, labels, medoids, self.n_iter_ = result[:4]
        if self.verbose:
            print(f"Start 1 of 1 (medoids {meds.tolist()}): {self.n_iter_} passes, loss {self.loss_}.")
        self.labels_ = labels.astype(np.int64)
        self.medoid_indices_ = medoids.astype(np.int64)
        self.cluster_centers_ = None if self.metric == "precomputed" else X[self.medoid_indices_]
        return self

    def predict(self, X):
        """The nearest medoid of each row of X.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features), or (n_queries, n_samples) with metric="precomputed"
            New rows, or their dissimilarities to the fitted rows.

        Returns
        -------
        labels : ndarray of shape (n_queries,), int64
        """
        check_is_fitted(self)
        if self.metric == "precomputed":
            X = validate_data(self, X, reset=False, dtype=None)
            return np.asarray(X[:, self.medoid_indices_]).argmin(axis=1).astype(np.int64)
        X = check_data(self, X, reset=False).astype(self.cluster_centers_.dtype, copy=False)
        centres = self.cluster_centers_
        scan = entry("build_linear_scan", centres)(centres, self.metric)
        return scan.knn(centres, X, self.metric, 1, False)[0][:, 0]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = self.metric == "precomputed"
        return tags
