"""Which distance names each kind of SearchIndex takes, found by building
each kind over a small array with every distance name of the module.

Written by tools/make-reference from the module; do not edit."""

# Every distance name the module takes (aliases included), in lower case.
DISTANCES = (
    "euclidean", "l2", "sqeuclidean", "squared_euclidean", "manhattan", "cityblock", "l1", "chebyshev",
    "chessboard", "linf", "cosine", "arccosine", "angular", "canberra", "braycurtis", "bray_curtis",
    "hellinger", "clark", "chi", "chi_squared", "chisquared", "chi2", "jensen_shannon", "jensenshannon", "js",
    "jeffrey", "jeffreys", "histogram_intersection", "intersection",
)

# index kind (the build function's name between build_ and the suffix) ->
# the distance names its build accepts.
INDEX_DISTANCES = {
    "cover_tree": frozenset({
        "euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "chessboard", "linf", "arccosine",
        "angular", "canberra", "clark",
    }),
    "kd_tree": frozenset({
        "euclidean", "l2", "sqeuclidean", "squared_euclidean", "manhattan", "cityblock", "l1",
    }),
    "linear_scan": frozenset({
        "euclidean", "l2", "sqeuclidean", "squared_euclidean", "manhattan", "cityblock", "l1", "chebyshev",
        "chessboard", "linf", "cosine", "arccosine", "angular", "canberra", "braycurtis", "bray_curtis",
        "hellinger", "clark", "chi", "chi_squared", "chisquared", "chi2", "jensen_shannon", "jensenshannon",
        "js", "jeffrey", "jeffreys", "histogram_intersection", "intersection",
    }),
    "vp_tree": frozenset({
        "euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "chessboard", "linf", "arccosine",
        "angular", "canberra", "clark",
    }),
}
