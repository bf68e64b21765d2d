/*
 * Pins the results of the distance kernels down to the last bit, in double and in float.
 * Hand-written inputs go through measure, which reaches a kernel by its virtual interface, and are
 * compared with stored bits or with values worked out by hand. Further tests cover the flags and
 * names of the kinds, and the batch functions are held to the single-pair result of the same
 * kernel. Since equality is by bits, a change in the order of additions inside a kernel can fail
 * these tests even when the result is as accurate as before.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "api/distance.hpp"
#include "harness.hpp"

namespace {

using api::DistanceKind;

// The loops over all kinds run through this table, so a new kind is covered by them only once it
// is listed here. The count of metrics in distance_flags_and_objects is taken over it too.
constexpr DistanceKind kAllKinds[] = {
    DistanceKind::Euclidean,  DistanceKind::SqEuclidean, DistanceKind::Manhattan,
    DistanceKind::Chebyshev,  DistanceKind::Cosine,      DistanceKind::ArcCosine,
    DistanceKind::Canberra,   DistanceKind::BrayCurtis,  DistanceKind::Hellinger,
    DistanceKind::Clark,      DistanceKind::Chi,         DistanceKind::ChiSquared,
    DistanceKind::JensenShannon, DistanceKind::Jeffrey,  DistanceKind::HistogramIntersection,
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Converts the double literals of a test to the element type. For float each entry is rounded
// before the kernel sees it, so the float expectations belong to the rounded inputs and not to a
// rounded double result.
template <class T>
std::vector<T> as(const std::vector<double>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// The distance of kernel `kind` through the virtual interface.
template <class T>
T measure(DistanceKind kind, const std::vector<double>& a, const std::vector<double>& b) {
    // The converted copies are locals that outlive the call. Their lengths may differ, which
    // distance_empty_and_unequal_lengths relies on.
    const auto fa = as<T>(a);
    const auto fb = as<T>(b);
    return api::shared_distance<T>(kind).distance(fa, fb);
}

// One kernel's expected results for both precisions. The hexadecimal literals state the bits
// exactly; a decimal literal with too few digits could round to a neighbouring value. The name
// must be one that distance_kind_from_lowered accepts.
struct Golden {
    const char* name;
    double f64;
    float f32;
};

// Expected bits from an independent implementation of the kernel
// definitions (Python floats for f64; NumPy float32 with the C library's
// logf and acosf for f32).
struct GoldenCase {
    // Both vectors have the same length within a case, and the values list holds one entry per
    // kernel.
    std::vector<double> a, b;
    std::vector<Golden> values;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for the callers.
const std::vector<GoldenCase>& golden_cases() {
    // Two entries are easy to check by hand. In the first case the largest difference is 7.25 -
    // 0.125 = 7.125, which is 0x1.c8p+2, the chebyshev value. In the second case the smaller
    // entries of the pairs sum to 0.87 and the larger ones to 1.13, so histogram_intersection is 1
    // - 0.87 / 1.13, about 0.2301.
    static const std::vector<GoldenCase> cases = {
        // Negative entries, a + b = 0 (indices 1 and 6), both zero (index 3).
        {{0.5, -1.25, 3.0, 0.0, 2.75, 0.1, -0.3, 4.5, 0.001, 0.0, 7.25},
         {1.5, 1.25, 2.0, 0.0, -0.75, 0.7, 0.3, 4.25, 0.002, 3.0, 0.125},
         {
             {"euclidean", 0x1.2015e640b6816p+3, 0x1.2015e60000000p+3f},
             {"sqeuclidean", 0x1.443147f130596p+6, 0x1.4431480000000p+6f},
             {"manhattan", 0x1.39374bc6a7efap+4, 0x1.39374c0000000p+4f},
             {"chebyshev", 0x1.c800000000000p+2, 0x1.c800000000000p+2f},
             {"cosine", 0x1.31757fa62eab3p-1, 0x1.3175800000000p-1f},
             {"arccosine", 0x1.27d3313911b2fp+0, 0x1.27d3320000000p+0f},
             {"canberra", 0x1.b1cadb98079a8p+2, 0x1.b1cadc0000000p+2f},
             {"braycurtis", 0x1.5a7a5616a7a56p-1, 0x1.5a7a560000000p-1f},
             {"hellinger", 0x1.4b801f41b63e8p+1, 0x1.4b80200000000p+1f},
             {"clark", 0x1.36da381db86f8p+1, 0x1.36da380000000p+1f},
             {"chi", 0x1.0929e1a31cd58p+2, 0x1.0929e20000000p+2f},
             {"chi_squared", 0x1.12a7bbfdbed16p+4, 0x1.12a7bc0000000p+4f},
             {"jensen_shannon", 0x1.3eaead0d39843p+2, 0x1.3eaeae0000000p+2f},
             {"jeffrey", 0x1.f9e04ed6dad55p+4, 0x1.f9e04e0000000p+4f},
             {"histogram_intersection", 0x1.9d4828df46e4ap-1, 0x1.9d48280000000p-1f},
         }},
        // Two histograms.
        {{0.1, 0.2, 0.05, 0.3, 0.15, 0.02, 0.08, 0.04, 0.03, 0.01, 0.02},
         {0.12, 0.18, 0.07, 0.25, 0.1, 0.05, 0.09, 0.06, 0.02, 0.04, 0.02},
         {
             {"euclidean", 0x1.7bd8f01898f9fp-4, 0x1.7bd8f20000000p-4f},
             {"sqeuclidean", 0x1.19ce075f6fd22p-7, 0x1.19ce0a0000000p-7f},
             {"manhattan", 0x1.0a3d70a3d70a3p-2, 0x1.0a3d700000000p-2f},
             {"chebyshev", 0x1.9999999999998p-5, 0x1.9999a00000000p-5f},
             {"cosine", 0x1.6128fa93553a0p-6, 0x1.6129400000000p-6f},
             {"arccosine", 0x1.a9fe975c27071p-3, 0x1.a9fec20000000p-3f},
             {"canberra", 0x1.0b545750d7674p+1, 0x1.0b54580000000p+1f},
             {"braycurtis", 0x1.0a3d70a3d70a3p-3, 0x1.0a3d720000000p-3f},
             {"hellinger", 0x1.fa047249f0766p-4, 0x1.fa04760000000p-4f},
             {"clark", 0x1.b0b2391f32c9cp-1, 0x1.b0b2380000000p-1f},
             {"chi", 0x1.ee0d539af21f1p-3, 0x1.ee0d540000000p-3f},
             {"chi_squared", 0x1.dcbbb7adcbbd2p-5, 0x1.dcbbb80000000p-5f},
             {"jensen_shannon", 0x1.ebc18b7c71494p-7, 0x1.ebc1aa0000000p-7f},
             {"jeffrey", 0x1.fd195a2649a4ep-4, 0x1.fd19580000000p-4f},
             {"histogram_intersection", 0x1.d738a31d738a4p-3, 0x1.d738980000000p-3f},
         }},
        // 29 values: three whole lane blocks and a tail of five.
        {{0.647666, 0.301698, 1.301869, 0.144873, 1.071764, 0.731378, 0.115998, 1.014871, 0.074991, 0.867291,
          0.139711, 0.181426, 0.849038, 1.653704, 0.247604, 0.446478, 1.254866, 1.895418, 1.154206, 0.793361,
          1.95251, 0.093165, 1.716937, 0.579219, 0.28851, 0.235584, 0.616964, 1.632253, 0.361453},
         {1.1632, 1.277827, 0.744795, 1.095489, 0.125578, 0.119202, 0.411917, 1.3608, 0.855185, 0.628294,
          1.171124, 0.906369, 0.599534, 1.588759, 1.397989, 0.488193, 1.148847, 1.050393, 1.750275, 1.458891,
          0.575876, 1.96035, 0.236132, 0.836246, 1.514282, 0.303969, 0.977926, 0.078415, 1.336432},
         {
             {"euclidean", 0x1.2a4a76076ae10p+2, 0x1.2a4a760000000p+2f},
             {"sqeuclidean", 0x1.5b917071b7887p+4, 0x1.5b91700000000p+4f},
             {"manhattan", 0x1.4dc21af7d30adp+4, 0x1.4dc21c0000000p+4f},
             {"chebyshev", 0x1.ddffd60e94ee4p+0, 0x1.ddffd60000000p+0f},
             {"cosine", 0x1.70464af8ec802p-2, 0x1.70464c0000000p-2f},
             {"arccosine", 0x1.c06d411b56e40p-1, 0x1.c06d420000000p-1f},
             {"canberra", 0x1.a926509cfb981p+3, 0x1.a926500000000p+3f},
             {"braycurtis", 0x1.af4a2a4c1f299p-2, 0x1.af4a2c0000000p-2f},
             {"hellinger", 0x1.fd4260e6138c8p+0, 0x1.fd42620000000p+0f},
             {"clark", 0x1.7627be14be025p+1, 0x1.7627be0000000p+1f},
             {"chi", 0x1.cca00bee64de6p+1, 0x1.cca00a0000000p+1f},
             {"chi_squared", 0x1.9e67c777d285dp+3, 0x1.9e67c40000000p+3f},
             {"jensen_shannon", 0x1.d4b603dad40b0p+1, 0x1.d4b6040000000p+1f},
             {"jeffrey", 0x1.1603064d91e46p+5, 0x1.1603080000000p+5f},
             {"histogram_intersection", 0x1.2f79013e778f0p-1, 0x1.2f79000000000p-1f},
         }},
    };
    return cases;
}

// Looks up a kernel by the name in the golden table. An unknown name is reported by the EXPECT,
// and the fallback to Euclidean then avoids reading the value of a failed result, so the remaining
// entries can still be compared.
DistanceKind kind_of(const char* name) {
    auto kind = api::distance_kind_from_lowered(name);
    EXPECT(kind.ok());
    return kind.ok() ? *kind : DistanceKind::Euclidean;
}

}  // namespace

TEST(distance_golden_values_bit_exact) {
    for (const auto& c : golden_cases()) {
        for (const auto& g : c.values) {
            const DistanceKind kind = kind_of(g.name);
            // The double and float kernels have separate expected bits because the float result is
            // computed in its own precision: the float jeffrey value of the first case ends in 4e,
            // where rounding the double one would give 4f or 50.
            EXPECT_BITS(measure<double>(kind, c.a, c.b), g.f64);
            EXPECT_BITS(measure<float>(kind, c.a, c.b), g.f32);
        }
    }
}

// Proves that element i is added into lane i % 8 and that the lanes are combined only afterwards.
// The inputs are chosen so that the two summation orders differ in the last bit.
TEST(distance_eight_lane_order) {
    // Two tiny terms meet in lane 0 before they meet the 1 of lane 1; a plain
    // left-to-right sum would lose them one at a time and give 1 + 2^-51.
    std::vector<double> a(16, 0.0), b(16, 0.0);
    // Elements 0 and 8 share lane 0. Each square is 2.25 * 2^-54, so the lane holds 4.5 * 2^-54 =
    // 1.125 * 2^-52, and adding that to 1 rounds to 1 + 2^-52. Added singly, each square is 0.5625
    // * 2^-52, more than half a step, so each addition would round up by a full step.
    a[0] = 1.5 * std::ldexp(1.0, -27);
    a[8] = 1.5 * std::ldexp(1.0, -27);
    a[1] = 1.0;
    const double expected = 1.0 + std::ldexp(1.0, -52);
    EXPECT_BITS(measure<double>(DistanceKind::SqEuclidean, a, b), expected);
    // The root is taken of the already rounded sum, so it must equal std::sqrt of the same
    // expected value.
    EXPECT_BITS(measure<double>(DistanceKind::Euclidean, a, b), std::sqrt(expected));
    // The free function over raw pointers has to follow the same lane order as the kernel.
    EXPECT_BITS(math::squared_euclidean_distance(a.data(), b.data(), 16), expected);
}

TEST(distance_empty_and_unequal_lengths) {
    for (DistanceKind kind : kAllKinds) {
        EXPECT_BITS(measure<double>(kind, {}, {}), 0.0);
        EXPECT_BITS(measure<float>(kind, {}, {}), 0.0f);
        // With one side empty the common prefix is empty, so the answer is the same positive zero
        // as for two empty inputs.
        EXPECT_BITS(measure<double>(kind, {}, {1.0, 2.0}), 0.0);
    }
    // Only the common prefix is read.
    EXPECT_BITS(measure<double>(DistanceKind::Euclidean, {1, 2, 3}, {1, 2}), 0.0);
    // Only |1 - 1| + |2 - 4| = 2 counts; the 100 has no partner.
    EXPECT_BITS(measure<double>(DistanceKind::Manhattan, {1, 2}, {1, 4, 100}), 2.0);
}

// Fixes what each kernel returns when its denominator vanishes or its input leaves the usual
// domain. A zero denominator yields 0 here instead of NaN or infinity, even for the cosine of a
// zero vector with a nonzero one.
TEST(distance_zero_denominators_and_clamping) {
    struct Case {
        DistanceKind kind;
        std::vector<double> a, b;
        double expected;
    };
    const double pi = std::numbers::pi;
    // Some rows traced: BrayCurtis has differences summing to 4 while each a + b is 0, and the
    // zero denominator decides the result. ChiSquared on -1 and -3 gives 2 * 2 / -4 = -1.
    // Hellinger treats the -1 as 0, so its first pair adds nothing. Jeffrey and JensenShannon get
    // no contribution from entries that are not positive.
    const std::vector<Case> cases = {
        {DistanceKind::Cosine, {0, 0, 0}, {1, 2, 3}, 0.0},
        {DistanceKind::ArcCosine, {0, 0, 0}, {1, 2, 3}, 0.0},
        {DistanceKind::Cosine, {1, 2, 3}, {-1, -2, -3}, 2.0},
        {DistanceKind::ArcCosine, {1, 2, 3}, {-1, -2, -3}, pi},
        // The rounded similarity of this vector with itself is 1 + 2^-52:
        // arccosine clamps it to 1, cosine does not clamp.
        {DistanceKind::ArcCosine, {2.02, -0.14, 0.83}, {2.02, -0.14, 0.83}, 0.0},
        {DistanceKind::Cosine, {2.02, -0.14, 0.83}, {2.02, -0.14, 0.83}, -std::ldexp(1.0, -52)},
        // ... and with its negation -1 - 2^-52.
        {DistanceKind::ArcCosine, {1.81, -0.33, 2.61}, {-1.81, 0.33, -2.61}, pi},
        {DistanceKind::Canberra, {0, 0}, {0, -0.0}, 0.0},
        {DistanceKind::Clark, {0, 0}, {0, 0}, 0.0},
        {DistanceKind::BrayCurtis, {1, -1}, {-1, 1}, 0.0},
        {DistanceKind::HistogramIntersection, {0, 0}, {0, 0}, 0.0},
        {DistanceKind::ChiSquared, {1, 2}, {-1, 2}, 0.0},
        // Negative entries are not clamped by chi: a + b < 0 gives a negative term.
        {DistanceKind::ChiSquared, {-1}, {-3}, -1.0},
        {DistanceKind::Hellinger, {-1, 4}, {0, 4}, 0.0},
        {DistanceKind::Jeffrey, {-1, 0, -2}, {-3, 0, 5}, 0.0},
        {DistanceKind::JensenShannon, {-1, 0, -2}, {-3, 0, -5}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_BITS(measure<double>(c.kind, c.a, c.b), c.expected);
        // The comparison is repeated so that a mismatch also prints which kernel the row belongs
        // to. The std::string temporary gives printf a terminated string and lives until the call
        // returns.
        if (!harness::same_bits(measure<double>(c.kind, c.a, c.b), c.expected))
            std::fprintf(stderr, "  kernel %s\n", std::string(api::distance_name(c.kind)).c_str());
    }
}

// Separates the kernels that skip a NaN from those that pass it on. Replacing a maximum or minimum
// step by a plain comparison, or turning a positivity test around, can change which group a kernel
// falls into.
TEST(distance_nan_rules) {
    // NaN differences are ignored by the maxNum / minNum steps and by the
    // positivity tests; every other kernel propagates the NaN.
    const std::vector<double> a = {kNaN, 1.0, 2.0};
    const std::vector<double> b = {0.5, 1.0, 4.0};
    EXPECT_BITS(measure<double>(DistanceKind::Chebyshev, {kNaN, 1}, {0, 0}), 1.0);
    // The running maximum starts at 0 and a NaN never replaces it, so input made only of NaN gives
    // 0.
    EXPECT_BITS(measure<double>(DistanceKind::Chebyshev, {kNaN}, {kNaN}), 0.0);
    // Hellinger takes the NaN as 0 but still counts its partner 0.5; the pair is not dropped.
    EXPECT_BITS(measure<double>(DistanceKind::Hellinger, a, b),
                measure<double>(DistanceKind::Hellinger, {0.0, 1.0, 2.0}, b));
    // For the pair NaN and 3 both the minimum and the maximum step give 3. With the pair of ones
    // the two sums are 4 and 4, and 1 - 4 / 4 is 0.
    EXPECT_BITS(measure<double>(DistanceKind::HistogramIntersection, {kNaN, 1.0}, {3.0, 1.0}), 0.0);
    // Jeffrey leaves out the whole pair, so the result equals that of the vectors without their
    // first entry.
    EXPECT_BITS(measure<double>(DistanceKind::Jeffrey, a, b),
                measure<double>(DistanceKind::Jeffrey, {1.0, 2.0}, {1.0, 4.0}));
    for (DistanceKind kind : {DistanceKind::Euclidean, DistanceKind::SqEuclidean, DistanceKind::Manhattan,
                              DistanceKind::Cosine, DistanceKind::ArcCosine, DistanceKind::Canberra,
                              DistanceKind::Clark, DistanceKind::BrayCurtis, DistanceKind::Chi,
                              DistanceKind::ChiSquared}) {
        // Only NaN-ness is tested, because the sign and payload of a computed NaN are not fixed.
        EXPECT(std::isnan(measure<double>(kind, a, b)));
        EXPECT(std::isnan(measure<float>(kind, a, b)));
    }
    // jensen_shannon: a NaN entry makes m NaN, so neither of its terms is added.
    EXPECT_BITS(measure<double>(DistanceKind::JensenShannon, a, b),
                measure<double>(DistanceKind::JensenShannon, {1.0, 2.0}, {1.0, 4.0}));
    // Inside a whole block of eight too (the vector path).
    std::vector<double> x(9, 1.0), y(9, 1.0);
    // The NaN and the 7 both lie in the first eight elements, and the ninth is left for the tail.
    // Chebyshev still finds |1 - 7| = 6, which shows that the NaN wipes out neither its own lane
    // nor the final combination.
    x[3] = kNaN;
    y[5] = 7.0;
    EXPECT_BITS(measure<double>(DistanceKind::Chebyshev, x, y), 6.0);
    EXPECT(std::isnan(measure<double>(DistanceKind::Canberra, x, y)));
}

// The same facts about a kind can be read from an owned object, a shared object, a kernel type and
// a free function. This test keeps the four in agreement.
TEST(distance_flags_and_objects) {
    int metric = 0;
    for (DistanceKind kind : kAllKinds) {
        auto owned = api::make_distance<double>(kind);
        const auto& shared = api::shared_distance<float>(kind);
        EXPECT(owned->kind() == kind);
        EXPECT(shared.kind() == kind);
        EXPECT_EQ(owned->is_metric(), api::distance_is_metric(kind));
        EXPECT_EQ(shared.is_metric(), api::distance_is_metric(kind));
        EXPECT_EQ(owned->is_squared(), kind == DistanceKind::SqEuclidean);
        EXPECT_EQ(shared.is_squared(), kind == DistanceKind::SqEuclidean);
        // with_distance hands the callback a kernel object whose type depends on the kind. The
        // type is recovered with decltype so that its static members can be compared.
        api::with_distance<double>(kind, [&](auto kernel) {
            using K = decltype(kernel);
            EXPECT(K::kind == kind);
            EXPECT_EQ(K::is_metric, api::distance_is_metric(kind));
        });
        metric += api::distance_is_metric(kind) ? 1 : 0;
    }
    // The count and the list below work together: six kinds in total and these six by name leave
    // no room for another metric. Squared Euclidean is rightly absent, since for the points 0, 1
    // and 2 it gives 1 + 1 < 4 and breaks the triangle inequality.
    EXPECT_EQ(metric, 6);
    for (DistanceKind kind : {DistanceKind::Euclidean, DistanceKind::Manhattan, DistanceKind::Chebyshev,
                              DistanceKind::ArcCosine, DistanceKind::Canberra, DistanceKind::Clark})
        EXPECT(api::distance_is_metric(kind));
}

// Covers the accepted spellings, the way back from a kind to its name, and the exact error text.
// The lookup expects a name already in lower case and does no trimming, so "Euclidean" and
// "euclidean " are both rejected.
TEST(distance_names) {
    const std::pair<const char*, DistanceKind> accepted[] = {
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
    for (const auto& [name, kind] : accepted) {
        auto parsed = api::distance_kind_from_lowered(name);
        EXPECT(parsed.ok() && *parsed == kind);
    }
    // The name reported for a kind must itself be accepted and lead back to the same kind.
    for (DistanceKind kind : kAllKinds) {
        auto parsed = api::distance_kind_from_lowered(api::distance_name(kind));
        EXPECT(parsed.ok() && *parsed == kind);
    }
    // This tail starts with the quote that closes the rejected name. It lists the canonical names
    // without their aliases, and its order is part of the text compared.
    const std::string options =
        "', valid options are: euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, canberra, "
        "braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, histogram_intersection";
    // "precomputed" is refused here because it names no kernel; api::is_precomputed recognizes it
    // separately.
    for (const char* bad : {"foo", " euclidean", "precomputed", "", "Euclidean", "euclidean "}) {
        auto parsed = api::distance_kind_from_lowered(bad);
        EXPECT(!parsed.ok());
        if (!parsed.ok()) {
            EXPECT(parsed.error().kind == api::ErrorKind::Value);
            EXPECT_EQ(parsed.error().message, "unknown distance '" + std::string(bad) + options);
        }
    }
    // A NUL inside the name is part of the bytes compared.
    EXPECT(!api::distance_kind_from_lowered(std::string_view("l2\0", 3)).ok());
}

// The match ignores ASCII case but nothing else.
TEST(distance_is_precomputed) {
    for (const char* yes : {"precomputed", "PreComputed", "PRECOMPUTED"}) EXPECT(api::is_precomputed(yes));
    // An accented letter takes two bytes in UTF-8, so two of these strings have the same 11 bytes
    // in length as "precomputed", as does "precomputes". A test of the length alone would let them
    // through.
    for (const char* no : {"precompute", "precomputed ", " precomputed", "precomputes", "pr\xc3\xa9omputed",
                           "PRECOMPUTE\xc4\xb0", "precomput\xc3\xa9", ""})
        EXPECT(!api::is_precomputed(no));
}

namespace {

// Rows for the batch tests: random values with zeros, negatives, equal
// entries and the odd NaN, so every branch of every kernel is taken.
template <class T>
std::vector<T> batch_values(std::size_t count, std::uint64_t seed) {
    // A fixed seed makes the rows repeatable from run to run.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 3.0);
    std::vector<T> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto pick = gen() % 23;
        v[i] = pick == 0 ? T(0) : pick == 1 ? T(-0.0) : pick == 2 ? T(1) : static_cast<T>(unit(gen));
        // NaN appears only for odd seeds, so callers choose by parity whether a run may contain
        // one. The uniform value has been drawn already and is simply overwritten.
        if (pick == 3 && seed % 2 == 1) v[i] = std::numeric_limits<T>::quiet_NaN();
    }
    return v;
}

// Compares the batch functions with K::eval on each single pair, bit by bit. Lengths and row
// counts lie on both sides of multiples of eight, including zero, so that whole blocks, tails and
// leftover rows are all reached.
template <class T, class K>
void check_batch_matches_eval() {
    for (std::size_t d : {0, 1, 3, 4, 7, 8, 9, 16, 17, 33}) {
        for (std::size_t n_rows : {0, 1, 5, 8, 9, 19}) {
            // Seeds 1 and 2 give opposite parities in both batch_values calls for any d and
            // n_rows, so each size runs both with and without possible NaN entries.
            for (std::uint64_t seed : {1, 2}) {
                // Three unused values separate the rows. Code that took d for the stride would
                // read them and give other results.
                const std::size_t stride = d + 3;
                const auto x = batch_values<T>(d, seed * 97 + d);
                // The extra row keeps the buffer non-empty when n_rows is 0.
                const auto data = batch_values<T>(stride * (n_rows + 1), seed * 31 + n_rows);
                std::vector<T> out(n_rows), reversed(n_rows);
                api::distances_one_to_many<T, K>(x.data(), data.data(), n_rows, d,
                                                 static_cast<std::ptrdiff_t>(stride), out.data());
                // The same rows walked backwards through a negative stride.
                const T* last = data.data() + (n_rows == 0 ? 0 : (n_rows - 1) * stride);
                // The walk starts at the last row, so row j lands at n_rows - 1 - j. Without rows
                // the start stays at the front of the data, because n_rows - 1 would wrap around.
                api::distances_one_to_many<T, K>(x.data(), last, n_rows, d, -static_cast<std::ptrdiff_t>(stride),
                                                 reversed.data());
                for (std::size_t j = 0; j < n_rows; ++j) {
                    const T expected = K::eval(x.data(), data.data() + j * stride, d);
                    EXPECT_BITS(out[j], expected);
                    EXPECT_BITS(reversed[n_rows - 1 - j], expected);
                }
                // Only kernels that declare separable_norms have the variant that takes squared
                // norms computed beforehand. It must give the same bits as the plain batch call,
                // so sequential_sq_norm has to add in the order the kernel uses.
                if constexpr (requires { K::separable_norms; }) {
                    std::vector<T> norms(n_rows), with_norms(n_rows);
                    for (std::size_t j = 0; j < n_rows; ++j)
                        norms[j] = api::sequential_sq_norm(data.data() + j * stride, d);
                    api::distances_one_to_many_with_norms<T, K>(x.data(), api::sequential_sq_norm(x.data(), d),
                                                                data.data(), norms.data(), n_rows, d,
                                                                static_cast<std::ptrdiff_t>(stride),
                                                                with_norms.data());
                    for (std::size_t j = 0; j < n_rows; ++j) EXPECT_BITS(with_norms[j], out[j]);
                }
            }
        }
    }
}

}  // namespace

TEST(distance_batch_bit_identical_to_single_pair) {
    for (DistanceKind kind : kAllKinds) {
        api::with_distance<double>(kind, [](auto kernel) { check_batch_matches_eval<double, decltype(kernel)>(); });
        api::with_distance<float>(kind, [](auto kernel) { check_batch_matches_eval<float, decltype(kernel)>(); });
    }
}

// x has two entries against three columns, so the third column is ignored: the rows give 0 + 1 =
// 1, 3 + 4 = 7 and 6 + 7 = 13.
TEST(distance_batch_over_view) {
    const std::vector<double> data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto rows = api::View2D<double>::row_major(data.data(), 3, 3);
    const std::vector<double> x = {1, 1};
    std::vector<double> out(3);
    api::distances_one_to_many<double, api::dist::Manhattan<double>>(std::span<const double>(x), rows,
                                                                     std::span<double>(out));
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 7.0);
    EXPECT_EQ(out[2], 13.0);
    std::vector<double> short_out(2);
    // The output must have exactly one slot per row. The added parentheses keep the comma between
    // the template arguments from splitting the macro's arguments.
    EXPECT_CHECK_FAILS((api::distances_one_to_many<double, api::dist::Manhattan<double>>(
                           std::span<const double>(x), rows, std::span<double>(short_out))),
                       "out.len() == rows");
    // Stepping 1 between rows and 3 between columns describes column-major storage. The entries of
    // a row are then not adjacent, and the batch call refuses the view.
    const api::View2D<double> fortran{data.data(), 3, 3, 1, 3};
    EXPECT_CHECK_FAILS((api::distances_one_to_many<double, api::dist::Manhattan<double>>(
                           std::span<const double>(x), fortran, std::span<double>(out))),
                       "contiguous rows");
}
