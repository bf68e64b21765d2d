"""The outlier detectors as scikit-learn estimators, made from one table.

The module scores the rows it is given, each against the others, and has no
call that scores new rows against fitted ones: `score_samples`,
`decision_function` and `predict` answer for the fitted rows (any array with
their values) and refuse others; `fit_predict` labels the rows it is given."""

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.utils.validation import check_is_fitted

from dovaruri.estimators._base import build_index, check_count, check_data, choose, entry, index_kind, seeds


class _Detector(OutlierMixin, BaseEstimator):
    """Fits by scoring the rows with the module's detector; the threshold
    leaves the `contamination` share of the rows above it."""

    # Set by the table: the module's function, its arguments after the data
    # (parameter names, or functions of the estimator and the row count), how
    # it takes the distance ("positional", "keyword" or None), whether it
    # searches an index, and whether low scores mark outliers.
    _function = None
    _arguments = ()
    _distance = "positional"
    _neighbours = True
    _low_is_outlier = False

    def _call(self, X):
        """The module's scores of the rows of X."""
        args = [a(self, X.shape[0]) if callable(a) else getattr(self, a) for a in self._arguments]
        keywords = {}
        if self._distance == "positional":
            args.append(self.metric)
        elif self._distance == "keyword":
            keywords["distance"] = self.metric
        if self._neighbours:
            kind = index_kind(self.index, self.metric)
            # A linear scan's cache of k + 1 neighbours serves the detectors' lists.
            keywords["index"] = build_index(X, kind, self.metric, precompute=getattr(self, "n_neighbors", 1) + 1)
        return entry(self._function, X)(X, *args, **keywords)[0]

    def fit(self, X, y=None):
        """Score the rows of X and set the threshold.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows; float32 stays float32, other types become float64.
        y : ignored

        Returns
        -------
        self : the estimator
        """
        X = check_data(self, X, ensure_min_samples=2)
        if isinstance(self.contamination, bool) or not isinstance(self.contamination, (float, int)) or not (
                0.0 < self.contamination <= 0.5):
            raise ValueError(f"contamination must be in (0, 0.5], got {self.contamination!r}")
        scores = np.asarray(self._call(X), dtype=np.float64)
        self.decision_scores_ = -scores if self._low_is_outlier else scores
        self.threshold_ = float(np.percentile(self.decision_scores_, 100.0 * (1.0 - self.contamination)))
        self.offset_ = -self.threshold_
        self.labels_ = (self.decision_scores_ > self.threshold_).astype(np.int64)
        self._fit_X = X
        return self

    def _fitted_rows(self, X):
        check_is_fitted(self)
        X = check_data(self, X, reset=False)
        if X.shape != self._fit_X.shape or not np.array_equal(X, self._fit_X, equal_nan=True):
            raise ValueError(f"{type(self).__name__} scores the rows it was fitted on, each against the others, "
                             "and has no call for new rows: fit it (or call fit_predict) on the rows to score")

    def score_samples(self, X):
        """The opposite of the outlier scores of the fitted rows (the lower, the more abnormal).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The fitted rows.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
        """
        self._fitted_rows(X)
        return -self.decision_scores_

    def decision_function(self, X):
        """``score_samples(X) - offset_``: negative for the rows predicted as outliers.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The fitted rows.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
        """
        return self.score_samples(X) - self.offset_

    def predict(self, X):
        """-1 for the outliers among the fitted rows, 1 for the others.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The fitted rows.

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
        """
        return np.where(self.decision_function(X) < 0, -1, 1)


class _AngleBased(_Detector):
    _low_is_outlier = True

    def _call(self, X):
        choose("method", self.method, ("fast", "default"))
        if self.method == "fast":
            return super()._call(X)
        return entry("angle_based_outlier_detection", X)(X, self.kernel, distance=self.metric)[0]


class _Forest(_Detector):
    def _call(self, X):
        if self.max_samples == "auto":
            size = min(256, X.shape[0])
        elif isinstance(self.max_samples, float) and 0.0 < self.max_samples <= 1.0:
            size = max(2, int(self.max_samples * X.shape[0]))
        else:
            size = min(check_count("max_samples", self.max_samples, low=2), X.shape[0])
        trees = check_count("n_estimators", self.n_estimators)
        return entry("isolation_forest", X)(X, trees, size, seeds(self.random_state, 1)[0])[0]


def _k(self, n):
    return check_count("n_neighbors", self.n_neighbors)


PARAMETERS = {
    "n_neighbors": ("int", "The neighbourhood size k."),
    "extent": ("float", "The lambda of LoOP: the normalisation is ``extent`` times the root mean square of the "
               "probabilistic local outlier factors."),
    "m": ("float", "The pruning threshold of INFLO (1: a row all of whose neighbours count it as theirs scores 1)."),
    "perplexity": ("float", "The perplexity of each row's affinity distribution."),
    "alpha": ("float", "Dimensions whose variance in the reference set is below ``alpha`` times the mean variance "
              "form the subspace."),
    "method": ('{"fast", "default"}', "Over the k nearest rows (fast), or over all pairs (O(n^3))."),
    "kernel": ('{"poly2", "poly3", "linear"}', "The angle kernel."),
    "n_estimators": ("int", "The number of trees."),
    "max_samples": ('"auto", int or float', 'The rows drawn for each tree: "auto" is min(256, n_samples), a float '
                    'in (0, 1] a share of the rows.'),
    "random_state": ("int, RandomState instance or None", "Draws the seed of the forest."),
    "metric": ("str", "A distance of the module."),
    "index": ('{"auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan"}',
              'The index searched. "auto": a kd-tree for the distances it takes, a vantage-point tree for the '
              'other metrics, a linear scan with a cache of k + 1 neighbours otherwise.'),
    "contamination": ("float", "The share of the rows above the threshold, in (0, 0.5]."),
}

ATTRIBUTES = """    Attributes
    ----------
    decision_scores_ : ndarray of shape (n_samples,)
        The outlier score of each fitted row, larger for more outlying rows.
    threshold_ : float
        The score above which a row is an outlier.
    labels_ : ndarray of shape (n_samples,), int64
        1 for the outliers among the fitted rows, 0 for the others.
    offset_ : float
        ``-threshold_``: ``decision_function`` is ``score_samples - offset_``.
    n_features_in_ : int
        The number of columns seen by ``fit``."""

# name -> (summary, module function, base class, its own parameters (the first one
#          positional), the arguments after the data, how the distance goes,
#          whether it searches an index, whether low scores mark outliers, counterpart)
TABLE = {
    "LocalOutlierFactor": ("Local outlier factor: a row's local density against its neighbours'.",
                           "local_outlier_factor", _Detector, [("n_neighbors", 20)], (_k,), "positional", True,
                           False, "sklearn.neighbors.LocalOutlierFactor, pyod.models.lof.LOF"),
    "KNN": ("kNN outlier: the distance to a row's k-th nearest neighbour.",
            "k_nearest_neighbors_outlier", _Detector, [("n_neighbors", 5)], (_k,), "positional", True, False,
            "pyod.models.knn.KNN : with method='largest'"),
    "WeightedKNN": ("Weighted kNN outlier: the sum of the distances to a row's k nearest neighbours.",
                    "weighted_knn", _Detector, [("n_neighbors", 5)], (_k,), "positional", True, False,
                    "pyod.models.knn.KNN : with method='mean', its scores times k"),
    "IsolationForest": ("Isolation forest: rows isolated by shorter random paths score higher.",
                        "isolation_forest", _Forest,
                        [("n_estimators", 100), ("max_samples", "auto"), ("random_state", None)], (), None, False,
                        False, "sklearn.ensemble.IsolationForest, pyod.models.iforest.IForest"),
    "ABOD": ("Angle-based outlier detection: a low variance of the angles to other rows marks an outlier.",
             "fast_angle_based_outlier_detection", _AngleBased,
             [("n_neighbors", 5), ("method", "fast"), ("kernel", "poly2")], (_k, "kernel"), "keyword", True, True,
             "pyod.models.abod.ABOD"),
    "COF": ("Connectivity-based outlier factor.", "connectivity_outlier_factor", _Detector,
            [("n_neighbors", 20)], (_k,), "positional", True, False, "pyod.models.cof.COF"),
    "LoOP": ("Local outlier probabilities: a probability in [0, 1].", "local_outlier_probabilities", _Detector,
             [("n_neighbors", 20), ("extent", 3.0)], (_k, "extent"), "positional", True, False,
             "PyNomaly.loop.LocalOutlierProbability"),
    "INFLO": ("Influenced outlierness: density against the neighbours and reverse neighbours.",
              "influence_outlier", _Detector, [("n_neighbors", 20), ("m", 1.0)], (_k, "m"), "positional", True,
              False, "ELKI's INFLO"),
    "LDOF": ("Local distance-based outlier factor.", "local_density_outlier_factor", _Detector,
             [("n_neighbors", 20)], (_k,), "positional", True, False, "ELKI's LDOF"),
    "ODIN": ("Outlier detection using in-degree: few reverse neighbours mark an outlier.",
             "outlier_detection_independence_neighbor", _Detector, [("n_neighbors", 20)], (_k,), "positional",
             True, True, "ELKI's ODIN"),
    "SOS": ("Stochastic outlier selection: a probability in [0, 1].", "stochastic_outlier_selection",
            _Detector, [("perplexity", 4.5)], ("perplexity",), "positional", True, False,
            "pyod.models.sos.SOS"),
    "SOD": ("Subspace outlier degree.", "subspace_outlier_degree", _Detector,
            [("n_neighbors", 20), ("alpha", 0.8)], (_k, "alpha"), "positional", True, False,
            "pyod.models.sod.SOD"),
}
# PyOD's names of the same estimators.
ALIASES = {"LOF": "LocalOutlierFactor", "IForest": "IsolationForest"}


def _docstring(name, summary, own, neighbours, counterpart):
    lines = [summary, "", "Parameters", "----------"]
    for param, default in own + ([("metric", "euclidean"), ("index", "auto")] if neighbours else []) + [
            ("contamination", 0.1)]:
        kind, text = PARAMETERS[param]
        lines += [f"{param} : {kind}, default={default!r}", f"    {text}"]
    # A counterpart in Python is a See Also entry; one that is not (ELKI's, in
    # Java) is named in the notes.
    if counterpart.startswith("ELKI"):
        tail = f"Notes\n    -----\n    The same detector as {counterpart}.\n    "
    else:
        tail = f"See Also\n    --------\n    {counterpart}\n    "
    return "\n    ".join(lines) + "\n\n" + ATTRIBUTES + "\n\n    " + tail


def _make(name, summary, function, base, own, arguments, distance, neighbours, low, counterpart):
    params = own + ([("metric", "euclidean"), ("index", "auto")] if neighbours else []) + [("contamination", 0.1)]
    signature = ", ".join(f"{p}={d!r}" for p, d in params[:1]) + ", *, " + ", ".join(
        f"{p}={d!r}" for p, d in params[1:])
    body = "".join(f"    self.{p} = {p}\n" for p, _ in params)
    namespace = {}
    exec(f"def __init__(self, {signature}):\n{body}", namespace)
    init = namespace["__init__"]
    cls = type(name, (base,), {
        "__init__": init, "__doc__": _docstring(name, summary, own, neighbours, counterpart),
        "__module__": "dovaruri.estimators", "_function": function, "_arguments": arguments,
        "_distance": distance, "_neighbours": neighbours, "_low_is_outlier": low})
    init.__qualname__ = f"{name}.__init__"
    return cls


DETECTORS = {name: _make(name, *spec) for name, spec in TABLE.items()}
DETECTORS.update({alias: _make(alias, *TABLE[target]) for alias, target in ALIASES.items()})
