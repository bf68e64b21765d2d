"""Gaussian mixtures by EM as a scikit-learn estimator. The module fits and
labels the rows it is given; new rows are scored here, in NumPy, from the
fitted weights, means and covariances (as scikit-learn scores them)."""

import numpy as np
from scipy.special import logsumexp
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_array, check_is_fitted

from numbers import Real

from sklearn.utils._param_validation import Interval, StrOptions

from dovaruri import _vornal
from dovaruri.estimators._base import NON_NEGATIVE, check_count, check_data, choose, count, entry, seeds
from dovaruri.estimators._kmeans import report_kept, report_start

COVARIANCES = {"full": "multivariate_em", "diag": "diagonal_em", "spherical": "spherical_em"}
VARIANTS = {"default": "", "textbook": "textbook", "two_pass": "two_pass"}
# Seeds looked at for each start run: their drawn rows are ranked by how
# well they cover the data before any EM runs. Learning a seed's rows costs
# the module about n * k steps, so large data looks at fewer of them.
CANDIDATES_PER_START = 50
LOOK_BUDGET = 3e7
# A component is degenerate when its least variance falls below this share
# of the data's mean variance, or when it holds fewer rows than a sound
# covariance needs (d + 1 for a full matrix, 2 otherwise).
DEGENERATE_VARIANCE = 1e-6


class GaussianMixture(BaseEstimator):
    """A Gaussian mixture fitted by expectation-maximisation from random rows as initial means.

    Each start of the module's EM begins from k rows that its seed draws, with
    equal weights and the data's covariance. The estimator chooses among those
    starts: it looks at ``50 * n_init`` seeds (fewer when n_samples *
    n_components exceeds 600 000: learning a seed's rows costs about that
    much), ranks their drawn rows by the
    sum of the squared distances of the data to the nearest of them (rows
    that cover the data, as a k-means start would), and runs EM from the
    ``n_init`` best. A fit whose component has collapsed (a least variance
    below 1e-6 of the data's mean variance, or fewer rows than a sound
    covariance needs: d + 1 for "full", 2 otherwise) has a larger likelihood
    without being a better model, so it is never kept: the next seeds in
    rank are tried instead, and a ``ValueError`` says so when none is sound.
    A positive ``prior`` also keeps covariances from collapsing: it blends
    each component's covariance with the data's (scaled) covariance.

    ``fit`` runs in the module; ``predict``, ``predict_proba``,
    ``score_samples``, ``score``, ``bic`` and ``aic`` compute in NumPy from
    ``weights_``, ``means_`` and ``covariances_`` what scikit-learn's
    ``GaussianMixture`` computes from the same parameters.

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
    n_init : int, default=3
        The number of starts run, from the best-ranked seeds; the sound one
        of largest log-likelihood is kept.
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
        Draws the seeds looked at.
    weights_init : None or array-like of shape (n_components,), default=None
        Every start of the module begins with equal weights: only None or
        ``1 / n_components`` each is taken.
    means_init : None, default=None
        The module's starts begin from rows it draws; given means are refused
        (``random_state`` and ``n_init`` choose among the drawn starts).
    verbose : int, default=0
        Above 0, ``fit`` prints each start's seed, iterations and
        log-likelihood (or why it was set aside), and the start it keeps.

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
    converged_ : bool
        Whether the kept start stopped before ``max_iter`` (by ``tol``, or
        as no iteration of the later half of the run gained more than ``tol``).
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
        "variant": [StrOptions(set(VARIANTS))], "random_state": ["random_state"],
        "weights_init": ["array-like", None], "means_init": ["array-like", None], "verbose": ["verbose"]}

    def __init__(self, n_components=1, *, covariance_type="full", tol=1e-3, min_iter=1, max_iter=100, n_init=3,
                 hard=False, prior=0.0, noise_ratio=0.0, min_log_likelihood=-1e300, variant="default",
                 random_state=None, weights_init=None, means_init=None, verbose=0):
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
        self.weights_init = weights_init
        self.means_init = means_init
        self.verbose = verbose

    def _check_inits(self, k):
        if self.means_init is not None:
            raise ValueError("means_init is not supported: each start of the module's EM begins from rows it "
                             "draws itself; random_state and n_init choose among those starts")
        if self.weights_init is not None:
            weights = check_array(self.weights_init, ensure_2d=False, dtype=np.float64).ravel()
            if weights.shape != (k,) or not np.allclose(weights, 1.0 / k, rtol=1e-12, atol=0.0):
                raise ValueError(f"weights_init must be None or {k} equal weights 1/{k}: every start of the "
                                 f"module's EM begins with equal weights")

    def _ranked_seeds(self, n, k, count):
        """Seeds drawn from random_state, ranked by how well their drawn
        rows cover the data (the least sum of squared distances first)."""
        candidates = seeds(self.random_state, count)
        # The rows a seed draws depend only on the seed, n and k: a fit of
        # the row numbers with no iteration gives them back as its means.
        numbers = np.arange(n, dtype=np.float64)[:, None]
        drawn = [np.array(_vornal.spherical_em_f64(numbers, k, 0.0, 0, 0, False, 0.0, False, -1e300, 0.0, "",
                                                   seed)[1])[:, 0].astype(np.intp) for seed in candidates]
        return candidates, drawn

    def _sound(self, X, result, scale):
        """Whether no component of a fit has collapsed."""
        weights, _, spread = result[:3]
        d = X.shape[1]
        least_rows = d + 1 if self.covariance_type == "full" else 2
        if np.min(weights) * X.shape[0] < least_rows:
            return False
        if self.covariance_type == "full":
            least = min(np.linalg.eigvalsh(np.asarray(c, dtype=np.float64)).min() for c in spread)
        else:
            least = min(np.min(c) for c in spread)
        return bool(least >= DEGENERATE_VARIANCE * scale)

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
        if X.shape[0] < 2:
            raise ValueError(f"Expected n_samples >= 2, got n_samples = {X.shape[0]}: one row fits no sound "
                             f"component")
        self._check_inits(k)
        n_init = check_count("n_init", self.n_init)
        args = (k, float(self.tol), check_count("min_iter", self.min_iter, low=0),
                check_count("max_iter", self.max_iter, low=0), bool(self.hard), float(self.prior), False,
                float(self.min_log_likelihood), float(self.noise_ratio), variant)
        looks = int(min(CANDIDATES_PER_START * n_init, max(n_init, LOOK_BUDGET // (X.shape[0] * k))))
        candidates, drawn = self._ranked_seeds(X.shape[0], k, looks)
        wide = X.astype(np.float64, copy=False)
        sample = wide[::max(1, len(wide) // 2000)]  # enough rows to rank the starts by
        norms = (sample * sample).sum(axis=1)[:, None]
        costs = [float(np.maximum(norms - 2 * sample @ wide[rows].T + (wide[rows] ** 2).sum(axis=1), 0).min(
            axis=1).sum()) for rows in drawn]
        scale = float(np.mean(np.var(wide, axis=0)))
        best, kept, runs = None, 0, 0
        for position in np.argsort(costs, kind="stable"):
            if runs >= n_init and best is not None:
                break
            seed = candidates[position]
            result = run(X, *args, seed)
            runs += 1
            if not self._sound(X, result, scale):
                report_start(self.verbose, runs - 1, n_init, seed, "a component collapsed; set aside.")
                continue
            report_start(self.verbose, runs - 1, n_init, seed,
                         f"{result[5]} iterations, log-likelihood {result[6]}.")
            if best is None or result[6] > best[6]:
                best, kept = result, runs - 1
        if best is None:
            raise ValueError(f"every start looked at ({len(candidates)} seeds) ended with a collapsed component: "
                             f"fewer components or a positive prior fit such data")
        report_kept(self.verbose, n_init, kept, f"log-likelihood {best[6]}.")
        weights, means, spread, labels, _, self.n_iter_, self.log_likelihood_ = best
        self.weights_ = weights
        self.means_ = np.array(means)
        self.covariances_ = np.array(spread)
        self.converged_ = 0 < self.n_iter_ < self.max_iter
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

    def _weighted_log_densities(self, X):
        """log(weight_j) + log N(x | mean_j, covariance_j) for every row and
        component, in float64 (scikit-learn's computation: the Cholesky
        factor of each covariance, then a triangular solve)."""
        check_is_fitted(self)
        if self.noise_ratio > 0:
            raise ValueError("new rows cannot be scored with noise_ratio > 0: the module does not return the "
                             "noise component's density")
        X = check_data(self, X, reset=False).astype(np.float64, copy=False)
        means = self.means_.astype(np.float64)
        n, d = X.shape
        out = np.empty((n, len(means)))
        for j, mean in enumerate(means):
            cov = np.asarray(self.covariances_[j], dtype=np.float64)
            if self.covariance_type == "full":
                factor = np.linalg.cholesky(cov)
                z = np.linalg.solve(factor, (X - mean).T).T
                log_det = 2.0 * np.log(np.diag(factor)).sum()
            else:
                z = (X - mean) / np.sqrt(cov)
                log_det = np.log(cov).sum() if self.covariance_type == "diag" else d * np.log(cov)
            out[:, j] = -0.5 * (d * np.log(2 * np.pi) + log_det + (z * z).sum(axis=1))
        return out + np.log(self.weights_.astype(np.float64))

    def score_samples(self, X):
        """The log-likelihood of each row of X under the fitted mixture.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        log_likelihood : ndarray of shape (n_samples,)
        """
        return logsumexp(self._weighted_log_densities(X), axis=1)

    def score(self, X, y=None):
        """The mean log-likelihood of the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        log_likelihood : float
        """
        return float(self.score_samples(X).mean())

    def predict_proba(self, X):
        """Each component's responsibility for each row of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        resp : ndarray of shape (n_samples, n_components)
        """
        weighted = self._weighted_log_densities(X)
        return np.exp(weighted - logsumexp(weighted, axis=1)[:, None])

    def predict(self, X):
        """The most responsible component of each row of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
        """
        return self._weighted_log_densities(X).argmax(axis=1).astype(np.int64)

    def _n_parameters(self):
        k, d = self.means_.shape
        spread = {"full": k * d * (d + 1) // 2, "diag": k * d, "spherical": k}[self.covariance_type]
        return spread + k * d + k - 1

    def bic(self, X):
        """The Bayesian information criterion of the fitted mixture on X (lower is better).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        bic : float
        """
        log_likelihood = self.score_samples(X)
        return -2 * log_likelihood.sum() + self._n_parameters() * np.log(len(log_likelihood))

    def aic(self, X):
        """The Akaike information criterion of the fitted mixture on X (lower is better).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        aic : float
        """
        return -2 * self.score_samples(X).sum() + 2 * self._n_parameters()
