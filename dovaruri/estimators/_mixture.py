"""Gaussian mixtures by EM as a scikit-learn estimator. The module fits and
labels the rows it is given and has no call that scores new points, so there
is no `predict`: `fit_predict` and `labels_` give the rows' components."""

import numpy as np
from sklearn.base import BaseEstimator

from numbers import Real

from sklearn.utils._param_validation import Interval, StrOptions

from dovaruri.estimators._base import NON_NEGATIVE, check_count, check_data, choose, count, entry, seeds

COVARIANCES = {"full": "multivariate_em", "diag": "diagonal_em", "spherical": "spherical_em"}
VARIANTS = {"default": "", "textbook": "textbook", "two_pass": "two_pass"}


class GaussianMixture(BaseEstimator):
    """A Gaussian mixture fitted by expectation-maximisation from random rows as initial means.

    Parameters
    ----------
    n_components : int, default=1
        The number of components.
    covariance_type : {"full", "diag", "spherical"}, default="full"
        A full covariance matrix, a diagonal one, or one variance per component.
    tol : float, default=1e-3
        A start stops when the mean log-likelihood changes by at most ``tol``.
    min_iter : int, default=1
        The least number of EM iterations.
    max_iter : int, default=100
        The most EM iterations, at least 1.
    n_init : int, default=1
        The number of starts, each from its own seed; the one of largest log-likelihood is kept.
    hard : bool, default=False
        Hard assignments in the M-step.
    prior : float, default=0.0
        Above 0, blends the estimates with a prior of that strength (MAP).
    noise_ratio : float, default=0.0
        Above 0, adds a uniform noise component aiming at this share of the rows.
    min_log_likelihood : float, default=-1e300
        The floor of each log-density.
    variant : {"default", "textbook", "two_pass"}, default="default"
        How the covariances are computed.
    random_state : int, RandomState instance or None, default=None
        Draws the seed of each start.

    Attributes
    ----------
    weights_ : ndarray of shape (n_components,)
        The components' weights.
    means_ : ndarray of shape (n_components, n_features)
        The components' means.
    covariances_ : ndarray
        (n_components, n_features, n_features) for "full", (n_components,
        n_features) for "diag", (n_components,) for "spherical".
    labels_ : ndarray of shape (n_samples,), int64
        Each row's most responsible component; -1 for a row given to the noise component.
    log_likelihood_ : float
        The mean log-likelihood of the last E-step of the kept start.
    n_iter_ : int
        The iterations of the kept start.
    n_features_in_ : int
        The number of columns seen by ``fit``.

    See Also
    --------
    sklearn.mixture.GaussianMixture
    dovaruri._vornal.multivariate_em_f64 : the module's call
        (``diagonal_em``, ``spherical_em``; ``_f32`` for float32 rows).

    Examples
    --------
    >>> import numpy as np
    >>> from dovaruri.estimators import GaussianMixture
    >>> rng = np.random.default_rng(0)
    >>> X = np.vstack([rng.normal(0.0, 0.5, (30, 2)), rng.normal(6.0, 0.5, (30, 2))])
    >>> labels = GaussianMixture(2, random_state=0).fit(X).labels_
    >>> len(set(labels[:30])), len(set(labels[30:])), bool(labels[0] != labels[30])
    (1, 1, True)
    """

    _parameter_constraints = {
        "n_components": [count(1)], "covariance_type": [StrOptions(set(COVARIANCES))], "tol": [NON_NEGATIVE],
        "min_iter": [count(0)], "max_iter": [count(1)], "n_init": [count(1)], "hard": ["boolean"],
        "prior": [NON_NEGATIVE], "noise_ratio": [Interval(Real, 0, 1, closed="left")],
        "min_log_likelihood": [Interval(Real, None, None, closed="neither")],
        "variant": [StrOptions(set(VARIANTS))], "random_state": ["random_state"]}

    def __init__(self, n_components=1, *, covariance_type="full", tol=1e-3, min_iter=1, max_iter=100, n_init=1,
                 hard=False, prior=0.0, noise_ratio=0.0, min_log_likelihood=-1e300, variant="default",
                 random_state=None):
        self.n_components = n_components
        self.covariance_type = covariance_type
        self.tol = tol
        self.min_iter = min_iter
        self.max_iter = max_iter
        self.n_init = n_init
        self.hard = hard
        self.prior = prior
        self.noise_ratio = noise_ratio
        self.min_log_likelihood = min_log_likelihood
        self.variant = variant
        self.random_state = random_state

    def fit(self, X, y=None):
        """Fit the mixture to the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : GaussianMixture
        """
        self._validate_params()
        X = check_data(self, X)
        run = entry(COVARIANCES[choose("covariance_type", self.covariance_type, tuple(COVARIANCES))], X)
        variant = VARIANTS[choose("variant", self.variant, tuple(VARIANTS))]
        k = check_count("n_components", self.n_components)
        if X.shape[0] < k:
            raise ValueError(f"Expected n_samples >= n_components but got n_components = {k}, "
                             f"n_samples = {X.shape[0]}")
        args = (k, float(self.tol), check_count("min_iter", self.min_iter, low=0),
                check_count("max_iter", self.max_iter, low=0), bool(self.hard), float(self.prior), False,
                float(self.min_log_likelihood), float(self.noise_ratio), variant)
        best = None
        for seed in seeds(self.random_state, check_count("n_init", self.n_init)):
            result = run(X, *args, seed)
            if best is None or result[6] > best[6]:
                best = result
        weights, means, spread, labels, _, self.n_iter_, self.log_likelihood_ = best
        self.weights_ = weights
        self.means_ = np.array(means)
        self.covariances_ = np.array(spread)
        labels[labels == k] = -1
        self.labels_ = labels
        return self

    def fit_predict(self, X, y=None):
        """Fit the mixture to the rows of X and return their components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
            Each row's most responsible component, -1 for noise.
        """
        return self.fit(X).labels_
