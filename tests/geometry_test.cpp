/*
 * Checks the path from a beam column's frame to an image placed on the tilted specimen.
 * BeamFrame::of builds image axes, beam direction and lens position in chamber coordinates, and a
 * SpecimenPose then carries points and directions into specimen coordinates. ImageToSample holds
 * the result, reached through with_offset or beam_frame. Expected values are mostly written out by
 * hand, so they pin signs and the order of turns; the rest compare two routes to the same result.
 * Lengths are in metres and angles in radians.
 */
#include "core/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quorin {
namespace {

constexpr double kTol = 1e-12;

// Compares each component with an absolute tolerance, so a NaN component fails. A failure is
// reported at a line in this helper, which is why some looped tests name their case with
// SCOPED_TRACE.
void expect_close(const Vec3& got, const Vec3& want, double tol = kTol) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

TEST(BeamFrame, OfFollowsTheColumnTilt) {
    const double theta = 52.0 * std::numbers::pi / 180.0;
    BeamFrame f = BeamFrame::of(Beam::Ion, theta, 0, 0.004);
    expect_close(f.dir, {0, std::sin(theta), -std::cos(theta)});
    expect_close(f.right, {1, 0, 0});
    expect_close(f.up, {0, std::cos(theta), std::sin(theta)});
    // The lens sits one working distance back along the beam from the origin, lens = -0.004 * dir,
    // here about (0, -0.00315, 0.00246).
    expect_close(f.lens, {0, -0.004 * std::sin(theta), 0.004 * std::cos(theta)});
    EXPECT_EQ(f.working_distance, 0.004);
    EXPECT_NEAR(f.dir.dot(f.up), 0, kTol);

    // The 0.9 tilt must have no effect on the electron column: its beam points straight down -z,
    // and the exact comparisons hold because no sine or cosine may leak in.
    BeamFrame e = BeamFrame::of(Beam::Electron, 0.9, 0, 0.002);
    EXPECT_EQ(e.dir, (Vec3{0, 0, -1}));
    EXPECT_EQ(e.up, (Vec3{0, 1, 0}));
    expect_close(e.lens, {0, 0, 0.002});
}

// The scan rotation turns the image axes within the image plane and leaves the beam's
// direction alone, for either column.
TEST(BeamFrame, ScanRotationTurnsTheImageAxesOnly) {
    const double c = 0.9, th = 0.4;
    for (Beam beam : {Beam::Electron, Beam::Ion}) {
        SCOPED_TRACE(json::name_of(beam));
        const BeamFrame still = BeamFrame::of(beam, c, 0, 0.004);
        const BeamFrame turned = BeamFrame::of(beam, c, th, 0.004);
        EXPECT_EQ(turned.dir, still.dir);
        // A positive scan rotation turns right towards up. For the electron column and th = 0.4,
        // right becomes about (0.921, 0.389, 0) and up about (-0.389, 0.921, 0).
        expect_close(turned.right, still.right * std::cos(th) + still.up * std::sin(th));
        expect_close(turned.up, still.up * std::cos(th) - still.right * std::sin(th));
        expect_close(turned.right.cross(turned.up), -turned.dir);
    }
}

// The inverse brings points and directions back, for single turns and for mixed poses.
TEST(SpecimenPose, ToChamberUndoesToSpecimen) {
    // Fields are positional: x, y, z, tilt, rotation, pretilt. The first rows isolate the
    // translation and each turn, so a failure confined to the last two points at the order in
    // which the steps are undone.
    const SpecimenPose poses[] = {
        {}, {1e-3, -2e-3, 4e-3, 0, 0, 0}, {0, 0, 0, 0.7, 0, 0}, {0, 0, 0, 0, -2.5, 0}, {0, 0, 0, 0, 0, 0.6},
        {1e-3, 2e-3, -3e-3, 0.4, -2.0, 0.6}, {-5e-3, 0, 1e-4, -1.1, 3.0, -0.3},
    };
    const Vec3 points[] = {{0, 0, 0}, {1e-3, 0, 0}, {-2e-6, 3e-6, 5e-4}, {0.01, -0.02, 0.003}};
    for (const SpecimenPose& p : poses) {
        for (const Vec3& q : points) {
            expect_close(p.to_chamber(p.to_specimen(q)), q, 1e-15);
            expect_close(p.to_specimen(p.to_chamber(q)), q, 1e-15);
            expect_close(p.direction_to_chamber(p.direction_to_specimen(q)), q, 1e-15);
        }
        // A direction carries no translation.
        expect_close(p.direction_to_chamber(Vec3{0, 0, 1}),
                    p.to_chamber(Vec3{0, 0, 1}) - p.to_chamber(Vec3{0, 0, 0}), 1e-15);
    }
    // A quarter tilt with the stage at y = 1 mm: the specimen's z axis lies along the chamber's
    // -y, and the specimen origin 1 mm above the eucentric point.
    const SpecimenPose quarter{0, 1e-3, 0, std::numbers::pi / 2, 0, 0};
    expect_close(quarter.direction_to_chamber(Vec3{0, 0, 1}), {0, -1, 0});
    // In double precision cos(pi/2) is about 6e-17, so a 1e-3 translation leaves a residue near
    // 6e-20, within the 1e-18 allowed.
    expect_close(quarter.to_chamber(Vec3{0, 0, 0}), {0, 0, 1e-3}, 1e-18);
}

// `beam_frame` is the column's frame with the image offset, carried by the pose.
TEST(BeamFrame, BeamFrameIsTheOffsetColumnFrameInTheSpecimen) {
    const SpecimenPose pose{1e-3, 2e-3, -3e-3, 0.4, -2.0, 0.6};
    const ImageToSample t = beam_frame(Beam::Ion, 0.9, 0.3, 0.007, {2e-6, -5e-6}, pose);
    const BeamFrame f = BeamFrame::of(Beam::Ion, 0.9, 0.3, 0.007);
    // These comparisons are exact, so beam_frame has to do the same arithmetic in the same order
    // as this expression; a regrouping that is equal on paper can fail in the last bit.
    EXPECT_EQ(t.origin, pose.to_specimen(f.right * 2e-6 + f.up * -5e-6));
    EXPECT_EQ(t.right, pose.direction_to_specimen(f.right));
    EXPECT_EQ(t.up, pose.direction_to_specimen(f.up));
    EXPECT_EQ(t.dir, pose.direction_to_specimen(f.dir));
    EXPECT_EQ(t.working_distance, 0.007);
}

TEST(ImageToSample, ZeroPoseAndOffsetGiveTheFrameItself) {
    BeamFrame f = BeamFrame::of(Beam::Ion, 0.9, 0, 0.01);
    ImageToSample t = ImageToSample::with_offset(f, SpecimenPose{}, 0, 0);
    EXPECT_EQ(t.origin, (Vec3{0, 0, 0}));
    EXPECT_EQ(t.right, f.right);
    EXPECT_EQ(t.up, f.up);
    EXPECT_EQ(t.dir, f.dir);
    EXPECT_EQ(t.working_distance, 0.01);
}

// With the electron column the image axes are x and y, so the offset adds to those coordinates
// directly and the stage position is subtracted: x = 3e-6 - 1e-3 = -9.97e-4. Axes are directions
// and ignore the translation, hence the exact checks.
TEST(ImageToSample, StageTranslationMovesOriginBackAndKeepsAxes) {
    BeamFrame f = BeamFrame::of(Beam::Electron, 0.9, 0, 0.004);
    SpecimenPose pose{1e-3, -2e-3, 5e-4, 0, 0, 0};
    ImageToSample t = ImageToSample::with_offset(f, pose, 3e-6, -4e-6);
    expect_close(t.origin, {3e-6 - 1e-3, -4e-6 + 2e-3, -5e-4});
    EXPECT_EQ(t.right, f.right);
    EXPECT_EQ(t.up, f.up);
    EXPECT_EQ(t.dir, f.dir);
}

// Tilt and pretilt alone both turn about x in the same sense, taking the downward beam to (0, -s,
// -c). Rotation turns about z, so it keeps the beam and moves right to (c, -s, 0), about (0.955,
// -0.296, 0) for a = 0.3.
TEST(ImageToSample, SingleTurnsActOnTheAxes) {
    const double a = 0.3;
    const double s = std::sin(a), c = std::cos(a);
    BeamFrame e = BeamFrame::of(Beam::Electron, 0.9, 0, 0.004);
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
        expect_close(t.dir, k.dir);
        expect_close(t.right, k.right);
    }
}

TEST(ImageToSample, TranslationIsSubtractedAfterTiltAndBeforeRotation) {
    BeamFrame e = BeamFrame::of(Beam::Electron, 0.9, 0, 0.004);
    const double half = std::numbers::pi / 2;
    // Tilt a quarter turn, then subtract y = 1e-3: the origin lies at -1e-3 along y before
    // the quarter rotation about z carries -y to +x.
    SpecimenPose pose{0, 1e-3, 0, half, half, 0};
    ImageToSample t = ImageToSample::with_offset(e, pose, 0, 0);
    // The quarter rotation maps (x, y) to (y, -x), so (0, -1e-3, 0) becomes (-1e-3, 0, 0). The
    // pose separates the possible orders: subtracting before the tilt would give (0, 0, 1e-3), and
    // subtracting after the rotation would give (0, -1e-3, 0).
    expect_close(t.origin, {-1e-3, 0, 0});
    // The image point itself is tilted: up (0, 1, 0) goes to (0, cos, -sin) = (0, 0, -1).
    ImageToSample u = ImageToSample::with_offset(e, SpecimenPose{0, 0, 0, half, 0, 0}, 0, 2e-6);
    expect_close(u.origin, {0, 0, -2e-6});
}

TEST(ImageToSample, AxesStayOrthonormalAndAgreeWithThePoseTransform) {
    BeamFrame f = BeamFrame::of(Beam::Ion, 0.9, 0, 0.007);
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
        // right against dir needs no dot product of its own, since the cross product below already
        // forces dir to be perpendicular to both axes.
        EXPECT_NEAR(t.up.dot(t.dir), 0, kTol);
        // Right-handed as in the chamber: right x up = -dir.
        expect_close(t.right.cross(t.up), -t.dir);
        // The offset as a chamber point in the image plane; sending it through the pose must give
        // the same origin as with_offset.
        Vec3 w = f.right * 1e-5 + f.up * -2e-5;
        expect_close(t.origin, p.to_specimen(w), 1e-15);
        expect_close(t.dir, p.direction_to_specimen(f.dir), 1e-15);
    }
}

// Comparing the dumped text, not parsed values, fixes key order and number format as well: the
// whole number -2 is written as -2.0.
TEST(GeometryJson, Vec3AndPoseWriteTheirKeysInOrder) {
    EXPECT_EQ(json::dump_compact(json::to_json(Vec3{1.5, -2, 0.25})), R"({"x":1.5,"y":-2.0,"z":0.25})");
    // JSON has no NaN, so the NAN in z must come out as null with its key still present.
    SpecimenPose p{1e-3, 0, NAN, 0.5, -0.25, 0.125};
    EXPECT_EQ(json::dump_compact(json::to_json(p)),
              R"({"x":0.001,"y":0.0,"z":null,"tilt":0.5,"rotation":-0.25,"pretilt":0.125})");
}

}  // namespace
}  // namespace quorin
