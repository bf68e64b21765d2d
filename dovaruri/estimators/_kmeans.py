"""K-means and spherical k-means as scikit-learn estimators."""

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.utils.validation import check_array, check_is_fitted

from dovaruri import _vornal
from sklearn.utils._param_validation import StrOptions

from dovaruri.estimators._base import NON_NEGATIVE, check_count, check_data, choose, count, entry, seeds

KMEANS_ALGORITHMS = ("lloyd", "lloyd_naive", "lloyd_blas", "macqueen", "hartigan_wong", "hartigan_wong_quick",
                     "elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot")
# algorithm -> the module's spherical functions for dense rows and for CSR rows
SPHERICAL_RUNS = {"lloyd": ("spherical_lloyd", "spherical_lloyd_sparse"),
                  "elkan": ("spherical_elkan", "spherical_elkan_sparse"),
                  "simp_elkan": ("spherical_simp_elkan", "spherical_simp_elkan_sparse"),
                  "hamerly": ("spherical_hamerly", "spherical_hamerly_sparse"),
                  "simp_hamerly": ("spherical_simp_hamerly", "spherical_simp_hamerly_sparse")}
SPHERICAL_ALGORITHMS = tuple(SPHERICAL_RUNS)
# scikit-learn's init names and the module's own.
INITS = {"k-means++": "kmeans++", "kmeans++": "kmeans++", "random": "random", "first": "first",
         "kgeometric++": "kgeometric++"}


def kmeans_constraints(algorithms):
    """The parameter constraints of a k-means estimator with these algorithms."""
    return {"n_clusters": [count(1)], "init": [StrOptions(set(INITS)), "array-like"],
            "n_init": [StrOptions({"auto"}), count(1)], "max_iter": [count(1)], "tol": [NON_NEGATIVE],
            "algorithm": [StrOptions(set(algorithms))], "random_state": ["random_state"], "verbose": ["verbose"]}


def auto_seeded_starts(k):
    """Starts of a seeding that spreads the centres when n_init="auto": one
    start of k-means++ reaches the best optimum of standardised blobs in
    45-75% of seeds; 3 + floor(log2(k)) starts (the least inertia kept) in
    as many seeds as scikit-learn's greedy k-means++ (k = 4, 5, 8), and
    they still cost less than its one."""
    return 3 + int(k).bit_length() - 1


def report_start(verbose, start, count, seed, text):
    """The line a fit prints for each start when `verbose` is set."""
    if verbose:
        print(f"Start {start + 1} of {count} (seed {seed}): {text}")


def report_kept(verbose, count, kept, text):
    """The line a fit of several starts prints for the start it keeps."""
    if verbose and count > 1:
        print(f"Kept start {kept + 1}: {text}")


class _BaseKMeans(ClusterMixin, BaseEstimator):
    """Runs the starts of a KMeansParams algorithm and keeps the best one."""

    # Whether n_init="auto" runs several starts of a spreading seeding.
    _seeded_starts = False

    def _starts(self, X):
        """The module's init value and the number of starts."""
        k = check_count("n_clusters", self.n_clusters)
        if X.shape[0] < k:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={k}.")
        if not (isinstance(self.n_init, str) and self.n_init == "auto"):
            check_count("n_init", self.n_init)
        if isinstance(self.init, str):
            init = INITS[choose("init", self.init, tuple(INITS))]
            if not isinstance(self.n_init, str):
                return init, self.n_init
            if init in ("random", "first"):
                return init, 10 if init == "random" else 1
            return init, auto_seeded_starts(k) if self._seeded_starts else 1
        init = check_array(self.init, dtype=X.dtype, copy=True, ensure_2d=False)
        if init.shape != (k, X.shape[1]):
            raise ValueError(f"The shape of the initial centers (init) {init.shape} does not match the number of "
                             f"clusters {k} and features {X.shape[1]}.")
        return init, 1

    def _run(self, X, name, objective):
        """The best of the starts of the module's `name` over X; `objective(X,
        centres, labels)` gives the inertia the bound-based forms do not."""
        init, n_init = self._starts(X)
        run = entry(name, X)
        max_iter, tol = check_count("max_iter", self.max_iter, low=0), float(self.tol)
        best, kept = None, 0
        for start, seed in enumerate(seeds(self.random_state, n_init)):
            params = _vornal.KMeansParams(self.n_clusters, max_iter, tol, seed, init)
            centres, labels, n_iter, inertia, _ = run(X, params)
            if inertia is None:
                inertia = objective(X, centres, labels)
            report_start(self.verbose, start, n_init, seed, f"{n_iter} iterations, inertia {inertia}.")
            if best is None or inertia < best[3]:
                best, kept = (centres, labels, n_iter, inertia), start
        report_kept(self.verbose, n_init, kept, f"inertia {best[3]}.")
        self.cluster_centers_, self.labels_, self.n_iter_, self.inertia_ = best
        return self


class KMeans(TransformerMixin, _BaseKMeans):
    """K-means clustering under the squared euclidean distance.

    Every k-means algorithm of the module, chosen by name; several starts keep
    the one of least inertia.

    Parameters
    ----------
    n_clusters : int, default=8
        The number of clusters.
    init : {"k-means++", "random", "first", "kgeometric++"} or array of shape (n_clusters, n_features), \
default="k-means++"
        How the centres start: k-means++ seeding, random distinct rows, the
        first rows, k-geometric++ seeding, or the given centres.
    n_init : "auto" or int, default="auto"
        The number of starts, each from its own seed; the one of least
        inertia is kept. "auto": 3 + floor(log2(n_clusters)) for the
        seedings "k-means++" and "kgeometric++", 10 for ``init="random"``, 1
        for "first" and given centres. The module's k-means++ draws one
        candidate per centre where scikit-learn's greedy k-means++ keeps the
        best of 2 + log(k); these starts reach the best optimum of
        standardised blobs in as many seeds as scikit-learn's one greedy
        start, and cost less than it.
    max_iter : int, default=300
        The iteration limit of each start.
    tol : float, default=1e-4
        A start stops when the centres moved by at most ``tol`` times their
        norm; 0 runs until no point moves.
    algorithm : str, default="lloyd"
        "lloyd", "lloyd_naive", "lloyd_blas", "macqueen", "hartigan_wong",
        "hartigan_wong_quick", "elkan", "simp_elkan", "hamerly",
        "simp_hamerly", "exponion" or "shallot". The bound-based ones give
        Lloyd's clustering from the same start, barring exact ties.
    random_state : int, RandomState instance or None, default=None
        Draws the seed of each start.
    verbose : int, default=0
        Above 0, ``fit`` prints each start's seed, iterations and objective,
        and which start it keeps (each start is one call of the module, so
        there is no line per iteration).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        The centres, of the data's precision.
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row.
    inertia_ : float
        The sum of the squared distances of the rows to their centres.
    n_iter_ : int
        The iterations of the kept start.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.cluster.KMeans : scikit-learn's k-means.
    dovaruri._vornal.lloyd_f64 : the module's call (each ``algorithm`` is the
        function of that name; ``_f32`` for float32 rows).

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import KMeans
    >>> X = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0]])
    >>> KMeans(n_clusters=2, init="first", algorithm="hamerly").fit(X).predict([[4.9, 5.2]])
    array([1])
    """

    _parameter_constraints = kmeans_constraints(KMEANS_ALGORITHMS)
    _seeded_starts = True

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300, tol=1e-4, algorithm="lloyd",
                 random_state=None, verbose=0):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.algorithm = algorithm
        self.random_state = random_state
        self.verbose = verbose

    def fit(self, X, y=None):
        """Cluster the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows; float32 stays float32, other types become float64.
        y : ignored

        Returns
        -------
        self : KMeans
        """
        self._validate_params()
        X = check_data(self, X)
        choose("algorithm", self.algorithm, KMEANS_ALGORITHMS)
        return self._run(X, self.algorithm, _inertia)

    def _nearest(self, X, k):
        """The k nearest centres of each row of X and their distances, by a
        kd-tree over the centres."""
        check_is_fitted(self)
        X = check_data(self, X, reset=False).astype(self.cluster_centers_.dtype, copy=False)
        tree = entry("build_kd_tree", self.cluster_centers_)(self.cluster_centers_)
        return tree.knn(self.cluster_centers_, X, "euclidean", k, False)

    def predict(self, X):
        """The nearest centre of each row of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
        """
        return self._nearest(X, 1)[0][:, 0]

    def transform(self, X):
        """The euclidean distances of the rows of X to every centre.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        distances : ndarray of shape (n_samples, n_clusters)
        """
        order, distances = self._nearest(X, len(self.cluster_centers_))
        out = np.empty_like(distances)
        np.put_along_axis(out, order, distances, axis=1)
        return out

    def score(self, X, y=None):
        """Minus the sum of the squared distances of the rows of X to their nearest centres.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        score : float
        """
        distances = self._nearest(X, 1)[1][:, 0].astype(np.float64)
        return -float(np.dot(distances, distances))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = ["float64", "float32"]
        return tags


def _inertia(X, centres, labels, step=8192):
    """The sum of the squared distances of the rows to their centres, in
    blocks of rows that stay in the cache (a third of the time of one pass
    over whole-array temporaries)."""
    block = np.empty((min(step, len(X)), X.shape[1]), dtype=X.dtype)
    total = 0.0
    for start in range(0, len(X), step):
        diff = block[:min(step, len(X) - start)]
        np.take(centres, labels[start:start + step], axis=0, out=diff)
        np.subtract(X[start:start + step], diff, out=diff)
        total += float(np.einsum("ij,ij->", diff, diff, dtype=np.float64))
    return total


def _negative_similarity(X, centres, labels):
    similarities = np.asarray(X @ centres.T)
    return -float(similarities[np.arange(X.shape[0]), labels].sum(dtype=np.float64))


class SphericalKMeans(_BaseKMeans):
    """Spherical k-means: clustering by cosine similarity to unit-length centres.

    Rows are not normalised: a row's length weights it in the centre sums
    (normalise the rows first for plain cosine clustering). Dense arrays and
    SciPy CSR matrices are both taken.

    Parameters
    ----------
    n_clusters : int, default=8
        The number of clusters.
    init : {"k-means++", "random", "first", "kgeometric++"} or array of shape (n_clusters, n_features), \
default="k-means++"
        How the centres start.
    n_init : "auto" or int, default="auto"
        The number of starts; the one of largest total similarity is kept.
        "auto": 10 for ``init="random"``, else 1.
    max_iter : int, default=300
        The iteration limit of each start.
    tol : float, default=1e-4
        The bound on the relative centre shift that ends a start.
    algorithm : {"lloyd", "elkan", "simp_elkan", "hamerly", "simp_hamerly"}, default="lloyd"
        The module's algorithm; the bound-based ones give Lloyd's clustering
        from the same start.
    random_state : int, RandomState instance or None, default=None
        Draws the seed of each start.
    verbose : int, default=0
        Above 0, ``fit`` prints each start's seed, iterations and objective,
        and which start it keeps (each start is one call of the module, so
        there is no line per iteration).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        The unit-length centres.
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of each row.
    inertia_ : float
        Minus the sum of the rows' similarities to their centres.
    n_iter_ : int
        The iterations of the kept start.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    KMeans : k-means under the euclidean distance.
    dovaruri._vornal.spherical_lloyd_f64 : the module's call (each
        ``algorithm`` is ``spherical_<algorithm>``, ``_sparse`` for CSR rows;
        ``_f32`` for float32 rows).

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import SphericalKMeans
    >>> X = np.array([[1.0, 0.1], [0.1, 1.0], [2.0, 0.1], [0.1, 3.0]])
    >>> SphericalKMeans(n_clusters=2, init="first").fit(X).predict([[5.0, 0.5], [0.2, 0.9]])
    array([0, 1])
    """

    _parameter_constraints = kmeans_constraints(SPHERICAL_ALGORITHMS)

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300, tol=1e-4, algorithm="lloyd",
                 random_state=None, verbose=0):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.algorithm = algorithm
        self.random_state = random_state
        self.verbose = verbose

    def fit(self, X, y=None):
        """Cluster the rows of X.

        Parameters
        ----------
        X : array-like or CSR matrix of shape (n_samples, n_features)
            The rows; float32 stays float32, other types become float64.
        y : ignored

        Returns
        -------
        self : SphericalKMeans
        """
        self._validate_params()
        X = check_data(self, X, accept_sparse="csr")
        dense, sparse = SPHERICAL_RUNS[self.algorithm]
        return self._run(X, sparse if sp.issparse(X) else dense, _negative_similarity)

    def predict(self, X):
        """The centre of largest similarity for each row of X.

        Parameters
        ----------
        X : array-like or CSR matrix of shape (n_samples, n_features)

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
        """
        check_is_fitted(self)
        X = check_data(self, X, reset=False, accept_sparse="csr")
        return np.asarray(X @ self.cluster_centers_.T).argmax(axis=1).astype(np.int64)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags
