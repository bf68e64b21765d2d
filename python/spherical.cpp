// Spherical k-means computes on the calling thread with the interpreter lock
// released, its per-point work on the shared pool.
#include "spherical.hpp"

#include "csr.hpp"
#include "kmeans.hpp"
#include "numpy.hpp"
#include "run.hpp"

namespace py {

namespace sk = cluster::kmeans::spherical;

namespace {

// Dense and sparse input share this path once wrapped as rows. A failed start or run is moved out
// as the error, so only a finished result becomes a Python tuple.
template <class T, class Rows>
PyResult<PyRef> run_spherical(Call& call, sk::SphericalAlgorithm a, const Rows& rows, const KMeansParamsValue& p) {
    explain_count(call, "k", p.k, rows.rows());
    auto init = resolve_init<T>(p, rows.cols());
    if (!init) return std::move(init).error();
    const T tol = static_cast<T>(p.tol);
    // The lambda refers to rows, init and p in place, so they must stay alive until run_in_place
    // returns.
    auto out = run_in_place([&] { return sk::run<T>(a, rows, *init, p.k, p.max_iter, tol); });
    if (!out) return std::move(out).error();
    return kmeans_result_to_tuple(std::move(*out));
}

}  // namespace

template <class T, sk::SphericalAlgorithm A>
PyResult<PyRef> spherical_entry(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto params = call.arg<ClassArg<KMeansParamsClass>>("params");
    // The dereferences below rely on this test: a failed parse must leave before data or params is
    // used.
    if (call.failed()) return call.take_error();
    return run_spherical<T>(call, A, sk::DenseRows<T>{view_of(*data)}, *params->borrow);
}

template <class T, sk::SphericalAlgorithm A>
PyResult<PyRef> spherical_sparse_entry(Call& call) {
    auto data = call.arg<AnyObject>("data");
    auto params = call.arg<ClassArg<KMeansParamsClass>>("params");
    if (call.failed()) return call.take_error();
    const std::string dense = dense_entry_of(call.description().call_name);
    auto csr = extract_csr_matrix<T>(data->obj, dense.c_str());
    if (!csr) return std::move(csr).error();
    // SparseRows keeps a pointer to the matrix inside csr, so csr must stay in scope until the run
    // has ended.
    return run_spherical<T>(call, A, sk::SparseRows<T>{&csr->matrix}, *params->borrow);
}

// The template bodies live in this source file, so other files can link only to what is
// instantiated here: float and double, dense and sparse, four per algorithm. A new algorithm needs
// its own line below.
#define VN_SPHERICAL_ENTRY(A)                                                         \
    template PyResult<PyRef> spherical_entry<float, sk::SphericalAlgorithm::A>(Call&);  \
    template PyResult<PyRef> spherical_entry<double, sk::SphericalAlgorithm::A>(Call&); \
    template PyResult<PyRef> spherical_sparse_entry<float, sk::SphericalAlgorithm::A>(Call&); \
    template PyResult<PyRef> spherical_sparse_entry<double, sk::SphericalAlgorithm::A>(Call&);
VN_SPHERICAL_ENTRY(Lloyd)
VN_SPHERICAL_ENTRY(Elkan)
VN_SPHERICAL_ENTRY(SimpElkan)
VN_SPHERICAL_ENTRY(Hamerly)
VN_SPHERICAL_ENTRY(SimpHamerly)
#undef VN_SPHERICAL_ENTRY

}  // namespace py
