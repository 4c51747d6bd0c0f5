/*
 * Checks the list of collision probe points worked out for a machine: the SEM pole piece, the FIB
 * lens, and the optional GIS nozzle and needle. Most tests ask collision::probes for a list and
 * compare points at fixed indices, so the order of the list is part of what is checked: pole
 * piece, lens, nozzle, needle, with an optional group taking room only when it is asked for. The
 * ring helper, the reuse of an output vector and the JSON names of the hardware are checked on
 * their own.
 */
#include "core/collision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/manipulator.hpp"
#include "core/numeric.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

using json::Json;

TEST(Collision, ListSizesAndTagsInOrder) {
    const Machine machine;
    struct Case {
        bool gis;
        bool needle;
        std::size_t gis_count, needle_count;
    } cases[] = {{false, false, 0, 0}, {true, false, 6, 0}, {false, true, 0, 6}, {true, true, 6, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gis << c.needle);
        auto list = collision::probes(machine, c.gis, c.needle ? std::optional<Vec3>(manipulator::park_point)
                                                               : std::nullopt);
        // The fixed part is 37 pole piece points (a centre and three rings of 12) and 13 lens
        // points (a centre and one ring of 12). Nozzle and needle add 6 each, so the cases give
        // 50, 56, 56 and 62.
        ASSERT_EQ(list.size(), 50 + c.gis_count + c.needle_count);
        std::size_t i = 0;
        for (; i < 37; ++i) EXPECT_EQ(list[i].hardware, Hardware::SemPolePiece) << i;
        for (; i < 50; ++i) EXPECT_EQ(list[i].hardware, Hardware::FibLens) << i;
        for (; i < 50 + c.gis_count; ++i) EXPECT_EQ(list[i].hardware, Hardware::GisNozzle) << i;
        for (; i < list.size(); ++i) EXPECT_EQ(list[i].hardware, Hardware::EasyliftNeedle) << i;
    }
}

TEST(Collision, PolePieceProbes) {
    Machine machine;
    machine.sem_wd = 0.007;
    auto list = collision::probes(machine, false, std::nullopt);
    EXPECT_EQ(list[0], (Probe{Hardware::SemPolePiece, Vec3{0, 0, 0.007}}));
    expect_near(list[1].point, Vec3{0, 0.001, 0.007});
    expect_near(list[4].point, Vec3{-0.001, 0, 0.007}, 1e-18);  // i = 3 of the first ring
    const double radii[] = {0.001, 0.002, 0.003};
    for (int ring = 0; ring < 3; ++ring)
        for (int i = 0; i < 12; ++i) {
            const double phi = 2 * kPi * i / 12;
            // Index 0 is the centre. The second ring's i = 3 is at 1 + 12 + 3 = 16, a quarter turn
            // round from +y towards -x, so at (-0.002, 0, 0.007).
            const Vec3 p = list[1 + 12 * ring + i].point;
            const double r = radii[ring];
            expect_near(p, Vec3{-r * std::sin(phi), r * std::cos(phi), 0.007}, 1e-18);
        }
}

TEST(Collision, LensProbes) {
    struct Case {
        double angle, fib_wd;
        Vec3 lens;
        double tol;
    } cases[] = {
        {0.9075712110370514, 0.0165, Vec3{0, -0.0130022, 0.0101584}, 1e-7},  // default machine
        {kPi / 2, 0.012, Vec3{0, -0.012, 0}, 1e-18},                          // horizontal column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        Machine machine;
        machine.column_angle = c.angle;
        machine.fib_wd = c.fib_wd;
        auto list = collision::probes(machine, false, std::nullopt);
        ASSERT_EQ(list[37].hardware, Hardware::FibLens);
        const Vec3 lens = list[37].point;
        expect_near(lens, c.lens, c.tol);
        // The FIB axis runs through the origin, so the lens centre over its own length is the axis
        // direction.
        const Vec3 axis = lens / lens.length();
        // At right angles to the axis (0, -sin, cos) within the yz plane; the lens ring starts
        // here and reaches -x a quarter turn later, at index 41.
        const Vec3 u{0, -std::cos(c.angle), -std::sin(c.angle)};
        for (int i = 0; i < 12; ++i) {
            const Vec3 d = list[38 + i].point - lens;
            EXPECT_NEAR(d.length(), 0.002, 1e-15) << i;
            EXPECT_NEAR(d.dot(axis), 0, 1e-15) << i;  // perpendicular to the FIB axis
        }
        expect_near(list[38].point, lens + u * 0.002, 1e-18);
        expect_near(list[41].point, lens + Vec3{-0.002, 0, 0}, 1e-18);
    }
}

TEST(Collision, NozzleAndNeedleLines) {
    EXPECT_NEAR(collision::gis_axis.length(), 1, 1e-15);
    EXPECT_NEAR(std::asin(collision::gis_axis.z) * 180 / kPi, 38.56, 0.01);
    expect_near(collision::gis_tip, collision::gis_axis * 0.00025, 0);

    const Vec3 tip{0.0001, -0.0002, 0.0003};
    auto list = collision::probes(Machine{}, true, tip);
    ASSERT_EQ(list.size(), 62u);
    for (int k = 0; k < 6; ++k) {
        // The dot product is the distance from the origin along the axis, 0.25 mm up to 2.75 mm;
        // the zero cross product keeps the points on that line.
        EXPECT_NEAR((list[50 + k].point).dot(collision::gis_axis), 0.00025 + 0.0005 * k, 1e-18) << k;
        expect_near(list[50 + k].point.cross(collision::gis_axis), Vec3{}, 1e-18);
        expect_near(list[56 + k].point, tip + manipulator::needle_axis * (0.0002 * k), 1e-18);
    }
    // The needle at the park point: the last probe is 1 mm back along the needle.
    auto parked = collision::probes(Machine{}, false, manipulator::park_point);
    ASSERT_EQ(parked.size(), 56u);
    expect_near(parked.back().point, manipulator::park_point + manipulator::needle_axis * 0.001, 1e-18);
    EXPECT_EQ(parked[50].point, manipulator::park_point);
}

TEST(Collision, Ring) {
    const Vec3 c{1, 2, 3}, u{0, 0, 1}, v{1, 0, 0};
    // Starts at c + r*u and turns towards v: the second of four points has x = 1 + 0.5 = 1.5.
    auto pts = collision::ring(c, u, v, 0.5, 4);
    ASSERT_EQ(pts.size(), 4u);
    expect_near(pts[0], Vec3{1, 2, 3.5});
    expect_near(pts[1], Vec3{1.5, 2, 3});
    expect_near(pts[2], Vec3{1, 2, 2.5});
    expect_near(pts[3], Vec3{0.5, 2, 3});
    EXPECT_TRUE(collision::ring(c, u, v, 1, 0).empty());
}

TEST(Collision, ProbesIntoReplacesTheList) {
    std::vector<Probe> out;
    collision::probes_into(out, Machine{}, true, manipulator::park_point);
    ASSERT_EQ(out.size(), 62u);
    // Asks for 50 points after 62, so any left over from the first call would show in the
    // comparison.
    collision::probes_into(out, Machine{}, false, std::nullopt);
    EXPECT_EQ(out, collision::probes(Machine{}, false, std::nullopt));
}

TEST(Collision, HardwareJson) {
    const char* names[] = {"sem_pole_piece", "fib_lens", "gis_nozzle", "easylift_needle"};
    // The cast ties each name to an enumerator's number, so reordering Hardware fails here.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(json::to_json(static_cast<Hardware>(i)), Json(names[i]));
    EXPECT_EQ(json::to_json(std::optional<Hardware>{}), Json(nullptr));
    EXPECT_EQ(json::to_json(std::optional<Hardware>(Hardware::FibLens)), Json("fib_lens"));
}

}  // namespace
}  // namespace quorin
