/*
 * Checks the table of milling rates per material and ion species, the names used in JSON and for
 * display, and the JSON form of a material layer. Materials and species are also walked by index,
 * which relies on their enumerations running from 0 without gaps.
 */
#include "core/materials.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorin {
namespace {

TEST(Materials, MillingRateTableCases) {
    struct Case {
        Material m;
        IonSpecies s;
        double rate;  // m^3/C
    } cases[] = {
        {Material::Silicon, IonSpecies::Xe, 0.35e-9},   {Material::Carbon, IonSpecies::O2, 6e-10},
        {Material::Gold, IonSpecies::Ga, 1.5e-9},       {Material::Ice, IonSpecies::N2, 11.7e-9},
        {Material::Lipid, IonSpecies::Ar, 5.2e-9},      {Material::PtPrecursor, IonSpecies::Xe, 3.2e-9},
        {Material::Tungsten, IonSpecies::N2, 0.06e-9},  {Material::Aluminium, IonSpecies::O2, 0.15e-9},
        {Material::PlatinumGis, IonSpecies::Ga, 0.9e-9}, {Material::Oxide, IonSpecies::N2, 0.1e-9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(json::name_of(c.m)) + "/" + std::string(json::name_of(c.s)));
        // Against the smallest rate listed, 6e-11, this tolerance only leaves room for rounding in
        // the last digits.
        EXPECT_NEAR(materials::milling_rate(c.m, c.s), c.rate, 1e-24);
    }
}

TEST(Materials, VoidNeverMillsAndEverythingElseDoes) {
    // Goes through all pairs, so a material added without a rate for some species fails here.
    for (std::size_t m = 0; m < kMaterialCount; ++m) {
        for (std::size_t s = 0; s < kSpeciesCount; ++s) {
            double r = materials::milling_rate(static_cast<Material>(m), static_cast<IonSpecies>(s));
            if (static_cast<Material>(m) == Material::Void) EXPECT_EQ(r, 0);
            else EXPECT_GT(r, 0) << m << "," << s;
        }
    }
}

TEST(Materials, NamesForJsonAndDisplay) {
    EXPECT_EQ(json::dump_compact(json::to_json(Material::PlatinumSputter)), R"("platinum_sputter")");
    EXPECT_EQ(json::dump_compact(json::to_json(Material::PtPrecursor)), R"("pt_precursor")");
    // The display name keeps the spelling of the enumerator, unlike the lower-case JSON name with
    // underscores.
    EXPECT_EQ(materials::display_name(Material::Silicon), "Silicon");
    EXPECT_EQ(materials::display_name(Material::PlatinumGis), "PlatinumGis");
    EXPECT_EQ(materials::display_name(Material::PtPrecursor), "PtPrecursor");
    // A value that names no material gives an empty text.
    EXPECT_EQ(materials::display_name(static_cast<Material>(15)), "");
}

TEST(Materials, LayerIsANameAndThicknessPair) {
    EXPECT_EQ(json::dump_compact(json::to_json(MaterialLayer{Material::Gold, 1.5e-8})), R"(["gold",1.5e-08])");
    // JSON has no infinity, so an endless layer is written with null as its thickness.
    EXPECT_EQ(json::dump_compact(json::to_json(MaterialLayer{Material::Ice, INFINITY})), R"(["ice",null])");
}

}  // namespace
}  // namespace quorin
