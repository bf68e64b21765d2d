// LID, IDOS, SOS, kNN-SOS and ISOS scores.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "api/parallel.hpp"
#include "outlier/id/detectors.hpp"
#include "search/rows.hpp"

namespace outlier {

namespace {

// The estimate as a score: kept when positive and finite, else 0.
inline double usable_estimate(double v) noexcept { return v > 0 && std::isfinite(v) ? v : 0.0; }

// Computes compute(i) for a block of points at a time on the shared pool and
// hands the values to apply(i, value) in point order, so that what apply
// accumulates does not depend on the pool. The interruption check runs
// between blocks, and the flag is tested before each point: a block that an
// interruption cut short is never applied.
template <class R, class Compute, class Apply>
std::optional<api::Error> in_point_order(std::size_t n, Compute&& compute, Apply&& apply) {
    const std::size_t block = std::max<std::size_t>(32, 8 * api::parallel::current_pool_size());
    std::vector<R> values;
    for (std::size_t start = 0; start < n; start += block) {
        if (auto e = api::interruption()) return *e;
        const std::size_t len = std::min(block, n - start);
        values.assign(len, R{});
        api::parallel::for_each_index(len, [&](std::size_t j) {
            if (!api::interrupt_requested()) values[j] = compute(start + j);
        });
        if (auto e = api::interrupted_now()) return *e;
        for (std::size_t j = 0; j < len; ++j) apply(start + j, values[j]);
    }
    return std::nullopt;
}

// Each point's estimate (count neighbours with the point itself) on the
// shared pool. The flag is tested before each point, so that no estimate
// starts after an interruption; the interruption is then the result.
template <class T>
api::Result<std::vector<double>> estimates(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t count) {
    const std::size_t n = nb.rows();
    const auto& index = nb.index();
    std::vector<double> id(n);
    struct NoScratch {};
    auto failed = search::for_each_row<NoScratch>(index, n, [&](std::size_t p, NoScratch&) -> std::optional<api::Error> {
        if (auto stop = api::interrupted_now()) return stop;
        id[p] = usable_estimate(idim::id_estimate(e, index, nb.context, p, count));
        return std::nullopt;
    });
    if (failed) return std::move(*failed);
    return id;
}

// The perplexity k / 3 and the slope of the logistic transform.
struct KnnSosParams {
    double perplexity;
    double slope;
};

inline KnnSosParams knn_sos_params(std::uint64_t k) noexcept {
    const double h = static_cast<double>(k) / 3.0;
    return {h, h > 1 ? std::log(h) : 0.1};
}

// 1 / (exp(-(a c)) 99 + 1) of every accumulator, narrowed to T.
template <class T>
std::vector<T> logistic(const std::vector<double>& acc, double c) {
    std::vector<T> out(acc.size());
    for (std::size_t i = 0; i < acc.size(); ++i) out[i] = static_cast<T>(1 / (std::exp(-(acc[i] * c)) * 99 + 1));
    return out;
}

// Each affinity share v of a list adds log1p(-v) to its neighbour's
// accumulator; the first share that is not positive ends the list.
template <class T>
void nominate(const search::NeighborList<T>& list, const std::vector<double>& p, double total,
              std::vector<double>& acc) {
    if (!(total > 0)) return;
    for (std::size_t j = 0; j < list.size() && j < p.size(); ++j) {
        const double v = p[j] / total;
        if (!(v > 0)) return;
        check_row(list[j].index, acc.size());
        acc[list[j].index] = std::log1p(-v) + acc[list[j].index];
    }
}

template <class T>
std::vector<double> widened(const search::NeighborList<T>& list) {
    std::vector<double> d(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) d[j] = static_cast<double>(list[j].distance);
    return d;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> lid_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>{}, "LID");
    VN_TRY(id, estimates(e, nb, idim::saturating_add(k, 1)));
    std::vector<T> scores(n);
    for (std::size_t p = 0; p < n; ++p) scores[p] = static_cast<T>(id[p]);
    return make_result(std::move(scores), "LID");
}

template <class T>
api::Result<OutlierResult<double>> idos_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k_c,
                                               std::uint64_t k_r) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<double>{}, "IDOS");
    // Each estimate depends on its own point only, so the table is the same
    // whichever thread computes an entry.
    VN_TRY(id, estimates(e, nb, idim::saturating_add(k_c, 1)));
    auto score = [&](std::size_t j, const search::NeighborList<T>& refs) {
        check_row(j, n);
        double s = 0;
        for (const auto& o : refs) {
            check_row(o.index, n);
            if (id[o.index] > 0) s += 1 / id[o.index];
        }
        const double m = static_cast<double>(refs.size());
        return id[j] > 0 && refs.size() > 0 ? (s * id[j]) / m : 0.0;
    };
    if (k_r == 0) return make_result(std::vector<double>(n, 0.0), "IDOS");
    auto scores = map_knn<T, double>(nb, k_r - 1, score);
    if (!scores) return std::move(scores).error();
    return make_result(std::move(*scores), "IDOS");
}

template <class T>
api::Result<OutlierResult<T>> sos_scores(const Neighbourhood<T>& nb, double perplexity) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>{}, "SOS");
    const auto& index = nb.index();
    struct Point {
        search::NeighborList<T> list;
        std::vector<double> b;
    };
    std::vector<double> acc(n, 1.0);
    if (auto made = search::nodes_for_searches(index, n); !made) return std::move(made).error();
    auto failed = in_point_order<Point>(
        n,
        [&](std::size_t i) {
            Point pt;
            pt.list = search::search_knn(index, search::SearchQuery<T>::of_row(nb.context, i), n + 1);
            std::size_t w = 0;
            for (const auto& e : pt.list)
                if (e.index != i) pt.list[w++] = e;
            pt.list.resize(std::min(w, n - 1));
            pt.b = sos_affinities(widened(pt.list), perplexity);
            return pt;
        },
        [&](std::size_t, const Point& pt) {
            double f = -0.0;
            for (double x : pt.b) f += x;
            if (pt.b.empty() || !(f > 0)) return;
            for (std::size_t j = 0; j < pt.b.size(); ++j) {
                if (!(pt.b[j] > 0)) continue;
                const std::uint64_t t = pt.list[j].index;
                check_row(t, n);
                acc[t] = (1 - pt.b[j] / f) * acc[t];
            }
        });
    if (failed) return std::move(*failed);
    std::vector<T> scores(n);
    for (std::size_t i = 0; i < n; ++i) scores[i] = static_cast<T>(acc[i]);
    return make_result(std::move(scores), "SOS");
}

namespace {

// The shared frame of kNN-SOS and ISOS: the k_eff-nearest lists, the
// affinities of each point's list by affinities(i, list, perplexity), the
// nominations in point order and the logistic transform. With
// positive_total the shares are taken of the sum of the positive
// affinities, otherwise of the sum of all of them.
template <class T, class Affinities>
api::Result<OutlierResult<T>> nearest_sos(const Neighbourhood<T>& nb, std::uint64_t k, std::string_view label,
                                          bool positive_total, Affinities&& affinities) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (k_eff == 0) return make_result(std::vector<T>(n, T(0)), label);
    const KnnSosParams par = knn_sos_params(k);
    std::vector<double> acc(n, 1.0);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    auto failed = in_point_order<std::vector<double>>(
        n,
        [&](std::size_t i) {
            const auto& list = (*lists)[i];
            return list.empty() ? std::vector<double>{} : affinities(i, list, k_eff, par.perplexity);
        },
        [&](std::size_t i, const std::vector<double>& p) {
            double total = -0.0;
            for (double x : p)
                if (!positive_total || x > 0) total += x;
            nominate((*lists)[i], p, total, acc);
        });
    if (failed) return std::move(*failed);
    return make_result(logistic<T>(acc, par.slope), label);
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> knn_sos_scores(const Neighbourhood<T>& nb, std::uint64_t k) {
    return nearest_sos<T>(nb, k, "kNNSOS", true,
                          [](std::size_t, const search::NeighborList<T>& list, std::uint64_t, double h) {
                              return sos_affinities(widened(list), h);
                          });
}

template <class T>
api::Result<OutlierResult<T>> isos_scores(idim::IdEstimator e, const Neighbourhood<T>& nb, std::uint64_t k) {
    return nearest_sos<T>(nb, k, "ISOS", false,
                          [&](std::size_t i, const search::NeighborList<T>& list, std::uint64_t k_eff, double h) {
                              // Distances scaled to the largest and raised to
                              // half the estimate; the raw distances when the
                              // estimate is not finite.
                              const double id = idim::id_estimate(e, nb.index(), nb.context, i, k_eff + 1);
                              std::vector<double> x = widened(list);
                              if (std::isfinite(id)) {
                                  double top = x[0];
                                  for (std::size_t j = 1; j < x.size(); ++j) top = top > x[j] ? top : x[j];
                                  const double r = 1 / top, power = id * 0.5;
                                  for (double& v : x) v = std::pow(v * r, power);
                              }
                              return sos_affinities(x, h);
                          });
}

#define VN_ID_DETECTORS(T)                                                                                       \
    template api::Result<OutlierResult<T>> lid_scores<T>(idim::IdEstimator, const Neighbourhood<T>&, std::uint64_t); \
    template api::Result<OutlierResult<double>> idos_scores<T>(idim::IdEstimator, const Neighbourhood<T>&,       \
                                                               std::uint64_t, std::uint64_t);                    \
    template api::Result<OutlierResult<T>> sos_scores<T>(const Neighbourhood<T>&, double);                      \
    template api::Result<OutlierResult<T>> knn_sos_scores<T>(const Neighbourhood<T>&, std::uint64_t);           \
    template api::Result<OutlierResult<T>> isos_scores<T>(idim::IdEstimator, const Neighbourhood<T>&, std::uint64_t);
VN_ID_DETECTORS(float)
VN_ID_DETECTORS(double)
#undef VN_ID_DETECTORS

}  // namespace outlier
