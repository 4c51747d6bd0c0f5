// Small helpers and constants that several core test files use: one definition each, so that
// the files also compile together in one translation unit.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"
#include "core/scene.hpp"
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

// A silicon slab (top at z = 0 about `origin`) with a block between two trenches milled as rows of
// planner-like boxes reaching 50 µm above the surface, an ice coat, a platinum pad, the
// block's sides, an undercut and another coat; then, by `stage`, the block lifted and carried
// on the needle with cuts of its own, or placed down beside the slab, welded and cut free;
// and a trench farther off milled last. (Scenes of the near edits, evaluated and imaged.)
enum class LiftStage { Milled, Carried, Placed };
inline Scene lift_out_scene(LiftStage stage, Vec3 origin) {
    // A point given in micrometres from the origin.
    const auto um = [origin](double x, double y, double z) { return origin + Vec3{x, y, z} * 1e-6; };
    Scene s;
    auto& list = s.edits.mut();
    list.push_back(Edit::add_box(Material::Silicon, um(0, 0, -100), half_um(400, 400, 100)));
    auto trench = [&list, &um](double x0, double y, double depth) {
        for (int i = 0; i < 12; ++i) {
            const double top = 0.1 * (i % 3);  // the surface the box was hung from
            list.push_back(Edit::remove_box(um(x0 + 2 * i, y, (50 + top - depth) / 2), half_um(1, 2, (50 - top + depth) / 2)));
        }
    };
    trench(-11, 6, 10);
    trench(-11, -6, 10);
    list.push_back(Edit::coat(Material::Ice, 2e-8));
    list.push_back(Edit::add_box(Material::PlatinumGis, um(0, 0, 0.5), half_um(3, 3, 0.5)));
    list.push_back(Edit::remove_box(um(-9, 0, 20), half_um(1, 4, 30)));
    list.push_back(Edit::remove_box(um(9, 0, 20), half_um(1, 4, 30)));
    list.push_back(Edit::remove_box(um(0, 0, -9.5), half_um(10, 4, 0.5)));
    list.push_back(Edit::coat(Material::Ice, 1e-8));
    list.push_back(Edit::remove_box(um(-5, 0, 20), half_um(0.5, 0.5, 30)));  // a mark in the block
    if (stage != LiftStage::Milled) {
        Body b;
        b.region = Edit::remove_box(um(0, 0, -4.5), half_um(8, 4, 5));
        b.prefix = list.size();
        const double c = std::cos(0.3), sn = std::sin(0.3);
        b.rotation = {Vec3{c, sn, 0}, Vec3{-sn, c, 0}, Vec3{0, 0, 1}};
        // R·(p − t) is the cut-time point: the block's centre carried 30 µm up and a few
        // across, or placed 40 µm along x, turned about its centre.
        const Vec3 moved = stage == LiftStage::Carried ? um(6, 2, 30) : um(40, 0, 0.5);
        const Vec3 at = b.region.centre;
        b.translation = moved - Vec3{c * at.x - sn * at.y, sn * at.x + c * at.y, at.z};
        s.bodies.mut().push_back(b);
        list.push_back(b.region);
        list.push_back(Edit::body_ref(0, b.region));
        // A cut on the lifted piece, in its cut-time frame.
        s.body_edits.mut().push_back({0, Edit::remove_box(um(2, 0, 0), half_um(1, 1, 1))});
        if (stage == LiftStage::Placed) {
            list.push_back(Edit::add_box(Material::PlatinumGis, um(40, 5, 0.5), half_um(2, 2, 1)));
            list.push_back(Edit::remove_box(um(40, 0, 20), half_um(1.5, 1.5, 30)));
        } else {
            Needle n;
            n.tip = um(6, 2, 40);
            n.axis = Vec3{0.6, 0.3, 0.7416198487095663};
            s.needle = n;
        }
    }
    trench(-11, 30, 8);
    return s;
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
