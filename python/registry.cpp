// Module start-up and the registration table.
//
// Every function and class of the module has one record below, in the order
// in which the module adds them; each name is appended to `__all__` as it is
// added. A record whose body (or class) does not exist yet is skipped, so a
// function appears in the module as soon as its body lands.
#include <string>
#include <utility>
#include <vector>

#include "api/workers.hpp"
#include "classes.hpp"
#include "density.hpp"
#include "density_outliers.hpp"
#include "docstrings.hpp"
#include "em.hpp"
#include "entries.hpp"
#include "evaluation.hpp"
#include "hdbscan.hpp"
#include "hierarchical.hpp"
#include "hierarchical_dataspace.hpp"
#include "hierarchical_set.hpp"
#include "kmeans.hpp"
#include "kmeans_variants.hpp"
#include "kmedoids.hpp"
#include "outlier.hpp"
#include "outlier_angle.hpp"
#include "outlier_id.hpp"
#include "run.hpp"
#include "search.hpp"
#include "spherical.hpp"

namespace py {

// The module's `__all__` list, created empty by the first addition.
static PyResult<PyRef> all_list(PyObject* module) {
    // PyObject_GetAttrString returns a new reference, or null with an exception set, so steal is
    // the right way to wrap it and the null case still has an error to look at.
    PyRef list = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (list) {
        // An `__all__` of another type, such as a tuple, is reported as a cast error and is
        // neither converted nor replaced; PyList_Append in module_add needs a real list.
        if (!PyList_Check(list.get())) return cast_error(list.get(), "list");
        return list;
    }
    // Only a missing attribute leads on to creating the list. A different exception from the
    // lookup is passed to the caller, since treating it as "missing" would hide it and overwrite
    // whatever the module holds.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    // The AttributeError has served its purpose. Left set, it would still be pending during the
    // following Python calls and could surface later as an error of an import that went well.
    PyErr_Clear();
    list = expect_object(PyList_New(0));
    // The module takes its own reference to the same list object that is returned. Later appends
    // through the returned reference are therefore visible in the module, with no need to set the
    // attribute again.
    if (PyObject_SetAttrString(module, "__all__", list.get()) < 0) return fetch_error();
    return list;
}

// Kept outside the unnamed namespace below, so it can be called from other source files. It looks
// the list up on each call and holds no state of its own, which lets additions from different
// places end up in one `__all__` in the order they are made.
PyResult<api::Ok> module_add(PyObject* module, PyObject* name, PyObject* value) {
    auto list = all_list(module);
    if (!list) return std::move(list).error();
    // The name goes into the list before the attribute is set. PyList_Append takes its own
    // reference to `name`, so the caller keeps the one it holds. Names are not compared with those
    // already present: adding the same name twice would list it twice, while the attribute would
    // simply be replaced.
    VN_CHECK(PyList_Append(list->get(), name) == 0, "could not append __name__ to __all__");
    // If this fails, the name is already in `__all__`. Nothing takes it out again; the error
    // travels up to module_exec, which fails the whole import, so the half-updated list does not
    // reach a user through a successful import.
    if (PyObject_SetAttr(module, name, value) < 0) return fetch_error();
    return api::Ok{};
}

namespace {

// Decides two things for a record: what the function object is tied to, and which attribute name
// it gets. add_function and make_tables both test these values, so a new kind needs handling in
// both, and in the loop of module_exec if it is not a function.
enum class Added : unsigned char {
    // In Python such a function shows None for both `__self__` and `__module__`, and its stub
    // receives a null self.
    Unbound,          // plain function object, no self, no module
    // The signature already carries the final name, leading underscore included:
    // "_compute_pairwise_distances_f32" is added exactly as written.
    Bound,            // bound to the module, added under its own name
    // The attribute and the function's own name differ here. The record "fasterpam_f32(...)"
    // becomes the module attribute `_fasterpam_f32`, whose `__name__` is still "fasterpam_f32".
    BoundUnderscore,  // bound to the module, added under "_" + its name
    // Tells the other code to leave signature, description and body alone, as they are null in
    // such a record.
    Class,
};

// Adds one class to the module (created by its first request).
using AddClass = PyResult<api::Ok> (*)(PyObject* module);

// One row of the table, either a function or a class. `how` says which half is filled: a function
// has the first four members and null in the last two, a class has the reverse. Code that reads a
// row must therefore look at `how` before touching the signature. The rows hold pointers to string
// literals and functions, which lets the whole table be a compile-time constant.
struct Record {
    // This one string feeds the Python-visible signature, the function's name and the parsed
    // argument description. Changing it changes all three together, and the body asks for its
    // arguments by the same names.
    const char* signature;    // text signature; the name is the part before '('
    // Empty for functions whose record brings no text of its own; the string is still passed on
    // and is not null.
    const char* description;  // docstring text after the separator
    Added how;
    // The function that does the work, given a Call. A null pointer makes module_exec skip the
    // record, while its slot in the tables is still filled.
    Body body;
    const char* class_name;
    // Invoked with the module by module_exec and responsible for the whole addition, including the
    // name. A null pointer skips the record.
    AddClass add_class;
};

// Builds a function row. Being constexpr, it can be used in the constant table, whose contents are
// then available as template arguments and constant expressions in the stubs.
constexpr Record fn(const char* signature, const char* description, Added how, Body body) {
    return {signature, description, how, body, nullptr, nullptr};
}

// Builds a class row. The null signature is the reason why takes_no_arguments and the string work
// in make_tables must be guarded by a test for Added::Class.
constexpr Record cls(const char* name, AddClass add) { return {nullptr, nullptr, Added::Class, nullptr, name, add}; }

// clang-format off
constexpr Record kRecords[] = {
    // ---- exec ----
    fn("get_pool_parallelism()", "", Added::Unbound, &get_pool_parallelism),
    fn("dbscan_f32(data, eps, min_points, distance, *, index)", "", Added::Unbound, &dbscan<float>),
    fn("dbscan_f64(data, eps, min_points, distance, *, index)", "", Added::Unbound, &dbscan<double>),
    fn("parallel_dbscan_f32(data, eps, min_points, distance, *, index)", "", Added::Unbound, &parallel_dbscan<float>),
    fn("parallel_dbscan_f64(data, eps, min_points, distance, *, index)", "", Added::Unbound, &parallel_dbscan<double>),
    fn("optics_f32(data, eps, min_points, distance, *, index)", "", Added::Unbound, &optics<float>),
    fn("optics_f64(data, eps, min_points, distance, *, index)", "", Added::Unbound, &optics<double>),
    cls("OpticsResultF32", &add_class<OpticsResultClass<float>>),
    cls("OpticsResultF64", &add_class<OpticsResultClass<double>>),
    cls("KMeansParams", &add_kmeans_params_class),
    fn("lloyd_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::Lloyd>),
    fn("lloyd_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::Lloyd>),
    fn("elkan_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::Elkan>),
    fn("elkan_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::Elkan>),
    fn("hamerly_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::Hamerly>),
    fn("hamerly_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::Hamerly>),
    fn("hartigan_wong_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::HartiganWong>),
    fn("hartigan_wong_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::HartiganWong>),
    fn("macqueen_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::MacQueen>),
    fn("macqueen_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::MacQueen>),
    fn("shallot_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::Shallot>),
    fn("shallot_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::Shallot>),
    fn("exponion_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::Exponion>),
    fn("exponion_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::Exponion>),
    fn("kmedians_f32(data, params)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::KMedians>)),
    fn("kmedians_f64(data, params)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::KMedians>)),
    fn("kgmedians_f32(data, params, gamma, alpha)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::KGMedians>)),
    fn("kgmedians_f64(data, params, gamma, alpha)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::KGMedians>)),
    fn("kgeometric_f32(data, params, steps)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::KGeometric>)),
    fn("kgeometric_f64(data, params, steps)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::KGeometric>)),
    fn("kgeometric_sh_f32(data, params, steps)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::KGeometricSH>)),
    fn("kgeometric_sh_f64(data, params, steps)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::KGeometricSH>)),
    fn("kharmonic_f32(data, params, p)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::KHarmonic>)),
    fn("kharmonic_f64(data, params, p)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::KHarmonic>)),
    fn("tkmeans_f32(data, params, alpha)", "", Added::Unbound, (&kmeans_variant_entry<float, VariantKind::TKMeans>)),
    fn("tkmeans_f64(data, params, alpha)", "", Added::Unbound, (&kmeans_variant_entry<double, VariantKind::TKMeans>)),
    fn("lloyd_blas_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::LloydBlas>),
    fn("lloyd_blas_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::LloydBlas>),
    fn("lloyd_naive_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::LloydNaive>),
    fn("lloyd_naive_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::LloydNaive>),
    fn("hartigan_wong_quick_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::HartiganWongQuick>),
    fn("hartigan_wong_quick_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::HartiganWongQuick>),
    fn("simp_elkan_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::SimpElkan>),
    fn("simp_elkan_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::SimpElkan>),
    fn("simp_hamerly_f32(data, params)", "", Added::Unbound, &kmeans_entry<float, cluster::kmeans::Algorithm::SimpHamerly>),
    fn("simp_hamerly_f64(data, params)", "", Added::Unbound, &kmeans_entry<double, cluster::kmeans::Algorithm::SimpHamerly>),
    fn("fuzzy_lloyd_f32(data, params, m)", "", Added::Unbound, &fuzzy_lloyd_entry<float>),
    fn("fuzzy_lloyd_f64(data, params, m)", "", Added::Unbound, &fuzzy_lloyd_entry<double>),
    fn("spherical_lloyd_f32(data, params)", "", Added::Unbound, &spherical_entry<float, SphericalAlgorithm::Lloyd>),
    fn("spherical_lloyd_f64(data, params)", "", Added::Unbound, &spherical_entry<double, SphericalAlgorithm::Lloyd>),
    fn("spherical_elkan_f32(data, params)", "", Added::Unbound, &spherical_entry<float, SphericalAlgorithm::Elkan>),
    fn("spherical_elkan_f64(data, params)", "", Added::Unbound, &spherical_entry<double, SphericalAlgorithm::Elkan>),
    fn("spherical_simp_elkan_f32(data, params)", "", Added::Unbound, &spherical_entry<float, SphericalAlgorithm::SimpElkan>),
    fn("spherical_simp_elkan_f64(data, params)", "", Added::Unbound, &spherical_entry<double, SphericalAlgorithm::SimpElkan>),
    fn("spherical_hamerly_f32(data, params)", "", Added::Unbound, &spherical_entry<float, SphericalAlgorithm::Hamerly>),
    fn("spherical_hamerly_f64(data, params)", "", Added::Unbound, &spherical_entry<double, SphericalAlgorithm::Hamerly>),
    fn("spherical_simp_hamerly_f32(data, params)", "", Added::Unbound, &spherical_entry<float, SphericalAlgorithm::SimpHamerly>),
    fn("spherical_simp_hamerly_f64(data, params)", "", Added::Unbound, &spherical_entry<double, SphericalAlgorithm::SimpHamerly>),
    fn("spherical_lloyd_sparse_f32(data, params)", "", Added::Unbound, &spherical_sparse_entry<float, SphericalAlgorithm::Lloyd>),
    fn("spherical_lloyd_sparse_f64(data, params)", "", Added::Unbound, &spherical_sparse_entry<double, SphericalAlgorithm::Lloyd>),
    fn("spherical_elkan_sparse_f32(data, params)", "", Added::Unbound, &spherical_sparse_entry<float, SphericalAlgorithm::Elkan>),
    fn("spherical_elkan_sparse_f64(data, params)", "", Added::Unbound, &spherical_sparse_entry<double, SphericalAlgorithm::Elkan>),
    fn("spherical_simp_elkan_sparse_f32(data, params)", "", Added::Unbound, &spherical_sparse_entry<float, SphericalAlgorithm::SimpElkan>),
    fn("spherical_simp_elkan_sparse_f64(data, params)", "", Added::Unbound, &spherical_sparse_entry<double, SphericalAlgorithm::SimpElkan>),
    fn("spherical_hamerly_sparse_f32(data, params)", "", Added::Unbound, &spherical_sparse_entry<float, SphericalAlgorithm::Hamerly>),
    fn("spherical_hamerly_sparse_f64(data, params)", "", Added::Unbound, &spherical_sparse_entry<double, SphericalAlgorithm::Hamerly>),
    fn("spherical_simp_hamerly_sparse_f32(data, params)", "", Added::Unbound, &spherical_sparse_entry<float, SphericalAlgorithm::SimpHamerly>),
    fn("spherical_simp_hamerly_sparse_f64(data, params)", "", Added::Unbound, &spherical_sparse_entry<double, SphericalAlgorithm::SimpHamerly>),
    fn("diagonal_em_f32(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &diagonal_em<float>),
    fn("diagonal_em_f64(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &diagonal_em<double>),
    fn("spherical_em_f32(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &spherical_em<float>),
    fn("spherical_em_f64(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &spherical_em<double>),
    fn("multivariate_em_f32(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &multivariate_em<float>),
    fn("multivariate_em_f64(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, variant, seed)", "", Added::Unbound, &multivariate_em<double>),
    fn("von_mises_fisher_em_sparse_f32(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, init_kappa, seed)", "", Added::Unbound, &von_mises_fisher_em_sparse<float>),
    fn("von_mises_fisher_em_sparse_f64(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, noise_ratio, init_kappa, seed)", "", Added::Unbound, &von_mises_fisher_em_sparse<double>),
    fn("pair_counting(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &pair_counting),
    fn("entropy_measures(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &entropy_measures),
    fn("bcubed(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &bcubed),
    fn("set_matching_purity(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &set_matching_purity),
    fn("maximum_matching_accuracy(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &maximum_matching_accuracy),
    fn("pair_sets_index(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)", "", Added::Unbound, &pair_sets_index),
    fn("simplified_silhouette_score(data, labels, noise_label=None, noise_handling=\"ignore\", penalize=False)", "", Added::Unbound, &simplified_silhouette_score),
    fn("silhouette_score(data, labels, noise_label=None, noise_handling=\"ignore\", penalize=False)", "", Added::Unbound, &silhouette_score),
    fn("davies_bouldin(data, labels, noise_label=None, noise_handling=\"ignore\", p=1.0)", "", Added::Unbound, &davies_bouldin),
    fn("variance_ratio(data, labels, noise_label=None, noise_handling=\"ignore\", penalize=False)", "", Added::Unbound, &variance_ratio),
    fn("squared_error_stats(data, labels, noise_label=None, noise_handling=\"ignore\")", "", Added::Unbound, &squared_error_stats),
    fn("c_index_score(data, labels, noise_label=None, noise_handling=\"ignore\")", "", Added::Unbound, &c_index_score),
    fn("concordance(data, labels, noise_label=None, noise_handling=\"ignore\")", "", Added::Unbound, &concordance),
    fn("cluster_radius_stats(data, labels, noise_label=None, noise_handling=\"ignore\")", "", Added::Unbound, &cluster_radius_stats),
    fn("neighbor_consistency(data, labels, k)", "", Added::Unbound, &neighbor_consistency),
    fn("pbm(data, labels, noise_label=None, noise_handling=\"ignore\")", "", Added::Unbound, &pbm),
    fn("dbcv_score(data, labels, noise_label=None)", "", Added::Unbound, &dbcv_score),
    fn("cophenetic_distance_vector(linkage)", "Compute pairwise cophenetic distances from a scipy-style linkage matrix.\n`linkage` is (n-1, 4): [idx1, idx2, distance, size].\nReturns a condensed lower-triangular distance vector of length n*(n-1)/2.", Added::Unbound, &cophenetic_distance_vector),
    fn("cophenetic_corr(linkage1, linkage2)", "Compute Pearson correlation between the cophenetic distances of two\nscipy-style linkage matrices (each (n-1, 4)).", Added::Unbound, &cophenetic_corr),
    fn("outlier_auroc(scores, labels)", "", Added::Unbound, &outlier_auroc),
    fn("outlier_adjusted_auroc(scores, labels)", "", Added::Unbound, &outlier_adjusted_auroc),
    fn("outlier_adjusted_auprc(scores, labels)", "", Added::Unbound, &outlier_adjusted_auprc),
    fn("outlier_adjusted_auprgc(scores, labels)", "", Added::Unbound, &outlier_adjusted_auprgc),
    fn("outlier_adjusted_average_precision(scores, labels)", "", Added::Unbound, &outlier_adjusted_average_precision),
    fn("outlier_adjusted_r_precision(scores, labels)", "", Added::Unbound, &outlier_adjusted_r_precision),
    fn("outlier_adjusted_maximum_f1(scores, labels)", "", Added::Unbound, &outlier_adjusted_maximum_f1),
    fn("outlier_adjusted_dcg(scores, labels)", "", Added::Unbound, &outlier_adjusted_dcg),
    fn("outlier_average_precision(scores, labels)", "", Added::Unbound, &outlier_average_precision),
    fn("outlier_auprc(scores, labels)", "", Added::Unbound, &outlier_auprc),
    fn("outlier_pr_curve(scores, labels)", "", Added::Unbound, &outlier_pr_curve),
    fn("outlier_prg_auc(scores, labels)", "", Added::Unbound, &outlier_prg_auc),
    fn("outlier_dcg(scores, labels)", "", Added::Unbound, &outlier_dcg),
    fn("outlier_ndcg(scores, labels)", "", Added::Unbound, &outlier_ndcg),
    fn("outlier_maximum_f1(scores, labels)", "", Added::Unbound, &outlier_maximum_f1),
    fn("outlier_precision_at_k(scores, labels, k)", "", Added::Unbound, &outlier_precision_at_k),
    fn("outlier_r_precision(scores, labels)", "", Added::Unbound, &outlier_r_precision),
    // ---- hdbscan ----
    fn("hdbscan_prim_f32(data, min_points, distance)", "", Added::Unbound, &hdbscan_prim<float>),
    fn("hdbscan_prim_f64(data, min_points, distance)", "", Added::Unbound, &hdbscan_prim<double>),
    fn("slink_hdbscan_f32(data, min_points, distance)", "", Added::Unbound, &slink_hdbscan<float>),
    fn("slink_hdbscan_f64(data, min_points, distance)", "", Added::Unbound, &slink_hdbscan<double>),
    fn("heap_of_searchers_hdbscan_f32(data, min_points, *, distance, index)", "", Added::Unbound, &heap_of_searchers_hdbscan<float>),
    fn("heap_of_searchers_hdbscan_f64(data, min_points, *, distance, index)", "", Added::Unbound, &heap_of_searchers_hdbscan<double>),
    fn("restarting_search_hdbscan_f32(data, min_points, *, distance, index)", "", Added::Unbound, &restarting_search_hdbscan<float>),
    fn("restarting_search_hdbscan_f64(data, min_points, *, distance, index)", "", Added::Unbound, &restarting_search_hdbscan<double>),
    fn("boruvka_searchers_hdbscan_f32(data, min_points, *, distance, index)", "", Added::Unbound, &boruvka_searchers_hdbscan<float>),
    fn("boruvka_searchers_hdbscan_f64(data, min_points, *, distance, index)", "", Added::Unbound, &boruvka_searchers_hdbscan<double>),
    fn("buffered_search_hdbscan_f32(data, min_points, slack, *, distance, index)", "", Added::Unbound, &buffered_search_hdbscan<float>),
    fn("buffered_search_hdbscan_f64(data, min_points, slack, *, distance, index)", "", Added::Unbound, &buffered_search_hdbscan<double>),
    fn("lazy_buffered_search_hdbscan_f32(data, min_points, slack, *, distance, index)", "", Added::Unbound, &lazy_buffered_search_hdbscan<float>),
    fn("lazy_buffered_search_hdbscan_f64(data, min_points, slack, *, distance, index)", "", Added::Unbound, &lazy_buffered_search_hdbscan<double>),
    cls("HdbscanHierarchyF32", &add_class<HdbscanHierarchyClass<float>>),
    cls("HdbscanHierarchyF64", &add_class<HdbscanHierarchyClass<double>>),
    // ---- hierarchical ----
    fn("agnes_f32(data, linkage, distance)", "", Added::Unbound, &agnes<float>),
    fn("agnes_f64(data, linkage, distance)", "", Added::Unbound, &agnes<double>),
    fn("anderberg_f32(data, linkage, distance)", "", Added::Unbound, &anderberg<float>),
    fn("anderberg_f64(data, linkage, distance)", "", Added::Unbound, &anderberg<double>),
    fn("muellner_f32(data, linkage, distance)", "", Added::Unbound, &muellner<float>),
    fn("muellner_f64(data, linkage, distance)", "", Added::Unbound, &muellner<double>),
    fn("nn_chain_f32(data, linkage, distance)", "", Added::Unbound, &nn_chain<float>),
    fn("nn_chain_f64(data, linkage, distance)", "", Added::Unbound, &nn_chain<double>),
    fn("geometric_nn_chain_f32(data, linkage)", "", Added::Unbound, &geometric_nn_chain<float>),
    fn("geometric_nn_chain_f64(data, linkage)", "", Added::Unbound, &geometric_nn_chain<double>),
    fn("incremental_nn_chain_f32(data, linkage, index)", "", Added::Unbound, &incremental_nn_chain<float>),
    fn("incremental_nn_chain_f64(data, linkage, index)", "", Added::Unbound, &incremental_nn_chain<double>),
    fn("set_agnes_f32(data, linkage, distance)", "", Added::Unbound, &set_agnes<float>),
    fn("set_agnes_f64(data, linkage, distance)", "", Added::Unbound, &set_agnes<double>),
    fn("set_anderberg_f32(data, linkage, distance)", "", Added::Unbound, &set_anderberg<float>),
    fn("set_anderberg_f64(data, linkage, distance)", "", Added::Unbound, &set_anderberg<double>),
    fn("set_muellner_f32(data, linkage, distance)", "", Added::Unbound, &set_muellner<float>),
    fn("set_muellner_f64(data, linkage, distance)", "", Added::Unbound, &set_muellner<double>),
    fn("set_nn_chain_f32(data, linkage, distance)", "", Added::Unbound, &set_nn_chain<float>),
    fn("set_nn_chain_f64(data, linkage, distance)", "", Added::Unbound, &set_nn_chain<double>),
    fn("heap_of_searchers_single_link_f32(data, index, distance)", "", Added::Unbound, &heap_of_searchers_single_link<float>),
    fn("heap_of_searchers_single_link_f64(data, index, distance)", "", Added::Unbound, &heap_of_searchers_single_link<double>),
    fn("lazy_buffered_search_single_link_f32(data, slack, index, distance)", "", Added::Unbound, &lazy_buffered_search_single_link<float>),
    fn("lazy_buffered_search_single_link_f64(data, slack, index, distance)", "", Added::Unbound, &lazy_buffered_search_single_link<double>),
    fn("restarting_search_single_link_f32(data, index, distance)", "", Added::Unbound, &restarting_search_single_link<float>),
    fn("restarting_search_single_link_f64(data, index, distance)", "", Added::Unbound, &restarting_search_single_link<double>),
    fn("buffered_search_single_link_f32(data, slack, index, distance)", "", Added::Unbound, &buffered_search_single_link<float>),
    fn("buffered_search_single_link_f64(data, slack, index, distance)", "", Added::Unbound, &buffered_search_single_link<double>),
    fn("boruvka_searchers_single_link_f32(data, index, distance)", "", Added::Unbound, &boruvka_searchers_single_link<float>),
    fn("boruvka_searchers_single_link_f64(data, index, distance)", "", Added::Unbound, &boruvka_searchers_single_link<double>),
    fn("slink_f32(data, distance)", "", Added::Unbound, &slink<float>),
    fn("slink_f64(data, distance)", "", Added::Unbound, &slink<double>),
    fn("clink_f32(data, distance)", "", Added::Unbound, &clink<float>),
    fn("clink_f64(data, distance)", "", Added::Unbound, &clink<double>),
    cls("MergeHistoryF32", &add_class<MergeHistoryClass<float>>),
    cls("MergeHistoryF64", &add_class<MergeHistoryClass<double>>),
    // ---- outlier ----
    fn("angle_based_outlier_detection_f32(data, kernel=\"poly2\", *, distance)", "", Added::Unbound, &abod_detector<float>),
    fn("angle_based_outlier_detection_f64(data, kernel=\"poly2\", *, distance)", "", Added::Unbound, &abod_detector<double>),
    fn("fast_angle_based_outlier_detection_f32(data, k, kernel=\"poly2\", *, distance, index)", "", Added::Unbound, &fast_abod_detector<float>),
    fn("fast_angle_based_outlier_detection_f64(data, k, kernel=\"poly2\", *, distance, index)", "", Added::Unbound, &fast_abod_detector<double>),
    fn("approximate_local_correlation_integral_f32(data, nmin, alpha, g, seed=None, *, distance)", "", Added::Unbound, &aloci_detector<float>),
    fn("approximate_local_correlation_integral_f64(data, nmin, alpha, g, seed=None, *, distance)", "", Added::Unbound, &aloci_detector<double>),
    fn("distance_from_center_f32(data, distance)", "", Added::Unbound, &distance_from_center_detector<float>),
    fn("distance_from_center_f64(data, distance)", "", Added::Unbound, &distance_from_center_detector<double>),
    fn("distance_from_origin_f32(data, distance)", "", Added::Unbound, &distance_from_origin_detector<float>),
    fn("distance_from_origin_f64(data, distance)", "", Added::Unbound, &distance_from_origin_detector<double>),
    fn("random_f32(data, seed=None)", "", Added::Unbound, &random_detector<float>),
    fn("random_f64(data, seed=None)", "", Added::Unbound, &random_detector<double>),
    fn("zero_f32(data)", "", Added::Unbound, &zero_detector<float>),
    fn("zero_f64(data)", "", Added::Unbound, &zero_detector<double>),
    fn("correlation_outlier_probabilities_f32(data, k, expect, dist, distance, *, index)", "", Added::Unbound, &cop_detector<float>),
    fn("correlation_outlier_probabilities_f64(data, k, expect, dist, distance, *, index)", "", Added::Unbound, &cop_detector<double>),
    fn("db_outlier_detection_f32(data, d, p, distance, *, index)", "", Added::Unbound, &db_outlier_detection_detector<float>),
    fn("db_outlier_detection_f64(data, d, p, distance, *, index)", "", Added::Unbound, &db_outlier_detection_detector<double>),
    fn("db_outlier_score_f32(data, d, distance, *, index)", "", Added::Unbound, &db_outlier_score_detector<float>),
    fn("db_outlier_score_f64(data, d, distance, *, index)", "", Added::Unbound, &db_outlier_score_detector<double>),
    fn("dynamic_window_outlier_factor_f32(data, k, delta, distance, *, index)", "", Added::Unbound, &dwof_detector<float>),
    fn("dynamic_window_outlier_factor_f64(data, k, delta, distance, *, index)", "", Added::Unbound, &dwof_detector<double>),
    fn("flexible_lof_f32(data, krefer, kreach, distance, *, index)", "", Added::Unbound, &flexible_lof_detector<float>),
    fn("flexible_lof_f64(data, krefer, kreach, distance, *, index)", "", Added::Unbound, &flexible_lof_detector<double>),
    fn("intrinsic_dimensionality_outlier_score_f32(data, k_c, k_r, estimator=None, *, distance, index)", "", Added::Unbound, &intrinsic_dimensionality_outlier_score_detector<float>),
    fn("intrinsic_dimensionality_outlier_score_f64(data, k_c, k_r, estimator=None, *, distance, index)", "", Added::Unbound, &intrinsic_dimensionality_outlier_score_detector<double>),
    fn("influence_outlier_f32(data, k, m, distance, *, index)", "", Added::Unbound, &influence_outlier_detector<float>),
    fn("influence_outlier_f64(data, k, m, distance, *, index)", "", Added::Unbound, &influence_outlier_detector<double>),
    fn("isolation_forest_f32(data, num_trees, subsample_size, seed)", "", Added::Unbound, &isolation_forest_detector<float>),
    fn("isolation_forest_f64(data, num_trees, subsample_size, seed)", "", Added::Unbound, &isolation_forest_detector<double>),
    fn("k_nearest_neighbors_outlier_f32(data, k, distance, *, index)", "", Added::Unbound, &knn_outlier_detector<float>),
    fn("k_nearest_neighbors_outlier_f64(data, k, distance, *, index)", "", Added::Unbound, &knn_outlier_detector<double>),
    fn("k_nearest_neighbors_distance_deviation_f32(data, k, distance, *, index)", "", Added::Unbound, &knn_distance_deviation_detector<float>),
    fn("k_nearest_neighbors_distance_deviation_f64(data, k, distance, *, index)", "", Added::Unbound, &knn_distance_deviation_detector<double>),
    fn("k_nearest_neighbors_sos_f32(data, k, distance, *, index)", "", Added::Unbound, &knn_sos_detector<float>),
    fn("k_nearest_neighbors_sos_f64(data, k, distance, *, index)", "", Added::Unbound, &knn_sos_detector<double>),
    fn("local_density_factor_f32(data, k, h, c, kernel, distance, *, index)", "", Added::Unbound, &local_density_factor_detector<float>),
    fn("local_density_factor_f64(data, k, h, c, kernel, distance, *, index)", "", Added::Unbound, &local_density_factor_detector<double>),
    fn("local_density_outlier_factor_f32(data, k, distance, *, index)", "", Added::Unbound, &ldof_detector<float>),
    fn("local_density_outlier_factor_f64(data, k, distance, *, index)", "", Added::Unbound, &ldof_detector<double>),
    fn("local_intrinsic_dimensionality_f32(data, k, estimator=None, *, distance, index)", "", Added::Unbound, &local_intrinsic_dimensionality_detector<float>),
    fn("local_intrinsic_dimensionality_f64(data, k, estimator=None, *, distance, index)", "", Added::Unbound, &local_intrinsic_dimensionality_detector<double>),
    fn("local_isolation_coefficient_f32(data, k, distance, *, index)", "", Added::Unbound, &local_isolation_coefficient_detector<float>),
    fn("local_isolation_coefficient_f64(data, k, distance, *, index)", "", Added::Unbound, &local_isolation_coefficient_detector<double>),
    fn("local_correlation_integral_f32(data, rmax, nmin, alpha, distance, *, index)", "", Added::Unbound, &loci_detector<float>),
    fn("local_correlation_integral_f64(data, rmax, nmin, alpha, distance, *, index)", "", Added::Unbound, &loci_detector<double>),
    fn("local_outlier_factor_f32(data, k, distance, *, index)", "", Added::Unbound, &lof_detector<float>),
    fn("local_outlier_factor_f64(data, k, distance, *, index)", "", Added::Unbound, &lof_detector<double>),
    fn("local_outlier_probabilities_f32(data, k, m, distance, *, index)", "", Added::Unbound, &local_outlier_probabilities_detector<float>),
    fn("local_outlier_probabilities_f64(data, k, m, distance, *, index)", "", Added::Unbound, &local_outlier_probabilities_detector<double>),
    fn("lb_abod_f32(data, k, l, distance)", "", Added::Unbound, &lb_abod_detector<float>),
    fn("lb_abod_f64(data, k, l, distance)", "", Added::Unbound, &lb_abod_detector<double>),
    fn("outlier_detection_independence_neighbor_f32(data, k, distance, *, index)", "", Added::Unbound, &odin_detector<float>),
    fn("outlier_detection_independence_neighbor_f64(data, k, distance, *, index)", "", Added::Unbound, &odin_detector<double>),
    fn("simple_kernel_density_lof_f32(data, k, h, kernel, distance, *, index)", "", Added::Unbound, &simple_kernel_density_lof_detector<float>),
    fn("simple_kernel_density_lof_f64(data, k, h, kernel, distance, *, index)", "", Added::Unbound, &simple_kernel_density_lof_detector<double>),
    fn("simplified_lof_f32(data, k, distance, *, index)", "", Added::Unbound, &simplified_lof_detector<float>),
    fn("simplified_lof_f64(data, k, distance, *, index)", "", Added::Unbound, &simplified_lof_detector<double>),
    fn("subspace_outlier_degree_f32(data, k, alpha, distance, *, index)", "", Added::Unbound, &sod_detector<float>),
    fn("subspace_outlier_degree_f64(data, k, alpha, distance, *, index)", "", Added::Unbound, &sod_detector<double>),
    fn("stochastic_outlier_selection_f32(data, perplexity, distance, *, index)", "", Added::Unbound, &stochastic_outlier_selection_detector<float>),
    fn("stochastic_outlier_selection_f64(data, perplexity, distance, *, index)", "", Added::Unbound, &stochastic_outlier_selection_detector<double>),
    fn("weighted_knn_f32(data, k, distance, *, index)", "", Added::Unbound, &weighted_knn_detector<float>),
    fn("weighted_knn_f64(data, k, distance, *, index)", "", Added::Unbound, &weighted_knn_detector<double>),
    fn("connectivity_outlier_factor_f32(data, k, distance, *, index)", "", Added::Unbound, &connectivity_outlier_factor_detector<float>),
    fn("connectivity_outlier_factor_f64(data, k, distance, *, index)", "", Added::Unbound, &connectivity_outlier_factor_detector<double>),
    fn("variance_of_volume_f32(data, k, distance, *, index)", "", Added::Unbound, &variance_of_volume_detector<float>),
    fn("variance_of_volume_f64(data, k, distance, *, index)", "", Added::Unbound, &variance_of_volume_detector<double>),
    fn("kdeos_f32(data, kmin, kmax, kernel=\"gaussian\", min_bandwidth=0.0, scale=1.0, idim=None, *, distance, index)", "", Added::Unbound, &kdeos_detector<float>),
    fn("kdeos_f64(data, kmin, kmax, kernel=\"gaussian\", min_bandwidth=0.0, scale=1.0, idim=None, *, distance, index)", "", Added::Unbound, &kdeos_detector<double>),
    fn("intrinsic_stochastic_outlier_selection_f32(data, k, estimator=None, *, distance, index)", "", Added::Unbound, &intrinsic_sos_detector<float>),
    fn("intrinsic_stochastic_outlier_selection_f64(data, k, estimator=None, *, distance, index)", "", Added::Unbound, &intrinsic_sos_detector<double>),
    fn("lb_abod_kernel_f32(data, k, l, kernel=\"poly2\", *, distance)", "", Added::Unbound, &lb_abod_kernel_detector<float>),
    fn("lb_abod_kernel_f64(data, k, l, kernel=\"poly2\", *, distance)", "", Added::Unbound, &lb_abod_kernel_detector<double>),
    // ---- search ----
    fn("build_vp_tree_f32(data, distance=None, seed=None, precompute=None)", "", Added::Unbound, &build_vp_tree<float>),
    fn("build_vp_tree_f64(data, distance=None, seed=None, precompute=None)", "", Added::Unbound, &build_vp_tree<double>),
    fn("build_cover_tree_f32(data, distance=None, seed=None, precompute=None)", "", Added::Unbound, &build_cover_tree<float>),
    fn("build_cover_tree_f64(data, distance=None, seed=None, precompute=None)", "", Added::Unbound, &build_cover_tree<double>),
    fn("build_kd_tree_f32(data, distance=None, precompute=None)", "", Added::Unbound, &build_kd_tree<float>),
    fn("build_kd_tree_f64(data, distance=None, precompute=None)", "", Added::Unbound, &build_kd_tree<double>),
    fn("build_linear_scan_f32(data, distance=None, precompute=None)", "", Added::Unbound, &build_linear_scan<float>),
    fn("build_linear_scan_f64(data, distance=None, precompute=None)", "", Added::Unbound, &build_linear_scan<double>),
    cls("SearchIndex", &add_class<SearchIndexClass>),
    // ---- pairwise ----
    fn("_compute_pairwise_distances_f32(data, distance)", "", Added::Bound, &pairwise_square<float>),
    fn("_compute_pairwise_distances_f64(data, distance)", "", Added::Bound, &pairwise_square<double>),
    fn("_compute_pairwise_distances_condensed_f32(data, distance)", "", Added::Bound, &pairwise_condensed<float>),
    fn("_compute_pairwise_distances_condensed_f64(data, distance)", "", Added::Bound, &pairwise_condensed<double>),
    // ---- kmedoids ----
    fn("fasterpam_f32(dist, meds, max_iter)", "Run FasterPAM k-medoids clustering function for float32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fasterpam_entry<float>),
    fn("fasterpam_f64(dist, meds, max_iter)", "Run FasterPAM k-medoids clustering function for float64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fasterpam_entry<double>),
    fn("fasterpam_i32(dist, meds, max_iter)", "Run FasterPAM k-medoids clustering function for int32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fasterpam_entry<std::int32_t>),
    fn("fasterpam_i64(dist, meds, max_iter)", "Run FasterPAM k-medoids clustering function for int64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fasterpam_entry<std::int64_t>),
    fn("rand_fasterpam_f32(dist, meds, max_iter, seed)", "Run randomized FasterPAM k-medoids clustering function for float32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &rand_fasterpam_entry<float>),
    fn("rand_fasterpam_f64(dist, meds, max_iter, seed)", "Run randomized FasterPAM k-medoids clustering function for float64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &rand_fasterpam_entry<double>),
    fn("rand_fasterpam_i32(dist, meds, max_iter, seed)", "Run randomized FasterPAM k-medoids clustering function for int32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &rand_fasterpam_entry<std::int32_t>),
    fn("rand_fasterpam_i64(dist, meds, max_iter, seed)", "Run randomized FasterPAM k-medoids clustering function for int64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &rand_fasterpam_entry<std::int64_t>),
    fn("fastpam1_f32(dist, meds, max_iter)", "Run FastPAM1 k-medoids clustering function for float32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastpam1_entry<float>),
    fn("fastpam1_f64(dist, meds, max_iter)", "Run FastPAM1 k-medoids clustering function for float64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastpam1_entry<double>),
    fn("fastpam1_i32(dist, meds, max_iter)", "Run FastPAM1 k-medoids clustering function for int32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastpam1_entry<std::int32_t>),
    fn("fastpam1_i64(dist, meds, max_iter)", "Run FastPAM1 k-medoids clustering function for int64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastpam1_entry<std::int64_t>),
    fn("fastmsc_f32(dist, meds, max_iter)", "Run FastMSC k-medoids clustering function for float32 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastmsc_entry<float>),
    fn("fastmsc_f64(dist, meds, max_iter)", "Run FastMSC k-medoids clustering function for float64 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastmsc_entry<double>),
    fn("fastermsc_f32(dist, meds, max_iter)", "Run FasterMSC k-medoids clustering function for float32 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastermsc_entry<float>),
    fn("fastermsc_f64(dist, meds, max_iter)", "Run FasterMSC k-medoids clustering function for float64 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &fastermsc_entry<double>),
    fn("dynmsc_f32(dist, meds, minimum_k, max_iter)", "Run DynMSC k-medoids clustering function for float32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, best_k, losses, ks, iterations, swaps)", Added::BoundUnderscore, &dynmsc_entry<float>),
    fn("dynmsc_f64(dist, meds, minimum_k, max_iter)", "Run DynMSC k-medoids clustering function for float64 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, best_k, losses, ks, iterations, swaps)", Added::BoundUnderscore, &dynmsc_entry<double>),
    fn("pam_swap_f32(dist, meds, max_iter)", "Run PAM SWAP k-medoids clustering function for float32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pam_swap_entry<float>),
    fn("pam_swap_f64(dist, meds, max_iter)", "Run PAM SWAP k-medoids clustering function for float64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pam_swap_entry<double>),
    fn("pam_swap_i32(dist, meds, max_iter)", "Run PAM SWAP k-medoids clustering function for int32 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pam_swap_entry<std::int32_t>),
    fn("pam_swap_i64(dist, meds, max_iter)", "Run PAM SWAP k-medoids clustering function for int64 precision\n\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pam_swap_entry<std::int64_t>),
    fn("pam_build_f32(dist, k)", "Run the PAM BUILD k-medoids clustering function for float32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param k: number of clusters\n:type k: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, 1)", Added::BoundUnderscore, &pam_build_entry<float>),
    fn("pam_build_f64(dist, k)", "Run the PAM BUILD k-medoids clustering function for float64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param k: number of clusters\n:type k: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, 1)", Added::BoundUnderscore, &pam_build_entry<double>),
    fn("pam_build_i32(dist, k)", "Run the PAM BUILD k-medoids clustering function for int32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param k: number of clusters\n:type k: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, 1)", Added::BoundUnderscore, &pam_build_entry<std::int32_t>),
    fn("pam_build_i64(dist, k)", "Run the PAM BUILD k-medoids clustering function for int64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param k: number of clusters\n:type k: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, 1)", Added::BoundUnderscore, &pam_build_entry<std::int64_t>),
    fn("pammedsil_swap_f32(dist, meds, max_iter)", "Run PAMMEDSIL SWAP k-medoids clustering function for float32 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pammedsil_swap_entry<float>),
    fn("pammedsil_swap_f64(dist, meds, max_iter)", "Run PAMMEDSIL SWAP k-medoids clustering function for float64 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pammedsil_swap_entry<double>),
    fn("pamsil_swap_f32(dist, meds, max_iter)", "Run PAMSIL SWAP k-medoids clustering function for float32 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pamsil_swap_entry<float>),
    fn("pamsil_swap_f64(dist, meds, max_iter)", "Run PAMSIL SWAP k-medoids clustering function for float64 precision\n:param dist: condensed lower-triangular distance vector\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &pamsil_swap_entry<double>),
    fn("alternating_f32(dist, meds, max_iter)", "Run the Alternating k-medoids clustering function for float32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations)", Added::BoundUnderscore, &alternating_entry<float>),
    fn("alternating_f64(dist, meds, max_iter)", "Run the Alternating k-medoids clustering function for float64 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations)", Added::BoundUnderscore, &alternating_entry<double>),
    fn("alternating_i32(dist, meds, max_iter)", "Run the Alternating k-medoids clustering function for int32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations)", Added::BoundUnderscore, &alternating_entry<std::int32_t>),
    fn("alternating_i64(dist, meds, max_iter)", "Run the Alternating k-medoids clustering function for int64 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations)", Added::BoundUnderscore, &alternating_entry<std::int64_t>),
    fn("silhouette_f32(dist, assi, samples)", "Run the Silhouette index evaluation for float32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param samples: return the per-point Silhouette values\n:type samples: bool\n:return: Silhouette evaluation result\n:rtype: pair of Silhouette score and Silhouette coefficients per point", Added::BoundUnderscore, &silhouette_entry<float>),
    fn("silhouette_f64(dist, assi, samples)", "Run the Silhouette index evaluation for float64 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param samples: return the per-point Silhouette values\n:type samples: bool\n:return: Silhouette evaluation result\n:rtype: pair of Silhouette score and Silhouette coefficients per point", Added::BoundUnderscore, &silhouette_entry<double>),
    fn("silhouette_i32(dist, assi, samples)", "Run the Silhouette index evaluation for int32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param samples: return the per-point Silhouette values\n:type samples: bool\n:return: Silhouette evaluation result\n:rtype: pair of Silhouette score and Silhouette coefficients per point", Added::BoundUnderscore, &silhouette_entry<std::int32_t>),
    fn("par_fasterpam_f32(dist, meds, max_iter, seed, n_cpu)", "Run parallel FasterPAM k-medoids clustering function for float32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:param n_cpu: number of threads to use\n:type n_cpu: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &par_fasterpam_entry<float>),
    fn("par_fasterpam_f64(dist, meds, max_iter, seed, n_cpu)", "Run parallel FasterPAM k-medoids clustering function for float64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:param n_cpu: number of threads to use\n:type n_cpu: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &par_fasterpam_entry<double>),
    fn("par_fasterpam_i32(dist, meds, max_iter, seed, n_cpu)", "Run parallel FasterPAM k-medoids clustering function for int32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:param n_cpu: number of threads to use\n:type n_cpu: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &par_fasterpam_entry<std::int32_t>),
    fn("par_fasterpam_i64(dist, meds, max_iter, seed, n_cpu)", "Run parallel FasterPAM k-medoids clustering function for int64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: initial medoids\n:type meds: ndarray\n:param max_iter: maximum number of iterations\n:type max_iter: int\n:param seed: random seed for order permutation\n:type seed: int\n:param n_cpu: number of threads to use\n:type n_cpu: int\n:return: k-medoids clustering result\n:rtype: tuple (loss, labels, medoids, iterations, swaps)", Added::BoundUnderscore, &par_fasterpam_entry<std::int64_t>),
    fn("par_silhouette_f32(dist, assi, n_cpu)", "Run the Silhouette index evaluation for float32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param n_cpu: number of cpu cores to use\n:type n_cpu: int\n:return: Silhouette evaluation result\n:rtype: Silhouette score", Added::BoundUnderscore, &par_silhouette_entry<float>),
    fn("par_silhouette_f64(dist, assi, n_cpu)", "Run the Silhouette index evaluation for float64 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param n_cpu: number of cpu cores to use\n:type n_cpu: int\n:return: Silhouette evaluation result\n:rtype: Silhouette score", Added::BoundUnderscore, &par_silhouette_entry<double>),
    fn("par_silhouette_i32(dist, assi, n_cpu)", "Run the Silhouette index evaluation for int32 precision\n\n:param dist: distance matrix\n:type dist: ndarray\n:param assi: cluster assignment\n:type assi: ndarray\n:param n_cpu: number of cpu cores to use\n:type n_cpu: int\n:return: Silhouette evaluation result\n:rtype: Silhouette score", Added::BoundUnderscore, &par_silhouette_entry<std::int32_t>),
    fn("medoid_silhouette_f32(dist, meds, samples)", "Run the Medoid Silhouette index evaluation for float32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: medoids indexes\n:type meds: ndarray\n:param samples: return the per-point Medoid Silhouette values\n:type samples: bool\n:return: Medoid Silhouette evaluation result\n:rtype: pair of Medoid Silhouette score and Medoid Silhouette coefficients per point", Added::BoundUnderscore, &medoid_silhouette_entry<float>),
    fn("medoid_silhouette_f64(dist, meds, samples)", "Run the Medoid Silhouette index evaluation for float64 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: medoids indexes\n:type meds: ndarray\n:param samples: return the per-point Medoid Silhouette values\n:type samples: bool\n:return: Medoid Silhouette evaluation result\n:rtype: pair of Medoid Silhouette score and Medoid Silhouette coefficients per point", Added::BoundUnderscore, &medoid_silhouette_entry<double>),
    fn("medoid_silhouette_i32(dist, meds, samples)", "Run the Medoid Silhouette index evaluation for int32 precision\n:param dist: distance matrix\n:type dist: ndarray\n:param meds: medoids indexes\n:type meds: ndarray\n:param samples: return the per-point Medoid Silhouette values\n:type samples: bool\n:return: Medoid Silhouette evaluation result\n:rtype: pair of Medoid Silhouette score and Medoid Silhouette coefficients per point", Added::BoundUnderscore, &medoid_silhouette_entry<std::int32_t>),
};
// clang-format on

constexpr std::size_t kCount = std::size(kRecords);

// Tells from the text alone whether the signature ends in "()". "get_pool_parallelism()" has 22
// characters, with '(' at index 20 and ')' at 21, so the answer is true; "slink_f32(data,
// distance)" ends in "e)" and gives false. A signature with a space between the brackets would
// count as taking arguments.
constexpr bool takes_no_arguments(const char* signature) {
    // The length is counted by hand because the function is meant to be usable in constant
    // expressions, where std::strlen is not guaranteed to work. The pointer must not be null: the
    // loop reads the first character straight away.
    std::size_t n = 0;
    while (signature[n] != '\0') ++n;
    // The test n >= 2 comes first and protects the two lookups. For an empty or one-character
    // string, n - 2 would wrap around to a huge unsigned index.
    return n >= 2 && signature[n - 2] == '(' && signature[n - 1] == ')';
}

// Parsed descriptions, docstrings and method records, made once per process;
// function objects point into them, so they live as long as the process.
struct Tables {
    // The argument descriptions that the stubs hand to the call frame on each call. Like the other
    // three vectors it is indexed by the position in kRecords, with class rows leaving an unused
    // default entry, so one index works for everything.
    std::vector<Description> descriptions;
    // The function's own name, without the underscore that BoundUnderscore adds. The method
    // records point into these strings, so an entry must not be changed once its record is filled
    // in.
    std::vector<std::string> names;
    // The finished docstrings, including the signature header. They are stored here because a
    // method record holds only a plain pointer and does not own its text.
    std::vector<std::string> docs;
    // CPython keeps a pointer to the PyMethodDef inside the function object and does not copy it.
    // This vector must therefore not grow or be reassigned after the first function has been made,
    // or existing functions would point at freed memory.
    std::vector<PyMethodDef> defs;
};

// Declared ahead because of a circle: make_tables needs the addresses of the stubs, the stubs call
// tables(), and tables() calls make_tables. CPython hands a C function nothing that identifies its
// table row, so the row number is built into the function as a template parameter, giving each
// record a stub of its own.
template <std::size_t I>
PyObject* fast_stub(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The counterpart for METH_NOARGS, which CPython calls with two parameters rather than four. The
// flags stored with a stub must match its shape, as the pointer is cast and the compiler can no
// longer check it.
template <std::size_t I>
PyObject* noargs_stub(PyObject* self, PyObject*);

template <std::size_t... I>
Tables make_tables(std::index_sequence<I...>) {
    Tables t;
    // All four vectors get their full size before anything is filled in. Growing them step by step
    // would move the strings, and a short name stored inside the std::string object itself would
    // then leave its method record with a dangling pointer.
    t.descriptions.resize(kCount);
    t.names.resize(kCount);
    t.docs.resize(kCount);
    t.defs.resize(kCount);
    // Fills one row from the stub and flags chosen by the fold below. A signature ending in "()"
    // gets noargs_stub with METH_NOARGS; the others get fast_stub with METH_FASTCALL |
    // METH_KEYWORDS. The two conditions in the fold are the same expression and must stay so,
    // since a stub paired with the wrong flags would be called with the wrong parameters.
    auto fill = [&](std::size_t i, PyCFunction stub, int flags) {
        const Record& r = kRecords[i];
        // Has to come before the string below is built, because a class row has a null signature
        // and std::string must not be constructed from null. The slot keeps its default values,
        // and add_function is not called for such a row.
        if (r.how == Added::Class) return;
        std::string sig(r.signature);
        // Everything before the first bracket: "dbscan_f32(data, eps, min_points, distance, *,
        // index)" gives "dbscan_f32". Without a bracket, find returns npos and the whole text
        // would become the name.
        t.names[i] = sig.substr(0, sig.find('('));
        // The name under which users find the function in the module, built by the same rule as
        // `added` in add_function. For the record "pam_build_f32(dist, k)" it is "_pam_build_f32",
        // whereas names[i] stays "pam_build_f32". If the rule for the attribute name changes, both
        // places have to follow.
        const std::string key = (r.how == Added::BoundUnderscore ? "_" : "") + t.names[i];
        // A line with the signature followed by "--" and an empty line is CPython's form for a
        // docstring that carries a text signature; it is split off into `__text_signature__` and
        // does not show in `__doc__`. CPython recognizes it only when the text starts with the
        // function's own name, which is why `sig` keeps the name without the added underscore.
        t.docs[i] = composed_doc(key, sig + "\n--\n\n", r.description);
        // Parsed from the same text that goes into the docstring, so the arguments a call accepts
        // and the signature shown by help() have a single source. Parsing happens here once; the
        // calls later only read the result.
        t.descriptions[i] = Description::parse(sig);
        // Must come after names[i] and docs[i] have their final values, because c_str() is taken
        // from the stored strings and not from the local ones. Assigning to either string
        // afterwards could free the buffer that the record points to.
        t.defs[i] = PyMethodDef{t.names[i].c_str(), stub, flags, t.docs[i].c_str()};
    };
    (fill(I,
          kRecords[I].how != Added::Class && takes_no_arguments(kRecords[I].signature)
              ? reinterpret_cast<PyCFunction>(&noargs_stub<I>)
              : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_stub<I>)),
          kRecords[I].how != Added::Class && takes_no_arguments(kRecords[I].signature)
              ? METH_NOARGS
              : METH_FASTCALL | METH_KEYWORDS),
     ...);
    // Handing the tables out does not disturb the pointers in `defs`. If a move takes place, each
    // vector passes on its heap buffer as a whole, so the strings keep their addresses. Copying
    // the tables instead would leave the records pointing into the strings of the old copy.
    return t;
}

// The single access point to the tables, built by the first caller, which is add_function during
// the import. The reference is not const because PyCMethod_New wants a non-const PyMethodDef
// pointer. After the build the tables are only read, so concurrent calls of the stubs need no lock
// of their own here.
Tables& tables() {
    // C++ initializes a local static once, even if several threads arrive together. The object is
    // allocated and not deleted on purpose: Python may still hold function objects when the static
    // destructors run at exit, and these would otherwise refer to destroyed strings and records.
    static Tables* t = new Tables(make_tables(std::make_index_sequence<kCount>()));
    return *t;
}

// The entry CPython calls for functions with parameters. `args` holds nargs positional values,
// followed directly by the values of the keyword arguments, whose names are in the tuple
// `kwnames`; that pointer is null when no keyword was used. All references are borrowed from the
// caller.
template <std::size_t I>
PyObject* fast_stub(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The body comes from the constant table, the description from the tables built at import,
    // both under the same I. A record without a body is not added to the module by module_exec, so
    // no Python caller reaches its stub with a null body.
    return frame_fast(tables().descriptions[I], kRecords[I].body, self, args, nargs, kwnames);
}

// CPython checks for METH_NOARGS itself that nothing was passed and supplies null as the second
// parameter, which is why it has no name here.
template <std::size_t I>
PyObject* noargs_stub(PyObject* self, PyObject*) {
    // The description is passed on even though there is nothing to convert, giving both kinds of
    // stub the same pair of description and body.
    return frame_noargs(tables().descriptions[I], kRecords[I].body, self);
}

// Makes the function object for row `i` and adds it through module_add. The row must not be a
// class, since its method record is empty. The two branches differ in what the object is bound to
// and in where the attribute name comes from: the object itself in the first, the tables in the
// second.
PyResult<api::Ok> add_function(PyObject* module, std::size_t i) {
    const Record& r = kRecords[i];
    // This address ends up inside the function object, which is why it is taken from the
    // process-wide tables and not from a local copy. The first call of tables() here is also what
    // builds them, so a failure while composing them shows up during the import.
    PyMethodDef* def = &tables().defs[i];
    // The unbound kind stands alone because it passes no self and no module. Class rows do not get
    // this far, so what remains after this branch is Bound and BoundUnderscore.
    if (r.how == Added::Unbound) {
        // The nulls are self, module name and defining class. The last one must be null unless the
        // flags contain METH_METHOD, which neither flag set in make_tables does. The returned
        // reference is new and is dropped at the end of the branch, after the module has taken its
        // own.
        PyRef function = PyRef::steal(PyCMethod_New(def, nullptr, nullptr, nullptr));
        if (!function) return fetch_error();
        // The attribute name is read back from the finished object, so what lands in `__all__` is
        // by construction the same as the function's `__name__`.
        PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
        if (!name) return fetch_error();
        // The attribute can in principle be any object, while module_add uses it as an attribute
        // name and as an entry of `__all__`; anything but a str is refused before the module is
        // changed.
        if (!PyUnicode_Check(name.get())) return cast_error(name.get(), "str");
        return module_add(module, name.get(), function.get());
    }
    // Becomes the function's `__module__`. It is taken from the module object and not written out
    // again, so it also holds when the extension is imported as part of a package, where the name
    // carries the package's prefix.
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetch_error();
    // With the module as self, `__self__` is the module and the stubs receive it as their first
    // argument. The function object takes its own references to the module and the name, so the
    // local `module_name` may be released when this function ends.
    PyRef function = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return fetch_error();
    // names[i] is the bare name from the signature. "fastmsc_f32" is added as "_fastmsc_f32",
    // while the Bound name "_compute_pairwise_distances_f64" already has its underscore and is
    // left as it is.
    std::string added = (r.how == Added::BoundUnderscore ? "_" : "") + tables().names[i];
    // The length is passed along, so the text need not be measured again. The cast is needed
    // because the C API counts in the signed Py_ssize_t.
    PyRef name = expect_object(PyUnicode_FromStringAndSize(added.data(), static_cast<Py_ssize_t>(added.size())));
    // Both arguments are borrowed by the call: the list and the module take references of their
    // own, after which the local ones are dropped.
    return module_add(module, name.get(), function.get());
}

// Runs when the module is imported, after CPython has created the empty module object. It first
// sets up the process-wide services that a call may need, then adds the records, and last the
// docstring texts. Until it returns 0 the import has not succeeded, so no step can be left for
// later. It may run again for a second module object in the same process: each one gets its own
// `__all__`, while the tables are shared.
int module_exec(PyObject* module) {
    // The whole work sits in a lambda so that each step can leave early with an error result.
    // Those errors all come out in one place, `done`, and are turned into CPython's return code at
    // the end.
    auto done = guarded<api::Ok>([&]() -> PyResult<api::Ok> {
        if (module == nullptr) return fetch_error();
        // What follows relies on a real module object; PyModule_GetNameObject in add_function, for
        // one, fails on other types. Checking once here gives a clear cast error before anything
        // has been set up.
        if (!PyModule_Check(module)) return cast_error(module, "PyModule");
        // The thread that performs the import is the one recorded. A failure ends the import here,
        // before the signal checker is installed and before a single function can be reached from
        // Python.
        if (!record_main_thread()) return fetch_error();
        // The api layer gets the checker as a function pointer, so its loops can ask about signals
        // without calling into this layer by name. It is in place before the first function is
        // added, hence before a call could start work that needs it.
        api::set_signal_checker(&signal_check);
        // The exception class exists from the import on, so that the package
        // can hand it to its users to catch by name before any failure.
        internal_failure_type();
        // The hooks are installed before any record is added. No entry of this module can then put
        // work on the shared pool without them.
        install_pool_lock_hooks();
        // Read at import and ahead of the functions, so the first call already finds the settings
        // in place and does not have to load them.
        api::workers::read_settings();
        // A failure is fatal for the import and not merely noted: the module does not load in a
        // state where a fork would go unhandled.
        if (!install_fork_handlers()) return fetch_error();
        // The table order is the order of `__all__`, because module_add appends. The loop stops at
        // the first record that fails. Those added before it remain in the module object, but the
        // import as a whole fails.
        for (std::size_t i = 0; i < kCount; ++i) {
            const Record& r = kRecords[i];
            // Tested before the body: a class row has a null body, so the check for missing bodies
            // further down would silently skip it if it came first.
            if (r.how == Added::Class) {
                // A class without an adding function is passed over without an error, in the same
                // way as a function without a body.
                if (r.add_class == nullptr) continue;
                // The class function gets only the module. Nothing from the tables is involved, as
                // make_tables leaves the slots of class rows empty.
                auto added = r.add_class(module);
                if (!added) return std::move(added).error();
                continue;
            }
            // Skipping here keeps the name out of both the module and `__all__`, so Python sees an
            // ordinary missing attribute and not a function that cannot run.
            if (r.body == nullptr) continue;
            // The index is passed, not the record, because the same number also selects the method
            // record and the name in the tables.
            auto added = add_function(module, i);
            if (!added) return std::move(added).error();
        }
        // The own texts of the docstrings, before their summaries: what the
        // reference generator reads (not listed in __all__).
        auto own = own_docs();
        // Comes after the loop, so by now tables() has been built and the docstrings of the
        // function records have been composed.
        if (!own) return std::move(own).error();
        // Set directly and not through module_add, which would append the name to `__all__`.
        // PyObject_SetAttrString does not take over the reference passed to it, so `own` still
        // releases its own when it goes out of scope.
        if (PyObject_SetAttrString(module, "_own_docs", own->get()) < 0) return fetch_error();
        return api::Ok{};
    });
    // The exec slot's contract is 0 for success and -1 for failure, the latter with a Python
    // exception set, which the import machinery then raises to the importer.
    return done ? 0 : -1;
}

// Read by CPython after the module definition has been returned. The exec entry is a function
// pointer, but a slot stores void*, hence the cast. 0x030D0000 stands for Python 3.13 (0x0D is
// 13); older headers do not define the second slot, so it has to be compiled conditionally. On a
// free-threaded build it declares that the module runs without the interpreter lock; without it,
// importing the module would switch the lock back on. The zero entry ends the list and must stay
// last.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 says that the module keeps no per-module state, and a value that is not negative is
// required for initialization through slots. The method table is null because add_function creates
// the functions one by one, which a static table could not do with their differing bindings and
// prefixes. The object must have static storage, since CPython goes on using it after the init
// function has returned.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_vornal", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace py

// CPython looks this symbol up by name: "PyInit_" plus the module name "_vornal", hence the two
// underscores. Renaming the module means changing it here and in module_definition together. It
// returns the definition and not a finished module; CPython then creates the module object and
// runs module_exec on it. The macro gives the function C linkage and exports it, and it stands
// outside the namespace as the plain global entry point.
PyMODINIT_FUNC PyInit__vornal(void) { return PyModuleDef_Init(&py::module_definition); }
