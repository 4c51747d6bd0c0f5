/*
 * Serves display names for materials from a fixed table indexed by the enum's numeric value.
 */
#include "core/materials.hpp"

namespace quorin::materials {

namespace {
// Follows the declaration order of Material, since display_name uses the value as the index.
constexpr std::array<std::string_view, kMaterialCount> kDisplayNames{
    "Silicon", "Oxide",   "Gold",  "Aluminium",       "Void",        "Copper",   "Carbon",     "Ice",
    "Cytoplasm", "Nucleus", "Lipid", "PlatinumSputter", "PlatinumGis", "Tungsten", "PtPrecursor"};
}  // namespace

std::string_view display_name(Material material) {
    auto i = static_cast<std::size_t>(material);
    return i < kDisplayNames.size() ? kDisplayNames[i] : std::string_view{};
}

}  // namespace quorin::materials
