// The values every k-means run shares: the resolved initialisation, the run
// request, the result, and the list of algorithms a request can name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/interrupt.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "math/random.hpp"
#include "math/traits.hpp"

namespace cluster::kmeans {

// How the initial centres are found. The order is the tag order of the
// initialisation names: random rows, the first rows, k-means++, k-geometric++,
// the caller's fixed centres.
enum class InitKind : std::uint8_t { Random, First, KMeansPlusPlus, KGeometricPlusPlus, Fixed };

// A resolved initialisation; owns its generator (random kinds) or its k x d
// centre matrix (Fixed). Created once per call and consumed by the run.
template <math::Float T>
struct KMeansInit {
    InitKind kind = InitKind::Random;
    math::Pcg32 rng{};
    api::OwnedMatrix<T> fixed;

    bool plus_plus() const noexcept {
        return kind == InitKind::KMeansPlusPlus || kind == InitKind::KGeometricPlusPlus;
    }
};

// The text of an unknown initialisation name (ValueError).
std::string unknown_init_message(std::string_view name);

// The initialisation of a name, matched byte for byte ("random", "first",
// "kmeans++", "kgeometric++"); the random kinds get a generator seeded from
// `seed`. Any other text is a ValueError listing the valid names.
template <math::Float T>
api::Result<KMeansInit<T>> parse_init_name(std::string_view name, std::uint64_t seed);

// What a run returns: the k x d centres, one label per point, the iteration
// count, and the optional objective values.
template <math::Float T>
struct KMeansResult {
    api::OwnedMatrix<T> centers;
    std::vector<std::uint64_t> labels;
    std::uint64_t n_iter = 0;
    std::optional<T> inertia;
    std::optional<T> secondary;
};

// One run request: the data (any strides, borrowed for the run), the
// initialisation (moved in), and the parameters as the call read them.
template <math::Float T>
struct KMeansRun {
    api::View2D<T> data;
    KMeansInit<T> init;
    std::uint64_t k = 0;
    std::uint64_t max_iter = 300;
    T tol = T(1e-4);
};

enum class Algorithm : std::uint8_t {
    Lloyd,
    LloydNaive,
    LloydBlas,
    MacQueen,
    HartiganWong,
    HartiganWongQuick,
    Elkan,
    SimpElkan,
    Hamerly,
    SimpHamerly,
    Exponion,
    Shallot,
};

// Runs one algorithm on the request; a value, or an error text ("interrupted",
// a seeding failure) as a runtime error.
template <math::Float T>
api::Result<KMeansResult<T>> run(Algorithm algorithm, KMeansRun<T>& request);

// Points between two interruption checks of a loop over points (a serial
// loop, a pass or a chunk of one): api::WorkChecks(kPointsPerCheck), counted
// a point or a block of points at a time, asks at the first point and then
// every 256 points, so that a run stops within a fraction of a second
// however long one pass is. A serial loop returns checks.error() at once;
// inside a pass the caller ends its loop early, and the run's next
// api::interruption() reports the interruption and drops the partial pass.
inline constexpr std::uint64_t kPointsPerCheck = 256;

}  // namespace cluster::kmeans
