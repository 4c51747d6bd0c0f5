/*
 * Pins how numbers are written as text, the wording of errors built on that text, and how a Result
 * hands an error up through nested calls. Range errors print the value and both limits with the
 * number formatter, so a change in formatting shows up in their messages too. The Result tests use
 * two small helpers, one calling the other twice, to fail at either depth.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorin {
namespace {

struct NumberCase {
    double value;
    const char* text;
};

// No exponent appears at either end of the scale, whole numbers lose their decimal point, and
// negative zero keeps its sign.
TEST(FormatNumber, ShortestPositionalText) {
    const NumberCase cases[] = {
        {65, "65"},
        {16.0, "16"},
        {1e-8, "0.00000001"},
        {2.5e-4, "0.00025"},
        {0.001, "0.001"},
        {1e21, "1000000000000000000000"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-3.5, "-3.5"},
        {-0.6632251157578453, "-0.6632251157578453"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(FormatNumber, ReadsBackToTheSameValue) {
    // Includes the smallest and largest positive doubles, where text without an exponent runs to
    // hundreds of characters yet must still parse to exactly the same value.
    for (double v : {1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456.789e-7, 2.0 / 7.0 * 1e-9}) {
        EXPECT_EQ(std::strtod(format_number(v).c_str(), nullptr), v);
        EXPECT_EQ(format_number(v).find('e'), std::string::npos);
    }
}

TEST(SimError, OutOfRangeText) {
    // 65 is one past the upper limit of 64; the limits print as a closed interval.
    EXPECT_EQ(SimError::out_of_range("frames", 65, 1, 64).display(), "frames = 65 超出允许范围 [1, 64]（SI 单位）");
    EXPECT_EQ(SimError::out_of_range("dwell_time", 0.002, 1e-8, 0.001).display(),
              "dwell_time = 0.002 超出允许范围 [0.00000001, 0.001]（SI 单位）");
    EXPECT_EQ(SimError::out_of_range("pretilt", std::nan(""), -1, 1).display(),
              "pretilt = NaN 超出允许范围 [-1, 1]（SI 单位）");
    EXPECT_EQ(SimError::out_of_range("x", HUGE_VAL, 0, 1).display(), "x = inf 超出允许范围 [0, 1]（SI 单位）");
    EXPECT_EQ(SimError::out_of_range("x", -0.0, 1, 2).display(), "x = -0 超出允许范围 [1, 2]（SI 单位）");
}

TEST(SimError, FormsAndTexts) {
    auto r = SimError::refused("样品台正在移动");
    auto m = SimError::message("焊点 3 已断开");
    auto o = SimError::out_of_range("tilt", 2, 0, 1);
    EXPECT_EQ(r.display(), "样品台正在移动");
    EXPECT_EQ(m.display(), "焊点 3 已断开");
    EXPECT_FALSE(r.is_out_of_range());
    EXPECT_FALSE(m.is_out_of_range());
    EXPECT_TRUE(o.is_out_of_range());
    EXPECT_EQ(r.kind(), SimError::Kind::Refused);
    EXPECT_EQ(m.kind(), SimError::Kind::Message);
}

Result<int> half(int v) {
    if (v % 2) return SimError::message("odd");
    return v / 2;
}
Result<int> quarter(int v) {
    // On failure this returns from quarter at once with the error from half, so the second call is
    // not reached.
    QUORIN_TRY_ASSIGN(h, half(v));
    return half(h);
}

TEST(Result, PropagatesTheFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    // 6 halves to 3 and fails in the second call, while 5 fails in the first; the caller sees the
    // same error for both.
    EXPECT_EQ(quarter(6).error().display(), "odd");
    EXPECT_EQ(quarter(5).error().display(), "odd");
}

}  // namespace
}  // namespace quorin
