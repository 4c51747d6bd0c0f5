/*
 * Checks how a material and ion species are matched to an application file, what the list of files
 * holds for one species, and how an entry or a file name is written to and read from JSON. The
 * tests share no state: each calls application::for_material, list or info directly, or parses a
 * literal text. The listing test fixes each entry's position to its AppFile value, and the species
 * comparison relies on that when it picks entries by index.
 */
#include "core/application.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorin {
namespace {

struct ForMaterialCase {
    Material material;
    IonSpecies species;
    AppFile expected;
};

// Nearness is a ratio, not a difference: 1.6 against gold's 2.0 is a factor of 1.25, against
// platinum's 0.4 a factor of 4. A tie goes to the lower entry, so reordering the files can change
// these answers.
TEST(Application, ForMaterialPicksNearestRateInLogRatio) {
    const ForMaterialCase cases[] = {
        {Material::Silicon, IonSpecies::Xe, AppFile::Si},
        {Material::Gold, IonSpecies::Ga, AppFile::Au},
        // 1.6 is nearer to gold's 2.0 than to platinum's 0.4 in log ratio.
        {Material::PlatinumGis, IonSpecies::Xe, AppFile::Au},
        // Equal rates keep the earlier file.
        {Material::Aluminium, IonSpecies::O2, AppFile::Si},
        {Material::Oxide, IonSpecies::N2, AppFile::C},
        {Material::PlatinumSputter, IonSpecies::N2, AppFile::Al},
        // A material that does not mill keeps the first file.
        {Material::Void, IonSpecies::Xe, AppFile::Si},
        {Material::Void, IonSpecies::Ga, AppFile::Si},
        {Material::Tungsten, IonSpecies::Ar, AppFile::W},
        {Material::Ice, IonSpecies::Ar, AppFile::Ice},
    };
    for (const auto& c : cases)
        EXPECT_EQ(application::for_material(c.material, c.species), c.expected)
            << json::name_of(c.material) << " " << json::name_of(c.species);
}

TEST(Application, BiologicalMaterialsSuggestIceForEverySpecies) {
    // The cast needs the species values to run from 0 to kSpeciesCount - 1 without gaps.
    for (Material m : {Material::Cytoplasm, Material::Nucleus, Material::Lipid})
        for (std::size_t s = 0; s < kSpeciesCount; ++s)
            EXPECT_EQ(application::for_material(m, static_cast<IonSpecies>(s)), AppFile::Ice);
}

TEST(Application, ListingForGallium) {
    auto l = application::list(IonSpecies::Ga);
    ASSERT_EQ(l.size(), 14u);
    for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(l[i].id, static_cast<AppFile>(i));
        // The index splits the list in three: 0 to 8 have neither gas nor current density, 9 has a
        // gas only, and 10 to 13 have both.
        EXPECT_EQ(l[i].gas.has_value(), i >= 9) << i;
        EXPECT_EQ(l[i].current_density.has_value(), i >= 10) << i;
    }
    EXPECT_NEAR(l[0].volume_per_dose, 0.27, 1e-12);
    // Three times the 0.27 of entry 0.
    EXPECT_NEAR(l[9].volume_per_dose, 0.81, 1e-12);
    EXPECT_EQ(l[9].gas, Gas::EnhEtch);
    EXPECT_NEAR(l[10].volume_per_dose, 0.25, 1e-12);
    EXPECT_NEAR(l[11].volume_per_dose, 0.15, 1e-12);
    EXPECT_NEAR(l[12].volume_per_dose, 0.1, 1e-12);
    EXPECT_NEAR(l[13].volume_per_dose, 0.1, 1e-12);
    EXPECT_EQ(l[0].dwell_time, 1e-6);
    EXPECT_EQ(l[0].overlap, 0.5);
    EXPECT_EQ(l[13].dwell_time, 2e-7);
    EXPECT_EQ(l[13].overlap, -0.5);
}

TEST(Application, DepositionRatesDoNotDependOnSpecies) {
    auto xe = application::list(IonSpecies::Xe);
    auto ar = application::list(IonSpecies::Ar);
    for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(xe[i].volume_per_dose, ar[i].volume_per_dose);
    // Guards the loop above, which would also pass if list ignored the species altogether.
    EXPECT_NE(xe[0].volume_per_dose, ar[0].volume_per_dose);
}

TEST(Application, InfoJsonKeysInOrder) {
    auto j = json::to_json(application::info(AppFile::Ice, IonSpecies::Xe));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Vector equality makes the order count; a JSON object that sorted its keys would put
    // current_density first and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "gas", "volume_per_dose", "dwell_time", "overlap",
                                              "current_density"}));
    EXPECT_EQ(j["id"], "ice");
    EXPECT_EQ(j["name"], "Ice\xEF\xBC\x88\xE5\x86\xB7\xE5\x86\xBB\xEF\xBC\x89");  // Ice（冷冻）
    // Absent values are written as null rather than left out, so the key list stays the same for a
    // file without gas.
    EXPECT_TRUE(j["gas"].is_null());
    EXPECT_TRUE(j["current_density"].is_null());

    auto d = json::to_json(application::info(AppFile::CDep, IonSpecies::Xe));
    EXPECT_EQ(d["gas"], "c_dep");
    EXPECT_EQ(d["current_density"], json::Json::array({2.0, 10.0}));
}

TEST(Application, ReadsNamesAndUnitObjects) {
    auto a = json::from_text<AppFile>(R"("si_enh_etch")");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, AppFile::SiEnhEtch);
    // The second accepted form is an object with exactly one known name as its key and null as its
    // value. The texts below break one rule each: letter case, a value other than null, a second
    // key, an unknown name, and a bare number.
    auto b = json::from_text<AppFile>(R"({"w_dep": null})");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, AppFile::WDep);
    for (const char* bad : {R"("Si")", R"({"si": 1})", R"({"si": null, "c": null})", R"({"xx": null})", "3"})
        EXPECT_FALSE(json::from_text<AppFile>(bad).ok()) << bad;
}

}  // namespace
}  // namespace quorin
