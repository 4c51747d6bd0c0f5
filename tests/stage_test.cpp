/*
 * Checks the stage motion model and the JSON forms of its poses, moves, holder and link state.
 * Time is always passed in, as t0 or at(seconds), so a test can look at chosen instants without
 * waiting. A move fixes a start instant, a start pose, a target and a duration; pose and moving
 * are then evaluated from these for the instant given. Moves issued in sequence build on each
 * other, because a later one starts at the pose reached by then and takes unset axes from the
 * earlier target.
 */
#include "core/stage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

using json::Json;

// Radians per degree. Stage angles are in radians, while the speeds in the case labels are given
// in degrees.
constexpr double kDeg = kPi / 180.0;

// Builds a move with the relative flag off. An axis passed as {} stays unset and keeps its current
// target instead of going to zero.
StageMove abs_move(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                   std::optional<double> tilt, std::optional<double> rotation) {
    return StageMove{x, y, z, tilt, rotation, false};
}

// Compares the four motion fields exactly, without tolerance, so even a rounding-sized change left
// behind by a refused move is caught.
void expect_same_motion(const Stage& a, const Stage& b) {
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.start_pose, b.start_pose);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.duration, b.duration);
}

TEST(Stage, InitialValues) {
    Stage s = Stage::initial(t0);
    EXPECT_EQ(s.start, t0);
    EXPECT_EQ(s.holder.name, "Quorin holder");
    EXPECT_EQ(s.holder.pretilt, 0);
    EXPECT_EQ(s.start_pose, (StagePose{0, 0, 0.03183, 0, 0}));
    EXPECT_EQ(s.target, s.start_pose);
    EXPECT_EQ(s.duration, 0);
    // The expected value is the double next to 0.02768 on the side of zero. EXPECT_EQ is exact, so
    // writing plain 0.02768 here would fail. The lower tilt limit below follows the same pattern.
    EXPECT_EQ(s.z_offset, std::nextafter(0.02768, 0.0));
    EXPECT_EQ(s.eucentric_wd, 0.004);
    EXPECT_EQ(s.tilt_range[0], std::nextafter(-0.6632251157578453, 0.0));
    EXPECT_EQ(s.tilt_range[1], 1.5760323145508794);
    EXPECT_EQ(s.link, LinkState::Disabled);
    EXPECT_FALSE(s.moving(t0));
    // Sample 0.15 mm below the eucentric point with the initial values.
    EXPECT_NEAR(s.eucentric_wd - (s.pose(t0).z - s.z_offset), -0.00015, 1e-15);
}

// One move with its expected outcome. For a refused move, what names the axis reported and value,
// min and max are the numbers carried by the error; for an accepted one those three are not read.
struct LimitCase {
    const char* label;
    StageMove move;
    const char* what;  // "" when accepted
    double value, min, max;
};

TEST(Stage, LimitsAreInclusiveAndCheckedInOrder) {
    // The tilt ends come from the stage itself because the inclusive cases need the exact doubles;
    // a rounded literal could fall just outside.
    const double tmin = Stage{}.tilt_range[0], tmax = Stage{}.tilt_range[1];
    // Axes are checked in the order x, y, z, tilt, and the first failure is the one reported.
    // Rotation has no finite limit, so 1e6 passes and NaN is refused. The relative case reports
    // the resulting position, 0.03183 + 0.04 = 0.07183, not the 0.04 offset.
    const LimitCase cases[] = {
        {"x at +limit", abs_move(0.055, {}, {}, {}, {}), "", 0, 0, 0},
        {"y at -limit", abs_move({}, -0.055, {}, {}, {}), "", 0, 0, 0},
        {"z at low end", abs_move({}, {}, -0.00025, {}, {}), "", 0, 0, 0},
        {"z at high end", abs_move({}, {}, 0.06625, {}, {}), "", 0, 0, 0},
        {"tilt at low end", abs_move({}, {}, {}, tmin, {}), "", 0, 0, 0},
        {"tilt at high end", abs_move({}, {}, {}, tmax, {}), "", 0, 0, 0},
        {"huge rotation", abs_move({}, {}, {}, {}, 1e6), "", 0, 0, 0},
        {"x beyond", abs_move(0.0551, {}, {}, {}, {}), "x", 0.0551, -0.055, 0.055},
        {"x NaN", abs_move(kNaN, {}, {}, {}, {}), "x", kNaN, -0.055, 0.055},
        {"y -inf", abs_move({}, -kInf, {}, {}, {}), "y", -kInf, -0.055, 0.055},
        {"z below", abs_move({}, {}, -0.0003, {}, {}), "z", -0.0003, -0.00025, 0.06625},
        {"tilt above", abs_move({}, {}, {}, 1.6, {}), "tilt", 1.6, tmin, tmax},
        {"tilt NaN", abs_move({}, {}, {}, kNaN, {}), "tilt", kNaN, tmin, tmax},
        {"x reported before y", abs_move(0.1, 0.1, {}, {}, {}), "x", 0.1, -0.055, 0.055},
        {"y reported before z", abs_move({}, 0.1, 1.0, 2.0, {}), "y", 0.1, -0.055, 0.055},
        {"z reported before tilt", abs_move({}, {}, 1.0, 2.0, {}), "z", 1.0, -0.00025, 0.06625},
        {"rotation NaN", abs_move({}, {}, {}, {}, kNaN), "rotation", kNaN, -kPi, kPi},
        {"relative beyond", StageMove{{}, {}, 0.04, {}, {}, true}, "z", 0.03183 + 0.04, -0.00025, 0.06625},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh stage for each case, so an accepted move cannot shift the starting point of the
        // next one.
        Stage s = Stage::initial(t0);
        const Stage before = s;
        Status st = s.move_to(c.move, at(1));
        // what is a plain char pointer, so it is wrapped in a string to compare text and not
        // addresses.
        if (std::string(c.what).empty()) {
            EXPECT_TRUE(st.ok()) << st.error().display();
            continue;
        }
        ASSERT_FALSE(st.ok());
        // The NaN rows also rely on this comparison treating two NaN values as equal, which a
        // plain == on doubles would not do.
        EXPECT_TRUE(st.error() == SimError::out_of_range(c.what, c.value, c.min, c.max)) << st.error().display();
        expect_same_motion(s, before);
    }
}

// The first move needs 0.01 / 0.005 = 2 s. A refusal halfway must not restart or stop it, so x
// still arrives at 2 s.
TEST(Stage, RefusedMoveLetsTheRunningMoveContinue) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.01, {}, {}, {}, {}), t0).ok());
    const Stage before = s;
    ASSERT_FALSE(s.move_to(abs_move({}, 0.2, {}, {}, {}), at(1)).ok());
    expect_same_motion(s, before);
    EXPECT_DOUBLE_EQ(s.pose(at(2)).x, 0.01);
}

// Limits apply to the complete resolved target, not just to the axes a move names. Here the tilt
// target of 0.5 is carried over and falls outside the narrowed range, so a move in x alone is
// refused with the tilt error. Naming a tilt inside the range, such as 0.2, gets the stage moving
// again.
TEST(Stage, NarrowedTiltRangeRefusesMovesThatLeaveTiltUnset) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move({}, {}, {}, 0.5, {}), t0).ok());
    s.tilt_range = {-0.1, 0.3};
    Status st = s.move_to(abs_move(0.001, {}, {}, {}, {}), at(10));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error() == SimError::out_of_range("tilt", 0.5, -0.1, 0.3));
    EXPECT_TRUE(s.move_to(abs_move(0.001, {}, {}, 0.2, {}), at(10)).ok());
    // Home needs tilt 0 inside the range.
    s.tilt_range = {0.1, 0.3};
    Status home = s.home(at(20));
    ASSERT_FALSE(home.ok());
    EXPECT_EQ(home.error().what(), "tilt");
}

TEST(Stage, LinearMotionAtChosenInstants) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.01, {}, 0.03283, {}, {}), t0).ok());
    EXPECT_DOUBLE_EQ(s.duration, 2.0);  // 10 mm at 5 mm/s; z needs only 0.5 s
    EXPECT_EQ(s.start, t0);
    // The end instant itself already counts as at rest: moving is true at 1.999 s and false at
    // exactly 2 s.
    EXPECT_TRUE(s.moving(at(1.999)));
    EXPECT_FALSE(s.moving(at(2)));

    // All axes share one duration and arrive together. z could finish its 1 mm in 0.5 s, yet at
    // half time it has covered only half of it, 0.0005.
    StagePose mid = s.pose(at(1));
    EXPECT_DOUBLE_EQ(mid.x, 0.005);
    EXPECT_DOUBLE_EQ(mid.z, 0.03183 + 0.0005);
    EXPECT_EQ(mid.y, 0);
    EXPECT_DOUBLE_EQ(s.pose(at(2)).x, 0.01);
    EXPECT_DOUBLE_EQ(s.pose(at(50)).x, 0.01);
    // An instant before the start gives the start pose.
    EXPECT_EQ(s.pose(at(-5)), s.start_pose);
}

// The duration is the longest of the separate axis times. x and y count as one straight path: 10
// mm in both gives 14.14 mm, or about 2.83 s at 5 mm/s, not 2 s. In the last case x needs 0.2 s
// and tilt 2 s, so the result is 2 s.
TEST(Stage, AxisTimesTheSlowestSetsThePace) {
    struct Case {
        const char* label;
        StageMove move;
        double duration;
    } cases[] = {
        {"x and y together", abs_move(0.01, 0.01, {}, {}, {}), std::hypot(0.01, 0.01) / 0.005},
        {"z at 2 mm/s", abs_move({}, {}, 0.03183 - 0.004, {}, {}), 0.004 / 0.002},
        {"tilt at 10 deg/s", abs_move({}, {}, {}, 30 * kDeg, {}), 3.0},
        {"rotation at 30 deg/s", abs_move({}, {}, {}, {}, 90 * kDeg), 3.0},
        {"half turn is 6 s", abs_move({}, {}, {}, {}, kPi), 6.0},
        {"minus half turn is 6 s", abs_move({}, {}, {}, {}, -kPi), 6.0},
        {"to the current pose", abs_move(0, 0, 0.03183, 0, 0), 0.0},
        {"tilt dominates x", abs_move(0.001, {}, {}, 20 * kDeg, {}), 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Stage s = Stage::initial(t0);
        ASSERT_TRUE(s.move_to(c.move, at(1)).ok());
        EXPECT_NEAR(s.duration, c.duration, 1e-12);
        EXPECT_EQ(s.start, at(1));
    }
}

TEST(Stage, RelativeMoveAddsToTheRunningTarget) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.01, {}, {}, {}, {}), t0).ok());
    ASSERT_TRUE(s.move_to(StageMove{0.001, {}, {}, {}, {}, true}, at(1)).ok());
    EXPECT_DOUBLE_EQ(s.target.x, 0.011);
    // The new move starts from where the stage is, not from the old target.
    EXPECT_DOUBLE_EQ(s.start_pose.x, 0.005);
    EXPECT_EQ(s.start, at(1));
    EXPECT_DOUBLE_EQ(s.duration, 0.006 / 0.005);
    EXPECT_DOUBLE_EQ(s.pose(at(1.6)).x, 0.008);
}

// After 0.5 s y is at 0.0025, and the remaining 0.0075 at 5 mm/s takes 1.5 s. The arrival time
// therefore stays at 2 s even though start and start pose are replaced.
TEST(Stage, EmptyMoveRestartsFromThePoseForTheRemainingDistance) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move({}, 0.01, {}, {}, {}), t0).ok());
    const StagePose target = s.target;
    ASSERT_TRUE(s.move_to(StageMove{}, at(0.5)).ok());
    EXPECT_EQ(s.target, target);
    EXPECT_DOUBLE_EQ(s.start_pose.y, 0.0025);
    EXPECT_DOUBLE_EQ(s.duration, 1.5);
    EXPECT_EQ(s.start, at(0.5));
}

TEST(Stage, MoveToTheCurrentPoseIsAtRestAtOnce) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.002, 0.003, {}, {}, {}), t0).ok());
    ASSERT_TRUE(s.move_to(abs_move(0.002, 0.003, {}, {}, {}), at(100)).ok());
    EXPECT_EQ(s.duration, 0);
    EXPECT_FALSE(s.moving(at(100)));
}

// At rest the pose is the target itself, also for values the interpolation would miss by a
// rounding step (start + (target − start)·1 need not give target back).
TEST(Stage, AtRestThePoseIsExactlyTheTarget) {
    const struct {
        StagePose from, to;
    } cases[] = {
        {{0.00185, 0, 0.03183, 0, 0}, {0.01001, 0, 0.03183, 0, 0}},
        {{-0.0031, 0.0123, 0.02, 0.1, 0.3}, {0.0047, -0.0333, 0.0217, 0.7, -2.9}},
        {{0.05, -0.05, 0.06, -0.6, 3.1}, {-0.0017, 0.0099, 0.0011, 1.3, -3.05}},
    };
    for (const auto& c : cases) {
        Stage s = Stage::initial(t0);
        ASSERT_TRUE(s.move_to(abs_move(c.from.x, c.from.y, c.from.z, c.from.tilt, c.from.rotation), t0).ok());
        ASSERT_TRUE(s.move_to(abs_move(c.to.x, c.to.y, c.to.z, c.to.tilt, c.to.rotation), at(100)).ok());
        const double end = 100 + s.duration;
        // The first sample lies slightly past the end, so rounding in the sum 100 + duration
        // cannot put it before the arrival.
        for (double t : {end + 1e-6, end + 1, end + 1e6}) {
            EXPECT_EQ(s.pose(at(t)), s.target) << t;
            EXPECT_FALSE(s.moving(at(t)));
        }
        // A move to where it rests takes no time.
        ASSERT_TRUE(s.move_to(StageMove{}, at(end + 1)).ok());
        // Exactly zero is possible only because the resting pose equals the target bit for bit; a
        // rounding residue would leave a tiny distance and a nonzero duration.
        EXPECT_EQ(s.duration, 0);
    }
}

// The target is wrapped first and the turn then goes the shorter way. From 10 to 350 degrees the
// target becomes -10, so the stage turns by -20 degrees in 2/3 s. An exact half turn is a tie and
// goes in the positive direction.
TEST(Stage, RotationTakesTheShorterArc) {
    struct Case {
        const char* label;
        double from, to;
        double arc;  // signed turn travelled
    } cases[] = {
        {"170 to -170 through 180", 170 * kDeg, -170 * kDeg, 20 * kDeg},
        {"-170 to 170 through 180", -170 * kDeg, 170 * kDeg, -20 * kDeg},
        {"0 to pi turns positive", 0, kPi, kPi},
        {"0 to -pi is stored as pi", 0, -kPi, kPi},
        {"pi/2 to -pi/2 tie turns positive", kPi / 2, -kPi / 2, kPi},
        {"10 to 350 goes back through 0", 10 * kDeg, 350 * kDeg, -20 * kDeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Stage s = Stage::initial(t0);
        // Places the stage at rest at the starting angle directly. Both fields are set so that
        // start pose and target agree, as they do in a resting stage.
        s.start_pose.rotation = s.target.rotation = c.from;
        ASSERT_TRUE(s.move_to(abs_move({}, {}, {}, {}, c.to), t0).ok());
        EXPECT_EQ(s.target.rotation, wrap_angle(c.to));
        EXPECT_NEAR(s.duration, std::abs(c.arc) / (30 * kDeg), 1e-12);
        for (double k : {0.25, 0.5, 0.75, 1.0}) {
            const double r = s.pose(at(s.duration * k)).rotation;
            // Poses sampled during the turn must stay in the half-open range from -pi, excluded,
            // to pi, included, also when the path crosses 180 degrees.
            EXPECT_GT(r, -kPi);
            EXPECT_LE(r, kPi);
            // The difference is wrapped because the unwrapped expectation can leave the range.
            // From 170 to -170 at k = 0.75 it is 185 degrees while the pose reads -175; the raw
            // gap of -360 wraps to 0.
            EXPECT_NEAR(wrap_angle(r - (c.from + c.arc * k)), 0, 1e-8) << k;
        }
    }
}

// Minus pi and pi are the same angle, and only pi is in the stored range. Adding pi/2 to it gives
// 3pi/2, which wraps to -pi/2.
TEST(Stage, AbsoluteMinusPiIsStoredAsPi) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move({}, {}, {}, {}, -kPi), t0).ok());
    EXPECT_EQ(s.target.rotation, kPi);
    ASSERT_TRUE(s.move_to(StageMove{{}, {}, {}, {}, kPi / 2, true}, at(10)).ok());
    EXPECT_DOUBLE_EQ(s.target.rotation, -kPi / 2);  // relative rotations wrap too
}

// Stopping makes the pose at that instant both start pose and target and sets the duration to
// zero. The start instant is left at that of the interrupted move.
TEST(Stage, StopFreezesThePoseAndKeepsTheStart) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.01, {}, {}, {}, {}), t0).ok());
    s.stop(at(1));
    EXPECT_EQ(s.start, t0);
    EXPECT_EQ(s.duration, 0);
    EXPECT_DOUBLE_EQ(s.target.x, 0.005);
    EXPECT_EQ(s.start_pose, s.target);
    EXPECT_FALSE(s.moving(at(1)));
    EXPECT_DOUBLE_EQ(s.pose(at(30)).x, 0.005);
}

// The first move is over within about 6 s, its z part being the slowest, so home at 100 s starts
// from rest. z keeps its target of 0.02.
TEST(Stage, HomeZeroesAllButZ) {
    Stage s = Stage::initial(t0);
    ASSERT_TRUE(s.move_to(abs_move(0.01, -0.02, 0.02, 0.3, 1.0), t0).ok());
    ASSERT_TRUE(s.home(at(100)).ok());
    EXPECT_EQ(s.target, (StagePose{0, 0, 0.02, 0, 0}));
    EXPECT_EQ(s.start, at(100));
    EXPECT_GT(s.duration, 0);
}

TEST(Stage, PretiltWithin70Degrees) {
    // 70 degrees in radians. The limit is inclusive on both sides, and the very next double above
    // it is already refused.
    const double lim = 1.2217304763960306;
    struct Case {
        double value;
        bool ok;
    } cases[] = {{lim, true}, {-lim, true}, {0.3, true}, {std::nextafter(lim, 2.0), false},
                 {-1.3, false}, {kNaN, false}, {kInf, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Stage s = Stage::initial(t0);
        // A nonzero earlier value shows that a refused call keeps the old pretilt and does not
        // reset it to zero.
        s.holder.pretilt = 0.1;
        Status st = s.set_pretilt(c.value);
        if (c.ok) {
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(s.holder.pretilt, c.value);
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_TRUE(st.error() == SimError::out_of_range("pretilt", c.value, -lim, lim));
            EXPECT_EQ(s.holder.pretilt, 0.1);
        }
    }
}

// Writing always gives an object with a fixed key order. Reading accepts keys in any order, skips
// unknown ones, and also takes an array of exactly five numbers in the order x, y, z, tilt,
// rotation.
TEST(StageJson, PoseObjectAndArrayForms) {
    StagePose p{0.001, -0.002, 0.03, 0.25, -1.5};
    EXPECT_EQ(json::dump_compact(json::to_json(p)), R"({"x":0.001,"y":-0.002,"z":0.03,"tilt":0.25,"rotation":-1.5})");
    auto back = json::from_json<StagePose>(json::to_json(p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);

    auto arr = json::from_text<StagePose>("[1, 2, 3, 4, 5]");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, (StagePose{1, 2, 3, 4, 5}));
    auto unknown = json::from_text<StagePose>(R"({"rotation":5,"tilt":4,"z":3,"y":2,"x":1,"extra":true})");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, (StagePose{1, 2, 3, 4, 5}));

    const char* refused[] = {
        R"({"x":1,"y":2,"z":3,"tilt":4})",                      // rotation missing
        R"({"x":1,"y":2,"z":3,"tilt":4,"rotation":5,"x":1})",   // repeated key
        R"({"x":1,"y":2,"z":3,"tilt":4,"rotation":null})",      // null is not a number
        "[1, 2, 3, 4]",
        "[1, 2, 3, 4, 5, 6]",
        R"("pose")",
    };
    for (const char* text : refused) EXPECT_FALSE(json::from_text<StagePose>(text).ok()) << text;
}

TEST(StageJson, MoveWritesAllKeysWithNulls) {
    StageMove m{0.001, {}, {}, 0.5, {}, true};
    EXPECT_EQ(json::dump_compact(json::to_json(m)),
              R"({"x":0.001,"y":null,"z":null,"tilt":0.5,"rotation":null,"relative":true})");
    // Flat beside an operation tag.
    Json op = Json::object();
    op["op"] = "move_stage";
    // Adds the move's keys to an object that already has content, leaving the tag in place and
    // first. Reading the move back from the same object works because the unknown op key is
    // skipped.
    json::write_fields(StageMove{{}, {}, 0.02, {}, {}, false}, op);
    EXPECT_EQ(json::dump_compact(op),
              R"({"op":"move_stage","x":null,"y":null,"z":0.02,"tilt":null,"rotation":null,"relative":false})");
    auto back = json::from_json<StageMove>(op);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, (StageMove{{}, {}, 0.02, {}, {}, false}));
}

// Unlike a pose, a move may omit any key; missing axes stay unset and a missing flag means
// absolute. The array form has five entries, or six with the relative flag last.
TEST(StageJson, MoveReadForms) {
    struct Case {
        const char* text;
        StageMove expect;
    } cases[] = {
        {"{}", StageMove{}},
        {R"({"x":null,"tilt":1})", StageMove{{}, {}, {}, 1.0, {}, false}},
        {R"({"relative":true,"rotation":-2})", StageMove{{}, {}, {}, {}, -2.0, true}},
        {"[1, null, null, 2, null]", StageMove{1.0, {}, {}, 2.0, {}, false}},
        {"[null, 3, null, null, 4, true]", StageMove{{}, 3.0, {}, {}, 4.0, true}},
        // null means absent for every optional key, the flag included
        {R"({"z":0.02,"relative":null})", StageMove{{}, {}, 0.02, {}, {}, false}},
        {"[null, null, null, 0.5, null, null]", StageMove{{}, {}, {}, 0.5, {}, false}},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<StageMove>(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expect) << c.text;
    }
    // Array lengths other than five or six are refused, and so are repeated keys. Types are not
    // converted: 1 is no boolean for the flag and the string "1" is no number.
    const char* refused[] = {
        "[]", "[1, 2, 3, 4]", "[1, 2, 3, 4, 5, true, 7]", R"({"x":1,"x":2})", R"({"relative":1})",
        R"({"y":"1"})", "true",
    };
    for (const char* text : refused) EXPECT_FALSE(json::from_text<StageMove>(text).ok()) << text;
}

TEST(StageJson, HolderAndLinkState) {
    EXPECT_EQ(json::dump_compact(json::to_json(Holder{"Quorin holder", 0.5})),
              R"({"name":"Quorin holder","pretilt":0.5})");
    const char* names[] = {"disabled", "unknown", "rough", "correct"};
    const char* display[] = {"Disabled", "Unknown", "Rough", "Correct"};
    for (int i = 0; i < 4; ++i) {
        // The cast ties both name tables to the numeric order of the enumerators, 0 to 3, so
        // reordering them would break this test.
        auto l = static_cast<LinkState>(i);
        EXPECT_EQ(json::to_json(l), Json(names[i]));
        EXPECT_EQ(display_name(l), display[i]);
    }
}

}  // namespace
}  // namespace quorin
