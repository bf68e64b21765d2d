/*
 * Turns distance names into kinds and kinds into kernel objects. A lower-cased name is looked up
 * in a table of aliases, and the resulting kind then selects either a new kernel owned by the
 * caller or a shared one that lives as long as the program. The kind's numeric value indexes both
 * the name table and the shared table, so their order and the enum's must agree.
 */
#include "api/distance.hpp"

#include <string>

namespace api {

namespace {

struct NameEntry {
    std::string_view name;
    DistanceKind kind;
};

// Every accepted name (already lower-cased) with its kernel.
constexpr NameEntry kAcceptedNames[] = {
    {"euclidean", DistanceKind::Euclidean},
    {"l2", DistanceKind::Euclidean},
    {"sqeuclidean", DistanceKind::SqEuclidean},
    {"squared_euclidean", DistanceKind::SqEuclidean},
    {"manhattan", DistanceKind::Manhattan},
    {"cityblock", DistanceKind::Manhattan},
    {"l1", DistanceKind::Manhattan},
    {"chebyshev", DistanceKind::Chebyshev},
    {"chessboard", DistanceKind::Chebyshev},
    {"linf", DistanceKind::Chebyshev},
    {"cosine", DistanceKind::Cosine},
    {"arccosine", DistanceKind::ArcCosine},
    {"angular", DistanceKind::ArcCosine},
    {"canberra", DistanceKind::Canberra},
    {"braycurtis", DistanceKind::BrayCurtis},
    {"bray_curtis", DistanceKind::BrayCurtis},
    {"hellinger", DistanceKind::Hellinger},
    {"clark", DistanceKind::Clark},
    {"chi", DistanceKind::Chi},
    {"chi_squared", DistanceKind::ChiSquared},
    {"chisquared", DistanceKind::ChiSquared},
    {"chi2", DistanceKind::ChiSquared},
    {"jensen_shannon", DistanceKind::JensenShannon},
    {"jensenshannon", DistanceKind::JensenShannon},
    {"js", DistanceKind::JensenShannon},
    {"jeffrey", DistanceKind::Jeffrey},
    {"jeffreys", DistanceKind::Jeffrey},
    {"histogram_intersection", DistanceKind::HistogramIntersection},
    {"intersection", DistanceKind::HistogramIntersection},
};

// Indexed by the kind's numeric value, so the order here is binding. These are the canonical
// names; aliases such as "l2" appear only in the table above.
constexpr std::string_view kKernelNames[kDistanceKindCount] = {
    "euclidean", "sqeuclidean", "manhattan", "chebyshev",  "cosine",
    "arccosine", "canberra",    "braycurtis", "hellinger", "clark",
    "chi",       "chi_squared", "jensen_shannon", "jeffrey", "histogram_intersection",
};

template <math::Float T>
struct SharedDistances {
    const DistanceFunction<T>* by_kind[kDistanceKindCount];

    // The generic lambda is instantiated once per kernel type, so its static is a separate object
    // for each kind's kernel and the stored pointers stay valid after the constructor ends. The
    // loop relies on kinds being numbered from 0 without gaps.
    SharedDistances() {
        for (std::size_t i = 0; i < kDistanceKindCount; ++i)
            by_kind[i] = with_distance<T>(static_cast<DistanceKind>(i), [](auto kernel) {
                using K = decltype(kernel);
                static const KernelDistance<T, K> instance;
                // The cast to the base gives every kernel's branch the same return type.
                return static_cast<const DistanceFunction<T>*>(&instance);
            });
    }
};

}  // namespace

std::string_view distance_name(DistanceKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kDistanceKindCount ? kKernelNames[i] : std::string_view("unknown");
}

// The comparison is exact, so the caller must lower the case first: "L2" would be refused where
// "l2" gives Euclidean. "precomputed" is not in the table either and has to be recognised
// separately with is_precomputed.
Result<DistanceKind> distance_kind_from_lowered(std::string_view lowered) {
    for (const auto& entry : kAcceptedNames)
        if (entry.name == lowered) return entry.kind;
    std::string message = "unknown distance '";
    message += lowered;
    message += "', valid options are: ";
    for (std::size_t i = 0; i < kDistanceKindCount; ++i) {
        if (i != 0) message += ", ";
        message += kKernelNames[i];
    }
    return Error::value(std::move(message));
}

bool is_precomputed(std::string_view name) noexcept {
    constexpr std::string_view kPrecomputed = "precomputed";
    // Equal lengths keep the index into kPrecomputed within bounds below and rule out mere
    // prefixes.
    if (name.size() != kPrecomputed.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Folds ASCII capitals only, independent of the locale and without a copy of the name: 'P'
        // is 80, and 80 - 65 + 97 gives 112, 'p'.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrecomputed[i]) return false;
    }
    return true;
}

template <math::Float T>
std::unique_ptr<const DistanceFunction<T>> make_distance(DistanceKind kind) {
    // The return type is spelled out because each kernel would otherwise yield a different
    // unique_ptr type.
    return with_distance<T>(kind, [](auto kernel) -> std::unique_ptr<const DistanceFunction<T>> {
        return std::make_unique<KernelDistance<T, decltype(kernel)>>();
    });
}

template <math::Float T>
const DistanceFunction<T>& shared_distance(DistanceKind kind) {
    // Built on the first call for each T; the language makes that initialisation thread-safe, and
    // later calls only read the table.
    static const SharedDistances<T> table;
    const auto i = static_cast<std::size_t>(kind);
    VN_CHECK(i < kDistanceKindCount, "internal error: entered unreachable code: invalid distance kind");
    return *table.by_kind[i];
}

template std::unique_ptr<const DistanceFunction<float>> make_distance<float>(DistanceKind);
template std::unique_ptr<const DistanceFunction<double>> make_distance<double>(DistanceKind);
template const DistanceFunction<float>& shared_distance<float>(DistanceKind);
template const DistanceFunction<double>& shared_distance<double>(DistanceKind);

}  // namespace api
