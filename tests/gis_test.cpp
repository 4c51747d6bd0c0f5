#include "core/gis.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorin {
namespace {

constexpr std::string_view kOtherNeedleIn = "已经有另一根 GIS 针插着，先把它退出";
constexpr std::string_view kNotWarm = "坩埚还没热好，等加热完成再开阀";

const Instant kGisStart = after(Instant{}, 5000);
Instant gis_at(double s) { return after(kGisStart, s); }

// Heater on at kGisStart, then long enough for the crucible to sit at its setpoint.
constexpr double kSettled = 2000;

// A Gis whose port of `g` is warm at its setpoint and inserted from kSettled on.
Gis warm_inserted(Gas g, double setpoint) {
    Gis gis = Gis::make_default(kGisStart);
    GasUpdate heat;
    heat.heat = true;
    heat.temperature = setpoint;
    EXPECT_TRUE(gis.update(g, heat, kGisStart).ok());
    GasUpdate insert;
    insert.insert = true;
    EXPECT_TRUE(gis.update(g, insert, gis_at(kSettled)).ok());
    return gis;
}

GasUpdate open_update(bool v) {
    GasUpdate u;
    u.open = v;
    return u;
}

TEST(Gis, DefaultPortsAreColdClosedAndAtWorkingSetpoints) {
    Gis gis = Gis::make_default(kGisStart);
    const double working[] = {40, 45, 65, 40, 22};
    auto states = gis.states(gis_at(100));
    ASSERT_EQ(states.size(), kGasCount);
    for (std::size_t i = 0; i < kGasCount; ++i) {
        const GasState& s = states[i];
        EXPECT_EQ(s.gas, static_cast<Gas>(i));
        EXPECT_EQ(s.heat, Heat::Cold);
        EXPECT_EQ(s.heat_progress, 0);
        EXPECT_EQ(s.setpoint, working[i]);
        EXPECT_EQ(s.working_temperature, working[i]);
        EXPECT_EQ(s.temperature, 22);
        EXPECT_DOUBLE_EQ(s.flux, std::exp2((22 - working[i]) / 10));
        EXPECT_FALSE(s.inserted);
        EXPECT_FALSE(s.open);
        EXPECT_EQ(s.flow, 100);
    }
    EXPECT_TRUE(gis.flowing(gis_at(100)).empty());
    EXPECT_FALSE(gis.any_heating(gis_at(100)));
}

TEST(Gis, HeatingCurve) {
    struct Case {
        Gas gas;
        double seconds;
        Heat heat;
        double temperature;
        double progress;
    };
    const double half = 20 * std::log(2.0);
    const double warm = 20 * std::log(18 / 0.5);  // 39.5 °C reached
    const Case cases[] = {
        {Gas::PtDep, 0, Heat::Heating, 22, 0},
        {Gas::PtDep, half, Heat::Heating, 31, 0.5},
        {Gas::PtDep, warm - 0.05, Heat::Heating, 39.5 - 0.5 * (std::exp(0.05 / 20) - 1), 1 - (0.5 * std::exp(0.05 / 20)) / 18},
        {Gas::PtDep, warm + 0.05, Heat::Warm, 39.5 + 0.5 * (1 - std::exp(-0.05 / 20)), 1},
        {Gas::WDep, half, Heat::Heating, 43.5, 0.5},
        {Gas::EnhEtch, 0, Heat::Warm, 22, 1},  // setpoint 22: warm at once
    };
    for (const Case& c : cases) {
        Gis gis = Gis::make_default(kGisStart);
        GasUpdate u;
        u.heat = true;
        ASSERT_TRUE(gis.update(c.gas, u, kGisStart).ok());
        GasState s = gis.states(gis_at(c.seconds))[static_cast<std::size_t>(c.gas)];
        EXPECT_EQ(s.heat, c.heat) << c.seconds;
        EXPECT_NEAR(s.temperature, c.temperature, 1e-9) << c.seconds;
        EXPECT_NEAR(s.heat_progress, c.progress, 1e-9) << c.seconds;
        EXPECT_EQ(gis.any_heating(gis_at(c.seconds)), c.heat == Heat::Heating);
    }
}

TEST(Gis, LoweringTheSetpointOfAWarmPortCoolsItBack) {
    Gis gis = Gis::make_default(kGisStart);
    GasUpdate u;
    u.heat = true;
    u.temperature = 65;
    ASSERT_TRUE(gis.update(Gas::PtDep, u, kGisStart).ok());
    ASSERT_EQ(gis.states(gis_at(kSettled))[0].heat, Heat::Warm);
    GasUpdate lower;
    lower.temperature = 40;
    ASSERT_TRUE(gis.update(Gas::PtDep, lower, gis_at(kSettled)).ok());
    // T = 40 + 25 exp(-t/20): 58 °C after 20 ln(25/18) s, 40.5 °C after 20 ln(50) s.
    const double to58 = 20 * std::log(25.0 / 18.0), to405 = 20 * std::log(50.0);
    struct Case {
        double t;
        Heat heat;
        bool zero_progress;
    };
    const Case cases[] = {{0, Heat::Heating, true},
                          {to58 - 0.01, Heat::Heating, true},
                          {to58 + 0.01, Heat::Heating, false},
                          {to405 - 0.01, Heat::Heating, false},
                          {to405 + 0.01, Heat::Warm, false}};
    for (const Case& c : cases) {
        GasState s = gis.states(gis_at(kSettled + c.t))[0];
        EXPECT_EQ(s.heat, c.heat) << c.t;
        EXPECT_EQ(s.heat_progress == 0, c.zero_progress) << c.t;
        EXPECT_NEAR(s.temperature, 40 + 25 * std::exp(-c.t / 20), 1e-9);
    }
}

TEST(Gis, SwitchingTheHeaterOffCoolsFromThePresentTemperature) {
    Gis gis = Gis::make_default(kGisStart);
    GasUpdate on;
    on.heat = true;
    ASSERT_TRUE(gis.update(Gas::PtDep, on, kGisStart).ok());
    const double half = 20 * std::log(2.0);  // 31 °C
    GasUpdate off;
    off.heat = false;
    ASSERT_TRUE(gis.update(Gas::PtDep, off, gis_at(half)).ok());
    EXPECT_NEAR(gis.port(Gas::PtDep).temperature(gis_at(half)), 31, 1e-9);
    EXPECT_NEAR(gis.port(Gas::PtDep).temperature(gis_at(2 * half)), 26.5, 1e-9);
    GasState s = gis.states(gis_at(2 * half))[0];
    EXPECT_EQ(s.heat, Heat::Cold);
    EXPECT_EQ(s.heat_progress, 0);
}

TEST(Gis, DoseOverOpenTime) {
    // Working temperature + 10 °C doubles the flux; flow 50 % halves it.
    Gis gis = warm_inserted(Gas::PtDep, 50);
    GasUpdate u;
    u.open = true;
    u.flow = 50;
    auto r = gis.update(Gas::PtDep, u, gis_at(kSettled));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_NEAR(gis.states(gis_at(kSettled))[0].flux, 2, 1e-12);
    auto flowing = gis.flowing(gis_at(kSettled + 5));
    ASSERT_EQ(flowing.size(), 1u);
    EXPECT_EQ(flowing[0].first, Gas::PtDep);
    EXPECT_NEAR(flowing[0].second, 5, 1e-9);
    auto closed = gis.update(Gas::PtDep, open_update(false), gis_at(kSettled + 10));
    ASSERT_TRUE(closed.ok());
    ASSERT_TRUE(closed->has_value());
    EXPECT_EQ((*closed)->first, Gas::PtDep);
    EXPECT_NEAR((*closed)->second, 10, 1e-9);
    EXPECT_FALSE(gis.port(Gas::PtDep).opened_at.has_value());
    // Closing again yields nothing: a dose comes back exactly once.
    auto again = gis.update(Gas::PtDep, open_update(false), gis_at(kSettled + 20));
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
}

TEST(Gis, FlowAndFluxInForceApplyToTheWholeOpenTime) {
    Gis gis = warm_inserted(Gas::CDep, 45);
    ASSERT_TRUE(gis.update(Gas::CDep, open_update(true), gis_at(kSettled)).ok());
    GasUpdate u;
    u.flow = 25;
    auto r = gis.update(Gas::CDep, u, gis_at(kSettled + 4));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());  // still open
    EXPECT_NEAR(*gis.port(Gas::CDep).dose(gis_at(kSettled + 8)), 8 * 0.25, 1e-9);
}

TEST(Gis, WhatClosesAnOpenValve) {
    struct Case {
        const char* name;
        GasUpdate update;
        bool closes;
    };
    GasUpdate retract, heat_off, heat_off_open, close, flow, reopen, set_temp;
    retract.insert = false;
    heat_off.heat = false;
    heat_off_open.heat = false;
    heat_off_open.open = true;
    close.open = false;
    flow.flow = 10;
    reopen.open = true;
    set_temp.temperature = 45;
    const Case cases[] = {{"retract", retract, true},     {"heat off", heat_off, true},
                          {"heat off, asked to stay open", heat_off_open, true},
                          {"close", close, true},         {"flow", flow, false},
                          {"open again", reopen, false},  {"setpoint", set_temp, false}};
    for (const Case& c : cases) {
        Gis gis = warm_inserted(Gas::PtDep, 40);
        ASSERT_TRUE(gis.update(Gas::PtDep, open_update(true), gis_at(kSettled)).ok());
        auto r = gis.update(Gas::PtDep, c.update, gis_at(kSettled + 3));
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r->has_value(), c.closes) << c.name;
        EXPECT_EQ(gis.port(Gas::PtDep).opened_at.has_value(), !c.closes) << c.name;
        if (c.closes) {
            EXPECT_NEAR((*r)->second, 3, 1e-9) << c.name;
        } else {
            // opened_at unchanged: the dose keeps counting from the first opening
            EXPECT_EQ(gis.port(Gas::PtDep).opened_at, gis_at(kSettled)) << c.name;
        }
    }
}

// A valve never stays or comes open on a heater that is off, whatever else the update asks.
TEST(Gis, OpeningWhileSwitchingTheHeaterOffLeavesTheValveShut) {
    Gis gis = warm_inserted(Gas::CDep, 45);
    GasUpdate u;
    u.heat = false;
    u.open = true;  // warm before the update, so not refused
    auto r = gis.update(Gas::CDep, u, gis_at(kSettled));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(gis.port(Gas::CDep).heater_on);
    EXPECT_FALSE(gis.port(Gas::CDep).opened_at.has_value());
    EXPECT_TRUE(gis.flowing(gis_at(kSettled + 10)).empty());
    EXPECT_FALSE(gis.states(gis_at(kSettled + 10))[static_cast<std::size_t>(Gas::CDep)].open);
}

TEST(Gis, OpeningARetractedNeedleDoesNothing) {
    Gis gis = Gis::make_default(kGisStart);
    GasUpdate heat;
    heat.heat = true;
    ASSERT_TRUE(gis.update(Gas::WDep, heat, kGisStart).ok());
    Gis before = gis;
    auto r = gis.update(Gas::WDep, open_update(true), gis_at(kSettled));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(gis, before);
}

TEST(Gis, OneNeedleAtATime) {
    Gis gis = warm_inserted(Gas::PtDep, 40);
    GasUpdate insert;
    insert.insert = true;
    // The same needle again is fine.
    EXPECT_TRUE(gis.update(Gas::PtDep, insert, gis_at(kSettled)).ok());
    auto r = gis.update(Gas::CDep, insert, gis_at(kSettled));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), kOtherNeedleIn);
    // Retracting another gas's needle is never refused for that reason.
    GasUpdate retract;
    retract.insert = false;
    EXPECT_TRUE(gis.update(Gas::CDep, retract, gis_at(kSettled)).ok());
    ASSERT_TRUE(gis.update(Gas::PtDep, retract, gis_at(kSettled)).ok());
    EXPECT_TRUE(gis.update(Gas::CDep, insert, gis_at(kSettled)).ok());
}

TEST(Gis, RefusalsInOrderChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Gas gas;
        GasUpdate update;
        std::string_view refused;  // or empty for an out-of-range refusal
        const char* what;
        double min, max;
    };
    auto upd = [](std::optional<bool> heat, std::optional<bool> insert, std::optional<bool> open,
                  std::optional<double> flow, std::optional<double> temperature) {
        return GasUpdate{heat, insert, open, flow, temperature};
    };
    // Fixture: pt_dep warm and inserted, c_dep cold and retracted, enh_etch cold.
    const Case cases[] = {
        {"other needle first", Gas::CDep, upd(true, true, true, 1000, 1000), kOtherNeedleIn, "", 0, 0},
        {"cold before flow", Gas::CDep, upd(std::nullopt, std::nullopt, true, 1000, 1000), kNotWarm, "", 0, 0},
        {"warmth judged before the update", Gas::CDep, upd(true, std::nullopt, true, std::nullopt, std::nullopt),
         kNotWarm, "", 0, 0},
        {"flow before temperature", Gas::PtDep, upd(std::nullopt, std::nullopt, true, 100.5, 1000), {}, "flow", 0.01,
         100},
        {"flow too small", Gas::PtDep, upd(std::nullopt, std::nullopt, std::nullopt, 0.005, std::nullopt), {}, "flow",
         0.01, 100},
        {"flow not a number", Gas::PtDep, upd(std::nullopt, std::nullopt, std::nullopt, nan, std::nullopt), {}, "flow",
         0.01, 100},
        {"setpoint above pt_dep maximum", Gas::PtDep, upd(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 65.5),
         {}, "temperature", 22, 65},
        {"setpoint below ambient", Gas::CDep, upd(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 21.9), {},
         "temperature", 22, 70},
        {"setpoint above w_dep maximum", Gas::WDep, upd(true, std::nullopt, std::nullopt, std::nullopt, 91), {},
         "temperature", 22, 90},
        {"setpoint above enh_etch maximum", Gas::EnhEtch, upd(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 48),
         {}, "temperature", 22, 47},
        {"setpoint not a number", Gas::InsDep, upd(std::nullopt, std::nullopt, std::nullopt, std::nullopt, nan), {},
         "temperature", 22, 65},
    };
    for (const Case& c : cases) {
        Gis gis = warm_inserted(Gas::PtDep, 40);
        ASSERT_TRUE(gis.update(Gas::PtDep, open_update(true), gis_at(kSettled)).ok());
        Gis before = gis;
        auto r = gis.update(c.gas, c.update, gis_at(kSettled + 1));
        ASSERT_FALSE(r.ok()) << c.name;
        if (!c.refused.empty()) {
            EXPECT_EQ(r.error().kind(), SimError::Kind::Refused) << c.name;
            EXPECT_EQ(r.error().display(), c.refused) << c.name;
        } else {
            EXPECT_TRUE(r.error().is_out_of_range()) << c.name;
            EXPECT_EQ(r.error().what(), c.what) << c.name;
            EXPECT_EQ(r.error().min(), c.min) << c.name;
            EXPECT_EQ(r.error().max(), c.max) << c.name;
        }
        EXPECT_EQ(gis, before) << c.name;
    }
}

TEST(Gis, OutOfRangeTextNamesTheBounds) {
    Gis gis = Gis::make_default(kGisStart);
    GasUpdate u;
    u.flow = 150;
    auto r = gis.update(Gas::PtDep, u, kGisStart);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SimError::out_of_range("flow", 150, 0.01, 100));
}

TEST(Gis, ShutDownClosesEverythingAndHandsBackTheOpenDose) {
    Gis gis = warm_inserted(Gas::InsDep, 40);
    ASSERT_TRUE(gis.update(Gas::InsDep, open_update(true), gis_at(kSettled)).ok());
    GasUpdate heat;
    heat.heat = true;
    ASSERT_TRUE(gis.update(Gas::WDep, heat, gis_at(kSettled)).ok());
    const double w_before = gis.port(Gas::WDep).temperature(gis_at(kSettled + 6));
    auto doses = gis.shut_down(gis_at(kSettled + 6));
    ASSERT_EQ(doses.size(), 1u);
    EXPECT_EQ(doses[0].first, Gas::InsDep);
    EXPECT_NEAR(doses[0].second, 6, 1e-9);
    for (const Port& p : gis.ports) {
        EXPECT_FALSE(p.heater_on);
        EXPECT_FALSE(p.inserted);
        EXPECT_FALSE(p.opened_at.has_value());
    }
    // The crucible cools from where it stood.
    EXPECT_DOUBLE_EQ(gis.port(Gas::WDep).temperature(gis_at(kSettled + 6)), w_before);
    EXPECT_NEAR(gis.port(Gas::WDep).temperature(gis_at(kSettled + 6 + 20 * std::log(2.0))), 22 + (w_before - 22) / 2,
                1e-9);
    EXPECT_TRUE(gis.shut_down(gis_at(kSettled + 10)).empty());
}

// ---- precursor cure ----------------------------------------------------------------------

CureField cure_rect(double x, double dose, double hw = 1e-6, double hh = 1e-6) {
    return CureField{hw, hh, Vec3{x, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, dose};
}

TEST(PrecursorCure, ExposuresOfOneRectangleAddIntoOneField) {
    PrecursorCure c = PrecursorCure::make_default(kGisStart);
    EXPECT_TRUE(c.fields(gis_at(10)).empty());
    c.settled = {cure_rect(0, 1), cure_rect(5e-6, 2)};
    c.exposures = {cure_rect(5e-6 + 0.5e-12, 0.25), cure_rect(9e-6, 0.5), cure_rect(9e-6, 0.5), cure_rect(20e-6, 0), cure_rect(21e-6, -1),
                   cure_rect(5e-6 + 2e-12, 1)};
    auto f = c.fields(gis_at(4));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], cure_rect(0, 1));
    EXPECT_NEAR(f[1].dose, 3, 1e-12);  // 2 + 0.25 × 4 s
    EXPECT_EQ(f[1].centre.x, 5e-6);
    EXPECT_EQ(f[2], cure_rect(9e-6, 4));  // two exposures of one new rectangle
    EXPECT_EQ(f[3].centre.x, 5e-6 + 2e-12);  // 2e-12 m off: another rectangle
    EXPECT_NEAR(f[3].dose, 4, 1e-12);
    // Before `since` nothing is added.
    EXPECT_EQ(c.fields(kGisStart).size(), 2u);
}

TEST(PrecursorCure, SizeDifferencesMakeAnotherRectangle) {
    PrecursorCure c = PrecursorCure::make_default(kGisStart);
    c.settled = {cure_rect(0, 1)};
    c.exposures = {cure_rect(0, 1, 1e-6 + 0.5e-12), cure_rect(0, 1, 1e-6, 1e-6 + 2e-12)};
    auto f = c.fields(gis_at(1));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NEAR(f[0].dose, 2, 1e-12);
    EXPECT_EQ(f[1].half_height, 1e-6 + 2e-12);
}

TEST(PrecursorCure, KeepsTheSixteenLargestDoses) {
    PrecursorCure c = PrecursorCure::make_default(kGisStart);
    // Doses 1..16 in a shuffled order: 16 fields keep their order.
    const int order[] = {5, 12, 1, 16, 3, 9, 14, 7, 2, 11, 15, 4, 8, 13, 6, 10};
    for (int d : order) c.settled.push_back(cure_rect(d * 1e-5, d));
    auto kept = c.fields(gis_at(0));
    ASSERT_EQ(kept.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(kept[i].dose, order[i]);
    // A 17th: sorted largest first, the smallest dropped.
    c.exposures = {cure_rect(-1, 0.5)};
    auto f = c.fields(gis_at(1));
    ASSERT_EQ(f.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f[i].dose, 16 - static_cast<double>(i));
    // Equal doses keep their relative order.
    c.settled.clear();
    for (int i = 0; i < 18; ++i) c.settled.push_back(cure_rect(i * 1e-5, i == 17 ? 9 : 1));
    c.exposures.clear();
    auto ties = c.fields(gis_at(1));
    ASSERT_EQ(ties.size(), 16u);
    EXPECT_EQ(ties[0].centre.x, 17e-5);
    for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(ties[i].centre.x, static_cast<double>(i - 1) * 1e-5);
}

TEST(PrecursorCure, CuredFraction) {
    // A tilted rectangle: right along (1,1,0)/√2, up along z.
    const double s = std::sqrt(0.5);
    CureField tilted{2e-6, 1e-6, Vec3{1e-5, 0, 0}, Vec3{s, s, 0}, Vec3{0, 0, 1}, 1.5};
    CureField square = cure_rect(0, 0.5, 2e-6, 2e-6);
    std::vector<CureField> fields{tilted, square};
    struct Case {
        Vec3 p;
        double sum;
    };
    const Case cases[] = {
        {Vec3{0, 0, 0}, 0.5},
        {Vec3{2e-6, -2e-6, 0}, 0.5},  // corner of the square, edges included
        {Vec3{2.000001e-6, 0, 0}, 0},
        {Vec3{1e-5, 0, 1e-6}, 1.5},  // top edge of the tilted field
        {Vec3{1e-5 + 1.999e-6 * s, 1.999e-6 * s, 0}, 1.5},
        {Vec3{1e-5 + 2.001e-6 * s, 2.001e-6 * s, 0}, 0},
        {Vec3{1e-5 + 5e-6 * s, -5e-6 * s, 0}, 1.5},  // off the plane along its normal: still counted
        {Vec3{1e-5, 0, 1.1e-6}, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(gis::cured_at(fields, c.p), 1 - std::exp(-c.sum / 2), 1e-12) << c.p.x << " " << c.p.y;
    // Overlapping fields add: 2 C/m² cures 63.2 %.
    std::vector<CureField> two{cure_rect(0, 1.5), cure_rect(0, 0.5, 3e-6)};
    EXPECT_NEAR(gis::cured_at(two, Vec3{}), 1 - std::exp(-1.0), 1e-15);
    EXPECT_EQ(gis::cured_at({}, Vec3{}), 0);
}

// ---- JSON ----------------------------------------------------------------------------

TEST(GisJson, GasStateRoundTripsInKeyOrder) {
    GasState s{Gas::WDep, Heat::Heating, 0.25, 80, 65, 1.5, true, false, 50.5, 12.5};
    EXPECT_EQ(json::dump_compact(json::to_json(s)),
              R"({"gas":"w_dep","heat":"heating","heat_progress":0.25,"setpoint":80.0,"working_temperature":65.0,)"
              R"("flux":1.5,"inserted":true,"open":false,"temperature":50.5,"flow":12.5})");
    auto back = json::from_json<GasState>(json::to_json(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    auto arr = json::from_text<GasState>(R"(["enh_etch","warm",1,22,22,1,false,true,22,100])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, (GasState{Gas::EnhEtch, Heat::Warm, 1, 22, 22, 1, false, true, 22, 100}));
}

TEST(GisJson, GasUpdateWritesNullsAndReadsEveryForm) {
    GasUpdate u;
    u.open = true;
    u.temperature = 45.5;
    EXPECT_EQ(json::dump_compact(json::to_json(u)),
              R"({"heat":null,"insert":null,"open":true,"flow":null,"temperature":45.5})");
    struct Case {
        const char* text;
        GasUpdate expected;
    };
    const Case cases[] = {
        {"{}", GasUpdate{}},
        {R"({"heat":null,"flow":20,"colour":"red"})", GasUpdate{std::nullopt, std::nullopt, std::nullopt, 20, std::nullopt}},
        {R"({"insert":false,"open":true})", GasUpdate{std::nullopt, false, true, std::nullopt, std::nullopt}},
        {R"([true,null,false,50,60])", GasUpdate{true, std::nullopt, false, 50, 60}},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<GasUpdate>(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(GisJson, Refusals) {
    struct Case {
        const char* text;
        bool update;  // GasUpdate, else GasState
        const char* error;
    };
    const Case cases[] = {
        {R"({"open":true,"open":false})", true, "duplicate field `open`"},
        {R"({"open":1})", true, "invalid type: integer `1`, expected a boolean"},
        {R"({"flow":"50"})", true, "invalid type: string \"50\", expected a number"},
        {R"([true,null,false,50,60,1])", true, "invalid length 6, expected an array of 5 elements"},
        {R"([true,null,false])", true, "invalid length 3, expected an array of 5 elements"},
        {R"([])", true, "invalid length 0, expected an array of 5 elements"},
        {R"(["xe_dep","warm",1,22,22,1,false,true,22,100])", false,
         "unknown variant `xe_dep`, expected one of `pt_dep`, `c_dep`, `w_dep`, `ins_dep`, `enh_etch`"},
        {R"(["pt_dep","hot",1,22,22,1,false,true,22,100])", false,
         "unknown variant `hot`, expected one of `cold`, `heating`, `warm`"},
        {R"({"gas":"pt_dep","heat":"warm"})", false, "missing field `heat_progress`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.update ? refusal<GasUpdate>(c.text) : refusal<GasState>(c.text), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quorin
