/*
 * Pins which beam, detector and signal mode combinations are accepted, how strongly a material
 * shows up in each mode, and how detectors and modes are spelled in JSON. The pairing test asks
 * about single combinations and then checks the list offered per beam, so the two answers have to
 * agree. The signal tests index the table for a beam and mode by the material's enum value, which
 * ties the table's order to the enum's.
 */
#include "core/detector.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

namespace quorin {
namespace {

TEST(Detector, PairsOfferedPerColumn) {
    const struct {
        Beam beam;
        Detector detector;
        SignalMode mode;
        // Seven rows are true, four for the electron beam and three for the ion beam, the same
        // numbers the size checks after the loop expect.
        bool offered;
    } cases[] = {
        {Beam::Electron, Detector::Etd, SignalMode::Se, true},   {Beam::Ion, Detector::Etd, SignalMode::Se, true},
        {Beam::Electron, Detector::Etd, SignalMode::Bse, true},  {Beam::Electron, Detector::Tld, SignalMode::Se, true},
        {Beam::Electron, Detector::Tld, SignalMode::Bse, true},  {Beam::Ion, Detector::Ice, SignalMode::Se, true},
        {Beam::Ion, Detector::Ice, SignalMode::Si, true},    {Beam::Ion, Detector::Etd, SignalMode::Si, false},
        {Beam::Ion, Detector::Tld, SignalMode::Se, false},   {Beam::Ion, Detector::Etd, SignalMode::Bse, false},
        {Beam::Ion, Detector::Ice, SignalMode::Bse, false},  {Beam::Electron, Detector::Ice, SignalMode::Se, false},
        {Beam::Electron, Detector::Tld, SignalMode::Si, false},  {Beam::Electron, Detector::Etd, SignalMode::Si, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << json::name_of(c.beam) << " " << json::name_of(c.detector) << " " << json::name_of(c.mode));
        Status st = detector::check_detector(c.beam, c.detector, c.mode);
        EXPECT_EQ(st.ok(), c.offered);
        if (!st.ok()) {
            // A refusal has one kind and one text, whichever of the three values does not fit.
            EXPECT_EQ(st.error().kind(), SimError::Kind::Refused);
            EXPECT_EQ(st.error().display(), kPairRefused);
        }
    }
    EXPECT_EQ(detector::offered(Beam::Electron).size(), 4u);
    EXPECT_EQ(detector::offered(Beam::Ion).size(), 3u);
    // Also fixes the order of the list: the ice detector with si comes last for the ion beam.
    EXPECT_EQ(detector::offered(Beam::Ion)[2], (DetectorPair{Detector::Ice, SignalMode::Si}));
}

TEST(Detector, VoidGivesNoSignalAnywhere) {
    for (Beam beam : {Beam::Electron, Beam::Ion})
        for (SignalMode m : {SignalMode::Se, SignalMode::Bse, SignalMode::Si})
            EXPECT_EQ(detector::material_signals(beam, m)[static_cast<std::size_t>(Material::Void)],
                      (MaterialSignal{0, 0}));
}

TEST(Detector, MaterialSignals) {
    const struct {
        Beam beam;
        SignalMode mode;
        Material material;
        // The two parts are topographic and flat. In the bse and si rows the total splits 30 to
        // 70, and in the se rows flat is zero. Gold in bse is silicon's pair scaled by 0.5 / 0.17.
        MaterialSignal want;
    } cases[] = {
        {Beam::Electron, SignalMode::Bse, Material::Silicon, {0.3, 0.7}},
        {Beam::Electron, SignalMode::Bse, Material::Gold, {0.3 * 0.5 / 0.17, 0.7 * 0.5 / 0.17}},
        {Beam::Electron, SignalMode::Bse, Material::Tungsten, {0.3 * 0.48 / 0.17, 0.7 * 0.48 / 0.17}},
        {Beam::Ion, SignalMode::Si, Material::Oxide, {0.9, 2.1}},
        {Beam::Ion, SignalMode::Se, Material::Oxide, {0.6, 0}},
        {Beam::Ion, SignalMode::Se, Material::PtPrecursor, {1.8, 0}},
        {Beam::Ion, SignalMode::Si, Material::Aluminium, {0.6, 1.4}},
        {Beam::Electron, SignalMode::Se, Material::PtPrecursor, {2.6, 0}},
        {Beam::Electron, SignalMode::Se, Material::Ice, {0.75, 0}},
        {Beam::Electron, SignalMode::Se, Material::Lipid, {1.4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::name_of(c.material));
        const auto s = detector::material_signals(c.beam, c.mode)[static_cast<std::size_t>(c.material)];
        EXPECT_NEAR(s.topographic, c.want.topographic, 1e-12);
        EXPECT_NEAR(s.flat, c.want.flat, 1e-12);
    }
    // Written as plain figures and a bare index, to hold entry 2 in place: 0.15 / 0.17 = 0.8824
    // and 0.35 / 0.17 = 2.0588, the gold row above.
    EXPECT_NEAR(detector::material_signals(Beam::Electron, SignalMode::Bse)[2].topographic, 0.8824, 1e-4);
    EXPECT_NEAR(detector::material_signals(Beam::Electron, SignalMode::Bse)[2].flat, 2.0588, 1e-4);
}

TEST(Detector, ElectronSeIsBrightestForThePrecursor) {
    const auto s = detector::material_signals(Beam::Electron, SignalMode::Se);
    // Stops one short of the end because the precursor must be the last material. If another
    // material were added after it, the loop would compare the precursor with itself and the
    // strict less-than would fail.
    for (std::size_t i = 0; i + 1 < kMaterialCount; ++i) {
        EXPECT_LT(s[i].topographic, s[static_cast<std::size_t>(Material::PtPrecursor)].topographic);
        EXPECT_EQ(s[i].flat, 0.0);
    }
}

TEST(Detector, OtherModesFallBackToTheirColumnTable) {
    // The ion column treats every mode but si like se; the electron column every mode but se like bse.
    EXPECT_EQ(detector::material_signals(Beam::Ion, SignalMode::Bse), detector::material_signals(Beam::Ion, SignalMode::Se));
    EXPECT_EQ(detector::material_signals(Beam::Electron, SignalMode::Si), detector::material_signals(Beam::Electron, SignalMode::Bse));
}

TEST(Detector, Json) {
    EXPECT_EQ(json::dump_compact(json::to_json(Detector::Ice)), R"("ice")");
    EXPECT_EQ(json::dump_compact(json::to_json(SignalMode::Bse)), R"("bse")");
    auto d = json::from_text<Detector>(R"("tld")");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, Detector::Tld);
    // Names are case sensitive: `se` is a valid mode but `SE` is not, and the error lists the
    // accepted spellings in order.
    auto bad = json::from_text<SignalMode>(R"("SE")");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "unknown variant `SE`, expected one of `se`, `bse`, `si`");
}

}  // namespace
}  // namespace quorin
