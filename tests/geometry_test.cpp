#include "core/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quorin {
namespace {

constexpr double kTol = 1e-12;

void expect_near(const Vec3& got, const Vec3& want, double tol = kTol) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

TEST(BeamFrame, AtAngleFollowsTheColumnTilt) {
    const double theta = 52.0 * std::numbers::pi / 180.0;
    BeamFrame f = BeamFrame::at_angle(theta, 0.004);
    expect_near(f.dir, {0, std::sin(theta), -std::cos(theta)});
    expect_near(f.right, {1, 0, 0});
    expect_near(f.up, {0, std::cos(theta), std::sin(theta)});
    expect_near(f.lens, {0, -0.004 * std::sin(theta), 0.004 * std::cos(theta)});
    EXPECT_EQ(f.working_distance, 0.004);
    EXPECT_NEAR(f.dir.dot(f.up), 0, kTol);

    BeamFrame e = BeamFrame::at_angle(0, 0.002);
    EXPECT_EQ(e.dir, (Vec3{0, 0, -1}));
    EXPECT_EQ(e.up, (Vec3{0, 1, 0}));
    expect_near(e.lens, {0, 0, 0.002});
}

TEST(ImageToSample, ZeroPoseAndOffsetGiveTheFrameItself) {
    BeamFrame f = BeamFrame::at_angle(0.9, 0.01);
    ImageToSample t = ImageToSample::with_offset(f, SpecimenPose{}, 0, 0);
    EXPECT_EQ(t.origin, (Vec3{0, 0, 0}));
    EXPECT_EQ(t.right, f.right);
    EXPECT_EQ(t.up, f.up);
    EXPECT_EQ(t.dir, f.dir);
    EXPECT_EQ(t.working_distance, 0.01);
}

TEST(ImageToSample, StageTranslationMovesOriginBackAndKeepsAxes) {
    BeamFrame f = BeamFrame::at_angle(0, 0.004);
    SpecimenPose pose{1e-3, -2e-3, 5e-4, 0, 0, 0};
    ImageToSample t = ImageToSample::with_offset(f, pose, 3e-6, -4e-6);
    expect_near(t.origin, {3e-6 - 1e-3, -4e-6 + 2e-3, -5e-4});
    EXPECT_EQ(t.right, f.right);
    EXPECT_EQ(t.up, f.up);
    EXPECT_EQ(t.dir, f.dir);
}

TEST(ImageToSample, SingleTurnsActOnTheAxes) {
    const double a = 0.3;
    const double s = std::sin(a), c = std::cos(a);
    BeamFrame e = BeamFrame::at_angle(0, 0.004);
    struct Case {
        const char* name;
        SpecimenPose pose;
        Vec3 dir, right;
    } cases[] = {
        {"tilt", {0, 0, 0, a, 0, 0}, {0, -s, -c}, {1, 0, 0}},
        {"pretilt", {0, 0, 0, 0, 0, a}, {0, -s, -c}, {1, 0, 0}},
        {"rotation", {0, 0, 0, 0, a, 0}, {0, 0, -1}, {c, -s, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ImageToSample t = ImageToSample::with_offset(e, k.pose, 0, 0);
        expect_near(t.dir, k.dir);
        expect_near(t.right, k.right);
    }
}

TEST(ImageToSample, TranslationIsSubtractedAfterTiltAndBeforeRotation) {
    BeamFrame e = BeamFrame::at_angle(0, 0.004);
    const double half = std::numbers::pi / 2;
    // Tilt a quarter turn, then subtract y = 1e-3: the origin lies at -1e-3 along y before
    // the quarter rotation about z carries -y to +x.
    SpecimenPose pose{0, 1e-3, 0, half, half, 0};
    ImageToSample t = ImageToSample::with_offset(e, pose, 0, 0);
    expect_near(t.origin, {-1e-3, 0, 0});
    // The image point itself is tilted: up (0, 1, 0) goes to (0, cos, -sin) = (0, 0, -1).
    ImageToSample u = ImageToSample::with_offset(e, SpecimenPose{0, 0, 0, half, 0, 0}, 0, 2e-6);
    expect_near(u.origin, {0, 0, -2e-6});
}

TEST(ImageToSample, AxesStayOrthonormalAndAgreeWithThePoseTransform) {
    BeamFrame f = BeamFrame::at_angle(0.9, 0.007);
    SpecimenPose poses[] = {
        {1e-3, 2e-3, -3e-3, 0.4, -2.0, 0.6},
        {-5e-3, 0, 1e-4, -1.1, 3.0, -0.3},
        {0, 0, 0, 1.2217, 0.7, 0.6108},
    };
    for (const auto& p : poses) {
        ImageToSample t = ImageToSample::with_offset(f, p, 1e-5, -2e-5);
        EXPECT_NEAR(t.right.length(), 1, kTol);
        EXPECT_NEAR(t.up.length(), 1, kTol);
        EXPECT_NEAR(t.dir.length(), 1, kTol);
        EXPECT_NEAR(t.right.dot(t.up), 0, kTol);
        EXPECT_NEAR(t.up.dot(t.dir), 0, kTol);
        // Right-handed as in the chamber: right x up = -dir.
        expect_near(t.right.cross(t.up), -t.dir);
        Vec3 w = f.right * 1e-5 + f.up * -2e-5;
        expect_near(t.origin, p.to_specimen(w), 1e-15);
        expect_near(t.dir, p.direction_to_specimen(f.dir), 1e-15);
    }
}

TEST(GeometryJson, Vec3AndPoseWriteTheirKeysInOrder) {
    EXPECT_EQ(json::dump_compact(json::to_json(Vec3{1.5, -2, 0.25})), R"({"x":1.5,"y":-2.0,"z":0.25})");
    SpecimenPose p{1e-3, 0, NAN, 0.5, -0.25, 0.125};
    EXPECT_EQ(json::dump_compact(json::to_json(p)),
              R"({"x":0.001,"y":0.0,"z":null,"tilt":0.5,"rotation":-0.25,"pretilt":0.125})");
}

}  // namespace
}  // namespace quorin
