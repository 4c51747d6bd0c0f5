/*
 * Checks the table of microscope presets and the JSON form of a machine. Expected display names
 * and source texts sit in one array, read by the numeric value of a preset, so the enumeration,
 * that array and the listing must keep the same order. The tests fetch a preset's record, compare
 * its geometry with figures given in degrees and lengths, and then write and read machines as
 * JSON. Floating-point values are compared exactly, so a change of one last digit in a preset
 * fails here.
 */
#include "core/machine.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorin {
namespace {

// Display name and source text of each preset, in enumeration order.
const struct {
    const char* name;
    const char* source;
} kTexts[] = {
    {"Thermo Helios 5 Hydra（等离子）", "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {"Thermo Helios 5（Ga）", "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {"Thermo Aquilos 2（冷冻，Ga）", "冷冻台倾转 −15…+55°、AutoGrid 梭预倾 35°：Aquilos 2 规格与附件资料；Ga 源；夹角和工作距离按 Thermo 双束 52°、4/16.5 mm 估计"},
    {"Thermo Arctis（冷冻，等离子）", "Xe/Ar/O₂ 等离子源、Autoloader：Arctis 规格；夹角、工作距离和倾转范围按 Hydra 估计"},
    {"ZEISS Crossbeam 550（Ga）", "54°、SEM 5 mm / FIB 12 mm：Crossbeam 550 用户手册；台子倾转范围为估计"},
    {"ZEISS Crossbeam 350（Ga）", "54°、SEM 5 mm / FIB 13.5 mm：Crossbeam 350 用户手册；台子倾转范围为估计"},
    {"TESCAN（Ga，55°）", "55°：LYRA3 设备参数；SEM 5 mm：Solaris 资料；FIB 工作距离和倾转范围为估计"},
    {"Hitachi Ethos NX5000（Ga）", "台子倾转 −10…59°：Hitachi 规格；夹角和工作距离为估计"},
    {"自定义", "自己设置"},
};

// The factor π/180 is formed first and then multiplied. Regrouping it as d * π / 180 can round to
// a neighbouring double, and the exact comparisons below would then fail.
constexpr double deg(double d) { return d * (3.141592653589793 / 180.0); }

TEST(Machine, HeliosHydraGeometry) {
    const PresetInfo p = info(MachinePreset::HeliosHydra);
    EXPECT_EQ(p.id, MachinePreset::HeliosHydra);
    EXPECT_EQ(p.machine.preset, MachinePreset::HeliosHydra);
    // 52° in radians: 52 · π/180 = 0.90757…
    EXPECT_EQ(p.machine.column_angle, 0.9075712110370514);
    EXPECT_EQ(p.machine.sem_wd, 0.004);
    EXPECT_EQ(p.machine.fib_wd, 0.0165);
    // The limits are −38° and 90.3° in radians.
    EXPECT_EQ(p.machine.tilt_range, (std::array{-0.6632251157578453, 1.5760323145508794}));
    EXPECT_EQ(p.machine.ion_source, IonSource::Plasma);
    EXPECT_EQ(Machine{}, p.machine);  // the instrument starts on the first preset
}

TEST(Machine, EveryPresetsGeometry) {
    const struct {
        MachinePreset id;
        // Units are mixed: angles and tilt limits are in degrees, sem_mm is in millimetres, but
        // fib_wd is already in metres and is compared unscaled.
        double angle_deg, sem_mm, fib_wd, tilt_lo, tilt_hi;
        IonSource source;
    } cases[] = {
        {MachinePreset::HeliosHydra, 52, 4, 0.0165, -38, 90.3, IonSource::Plasma},
        {MachinePreset::HeliosGa, 52, 4, 0.0165, -38, 90.3, IonSource::Gallium},
        {MachinePreset::Aquilos2, 52, 4, 0.0165, -15, 55, IonSource::Gallium},
        {MachinePreset::Arctis, 52, 4, 0.0165, -38, 90.3, IonSource::Plasma},
        {MachinePreset::Crossbeam550, 54, 5, 0.012, -4, 70, IonSource::Gallium},
        {MachinePreset::Crossbeam350, 54, 5, 0.0135, -4, 70, IonSource::Gallium},
        {MachinePreset::Tescan, 55, 5, 0.009, -30, 90, IonSource::Gallium},
        {MachinePreset::Ethos, 54, 5, 0.01, -10, 59, IonSource::Gallium},
        {MachinePreset::Custom, 52, 4, 0.0165, -38, 90.3, IonSource::Plasma},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::name_of(c.id));
        const PresetInfo p = info(c.id);
        // The enumeration value doubles as the row in kTexts, so a preset inserted in the middle
        // needs its texts at the same place.
        const auto i = static_cast<std::size_t>(c.id);
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.machine.preset, c.id);
        EXPECT_EQ(p.machine.column_angle, deg(c.angle_deg));
        // Millimetres become metres here: 4 · 0.001 gives 0.004.
        EXPECT_EQ(p.machine.sem_wd, c.sem_mm * 0.001);
        EXPECT_EQ(p.machine.fib_wd, c.fib_wd);
        EXPECT_EQ(p.machine.tilt_range[0], deg(c.tilt_lo));
        EXPECT_EQ(p.machine.tilt_range[1], deg(c.tilt_hi));
        EXPECT_EQ(p.machine.ion_source, c.source);
        EXPECT_EQ(p.name, kTexts[i].name);
        EXPECT_EQ(p.source, kTexts[i].source);
        // The geometry lookup and the full record must agree for each preset, Custom included.
        EXPECT_EQ(machine::geometry(c.id), p.machine);
    }
}

TEST(Machine, CustomCarriesHydraGeometry) {
    const PresetInfo c = info(MachinePreset::Custom);
    Machine hydra = info(MachinePreset::HeliosHydra).machine;
    // The preset tag is the one expected difference, so it is overwritten first; the comparison
    // then covers angle, distances, tilt range and ion source.
    hydra.preset = MachinePreset::Custom;
    EXPECT_EQ(c.machine, hydra);
    EXPECT_EQ(c.name, kTexts[8].name);
    EXPECT_EQ(c.source, kTexts[8].source);
    // Both Helios 5 presets cite the same source, as rows 0 and 1 of kTexts do.
    EXPECT_EQ(info(MachinePreset::HeliosGa).source, info(MachinePreset::HeliosHydra).source);
}

TEST(Machine, ListingHasEightPresetsWithoutCustom) {
    const auto list = machine::listing();
    // The text table has nine rows, but the last one, Custom, is left out of the listing. The
    // assertion is fatal because front() and back() below are undefined on an empty list.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front().id, MachinePreset::HeliosHydra);
    EXPECT_EQ(list.back().id, MachinePreset::Ethos);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Position in the listing equals the enumeration value, so index and preset can be
        // converted into each other.
        EXPECT_EQ(list[i].id, static_cast<MachinePreset>(i));
        EXPECT_EQ(list[i].name, kTexts[i].name);
    }
}

TEST(Machine, JsonWriteAndRoundTrip) {
    const Machine m = info(MachinePreset::Crossbeam350).machine;
    const auto j = json::to_json(m);
    // Comparing the text fixes key order and number format as well as values. The column angle is
    // 54° in radians and the tilt limits are −4° and 70°; both come back as full-precision
    // doubles, so the round trip below can demand equality.
    EXPECT_EQ(json::dump_compact(j),
              R"({"preset":"crossbeam350","column_angle":0.9424777960769379,"sem_wd":0.005,"fib_wd":0.0135,)"
              R"("ion_source":"gallium","tilt_range":[-0.06981317007977318,1.2217304763960306]})");
    auto back = json::from_json<Machine>(j);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, m);
}

TEST(Machine, JsonReadForms) {
    // A machine can also be read from a plain array, its values taken by position in the order
    // that to_json writes the keys. Reordering the fields would therefore change what such an
    // array means.
    auto arr = json::from_text<Machine>(
        R"(["tescan",0.9599310885968813,0.005,0.009,"gallium",[-0.5235987755982988,1.5707963267948966]])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, info(MachinePreset::Tescan).machine);

    // In the object form the keys may come in any order, here reversed, and the unknown key "note"
    // is ignored. The angle 0.9 is kept as read, not replaced by the 52° that the Custom preset
    // carries.
    auto extra = json::from_text<Machine>(
        R"({"tilt_range":[-1,1],"ion_source":"plasma","fib_wd":0.02,"sem_wd":0.003,"column_angle":0.9,)"
        R"("preset":"custom","note":"hand-made"})");
    ASSERT_TRUE(extra.ok()) << extra.error().display();
    EXPECT_EQ(*extra, (Machine{MachinePreset::Custom, 0.9, 0.003, 0.02, IonSource::Plasma, {-1, 1}}));
}

TEST(Machine, JsonRefusals) {
    // Each text breaks one rule and the whole message is compared. A repeated key is refused even
    // when all fields are present, so the later sem_wd of 0.004 does not override the first. An
    // unknown variant lists the accepted names in order, so adding a preset changes that message.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"preset":"tescan","column_angle":1,"sem_wd":0.005,"fib_wd":0.009,"ion_source":"gallium"})",
         "missing field `tilt_range`"},
        {R"({"preset":"tescan","column_angle":1,"sem_wd":0.005,"fib_wd":0.009,"ion_source":"gallium",)"
         R"("tilt_range":[0,1],"sem_wd":0.004})",
         "duplicate field `sem_wd`"},
        {R"(["tescan",1,0.005,0.009,"gallium"])", "invalid length 5, expected an array of 6 elements"},
        {R"({"preset":"quanta","column_angle":1,"sem_wd":0.005,"fib_wd":0.009,"ion_source":"gallium",)"
         R"("tilt_range":[0,1]})",
         "unknown variant `quanta`, expected one of `helios_hydra`, `helios_ga`, `aquilos2`, `arctis`, "
         "`crossbeam550`, `crossbeam350`, `tescan`, `ethos`, `custom`"},
        {R"({"preset":"tescan","column_angle":1,"sem_wd":0.005,"fib_wd":0.009,"ion_source":"ga",)"
         R"("tilt_range":[0,1]})",
         "unknown variant `ga`, expected one of `plasma`, `gallium`"},
        {R"({"preset":"tescan","column_angle":1,"sem_wd":0.005,"fib_wd":0.009,"ion_source":"gallium",)"
         R"("tilt_range":[0,1,2]})",
         "invalid length 3, expected an array of 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::from_text<Machine>(c.text);
        // Fatal, because error() is read next and a successful result has none to give.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(Machine, PresetInfoJson) {
    const auto j = json::to_json(info(MachinePreset::Ethos));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is not alphabetical, which would put "machine" before "name", so an object type
    // that sorts its keys would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "machine", "source"}));
    EXPECT_EQ(j["id"], "ethos");
    EXPECT_EQ(j["name"], kTexts[7].name);
    EXPECT_EQ(j["source"], kTexts[7].source);
    EXPECT_EQ(j["machine"]["preset"], "ethos");
    EXPECT_EQ(j["machine"]["fib_wd"], 0.01);
}

}  // namespace
}  // namespace quorin
