// Entry bodies of the mixture fits: argument conversion in signature order,
// the initial components on the calling thread, the EM loop on the
// interruptible worker, and the 7-tuple (weights, means, spread, labels,
// soft or None, iterations, log-likelihood).
#include "em.hpp"

#include "cluster/em/fit.hpp"
#include "csr.hpp"
#include "numpy.hpp"
#include "run.hpp"

namespace py {

namespace {

namespace em = cluster::em;

// The converted arguments after `data`, in signature order.
struct EmArgs {
    // Real values stay double here whatever the entry's precision; params_of narrows them later.
    std::uint64_t k = 0;
    double delta = 0;
    std::uint64_t miniter = 0;
    std::uint64_t maxiter = 0;
    bool hard = false;
    double prior = 0;
    bool return_soft = false;
    double min_log_likelihood = 0;
    double noise_ratio = 0;
    std::string variant;    // dense fits
    double init_kappa = 0;  // von Mises-Fisher fits
    std::uint64_t seed = 0;
};

// Converts everything after `data`. On failure it returns nullopt and leaves the error in `call`,
// where the caller collects it. `dense` selects the one parameter that differs: `variant` for
// dense fits, `init_kappa` for the sparse one.
std::optional<EmArgs> convert_rest(Call& call, bool dense) {
    EmArgs a;
    auto k = call.arg<std::uint64_t>("k");
    auto delta = call.arg<double>("delta");
    auto miniter = call.arg<std::uint64_t>("miniter");
    auto maxiter = call.arg<std::uint64_t>("maxiter");
    auto hard = call.arg<bool>("hard");
    auto prior = call.arg<double>("prior");
    auto return_soft = call.arg<bool>("return_soft");
    auto min_ll = call.arg<double>("min_log_likelihood");
    auto noise = call.arg<double>("noise_ratio");
    std::optional<std::string> variant;
    std::optional<double> init_kappa;
    if (dense) {
        variant = call.arg<std::string>("variant");
    } else {
        init_kappa = call.arg<double>("init_kappa");
    }
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    // One test covers all the conversions above, and those of the caller before them. The results
    // may be dereferenced only after it.
    if (call.failed()) return std::nullopt;
    a.k = *k;
    a.delta = *delta;
    a.miniter = *miniter;
    a.maxiter = *maxiter;
    a.hard = *hard;
    a.prior = *prior;
    a.return_soft = *return_soft;
    a.min_log_likelihood = *min_ll;
    a.noise_ratio = *noise;
    if (variant) a.variant = std::move(*variant);
    if (init_kappa) a.init_kappa = *init_kappa;
    // A missing seed becomes 0, so leaving it out gives the same run as passing 0.
    a.seed = seed->value_or(0);
    return a;
}

// Narrows the settings to the precision of the fit. In float32 a very small delta such as 1e-50
// becomes 0. `k`, the seed, the variant and init_kappa are not part of these settings and are
// passed to the prepare functions separately.
template <class T>
em::EmParams<T> params_of(const EmArgs& a) {
    em::EmParams<T> p;
    p.miniter = a.miniter;
    p.maxiter = a.maxiter;
    p.delta = static_cast<T>(a.delta);
    p.prior = static_cast<T>(a.prior);
    p.min_log_likelihood = static_cast<T>(a.min_log_likelihood);
    p.noise_ratio = static_cast<T>(a.noise_ratio);
    p.hard = a.hard;
    p.return_soft = a.return_soft;
    return p;
}

// Makes a Python list with one array per item, flat for dims 1 and square for dims 2. The vectors
// are moved out, so `items` must not be read afterwards.
template <class T>
PyRef list_of_arrays(std::vector<std::vector<T>>& items, std::size_t dims) {
    PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The side of the square is recovered from the element count: 9 values give a 3 by 3
        // array. Rounding keeps a root that lands just below a whole number from being cut to the
        // next lower one. For dims 1 the 0 is not used.
        const std::size_t m = dims == 2 ? static_cast<std::size_t>(std::llround(std::sqrt(double(items[i].size())))) : 0;
        PyRef a = dims == 2 ? to_array_2d(std::move(items[i]), m, m) : to_array_1d(std::move(items[i]));
        // PyList_SET_ITEM takes over the reference, hence release(). It suits a new list only, as
        // it does not free what a slot held before.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), a.release());
    }
    return list;
}

// How the spread reaches Python: a list of flat arrays, a single array with one number per
// component, or a list of square matrices.
enum class SpreadShape { List1d, Scalars, List2d };

template <class T>
PyResult<PyRef> result_tuple(em::EmSummary<T>&& r, SpreadShape shape) {
    // Both sizes are read before the vectors are moved from, because the soft assignments need
    // them further down.
    const std::size_t n = r.labels.size();
    const std::size_t k = r.weights.size();
    PyRef weights = to_array_1d(std::move(r.weights));
    PyRef means = list_of_arrays(r.means, 1);
    PyRef spread;
    if (shape == SpreadShape::Scalars) {
        std::vector<T> values;
        values.reserve(r.spread.size());
        // Only the first value of each component is kept. at() throws if a component has none.
        for (const auto& s : r.spread) values.push_back(s.at(0));
        spread = to_array_1d(std::move(values));
    } else {
        spread = list_of_arrays(r.spread, shape == SpreadShape::List2d ? 2 : 1);
    }
    PyRef labels = to_array_1d(std::move(r.labels));
    // One row per point and one column per component, or None when the fit returned no soft
    // assignments.
    PyRef soft = r.soft ? to_array_2d(std::move(*r.soft), n, k) : PyRef::borrow(Py_None);
    PyRef iterations = expect_object(PyLong_FromUnsignedLongLong(r.iterations));
    PyRef ll = expect_object(PyFloat_FromDouble(static_cast<double>(r.log_likelihood)));
    PyRef tuple = expect_object(PyTuple_New(7));
    // PyTuple_SET_ITEM takes over each reference, so release() keeps the PyRef from dropping it a
    // second time. All seven values exist before the tuple is created.
    PyTuple_SET_ITEM(tuple.get(), 0, weights.release());
    PyTuple_SET_ITEM(tuple.get(), 1, means.release());
    PyTuple_SET_ITEM(tuple.get(), 2, spread.release());
    PyTuple_SET_ITEM(tuple.get(), 3, labels.release());
    PyTuple_SET_ITEM(tuple.get(), 4, soft.release());
    PyTuple_SET_ITEM(tuple.get(), 5, iterations.release());
    PyTuple_SET_ITEM(tuple.get(), 6, ll.release());
    return tuple;
}

// Shared body of the three dense fits, which differ only in the family and in the shape of the
// spread.
template <class T>
PyResult<PyRef> gaussian_entry(Call& call, em::GaussianFamily family, SpreadShape shape) {
    auto data = call.arg<Array<T, 2>>("data");
    auto args = convert_rest(call, true);
    // Covers `data` as well as the rest: a failure in either makes this true, so both may be
    // dereferenced below.
    if (call.failed()) return call.take_error();
    explain_count(call, "k", args->k, data->shape[0]);
    if (data->shape[1] == 0) call.explain("data has 0 columns: a mixture needs points of at least one coordinate");
    const em::EmParams<T> params = params_of<T>(*args);
    auto fit = em::prepare_gaussian<T>(family, view_of(*data), static_cast<std::size_t>(args->k),
                                       em::em_variant(args->variant), args->seed, params);
    // The lambda refers to `fit` in this frame, and the fit was prepared from a view of `data`.
    // Both must stay in scope until the run has returned.
    auto out = run_interruptible([&] { return fit->run(); });
    if (!out) return std::move(out).error();
    return result_tuple<T>(std::move(*out), shape);
}

}  // namespace

template <class T>
PyResult<PyRef> diagonal_em(Call& call) {
    return gaussian_entry<T>(call, em::GaussianFamily::Diagonal, SpreadShape::List1d);
}

// The spread comes back as one flat array, not as a list of one-element arrays.
template <class T>
PyResult<PyRef> spherical_em(Call& call) {
    return gaussian_entry<T>(call, em::GaussianFamily::Spherical, SpreadShape::Scalars);
}

template <class T>
PyResult<PyRef> multivariate_em(Call& call) {
    return gaussian_entry<T>(call, em::GaussianFamily::Multivariate, SpreadShape::List2d);
}

template <class T>
PyResult<PyRef> von_mises_fisher_em_sparse(Call& call) {
    // Taken as a plain object at first, so the other arguments are converted before the matrix is
    // opened. A bad `k` is therefore reported ahead of a malformed matrix.
    auto data = call.arg<AnyObject>("data");
    auto args = convert_rest(call, false);
    if (call.failed()) return call.take_error();
    // nullptr because there is no dense entry to recommend in the error notes. `csr` holds the
    // references to the arrays and has to outlive the run below.
    auto csr = extract_csr_matrix<T>(data->obj, nullptr);
    if (!csr) return std::move(csr).error();
    explain_count(call, "k", args->k, csr->matrix.rows);
    const em::EmParams<T> params = params_of<T>(*args);
    auto fit = em::prepare_von_mises_fisher<T>(csr->matrix, static_cast<std::size_t>(args->k),
                                               static_cast<T>(args->init_kappa), args->seed, params);
    auto out = run_interruptible([&] { return fit->run(); });
    if (!out) return std::move(out).error();
    return result_tuple<T>(std::move(*out), SpreadShape::Scalars);
}

// Instantiated here because the bodies are defined only in this source file. A new entry needs a
// line for each precision.
template PyResult<PyRef> diagonal_em<float>(Call&);
template PyResult<PyRef> diagonal_em<double>(Call&);
template PyResult<PyRef> spherical_em<float>(Call&);
template PyResult<PyRef> spherical_em<double>(Call&);
template PyResult<PyRef> multivariate_em<float>(Call&);
template PyResult<PyRef> multivariate_em<double>(Call&);
template PyResult<PyRef> von_mises_fisher_em_sparse<float>(Call&);
template PyResult<PyRef> von_mises_fisher_em_sparse<double>(Call&);

}  // namespace py
