#include "core/fill_later.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace quorin {
namespace {

// Buffers of megabytes start on a huge-page boundary and hold what is written into them, also
// when the vector grows from a small buffer into a mapped one and back down; small ones stay
// ordinary allocations.
TEST(FillLater, LargeBuffersAreWholeHugePagesAndKeepTheirContents) {
    using Alloc = DefaultInitAllocator<double>;
    FillLater<double> v;
    for (std::size_t n : {std::size_t{1000}, std::size_t{700'000}, std::size_t{3'000'000}}) {
        const std::size_t old = v.size();
        v.resize(n);
        for (std::size_t i = old; i < n; ++i) v[i] = static_cast<double>(i);
        if (n * sizeof(double) >= Alloc::kMapped) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % Alloc::kHugePage, 0u) << n;
        }
        for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], static_cast<double>(i)) << n;
    }
    EXPECT_EQ(v.back(), 2'999'999.0);
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(std::accumulate(v.begin(), v.end(), 0.0), 45.0);
    // A copy of a mapped buffer is a buffer of its own.
    FillLater<std::int8_t> a(5'000'000, 7);
    FillLater<std::int8_t> b = a;
    b[123] = 1;
    EXPECT_EQ(a[123], 7);
    EXPECT_NE(a.data(), b.data());
}

}  // namespace
}  // namespace quorin
