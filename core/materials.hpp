// The 15 materials every field query returns and every per-material table is indexed by,
// the ion species, and the milling yields.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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
