// The k-means entry: the run of the algorithm a request names (types.hpp's
// Algorithm).
#include "cluster/kmeans/bounded.hpp"
#include "cluster/kmeans/classic.hpp"

namespace cluster::kmeans {

// Passes a request on to the one function that carries out the chosen algorithm and hands back its
// result or error unchanged. The request goes in by non-const reference, so the chosen run may
// alter it.
template <math::Float T>
api::Result<KMeansResult<T>> run(Algorithm algorithm, KMeansRun<T>& request) {
    switch (algorithm) {
        case Algorithm::Lloyd: return lloyd(request);
        case Algorithm::LloydNaive: return lloyd_naive(request);
        case Algorithm::LloydBlas: return lloyd_blas(request);
        case Algorithm::MacQueen: return macqueen(request);
        case Algorithm::HartiganWong: return hartigan_wong(request);
        case Algorithm::HartiganWongQuick: return hartigan_wong_quick(request);
        case Algorithm::Elkan: return elkan(request);
        case Algorithm::SimpElkan: return simp_elkan(request);
        case Algorithm::Hamerly: return hamerly(request);
        case Algorithm::SimpHamerly: return simp_hamerly(request);
        case Algorithm::Exponion: return exponion(request);
        case Algorithm::Shallot: return shallot(request);
    }
    // The switch has no default, so a compiler can warn of an enumerator without a case; only a
    // value that matches none of the cases gets here.
    api::fail_check("unknown k-means algorithm", __FILE__, __LINE__);
}

template api::Result<KMeansResult<float>> run<float>(Algorithm, KMeansRun<float>&);
template api::Result<KMeansResult<double>> run<double>(Algorithm, KMeansRun<double>&);

}  // namespace cluster::kmeans
