/*
 * Pins the numeric helpers at the inputs where a simpler formula would go wrong: angles on the
 * wrap boundary, exact halves, NaN, and doubles outside the range of the target type.
 */
#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorin {
namespace {

TEST(WrapAngle, IntoHalfOpenInterval) {
    struct Case {
        double in, out;
    };
    const Case cases[] = {
        {0, 0}, {kPi, kPi}, {-kPi, kPi}, {3 * kPi, kPi}, {-3 * kPi, kPi},
        {kPi / 2, kPi / 2}, {-kPi / 2, -kPi / 2}, {2 * kPi + 0.25, 0.25}, {-2 * kPi - 0.25, -0.25},
    };
    for (const auto& c : cases) EXPECT_NEAR(wrap_angle(c.in), c.out, 1e-12) << c.in;
    // The sweep covers about three turns each way. The lower bound is strict because −π itself has
    // to come out as π.
    for (double a = -20; a < 20; a += 0.37) {
        double w = wrap_angle(a);
        EXPECT_GT(w, -kPi);
        EXPECT_LE(w, kPi);
    }
}

TEST(RoundHalfAway, Halves) {
    EXPECT_EQ(round_half_away(2.5), 3);
    EXPECT_EQ(round_half_away(-2.5), -3);
    // This is the largest double below 0.5: adding 0.5 and flooring would round the sum up to 1.
    EXPECT_EQ(round_half_away(0.49999999999999994), 0);
}

TEST(InRange, NaNFails) {
    EXPECT_TRUE(in_range(1, 1, 2));
    EXPECT_FALSE(in_range(std::nan(""), -1e300, 1e300));
    EXPECT_FALSE(check_range("v", std::nan(""), 0, 1).ok());
    EXPECT_TRUE(check_range("v", 0.5, 0, 1).ok());
    EXPECT_EQ(check_range("v", 2, 0, 1).error().display(), "v = 2 超出允许范围 [0, 1]（SI 单位）");
}

TEST(SaturatingCast, DefinedForEveryDouble) {
    // NaN compares false with both limits, so clamping alone would not settle it; it becomes 0.
    EXPECT_EQ(saturating_cast<std::uint8_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
    EXPECT_EQ(saturating_cast<std::uint8_t>(-5.0), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(254.9), 254);
    // A plain static_cast of a value this large is undefined behaviour in C++.
    EXPECT_EQ(saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), std::numeric_limits<std::int64_t>::min());
    // In range, the fraction is dropped towards zero, not floored to -8.
    EXPECT_EQ(saturating_cast<std::int32_t>(-7.9), -7);
    EXPECT_EQ(saturating_cast<std::uint32_t>(HUGE_VAL), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace quorin
