// Entry bodies of the evaluation measures. Each converts its arguments, copies
// the arrays it reads into owned vectors and computes on the calling thread
// (the measures quadratic in the points or the groups with the lock released,
// checking for Ctrl-C as they go); a failed internal assertion reaches Python
// as InternalFailure.
#include "evaluation.hpp"

#include <initializer_list>
#include <new>
#include <span>
#include <utility>

#include "evaluation/cluster/external/measures.hpp"
#include "evaluation/cluster/internal/cophenetic.hpp"
#include "evaluation/cluster/internal/measures.hpp"
#include "evaluation/outlier/ranking.hpp"
#include "numpy.hpp"
#include "run.hpp"

namespace py {

namespace {

// ---- results ----

PyRef new_float(double v) { return expect_object(PyFloat_FromDouble(v)); }
// Counts become Python ints, which stay exact over the whole 64-bit range; a float would already
// round 2^53 + 1.
PyRef new_uint(std::uint64_t v) { return expect_object(PyLong_FromUnsignedLongLong(v)); }

// A new dict with the entries inserted in the given order.
PyResult<PyRef> make_dict(std::initializer_list<std::pair<const char*, PyRef>> entries) {
    PyRef dict = expect_object(PyDict_New());
    // PyDict_SetItemString takes its own reference, so the entries keep theirs and drop them when
    // the list ends. The first failure gives up the dict and returns the pending exception.
    for (const auto& [key, value] : entries)
        if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) return fetch_error();
    return dict;
}

// ---- copies of array arguments ----

template <class T>
std::vector<T> copy_1d(const Array<T, 1>& a) {
    // Strides count elements, not bytes: with stride 2 the copy takes elements 0, 2, 4 and so on.
    // The index is cast to a signed type first so that a negative stride steps backwards: i = 2
    // with stride -1 reads data[-2].
    std::vector<T> out(a.shape[0]);
    const std::ptrdiff_t stride = a.strides[0];
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.data[static_cast<std::ptrdiff_t>(i) * stride];
    return out;
}

// The notes of the length checks the measures fail: what each argument
// holds and what it must be.
void explain_labels_per_row(Call& call, std::size_t rows, std::size_t labels) {
    // Records a note and rejects nothing. It has to run before the measure, because a failed
    // length check does not come back here to explain itself.
    if (rows != labels)
        call.explain("data has " + std::to_string(rows) + " rows and labels " + std::to_string(labels) +
                     " labels: labels must give each row of data one label");
}

// Like explain_labels_per_row, this leaves the decision to the measure's own check; equal lengths,
// including two empty arrays, add no note.
void explain_label_per_score(Call& call, std::size_t scores, std::size_t labels) {
    if (scores != labels)
        call.explain("scores holds " + std::to_string(scores) + " scores and labels " + std::to_string(labels) +
                     " labels: both must describe the same objects, one score and one label each");
}

// Copies any strided layout into row-major order without gaps, so value (i, t) lands at i * d + t.
// For a column-major 2 x 3 input the strides are 1 and 2: value (0, 1) is read at offset 2 and
// written to index 1.
evaluation::Rows copy_rows(const Array<double, 2>& a) {
    evaluation::Rows rows;
    rows.n = a.shape[0];
    rows.d = a.shape[1];
    const std::size_t count = api::require_buffer<double>(rows.n, rows.d);
    rows.values.resize(count);
    for (std::size_t i = 0; i < rows.n; ++i)
        for (std::size_t t = 0; t < rows.d; ++t)
            rows.values[i * rows.d + t] =
                a.data[static_cast<std::ptrdiff_t>(i) * a.strides[0] + static_cast<std::ptrdiff_t>(t) * a.strides[1]];
    return rows;
}

// ---- internal measures ----

// The converted common arguments of an internal measure.
struct InternalArgs {
    // The fields may be dereferenced once the caller has seen call.failed() return false; until
    // then a failed conversion can leave one empty.
    std::optional<Array<double, 2>> data;
    std::optional<Array<std::int64_t, 1>> labels;
    // Two levels with different meanings: the outer one is filled when the argument was converted,
    // and the inner one is empty when the caller named no noise label.
    std::optional<std::optional<std::int64_t>> noise_label;
    std::optional<LowerName> noise_handling;
};

// Reads the shared arguments but returns no error itself. Callers first read their own extra
// arguments, then test call.failed(), and pass the result to run_internal only after that.
InternalArgs internal_args(Call& call) {
    InternalArgs a;
    a.data = call.arg<Array<double, 2>>("data");
    a.labels = call.arg<Array<std::int64_t, 1>>("labels");
    a.noise_label = call.arg<std::optional<std::int64_t>>("noise_label");
    a.noise_handling = call.arg<LowerName>("noise_handling");
    // Both shapes are needed for the note, so it is skipped when either conversion failed; the
    // conversion error is then what the caller reports.
    if (a.data && a.labels) explain_labels_per_row(call, a.data->shape[0], a.labels->shape[0]);
    return a;
}

// Copies the rows and labels, parses the noise handling, checks the lengths
// and runs the measure on the grouped input.
template <class Measure>
PyResult<PyRef> run_internal(const InternalArgs& a, Measure&& measure) {
    // Expects arguments that all converted, since it dereferences them untested. The copies are
    // locals that end with this call, so the measure must return a finished Python result and keep
    // nothing that refers to them.
    const evaluation::Rows rows = copy_rows(*a.data);
    const std::vector<std::int64_t> labels = copy_1d(*a.labels);
    // Parsed before the lengths are compared, so an unknown noise handling is reported as an
    // ordinary error even when rows and labels also differ in number.
    auto handling = evaluation::parse_noise_handling(a.noise_handling->text);
    if (!handling) return from_core(handling.error());
    evaluation::check_rows_match_labels(rows.n, labels.size());
    const evaluation::LabeledRows in{rows, labels, *a.noise_label, *handling};
    return measure(in);
}

// Takes the result by rvalue so that the per-point values can be moved into to_array_1d; the two
// summary numbers become floats.
PyResult<PyRef> silhouette_dict(evaluation::SilhouetteResult&& r) {
    return make_dict({{"mean", new_float(r.mean)},
                      {"stddev", new_float(r.stddev)},
                      {"values", to_array_1d(std::move(r.values))}});
}

// ---- label comparisons ----

// The labels of `a` in order: the array itself when its labels are
// consecutive, otherwise their copy in `copy` (made while `checks` allow).
std::span<const std::int64_t> labels_in_order(const Array<std::int64_t, 1>& a, std::vector<std::int64_t>& copy,
                                              api::WorkChecks& checks) {
    const std::size_t n = a.shape[0];
    // The returned span then points into the array's own memory, so the array must outlive it.
    // With fewer than two labels the stride is never stepped, so its value does not matter.
    if (a.strides[0] == 1 || n < 2) return {a.data, n};
    copy.resize(n);
    const std::ptrdiff_t stride = a.strides[0];
    for (std::size_t i = 0; i < n; ++i) {
        // Stopping returns an empty span, which looks just like an empty input. The caller must
        // therefore ask checks.error() before it uses the labels.
        if (checks(1)) return {};
        copy[i] = a.data[static_cast<std::ptrdiff_t>(i) * stride];
    }
    // This span views the caller's vector, which has to stay alive and unchanged while the labels
    // are in use.
    return copy;
}

// Builds the contingency table and computes `measure(table, checks)` from it
// in one run with the lock released and the signals watched (numbering the
// labels sorts them, and a table of thousands of labels on each side has
// millions of cells: seconds of work that check as they go); then
// `convert(value)` gives the Python result.
template <class Measure, class Convert>
PyResult<PyRef> with_table(Call& call, Measure&& measure, Convert&& convert) {
    // All six arguments are read before the failure test, so everything dereferenced below is
    // known to have been converted.
    auto labels1 = call.arg<Array<std::int64_t, 1>>("labels1");
    auto labels2 = call.arg<Array<std::int64_t, 1>>("labels2");
    auto self_pairing = call.arg<bool>("self_pairing");
    auto break_noise = call.arg<bool>("break_noise_clusters");
    auto noise1 = call.arg<std::optional<std::int64_t>>("noise_label1");
    auto noise2 = call.arg<std::optional<std::int64_t>>("noise_label2");
    if (call.failed()) return call.take_error();
    // The lengths are not rejected here: the note is recorded and both spans go on to
    // build_contingency_table at their own lengths.
    if (labels1->shape[0] != labels2->shape[0])
        call.explain("labels1 holds " + std::to_string(labels1->shape[0]) + " labels and labels2 " +
                     std::to_string(labels2->shape[0]) + ": both must label the same points, one label each");
    using R = std::invoke_result_t<Measure&, const evaluation::ContingencyTable&, api::WorkChecks&>;
    // The body runs with the interpreter lock released, so it must not create or touch Python
    // objects; the Python result is made by convert after the run has ended.
    auto value = run_in_place([&]() -> api::Result<R> {
        // One object serves the copies, the table and the measure, so a stop noticed in one stage
        // is still visible to the tests that follow it.
        api::WorkChecks checks;
        std::vector<std::int64_t> copy1, copy2;
        const auto l1 = labels_in_order(*labels1, copy1, checks);
        const auto l2 = labels_in_order(*labels2, copy2, checks);
        // Without this test a copy that was cut short would go on as an empty set of labels and
        // could end in a plausible but wrong result.
        if (auto e = checks.error()) return *std::move(e);
        auto t = evaluation::build_contingency_table(l1, l2, *self_pairing, *break_noise, *noise1, *noise2, checks);
        // Asked before the table's own status, so that an interruption is what gets reported,
        // whatever the unfinished build returned.
        if (auto e = checks.error()) return *std::move(e);
        if (!t) return std::move(t).error();
        R r = measure(*t, checks);
        // The measure returns a plain value with no room for an error; a value computed up to an
        // interruption is recognised here and dropped.
        if (auto e = checks.error()) return *std::move(e);
        return r;
    });
    if (!value) return std::move(value).error();
    return convert(*value);
}

// ---- outlier rankings ----

struct ScoresAndLabels {
    // Parallel vectors: scores[i] and labels[i] describe the same object.
    std::vector<double> scores;
    std::vector<std::uint8_t> labels;
};

// Shared by the ranking entries that need nothing but scores and labels. Unequal lengths add a
// note and are still copied as given; the kernel receives both and does its own checking.
PyResult<ScoresAndLabels> scores_and_labels(Call& call) {
    auto scores = call.arg<Array<double, 1>>("scores");
    auto labels = call.arg<Array<std::uint8_t, 1>>("labels");
    if (call.failed()) return call.take_error();
    explain_label_per_score(call, scores->shape[0], labels->shape[0]);
    return ScoresAndLabels{copy_1d(*scores), copy_1d(*labels)};
}

// The kernel is a template argument, so every instance is a separate function with the plain Call
// signature. It is called directly, without run_checked or run_in_place, so this code neither
// releases the lock nor polls for signals while it runs.
template <double (*Kernel)(std::span<const double>, std::span<const std::uint8_t>)>
PyResult<PyRef> outlier_float(Call& call) {
    auto in = scores_and_labels(call);
    if (!in) return std::move(in).error();
    return new_float(Kernel(in->scores, in->labels));
}

}  // namespace

// The four pair counts and mirkin are integers and go through new_uint; the other entries are
// ratios and become floats.
PyResult<PyRef> pair_counting(Call& call) {
    return with_table(call, evaluation::pair_counting, [](const evaluation::PairCountingResult& r) {
        return make_dict({{"in_both", new_uint(r.counts.in_both)},
                          {"in_first", new_uint(r.counts.in_first)},
                          {"in_second", new_uint(r.counts.in_second)},
                          {"in_none", new_uint(r.counts.in_none)},
                          {"f1", new_float(r.f1)},
                          {"precision", new_float(r.precision)},
                          {"recall", new_float(r.recall)},
                          {"fowlkes_mallows", new_float(r.fowlkes_mallows)},
                          {"rand_index", new_float(r.rand_index)},
                          {"adjusted_rand_index", new_float(r.adjusted_rand_index)},
                          {"jaccard", new_float(r.jaccard)},
                          {"mirkin", new_uint(r.mirkin)}});
    });
}

// The keys are what Python code looks up, and they match the field names of the result. The dict
// keeps the order written here, so moving a line changes the order a caller sees when iterating.
PyResult<PyRef> entropy_measures(Call& call) {
    return with_table(call, evaluation::entropy_measures, [](const evaluation::EntropyResult& e) {
        return make_dict({{"entropy_first", new_float(e.entropy_first)},
                          {"entropy_second", new_float(e.entropy_second)},
                          {"entropy_joint", new_float(e.entropy_joint)},
                          {"mutual_information", new_float(e.mutual_information)},
                          {"variation_of_information", new_float(e.variation_of_information)},
                          {"expected_mutual_information", new_float(e.expected_mutual_information)},
                          {"conditional_entropy_first", new_float(e.conditional_entropy_first)},
                          {"conditional_entropy_second", new_float(e.conditional_entropy_second)},
                          {"upper_bound_mi", new_float(e.upper_bound_mi)},
                          {"upper_bound_vi", new_float(e.upper_bound_vi)},
                          {"joint_nmi", new_float(e.joint_nmi)},
                          {"min_nmi", new_float(e.min_nmi)},
                          {"max_nmi", new_float(e.max_nmi)},
                          {"arithmetic_nmi", new_float(e.arithmetic_nmi)},
                          {"geometric_nmi", new_float(e.geometric_nmi)},
                          {"normalized_vi", new_float(e.normalized_vi)}});
    });
}

// Returns both directions of each comparison, so that neither labelling has to be treated as the
// reference; swapping the arguments is not needed to get the inverse.
PyResult<PyRef> set_matching_purity(Call& call) {
    return with_table(call, evaluation::set_matching_purity, [](const evaluation::SetMatchingResult& s) {
        return make_dict({{"purity", new_float(s.purity)},
                          {"inverse_purity", new_float(s.inverse_purity)},
                          {"f_first", new_float(s.f_first)},
                          {"f_second", new_float(s.f_second)}});
    });
}

PyResult<PyRef> bcubed(Call& call) {
    return with_table(call, evaluation::bcubed, [](const evaluation::BCubedResult& b) {
        return make_dict(
            {{"precision", new_float(b.precision)}, {"recall", new_float(b.recall)}, {"f1", new_float(b.f1)}});
    });
}

// A single number needs no dict: the conversion returns a bare Python float.
PyResult<PyRef> maximum_matching_accuracy(Call& call) {
    return with_table(call, evaluation::maximum_matching_accuracy, [](double r) { return new_float(r); });
}

PyResult<PyRef> pair_sets_index(Call& call) {
    return with_table(call, evaluation::pair_sets_index, [](const evaluation::PairSetsResult& p) {
        return make_dict({{"simplified_psi", new_float(p.simplified_psi)}, {"psi", new_float(p.psi)}});
    });
}

// The pattern of the checked internal measures: read the shared arguments, read the extra one,
// test for failure once, then run. The copying in run_internal happens before run_checked starts,
// and the dict is built after it has returned.
PyResult<PyRef> silhouette_score(Call& call) {
    auto a = internal_args(call);
    auto penalize = call.arg<bool>("penalize");
    if (call.failed()) return call.take_error();
    // The return type is spelled out because the body returns an error in one place and a Python
    // object in another, from which a lambda cannot deduce one type.
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto r = run_checked([&](api::WorkChecks& checks) { return evaluation::silhouette(in, *penalize, checks); });
        if (!r) return std::move(r).error();
        return silhouette_dict(std::move(*r));
    });
}

PyResult<PyRef> simplified_silhouette_score(Call& call) {
    auto a = internal_args(call);
    auto penalize = call.arg<bool>("penalize");
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto r = run_checked(
            [&](api::WorkChecks& checks) { return evaluation::simplified_silhouette(in, *penalize, checks); });
        if (!r) return std::move(r).error();
        return silhouette_dict(std::move(*r));
    });
}

// The exponent p is passed on as converted; its range is not tested here.
PyResult<PyRef> davies_bouldin(Call& call) {
    auto a = internal_args(call);
    auto p = call.arg<double>("p");
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto r = run_checked([&](api::WorkChecks& checks) { return evaluation::davies_bouldin(in, *p, checks); });
        if (!r) return std::move(r).error();
        return new_float(*r);
    });
}

// Calls the measure directly instead of through run_checked: it takes no WorkChecks, so there is
// no point at which it could be stopped early.
PyResult<PyRef> variance_ratio(Call& call) {
    auto a = internal_args(call);
    auto penalize = call.arg<bool>("penalize");
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        return new_float(evaluation::variance_ratio(in, *penalize));
    });
}

PyResult<PyRef> pbm(Call& call) {
    auto a = internal_args(call);
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto r = run_checked([&](api::WorkChecks& checks) { return evaluation::pbm(in, checks); });
        if (!r) return std::move(r).error();
        return new_float(*r);
    });
}

PyResult<PyRef> squared_error_stats(Call& call) {
    auto a = internal_args(call);
    if (call.failed()) return call.take_error();
    // No return type is needed here, since the single return already has make_dict's result type.
    // This measure too is called directly and takes no checks.
    return run_internal(a, [&](const evaluation::LabeledRows& in) {
        const auto s = evaluation::squared_error_stats(in);
        return make_dict({{"mean", new_float(s.mean)},
                          {"sum_of_squares", new_float(s.sum_of_squares)},
                          {"rmsd", new_float(s.rmsd)}});
    });
}

PyResult<PyRef> cluster_radius_stats(Call& call) {
    auto a = internal_args(call);
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) {
        const auto r = evaluation::cluster_radius_stats(in);
        return make_dict({{"weighted", new_float(r.weighted)}, {"unweighted", new_float(r.unweighted)}});
    });
}

// Goes through run_checked, so an interruption comes back as an error in r and is returned before
// the value is read.
PyResult<PyRef> c_index_score(Call& call) {
    auto a = internal_args(call);
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto r = run_checked([&](api::WorkChecks& checks) { return evaluation::c_index(in, checks); });
        if (!r) return std::move(r).error();
        return new_float(*r);
    });
}

PyResult<PyRef> concordance(Call& call) {
    auto a = internal_args(call);
    if (call.failed()) return call.take_error();
    return run_internal(a, [&](const evaluation::LabeledRows& in) -> PyResult<PyRef> {
        auto done = run_checked([&](api::WorkChecks& checks) { return evaluation::concordance(in, checks); });
        if (!done) return std::move(done).error();
        // A const reference is enough, as both numbers are copied into floats; nothing is moved
        // out of the result.
        const auto& r = *done;
        return make_dict({{"gamma", new_float(r.gamma)}, {"tau", new_float(r.tau)}});
    });
}

// Reads its arguments itself because it takes k and has no noise settings, which internal_args
// would ask for. The rows and labels are copied before the lock is released, so the pool works on
// vectors that Python code cannot reach.
PyResult<PyRef> neighbor_consistency(Call& call) {
    auto data = call.arg<Array<double, 2>>("data");
    auto labels = call.arg<Array<std::int64_t, 1>>("labels");
    auto k = call.arg<std::uint64_t>("k");
    if (call.failed()) return call.take_error();
    explain_labels_per_row(call, data->shape[0], labels->shape[0]);
    const auto rows = copy_rows(*data);
    const auto l = copy_1d(*labels);
    // The points are spread over the pool: the lock is released meanwhile.
    auto done = run_in_place([&]() -> api::Result<evaluation::NeighborConsistency> {
        return evaluation::neighbor_consistency(rows, l, *k);
    });
    if (!done) return std::move(done).error();
    // A non-const reference, so that the two per-element vectors can be moved into arrays instead
    // of copied.
    auto& r = *done;
    return make_dict({{"average", new_float(r.average)},
                      {"full", new_float(r.full)},
                      {"per_element_average", to_array_1d(std::move(r.per_element_average))},
                      {"per_element_full", to_array_1d(std::move(r.per_element_full))}});
}

// Takes a noise label but no noise handling, so it bypasses internal_args and run_internal and
// passes its copies straight to the measure.
PyResult<PyRef> dbcv_score(Call& call) {
    auto data = call.arg<Array<double, 2>>("data");
    auto labels = call.arg<Array<std::int64_t, 1>>("labels");
    auto noise_label = call.arg<std::optional<std::int64_t>>("noise_label");
    if (call.failed()) return call.take_error();
    explain_labels_per_row(call, data->shape[0], labels->shape[0]);
    const auto rows = copy_rows(*data);
    const auto l = copy_1d(*labels);
    auto r = run_checked([&](api::WorkChecks& checks) { return evaluation::dbcv(rows, l, *noise_label, checks); });
    if (!r) return std::move(r).error();
    return new_float(*r);
}

namespace {

// What a linkage argument must be, for a failed check of its merges.
void explain_linkage(Call& call, const std::string& name, const Array<double, 2>& a) {
    // The text shows the shape received: a linkage of five points prints as "linkage (4 x 4)". It
    // is recorded before the merges are read, so a failed check there can carry it.
    call.explain(name + " (" + std::to_string(a.shape[0]) + " x " + std::to_string(a.shape[1]) +
                 ") must be a linkage matrix as to_scipy_linkage() or scipy give it: n - 1 rows of (cluster, "
                 "cluster, height, size), each merge naming two clusters that exist and are not merged yet");
}

}  // namespace

PyResult<PyRef> cophenetic_distance_vector(Call& call) {
    auto linkage = call.arg<Array<double, 2>>("linkage");
    if (call.failed()) return call.take_error();
    explain_linkage(call, "linkage", *linkage);
    // The merges are built before the result array is allocated, so a malformed linkage fails
    // without first claiming memory for all the pairs.
    const auto merges = evaluation::linkage_to_merges(view_of(*linkage));
    // Every merge joins two clusters into one, so n points take n - 1 rows: 4 rows mean 5 points
    // and 10 pairs.
    const std::size_t n = linkage->shape[0] + 1;
    // The result array is made empty and filled in place with the lock
    // released: no copy, and its pages are first touched by the threads
    // that fill them.
    double* data = nullptr;
    // new_array_1d sets data to the memory of the new array, which array keeps alive during the
    // fill. The contents mean nothing until the fill has succeeded, so an error below returns
    // without handing the array out.
    auto array = new_array_1d<double>(api::require_pair_buffer<double>(n), data);
    if (!array) return std::move(array).error();
    auto done = run_in_place([&] { return evaluation::cophenetic_distances_into(merges, n, data); });
    if (!done) return std::move(done).error();
    return std::move(*array);
}

PyResult<PyRef> cophenetic_corr(Call& call) {
    auto linkage1 = call.arg<Array<double, 2>>("linkage1");
    auto linkage2 = call.arg<Array<double, 2>>("linkage2");
    if (call.failed()) return call.take_error();
    // Differing sizes are an ordinary ValueError here, returned before any merge is read, unlike
    // the label checks, which are left to the measures.
    if (linkage1->shape[0] != linkage2->shape[0])
        return PyErr::lazy(PyExc_ValueError, "linkage matrices must have the same number of rows")
            .with_note("linkage1 has " + std::to_string(linkage1->shape[0]) + " rows and linkage2 " +
                       std::to_string(linkage2->shape[0]) + ": both must merge the same points (n - 1 rows each)");
    // Both notes are recorded up front because either matrix may be the one that fails; the name
    // in the text tells them apart.
    explain_linkage(call, "linkage1", *linkage1);
    explain_linkage(call, "linkage2", *linkage2);
    // Holds for both matrices, since their row counts were found equal above.
    const std::size_t n = linkage1->shape[0] + 1;
    const auto m1 = evaluation::linkage_to_merges(view_of(*linkage1));
    const auto m2 = evaluation::linkage_to_merges(view_of(*linkage2));
    // With the lock released while this thread watches for signals.
    auto r = run_in_place([&] { return evaluation::cophenetic_correlation(m1, m2, n); });
    if (!r) return std::move(r).error();
    return new_float(*r);
}

namespace eo = evaluation::outlier;

PyResult<PyRef> outlier_auroc(Call& call) { return outlier_float<&eo::auroc>(call); }
PyResult<PyRef> outlier_auprc(Call& call) { return outlier_float<&eo::auprc>(call); }
PyResult<PyRef> outlier_average_precision(Call& call) { return outlier_float<&eo::average_precision>(call); }
PyResult<PyRef> outlier_prg_auc(Call& call) { return outlier_float<&eo::prg_auc>(call); }
PyResult<PyRef> outlier_maximum_f1(Call& call) { return outlier_float<&eo::maximum_f1>(call); }
PyResult<PyRef> outlier_r_precision(Call& call) { return outlier_float<&eo::r_precision>(call); }
PyResult<PyRef> outlier_dcg(Call& call) { return outlier_float<&eo::dcg>(call); }
PyResult<PyRef> outlier_ndcg(Call& call) { return outlier_float<&eo::ndcg>(call); }
PyResult<PyRef> outlier_adjusted_auroc(Call& call) { return outlier_float<&eo::adjusted_auroc>(call); }
PyResult<PyRef> outlier_adjusted_auprc(Call& call) { return outlier_float<&eo::adjusted_auprc>(call); }
PyResult<PyRef> outlier_adjusted_auprgc(Call& call) { return outlier_float<&eo::adjusted_auprgc>(call); }
PyResult<PyRef> outlier_adjusted_average_precision(Call& call) {
    return outlier_float<&eo::adjusted_average_precision>(call);
}
PyResult<PyRef> outlier_adjusted_r_precision(Call& call) { return outlier_float<&eo::adjusted_r_precision>(call); }
PyResult<PyRef> outlier_adjusted_maximum_f1(Call& call) { return outlier_float<&eo::adjusted_maximum_f1>(call); }
PyResult<PyRef> outlier_adjusted_dcg(Call& call) { return outlier_float<&eo::adjusted_dcg>(call); }

// Does not use scores_and_labels because k must be converted before the single failure test, so
// that all three arguments are covered by it.
PyResult<PyRef> outlier_precision_at_k(Call& call) {
    auto scores = call.arg<Array<double, 1>>("scores");
    auto labels = call.arg<Array<std::uint8_t, 1>>("labels");
    auto k = call.arg<std::uint64_t>("k");
    if (call.failed()) return call.take_error();
    const auto s = copy_1d(*scores);
    const auto l = copy_1d(*labels);
    explain_label_per_score(call, s.size(), l.size());
    // The note about k is added when the lengths agree, so that a length mismatch is explained
    // alone. With 5 scores, k = 0 and k = 6 get the note and k = 5 does not. With no scores every
    // k is out of range, and the separate text avoids saying "between 1 and the 0 scores".
    if (s.size() == l.size() && (*k == 0 || *k > s.size()))
        call.explain(s.empty() ? std::string("scores is empty: there is no top k to take")
                               : "k = " + std::to_string(*k) + " must be between 1 and the " +
                                     std::to_string(s.size()) + " scores");
    return new_float(eo::precision_at_k(s, l, *k));
}

PyResult<PyRef> outlier_pr_curve(Call& call) {
    auto in = scores_and_labels(call);
    if (!in) return std::move(in).error();
    const auto curve = eo::pr_curve(in->scores, in->labels);
    // Splits the curve's points into two arrays of the same length; index i in both belongs to one
    // point, in the order pr_curve gave them. An empty curve yields two empty arrays.
    std::vector<double> recall(curve.size()), precision(curve.size());
    for (std::size_t i = 0; i < curve.size(); ++i) {
        recall[i] = curve[i].recall;
        precision[i] = curve[i].precision;
    }
    return make_dict({{"recall", to_array_1d(std::move(recall))}, {"precision", to_array_1d(std::move(precision))}});
}

}  // namespace py
