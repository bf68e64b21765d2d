/*
 * Binds the density outlier detectors to Python through one shared frame, with_neighbourhood. Each
 * entry passes a list of parameter specs and a lambda that hands the neighbourhood and the
 * converted numbers to the algorithm. A parameter's place in the list is the index by which the
 * lambda reads it, so the two must change together. Entries that take a kernel name also pass a
 * check that rejects unknown names, and their lambdas look the name up again.
 */
#include "density_outliers.hpp"

#include "outlier/density.hpp"
#include "outlier_frame.hpp"

namespace py {

namespace {

// The kernel named by the converted parameter at position `at`, checked after
// the distance name.
auto kernel_check(std::size_t at) {
    // An empty optional means the name is accepted. `at` is captured by value because the lambda
    // outlives this call.
    return [at](const NumberArgs& a) -> std::optional<PyErr> {
        if (outlier::density_kernel_named(a.text(at))) return std::nullopt;
        return PyErr::lazy(PyExc_ValueError, outlier::unknown_kernel_message(a.text(at)).c_str());
    };
}

// Dereferences the lookup without a test, so kernel_check must have passed for the same position
// first.
outlier::DensityKernel kernel_at(const NumberArgs& a, std::size_t at) {
    return *outlier::density_kernel_named(a.text(at));
}

}  // namespace

template <class T>
PyResult<PyRef> local_outlier_probabilities_detector(Call& call) {
    // The spec's suffix goes with the accessor: plain "k" is read by count(0), "m:f" by real(1).
    // In the entries below ":s" goes with text and ":o" with optional.
    return with_neighbourhood<T>(call, {"k", "m:f"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::local_outlier_probabilities<T>(nb, a.count(0), a.real(1));
    });
}

template <class T>
PyResult<PyRef> influence_outlier_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k", "m:f"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::influence_outlier<T>(nb, a.count(0), a.real(1));
    });
}

template <class T>
PyResult<PyRef> connectivity_outlier_factor_detector(Call& call) {
    // No second parameter here, so only position 0 may be read.
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::connectivity_outlier_factor<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> variance_of_volume_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::variance_of_volume<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> simple_kernel_density_lof_detector(Call& call) {
    // h is converted and accepted; each neighbour's bandwidth is its own
    // k-distance.
    return with_neighbourhood<T>(
        call, {"k", "h:f", "kernel:s"},
        [](const auto& nb, const NumberArgs& a) {
            // The kernel sits at 2 because `h` still takes up position 1, though it is not passed
            // on. The check below uses the same 2.
            return outlier::simple_kernel_density_lof<T>(nb, a.count(0), kernel_at(a, 2));
        },
        kernel_check(2));
}

template <class T>
PyResult<PyRef> local_density_factor_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"k", "h:f", "c:f", "kernel:s"},
        [](const auto& nb, const NumberArgs& a) {
            // `c` comes before the kernel, which moves the kernel to 3, both here and in the
            // check.
            return outlier::local_density_factor<T>(nb, a.count(0), a.real(1), a.real(2), kernel_at(a, 3));
        },
        kernel_check(3));
}

template <class T>
PyResult<PyRef> kdeos_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"kmin", "kmax", "kernel:s", "min_bandwidth:f", "scale:f", "idim:o"},
        [](const auto& nb, const NumberArgs& a) {
            // Six parameters are copied by position into a named struct. Inserting one in the
            // middle of the list shifts every index after it, including the 2 given to
            // kernel_check.
            outlier::KdeosParams p;
            p.kmin = a.count(0);
            p.kmax = a.count(1);
            p.kernel = kernel_at(a, 2);
            p.min_bandwidth = a.real(3);
            p.scale = a.real(4);
            // Stays optional: the algorithm is told when no value was given.
            p.idim = a.optional(5);
            return outlier::kdeos<T>(nb, p);
        },
        kernel_check(2));
}

// Instantiates every detector for one element type. A new detector needs a line here, or callers
// in other source files won't link.
#define VN_DENSITY_OUTLIER_ENTRIES(T)                                           \
    template PyResult<PyRef> local_outlier_probabilities_detector<T>(Call&);   \
    template PyResult<PyRef> influence_outlier_detector<T>(Call&);             \
    template PyResult<PyRef> connectivity_outlier_factor_detector<T>(Call&);   \
    template PyResult<PyRef> variance_of_volume_detector<T>(Call&);            \
    template PyResult<PyRef> simple_kernel_density_lof_detector<T>(Call&);     \
    template PyResult<PyRef> local_density_factor_detector<T>(Call&);          \
    template PyResult<PyRef> kdeos_detector<T>(Call&);
VN_DENSITY_OUTLIER_ENTRIES(float)
VN_DENSITY_OUTLIER_ENTRIES(double)
#undef VN_DENSITY_OUTLIER_ENTRIES

}  // namespace py
