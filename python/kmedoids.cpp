// K-medoids entries: argument conversion, the copies of the condensed vector
// and of the index arrays with their checks, and the result tuples.
#include "kmedoids.hpp"

#include <cmath>
#include <string>
#include <type_traits>

#include "api/private_pool.hpp"
#include "cluster/kmedoids/dynmsc.hpp"
#include "cluster/kmedoids/msc.hpp"
#include "cluster/kmedoids/pamsil.hpp"
#include "cluster/kmedoids/parallel.hpp"
#include "cluster/kmedoids/silhouette.hpp"
#include "cluster/kmedoids/swap.hpp"
#include "run.hpp"

namespace py {

namespace km = cluster::kmedoids;

namespace {

// Kept apart from the note so that the caller can add the argument's name and the remedy.
PyErr not_contiguous() { return PyErr::lazy(PyExc_TypeError, "The given array is not contiguous or is misaligned."); }

// A copy of a one-dimensional argument that must be contiguous and aligned
// in its own memory (an empty array needs neither).
template <class T>
PyResult<std::vector<T>> copy_contiguous(Call& call, const Array<T, 1>& a, const char* name) {
    // An empty array returns before its stride or data pointer is looked at.
    const std::size_t len = a.shape[0];
    if (len == 0) return std::vector<T>();
    // The converted array is owned by the original argument only if no aligned copy had to be
    // made, so a different owner shows that the argument itself was unaligned.
    const bool aligned = a.owner.get() == call.raw(name);
    // Strides count elements, so 1 means adjacent values. A view such as a[::2] has stride 2 and
    // is refused, unless it holds fewer than two values, where the stride is never used.
    const bool contiguous = len < 2 || a.strides[0] == 1;
    if (!aligned || !contiguous || a.data == nullptr)
        return not_contiguous().with_note(std::string("argument '") + name +
                                          "' must be contiguous and aligned in memory: pass numpy.ascontiguousarray(" +
                                          name + ")");
    return std::vector<T>(a.data, a.data + len);
}

// Facts about the medoid list against the n points of `dist` that explain a
// failed check of the run.
void explain_medoids(Call& call, const std::vector<std::uint64_t>& meds, std::size_t n) {
    // Records explanations only and never fails, so callers go on to the run in every case. More
    // than one fact can be recorded for the same list.
    if (meds.empty()) call.explain("meds is empty: give at least one medoid");
    if (meds.size() > n)
        call.explain("meds holds " + std::to_string(meds.size()) + " medoids for the " + std::to_string(n) +
                     " points of dist");
    for (std::size_t i = 0; i < meds.size(); ++i)
        if (meds[i] >= n) {
            // Only the first bad index is reported: with n = 5 and meds = [0, 7, 9], the text
            // names meds[1] = 7.
            call.explain("meds[" + std::to_string(i) + "] = " + std::to_string(meds[i]) + " is not one of the " +
                         std::to_string(n) + " points of dist (0 .. n - 1)");
            break;
        }
}

// The same for a cluster assignment, one label per point.
void explain_assignment(Call& call, const std::vector<std::uint64_t>& assi, std::size_t n) {
    // Compares the lengths only; the label values are not looked at here.
    if (assi.size() != n)
        call.explain("assi holds " + std::to_string(assi.size()) + " labels for the " + std::to_string(n) +
                     " points of dist: one label per point");
}

// A copy of a one-dimensional array of any layout, read through its stride
// (an unaligned array arrives as an aligned copy).
template <class T>
std::vector<T> copy_strided(const Array<T, 1>& a) {
    // The index is made signed because a stride can be negative. For a reversed view the data
    // pointer stands at the last stored value with stride -1, so element 2 is read from data[-2].
    const std::size_t len = a.shape[0];
    std::vector<T> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = a.data[static_cast<std::ptrdiff_t>(i) * a.strides[0]];
    return out;
}

// n from the condensed length L: the largest n with n(n-1)/2 <= L by the
// double-precision root, then exactness in integers.
PyResult<std::size_t> condensed_points(std::size_t len) {
    // Example: length 10 gives sqrt(81) = 9, then (9 + 1) / 2 = 5, and 5 * 4 / 2 = 10 confirms n =
    // 5. Length 11 also truncates to 5, but 10 is not 11, so it is refused. Length 0 gives n = 1,
    // a single point without pairs. As the root is at least 1, n - 1 cannot wrap below zero.
    double r = (std::sqrt(static_cast<double>(len) * 8.0 + 1.0) + 1.0) * 0.5;
    auto n = static_cast<std::uint64_t>(r);
    if (n * (n - 1) / 2 != len)
        return PyErr::lazy(PyExc_ValueError, "condensed distance vector length must be n*(n-1)/2 for some integer n");
    return static_cast<std::size_t>(n);
}

// The square check of a two-dimensional `dist`.
template <class T>
km::Square<T> square_of(Call& call, const Array<T, 2>& a) {
    // A mismatch is reported through fail_check and not through the return value, so callers use
    // the result without a test. The explanation has to be recorded first to be available to that
    // failure.
    if (a.shape[0] != a.shape[1]) {
        call.explain("dist is " + std::to_string(a.shape[0]) + " x " + std::to_string(a.shape[1]) +
                     "; it must be square, the distance of every point to every point (n x n)");
        api::fail_check("assertion `left == right` failed\n  left: " + std::to_string(a.shape[0]) +
                            "\n right: " + std::to_string(a.shape[1]),
                        __FILE__, __LINE__);
    }
    // The square is a view of the argument's memory and not a copy, so the converted array must
    // stay alive as long as it is used.
    return {view_of(a), a.shape[0]};
}

// The Python type of the loss follows the distance type: floating-point losses become a float,
// integer ones an int, which keeps large sums exact.
template <class S>
PyRef loss_object(S v) {
    if constexpr (std::is_floating_point_v<S>)
        return expect_object(PyFloat_FromDouble(v));
    else
        return expect_object(PyLong_FromLongLong(v));
}

PyRef u64_object(std::uint64_t v) { return expect_object(PyLong_FromUnsignedLongLong(v)); }

// Takes pointers because the elements of an initializer_list are const and could not be moved
// from. Each item gives up its reference to the tuple and is empty afterwards; the order of the
// list is the order of the tuple.
PyRef tuple_of(std::initializer_list<PyRef*> items) {
    PyRef t = expect_object(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyRef* item : items) PyTuple_SET_ITEM(t.get(), i++, item->release());
    return t;
}

// The medoids come from the list that was handed to the run, not from the result object, so the
// caller must pass that same vector and not a fresh copy of the argument.
template <class S>
PyRef swap_result_tuple(km::SwapResult<S>&& r, std::vector<std::uint64_t>&& meds) {
    PyRef loss = loss_object(r.loss);
    PyRef labels = to_array_1d(std::move(r.labels));
    PyRef medoids = to_array_1d(std::move(meds));
    PyRef iters = u64_object(r.iterations);
    PyRef swaps = u64_object(r.swaps);
    return tuple_of({&loss, &labels, &medoids, &iters, &swaps});
}

// dist, meds and the copies of the condensed families, in the entry order:
// meds copied first (it must be contiguous and aligned), then the vector
// (any layout), then its length checked.
template <class T>
struct CondensedArgs {
    // Both vectors are owned here, so the run does not read the NumPy arrays and is unaffected by
    // changes to them.
    std::vector<T> dist;
    std::vector<std::uint64_t> meds;
    std::size_t n = 0;
    // The result points into dist: it is valid only while this object lives and dist is not
    // resized or moved from. It needs n, which condensed_args sets last.
    km::Condensed<T> matrix() const { return {dist.data(), dist.size(), n}; }
};

// The order decides which error the user sees when several things are wrong: the layout of meds is
// reported before the length of dist.
template <class T>
PyResult<CondensedArgs<T>> condensed_args(Call& call, const Array<T, 1>& dist, const Array<std::uint64_t, 1>& meds) {
    CondensedArgs<T> out;
    auto m = copy_contiguous(call, meds, "meds");
    if (!m) return std::move(m).error();
    out.meds = std::move(*m);
    out.dist = copy_strided(dist);
    auto n = condensed_points(out.dist.size());
    if (!n)
        return std::move(n).error().with_note("argument 'dist' holds " + std::to_string(out.dist.size()) +
                                              " values: a condensed vector of n points holds n(n-1)/2, one for "
                                              "each pair (the lower triangle of the square matrix, row by row)");
    // For example, a dist of 6 values gives n = 4, so medoid indices 0 to 3 are in range for the
    // explanations that follow.
    out.n = *n;
    explain_medoids(call, out.meds, out.n);
    return out;
}

}  // namespace

namespace {

// The entries of the form (dist, meds, max_iter) on a condensed vector:
// run(matrix, meds, max_iter, checks) gives the SwapResult.
template <class T, class Run>
PyResult<PyRef> condensed_swap_entry(Call& call, Run run) {
    // T cannot be deduced from the call, so each entry names it, while the type of run is deduced.
    auto dist = call.arg<Array<T, 1>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    if (call.failed()) return call.take_error();
    auto args = condensed_args(call, *dist, *meds);
    if (!args) return std::move(args).error();
    // args stays in this frame for the whole run, which keeps the matrix view valid. run gets the
    // medoid list itself, and only after success is that list moved into the result tuple.
    auto r = run_checked([&](km::Checks& checks) { return run(args->matrix(), args->meds, *max_iter, checks); });
    if (!r) return std::move(r).error();
    return swap_result_tuple(std::move(*r), std::move(args->meds));
}

}  // namespace

// A lambda is needed because this algorithm takes an extra generator pointer; passing null selects
// the form without a generator, while rand_fasterpam_entry passes a real one.
template <class T>
PyResult<PyRef> fasterpam_entry(Call& call) {
    return condensed_swap_entry<T>(call, [](const auto& mat, auto& meds, std::uint64_t max_iter, km::Checks& checks) {
        return km::fasterpam(mat, meds, max_iter, nullptr, checks);
    });
}

// Written out in full because seed is a fourth argument that condensed_swap_entry does not read.
// The generator is built anew from the seed on each call, so no random state carries over between
// calls.
template <class T>
PyResult<PyRef> rand_fasterpam_entry(Call& call) {
    auto dist = call.arg<Array<T, 1>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    auto seed = call.arg<std::uint64_t>("seed");
    if (call.failed()) return call.take_error();
    auto args = condensed_args(call, *dist, *meds);
    if (!args) return std::move(args).error();
    math::ChaCha12 rng(*seed);
    auto r = run_checked([&](km::Checks& checks) { return km::fasterpam(args->matrix(), args->meds, *max_iter, &rng, checks); });
    if (!r) return std::move(r).error();
    return swap_result_tuple(std::move(*r), std::move(args->meds));
}

// The algorithm already has the parameter order that condensed_swap_entry calls with (matrix,
// meds, max_iter, checks), so its address is passed directly. The entries below that do the same
// depend on that order too.
template <class T>
PyResult<PyRef> fastpam1_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::fastpam1<T>);
}

template <class T>
PyResult<PyRef> pam_swap_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::pam_swap<T>);
}

template <class T>
PyResult<PyRef> fastmsc_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::fastmsc<T>);
}

template <class T>
PyResult<PyRef> fastermsc_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::fastermsc<T>);
}

template <class T>
PyResult<PyRef> pammedsil_swap_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::pammedsil_swap<T>);
}

template <class T>
PyResult<PyRef> pamsil_swap_entry(Call& call) {
    return condensed_swap_entry<T>(call, &km::pamsil_swap<T>);
}

// Works on the square matrix in place, without copying it; only meds is copied. The squareness of
// dist is checked before the layout of meds.
template <class T>
PyResult<PyRef> dynmsc_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto minimum_k = call.arg<std::uint64_t>("minimum_k");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    auto m = copy_contiguous(call, *meds, "meds");
    if (!m) return std::move(m).error();
    explain_medoids(call, *m, mat.n);
    auto done = run_checked([&](km::Checks& checks) { return km::dynmsc(mat, *m, *minimum_k, *max_iter, checks); });
    if (!done) return std::move(done).error();
    auto& r = *done;
    PyRef value = expect_object(PyFloat_FromDouble(r.value));
    PyRef labels = to_array_1d(std::move(r.labels));
    // Unlike the swap entries, this one returns the medoids held by the result, along with the k
    // they belong to; the copied input list m is dropped.
    PyRef medoids = to_array_1d(std::move(r.medoids));
    PyRef best_k = u64_object(r.k);
    PyRef values = to_array_1d(std::move(r.values));
    PyRef ks = to_array_1d(std::move(r.ks));
    PyRef iters = u64_object(r.iterations);
    PyRef swaps = u64_object(r.swaps);
    return tuple_of({&value, &labels, &medoids, &best_k, &values, &ks, &iters, &swaps});
}

// The only entry here that starts from a count k and not from a medoid or label list, so there is
// no index array to copy.
template <class T>
PyResult<PyRef> pam_build_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto k = call.arg<std::uint64_t>("k");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    // Without points no k could be valid, so the empty matrix gets a text of its own in place of
    // the one about k.
    if (mat.n == 0)
        call.explain("dist is 0 x 0: there are no points to choose medoids from");
    else
        explain_count(call, "k", *k, mat.n);
    auto done = run_checked([&](km::Checks& checks) { return km::pam_build(mat, *k, checks); });
    if (!done) return std::move(done).error();
    auto& r = *done;
    PyRef loss = loss_object(r.loss);
    PyRef labels = to_array_1d(std::move(r.labels));
    PyRef medoids = to_array_1d(std::move(r.medoids));
    // A constant 1 fills the position where alternating_entry returns its iteration count.
    PyRef one = u64_object(1);
    return tuple_of({&loss, &labels, &medoids, &one});
}

// Calls the algorithm directly, without run_checked, and so has to deal with interruption itself
// through the callback and the stopped flag.
template <class T>
PyResult<PyRef> alternating_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    auto m = copy_contiguous(call, *meds, "meds");
    if (!m) return std::move(m).error();
    explain_medoids(call, *m, mat.n);
    // The run holds the interpreter lock; it looks for signals between
    // bounded amounts of work so that Ctrl-C ends a long run.
    auto r = km::alternating(mat, *m, *max_iter, [] { return PyErr_CheckSignals() != 0; });
    // PyErr_CheckSignals returns nonzero with a Python exception already set, KeyboardInterrupt
    // for Ctrl-C by default, and fetch_error passes that exception on. The partial result is
    // discarded.
    if (r.stopped) return fetch_error();
    PyRef loss = loss_object(r.loss);
    PyRef labels = to_array_1d(std::move(r.labels));
    PyRef medoids = to_array_1d(std::move(*m));
    PyRef iters = u64_object(r.iterations);
    return tuple_of({&loss, &labels, &medoids, &iters});
}

// The condensed swap run on a thread pool made for this call alone.
template <class T>
PyResult<PyRef> par_fasterpam_entry(Call& call) {
    auto dist = call.arg<Array<T, 1>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    auto seed = call.arg<std::uint64_t>("seed");
    auto n_cpu = call.arg<std::uint64_t>("n_cpu");
    if (call.failed()) return call.take_error();
    // One resolved number sizes the pool and is also given to the algorithm, so the two agree
    // whatever n_cpu the user passed.
    const std::size_t threads = api::parallel::private_pool_threads(*n_cpu);
    api::parallel::PrivatePool pool(threads);
    auto args = condensed_args(call, *dist, *meds);
    if (!args) return std::move(args).error();
    auto r = run_checked([&](km::Checks& checks) {
        // The checked run encloses the pool, so the pool's work has ended before the result or
        // error is examined. The generator is created inside the task and belongs to this one run.
        return pool.run([&] {
            math::ChaCha12 rng(*seed);
            return km::par_fasterpam(args->matrix(), args->meds, *max_iter, rng, threads, checks);
        });
    });
    if (!r) return std::move(r).error();
    return swap_result_tuple(std::move(*r), std::move(args->meds));
}

// The square matrix is read in place by the pool's work, while the labels are a copy. Only the
// mean score is returned, not the per-point values.
template <class T>
PyResult<PyRef> par_silhouette_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto assi = call.arg<Array<std::uint64_t, 1>>("assi");
    auto n_cpu = call.arg<std::uint64_t>("n_cpu");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    api::parallel::PrivatePool pool(api::parallel::private_pool_threads(*n_cpu));
    auto labels = copy_contiguous(call, *assi, "assi");
    if (!labels) return std::move(labels).error();
    explain_assignment(call, *labels, mat.n);
    auto score = run_in_place([&]() -> api::Result<double> {
        // The latch is shared with the parallel work and read only after pool.run has returned. If
        // it holds an error, that error replaces the score, which may then be incomplete.
        api::StopLatch latch;
        double s = pool.run([&] { return km::par_silhouette(mat, *labels, latch); });
        if (auto e = latch.error()) return *std::move(e);
        return s;
    });
    if (!score) return std::move(score).error();
    return expect_object(PyFloat_FromDouble(*score));
}

namespace {

// The tuple has two items whatever `samples` was, so callers can unpack it the same way in both
// cases.
PyRef silhouette_pair(km::SilhouetteResult&& r) {
    PyRef score = expect_object(PyFloat_FromDouble(r.score));
    PyRef values = to_array_1d(std::move(r.values));
    return tuple_of({&score, &values});
}

}  // namespace

// The length of assi is only explained here, not enforced; the decision is left to the checks
// passed into the run.
template <class T>
PyResult<PyRef> silhouette_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto assi = call.arg<Array<std::uint64_t, 1>>("assi");
    auto samples = call.arg<bool>("samples");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    auto labels = copy_contiguous(call, *assi, "assi");
    if (!labels) return std::move(labels).error();
    explain_assignment(call, *labels, mat.n);
    auto r = run_checked([&](km::Checks& checks) { return km::average_silhouette(mat, *labels, *samples, checks); });
    if (!r) return std::move(r).error();
    return silhouette_pair(std::move(*r));
}

// Takes medoids where silhouette_entry takes labels. The result is used directly, with no error
// value to test in between.
template <class T>
PyResult<PyRef> medoid_silhouette_entry(Call& call) {
    auto dist = call.arg<Array<T, 2>>("dist");
    auto meds = call.arg<Array<std::uint64_t, 1>>("meds");
    auto samples = call.arg<bool>("samples");
    if (call.failed()) return call.take_error();
    auto mat = square_of(call, *dist);
    auto m = copy_contiguous(call, *meds, "meds");
    if (!m) return std::move(m).error();
    explain_medoids(call, *m, mat.n);
    return silhouette_pair(km::average_medoid_silhouette(mat, *m, *samples));
}

// X is the name of another macro, applied once to each type in the list, so a type is added to a
// whole family in one place.
#define VN_KMEDOIDS_ALL(X) X(float) X(double) X(std::int32_t) X(std::int64_t)
// This list has no int64, so the silhouette entries exist for three types and the swap entries for
// four.
#define VN_KMEDOIDS_SIL(X) X(float) X(double) X(std::int32_t)
// Seven entries for each type, which over the four types of VN_KMEDOIDS_ALL gives 28
// instantiations. An entry used with a type that is not listed compiles against the header but
// fails to link.
#define VN_INSTANTIATE_SWAP(T)                                  \
    template PyResult<PyRef> fasterpam_entry<T>(Call&);         \
    template PyResult<PyRef> par_fasterpam_entry<T>(Call&);     \
    template PyResult<PyRef> rand_fasterpam_entry<T>(Call&);    \
    template PyResult<PyRef> fastpam1_entry<T>(Call&);          \
    template PyResult<PyRef> pam_swap_entry<T>(Call&);          \
    template PyResult<PyRef> pam_build_entry<T>(Call&);         \
    template PyResult<PyRef> alternating_entry<T>(Call&);
// The fastmsc, fastermsc, pammedsil, pamsil and dynmsc entries further down are instantiated for
// float and double only, so no integer distances reach them.
VN_KMEDOIDS_ALL(VN_INSTANTIATE_SWAP)
#define VN_INSTANTIATE_SIL(T)                                   \
    template PyResult<PyRef> silhouette_entry<T>(Call&);        \
    template PyResult<PyRef> par_silhouette_entry<T>(Call&);    \
    template PyResult<PyRef> medoid_silhouette_entry<T>(Call&);
VN_KMEDOIDS_SIL(VN_INSTANTIATE_SIL)
#define VN_INSTANTIATE_MSC(T)                                   \
    template PyResult<PyRef> fastmsc_entry<T>(Call&);           \
    template PyResult<PyRef> fastermsc_entry<T>(Call&);         \
    template PyResult<PyRef> pammedsil_swap_entry<T>(Call&);    \
    template PyResult<PyRef> pamsil_swap_entry<T>(Call&);       \
    template PyResult<PyRef> dynmsc_entry<T>(Call&);
VN_INSTANTIATE_MSC(float)
VN_INSTANTIATE_MSC(double)

}  // namespace py
