// Evaluation measures: label comparisons, internal measures of a labeling of
// data, cophenetic measures of linkage matrices and outlier-ranking measures.
// Every measure runs wholly on the calling thread with the interpreter lock
// held.
#pragma once

#include "args.hpp"

namespace py {

// Each declaration from here on has the shape of Body in frame.hpp: it takes the Call and returns
// either a new reference or an error. frame_fast can therefore run any of them once the arguments
// have matched, and guarded turns an error or a thrown exception into one pending Python exception
// and a null result.
PyResult<PyRef> pair_counting(Call& call);
PyResult<PyRef> entropy_measures(Call& call);
PyResult<PyRef> bcubed(Call& call);
PyResult<PyRef> set_matching_purity(Call& call);
PyResult<PyRef> maximum_matching_accuracy(Call& call);
PyResult<PyRef> pair_sets_index(Call& call);

// Unlike the HDBSCAN entries, these are plain functions and not templates on float or double, so
// the precision of an array argument is not part of the entry's type.
PyResult<PyRef> silhouette_score(Call& call);
PyResult<PyRef> simplified_silhouette_score(Call& call);
PyResult<PyRef> davies_bouldin(Call& call);
PyResult<PyRef> variance_ratio(Call& call);
PyResult<PyRef> squared_error_stats(Call& call);
PyResult<PyRef> c_index_score(Call& call);
PyResult<PyRef> concordance(Call& call);
PyResult<PyRef> cluster_radius_stats(Call& call);
PyResult<PyRef> neighbor_consistency(Call& call);
PyResult<PyRef> pbm(Call& call);
PyResult<PyRef> dbcv_score(Call& call);

PyResult<PyRef> cophenetic_distance_vector(Call& call);
PyResult<PyRef> cophenetic_corr(Call& call);

// frame_fast clears the process-wide interruption flag before it enters a body, so a measure does
// not see a flag left set by an earlier call.
PyResult<PyRef> outlier_auroc(Call& call);
PyResult<PyRef> outlier_adjusted_auroc(Call& call);
PyResult<PyRef> outlier_adjusted_auprc(Call& call);
PyResult<PyRef> outlier_adjusted_auprgc(Call& call);
PyResult<PyRef> outlier_adjusted_average_precision(Call& call);
PyResult<PyRef> outlier_adjusted_r_precision(Call& call);
PyResult<PyRef> outlier_adjusted_maximum_f1(Call& call);
PyResult<PyRef> outlier_adjusted_dcg(Call& call);
PyResult<PyRef> outlier_average_precision(Call& call);
PyResult<PyRef> outlier_auprc(Call& call);
PyResult<PyRef> outlier_pr_curve(Call& call);
PyResult<PyRef> outlier_prg_auc(Call& call);
PyResult<PyRef> outlier_dcg(Call& call);
PyResult<PyRef> outlier_ndcg(Call& call);
PyResult<PyRef> outlier_maximum_f1(Call& call);
PyResult<PyRef> outlier_precision_at_k(Call& call);
PyResult<PyRef> outlier_r_precision(Call& call);

}  // namespace py
