// The instrument geometry: the angle between the two columns, the working distances at
// which both beams meet, the kind of ion source and the stage's tilt range, with the
// built-in presets of the imitated commercial instruments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorin {

namespace machine {
// The helios_hydra presets' tilt range (rad), -38 to 90.3 degrees. The stage's own initial range
// (stage::kInitialTiltRange) starts one unit in the last place above this lower bound on
// purpose: the two are different values, not one value written twice.
inline constexpr std::array<double, 2> kHydraTiltRange{-0.6632251157578453, 1.5760323145508794};
}  // namespace machine


// Kind of ion source of the ion column.
enum class IonSource : std::uint8_t { Plasma, Gallium };

// The built-in machines, in listing order; `Custom` is a machine set by hand.
enum class MachinePreset : std::uint8_t {
    HeliosHydra,
    HeliosGa,
    Aquilos2,
    Arctis,
    Crossbeam550,
    Crossbeam350,
    Tescan,
    Ethos,
    Custom,
};
inline constexpr std::size_t kMachinePresetCount = 9;

// Instrument geometry. A default-constructed machine is the first preset (helios_hydra).
struct Machine {
    MachinePreset preset = MachinePreset::HeliosHydra;
    double column_angle = 0.9075712110370514;  // rad, 52 degrees
    double sem_wd = 0.004;                     // m
    double fib_wd = 0.0165;                    // m
    IonSource ion_source = IonSource::Plasma;
    // Lowest and highest stage tilt (rad): -38 to 90.3 degrees.
    std::array<double, 2> tilt_range = machine::kHydraTiltRange;

    bool operator==(const Machine&) const = default;
};

// One entry of the preset listing: display name, geometry and where the values come from.
struct PresetInfo {
    MachinePreset id = MachinePreset::HeliosHydra;
    std::string name;
    Machine machine;
    std::string source;
};

// The listing entry of a preset; total over all nine values.
PresetInfo info(MachinePreset preset);

namespace machine {
// The preset's machine geometry alone (no texts, no allocation).
Machine geometry(MachinePreset preset);
// The presets offered to the trainee: the first eight, in order (`custom` is not listed).
std::vector<PresetInfo> listing();
}  // namespace machine

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::IonSource> {
    static constexpr std::array<std::string_view, 2> names{"plasma", "gallium"};
};
template <>
struct quorin::json::EnumNames<quorin::MachinePreset> {
    static constexpr std::array<std::string_view, 9> names{"helios_hydra", "helios_ga",    "aquilos2",
                                                           "arctis",       "crossbeam550", "crossbeam350",
                                                           "tescan",       "ethos",        "custom"};
};
template <>
struct quorin::json::Fields<quorin::Machine> {
    static constexpr auto list = std::make_tuple(
        field("preset", &Machine::preset), field("column_angle", &Machine::column_angle),
        field("sem_wd", &Machine::sem_wd), field("fib_wd", &Machine::fib_wd),
        field("ion_source", &Machine::ion_source), field("tilt_range", &Machine::tilt_range));
};
template <>
struct quorin::json::Fields<quorin::PresetInfo> {
    static constexpr auto list =
        std::make_tuple(field("id", &PresetInfo::id), field("name", &PresetInfo::name),
                        field("machine", &PresetInfo::machine), field("source", &PresetInfo::source));
};
