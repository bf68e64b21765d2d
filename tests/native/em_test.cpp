#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/em/optimizer.hpp"
#include "harness.hpp"
#include "math/random.hpp"

namespace {

using cluster::em::WidenedArithmetic;

// Operands of every kind: zeros of both signs, subnormals, the normal
// boundary, ordinary values, the largest finite values, infinities and NaN.
std::vector<float> special_operands() {
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::min();
    const float sub = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    std::vector<float> out = {0.0f,  -0.0f, sub,   -sub,   3 * sub, tiny,  -tiny,      tiny * 0.75f, 0x1p-100f,
                              1e-30f, 0.5f, 1.0f,  -1.0f,  3.0f,    1e10f, 1e30f,      big,          -big,
                              inf,    -inf, std::numeric_limits<float>::quiet_NaN(), 1.5f * tiny};
    return out;
}

// A float of uniformly random bits: subnormal, tiny, huge and non-finite
// values all occur.
float random_float(math::Pcg32& g) { return std::bit_cast<float>(math::draw_u32(g)); }

// Equal bits; with two NaN operands the processor may return either one's
// payload, so any NaN is accepted there.
void expect_same(float got, float want, float a, float b) {
    if (std::isnan(a) && std::isnan(b)) {
        EXPECT(std::isnan(got));
    } else {
        EXPECT_BITS(got, want);
    }
}

}  // namespace

TEST(em_widened_products_and_quotients_equal_the_float_operations) {
    const std::vector<float> ops = special_operands();
    for (float a : ops)
        for (float b : ops) {
            expect_same(WidenedArithmetic::mul(a, b), a * b, a, b);
            expect_same(WidenedArithmetic::div(a, b), a / b, a, b);
        }
    math::Pcg32 g = math::pcg32_from_seed(11);
    for (int i = 0; i < 200000; ++i) {
        const float a = random_float(g);
        const float b = random_float(g);
        expect_same(WidenedArithmetic::mul(a, b), a * b, a, b);
        expect_same(WidenedArithmetic::div(a, b), a / b, a, b);
    }
    // Weights near the bottom of the range times ordinary values, and
    // quotients by weight totals: results on both sides of the normal
    // boundary, rounded within the subnormal range.
    for (int i = 0; i < 200000; ++i) {
        const float w = std::bit_cast<float>(math::draw_u32(g) & 0x0FFFFFFFu);  // below 2^-98
        const float x = std::bit_cast<float>((math::draw_u32(g) & 0x83FFFFFFu) | 0x3C000000u);
        EXPECT_BITS(WidenedArithmetic::mul(w, x), w * x);
        EXPECT_BITS(WidenedArithmetic::div(w, x), w / x);
    }
}
