/*
 * Checks the Systems model of a microscope's vacuum, cooling, dewar and frost, plus the JSON forms
 * of SystemsState and CryoUpdate. Every call takes an explicit Instant, so hours of behaviour are
 * tested without waiting. The model keeps values with the time they were last based on: state()
 * and the other readers compute forward from them, while settle(), rebase() and the commands
 * vent(), pump() and set_cryo() write new ones. Many tests therefore compare a reading with the
 * stored field, or a whole Systems with an earlier copy to show that a call changed nothing.
 */
#include "core/systems.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorin {
namespace {

// Compared in full with the refusal text, punctuation included. It says the stage is still cold:
// take the heat exchanger out of the liquid nitrogen and let the stage warm up before venting, or
// frost will form.
constexpr std::string_view kStageCold = "冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）";

// Starts 100000 s after a default Instant, so elapsed time counted from Instant{} instead of from
// the stored times would give visibly different results.
const Instant kSystemsStart = after(Instant{}, 100000);
Instant systems_at(double s) { return after(kSystemsStart, s); }

// Steady temperatures at a flow of 190: the stage follows -196 + 2100 / flow, so -196 + 11.0526 =
// -184.947, and the shield sits 4 °C lower.
constexpr double kStage190 = -184.94736842105263;
constexpr double kShield190 = -188.94736842105263;
// Height of the pressure ramp in powers of ten: atmosphere over base pressure is 1e5 / 2e-4 = 5e8,
// about 8.7 decades.
const double kDecades = std::log10(5e8);

// A chamber with the heat exchanger out and the stage and shield steady at ambient.
Systems warm_systems(VacuumState v) {
    Systems s = Systems::make_default(kSystemsStart);
    s.heat_exchanger_in = false;
    // The values are starting temperature, target, time constant in seconds and start time. With
    // start and target both 22 the reading stays constant, above the 20 °C that venting needs.
    s.stage = Relaxation{22, 22, 1800, kSystemsStart};
    s.shield = Relaxation{22, 22, 1800, kSystemsStart};
    s.vacuum = v;
    return s;
}

TEST(Systems, StartsPumpedColdAndSteady) {
    Systems s = Systems::make_default(kSystemsStart);
    for (double t : {0.0, 3600.0}) {
        SystemsState st = s.state(systems_at(t));
        EXPECT_EQ(st.vacuum, VacuumState::Pumped);
        EXPECT_EQ(st.chamber_pressure, 2e-4);
        EXPECT_EQ(st.gun_pressure, 5e-8);
        // Exactly 3e-6 here: in the Pumped state the chamber's share, 1e-6 of its pressure, is not
        // added, unlike during the ramps in PressureRamps.
        EXPECT_EQ(st.ion_column_pressure, 3e-6);
        EXPECT_EQ(st.n2_flow, 190);
        EXPECT_TRUE(st.heat_exchanger_in);
        EXPECT_TRUE(st.shield_in);
        EXPECT_DOUBLE_EQ(st.stage_temperature, kStage190);
        EXPECT_DOUBLE_EQ(st.shield_temperature, kShield190);
        EXPECT_FALSE(st.devitrified);
        EXPECT_FALSE(st.sleeping);
        EXPECT_FALSE(st.homed);
        EXPECT_FALSE(s.cryo_busy(systems_at(t)));
        EXPECT_TRUE(s.evacuated(systems_at(t)));
        EXPECT_FALSE(s.vacuum_busy(systems_at(t)));
    }
    EXPECT_EQ(s.state(kSystemsStart).dewar_level, 1);
    // One hour at 190 mg/s: 0.0045 × 190 / 25 of the dewar.
    EXPECT_NEAR(s.state(systems_at(3600)).dewar_level, 1 - 0.0342, 1e-12);
    EXPECT_EQ(s.state(kSystemsStart).contamination, 0);
    EXPECT_NEAR(s.state(systems_at(3600)).contamination, 3e-9, 1e-21);
}

// A refused vent must leave every field as it was, so the whole object is compared with a copy
// taken before the call.
TEST(Systems, VentingRefusedWhileCold) {
    Systems s = Systems::make_default(kSystemsStart);
    Systems before = s;
    Status st = s.vent(systems_at(10));
    // ASSERT rather than EXPECT, because the lines below read error() and the test must stop here
    // if the call succeeded.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(st.error().display(), kStageCold);
    EXPECT_EQ(s, before);
    // The stage test comes first, whatever the vacuum state.
    s.vacuum = VacuumState::Vented;
    // With a warm stage the same call on a vented chamber succeeds, so this refusal can come only
    // from the temperature.
    EXPECT_FALSE(s.vent(systems_at(10)).ok());
}

// Pressure moves linearly in its logarithm, taking 240 s to pump down and 180 s to vent, then
// holds at the end value. Half way is thus the geometric mean of the ends: sqrt(1e5 × 2e-4) =
// sqrt(20) ≈ 4.47 Pa in both directions.
TEST(Systems, PressureRamps) {
    struct Case {
        const char* name;
        VacuumState from;
        bool pump;
        double t;
        double pressure;
        double ion_column;
    };
    const double mid_pump = std::pow(10.0, 5 - kDecades / 2);  // ≈ 4.47 Pa
    const Case cases[] = {
        {"pump from vented, start", VacuumState::Vented, true, 0, 1e5, 3e-6 + 0.1},
        {"pump from vented, half way", VacuumState::Vented, true, 120, mid_pump, 3e-6 + 1e-6 * mid_pump},
        {"pump from vented, done", VacuumState::Vented, true, 240, 2e-4, 3e-6 + 2e-10},
        {"pump from vented, later", VacuumState::Vented, true, 1000, 2e-4, 3e-6 + 2e-10},
        {"vent pumped, start", VacuumState::Pumped, false, 0, 2e-4, 3e-6 + 2e-10},
        {"vent pumped, half way", VacuumState::Pumped, false, 90, std::sqrt(20.0), 3e-6 + 1e-6 * std::sqrt(20.0)},
        {"vent pumped, done", VacuumState::Pumped, false, 180, 1e5, 3e-6 + 0.1},
        {"vent pumped, later", VacuumState::Pumped, false, 500, 1e5, 3e-6 + 0.1},
    };
    for (const Case& c : cases) {
        Systems s = warm_systems(c.from);
        if (c.pump) s.pump(kSystemsStart);
        else ASSERT_TRUE(s.vent(kSystemsStart).ok()) << c.name;
        SystemsState st = s.state(systems_at(c.t));
        // Relative tolerance, since the expected pressures run from 2e-4 to 1e5 and no single
        // absolute one would suit both ends.
        EXPECT_NEAR(st.chamber_pressure, c.pressure, c.pressure * 1e-12) << c.name;
        EXPECT_NEAR(st.ion_column_pressure, c.ion_column, c.ion_column * 1e-12) << c.name;
        // Even at 1000 s the state still reads Pumping: reading never finishes a ramp, only
        // settle() does.
        EXPECT_EQ(st.vacuum, c.pump ? VacuumState::Pumping : VacuumState::Venting) << c.name;
    }
}

// The end of a ramp is inclusive: at exactly 240 s the vacuum is no longer busy and settle()
// commits Pumped. The vent then starts at 300 s and ends at 300 + 180 = 480 s.
TEST(Systems, RampStateCommittedAtSettle) {
    Systems s = warm_systems(VacuumState::Vented);
    s.pump(kSystemsStart);
    EXPECT_TRUE(s.vacuum_busy(systems_at(239.9)));
    EXPECT_FALSE(s.vacuum_busy(systems_at(240)));
    s.settle(systems_at(239.9), false);
    EXPECT_EQ(s.vacuum, VacuumState::Pumping);
    // evacuated() doesn't wait for the Pumped state. At 239.9 s the chamber is at about 2.02e-4
    // Pa, close enough to base pressure while the state is still Pumping.
    EXPECT_TRUE(s.evacuated(systems_at(239.9)));
    s.settle(systems_at(240), false);
    EXPECT_EQ(s.vacuum, VacuumState::Pumped);
    ASSERT_TRUE(s.vent(systems_at(300)).ok());
    s.settle(systems_at(479.9), false);
    EXPECT_EQ(s.vacuum, VacuumState::Venting);
    s.settle(systems_at(480), false);
    EXPECT_EQ(s.vacuum, VacuumState::Vented);
    EXPECT_EQ(s.chamber_pressure(systems_at(480)), 1e5);
    EXPECT_FALSE(s.evacuated(systems_at(480)));
}

// A reversed ramp enters the opposite one at the point with the same pressure, so only the
// remaining share of its time is left. After 90 of 180 s of venting half the decades remain,
// giving 240 / 2 = 120 s of pumping; after 60 of 240 s of pumping a quarter is to be regained,
// giving 180 / 4 = 45 s of venting.
TEST(Systems, ReversingARampResumesFromThePresentPressure) {
    // Vent for 90 s, then pump: continuous at the switch, base pressure 120 s later.
    Systems s = warm_systems(VacuumState::Pumped);
    ASSERT_TRUE(s.vent(kSystemsStart).ok());
    const double p90 = s.chamber_pressure(systems_at(90));
    s.pump(systems_at(90));
    EXPECT_EQ(s.vacuum, VacuumState::Pumping);
    EXPECT_NEAR(s.chamber_pressure(systems_at(90)), p90, p90 * 1e-9);
    EXPECT_GT(s.chamber_pressure(systems_at(90 + 119.9)), 2e-4);
    // The extra millisecond leaves room for rounding in the resumed start time, so that the exact
    // comparison with base pressure holds.
    EXPECT_EQ(s.chamber_pressure(systems_at(90 + 120.001)), 2e-4);
    // Pumping again while pumping changes nothing.
    Systems pumping = s;
    s.pump(systems_at(100));
    EXPECT_EQ(s, pumping);
    // Pump for 60 s (a quarter of the ramp), then vent: continuous, atmosphere 45 s later.
    Systems v = warm_systems(VacuumState::Vented);
    v.pump(kSystemsStart);
    const double p60 = v.chamber_pressure(systems_at(60));
    ASSERT_TRUE(v.vent(systems_at(60)).ok());
    EXPECT_EQ(v.vacuum, VacuumState::Venting);
    EXPECT_NEAR(v.chamber_pressure(systems_at(60)), p60, p60 * 1e-9);
    EXPECT_LT(v.chamber_pressure(systems_at(60 + 44.9)), 1e5);
    EXPECT_EQ(v.chamber_pressure(systems_at(60 + 45.001)), 1e5);
    // Venting a venting or vented chamber (warm stage) succeeds and changes nothing.
    Systems venting = v;
    ASSERT_TRUE(v.vent(systems_at(70)).ok());
    EXPECT_EQ(v, venting);
    Systems vented = warm_systems(VacuumState::Vented);
    Systems copy = vented;
    ASSERT_TRUE(vented.vent(systems_at(70)).ok());
    EXPECT_EQ(vented, copy);
}

// Targets follow -196 + 2100 / flow, capped at 22 °C: a flow of 10 gives 14, and 2100 / 218 gives
// exactly 22. Below that the stage stays at the cap with the shield still 4 °C lower, but at zero
// flow there is no cooling and both go to 22.
TEST(Systems, CryoTargetsFollowTheFlow) {
    struct Case {
        double flow;
        double stage;
        double shield;
    };
    const Case cases[] = {{190, kStage190, kShield190}, {300, -189, -193}, {10, 14, 10},
                          {2100.0 / 218, 22, 18},       {9, 22, 18},       {0, 22, 22}};
    for (const Case& c : cases) {
        Systems s = Systems::make_default(kSystemsStart);
        CryoUpdate u;
        u.n2_flow = c.flow;
        ASSERT_TRUE(s.set_cryo(u, systems_at(10)).ok());
        EXPECT_NEAR(s.stage.target, c.stage, 1e-12) << c.flow;
        EXPECT_NEAR(s.shield.target, c.shield, 1e-12) << c.flow;
        // Long after, both sit at their targets.
        EXPECT_NEAR(s.state(systems_at(1e6)).stage_temperature, c.stage, 1e-9) << c.flow;
        EXPECT_NEAR(s.state(systems_at(1e6)).shield_temperature, c.shield, 1e-9) << c.flow;
        EXPECT_FALSE(s.cryo_busy(systems_at(1e6)));
    }
}

// Each temperature approaches its target exponentially, with 600 s when cooling and 1800 s when
// warming. One time constant after a change, a share e^-1 ≈ 0.37 of the gap is left.
TEST(Systems, TemperaturesOverTime) {
    Systems s = Systems::make_default(kSystemsStart);
    CryoUpdate more;
    more.n2_flow = 300;
    ASSERT_TRUE(s.set_cryo(more, systems_at(100)).ok());
    // Cooling: 600 s time constant from where it stood.
    EXPECT_EQ(s.stage.tau, 600);
    EXPECT_EQ(s.shield.tau, 600);
    // Serves the shield as well, whose gap is the same: -188.947 + 193 ≈ 4.05.
    const double gap = kStage190 + 189;  // ≈ 4.05 °C
    EXPECT_NEAR(s.stage_temperature(systems_at(100)), kStage190, 1e-12);
    EXPECT_NEAR(s.stage_temperature(systems_at(700)), -189 + gap * std::exp(-1.0), 1e-12);
    EXPECT_NEAR(s.shield_temperature(systems_at(700)), -193 + gap * std::exp(-1.0), 1e-12);
    // Busy until the stage is within 1 °C: 600 ln(gap) s.
    const double steady = 600 * std::log(gap);
    EXPECT_TRUE(s.cryo_busy(systems_at(100 + steady - 1)));
    EXPECT_FALSE(s.cryo_busy(systems_at(100 + steady + 1)));

    // Taking the heat exchanger out: warming to 22 °C with 1800 s.
    Systems w = Systems::make_default(kSystemsStart);
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(w.set_cryo(out, kSystemsStart).ok());
    EXPECT_EQ(w.stage.target, 22);
    EXPECT_EQ(w.shield.target, 22);
    EXPECT_EQ(w.stage.tau, 1800);
    EXPECT_EQ(w.shield.tau, 1800);
    EXPECT_NEAR(w.stage_temperature(systems_at(1800)), 22 - (22 - kStage190) * std::exp(-1.0), 1e-12);
    EXPECT_TRUE(w.cryo_busy(systems_at(1800)));
    // The dewar is not used while the heat exchanger is out.
    EXPECT_EQ(w.state(systems_at(7200)).dewar_level, 1);
}

TEST(Systems, VentingWaitsForTheStageToWarmUp) {
    Systems s = Systems::make_default(kSystemsStart);
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(s.set_cryo(out, kSystemsStart).ok());
    // Time for the stage to reach 20 °C, 2 °C short of its 22 °C target: 1800 × ln(206.95 / 2).
    // Venting is refused one second earlier and accepted one second later.
    const double crossing = 1800 * std::log((22 - kStage190) / 2);  // ≈ 8351 s
    EXPECT_NEAR(crossing, 8351, 1);
    Systems before = s;
    EXPECT_FALSE(s.vent(systems_at(crossing - 1)).ok());
    EXPECT_EQ(s, before);
    ASSERT_TRUE(s.vent(systems_at(crossing + 1)).ok());
    EXPECT_EQ(s.vacuum, VacuumState::Venting);
    EXPECT_EQ(s.chamber_pressure(systems_at(crossing + 1)), 2e-4);
}

// The dewar level falls linearly with the flow, and running dry has the same effect on the targets
// as taking the heat exchanger out. The level is computed on reading, but the switch to warming is
// written only when settle() is called after the dry moment.
TEST(Systems, DewarRunsDryAndRefills) {
    Systems s = Systems::make_default(kSystemsStart);
    s.dewar_level = 0.01;
    // Level 0.01 divided by the hourly use of 0.0045 × 190 / 25 = 0.0342, turned into seconds.
    const double dry = 0.01 * 25 / (0.0045 * 190) * 3600;  // ≈ 1053 s
    EXPECT_GT(s.state(systems_at(dry - 1)).dewar_level, 0);
    EXPECT_EQ(s.state(systems_at(dry + 1)).dewar_level, 0);
    s.settle(systems_at(dry - 1), false);
    EXPECT_DOUBLE_EQ(s.stage.target, kStage190);
    EXPECT_EQ(s.dewar_level, 0.01);  // nothing re-based yet
    s.settle(systems_at(dry + 1), false);
    EXPECT_EQ(s.dewar_level, 0);
    EXPECT_EQ(s.stage.target, 22);
    EXPECT_EQ(s.shield.target, 22);
    EXPECT_EQ(s.stage.tau, 1800);
    EXPECT_TRUE(s.cryo_busy(systems_at(dry + 2)));
    // Refilling brings the cooling back.
    CryoUpdate refill;
    refill.refill_dewar = true;
    ASSERT_TRUE(s.set_cryo(refill, systems_at(dry + 600)).ok());
    EXPECT_EQ(s.dewar_level, 1);
    EXPECT_EQ(s.dewar_since, systems_at(dry + 600));
    // The flow of 190 was kept while the dewar was dry, so a refill alone restores the old target,
    // and the time constant returns to 600 because the stage is cooling again.
    EXPECT_DOUBLE_EQ(s.stage.target, kStage190);
    EXPECT_EQ(s.stage.tau, 600);
}

TEST(Systems, CryoRefusalChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN needs its own case: every ordered comparison with it is false, so a check written as
    // flow < 0 || flow > 300 would let it through.
    for (double flow : {-0.5, 300.5, nan, std::numeric_limits<double>::infinity()}) {
        Systems s = Systems::make_default(kSystemsStart);
        Systems before = s;
        CryoUpdate u;
        u.n2_flow = flow;
        // These two fields are valid on their own. They show that one bad field rejects the whole
        // update before anything is applied.
        u.heat_exchanger_in = false;
        u.refill_dewar = true;
        Status st = s.set_cryo(u, systems_at(50));
        ASSERT_FALSE(st.ok()) << flow;
        EXPECT_TRUE(st.error().is_out_of_range());
        EXPECT_EQ(st.error().what(), "n2_flow");
        EXPECT_EQ(st.error().min(), 0);
        EXPECT_EQ(st.error().max(), 300);
        EXPECT_EQ(s, before);
    }
    Systems s = Systems::make_default(kSystemsStart);
    CryoUpdate edge;
    // Both ends of the range, 0 and 300, are accepted.
    edge.n2_flow = 300;
    EXPECT_TRUE(s.set_cryo(edge, kSystemsStart).ok());
    edge.n2_flow = 0;
    EXPECT_TRUE(s.set_cryo(edge, kSystemsStart).ok());
}

TEST(Systems, Devitrification) {
    struct Case {
        double stage;
        bool vitreous;
        bool devitrified;
    };
    // The flag needs vitreous samples and a stage warmer than -135 °C; -135 itself doesn't set it.
    const Case cases[] = {{-140, true, false}, {-135, true, false}, {-134, true, true}, {-134, false, false}};
    for (const Case& c : cases) {
        Systems s = Systems::make_default(kSystemsStart);
        s.stage = Relaxation{c.stage, c.stage, 600, kSystemsStart};
        s.settle(systems_at(1), c.vitreous);
        EXPECT_EQ(s.devitrified, c.devitrified) << c.stage;
    }
    // Sticky until fresh samples come in.
    Systems s = Systems::make_default(kSystemsStart);
    // Starts too warm but heads for -190, so an hour later the stage is far below the limit and
    // only the stored flag can still report the damage.
    s.stage = Relaxation{-134, -190, 600, kSystemsStart};
    s.settle(kSystemsStart, true);
    ASSERT_TRUE(s.devitrified);
    s.settle(systems_at(3600), true);
    EXPECT_TRUE(s.devitrified);
    EXPECT_TRUE(s.state(systems_at(3600)).devitrified);
    s.clear_for_new_samples(systems_at(3600));
    EXPECT_FALSE(s.devitrified);
}

TEST(Systems, ContaminationRates) {
    struct Case {
        const char* name;
        bool shield_in;
        VacuumState vacuum;
        double stage;
        double per_hour;
    };
    // Frost builds only with the chamber not vented and the stage below -150 °C, where -150 itself
    // gives none. The rate is 3e-9 per hour with the shield in and 15 times that, 4.5e-8, with it
    // out.
    const Case cases[] = {
        {"shield in", true, VacuumState::Pumped, -185, 3e-9},
        {"shield out", false, VacuumState::Pumped, -185, 4.5e-8},
        {"pumping counts", true, VacuumState::Pumping, -185, 3e-9},
        {"vented", false, VacuumState::Vented, -185, 0},
        {"stage too warm", false, VacuumState::Pumped, -150, 0},
        {"stage too warm, shield in", true, VacuumState::Pumped, -149, 0},
    };
    for (const Case& c : cases) {
        Systems s = Systems::make_default(kSystemsStart);
        s.shield_in = c.shield_in;
        s.vacuum = c.vacuum;
        s.stage = Relaxation{c.stage, c.stage, 600, kSystemsStart};
        // Without cooling a warm stage stays warm after the rebase below.
        s.heat_exchanger_in = c.stage < -150;
        EXPECT_NEAR(s.state(systems_at(3600)).contamination, c.per_hour, 1e-21) << c.name;
        // Banks the growth so far and restarts the count from this time. If the start time stayed
        // put, the first hour would count twice and the reading at 7200 s would be 9e-9 instead of
        // 6e-9 with the shield in.
        s.rebase(systems_at(3600));
        EXPECT_NEAR(s.frost, c.per_hour, 1e-21) << c.name;
        EXPECT_NEAR(s.contamination, c.per_hour, 1e-21) << c.name;
        EXPECT_NEAR(s.state(systems_at(7200)).contamination, 2 * c.per_hour, 1e-21) << c.name;
    }
}

// Two totals grow together but are emptied differently: take_frost() returns what has gathered
// since the last call and zeroes frost only, while contamination keeps adding up until
// clear_for_new_samples(). The second call covers 1800 s, hence 1.5e-9, and the total is then
// 4.5e-9.
TEST(Systems, FrostTakenAndSamplesCleared) {
    Systems s = Systems::make_default(kSystemsStart);
    EXPECT_NEAR(s.take_frost(systems_at(3600)), 3e-9, 1e-21);
    EXPECT_EQ(s.frost, 0);
    EXPECT_NEAR(s.contamination, 3e-9, 1e-21);
    EXPECT_NEAR(s.take_frost(systems_at(5400)), 1.5e-9, 1e-21);
    EXPECT_NEAR(s.state(systems_at(5400)).contamination, 4.5e-9, 1e-21);
    s.clear_for_new_samples(systems_at(7200));
    EXPECT_EQ(s.frost, 0);
    EXPECT_EQ(s.state(systems_at(7200)).contamination, 0);
    EXPECT_EQ(s.contamination_since, systems_at(7200));
}

// ---- JSON ----------------------------------------------------------------------------

TEST(SystemsJson, SystemsStateRoundTripsInKeyOrder) {
    SystemsState st{VacuumState::Venting, 1.5, 5e-8, 3.5e-6, 190, true, 0.5, false, -180.25, -184.5, 2e-9,
                    true, false, true};
    // Pins the exact text, so renaming, reordering or adding a field breaks this test. Whole
    // doubles keep a decimal point, as in 190.0.
    EXPECT_EQ(json::dump_compact(json::to_json(st)),
              R"({"vacuum":"venting","chamber_pressure":1.5,"gun_pressure":5e-08,"ion_column_pressure":3.5e-06,)"
              R"("n2_flow":190.0,"heat_exchanger_in":true,"dewar_level":0.5,"shield_in":false,)"
              R"("stage_temperature":-180.25,"shield_temperature":-184.5,"contamination":2e-09,)"
              R"("devitrified":true,"sleeping":false,"homed":true})");
    auto back = json::from_json<SystemsState>(json::to_json(st));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, st);
    // A plain array is read by position in the same order as the keys, and integers are accepted
    // for the floating-point fields.
    auto arr = json::from_text<SystemsState>(
        R"(["pumping",100000,5e-8,0.100003,0,false,1,true,22,22,0,false,true,false])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(arr->vacuum, VacuumState::Pumping);
    EXPECT_EQ(arr->chamber_pressure, 1e5);
    EXPECT_TRUE(arr->sleeping);
    EXPECT_FALSE(arr->homed);
}

// An unset field is written as null. On reading, null and an absent key both mean no change, and
// unknown keys are skipped.
TEST(SystemsJson, CryoUpdateWritesNullsAndReadsEveryForm) {
    CryoUpdate u;
    u.n2_flow = 120.5;
    u.refill_dewar = true;
    EXPECT_EQ(json::dump_compact(json::to_json(u)),
              R"({"n2_flow":120.5,"heat_exchanger_in":null,"shield_in":null,"refill_dewar":true})");
    struct Case {
        const char* text;
        CryoUpdate expected;
    };
    const Case cases[] = {
        {"{}", CryoUpdate{}},
        {R"({"shield_in":false,"n2_flow":null,"other":[1]})", CryoUpdate{std::nullopt, std::nullopt, false, std::nullopt}},
        {R"([50,true,null,false])", CryoUpdate{50, true, std::nullopt, false}},
        {R"([10,null,null,null])", CryoUpdate{10, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<CryoUpdate>(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

// An object may omit CryoUpdate keys, but an array must hold exactly four elements, so both one
// and five are refused. SystemsState has no optional fields, and the first missing one in key
// order is named.
TEST(SystemsJson, Refusals) {
    EXPECT_EQ(refusal<CryoUpdate>(R"({"n2_flow":1,"n2_flow":2})"), "duplicate field `n2_flow`");
    EXPECT_EQ(refusal<CryoUpdate>(R"({"refill_dewar":"yes"})"),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(refusal<CryoUpdate>(R"([1,true,true,true,true])"),
              "invalid length 5, expected an array of 4 elements");
    EXPECT_EQ(refusal<CryoUpdate>(R"([10])"), "invalid length 1, expected an array of 4 elements");
    EXPECT_EQ(refusal<SystemsState>(R"(["evacuated",1,1,1,1,true,1,true,1,1,1,false,false,false])"),
              "unknown variant `evacuated`, expected one of `vented`, `pumping`, `pumped`, `venting`");
    EXPECT_EQ(refusal<SystemsState>(R"({"vacuum":"pumped"})"), "missing field `chamber_pressure`");
    EXPECT_EQ(refusal<SystemsState>(R"(["pumped",1])"), "invalid length 2, expected an array of 14 elements");
}

}  // namespace
}  // namespace quorin
