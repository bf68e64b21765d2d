// Entry bodies of DBSCAN, parallel DBSCAN and OPTICS, and the methods of the
// OPTICS result classes. The runs go to the interruptible worker; the result
// methods run on the calling thread.
#include "density.hpp"

#include "cluster/dbscan/dbscan.hpp"
#include "index_use.hpp"
#include "numpy.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

namespace {

// The converted arguments shared by the three runs, in conversion order:
// data, eps, min_points, distance, index; then the distance is parsed and
// the index checked against the data and the distance.
template <class T>
struct DensityArgs {
    Array<T, 2> data;
    api::MaybeOwned<T> rows;  // the rows searched (check_index_fits)
    T eps;
    std::uint64_t min_points;
    api::DistanceKind distance;
    IndexArg index;
};

template <class T>
PyResult<DensityArgs<T>> density_args(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto eps = call.arg<double>("eps");
    auto min_points = call.arg<std::uint64_t>("min_points");
    auto distance = call.arg<LowerName>("distance");
    auto index = call.arg<IndexArg>("index");
    if (call.failed()) return call.take_error();
    explain_non_negative(call, "eps", *eps);
    explain_positive(call, "min_points", *min_points);
    explain_precision<T, search::SearchIndex>(call, "index", index->borrow->index);
    explain_index_use<T>(call, *index->borrow, IndexUse::Neighbourhoods);
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    auto rows = check_index_fits(*index->borrow, *data, *kind);
    if (!rows) return std::move(rows).error();
    return DensityArgs<T>{std::move(*data), std::move(*rows), static_cast<T>(*eps), *min_points, *kind,
                          std::move(*index)};
}

// Runs `algo(index, context)` on the worker. A data set without rows makes no
// query, so the index's precision is checked only when there are rows.
template <class T, class Algo>
auto run_density(const DensityArgs<T>& args, Algo&& algo) {
    const search::SearchContext<T> context(args.rows.view(), &api::shared_distance<T>(args.distance));
    return run_interruptible([&] {
        const search::SearchIndex<T> none;
        const auto& index = context.data.rows == 0 ? none : typed_index<T>(*args.index.borrow, "search_range");
        return algo(index, context);
    });
}

template <class T>
PyResult<PyRef> dbscan_with(Call& call, cluster::BorderRule rule) {
    auto args = density_args<T>(call);
    if (!args) return std::move(args).error();
    auto labels = run_density(*args, [&](const auto& index, const auto& context) {
        return cluster::dbscan<T>(index, context, args->eps, args->min_points, rule);
    });
    if (!labels) return std::move(labels).error();
    return to_array_1d(std::move(*labels));
}

template <class T>
PyResult<Borrowed<cluster::OpticsResult<T>>> optics_self(Call& call) {
    return extract_instance<OpticsResultClass<T>>(call.self());
}

// A column of the result as a new array.
template <class T, class Column>
PyResult<PyRef> column(Call& call, Column&& pick) {
    auto self = optics_self<T>(call);
    if (!self) return std::move(self).error();
    auto values = pick(**self);
    return to_array_1d(std::move(values));
}

}  // namespace

template <class T>
PyResult<PyRef> dbscan(Call& call) {
    return dbscan_with<T>(call, cluster::BorderRule::LowestCluster);
}

template <class T>
PyResult<PyRef> parallel_dbscan(Call& call) {
    return dbscan_with<T>(call, cluster::BorderRule::NearestCore);
}

template <class T>
PyResult<PyRef> optics(Call& call) {
    auto args = density_args<T>(call);
    if (!args) return std::move(args).error();
    auto result = run_density(*args, [&](const auto& index, const auto& context) {
        return cluster::optics<T>(index, context, args->eps, args->min_points);
    });
    if (!result) return std::move(result).error();
    return new_instance<OpticsResultClass<T>>(std::move(*result));
}

template <class T>
PyResult<PyRef> optics_ordering(Call& call) {
    return column<T>(call, [](const cluster::OpticsResult<T>& r) {
        return std::vector<std::int64_t>(r.ordering.begin(), r.ordering.end());
    });
}

template <class T>
PyResult<PyRef> optics_reachability(Call& call) {
    return column<T>(call, [](const cluster::OpticsResult<T>& r) { return r.reachability; });
}

template <class T>
PyResult<PyRef> optics_core_distance(Call& call) {
    return column<T>(call, [](const cluster::OpticsResult<T>& r) { return r.core_distance; });
}

template <class T>
PyResult<PyRef> optics_predecessor(Call& call) {
    return column<T>(call, [](const cluster::OpticsResult<T>& r) { return r.predecessor; });
}

template <class T>
PyResult<PyRef> optics_labels(Call& call) {
    return column<T>(call, [](const cluster::OpticsResult<T>& r) { return r.labels; });
}

template <class T>
PyResult<PyRef> optics_extract_xi(Call& call) {
    auto self = optics_self<T>(call);
    if (!self) return std::move(self).error();
    auto xi = call.arg<double>("xi");
    auto min_points = call.arg<std::uint64_t>("min_points");
    if (call.failed()) return call.take_error();
    // The f32 result rounds xi to float32 before it checks it.
    return to_array_1d(cluster::extract_xi<T>(**self, static_cast<T>(*xi), *min_points));
}

#define VN_DENSITY_ENTRIES(T)                              \
    template PyResult<PyRef> dbscan<T>(Call&);             \
    template PyResult<PyRef> parallel_dbscan<T>(Call&);    \
    template PyResult<PyRef> optics<T>(Call&);             \
    template PyResult<PyRef> optics_ordering<T>(Call&);    \
    template PyResult<PyRef> optics_reachability<T>(Call&); \
    template PyResult<PyRef> optics_core_distance<T>(Call&); \
    template PyResult<PyRef> optics_predecessor<T>(Call&); \
    template PyResult<PyRef> optics_labels<T>(Call&);      \
    template PyResult<PyRef> optics_extract_xi<T>(Call&);
VN_DENSITY_ENTRIES(float)
VN_DENSITY_ENTRIES(double)
#undef VN_DENSITY_ENTRIES

}  // namespace py
