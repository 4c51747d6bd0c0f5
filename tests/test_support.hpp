// Small helpers and constants that several core test files use: one definition each, so that
// the files also compile together in one translation unit.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"
#include "core/time.hpp"

namespace quorin {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The instant the timed suites start from, and a time that many seconds after it.
inline const Instant t0 = Instant{} + std::chrono::seconds(1000);
inline Instant at(double s) { return after(t0, s); }

// The refusal of a detector/signal pair the column does not have.
inline constexpr std::string_view kPairRefused = "这个镜筒没有这种探测器/信号组合";

// A point of grid 1 over a cell that stands clear of the bars of mesh 200 (`grid::cell_at`
// there gives the cell centred near (67.93, 66.40) um).
inline const Vec3 kClearCellPoint{6.79e-5, 6.64e-5, 0};

// Far from the holder: everything near X0 is what the edits build; um() is a point given in
// micrometres from X0, half_um() the half sizes of a box in micrometres.
inline const Vec3 X0{0.05, 0, 0};
inline Vec3 um(double x, double y, double z) { return X0 + Vec3{x, y, z} * 1e-6; }
inline std::array<double, 3> half_um(double a, double b, double c) {
    return {a * 1e-6, b * 1e-6, c * 1e-6};
}

inline void expect_near(const Vec3& a, const Vec3& b, double tol = 1e-15, const std::string& what = "") {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

// The display text of the JSON reader's refusal of <text> as a T, or "accepted".
template <class T>
std::string refusal(const char* text) {
    auto r = json::from_text<T>(text);
    return r.ok() ? std::string("accepted") : r.error().display();
}

}  // namespace quorin
