/*
 * Turns a machine preset into its geometry and display texts by position in two constant tables.
 * Both tables follow the enumeration order, so a new preset needs a row at the same place in each.
 * A checked index guards both lookups, and the listing is built from the same per-preset entries.
 */
#include "core/machine.hpp"

#include "core/numeric.hpp"

namespace quorin {

namespace {

// Being constexpr, this lets the table rows that give degrees be worked out at compile time.
constexpr double rad(double degrees) { return degrees * (kPi / 180.0); }

// Geometry of every preset in enumeration order; `custom` carries the helios_hydra geometry.
constexpr std::array<Machine, kMachinePresetCount> kGeometry{{
    {MachinePreset::HeliosHydra, 0.9075712110370514, 0.004, 0.0165, IonSource::Plasma, machine::kHydraTiltRange},
    {MachinePreset::HeliosGa, 0.9075712110370514, 0.004, 0.0165, IonSource::Gallium, machine::kHydraTiltRange},
    {MachinePreset::Aquilos2, rad(52), 0.004, 0.0165, IonSource::Gallium, {rad(-15), rad(55)}},
    {MachinePreset::Arctis, 0.9075712110370514, 0.004, 0.0165, IonSource::Plasma, machine::kHydraTiltRange},
    {MachinePreset::Crossbeam550, rad(54), 0.005, 0.012, IonSource::Gallium, {rad(-4), rad(70)}},
    {MachinePreset::Crossbeam350, rad(54), 0.005, 0.0135, IonSource::Gallium, {rad(-4), rad(70)}},
    {MachinePreset::Tescan, rad(55), 0.005, 0.009, IonSource::Gallium, {rad(-30), rad(90)}},
    {MachinePreset::Ethos, rad(54), 0.005, 0.01, IonSource::Gallium, {rad(-10), rad(59)}},
    {MachinePreset::Custom, 0.9075712110370514, 0.004, 0.0165, IonSource::Plasma, machine::kHydraTiltRange},
}};

// Plain pointers to literals keep the table constexpr; `info` copies them into the strings of a
// `PresetInfo`.
struct Texts {
    const char* name;
    const char* source;
};
// Display name and the origin of the values, in enumeration order.
constexpr std::array<Texts, kMachinePresetCount> kTexts{{
    {"Thermo Helios 5 Hydra（等离子）",
     "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {"Thermo Helios 5（Ga）",
     "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {"Thermo Aquilos 2（冷冻，Ga）",
     "冷冻台倾转 −15…+55°、AutoGrid 梭预倾 35°：Aquilos 2 规格与附件资料；Ga 源；夹角和工作距离按 Thermo 双束 52°、4/16.5 mm 估计"},
    {"Thermo Arctis（冷冻，等离子）",
     "Xe/Ar/O₂ 等离子源、Autoloader：Arctis 规格；夹角、工作距离和倾转范围按 Hydra 估计"},
    {"ZEISS Crossbeam 550（Ga）",
     "54°、SEM 5 mm / FIB 12 mm：Crossbeam 550 用户手册；台子倾转范围为估计"},
    {"ZEISS Crossbeam 350（Ga）",
     "54°、SEM 5 mm / FIB 13.5 mm：Crossbeam 350 用户手册；台子倾转范围为估计"},
    {"TESCAN（Ga，55°）",
     "55°：LYRA3 设备参数；SEM 5 mm：Solaris 资料；FIB 工作距离和倾转范围为估计"},
    {"Hitachi Ethos NX5000（Ga）",
     "台子倾转 −10…59°：Hitachi 规格；夹角和工作距离为估计"},
    {"自定义",
     "自己设置"},
}};

// Makes the lookups total: a value cast from outside the enumeration, such as 200, lands on the
// `Custom` row (8) instead of reading past the tables.
std::size_t index_of(MachinePreset p) {
    auto i = static_cast<std::size_t>(p);
    return i < kMachinePresetCount ? i : static_cast<std::size_t>(MachinePreset::Custom);
}

}  // namespace

PresetInfo info(MachinePreset preset) {
    std::size_t i = index_of(preset);
    return PresetInfo{preset, kTexts[i].name, machine::geometry(preset), kTexts[i].source};
}

namespace machine {

Machine geometry(MachinePreset preset) {
    Machine m = kGeometry[index_of(preset)];
    // Matters only for an out-of-range value, which takes the `Custom` geometry but still reports
    // the preset that was asked for.
    m.preset = preset;
    return m;
}

std::vector<PresetInfo> listing() {
    std::vector<PresetInfo> out;
    out.reserve(kMachinePresetCount - 1);
    // `i + 1 < 9` stops after index 7, so `Custom` is left out only because it is last; new
    // presets must go before it.
    for (std::size_t i = 0; i + 1 < kMachinePresetCount; ++i) out.push_back(info(static_cast<MachinePreset>(i)));
    return out;
}

}  // namespace machine
}  // namespace quorin
