// Applying operations to a real instrument, driven as the gateway drives it: settle, apply,
// settle, at instants in seconds after the instrument was created.
#include "core/apply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/microscope_fixture.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

constexpr double kPi = std::numbers::pi;

// Drives one instrument per test through run, and reads it back either from m directly or as a
// snapshot from state. Times are seconds, and a check that nothing changed takes both snapshots at
// the same instant, so that the passing of time cannot show up as a difference.
class ApplyTest : public MicroscopeFixture {
protected:
    Status run(double s, const Operation& op) {
        return apply(s, [&](Instant t) { return session::apply(m, op, t); });
    }
    // The whole snapshot as one string, so a comparison covers every field that is written to JSON
    // without naming them.
    std::string state_json(double s) { return json::dump_compact(json::to_json(state(s))); }
    // The link comes before the insertion. A failed ASSERT here or in carry_a_block leaves only
    // the helper, and the calling test runs on.
    void needle_in(double s) {
        link_in_focus(s);
        ASSERT_TRUE(run(s, op::NeedleInsert{}).ok());
    }
    // Under the needle parked since `s`: a silicon slab with a block cut free by trenches and an
    // undercut, welded to the tip by a platinum pad; then the lift.
    void carry_a_block(double s) {
        // The geometry below is placed around the tip, so the needle must have come to rest by
        // `s`; a moving tip would leave the pad somewhere else.
        m.settle(at(s));
        ASSERT_FALSE(m.manipulator.moving(at(s)));
        // Edits are given in specimen coordinates, so the tip is converted with the specimen's
        // pose at the same instant.
        const Vec3 tip = m.specimen_pose(at(s)).to_specimen(m.manipulator.tip(at(s)));
        // Offsets in micrometres with the slab's surface at z = 0; the tip is at z = 1, one
        // micrometre above it.
        auto um = [&](double x, double y, double z) { return tip + Vec3{x, y, z - 1} * 1e-6; };
        // Takes the two bounds on each axis and turns them into the centre and half sizes that
        // remove_box wants: x from -7.1 to -5.1 gives centre -6.1 and half size 1.
        auto cut = [&](double x0, double x1, double y0, double y1, double z0, double z1) {
            return Edit::remove_box(um((x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2),
                                    half_um((x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2));
        };
        auto& edits = m.edit_scene().edits.mut();
        // The top lies at z = -100 + 100 = 0. The slab goes in before the cuts that carve it. What
        // they leave free spans x ±5.1, y ±3.1 and z from -8.1 to 0; the last cut, from -10.1 to
        // -8.1, separates it from below.
        edits.push_back(Edit::add_box(Material::Silicon, um(3, 7, -100), half_um(400, 400, 100)));
        for (const Edit& e : {cut(-7.1, -5.1, -5.1, 5.1, -10.1, 0.5), cut(5.1, 7.1, -5.1, 5.1, -10.1, 0.5),
                              cut(-7.1, 7.1, -5.1, -3.1, -10.1, 0.5), cut(-7.1, 7.1, 3.1, 5.1, -10.1, 0.5),
                              cut(-7.1, 7.1, -5.1, 5.1, -10.1, -8.1)})
            edits.push_back(e);
        // The pad reaches from z = -1 to 2, so it sinks one micrometre into the block and encloses
        // the tip at z = 1. At ±3 in x and y it stays inside the block's edges and does not bridge
        // a trench.
        edits.push_back(Edit::add_box(Material::PlatinumGis, um(0, 0, 0.5), half_um(3, 3, 1.5)));
        ASSERT_TRUE(run(s, op::LiftOut{}).ok());
        ASSERT_TRUE(m.manipulator.carried.has_value());
    }
};

TEST_F(ApplyTest, PretiltWithinSeventyDegreesOrRefusedUnchanged) {
    // 70 degrees in radians. The bound itself is accepted, while the first refused value, ending
    // in 308, is the next double above it.
    const double limit = 1.2217304763960306;
    struct Case {
        double pretilt;
        bool ok;
    };
    const std::vector<Case> cases{{limit, true},  {-limit, true}, {0.3, true},   {1.2217304763960308, false},
                                  {-1.3, false},  {kNaN, false},  {kInf, false}, {-kInf, false}};
    double s = 1;
    for (const auto& c : cases) {
        // The last accepted value is 0.3, so each of the five refusals has to leave 0.3 in place
        // rather than a default.
        const double before = m.stage.holder.pretilt;
        const Status st = run(s++, op::SetPretilt{c.pretilt});
        ASSERT_EQ(st.ok(), c.ok) << c.pretilt;
        if (c.ok) {
            EXPECT_EQ(m.stage.holder.pretilt, c.pretilt);
            continue;
        }
        EXPECT_EQ(m.stage.holder.pretilt, before);
        EXPECT_EQ(st.error(), SimError::out_of_range("pretilt", c.pretilt, -limit, limit)) << st.error().display();
    }
    EXPECT_EQ(run(s, op::SetPretilt{-1.3}).error().display(),
              "pretilt = -1.3 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）");
}

TEST_F(ApplyTest, NeedleRotationSnapsToTenthDegreeStepsAndWraps) {
    struct Case {
        double requested;
        double expected;
    };
    // The values lie on a grid of 0.2 degrees, 0.00349 rad. A request of 0.1 degrees is exactly
    // half a step and goes to 0.2, while 0.0017 rad is just under half and goes to 0. Results stay
    // above -π and up to π inclusive: -π becomes π, and 3π/2 becomes 3π/2 - 2π = -π/2.
    const std::vector<Case> cases{
        {0.0017453292519943296, 0.003490658503988442},    // half a step rounds away from zero
        {-0.0017453292519943296, -0.003490658503988442},
        {0.0017, 0.0},
        {kPi, kPi},
        {-kPi, kPi},
        {3 * kPi / 2, -1.5707963267948966},
        {kPi / 4, kPi / 4},
        {0.0, 0.0},
    };
    double s = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(run(s++, op::NeedleRotate{c.requested}).ok()) << c.requested;
        // Exact equality, so both the snapped value and the wrapped one must come out as the very
        // double listed.
        EXPECT_EQ(m.manipulator.rotation, c.expected) << c.requested;
        EXPECT_EQ(state(s).manipulator.rotation, c.expected);
    }
}

TEST_F(ApplyTest, ACarriedPieceBlocksRotationAndAdaptorButNotRetraction) {
    needle_in(0);
    carry_a_block(5);
    const double rotation = m.manipulator.rotation;
    const bool adaptor = m.manipulator.adaptor;
    struct Case {
        Operation op;
        std::string refusal;
    };
    // The adaptor case asks for the opposite of the present setting, so accepting it would be a
    // visible change.
    const std::vector<Case> cases{{op::NeedleRotate{0.5}, "带着块不能转针，要在提起前转"},
                                  {op::NeedleAdaptor{!adaptor}, "针上带着块，先放下再装卸铜块"}};
    for (const auto& c : cases) {
        const std::string before = state_json(6);
        const Status st = run(6, c.op);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), SimError::refused(c.refusal));
        EXPECT_EQ(st.error().display(), c.refusal);
        EXPECT_EQ(state_json(6), before);
    }
    // Read from the manipulator itself, in addition to the snapshots compared in the loop.
    EXPECT_EQ(m.manipulator.rotation, rotation);
    EXPECT_EQ(m.manipulator.adaptor, adaptor);

    ASSERT_TRUE(run(7, op::NeedleRetract{}).ok());
    // Taken at the instant of the command: the status reads Retracted at once, and the block is
    // still on the needle.
    const MicroscopeState s = state(7);
    EXPECT_EQ(s.manipulator.status, NeedleStatus::Retracted);
    EXPECT_TRUE(s.manipulator.carrying);
}

TEST_F(ApplyTest, StopsFreezeStageAndNeedleWhereTheyAre) {
    needle_in(0);
    // A 100 µm needle move at 50 µm/s takes 2 s; stopped halfway it rests at the midpoint.
    m.settle(at(10));
    const Vec3 from = m.manipulator.tip(at(10));
    ASSERT_TRUE(run(10, op::NeedleMove{0.0, 0.0, -1e-4, true}).ok());
    // Read before the stop, while the target is still the end of the full move.
    const Vec3 to = m.manipulator.target;
    ASSERT_TRUE(m.manipulator.moving(at(11)));
    ASSERT_TRUE(run(11, op::NeedleStop{}).ok());
    const Vec3 mid = from + (to - from) * 0.5;
    // Second 20 is well past second 12, when the move would have ended, so a needle that was not
    // stopped would be at `to` by now.
    EXPECT_NEAR(m.manipulator.tip(at(20)).z, mid.z, 1e-15);
    EXPECT_NEAR(m.manipulator.tip(at(20)).x, mid.x, 1e-15);
    EXPECT_FALSE(state(11).manipulator.moving);
    // Stopping does not restart the clock of the move: its start stays at second 10.
    EXPECT_EQ(m.manipulator.start, at(10));
    // A second stop, on a needle already at rest, must be accepted and change nothing.
    const std::string resting = state_json(12);
    ASSERT_TRUE(run(12, op::NeedleStop{}).ok());
    EXPECT_EQ(state_json(12), resting);

    // A 5 mm stage move at 5 mm/s takes 1 s; stopped at 0.4 s the stage rests where it was then.
    StageMove move;
    move.x = 0.005;
    ASSERT_TRUE(run(20, op::MoveStage{move}).ok());
    // The pose is worked out ahead for 20.4 while the stage is under way: 0.4 s at 5 mm/s is 2 mm.
    // Reading it after the stop would only compare the stopped stage with itself.
    const StagePose then = m.stage.pose(at(20.4));
    ASSERT_NEAR(then.x, 0.002, 1e-12);
    ASSERT_TRUE(run(20.4, op::StopStage{}).ok());
    // Second 25 is beyond the 21 at which the full move would have ended. The target must equal
    // the resting pose too, otherwise the stage would still have somewhere to go.
    const MicroscopeState s = state(25);
    EXPECT_EQ(s.stage, then);
    EXPECT_EQ(s.stage_target, then);
    EXPECT_FALSE(s.moving);
    EXPECT_TRUE(std::find(s.pending.begin(), s.pending.end(), Pending::Stage) == s.pending.end());
}

TEST_F(ApplyTest, FocusAndFieldWidthChangeOneSettingOfOneColumn) {
    struct Case {
        Operation op;
        Beam beam;
        // Picks the one setting the operation should change, so that the same loop serves working
        // distance and field width.
        std::function<double(const BeamState&)> read;
        double value;
    };
    const std::vector<Case> cases{
        {op::SetFocus{Beam::Ion, 0.012}, Beam::Ion, [](const BeamState& b) { return b.working_distance; }, 0.012},
        {op::SetFocus{Beam::Electron, 0.005}, Beam::Electron, [](const BeamState& b) { return b.working_distance; },
         0.005},
        {op::SetFieldWidth{Beam::Electron, 2e-5}, Beam::Electron,
         [](const BeamState& b) { return b.horizontal_field_width; }, 2e-5},
        {op::SetFieldWidth{Beam::Ion, 3e-5}, Beam::Ion, [](const BeamState& b) { return b.horizontal_field_width; },
         3e-5},
    };
    double s = 1;
    for (const auto& c : cases) {
        // Both snapshots are taken at `s`, so the operation is the only thing between them.
        const MicroscopeState before = state(s);
        ASSERT_TRUE(run(s, c.op).ok()) << operation_name(c.op);
        MicroscopeState after = state(s);
        EXPECT_EQ(c.read(after.beam(c.beam)), c.value);
        // Put the one value back: nothing else of either column moved.
        (c.beam == Beam::Ion ? after.ion : after.electron) = before.beam(c.beam);
        EXPECT_EQ(json::to_json(after), json::to_json(before)) << operation_name(c.op);
        ++s;
    }
    // 0.1 m lies above the upper limit of 0.05 m; the error carries the requested value and both
    // limits.
    EXPECT_EQ(run(s, op::SetFocus{Beam::Ion, 0.1}).error(),
              SimError::out_of_range("working_distance", 0.1, 0.0005, 0.05));
}

TEST_F(ApplyTest, HomeDrivesStraightHomeAndMarksTheStageHomed) {
    StageMove away;
    away.x = 0.005;
    away.tilt = 52 * kPi / 180;
    ASSERT_TRUE(run(1, op::MoveStage{away}).ok());
    // By second 20 the stage has arrived, 5 mm out in x and tilted by 52 degrees, and is still not
    // homed. The flag checked at the end can therefore come only from HomeStage.
    const MicroscopeState there = state(20);
    ASSERT_FALSE(there.moving);
    ASSERT_FALSE(there.systems.homed);

    ASSERT_TRUE(run(20, op::HomeStage{}).ok());
    EXPECT_TRUE(state(20).moving);
    const MicroscopeState home = state(40);
    // Homing keeps the height the stage had and brings the other four coordinates to zero.
    EXPECT_EQ(home.stage, (StagePose{0, 0, there.stage.z, 0, 0}));
    EXPECT_TRUE(home.systems.homed);
    EXPECT_FALSE(home.touch.has_value());
}

TEST_F(ApplyTest, OperationsTheGatewayAnswersChangeNothingAndAutoFunctionsAreRefused) {
    // Pump belongs here only because nothing has vented the chamber in this test; after a Vent it
    // does change the vacuum state, as the next test shows.
    const std::vector<Operation> idle{op::GetState{}, op::FastForward{{Pending::Stage}},
                                      op::GrabImage{ImageRequest{Beam::Ion, 64, 64, std::nullopt, std::nullopt}},
                                      op::Pump{}};
    for (const Operation& op : idle) {
        const std::string before = state_json(3);
        ASSERT_TRUE(run(3, op).ok()) << operation_name(op);
        EXPECT_EQ(state_json(3), before) << operation_name(op);
    }
    const std::string before = state_json(4);
    // Unlike the four above, which succeed without effect, this one must fail, so a caller cannot
    // take it for a completed run.
    const Status st = run(4, op::AutoFunction{Beam::Electron, AutoFunction::Focus});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), SimError::refused("自动功能要经过网关运行"));
    EXPECT_EQ(state_json(4), before);
}

TEST_F(ApplyTest, EachOperationReachesItsPartOfTheInstrument) {
    ColumnUpdate brighter;
    brighter.brightness = 0.7;
    GasUpdate heat;
    heat.heat = true;
    CryoUpdate flow;
    flow.n2_flow = 100;
    StageMove move;
    move.y = 0.001;
    SpecimenConfig samples;
    samples.grid1 = GridConfig{400, Film::Continuous, Load::Tissue};
    samples.grid2 = GridConfig{100, Film::Holey, Load::Cells};
    const Machine crossbeam = machine::geometry(MachinePreset::Crossbeam550);
    struct Case {
        Operation op;
        // Tells from a snapshot whether the operation has taken effect. Since it is asked at the
        // instant of the command, slow effects are recognised by their beginning: the stage by its
        // target, the heater by no longer being cold, the link by no longer being disabled.
        std::function<bool(const MicroscopeState&)> shows;
    };
    // The cases run in this order on one instrument and their effects add up. WakeUp has to follow
    // Sleep: its condition, awake with both beams on, must be false beforehand, and Sleep is what
    // makes it so.
    const std::vector<Case> cases{
        {op::SetMachine{crossbeam}, [&](const MicroscopeState& s) { return s.machine == crossbeam; }},
        {op::LinkZ{}, [](const MicroscopeState& s) { return s.link != LinkState::Disabled; }},
        {op::MoveStage{move}, [](const MicroscopeState& s) { return s.stage_target.y == 0.001; }},
        {op::SetBeam{Beam::Ion, brighter}, [](const MicroscopeState& s) { return s.ion.brightness == 0.7; }},
        {op::SetPretilt{0.3}, [](const MicroscopeState& s) { return s.holder.pretilt == 0.3; }},
        {op::SputterCoat{10, 10}, [](const MicroscopeState& s) { return !s.coatings.empty(); }},
        {op::SetGas{Gas::CDep, heat}, [](const MicroscopeState& s) { return s.gis[1].heat != Heat::Cold; }},
        {op::SetCryo{flow}, [](const MicroscopeState& s) { return s.systems.n2_flow == 100; }},
        {op::Sleep{}, [](const MicroscopeState& s) { return s.systems.sleeping && !s.electron.on && !s.ion.on; }},
        {op::WakeUp{}, [](const MicroscopeState& s) { return !s.systems.sleeping && s.electron.on && s.ion.on; }},
        {op::SetSamples{samples, true}, [&](const MicroscopeState& s) { return s.samples == samples; }},
    };
    double s = 1;
    for (const auto& c : cases) {
        // Without this check a case whose condition held from the start would pass even if the
        // operation did nothing.
        ASSERT_FALSE(c.shows(state(s))) << operation_name(c.op) << " already shows";
        const Status st = run(s, c.op);
        ASSERT_TRUE(st.ok()) << operation_name(c.op) << ": " << st.error().display();
        EXPECT_TRUE(c.shows(state(s))) << operation_name(c.op);
        s += 5;
    }

    // Venting waits for a warm stage; then the chamber vents and pumps again.
    const Status cold = run(s, op::Vent{});
    ASSERT_FALSE(cold.ok());
    EXPECT_EQ(cold.error().display(), "冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）");
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(run(s, op::SetCryo{out}).ok());
    // More than five and a half hours, so that the stage, with the heat exchanger out, is warm
    // enough for venting.
    s += 20000;
    ASSERT_TRUE(run(s, op::Vent{}).ok());
    EXPECT_EQ(state(s).systems.vacuum, VacuumState::Venting);
    // Only a second into the venting, Pump is accepted and turns Venting into Pumping.
    ASSERT_TRUE(run(s + 1, op::Pump{}).ok());
    EXPECT_EQ(state(s + 1).systems.vacuum, VacuumState::Pumping);
}

TEST_F(ApplyTest, NumbersThatAreNotFiniteAreRefusedWithoutAChange) {
    // With the needle in, a refusal of NeedleMove or NeedleRotate below cannot be put down to a
    // needle that is not inserted.
    needle_in(0);
    StageMove move;
    move.z = kNaN;
    ColumnUpdate update;
    update.current = kInf;
    Pattern pattern;
    pattern.size = {1e-6, 1e-6};
    pattern.depth = kNaN;
    // The copy gets a finite depth, so in the second StartPatterning the only bad number is the
    // one beside the pattern list. Each case holds a single bad number, so none is refused on
    // account of another.
    Pattern fine = pattern;
    fine.depth = 1e-7;
    GasUpdate gas;
    gas.flow = kNaN;
    CryoUpdate cryo;
    cryo.n2_flow = -kInf;
    Machine machine;
    machine.column_angle = kNaN;
    const std::vector<Operation> cases{
        op::MoveStage{move},
        op::SetPretilt{kNaN},
        op::SetBeam{Beam::Electron, update},
        op::SetFocus{Beam::Ion, kNaN},
        op::SetFieldWidth{Beam::Electron, kInf},
        op::StartPatterning{{pattern}, 1},
        op::StartPatterning{{fine}, kNaN},
        op::NeedleMove{kNaN, std::nullopt, std::nullopt, true},
        op::NeedleRotate{kInf},
        op::SetGas{Gas::PtDep, gas},
        op::SputterCoat{kNaN, 10},
        op::SetMachine{machine},
        op::SetCryo{cryo},
    };
    for (const Operation& op : cases) {
        // all_finite must find the bad number wherever the operation keeps it, including inside a
        // nested pattern, update or machine. An operation with a new numeric field needs a case
        // here.
        ASSERT_FALSE(all_finite(op));
        const std::string before = state_json(6);
        const Status st = run(6, op);
        EXPECT_FALSE(st.ok()) << write_operation(op);
        EXPECT_EQ(state_json(6), before) << write_operation(op);
    }
}

}  // namespace
}  // namespace quorin
