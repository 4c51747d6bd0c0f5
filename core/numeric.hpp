// Numeric helpers shared by every model: angle wrapping, rounding, range checks and
// conversions that stay defined for NaN and huge values.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>

#include "core/error.hpp"

namespace quorin {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps an angle into (-pi, pi]: the remainder of (a + pi) by 2 pi with the sign of the
// dividend, plus 2 pi when negative, minus pi; -pi becomes pi.
inline double wrap_angle(double a) {
    double r = std::fmod(a + kPi, 2.0 * kPi);
    if (r < 0) r += 2.0 * kPi;
    r -= kPi;
    return r == -kPi ? kPi : r;
}

// True when `a` and `b` are the same double bit for bit. Unlike ==, a NaN equals a NaN of the
// same bits and +0 differs from −0: what decides whether a kept result is reused, where only the
// very same inputs are sure to give the very same output.
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Rounds halves away from zero.
inline double round_half_away(double v) { return std::round(v); }

// True when lo <= v <= hi; false for NaN.
inline bool in_range(double v, double lo, double hi) { return lo <= v && v <= hi; }

// An out-of-range error naming `what` unless lo <= v <= hi (NaN fails).
inline Status check_range(std::string_view what, double v, double lo, double hi) {
    if (!in_range(v, lo, hi)) return SimError::out_of_range(what, v, lo, hi);
    return {};
}

// Converts to an integer, truncating toward zero, saturating at the type's bounds; NaN gives 0.
template <std::integral Int>
Int saturating_cast(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // 2^bits as a double is exact; anything at or above it saturates.
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi_excl) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

}  // namespace quorin
