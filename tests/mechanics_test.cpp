#include "core/mechanics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/manipulator.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

// A silicon floor whose top is the plane z = 0 around X0.
Scene floor_scene() {
    Scene s;
    s.edits = std::vector<Edit>{Edit::add_box(Material::Silicon, um(0, 0, -100), half_um(400, 400, 100))};
    return s;
}

// A piece cut at X0 with half sizes (a, b, c) µm, placed so that its bottom face lies at
// height `bottom` µm and its centre at x = X0 + x µm.
Body piece(double a, double b, double c, double bottom, double x = 0) {
    Body body;
    body.region = Edit::remove_box(X0, half_um(a, b, c));
    body.translation = Vec3{x, 0, bottom + c} * 1e-6;
    return body;
}

// ---- hull ------------------------------------------------------------------------------------

TEST(HullPoints, CornersEdgesAndFacesInOrderPlacedInTheScene) {
    Body body;
    body.region = Edit::remove_box({1, 2, 3}, {4, 2, 1});
    // A quarter turn about z: a cut-time point x lies at Rᵀ·x + t.
    body.rotation = {Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    body.translation = {10, 0, 0};
    const auto pts = mechanics::hull_points(body);
    ASSERT_EQ(pts.size(), 26u);
    const auto placed = [&](double s, double r, double q) {
        const Vec3 x{1 + 4 * s, 2 + 2 * r, 3 + q};
        return Vec3{-x.y, x.x, x.z} + body.translation;
    };
    expect_near(pts[0], placed(-1, -1, -1), 1e-12, "first corner");
    expect_near(pts[1], placed(-1, -1, 0), 1e-12, "q innermost");
    expect_near(pts[3], placed(-1, 0, -1), 1e-12, "then r");
    expect_near(pts[12], placed(0, 0, -1), 1e-12, "bottom face centre");
    expect_near(pts[13], placed(0, 0, 1), 1e-12, "centre left out");
    expect_near(pts[25], placed(1, 1, 1), 1e-12, "last corner");
}

// ---- settle ----------------------------------------------------------------------------------

TEST(Settle, APieceAboveTheFloorDropsOntoIt) {
    Body body = piece(2, 2, 1, 10);
    const double total = mechanics::settle(floor_scene(), body);
    EXPECT_NEAR(total, 10e-6, 1e-9);
    EXPECT_NEAR(body.translation.z, 1e-6, 6e-8);  // bottom on the floor, within the rest band
    EXPECT_EQ(body.translation.x, 0.0);
    EXPECT_EQ(body.translation.y, 0.0);
}

TEST(Settle, RestingOrFarPiecesStay) {
    struct Case {
        std::string name;
        double bottom;  // µm
    };
    const std::vector<Case> cases{{"resting 30 nm above", 0.03}, {"resting 30 nm in", -0.03},
                                  {"3 mm above", 3000}};
    for (const Case& c : cases) {
        Body body = piece(2, 2, 1, c.bottom);
        const Vec3 before = body.translation;
        EXPECT_EQ(mechanics::settle(floor_scene(), body), 0.0) << c.name;
        EXPECT_EQ(body.translation, before) << c.name;
    }
}

TEST(Settle, ASunkPieceIsPushedOutWithoutCounting) {
    Body body = piece(2, 2, 1, -1);
    EXPECT_EQ(mechanics::settle(floor_scene(), body), 0.0);
    EXPECT_NEAR(body.translation.z, 1e-6, 6e-8);
    EXPECT_NEAR(body.translation.x, 0.0, 1e-12);
}

TEST(Settle, NoWayOutLeavesThePieceWhereItIs) {
    // The piece's first corner sits exactly at the centre of a cube, where the distance has no
    // slope at all. Binary fractions keep every coordinate exact, so the differences vanish.
    const Vec3 c{0.046875, 0, 0};
    const double e = std::ldexp(1.0, -23);
    Scene cube;
    cube.edits = std::vector<Edit>{Edit::add_box(Material::Silicon, c, {8 * e, 8 * e, 8 * e})};
    Body body;
    body.region = Edit::remove_box(c, {e, e, e});
    body.translation = Vec3{e, e, e};
    ASSERT_EQ(mechanics::hull_points(body)[0], c);
    const Vec3 before = body.translation;
    EXPECT_EQ(mechanics::settle(cube, body), 0.0);
    EXPECT_EQ(body.translation, before);
}

TEST(Settle, CountsTheNeedleOfTheSurroundings) {
    Scene s = floor_scene();
    Needle n;
    n.tip = um(0, 0, 5);
    n.axis = Vec3{0, 0, -1};
    s.needle = n;
    // 1 µm over the tip: it lands on the tip sphere (0.75 µm down), not on the floor.
    Body body = piece(0.5, 0.5, 0.5, 6);
    EXPECT_NEAR(mechanics::settle(s, body), 0.75e-6, 1e-9);
    EXPECT_NEAR(body.translation.z, 5.75e-6, 6e-8);
}

// ---- push ------------------------------------------------------------------------------------

const Vec3 kDown{0, 0, -1};

TEST(Push, AMotionAlongTheFloorDirectionDoesNothing) {
    Body body = piece(2, 2, 1, 10);  // hanging: a settle would move it
    const Body before = body;
    EXPECT_FALSE(mechanics::push(floor_scene(), body, um(-2, 0, 10.5), {0, 0, -3e-6}, kDown));
    EXPECT_EQ(body.translation, before.translation);
    EXPECT_EQ(body.rotation, before.rotation);
}

TEST(Push, AFlatPiecePushedLowSlides) {
    Body body = piece(5, 5, 0.5, 0);
    EXPECT_FALSE(mechanics::push(floor_scene(), body, um(-5, 0, 0.2), {2e-6, 0, -1e-6}, kDown));
    expect_near(body.translation, Vec3{2e-6, 0, 0.5e-6}, 1e-12);
    EXPECT_EQ(body.rotation[0], (Vec3{1, 0, 0}));
}

// Hanging 3 mm above everything, so that the settle after a push changes nothing.
constexpr double kHigh = 3000;

TEST(Push, ATallPiecePushedHighTipsAboutItsLeadingBottomEdge) {
    // 1 × 1 × 10 µm standing; pushed 8 µm above its bottom, 1 µm along +x.
    Body body = piece(0.5, 0.5, 5, kHigh);
    const Vec3 t0 = body.translation;
    EXPECT_TRUE(mechanics::push(floor_scene(), body, um(-0.5, 0, kHigh + 8), {1e-6, 0, 0}, kDown));
    // Axis down × push = (0, −1, 0); angle |motion| / lever = 1/8 rad.
    const double th = 0.125;
    const auto turned = [th](Vec3 v) {
        return Vec3{v.x * std::cos(th) - v.z * std::sin(th), v.y, v.x * std::sin(th) + v.z * std::cos(th)};
    };
    // (The lever is a difference of coordinates 3 mm up, good to about 1e-14 relative.)
    expect_near(body.rotation[0], turned({1, 0, 0}), 1e-12, "row 0");
    expect_near(body.rotation[1], {0, 1, 0}, 1e-12, "row 1");
    expect_near(body.rotation[2], turned({0, 0, 1}), 1e-12, "row 2");
    // About the first leading bottom point: the corner (+a, −b, −c) of the box.
    const Vec3 pivot = X0 + t0 + Vec3{0.5e-6, -0.5e-6, -5e-6};
    expect_near(body.translation, pivot + turned(t0 - pivot), 1e-12, "translation");
}

TEST(Push, TheTurnStopsAtAQuarterTurn) {
    Body body = piece(0.5, 0.5, 5, kHigh);
    EXPECT_TRUE(mechanics::push(floor_scene(), body, um(-0.5, 0, kHigh + 8), {20e-6, 0, 0}, kDown));
    expect_near(body.rotation[0], {0, 0, 1}, 1e-15);  // π/2, not 20/8 rad
}

TEST(Push, APieceOnOneBottomPointNeverTips) {
    // A cube turned to stand on a corner: 45° about x, then atan(1/√2) about y.
    Body body = piece(1, 1, 1, kHigh);
    const double a = std::numbers::pi / 4, b = std::atan(1 / std::sqrt(2.0));
    body.rotation = mechanics::turn_frame(mechanics::turn_frame(body.rotation, {1, 0, 0}, a), {0, 1, 0}, b);
    // Turned about its own centre, which stays where it was.
    body.translation = body.translation + X0 - body.rotation[0] * X0.x;
    // The corner (+a, −b, −c), hull point 17, now points straight down.
    expect_near(mechanics::hull_points(body)[17], um(0, 0, kHigh + 1 - std::sqrt(3.0)), 1e-12, "low corner");
    const Vec3 t0 = body.translation;
    EXPECT_FALSE(mechanics::push(floor_scene(), body, um(-1, 0, kHigh + 1.9), {1e-6, 0, 0}, kDown));
    expect_near(body.translation, t0 + Vec3{1e-6, 0, 0}, 1e-15);
}

TEST(Push, ALowPushOnATallPieceSlides) {
    // Pushed 0.5 µm above its bottom: half the lever is below the 0.5 µm the leading edge
    // lies ahead of the centre.
    Body body = piece(0.5, 0.5, 5, kHigh);
    const Vec3 t0 = body.translation;
    EXPECT_FALSE(mechanics::push(floor_scene(), body, um(-0.5, 0, kHigh + 0.5), {1e-6, 0, 0}, kDown));
    expect_near(body.translation, t0 + Vec3{1e-6, 0, 0}, 1e-15);
}

// ---- frame turns, probes, carried pose -------------------------------------------------------

TEST(TurnFrame, RightHandRule) {
    const double q = std::numbers::pi / 2;
    expect_near(mechanics::turn({1, 0, 0}, {0, 0, 1}, q), {0, 1, 0}, 1e-15);
    expect_near(mechanics::turn({0, 0, 1}, {0, -1, 0}, q), {-1, 0, 0}, 1e-15);
    expect_near(mechanics::turn({2, 3, 4}, {0, 0, 1}, 0.7), {2 * std::cos(0.7) - 3 * std::sin(0.7),
                                                             2 * std::sin(0.7) + 3 * std::cos(0.7), 4},
                1e-15);
    const auto rows = mechanics::turn_frame({Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {1, 0, 0}, q);
    expect_near(rows[1], {0, 0, 1}, 1e-15);
    expect_near(rows[2], {0, -1, 0}, 1e-15);
}

TEST(ProbePenetration, DepthsBelowZeroTheTipLessItsRadius) {
    // The stage carries the specimen so that chamber point (0, 0, 0) is X0.
    SpecimenPose pose;
    pose.x = -0.05;
    const std::vector<Vec3> offsets{{0, 0, 0.1e-6}, {0, 0, -0.9e-6}, {0, 0, 5e-6}, {0, 0, 0.5e-6}};
    const auto d = mechanics::probe_penetration(offsets, {0, 0, 0}, pose, floor_scene());
    ASSERT_EQ(d.size(), 4u);
    EXPECT_NEAR(d[0], -0.15e-6, 1e-15);  // 0.1 µm above, less the 0.25 µm tip
    EXPECT_NEAR(d[1], -0.9e-6, 1e-15);
    EXPECT_EQ(d[2], 0.0);
    EXPECT_EQ(d[3], 0.0);  // only the first point is the tip
    // The clearances behind them, which the needle's path tests read, keep their sign.
    const auto c = mechanics::probe_clearance(offsets, {0, 0, 0}, pose, floor_scene());
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], d[0]);
    EXPECT_EQ(c[1], d[1]);
    EXPECT_NEAR(c[2], 5e-6, 1e-15);
    EXPECT_NEAR(c[3], 0.5e-6, 1e-15);

    // The scene's needle counts.
    Scene with_needle = floor_scene();
    Needle n;
    n.tip = X0 + Vec3{0, 0, 5.1e-6};
    n.axis = {0, 0, 1};
    with_needle.needle = n;
    const auto dn = mechanics::probe_penetration(offsets, {0, 0, 0}, pose, with_needle);
    EXPECT_NEAR(dn[2], 0.1e-6 - Needle::kTipRadius, 1e-12);  // 0.1 µm inside the tip sphere
}

TEST(CarriedPose, FollowsTheNeedlePositionRotationAndStage) {
    Body stored;
    stored.region = Edit::remove_box({1e-5, 0, 0}, {1e-6, 2e-6, 3e-6});
    stored.prefix = 7;
    CarriedPiece carried;
    const Vec3 k = manipulator::needle_axis;
    // An offset across the needle axis and a frame whose first row is the axis itself.
    const Vec3 across = Vec3{0, 0, 1}.cross(k).normalized() * 2e-6;
    carried.offset = across;
    carried.frame = {k, across.normalized(), k.cross(across.normalized())};
    const Vec3 position{1e-4, 2e-4, 3e-4};

    const Body at_zero = mechanics::carried_pose(stored, carried, position, 0, SpecimenPose{});
    expect_near(at_zero.translation, position + across, 1e-18);
    EXPECT_EQ(at_zero.rotation, carried.frame);
    EXPECT_EQ(at_zero.prefix, 7u);
    EXPECT_EQ(at_zero.region.centre, stored.region.centre);

    // Half a turn of the needle turns the offset and the rows across the axis over.
    const Body half_turn = mechanics::carried_pose(stored, carried, position, std::numbers::pi, SpecimenPose{});
    expect_near(half_turn.translation, position - across, 1e-18);
    expect_near(half_turn.rotation[0], k, 1e-15);
    expect_near(half_turn.rotation[1], -carried.frame[1], 1e-15);

    // A stage moved by (1, 2, 3) mm moves the pose the other way in specimen coordinates.
    SpecimenPose moved;
    moved.x = 1e-3;
    moved.y = 2e-3;
    moved.z = 3e-3;
    const Body shifted = mechanics::carried_pose(stored, carried, position, 0, moved);
    expect_near(shifted.translation, position + across - Vec3{1e-3, 2e-3, 3e-3}, 1e-18);
}

// ---- load ------------------------------------------------------------------------------------

TEST(Load, CapacitiesShrinkWithTheSwingAndVanishAtHalfARadian) {
    struct Case {
        double swung;
        double k;
    };
    const std::vector<Case> cases{{0, 1}, {0.25, 0.5}, {0.5, 0}, {0.8, 0}};
    for (const Case& c : cases) {
        Manipulator m = Manipulator::initial({});
        CarriedPiece p;
        p.area = 4e-12;
        p.strength = 1.5e8;
        p.mass = 2e-12;
        p.swung = c.swung;
        m.carried = p;
        const auto load = m.state({}).load;
        ASSERT_TRUE(load.has_value());
        EXPECT_NEAR(load->force_capacity, c.k * 1.5e8 * 4e-12, 1e-18) << c.swung;
        EXPECT_NEAR(load->moment_capacity, c.k * 1.5e8 * 8e-18 / 6, 1e-24) << c.swung;
        EXPECT_NEAR(load->weight, 9.81 * 2e-12, 1e-24);
        EXPECT_EQ(load->swung, c.swung);
    }
}

}  // namespace
}  // namespace quorin
