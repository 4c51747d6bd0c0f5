/*
 * Answers what patterning needs to know about an application file: its name, gas, material, rate
 * and default timing. The answers come from two tables and several switches keyed by the
 * enumeration value, so the order of AppFile is part of the logic, with milling files first and
 * deposition files last. info gathers the answers into one record and list does so for the whole
 * enumeration, while for_material goes the other way, from a material to a file, by comparing
 * rates.
 */
#include "core/application.hpp"

#include <cmath>

namespace quorin {
namespace {

// Entries follow the order of AppFile, because display_name indexes them by the enumeration value.
constexpr std::array<std::string_view, kAppFileCount> kNames{
    "Si",
    "C",
    "Al",
    "Cu",
    "W",
    "Au",
    "Pt",
    "SiO2",
    "Ice（冷冻）",
    "Si + 增强刻蚀",
    "Pt dep",
    "C dep",
    "W dep",
    "Ins dep (SiOx)"};

// The material each milling file is tuned for, in file order (the deposition files have none).
constexpr std::array<Material, 10> kMillingMaterial{
    Material::Silicon, Material::Carbon,          Material::Aluminium, Material::Copper, Material::Tungsten,
    Material::Gold,    Material::PlatinumSputter, Material::Oxide,     Material::Ice,    Material::Silicon};

constexpr std::size_t idx(AppFile f) { return static_cast<std::size_t>(f); }

}  // namespace

namespace application {

std::string_view display_name(AppFile f) { return idx(f) < kNames.size() ? kNames[idx(f)] : std::string_view{}; }

// Depends on the deposition files ending the enumeration: a milling file added after PtDep would
// be taken for a deposition file.
bool is_deposition(AppFile f) { return idx(f) >= idx(AppFile::PtDep); }

std::optional<Gas> gas(AppFile f) {
    switch (f) {
        case AppFile::SiEnhEtch: return Gas::EnhEtch;
        case AppFile::PtDep: return Gas::PtDep;
        case AppFile::CDep: return Gas::CDep;
        case AppFile::WDep: return Gas::WDep;
        case AppFile::InsDep: return Gas::InsDep;
        default: return std::nullopt;
    }
}

std::optional<Material> material(AppFile f) {
    if (is_deposition(f)) return std::nullopt;
    return kMillingMaterial[idx(f)];
}

double nominal_rate(AppFile f, IonSpecies species) {
    switch (f) {
        case AppFile::SiEnhEtch: return 3.0 * materials::milling_rate(Material::Silicon, species);
        case AppFile::PtDep: return 2.5e-10;
        case AppFile::CDep: return 1.5e-10;
        case AppFile::WDep: return 1e-10;
        case AppFile::InsDep: return 1e-10;
        // Reached by the nine plain milling files; a further deposition file needs its own case,
        // since its index would run past kMillingMaterial.
        default: return materials::milling_rate(kMillingMaterial[idx(f)], species);
    }
}

double default_dwell_time(AppFile f) { return is_deposition(f) ? 2e-7 : 1e-6; }
double default_overlap(AppFile f) { return is_deposition(f) ? -0.5 : 0.5; }

std::optional<std::array<double, 2>> current_density(AppFile f) {
    if (is_deposition(f)) return std::array<double, 2>{2.0, 10.0};
    return std::nullopt;
}

AppFile for_material(Material m, IonSpecies species) {
    const double r = materials::milling_rate(m, species);
    // Distance of a file's rate from the material's in log ratio; infinite for a material
    // that does not mill, so the first file stays.
    auto distance = [&](AppFile f) { return std::abs(std::log(nominal_rate(f, species) / r)); };
    AppFile best = AppFile::Si;
    double best_d = distance(best);
    // The enhanced etch is left out along with the deposition files, and the strict comparison
    // below keeps the earlier file on a tie.
    for (AppFile f : {AppFile::C, AppFile::Al, AppFile::Cu, AppFile::W, AppFile::Au, AppFile::Pt, AppFile::SiO2,
                      AppFile::Ice}) {
        double d = distance(f);
        if (d < best_d) {
            best = f;
            best_d = d;
        }
    }
    return best;
}

AppFileInfo info(AppFile f, IonSpecies species) {
    AppFileInfo i;
    i.id = f;
    i.name = std::string(display_name(f));
    i.gas = gas(f);
    // A cubic metre is 1e18 µm³ and a coulomb is 1e9 nC, hence the factor 1e9: 2.5e-10 m³/C
    // becomes 0.25 µm³/nC.
    i.volume_per_dose = nominal_rate(f, species) * 1e9;
    i.dwell_time = default_dwell_time(f);
    i.overlap = default_overlap(f);
    i.current_density = current_density(f);
    return i;
}

std::vector<AppFileInfo> list(IonSpecies species) {
    std::vector<AppFileInfo> out;
    out.reserve(kAppFileCount);
    for (std::size_t k = 0; k < kAppFileCount; ++k) out.push_back(info(static_cast<AppFile>(k), species));
    return out;
}

}  // namespace application
}  // namespace quorin

quorin::Status quorin::json::Codec<quorin::AppFile>::read(const Json& j, quorin::AppFile& out) {
    return read_unit_variant(j, out);
}
