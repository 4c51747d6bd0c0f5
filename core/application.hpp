// Application files: named sets of patterning parameters. A milling file fixes the removal
// rate a pattern's dose is computed from, a deposition file names its precursor gas.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gis.hpp"
#include "core/json.hpp"
#include "core/materials.hpp"

namespace quorin {

enum class AppFile : std::uint8_t { Si, C, Al, Cu, W, Au, Pt, SiO2, Ice, SiEnhEtch, PtDep, CDep, WDep, InsDep };
inline constexpr std::size_t kAppFileCount = 14;

// One entry of the application-file listing, for one ion species.
struct AppFileInfo {
    AppFile id = AppFile::Si;
    std::string name;
    std::optional<Gas> gas;
    double volume_per_dose = 0;  // µm³/nC
    double dwell_time = 0;       // s
    double overlap = 0;
    std::optional<std::array<double, 2>> current_density;  // pA/µm², lowest then highest
};

namespace application {

// Display name of a file.
std::string_view display_name(AppFile f);
// The precursor gas of a deposition or gas-enhanced file; none for the plain milling files.
std::optional<Gas> gas(AppFile f);
// The material a milling file is made for; none for the deposition files.
std::optional<Material> material(AppFile f);
// True for the four deposition files.
bool is_deposition(AppFile f);
// Nominal removal (or growth) rate, m³/C, for the ion species.
double nominal_rate(AppFile f, IonSpecies species);
// Default dwell time (s) and overlap of the file.
double default_dwell_time(AppFile f);
double default_overlap(AppFile f);
// Recommended current density range (pA/µm²); only the deposition files have one.
std::optional<std::array<double, 2>> current_density(AppFile f);

// The milling file whose rate is nearest (in log ratio) to the material's own rate.
AppFile for_material(Material m, IonSpecies species);

AppFileInfo info(AppFile f, IonSpecies species);
// All fourteen files, in enumeration order.
std::vector<AppFileInfo> list(IonSpecies species);

}  // namespace application

// The enumeration reader of the JSON layer, for the enumerations read by name.
using json::read_unit_variant;

}  // namespace quorin

// AppFile is read by name; a one-key object {"name": null} reads the same as "name".
template <>
struct quorin::json::EnumNames<quorin::AppFile> {
    static constexpr std::array<std::string_view, 14> names{"si", "c",  "al",          "cu",     "w",     "au",    "pt",
                                                            "si_o2", "ice", "si_enh_etch", "pt_dep", "c_dep", "w_dep", "ins_dep"};
};
template <>
struct quorin::json::Codec<quorin::AppFile> {
    static Json write(quorin::AppFile v) { return std::string(name_of(v)); }
    static Status read(const Json& j, quorin::AppFile& out);
};
template <>
struct quorin::json::Fields<quorin::AppFileInfo> {
    static constexpr auto list = std::make_tuple(
        field("id", &AppFileInfo::id), field("name", &AppFileInfo::name), field("gas", &AppFileInfo::gas),
        field("volume_per_dose", &AppFileInfo::volume_per_dose), field("dwell_time", &AppFileInfo::dwell_time),
        field("overlap", &AppFileInfo::overlap), field("current_density", &AppFileInfo::current_density));
};
