#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/systems.hpp"

namespace quorin {
namespace {

constexpr Instant kFirst{Duration::min()};
constexpr Instant kLast{Duration::max()};

TEST(Time, ElapsedIsExactAndNeverNegative) {
    const Instant t = Instant{} + std::chrono::hours(3);
    const struct {
        Instant from, to;
        double seconds;
    } cases[] = {
        {t, t + std::chrono::milliseconds(1500), 1.5},
        {t, t, 0},
        {t + std::chrono::seconds(1), t, 0},  // an earlier instant counts as no time
        {Instant{}, Instant{} + std::chrono::nanoseconds(1), 1e-9},
        // The whole clock: more ticks than the tick type holds.
        {kFirst, kLast, 18446744073.709551615},
        {Instant{} - std::chrono::hours(1), kLast, 9223375636.854775807},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(elapsed(c.from, c.to), c.seconds);
        EXPECT_GE(elapsed(c.from, c.to), 0);
    }
    // Within the tick range it is the plain difference, bit for bit.
    const Instant a = t + std::chrono::nanoseconds(123456789), b = t + std::chrono::seconds(98765);
    EXPECT_EQ(elapsed(a, b), std::chrono::duration<double>(b - a).count());
}

TEST(Time, ShiftsSaturateAtTheEndsOfTheClock) {
    const Instant t = Instant{} + std::chrono::seconds(10);
    EXPECT_EQ(after(t, 2.5), t + std::chrono::milliseconds(2500));
    EXPECT_EQ(before(t, 2.5), t - std::chrono::milliseconds(2500));
    EXPECT_EQ(after(t, -1), t);
    EXPECT_EQ(before(t, std::nan("")), t);
    EXPECT_EQ(after(kLast - std::chrono::seconds(1), 5), kLast);
    EXPECT_EQ(before(kFirst + std::chrono::seconds(1), 5), kFirst);
    EXPECT_EQ(before(Instant{}, 1e300), kFirst);
    EXPECT_EQ(after(Instant{}, 1e300), kLast);
}

// A chamber pumped down from atmosphere just after the clock's epoch, read at the last instant
// the clock has: long pumped, not a number.
TEST(Time, ProcessesStartedNearTheEpochReadAtTheLastInstant) {
    Systems s = Systems::make_default(Instant{});
    s.vacuum = VacuumState::Vented;
    s.pump(Instant{} + std::chrono::nanoseconds(1));
    EXPECT_EQ(s.chamber_pressure(kLast), systems::kBasePressure);
    EXPECT_FALSE(s.vacuum_busy(kLast));
    const SystemsState at_last = s.state(kLast);
    EXPECT_TRUE(std::isfinite(at_last.dewar_level));
    EXPECT_TRUE(std::isfinite(at_last.stage_temperature));
}

}  // namespace
}  // namespace quorin
