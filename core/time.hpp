// Simulated instants. Every timed model keeps a base value and the instant it was set and is
// evaluated at an instant its caller passes in; only creating a simulator reads the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorin {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Instant arithmetic lives here, and none of it can overflow: differences are taken without
// leaving the tick type's range and shifts saturate at the ends of the clock.

// Seconds from `from` to `to`; an earlier `to` counts as 0. Exact for any two instants, also
// when their difference in ticks would not fit the tick type.
inline double elapsed(Instant from, Instant to) {
    if (!(to > from)) return 0.0;
    const auto ticks = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(from.time_since_epoch().count());
    return static_cast<double>(ticks) * static_cast<double>(Duration::period::num) /
           static_cast<double>(Duration::period::den);
}

// `t` as seconds from the clock's epoch: a number that orders instants (rounding to a double
// keeps their order, though two close instants may give the same number).
inline double seconds_since_epoch(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A duration of `seconds` (rounded to the clock's tick), saturating for huge values; NaN and
// negative values give zero.
inline Duration seconds(double s) {
    using Rep = Duration::rep;
    double ticks = s * static_cast<double>(Duration::period::den) / static_cast<double>(Duration::period::num);
    if (!(ticks > 0)) return Duration::zero();
    if (ticks >= static_cast<double>(std::numeric_limits<Rep>::max())) return Duration::max();
    return Duration(static_cast<Rep>(std::llround(ticks)));
}

// `t` moved on by `s` seconds (never backwards; saturates at the far future).
inline Instant after(Instant t, double s) {
    Duration d = seconds(s);
    if (t.time_since_epoch() > Duration::max() - d) return Instant(Duration::max());
    return t + d;
}

// `t` moved back by `s` seconds (never forwards; saturates at the far past). The far past can
// lie further back than the longest duration: a shift that saturated is then measured in seconds.
inline Instant before(Instant t, double s) {
    const Duration d = seconds(s);
    const Instant first(Duration::min());
    const bool past_first = d == Duration::max() ? s >= elapsed(first, t)
                                                 : static_cast<std::uint64_t>(d.count()) >=
                                                       static_cast<std::uint64_t>(t.time_since_epoch().count()) -
                                                           static_cast<std::uint64_t>(first.time_since_epoch().count());
    if (past_first) return first;
    return t - d;
}

// How far a timed motion that began at `start` and lasts `duration` seconds has got at `now`:
// a fraction of its way, at most 1, and 1 for a motion of no duration.
inline double motion_fraction(Instant start, double duration, Instant now) {
    if (duration > 0) return std::min(elapsed(start, now) / duration, 1.0);
    return 1.0;
}

// Whether such a motion is still under way at `now`.
inline bool in_motion(Instant start, double duration, Instant now) { return duration > elapsed(start, now); }

}  // namespace quorin
