/*
 * Exercises the needle manipulator: insertion, moves, stopping, retraction, rotation, the adaptor
 * and the state reported for display. A motion is held as a start time, a start tip, a target and
 * a duration, and the tip is computed for whatever instant is passed in, so the tests name
 * instants and never wait. Insertion and retraction run at 5 mm/s, moves at 50 µm/s, and a move is
 * accepted only once the insertion has finished. Many tests therefore start from a needle inserted
 * at t0 and give later commands at 3 s or after. Refused commands are checked by comparing the
 * motion with a copy taken before.
 */
#include "core/manipulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/numeric.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

using json::Json;
using manipulator::needle_axis;
using manipulator::park_point;
using manipulator::retracted_point;

// One rotation step is π/900, or 0.2°, so a half turn is 900 steps and a full turn 1800.
constexpr double kStep = 0.003490658503988659;

// Trainee texts.
const std::string kZText = "Z 还没正确链接：先在样品上对好焦，再按 Link Z to FWD（状态要变成「粗略」或「正确」）";
// The working distance is printed between these two texts in millimetres with three decimals:
// 0.0035 m appears as 3.500.
const std::string kWdBefore = "SEM WD 现在 ";
const std::string kWdAfter = " mm，要大于 3.7 mm（台子移到 Z≈4 mm 的共心位并对焦）";
const std::string kInsertRefused = "EasyLift 插不进去：";
const std::string kJoin = "；";
const std::string kNotInserted = "先插入 EasyLift";
const std::string kNotInPlace = "针还没插到位：等插入完成（或再按一次插入）再移动";
const std::string kRotateCarrying = "带着块不能转针，要在提起前转";
const std::string kAdaptorCarrying = "针上带着块，先放下再装卸铜块";

// Compares just the fields that describe the motion and the insert position. Rotation, adaptor,
// carried piece, event and cuts are not covered, so tests that care about them check them
// separately.
void expect_same_motion(const Manipulator& a, const Manipulator& b) {
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.start_tip, b.start_tip);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.inserted, b.inserted);
    EXPECT_EQ(a.touch, b.touch);
    EXPECT_EQ(a.insert_position, b.insert_position);
}

// A needle inserted at t0 and arrived at the park point (3 s later).
Manipulator parked() {
    Manipulator m = Manipulator::initial(t0);
    // A non-fatal check, because ASSERT macros can be used only in functions returning void. The
    // distance of 4 mm is above the 3.7 mm limit, so the insertion is accepted.
    EXPECT_TRUE(m.insert(true, 0.004, t0).ok());
    return m;
}

// The area is that of a square 2 µm on a side, which gives the factor 8e-18 (side cubed) in the
// moment capacity checked in StateAndLoad.
CarriedPiece piece(double swung) {
    CarriedPiece c;
    c.area = 4e-12;
    c.strength = 1e8;
    c.swung = swung;
    c.mass = 2e-14;
    c.force = 1.5e-6;
    c.moment = 3e-12;
    return c;
}

TEST(Manipulator, FixedGeometryIsConsistent) {
    EXPECT_NEAR(needle_axis.length(), 1.0, 1e-15);
    // needle_axis points from the park point out towards the retracted point, 15 mm away.
    expect_near(park_point + needle_axis * 0.015, retracted_point, 1e-17);
    // The adaptor's u is horizontal, being a cross product with the vertical, and v follows from u
    // and the needle axis. A change of the axis needs both constants recomputed.
    Vec3 u = Vec3{0, 0, 1}.cross(needle_axis).normalized();
    expect_near(u, manipulator::adaptor_u);
    expect_near(u.cross(needle_axis), manipulator::adaptor_v);
}

TEST(Manipulator, InitialValues) {
    Manipulator m = Manipulator::initial(t0);
    EXPECT_EQ(m.start, t0);
    EXPECT_EQ(m.start_tip, retracted_point);
    EXPECT_EQ(m.target, retracted_point);
    // Although the needle starts retracted, its remembered insert position is already the park
    // point, so the first insertion has a destination.
    EXPECT_EQ(m.insert_position, park_point);
    EXPECT_FALSE(m.inserted || m.touch || m.adaptor || m.carried || m.event);
    EXPECT_TRUE(m.cuts.empty());
    EXPECT_EQ(m.rotation, 0);
    EXPECT_EQ(m.duration, 0);
}

TEST(Manipulator, InsertReasonsInOrder) {
    // The rows cover both reasons together, link first, and then each alone. The limit is strict:
    // 0.0037 is refused and 0.0037001 accepted. NaN must be refused too, which a test written as
    // "refuse if sem_wd <= 0.0037" would miss, since comparisons with NaN are false.
    struct Case {
        bool z_linked;
        double sem_wd;
        std::string error;  // "" when accepted
    } cases[] = {
        {false, 0.0035, kInsertRefused + kZText + kJoin + kWdBefore + "3.500" + kWdAfter},
        {true, 0.0037, kInsertRefused + kWdBefore + "3.700" + kWdAfter},
        {true, 0.0012345, kInsertRefused + kWdBefore + "1.234" + kWdAfter},
        {true, kNaN, kInsertRefused + kWdBefore + "nan" + kWdAfter},
        {false, 0.004, kInsertRefused + kZText},
        {true, 0.0037001, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Manipulator m = Manipulator::initial(t0);
        const Manipulator before = m;
        Status st = m.insert(c.z_linked, c.sem_wd, at(1));
        if (c.error.empty()) {
            ASSERT_TRUE(st.ok());
            EXPECT_TRUE(m.inserted);
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), SimError::Kind::Message);
        EXPECT_EQ(st.error().display(), c.error);
        // The refused call came at 1 s, so a start time written before the checks would show up
        // here.
        expect_same_motion(m, before);
    }
}

TEST(Manipulator, InsertTravelsToTheParkPointIn3Seconds) {
    Manipulator m = Manipulator::initial(t0);
    // Set by hand to show that an accepted insertion clears the contact flag.
    m.touch = true;
    ASSERT_TRUE(m.insert(true, 0.004, at(1)).ok());
    EXPECT_TRUE(m.inserted);
    EXPECT_FALSE(m.touch);
    EXPECT_EQ(m.start, at(1));
    EXPECT_NEAR(m.duration, 3.0, 1e-12);
    // 1.5 s after the start at 1 s, half of the 15 mm has been covered and 7.5 mm remain.
    expect_near(m.tip(at(2.5)), park_point + needle_axis * 0.0075, 1e-12);
    EXPECT_TRUE(m.moving(at(3.9)));
    // At the instant of arrival, 1 + 3 s, the needle already counts as at rest.
    EXPECT_FALSE(m.moving(at(4)));
    expect_near(m.tip(at(4)), park_point, 1e-18);
    expect_near(m.tip(at(40)), park_point, 1e-18);
    EXPECT_EQ(m.tip(at(0)), retracted_point);  // before the start
}

TEST(Manipulator, MoveRefusalsInOrder) {
    Vec3 inside = park_point + Vec3{0.001, 0, 0};
    {
        Manipulator m = Manipulator::initial(t0);
        Status st = m.move_to(inside, at(1));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), SimError::Kind::Refused);
        EXPECT_EQ(st.error().display(), kNotInserted);
    }
    {
        Manipulator m = parked();
        const Manipulator before = m;
        Vec3 t = inside;
        Status st = m.move_to(t, at(1));  // still 10 mm out along the axis
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), kNotInPlace);
        expect_same_motion(m, before);
        // move_to takes its target by reference and may shorten it, so a refusal has to leave the
        // caller's value alone.
        EXPECT_EQ(t, inside);
        // Arrival itself is early enough: the move is accepted at exactly 3 s.
        EXPECT_TRUE(m.move_to(t, at(3)).ok());
    }
    // The reach is a sphere of 2 mm around the park point, its surface included. The third target
    // adds 0.1 µm sideways and lies only about 2.5e-12 m too far, so the limit applies to the
    // distance and not to each coordinate. Targets that are not finite are refused as well.
    struct Case {
        Vec3 target;
        bool ok;
    } cases[] = {
        {park_point + Vec3{0.002, 0, 0}, true},
        {park_point + Vec3{0, -0.002, 0}, true},
        {park_point + Vec3{0.002, 0.0000001, 0}, false},
        {Vec3{kNaN, 0, 0}, false},
        {Vec3{0, std::numeric_limits<double>::infinity(), 0}, false},
    };
    for (const auto& c : cases) {
        Manipulator m = parked();
        m.touch = true;
        const Manipulator before = m;
        Vec3 t = c.target;
        Status st = m.move_to(t, at(10));
        if (c.ok) {
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(m.target, c.target);
            continue;
        }
        ASSERT_FALSE(st.ok());
        // The message reports the distance from the park point, not from the current tip.
        const double d = (c.target - park_point).length();
        EXPECT_TRUE(st.error() == SimError::out_of_range("needle travel", d, 0, 0.002)) << st.error().display();
        expect_same_motion(m, before);
    }
}

TEST(Manipulator, MoveRunsAt50MicronsPerSecond) {
    Manipulator m = parked();
    m.touch = true;
    Vec3 t = park_point + Vec3{0, 0, 0.0001};
    ASSERT_TRUE(m.move_to(t, at(10)).ok());
    EXPECT_FALSE(m.touch);
    EXPECT_EQ(t, (park_point + Vec3{0, 0, 0.0001}));
    // 100 µm at 50 µm/s.
    EXPECT_NEAR(m.duration, 2.0, 1e-12);
    expect_near(m.tip(at(11)), park_point + Vec3{0, 0, 0.00005}, 1e-15);
    // A new move replaces the running one from the tip at its instant.
    Vec3 back = park_point;
    ASSERT_TRUE(m.move_to(back, at(11)).ok());
    expect_near(m.start_tip, park_point + Vec3{0, 0, 0.00005}, 1e-15);
    // Half of the way was done after 1 s, so 50 µm back take 1 s.
    EXPECT_NEAR(m.duration, 1.0, 1e-12);
}

TEST(Manipulator, AtRestTheTipIsExactlyTheTarget) {
    // Pairs of tips for which from + (to − from)·1 does not give `to` back.
    const struct {
        Vec3 from, to;
    } cases[] = {
        {{-0.00068, 0.00035, 0.0002}, {0.00011, 0.00096, 0.0002}},
        {{0.00129, 0, 0.00087}, {-8e-05, 0, -6e-05}},
        {{0, -0.00127, 0.0002}, {0, 0.00088, 0.0002}},
    };
    for (const auto& c : cases) {
        Manipulator m = parked();
        Vec3 from = c.from, to = c.to;
        ASSERT_TRUE(m.move_to(from, at(10)).ok());
        // The first move has ended by 100 s: tips within 2 mm of the park point are at most 40 s
        // away at 50 µm/s.
        ASSERT_TRUE(m.move_to(to, at(100)).ok());
        const double end = 100 + m.duration;
        for (double s : {end + 1e-6, end + 0.5, end + 1e6}) {
            EXPECT_EQ(m.tip(at(s)), c.to) << s;
            EXPECT_FALSE(m.moving(at(s)));
        }
        Vec3 again = c.to;
        ASSERT_TRUE(m.move_to(again, at(end + 1)).ok());
        // A move to the current position takes exactly zero time. This holds only because the
        // resting tip is the target itself and not an interpolated value a rounding error away.
        EXPECT_EQ(m.duration, 0);
    }
}

TEST(Manipulator, PathTestSamplesInOrderAndStopsBeforeContact) {
    // The way is 640 µm and is probed at 64 points, 10 µm apart.
    const Vec3 goal = park_point + Vec3{0.00064, 0, 0};
    struct Case {
        int first_negative;  // sample index that first reports contact; 0 = never
        int end_samples;     // samples of the way travelled
    } cases[] = {{0, 64}, {1, 0}, {64, 63}, {20, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_negative);
        Manipulator m = parked();
        std::vector<Vec3> asked;
        Vec3 t = goal;
        Status st = m.move_to(
            t,
            [&](const Vec3& q) {
                asked.push_back(q);
                // The size counts this call, so it starts at 1 and never equals a first_negative
                // of 0, which makes that row free of contact.
                return static_cast<int>(asked.size()) == c.first_negative ? -1e-9 : 1e-6;
            },
            at(10));
        ASSERT_TRUE(st.ok());
        // Sampling ends at the first contact; later points are not asked.
        const int expected_calls = c.first_negative ? c.first_negative : 64;
        ASSERT_EQ(static_cast<int>(asked.size()), expected_calls);
        // The start is not sampled, while the goal is: the first point lies 10 µm along the way
        // and the 64th is the goal.
        for (int i = 0; i < expected_calls; ++i) expect_near(asked[i], park_point + Vec3{0.00001 * (i + 1), 0, 0}, 1e-18);
        const Vec3 end = park_point + Vec3{0.00001 * c.end_samples, 0, 0};
        // The caller's target is rewritten to the last clear sample. With contact at sample 20 the
        // needle goes 190 µm, which takes 3.8 s.
        expect_near(t, end, 1e-18);
        EXPECT_EQ(m.target, t);
        EXPECT_EQ(m.touch, c.first_negative != 0);
        EXPECT_NEAR(m.duration, 0.00001 * c.end_samples / 5e-5, 1e-12);
        if (c.first_negative == 1) {
            // Contact at the very first sample leaves the needle where it stood, with a duration
            // of exactly zero.
            EXPECT_EQ(m.duration, 0);
        }
    }
}

TEST(Manipulator, InsertWhileInserted) {
    // Within 2 mm of the park point: nothing changes.
    Manipulator m = parked();
    Vec3 t = park_point + Vec3{0, 0.001, 0};
    ASSERT_TRUE(m.move_to(t, at(10)).ok());
    const Manipulator before = m;
    // The link is missing and 1 mm is below the limit, yet the call succeeds: a needle already
    // inserted is not put through the insertion checks. The 1 mm move ended at 30 s.
    EXPECT_TRUE(m.insert(false, 0.001, at(40)).ok());
    expect_same_motion(m, before);

    // Stopped on the way in, more than 2 mm out: straight to the park point, link not needed.
    Manipulator n = Manipulator::initial(t0);
    // Shifted from the park point so that the two possible destinations can be told apart below.
    n.insert_position = park_point + Vec3{0.001, 0, 0};
    ASSERT_TRUE(n.insert(true, 0.004, t0).ok());
    // After 1 s only 5 mm of about 15 mm are done, so the needle is halted far from the park point
    // but still counts as inserted.
    n.stop(at(1));
    const Vec3 stopped = n.tip(at(1));
    ASSERT_TRUE(n.insert(false, 0.001, at(5)).ok());
    EXPECT_EQ(n.start_tip, stopped);
    EXPECT_EQ(n.target, park_point);
    EXPECT_NEAR(n.duration, (stopped - park_point).length() / 0.005, 1e-12);
    EXPECT_EQ(n.start, at(5));
}

TEST(Manipulator, RetractRemembersTheInsertPosition) {
    // 1.5 mm from the park point: the next insertion comes back there.
    Manipulator m = parked();
    const Vec3 near_point = park_point + Vec3{0, 0.0015, 0};
    Vec3 t = near_point;
    ASSERT_TRUE(m.move_to(t, at(10)).ok());
    m.adaptor = true;
    m.rotation = 0.5;
    m.event = "x";
    m.carried = piece(0);
    m.touch = true;
    // The 1.5 mm move took 30 s and ended at 40 s, so the needle retracts from rest at near_point.
    // Only insertion and contact are reset; adaptor, carried piece, event and rotation survive.
    m.retract(at(100));
    EXPECT_FALSE(m.inserted);
    EXPECT_FALSE(m.touch);
    EXPECT_EQ(m.insert_position, near_point);
    EXPECT_EQ(m.start_tip, near_point);
    EXPECT_EQ(m.target, retracted_point);
    EXPECT_NEAR(m.duration, (retracted_point - near_point).length() / 0.005, 1e-12);
    EXPECT_TRUE(m.adaptor && m.carried && m.event);
    EXPECT_EQ(m.rotation, 0.5);

    // Retracting again changes nothing.
    const Manipulator before = m;
    // The second call comes 1 s into the retraction. Were it to start a new motion, the start time
    // and tip would change.
    m.retract(at(101));
    expect_same_motion(m, before);

    ASSERT_TRUE(m.insert(true, 0.004, at(200)).ok());
    EXPECT_EQ(m.target, near_point);

    // Retracted while still 2.5 mm out on the way in: the next insertion goes to the park point.
    Manipulator n = Manipulator::initial(t0);
    n.insert_position = near_point;
    ASSERT_TRUE(n.insert(true, 0.004, t0).ok());
    // A distance in metres, turned into a time by dividing by the speed of 5 mm/s.
    const double s = (retracted_point - near_point).length() - 0.0025;  // 2.5 mm before arrival
    n.retract(at(s / 0.005));
    EXPECT_EQ(n.insert_position, park_point);
}

TEST(Manipulator, StopFreezesTheTip) {
    Manipulator m = Manipulator::initial(t0);
    ASSERT_TRUE(m.insert(true, 0.004, t0).ok());
    const Vec3 mid = m.tip(at(1.5));
    m.stop(at(1.5));
    // Stopping leaves the start time as it was. Start tip and target are both set to the current
    // tip and the duration to zero, so the same tip results for later instants.
    EXPECT_EQ(m.start, t0);
    EXPECT_EQ(m.duration, 0);
    EXPECT_EQ(m.start_tip, mid);
    EXPECT_EQ(m.target, mid);
    EXPECT_EQ(m.tip(at(50)), mid);
    EXPECT_FALSE(m.moving(at(1.5)));
}

TEST(Manipulator, RotationSnapsAndWraps) {
    // Requests are rounded to the nearest step, halves away from zero, and then wrapped to the
    // range above −π up to and including π. Thus −π becomes π, and 4π plus 3 steps is 3603 steps,
    // the same position as 3 steps.
    struct Case {
        double request, expect;
    } cases[] = {
        {0, 0},
        {0.5 * kStep, wrap_angle(kStep)},
        {-0.5 * kStep, wrap_angle(-kStep)},
        {0.49 * kStep, 0},
        {7.6 * kStep, wrap_angle(8 * kStep)},
        {kPi, kPi},
        {-kPi, kPi},
        {kPi + 0.6 * kStep, wrap_angle(901 * kStep)},
        {-kPi - 0.6 * kStep, wrap_angle(-901 * kStep)},
        {4 * kPi + 3 * kStep, wrap_angle(3603 * kStep)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Manipulator m = parked();
        ASSERT_TRUE(m.rotate(c.request).ok());
        EXPECT_EQ(m.rotation, c.expect);
        EXPECT_GT(m.rotation, -kPi);
        EXPECT_LE(m.rotation, kPi);
    }
    // 901 steps less a full turn of 1800 is −899 steps, one step above −π.
    EXPECT_GT(wrap_angle(901 * kStep), -kPi);
    EXPECT_LT(wrap_angle(901 * kStep), -kPi + 2 * kStep);  // just past the half turn

    Manipulator m = parked();
    // 0.1 is about 28.6 steps, so it is not a value that rotate could produce; finding it
    // unchanged shows that the refused calls wrote nothing.
    m.rotation = 0.1;
    EXPECT_FALSE(m.rotate(kNaN).ok());
    EXPECT_EQ(m.rotation, 0.1);
    m.carried = piece(0);
    Status st = m.rotate(0.2);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(st.error().display(), kRotateCarrying);
    EXPECT_EQ(m.rotation, 0.1);
}

TEST(Manipulator, HugeRotationsStillEndOnAStepWithinTheTurn) {
    // Dividing the largest double by the step would overflow to infinity, so such requests must be
    // brought into range without that division.
    for (double r : {1.7976931348623157e308, -1.7976931348623157e308, 1e300, -5e15, 2e6, 1e6 + 0.3}) {
        SCOPED_TRACE(r);
        Manipulator m = parked();
        ASSERT_TRUE(m.rotate(r).ok());
        EXPECT_TRUE(std::isfinite(m.rotation));
        EXPECT_GT(m.rotation, -kPi);
        EXPECT_LE(m.rotation, kPi);
        const double steps = m.rotation / kStep;
        // The rotation must still be a whole number of steps, to within a millionth of a step.
        EXPECT_NEAR(steps, std::round(steps), 1e-6);
    }
}

TEST(Manipulator, AdaptorFlag) {
    Manipulator m = parked();
    ASSERT_TRUE(m.set_adaptor(true).ok());
    EXPECT_TRUE(m.adaptor);
    ASSERT_TRUE(m.set_adaptor(false).ok());
    EXPECT_FALSE(m.adaptor);
    m.carried = piece(0);
    Status st = m.set_adaptor(true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), kAdaptorCarrying);
    // The refused call must not have set the flag.
    EXPECT_FALSE(m.adaptor);
}

TEST(Manipulator, AdaptorCornerIsTheLowestCorner) {
    const Vec3 c0 = manipulator::adaptor_corner(Vec3{});
    EXPECT_NEAR(c0.x, -8.77068e-6, 1e-11);
    EXPECT_NEAR(c0.y, -1.06007e-5, 1e-10);
    EXPECT_NEAR(c0.z, -1.42724e-5, 1e-10);
    // Corner 5 (front, -u, +v) wins its tie with corner 7 (front, +u, +v).
    const Vec3 centre = needle_axis * -9e-6;
    const Vec3 front = -needle_axis * 1e-5;
    const Vec3 c5 = centre + front + manipulator::adaptor_u * -4e-6 + manipulator::adaptor_v * 4e-6;
    const Vec3 c7 = centre + front + manipulator::adaptor_u * 4e-6 + manipulator::adaptor_v * 4e-6;
    // u is horizontal, so moving along it leaves the height unchanged and the two corners are
    // equally low. A fixed choice between them keeps the reported point from jumping across the
    // box.
    EXPECT_EQ(c5.z, c7.z);
    expect_near(c0, c5, 1e-20);
    // Moves with the tip.
    const Vec3 tip{0.001, -0.0005, 0.0003};
    expect_near(manipulator::adaptor_corner(tip), tip + c0, 1e-18);
}

TEST(Manipulator, StateAndLoad) {
    Manipulator m = parked();
    ManipulatorState s = m.state(at(1.5));
    // The status follows the inserted flag, not the arrival: halfway in, the needle is reported as
    // inserted and moving at once.
    EXPECT_EQ(s.status, NeedleStatus::Inserted);
    EXPECT_TRUE(s.moving);
    EXPECT_EQ(s.tip, m.tip(at(1.5)));
    EXPECT_FALSE(s.carrying || s.touch || s.adaptor || s.event || s.adaptor_corner || s.clearance || s.load);

    m.adaptor = true;
    m.touch = true;
    m.rotation = -0.25;
    m.event = "note";
    s = m.state(at(10));
    EXPECT_FALSE(s.moving);
    EXPECT_TRUE(s.touch && s.adaptor);
    EXPECT_EQ(s.rotation, -0.25);
    EXPECT_EQ(s.event, std::optional<std::string>("note"));
    // The corner is reported only while the adaptor is fitted; it was empty in the first state
    // above.
    ASSERT_TRUE(s.adaptor_corner);
    EXPECT_EQ(*s.adaptor_corner, manipulator::adaptor_corner(m.tip(at(10))));
    expect_near(*s.adaptor_corner, manipulator::adaptor_corner(park_point), 1e-18);

    // The share of strength left is 1 − 2 · swung, not below zero: 0.25 leaves half, and from 0.5
    // on nothing is left.
    struct Case {
        double swung, share;
    } cases[] = {{0, 1}, {0.25, 0.5}, {0.5, 0}, {0.9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swung);
        m.carried = piece(c.swung);
        s = m.state(at(10));
        EXPECT_TRUE(s.carrying);
        ASSERT_TRUE(s.load);
        const mechanics::Load& l = *s.load;
        EXPECT_EQ(l.mass, 2e-14);
        EXPECT_DOUBLE_EQ(l.weight, 9.81 * 2e-14);
        // Share times area times strength: an unswung piece holds 4e-12 · 1e8 = 4e-4 N.
        EXPECT_DOUBLE_EQ(l.force_capacity, c.share * 4e-12 * 1e8);
        // The moment capacity of a square section is strength times side cubed over 6, the side
        // being the root of the area.
        EXPECT_DOUBLE_EQ(l.moment_capacity, c.share * 8e-18 * 1e8 / 6);
        EXPECT_EQ(l.force, 1.5e-6);
        EXPECT_EQ(l.moment, 3e-12);
        EXPECT_EQ(l.swung, c.swung);
    }
}

TEST(ManipulatorJson, StateKeysInOrderWithNulls) {
    ManipulatorState s;
    s.tip = Vec3{1, 2, 3};
    // Empty optional fields are written as null and not dropped, so the set of keys stays the
    // same, and whole numbers keep their ".0".
    EXPECT_EQ(json::dump_compact(json::to_json(s)),
              R"({"status":"retracted","moving":false,"tip":[1.0,2.0,3.0],"rotation":0.0,"carrying":false,)"
              R"("touch":false,"adaptor":false,"event":null,"adaptor_corner":null,"clearance":null,"load":null})");

    s.status = NeedleStatus::Inserted;
    s.moving = true;
    s.event = "e";
    s.adaptor_corner = Vec3{0.5, -0.5, 0.25};
    s.clearance = 1e-6;
    // Seven different values, so that swapped fields would show in the text below.
    s.load = mechanics::Load{1, 2, 3, 4, 5, 6, 7};
    Json j = json::to_json(s);
    EXPECT_EQ(j["status"], "inserted");
    EXPECT_EQ(j["event"], "e");
    EXPECT_EQ(json::dump_compact(j["adaptor_corner"]), "[0.5,-0.5,0.25]");
    EXPECT_EQ(j["clearance"], 1e-6);
    EXPECT_EQ(json::dump_compact(j["load"]),
              R"({"mass":1.0,"weight":2.0,"force_capacity":3.0,"moment_capacity":4.0,"force":5.0,"moment":6.0,"swung":7.0})");
}

}  // namespace
}  // namespace quorin
