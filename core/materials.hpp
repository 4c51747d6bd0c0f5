// The 15 materials every field query returns and every per-material table is indexed by,
// the ion species, and the milling yields.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace quorin {

enum class Material : std::uint8_t {
    Silicon,
    Oxide,
    Gold,
    Aluminium,
    Void,
    Copper,
    Carbon,
    Ice,
    Cytoplasm,
    Nucleus,
    Lipid,
    PlatinumSputter,
    PlatinumGis,
    Tungsten,
    PtPrecursor,
};
inline constexpr std::size_t kMaterialCount = 15;

// The answer of every query of the sample field: the material there and the signed distance
// (m) to its surface, negative inside solid.
struct Sdf {
    double distance = 0;
    Material material = Material::Void;
};

enum class IonSpecies : std::uint8_t { Xe, Ar, O2, N2, Ga };
inline constexpr std::size_t kSpeciesCount = 5;

// A layer of one material and its thickness (m), as the coating lists carry it; written as
// the two-element array [material name, thickness].
using MaterialLayer = std::pair<Material, double>;

namespace materials {

// Sputtered or GIS-deposited platinum: what a weld or a protective strap is made of.
constexpr bool is_platinum(Material m) { return m == Material::PlatinumSputter || m == Material::PlatinumGis; }

// Milling yields in um^3 per nC (1e-9 m^3/C), one row per material, columns in species
// order xe, ar, o2, n2, ga.
inline constexpr std::array<std::array<double, kSpeciesCount>, kMaterialCount> kMillingYield{{
    {0.35, 0.2, 0.15, 0.12, 0.27},   // silicon
    {0.3, 0.17, 0.13, 0.1, 0.24},    // oxide
    {2.0, 1.1, 0.8, 0.7, 1.5},       // gold
    {0.41, 0.25, 0.15, 0.15, 0.3},   // aluminium
    {0, 0, 0, 0, 0},                 // void
    {0.33, 0.19, 0.14, 0.12, 0.25},  // copper
    {0.22, 0.12, 0.6, 0.1, 0.18},    // carbon
    {18.5, 4.7, 11.0, 11.7, 8.0},    // ice
    {16.8, 4.3, 10.0, 10.6, 7.3},    // cytoplasm
    {16.0, 4.1, 9.5, 10.1, 7.0},     // nucleus
    {20.0, 5.2, 12.0, 12.7, 8.6},    // lipid
    {0.4, 0.22, 0.16, 0.15, 0.23},   // platinum_sputter
    {1.6, 0.8, 0.9, 0.9, 0.9},       // platinum_gis
    {0.16, 0.09, 0.07, 0.06, 0.12},  // tungsten
    {3.2, 1.6, 1.8, 1.8, 1.8},       // pt_precursor
}};

// Milling yield of `material` under `species` ions, m^3 per coulomb; 0 for an index outside
// the tables.
constexpr double milling_rate(Material material, IonSpecies species) {
    auto m = static_cast<std::size_t>(material);
    auto s = static_cast<std::size_t>(species);
    if (m >= kMaterialCount || s >= kSpeciesCount) return 0;
    return kMillingYield[m][s] * 1e-9;
}

// The material's display name ("Silicon", "PlatinumSputter", ...); "" outside the table.
std::string_view display_name(Material material);

}  // namespace materials

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Material> {
    static constexpr std::array<std::string_view, 15> names{
        "silicon", "oxide",     "gold",   "aluminium", "void",           "copper",       "carbon",      "ice",
        "cytoplasm", "nucleus", "lipid", "platinum_sputter", "platinum_gis", "tungsten", "pt_precursor"};
};
template <>
struct quorin::json::EnumNames<quorin::IonSpecies> {
    static constexpr std::array<std::string_view, 5> names{"xe", "ar", "o2", "n2", "ga"};
};
