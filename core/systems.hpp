// Chamber vacuum and cryo stage in one record.
//
// The chamber is pumped down and vented along logarithmic pressure ramps; the stage and the
// cryo shield are cooled by nitrogen gas through a heat exchanger fed from a liquid-nitrogen
// dewar and approach targets that follow from the nitrogen flow; a cold stage slowly collects
// contamination (frost), and a frozen sample that warms up is marked devitrified. Base values
// are kept with the instants they were set; readings are computed for the caller's instant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace quorin {

enum class VacuumState : std::uint8_t { Vented, Pumping, Pumped, Venting };

namespace systems {

inline constexpr double kAtmosphere = 1e5;          // Pa
inline constexpr double kBasePressure = 2e-4;       // Pa
inline constexpr double kDecades = 8.698970004336019;  // log10(atmosphere / base pressure)
inline constexpr double kPumpDownSeconds = 240;     // from atmosphere to base pressure
inline constexpr double kVentSeconds = 180;         // from base pressure to atmosphere
inline constexpr double kGoodVacuum = 0.01;         // Pa: beams, needles, gas and jobs need less
inline constexpr double kGunPressure = 5e-8;        // Pa
inline constexpr double kIonColumnPressure = 3e-6;  // Pa, when pumped
inline constexpr double kAmbient = 22;              // °C
inline constexpr double kLiquidNitrogen = -196;     // °C
inline constexpr double kCoolingTau = 600;          // s
inline constexpr double kWarmingTau = 1800;         // s
inline constexpr double kDevitrification = -135;    // °C: a frozen sample warmer than this is spoilt
inline constexpr double kVentMinStage = 20;         // °C: venting refused with a colder stage
inline constexpr double kContaminationStage = -150; // °C: the stage collects frost below this
inline constexpr double kContaminationShielded = 8.333333333333333e-13;  // m/s, shield in
inline constexpr double kContaminationBare = 1.25e-11;                   // m/s, shield out
inline constexpr double kMaxN2Flow = 300;           // mg/s, highest flow the cryo operation accepts

// Stage temperature approached with cooling at this nitrogen flow (mg/s): min(2100/flow − 196, 22).
double stage_target(double n2_flow);
// Shield temperature approached with cooling: max(stage target − 4, −196).
double shield_target(double stage_target);

}  // namespace systems

// A first-order approach of a temperature (°C) to its target.
struct Relaxation {
    double start = 0;   // °C at `since`
    double target = 0;  // °C
    double tau = 1;     // s
    Instant since{};

    // target + (start − target)·exp(−dt/tau), dt the seconds from `since` (0 before it).
    double value(Instant now) const;

    bool operator==(const Relaxation&) const = default;
};

// The reading of the vacuum and cryo systems.
struct SystemsState {
    VacuumState vacuum = VacuumState::Pumped;
    double chamber_pressure = 0;     // Pa
    double gun_pressure = 0;         // Pa
    double ion_column_pressure = 0;  // Pa
    double n2_flow = 0;              // mg/s
    bool heat_exchanger_in = false;
    double dewar_level = 0;          // 0 to 1
    bool shield_in = false;
    double stage_temperature = 0;    // °C
    double shield_temperature = 0;   // °C
    double contamination = 0;        // m
    bool devitrified = false;
    bool sleeping = false;
    bool homed = false;

    bool operator==(const SystemsState&) const = default;
};

// A change of the cryo system; an absent field leaves that setting as it is.
struct CryoUpdate {
    std::optional<double> n2_flow;  // mg/s, 0 to 300
    std::optional<bool> heat_exchanger_in;
    std::optional<bool> shield_in;
    std::optional<bool> refill_dewar;  // true: dewar full from that instant

    bool operator==(const CryoUpdate&) const = default;
};

// Vacuum and cryo systems.
//
// A caller that changes `n2_flow`, `heat_exchanger_in`, `shield_in` or `dewar_level` calls
// `rebase` at `now` before the change (so the elapsed time counts under the old settings) and
// again after it (so the temperature targets follow the new settings); `set_cryo` does both.
struct Systems {
    VacuumState vacuum = VacuumState::Pumped;
    Instant vacuum_since{};  // start of the ramp (placed back when a ramp resumes part-way)
    double dewar_level = 1;  // at dewar_since
    Instant dewar_since{};
    double frost = 0;          // m, laid down since last turned into a coat on the sample
    double contamination = 0;  // m, laid down since the samples were loaded
    Instant contamination_since{};
    Relaxation stage;
    Relaxation shield;
    double n2_flow = 190;  // mg/s
    bool heat_exchanger_in = true;
    bool shield_in = true;
    bool devitrified = false;
    bool sleeping = false;
    bool homed = false;

    // Pumped, cold and steady at `t0`: flow 190 mg/s, heat exchanger and shield in, dewar full.
    static Systems make_default(Instant t0);

    // Chamber pressure at `now`, Pa.
    double chamber_pressure(Instant now) const;
    // Chamber pressure at `now` below 0.01 Pa: good enough for beams, needles, gas and jobs.
    bool evacuated(Instant now) const { return chamber_pressure(now) < systems::kGoodVacuum; }
    // Pumping for less than 240 s or venting for less than 180 s since `vacuum_since`.
    bool vacuum_busy(Instant now) const;

    double stage_temperature(Instant now) const { return stage.value(now); }
    double shield_temperature(Instant now) const { return shield.value(now); }
    // Dewar level at `now` (drained while the heat exchanger is in), 0 to 1.
    double dewar_level_at(Instant now) const;
    // Contamination rate at `now`, m/s: the stage below −150 °C and the chamber not vented.
    double contamination_rate(Instant now) const;

    // Starts or resumes pumping from the present pressure; a pumping or pumped chamber is left
    // as it is. Never fails.
    void pump(Instant now);
    // Starts or resumes venting from the present pressure; refused while the stage is colder
    // than 20 °C, whatever the vacuum state.
    Status vent(Instant now);

    // The reading at `now`.
    SystemsState state(Instant now) const;
    // Brings contamination, frost, dewar level and both temperatures up to `now` under the
    // settings in force, and sets new temperature targets from the present settings.
    void rebase(Instant now);
    // Commits the transitions that are due: the end of a ramp, the dewar running dry, and
    // devitrification of a frozen (`vitreous`) sample.
    void settle(Instant now, bool vitreous);
    // The stage or the shield is still more than 1 °C from its target.
    bool cryo_busy(Instant now) const;

    // The cryo operation after the instrument has settled: a given `n2_flow` outside 0 to 300
    // (or not a number) is refused before any change; otherwise rebase, apply the given
    // fields (a refill fills the dewar from `now`), rebase.
    Status set_cryo(const CryoUpdate& update, Instant now);
    // Rebases and hands back the frost laid down so far, clearing it (the reported
    // contamination stays).
    double take_frost(Instant now);
    // Fresh samples: rebases, then clears frost, contamination and the devitrified flag.
    void clear_for_new_samples(Instant now);

    bool operator==(const Systems&) const = default;
};

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::VacuumState> {
    static constexpr std::array<std::string_view, 4> names{"vented", "pumping", "pumped", "venting"};
};
template <>
struct quorin::json::Fields<quorin::SystemsState> {
    using T = quorin::SystemsState;
    static constexpr auto list = std::make_tuple(
        field("vacuum", &T::vacuum), field("chamber_pressure", &T::chamber_pressure),
        field("gun_pressure", &T::gun_pressure), field("ion_column_pressure", &T::ion_column_pressure),
        field("n2_flow", &T::n2_flow), field("heat_exchanger_in", &T::heat_exchanger_in),
        field("dewar_level", &T::dewar_level), field("shield_in", &T::shield_in),
        field("stage_temperature", &T::stage_temperature), field("shield_temperature", &T::shield_temperature),
        field("contamination", &T::contamination), field("devitrified", &T::devitrified),
        field("sleeping", &T::sleeping), field("homed", &T::homed));
};
template <>
struct quorin::json::Fields<quorin::CryoUpdate> {
    using T = quorin::CryoUpdate;
    static constexpr auto list =
        std::make_tuple(field("n2_flow", &T::n2_flow), field("heat_exchanger_in", &T::heat_exchanger_in),
                        field("shield_in", &T::shield_in), field("refill_dewar", &T::refill_dewar));
};
// Any subset of keys as an object; as an array, exactly the four values in key order.
template <>
struct quorin::json::Codec<quorin::CryoUpdate> : AllFieldsCodec<quorin::CryoUpdate> {};
