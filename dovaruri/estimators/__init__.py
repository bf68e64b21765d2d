"""Estimators over dovaruri's algorithms that follow scikit-learn's conventions.

Clustering (``KMeans``, ``SphericalKMeans``, ``KMedoids``,
``AgglomerativeClustering``, ``DBSCAN``, ``OPTICS``, ``HDBSCAN``,
``GaussianMixture``), neighbour search (``NearestNeighbors``) and outlier
detection (``LocalOutlierFactor``/``LOF``, ``KNN``, ``WeightedKNN``,
``IsolationForest``/``IForest``, ``ABOD``, ``COF``, ``LoOP``, ``INFLO``,
``LDOF``, ``ODIN``, ``SOS``, ``SOD``). Each maps its parameters onto a call of
``dovaruri._vornal``, converts its input as scikit-learn does (float32 stays
float32, other types become float64) and names the results.

Needs scikit-learn: ``pip install dovaruri[sklearn]``.
"""

try:
    from sklearn.utils.validation import validate_data  # noqa: F401 (scikit-learn 1.6 and later)
except ImportError as error:
    raise ImportError("dovaruri.estimators needs scikit-learn 1.6 or later: pip install dovaruri[sklearn]",
                      name=error.name) from error

from dovaruri.estimators._density import DBSCAN, HDBSCAN, OPTICS
from dovaruri.estimators._hierarchical import AgglomerativeClustering
from dovaruri.estimators._kmeans import KMeans, SphericalKMeans
from dovaruri.estimators._kmedoids import KMedoids
from dovaruri.estimators._mixture import GaussianMixture
from dovaruri.estimators._neighbors import NearestNeighbors
from dovaruri.estimators._outliers import (ABOD, COF, INFLO, KNN, LDOF, LOF, ODIN, SOD, SOS, IForest,
                                           IsolationForest, LocalOutlierFactor, LoOP, WeightedKNN)

CLUSTERING = ["KMeans", "SphericalKMeans", "KMedoids", "AgglomerativeClustering", "DBSCAN", "OPTICS", "HDBSCAN",
              "GaussianMixture"]
DETECTORS = ["LocalOutlierFactor", "KNN", "WeightedKNN", "IsolationForest", "ABOD", "COF", "LoOP", "INFLO", "LDOF",
             "ODIN", "SOS", "SOD", "LOF", "IForest"]
__all__ = CLUSTERING + ["NearestNeighbors"] + DETECTORS
