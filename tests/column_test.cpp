/*
 * Checks the settings of one beam column: how an update is accepted or refused, how a change of
 * ion species starts a timed switch-over, how a new ion source moves the settings to values it
 * offers, and the presets, optics and JSON forms that go with them. Most tests start from
 * electron_column or ion_column, apply a change and compare the settings with a copy or with
 * expected values. A refused update is expected to leave the settings as they were. The optics
 * tests write settings directly, past the checks in update, so they can also use values that an
 * update would refuse.
 */
#include "core/column.hpp"
#include "core/numeric.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorin {
namespace {

// A refusal that is not about a range carries its whole message in what(), so these texts are
// compared character for character.
constexpr std::string_view kSpeciesOnElectron = "离子种类只有 FIB 能设";
constexpr std::string_view kSpeciesNotOffered = "这台机器的离子源没有这种离子（Ga 源只有 Ga；等离子源是 Xe/Ar/O₂/N₂）";

// The columns a fresh instrument starts with.
Column electron_column() {
    Column c;
    // Filled by position, in the order ColumnSettings declares its fields, from voltage and
    // current to detector and mode. Adding or moving a field there shifts the values here, so the
    // two must change together.
    c.settings = ColumnSettings{5000, 5e-11, 0.004, 2e-4, {0, 0}, {0, 0}, 0, true, false, 1e-7, 1,
                                {1536, 1024}, 0.35, 0.5, std::nullopt, Detector::Etd, SignalMode::Se};
    c.beam = Beam::Electron;
    c.source = IonSource::Plasma;
    return c;
}

Column ion_column(IonSource source = IonSource::Plasma) {
    // Starts from the electron column, so whatever is not set below is shared with it, such as the
    // field width, the resolution and the mode Se, which the ion column offers together with Ice.
    // The species follows the source, because a gallium source refuses Xe.
    Column c = electron_column();
    c.settings.voltage = 30000;
    c.settings.current = 1e-10;
    c.settings.working_distance = 0.0165;
    c.settings.species = source == IonSource::Plasma ? IonSpecies::Xe : IonSpecies::Ga;
    c.settings.detector = Detector::Ice;
    c.beam = Beam::Ion;
    c.source = source;
    return c;
}

// ---- checked update ------------------------------------------------------------------

struct RangeCase {
    const char* label;
    bool ion;
    IonSource source;
    ColumnUpdate update;
    // The field the refusal must name. A two-component field such as the stigmator has one name
    // for both components, and the value below is the component that failed.
    std::string_view what;
    double value, min, max;
};

TEST(ColumnUpdate, OutOfRangeRefusalsNameTheFieldAndChangeNothing) {
    // Takes a lambda that sets the field under test. Contrast is written after the lambda has run,
    // so no case built here can test contrast itself; ContrastRefusalIsLast does that.
    auto upd = [](auto set) {
        ColumnUpdate u;
        set(u);
        u.contrast = 0.9;  // valid, but must not be applied beside a refused field
        return u;
    };
    const IonSource P = IonSource::Plasma, G = IonSource::Gallium;
    // Limits depend on the column and, for ions, on the source: 1000 V is the lowest voltage for
    // gallium but is refused for plasma, which starts at 2000 V. Of two components x is checked
    // first, so an ion stigmator of {4, -5} reports 4 and not -5.
    const RangeCase cases[] = {
        {"electron voltage above", false, P, upd([](auto& u) { u.voltage = 40000; }), "voltage", 40000, 500, 30000},
        {"gallium voltage below", true, G, upd([](auto& u) { u.voltage = 500; }), "voltage", 500, 1000, 30000},
        {"plasma voltage below", true, P, upd([](auto& u) { u.voltage = 1000; }), "voltage", 1000, 2000, 30000},
        {"voltage NaN", false, P, upd([](auto& u) { u.voltage = kNaN; }), "voltage", kNaN, 500, 30000},
        {"electron current", false, P, upd([](auto& u) { u.current = 1e-7; }), "current", 1e-7, 1.6e-12, 51e-9},
        {"gallium current", true, G, upd([](auto& u) { u.current = 1e-13; }), "current", 1e-13, 1e-12, 65e-9},
        {"plasma current", true, P, upd([](auto& u) { u.current = 3e-6; }), "current", 3e-6, 1.5e-12, 2.5e-6},
        {"working distance", false, P, upd([](auto& u) { u.working_distance = 0.0004; }), "working_distance",
         0.0004, 0.0005, 0.05},
        {"working distance inf", true, P, upd([](auto& u) { u.working_distance = kInf; }), "working_distance",
         kInf, 0.0005, 0.05},
        {"field width", false, P, upd([](auto& u) { u.horizontal_field_width = 0.004; }),
         "horizontal_field_width", 0.004, 1e-7, 0.003},
        {"electron stigmator x", false, P, upd([](auto& u) { u.stigmator = std::array{2.0, 0.0}; }), "stigmator",
         2, -1, 1},
        {"ion stigmator y", true, P, upd([](auto& u) { u.stigmator = std::array{0.0, -3.5}; }), "stigmator",
         -3.5, -3, 3},
        {"stigmator x before y", true, P, upd([](auto& u) { u.stigmator = std::array{4.0, -5.0}; }), "stigmator",
         4, -3, 3},
        {"beam shift y", false, P, upd([](auto& u) { u.beam_shift = std::array{0.0, -6e-5}; }), "beam_shift",
         -6e-5, -5e-5, 5e-5},
        {"beam shift NaN", false, P, upd([](auto& u) { u.beam_shift = std::array{kNaN, 0.0}; }), "beam_shift",
         kNaN, -5e-5, 5e-5},
        {"dwell", false, P, upd([](auto& u) { u.dwell_time = 5e-9; }), "dwell_time", 5e-9, 1e-8, 0.001},
        {"lines zero", false, P, upd([](auto& u) { u.line_integration = 0u; }), "line_integration", 0, 1, 255},
        {"lines 256", true, P, upd([](auto& u) { u.line_integration = 256u; }), "line_integration", 256, 1, 255},
        {"resolution height", false, P, upd([](auto& u) { u.resolution = std::array<std::uint32_t, 2>{100, 15}; }),
         "resolution", 15, 16, 8192},
        {"resolution width", false, P,
         upd([](auto& u) { u.resolution = std::array<std::uint32_t, 2>{8193, 8193}; }), "resolution", 8193, 16,
         8192},
        {"brightness", false, P, upd([](auto& u) { u.brightness = 1.5; }), "brightness", 1.5, 0, 1},
        {"brightness NaN", false, P, upd([](auto& u) { u.brightness = kNaN; }), "brightness", kNaN, 0, 1},
        {"scan rotation inf", false, P, upd([](auto& u) { u.scan_rotation = kInf; }), "scan_rotation", kInf,
         -kPi, kPi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The source of a case is used for ion cases only; electron rows carry P just to fill the
        // field.
        Column col = c.ion ? ion_column(c.source) : electron_column();
        const Column before = col;
        Status st = col.update(c.update, t0);
        ASSERT_FALSE(st.ok());
        const SimError& e = st.error();
        EXPECT_TRUE(e.is_out_of_range());
        EXPECT_EQ(e.what(), c.what);
        // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct refusal. NaN
        // is also neither below a minimum nor above a maximum, so a range check made of those two
        // comparisons alone would let it through; these cases guard against that.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(e.value()));
        } else {
            EXPECT_EQ(e.value(), c.value);
        }
        EXPECT_EQ(e.min(), c.min);
        EXPECT_EQ(e.max(), c.max);
        EXPECT_EQ(col.settings, before.settings);
        EXPECT_EQ(col.switching_until, before.switching_until);
    }
}

TEST(ColumnUpdate, ContrastRefusalIsLast) {
    Column col = electron_column();
    ColumnUpdate u;
    u.contrast = -0.1;
    Status st = col.update(u, t0);
    ASSERT_FALSE(st.ok());
    // The complete message: field name, refused value, then the limits, with whole numbers printed
    // without a decimal part.
    EXPECT_EQ(st.error().display(), "contrast = -0.1 超出允许范围 [0, 1]（SI 单位）");
}

TEST(ColumnUpdate, FirstFailingCheckWins) {
    struct Case {
        const char* label;
        bool ion;
        ColumnUpdate update;
        std::string_view what;
    };
    auto mk = [](auto set) {
        ColumnUpdate u;
        set(u);
        return u;
    };
    // Most cases break two checks at once, and the refusal must name the one that comes first.
    // Together they fix the order: the ranges from voltage to contrast, then the species, then the
    // pair of detector and mode. The last three cases break only the pair, completed from the
    // current settings where the update names just one half of it.
    const Case cases[] = {
        {"voltage before current", false, mk([](auto& u) { u.voltage = 1; u.current = 1; }), "voltage"},
        {"current before working distance", false,
         mk([](auto& u) { u.working_distance = 1; u.current = 1; }), "current"},
        {"stigmator before beam shift", false,
         mk([](auto& u) { u.beam_shift = std::array{1.0, 0.0}; u.stigmator = std::array{2.0, 0.0}; }), "stigmator"},
        {"dwell before lines", false, mk([](auto& u) { u.line_integration = 0u; u.dwell_time = 1; }), "dwell_time"},
        {"resolution before brightness", false,
         mk([](auto& u) { u.brightness = 2; u.resolution = std::array<std::uint32_t, 2>{1, 1}; }), "resolution"},
        {"brightness before contrast", false, mk([](auto& u) { u.contrast = 2; u.brightness = 2; }), "brightness"},
        {"ranges before species", false, mk([](auto& u) { u.species = IonSpecies::Xe; u.contrast = 2; }), "contrast"},
        {"species on the electron column before the pair", false,
         mk([](auto& u) { u.species = IonSpecies::Xe; u.detector = Detector::Ice; }), kSpeciesOnElectron},
        {"species not offered before the pair", true,
         mk([](auto& u) { u.species = IonSpecies::Ga; u.detector = Detector::Tld; }), kSpeciesNotOffered},
        {"pair with the current mode", false, mk([](auto& u) { u.detector = Detector::Ice; }), kPairRefused},
        {"pair with the current detector", true, mk([](auto& u) { u.mode = SignalMode::Bse; }), kPairRefused},
        {"pair on the ion column", true, mk([](auto& u) { u.detector = Detector::Tld; u.mode = SignalMode::Se; }),
         kPairRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Column col = c.ion ? ion_column() : electron_column();
        const Column before = col;
        Status st = col.update(c.update, t0);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().what(), c.what);
        // For a range refusal what() is the bare field name and display() adds the value and
        // limits; for the others both give the same text.
        if (!st.error().is_out_of_range()) {
            EXPECT_EQ(st.error().display(), c.what);
        }
        EXPECT_EQ(col.settings, before.settings);
    }
}

TEST(ColumnUpdate, GalliumSourceRefusesPlasmaSpecies) {
    Column col = ion_column(IonSource::Gallium);
    ColumnUpdate u;
    u.species = IonSpecies::Xe;
    Status st = col.update(u, t0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), kSpeciesNotOffered);
    // Ga is the only species this source offers and the one the column already has, so the same
    // update object now passes.
    u.species = IonSpecies::Ga;
    EXPECT_TRUE(col.update(u, t0).ok());
}

TEST(ColumnUpdate, AcceptsValuesBetweenOfferedOnesAndAppliesEveryField) {
    Column col = ion_column();
    ColumnUpdate u;
    u.voltage = 4000;  // not offered, but within [2000, 30000]
    // Several values from here on sit exactly on a limit, and limits are inclusive: 2.5e-6 A, 0.05
    // m, a field width of 1e-7 m, -3 on the stigmator, 5e-5 m of shift either way, 255 lines, and
    // 8192 by 16 pixels.
    u.current = 2.5e-6;
    u.working_distance = 0.05;
    u.horizontal_field_width = 1e-7;
    u.stigmator = std::array{2.0, -3.0};
    u.beam_shift = std::array{5e-5, -5e-5};
    u.scan_rotation = 1.0;
    u.on = false;
    u.blanked = true;
    u.dwell_time = 0.001;
    u.line_integration = 255u;
    u.resolution = std::array<std::uint32_t, 2>{8192, 16};
    u.brightness = 0.0;
    u.contrast = 1.0;
    u.species = IonSpecies::N2;
    u.detector = Detector::Ice;
    u.mode = SignalMode::Si;
    ASSERT_TRUE(col.update(u, t0).ok());
    // Apart from the detector, which was Ice before, each value differs from what ion_column
    // starts with, so a field that update forgot to copy would show up here.
    const ColumnSettings expect{4000, 2.5e-6, 0.05, 1e-7, {2.0, -3.0}, {5e-5, -5e-5}, 1.0, false, true, 0.001,
                                255, {8192, 16}, 0.0, 1.0, IonSpecies::N2, Detector::Ice, SignalMode::Si};
    EXPECT_EQ(col.settings, expect);
}

TEST(ColumnUpdate, EmptyUpdateChangesNothing) {
    Column col = ion_column();
    const Column before = col;
    ASSERT_TRUE(col.update(ColumnUpdate{}, t0).ok());
    EXPECT_EQ(col.settings, before.settings);
    EXPECT_FALSE(col.switching_until.has_value());
}

TEST(ColumnUpdate, OfferedPlasmaVoltageIsAccepted) {
    Column col = ion_column();
    ColumnUpdate u;
    u.voltage = 12000;
    ASSERT_TRUE(col.update(u, t0).ok());
    EXPECT_EQ(col.settings.voltage, 12000);
}

TEST(ColumnUpdate, ElectronStigmatorTwoIsRefusedButIonTakesIt) {
    ColumnUpdate u;
    // Inside the ion column's limit of 3 but past the electron column's limit of 1.
    u.stigmator = std::array{2.0, 0.0};
    Column e = electron_column();
    EXPECT_FALSE(e.update(u, t0).ok());
    Column i = ion_column();
    ASSERT_TRUE(i.update(u, t0).ok());
    EXPECT_EQ(i.settings.stigmator, (std::array{2.0, 0.0}));
}

TEST(ColumnUpdate, ScanRotationIsWrapped) {
    const struct {
        double given, stored;
    } cases[] = {
        {3 * kPi / 2, -kPi / 2}, {kPi, kPi}, {-kPi, kPi}, {0, 0}, {-3 * kPi / 2, kPi / 2}, {5 * kPi, kPi},
    };
    // Finite angles are not refused for lying outside the range but brought back by whole turns:
    // 3π/2 - 2π = -π/2, and 5π - 4π = π. Only the infinite angle in the range cases above is
    // refused, with -π and π as its limits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        Column col = electron_column();
        ColumnUpdate u;
        u.scan_rotation = c.given;
        ASSERT_TRUE(col.update(u, t0).ok());
        EXPECT_NEAR(col.settings.scan_rotation, c.stored, 1e-12);
        // The stored range is open at -π and closed at π, so half a turn has a single stored form
        // and -π comes back as π.
        EXPECT_GT(col.settings.scan_rotation, -kPi);
        EXPECT_LE(col.settings.scan_rotation, kPi);
    }
}

TEST(ColumnUpdate, DetectorPairIsCompletedFromTheCurrentValue) {
    Column col = electron_column();  // etd, se
    ColumnUpdate u;
    u.mode = SignalMode::Bse;
    ASSERT_TRUE(col.update(u, t0).ok());
    EXPECT_EQ(col.settings.detector, Detector::Etd);
    EXPECT_EQ(col.settings.mode, SignalMode::Bse);
    // Clears the mode, so the next update names the detector alone. Bse must then come from the
    // settings the first update left, which gives tld with bse.
    u = {};
    u.detector = Detector::Tld;
    ASSERT_TRUE(col.update(u, t0).ok());
    EXPECT_EQ(col.settings.detector, Detector::Tld);
    EXPECT_EQ(col.settings.mode, SignalMode::Bse);
}

// ---- species switch-over -------------------------------------------------------------

TEST(ColumnSwitching, SpeciesChangeStartsTwentySecondSwitchOver) {
    Column col = ion_column();
    ColumnUpdate same;
    same.species = IonSpecies::Xe;
    ASSERT_TRUE(col.update(same, t0).ok());
    EXPECT_FALSE(col.switching_until.has_value());

    ColumnUpdate ar;
    ar.species = IonSpecies::Ar;
    ASSERT_TRUE(col.update(ar, t0).ok());
    ASSERT_TRUE(col.switching_until.has_value());
    EXPECT_EQ(*col.switching_until, t0 + std::chrono::seconds(20));
    EXPECT_TRUE(col.switching(t0));
    EXPECT_TRUE(col.switching(t0 + std::chrono::milliseconds(19999)));
    // The end is exclusive: 19.999 s after the change still counts as switching, 20 s does not.
    EXPECT_FALSE(col.switching(t0 + std::chrono::seconds(20)));

    // A second change 5 s later moves the end.
    const Instant t5 = t0 + std::chrono::seconds(5);
    ColumnUpdate o2;
    o2.species = IonSpecies::O2;
    ASSERT_TRUE(col.update(o2, t5).ok());
    // The new end is counted from the second change and not added to the time left: 5 + 20 = 25 s.
    // At 22 s the first switch-over would have been over, yet the column is still switching.
    EXPECT_EQ(*col.switching_until, t5 + std::chrono::seconds(20));
    EXPECT_TRUE(col.switching(t0 + std::chrono::seconds(22)));

    // Re-selecting the species in use leaves the running switch-over alone.
    ASSERT_TRUE(col.update(o2, t0 + std::chrono::seconds(10)).ok());
    EXPECT_EQ(*col.switching_until, t5 + std::chrono::seconds(20));
}

TEST(ColumnSwitching, RefusedSpeciesChangeStartsNothing) {
    Column col = ion_column();
    ColumnUpdate u;
    u.species = IonSpecies::Ar;
    // Ar alone would be accepted and would start a switch-over. The pair is checked after the
    // species, so this shows that nothing is stored until the last check has passed.
    u.mode = SignalMode::Bse;  // not offered on the ion column
    EXPECT_FALSE(col.update(u, t0).ok());
    EXPECT_FALSE(col.switching_until.has_value());
    EXPECT_EQ(col.settings.species, IonSpecies::Xe);
}

// ---- source change -------------------------------------------------------------------

TEST(ColumnSource, PlasmaToGalliumSnapsInLogSpace) {
    Column col = ion_column();
    col.settings.voltage = 12000;
    col.settings.current = 2.5e-6;
    // Set by hand so that the final check means something: without it the column would have no
    // switch-over for set_source to clear.
    col.switching_until = t0;
    col.set_source(IonSource::Gallium);
    EXPECT_EQ(col.source, IonSource::Gallium);
    // Gallium does not offer 12000 V, and 16000 V is the offered value nearest in logarithm. The
    // current of 2.5e-6 A lies far above the gallium range, so it comes down to the top of it, 65
    // nA.
    EXPECT_EQ(col.settings.voltage, 16000);
    EXPECT_EQ(col.settings.current, 65e-9);
    EXPECT_EQ(col.settings.species, IonSpecies::Ga);
    EXPECT_FALSE(col.switching_until.has_value());
}

TEST(ColumnSource, SpeciesKeptWhenOfferedElseFirstOffered) {
    Column col = ion_column();
    col.settings.species = IonSpecies::N2;
    col.set_source(IonSource::Plasma);
    EXPECT_EQ(col.settings.species, IonSpecies::N2);
    // Setting the source the column already has still fits the settings to it, so a missing
    // species is filled with the first one offered.
    col.settings.species = std::nullopt;
    col.set_source(IonSource::Plasma);
    EXPECT_EQ(col.settings.species, IonSpecies::Xe);
    col.set_source(IonSource::Gallium);
    EXPECT_EQ(col.settings.species, IonSpecies::Ga);
    col.set_source(IonSource::Plasma);
    EXPECT_EQ(col.settings.species, IonSpecies::Xe);
}

TEST(ColumnSource, GeometricMeanTiesGoToTheSmallerValue) {
    // Each value sits exactly halfway in logarithm between two neighbouring offered values.
    const struct {
        IonSource source;
        double voltage, current;
        double want_voltage, want_current;
    } cases[] = {
        {IonSource::Gallium, 1414.213562373095, 3.1622776601683794e-12, 1000, 1e-12},
        {IonSource::Plasma, 9797.958971132712, 5.4772255750516613e-11, 8000, 3e-11},
        {IonSource::Gallium, 1500, 3.3e-12, 2000, 10e-12},  // just above the means
    };
    // The ties are sqrt(1000 * 2000) = 1414.2 V and sqrt(1 * 10) = 3.162 pA for gallium, and
    // sqrt(8000 * 12000) = 9798 V and sqrt(30 * 100) = 54.77 pA for plasma. In the last row 3.3 pA
    // goes up to 10 pA although 1 pA is nearer by plain difference, which tells logarithmic
    // snapping from linear.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voltage);
        Column col = ion_column();
        col.settings.voltage = c.voltage;
        col.settings.current = c.current;
        col.set_source(c.source);
        EXPECT_EQ(col.settings.voltage, c.want_voltage);
        EXPECT_EQ(col.settings.current, c.want_current);
    }
}

TEST(ColumnSource, ElectronColumnOnlyStoresTheSource) {
    Column col = electron_column();
    // On no preset list, so any snapping on the electron column would change it.
    col.settings.voltage = 4321;
    const ColumnSettings before = col.settings;
    col.set_source(IonSource::Gallium);
    EXPECT_EQ(col.source, IonSource::Gallium);
    EXPECT_EQ(col.settings, before);
}

// ---- presets -------------------------------------------------------------------------

TEST(ColumnPresets, ListsPerColumnAndSource) {
    // Gallium is passed here on purpose: the electron column has no species to choose from,
    // whatever the source.
    const auto e = column::presets(Beam::Electron, IonSource::Gallium);
    EXPECT_EQ(e.voltages.size(), 9u);
    EXPECT_EQ(e.voltages.front(), 500);
    EXPECT_EQ(e.currents.size(), 16u);
    EXPECT_EQ(e.currents.back(), 51e-9);
    EXPECT_TRUE(e.species.empty());
    const auto g = column::presets(Beam::Ion, IonSource::Gallium);
    EXPECT_EQ(g.voltages.size(), 6u);
    EXPECT_EQ(g.currents.size(), 11u);
    EXPECT_EQ(g.species, std::vector<IonSpecies>{IonSpecies::Ga});
    const auto p = column::presets(Beam::Ion, IonSource::Plasma);
    EXPECT_EQ(p.voltages, (std::vector<double>{2000, 5000, 8000, 12000, 16000, 30000}));
    EXPECT_EQ(p.currents.size(), 12u);
    EXPECT_EQ(p.currents.back(), 2.5e-6);
    // The order matters beyond display, because set_source falls back to the first species when
    // the current one is not offered.
    EXPECT_EQ(p.species, (std::vector<IonSpecies>{IonSpecies::Xe, IonSpecies::Ar, IonSpecies::O2, IonSpecies::N2}));
    // Sorted lists are what make front() and back() above the smallest and largest values. The
    // largest currents match the upper limits of a checked update, 51 nA for electrons and 2.5 µA
    // for plasma.
    for (const auto* pr : {&e, &g, &p}) {
        EXPECT_TRUE(std::is_sorted(pr->voltages.begin(), pr->voltages.end()));
        EXPECT_TRUE(std::is_sorted(pr->currents.begin(), pr->currents.end()));
        EXPECT_EQ(pr->resolutions.size(), 4u);
        EXPECT_EQ(pr->dwell_times.size(), 9u);
    }
}

TEST(ColumnPresets, Json) {
    const auto e = column::presets(Beam::Electron, IonSource::Plasma);
    // Compared as text, so key order and number format count too: voltages keep a decimal part
    // (500.0), exponents have at least two digits (1.6e-09), and resolutions are plain integers.
    EXPECT_EQ(json::dump_compact(json::to_json(e)),
              R"({"voltages":[500.0,1000.0,2000.0,3000.0,5000.0,10000.0,15000.0,20000.0,30000.0],)"
              R"("currents":[1.6e-12,3.1e-12,6.3e-12,1.3e-11,2.5e-11,5e-11,1e-10,2e-10,4e-10,8e-10,)"
              R"(1.6e-09,3.2e-09,6.4e-09,1.3e-08,2.6e-08,5.1e-08],)"
              R"("resolutions":[[768,512],[1536,1024],[3072,2048],[6144,4096]],)"
              R"("dwell_times":[2.5e-08,5e-08,1e-07,3e-07,5e-07,1e-06,3e-06,1e-05,3e-05],)"
              R"("species":[],"detectors":[["etd","se"],["etd","bse"],["tld","se"],["tld","bse"]]})");
    const auto i = json::to_json(column::presets(Beam::Ion, IonSource::Plasma));
    EXPECT_EQ(json::dump_compact(i["species"]), R"(["xe","ar","o2","n2"])");
    // The pairs agree with the refusals tested above: the ion column has neither tld nor bse, and
    // the electron column has no ice.
    EXPECT_EQ(json::dump_compact(i["detectors"]), R"([["etd","se"],["ice","se"],["ice","si"]])");
}

// ---- optics --------------------------------------------------------------------------

TEST(ColumnOptics, ElectronAtStartingSettings) {
    ColumnSettings s = electron_column().settings;
    // The electron column's optimum, where the astigmatism must come out as exactly 0 and not
    // merely small.
    s.stigmator = {0.0057, -0.0031};
    const Optics o = column::optics(Beam::Electron, s);
    EXPECT_DOUBLE_EQ(o.probe_diameter, std::hypot(1.12e-9, 1.53e-5 * std::pow(5e-11, 0.375)));
    // A hand check of the formula above: at 50 pA the current term is about 2.1 nm, and with the
    // fixed 1.12 nm it gives hypot(1.12, 2.1) = 2.38 nm.
    EXPECT_NEAR(o.probe_diameter, 2.4e-9, 0.05e-9);
    EXPECT_DOUBLE_EQ(o.convergence, 0.003);
    EXPECT_DOUBLE_EQ(o.yield_factor, 1.0);
    EXPECT_EQ(o.astigmatism, 0.0);
    EXPECT_EQ(o.image_offset, (std::array{0.0, 0.0}));
}

TEST(ColumnOptics, ElectronAstigmatismAndCounts) {
    ColumnSettings s = electron_column().settings;
    s.stigmator = {0.0057, 0.9969};  // one unit above the optimum in y
    s.scan_rotation = 0.25;
    s.beam_shift = {1e-6, -2e-6};
    s.line_integration = 2;
    s.current = 1.602176634e-10;  // 1e9 electrons per second
    s.dwell_time = 1e-6;
    const Optics o = column::optics(Beam::Electron, s);
    EXPECT_NEAR(o.astigmatism, 0.002, 1e-15);
    // The distance from the optimum is (0, 1), a direction of π/2. The astigmatism angle is half
    // of that, π/4, less the scan rotation of 0.25.
    EXPECT_NEAR(o.astigmatism_angle, kPi / 4 - 0.25, 1e-12);
    // 1e9 electrons per second for 1 µs is 1000 per line pass; two passes and the factor 0.3 give
    // 600 counts.
    EXPECT_NEAR(o.counts_per_pixel, 2 * 1000 * 0.3, 1e-9);
    // The electron image offset is the beam shift itself, not turned by the scan rotation of 0.25
    // set above.
    EXPECT_EQ(o.image_offset, (std::array{1e-6, -2e-6}));
}

TEST(ColumnOptics, ConvergenceIsClamped) {
    const struct {
        bool ion;
        double current, want;
    } cases[] = {
        {false, 1e-14, 0.001}, {false, 1e-5, 0.02}, {true, 1e-20, 2e-4}, {true, 1e-2, 0.005},
        {true, 1e-10, 6e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        ColumnSettings s = (c.ion ? ion_column() : electron_column()).settings;
        // Written straight into the settings, since a checked update would refuse the extreme
        // currents. The first four cases land on the limits, 0.001 to 0.02 for electrons and 2e-4
        // to 0.005 for ions; the last lies between them and comes through unclamped.
        s.current = c.current;
        EXPECT_DOUBLE_EQ(column::optics(c.ion ? Beam::Ion : Beam::Electron, s).convergence, c.want);
    }
}

TEST(ColumnOptics, IonProbePerSpecies) {
    const struct {
        std::optional<IonSpecies> species;
        double current, probe, yield;
    } cases[] = {
        {IonSpecies::Ga, 1e-12, 5e-9, 0.95},
        {IonSpecies::Xe, 1.5e-12, 1.5e-8, 1.0},
        {IonSpecies::Ar, 1.5e-12, 1.8e-8, 0.85},
        {IonSpecies::O2, 1.5e-12, 1.95e-8, 0.7},
        {IonSpecies::N2, 1.5e-12, 1.95e-8, 0.7},
        {std::nullopt, 1.5e-12, 1.5e-8, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        ColumnSettings s = ion_column().settings;  // 30 kV
        // With no species set the optics are those of Xe, the same probe and yield as in the
        // second case.
        s.species = c.species;
        s.current = c.current;
        const Optics o = column::optics(Beam::Ion, s);
        EXPECT_NEAR(o.probe_diameter, c.probe, 1e-20);
        EXPECT_DOUBLE_EQ(o.yield_factor, c.yield);
    }
    ColumnSettings s = ion_column().settings;
    s.species = IonSpecies::Ga;
    // Probe and yield are scaled from 30 kV. At half that voltage the probe grows by 2^0.7, from 5
    // nm to about 8.1 nm, and the yield falls by 0.5^0.3, from 0.95 to about 0.77.
    s.voltage = 15000;
    s.current = 1e-12;
    EXPECT_DOUBLE_EQ(column::optics(Beam::Ion, s).probe_diameter, 5e-9 * std::pow(2.0, 0.7));
    EXPECT_DOUBLE_EQ(column::optics(Beam::Ion, s).yield_factor, std::pow(0.5, 0.3) * 0.95);
}

TEST(ColumnOptics, IonImageOffsetTurnsWithScanRotation) {
    ColumnSettings s = ion_column().settings;
    s.beam_shift = {1e-6, 2e-6};
    s.scan_rotation = 0;
    auto o = column::optics(Beam::Ion, s);
    // The ion image has a fixed offset of (6.5, -4) µm on top of the beam shift: 1 + 6.5 = 7.5 and
    // 2 - 4 = -2.
    EXPECT_NEAR(o.image_offset[0], 7.5e-6, 1e-18);
    EXPECT_NEAR(o.image_offset[1], -2e-6, 1e-18);
    s.scan_rotation = kPi / 2;
    o = column::optics(Beam::Ion, s);
    // Only the fixed offset turns with the scan. A quarter turn takes (6.5, -4) to (-4, -6.5), and
    // the shift (1, 2) is then added unturned, which gives (-3, -4.5) µm.
    EXPECT_NEAR(o.image_offset[0], 1e-6 - 4e-6, 1e-18);
    EXPECT_NEAR(o.image_offset[1], 2e-6 - 6.5e-6, 1e-18);
    // The ion column has an optimum of its own, different from the electron column's.
    s.stigmator = {0.21, -0.14};
    EXPECT_EQ(column::optics(Beam::Ion, s).astigmatism, 0.0);
    s.stigmator = {1.21, -0.14};
    EXPECT_NEAR(column::optics(Beam::Ion, s).astigmatism, 6e-5, 1e-18);
    // One unit above the optimum in x has direction 0, so what is left is minus the scan rotation,
    // still π/2 from the step above.
    EXPECT_NEAR(column::optics(Beam::Ion, s).astigmatism_angle, -kPi / 2, 1e-12);
}

// ---- JSON ----------------------------------------------------------------------------

TEST(ColumnJson, UpdateWritesEveryKeyInOrderWithNulls) {
    ColumnUpdate u;
    u.working_distance = 0.004;
    u.stigmator = std::array{0.5, -0.25};
    u.on = true;
    u.resolution = std::array<std::uint32_t, 2>{768, 512};
    u.species = IonSpecies::O2;
    u.mode = SignalMode::Bse;
    // Fields that are not set are written as null and not left out, so the object has the same
    // keys in the same order for any update.
    EXPECT_EQ(json::dump_compact(json::to_json(u)),
              R"({"voltage":null,"current":null,"working_distance":0.004,"horizontal_field_width":null,)"
              R"("stigmator":[0.5,-0.25],"beam_shift":null,"scan_rotation":null,"on":true,"blanked":null,)"
              R"("dwell_time":null,"line_integration":null,"resolution":[768,512],"brightness":null,)"
              R"("contrast":null,"species":"o2","detector":null,"mode":"bse"})");
    // Reading the nulls back must leave those fields unset, or the comparison with the update that
    // was written would fail.
    auto back = json::from_json<ColumnUpdate>(json::to_json(u));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, u);
}

TEST(ColumnJson, UpdateReadsSubsetsAndArrays) {
    // An unknown key is passed over, and a null counts as a field that was not given, so only the
    // field width is set.
    auto r = json::from_text<ColumnUpdate>(R"({"horizontal_field_width":1e-5,"zoom":3,"blanked":null})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    ColumnUpdate want;
    want.horizontal_field_width = 1e-5;
    EXPECT_EQ(*r, want);

    // The array form is positional, with the 17 fields in the order the object form writes its
    // keys: the shift is the sixth element and the line count the eleventh. A null still holds the
    // place of an unset field.
    auto a = json::from_text<ColumnUpdate>(
        R"([5000,null,null,null,null,[1e-6,0],null,false,null,null,4,[1536,1024],null,null,"ga","ice","si"])");
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(a->voltage, 5000);
    EXPECT_EQ(a->beam_shift, (std::array{1e-6, 0.0}));
    EXPECT_EQ(a->on, false);
    EXPECT_EQ(a->line_integration, 4u);
    EXPECT_EQ(a->species, IonSpecies::Ga);
    EXPECT_EQ(a->detector, Detector::Ice);
    EXPECT_EQ(a->mode, SignalMode::Si);
}

TEST(ColumnJson, UpdateRefusals) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"voltage":1,"voltage":2})", "duplicate field `voltage`"},
        {R"([1,2,3])", "invalid length 3, expected an array of 17 elements"},
        {R"({"species":"he"})", "unknown variant `he`, expected one of `xe`, `ar`, `o2`, `n2`, `ga`"},
        {R"({"detector":"ETD"})", "unknown variant `ETD`, expected one of `etd`, `tld`, `ice`"},
        {R"({"mode":"sei"})", "unknown variant `sei`, expected one of `se`, `bse`, `si`"},
        {R"({"line_integration":-1})", "invalid value: integer `-1`, expected an unsigned integer"},
        {R"({"line_integration":1.5})", "invalid type: floating point `1.5`, expected an unsigned integer"},
        {R"({"resolution":[768]})", "invalid length 1, expected an array of 2 elements"},
        {R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"voltage":"5000"})", "invalid type: string \"5000\", expected a number"},
        {R"("voltage")", "invalid type: string \"voltage\", expected a map"},
    };
    // These refusals concern the form of the input only. Whether a value suits a column is not
    // decided here, since the reader is given no column; Column::update does that later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::from_text<ColumnUpdate>(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(ColumnJson, Beam) {
    const struct {
        const char* text;
        // Left empty for input that must be refused, in which case the error text below is
        // compared instead.
        std::optional<Beam> beam;
        const char* error;
    } cases[] = {
        {R"("electron")", Beam::Electron, ""},
        {R"("ion")", Beam::Ion, ""},
        {R"({"ion":null})", Beam::Ion, ""},
        {R"({"electron":null})", Beam::Electron, ""},
        {R"("Ion")", std::nullopt, "unknown variant `Ion`, expected one of `electron`, `ion`"},
        {R"({"sem":null})", std::nullopt, "unknown variant `sem`, expected one of `electron`, `ion`"},
        {R"({"ion":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"({"ion":null,"electron":null})", std::nullopt, "invalid value: map, expected a map with a single key"},
        {R"(1)", std::nullopt, "invalid type: integer `1`, expected a variant name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A beam is read either as its bare name or as a map with that name as its one key and
        // null as the value. Names are case-sensitive, so "Ion" is refused.
        auto r = json::from_text<Beam>(c.text);
        if (c.beam) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.beam);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // Both accepted forms read to the same value, but writing gives the bare name.
    EXPECT_EQ(json::dump_compact(json::to_json(Beam::Ion)), R"("ion")");
    EXPECT_EQ(json::dump_compact(json::to_json(Beam::Electron)), R"("electron")");
}

}  // namespace
}  // namespace quorin
