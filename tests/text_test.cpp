/*
 * Pins how `fill` puts values into `{}` slots and how `fixed` rounds and writes numbers.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorin {
namespace {

TEST(Text, FillsSlotsInOrder) {
    EXPECT_EQ(fill("焊点受力 {} N、受弯 {} N·m", {"1.5", "2"}), "焊点受力 1.5 N、受弯 2 N·m");
    EXPECT_EQ(fill("{}{}", {"a", "b"}), "ab");
    EXPECT_EQ(fill("a {} b {}", {"x"}), "a x b {}");
    EXPECT_EQ(fill("no slots {", {"x"}), "no slots {");
    // A slot inside a value is not filled again.
    EXPECT_EQ(fill("{}", {"{}"}), "{}");
}

TEST(Text, FixedDecimals) {
    EXPECT_EQ(fixed(2.345, 1), "2.3");
    EXPECT_EQ(fixed(-0.5, 0), "-0");
    // 301 digits, the point and two decimals make 304.
    EXPECT_EQ(fixed(1e300, 2).size(), 304u);
    EXPECT_EQ(fixed(std::nan(""), 1), "nan");
}

}  // namespace
}  // namespace quorin
