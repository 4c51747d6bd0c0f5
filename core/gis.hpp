// Gas injection system: five precursor gases, each with a port made of a heated crucible, a
// needle that goes in towards the sample and a valve; and the record of where the beams have
// cured the platinum flash precursor.
//
// Everything is time-parametric: a port keeps its crucible temperature at the instant it was
// last re-based, and every reading is computed for the instant the caller passes in. An open
// valve accumulates a dose that is handed back when the valve closes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/systems.hpp"
#include "core/time.hpp"

namespace quorin {

// The precursor gases; the order indexes every per-gas table and is the order of the ports.
enum class Gas : std::uint8_t {
    PtDep,    // platinum deposition (also the flash precursor the beams cure)
    CDep,     // carbon deposition
    WDep,     // tungsten deposition
    InsDep,   // insulator (silicon oxide) deposition
    EnhEtch,  // enhanced etch
};
inline constexpr std::size_t kGasCount = 5;

// Crucible state: heater off, heater on short of the setpoint, heater on and within 0.5 °C.
enum class Heat : std::uint8_t { Cold, Heating, Warm };

namespace gis {

// Time constant of a crucible's approach to its target, s.
inline constexpr double kHeatTau = 20.0;

// Highest setpoint the heater accepts, °C.
double max_setpoint(Gas g);
// Crucible temperature at which the gas gives its nominal flux (also a new port's setpoint), °C.
double working_temperature(Gas g);

}  // namespace gis

// The reading of one port.
struct GasState {
    Gas gas = Gas::PtDep;
    Heat heat = Heat::Cold;
    double heat_progress = 0;        // 0 with the heater off, 1 when warm
    double setpoint = 0;             // °C
    double working_temperature = 0;  // °C
    double flux = 0;                 // relative to the flux at the working temperature
    bool inserted = false;
    bool open = false;
    double temperature = 0;  // °C, crucible now
    double flow = 0;         // percent of full flow

    bool operator==(const GasState&) const = default;
};

// A change of one port; an absent field leaves that setting as it is.
struct GasUpdate {
    std::optional<bool> heat;
    std::optional<bool> insert;
    std::optional<bool> open;
    std::optional<double> flow;         // percent
    std::optional<double> temperature;  // new setpoint, °C

    bool operator==(const GasUpdate&) const = default;
};

// (gas, dose) handed back when an open valve closes; the dose is in open seconds at full flow
// and nominal flux.
using GasDose = std::pair<Gas, double>;

// One gas port.
struct Port {
    Gas gas = Gas::PtDep;
    bool heater_on = false;
    bool inserted = false;
    double setpoint = 0;              // °C
    double flow = 100;                // percent, 0.01 to 100
    std::optional<Instant> opened_at; // absent while the valve is closed
    double base_temperature = systems::kAmbient;  // °C at rebased_at
    Instant rebased_at{};

    // Crucible temperature at `now`, °C.
    double temperature(Instant now) const;
    // Precursor flux at `now` relative to the flux at the working temperature.
    double flux(Instant now) const;
    // Dose delivered since the valve opened; empty while it is closed.
    std::optional<double> dose(Instant now) const;
    // The port's reading at `now`.
    GasState state(Instant now) const;
    // Takes the temperature at `now` (under the settings in force) as the new base.
    void rebase(Instant now);

    bool operator==(const Port&) const = default;
};

// The gas injection system: exactly one port per gas, in Gas order.
struct Gis {
    std::array<Port, kGasCount> ports{};

    // Five ports at 22 °C, heater off, needle retracted, valve closed, flow 100 %, setpoint at
    // the gas's working temperature, re-based at `created` (which has no effect on any reading
    // until a port is first changed).
    static Gis make_default(Instant created = Instant{});

    Port& port(Gas g) { return ports[static_cast<std::size_t>(g)]; }
    const Port& port(Gas g) const { return ports[static_cast<std::size_t>(g)]; }

    // One reading per port, in port order.
    std::vector<GasState> states(Instant now) const;
    // (gas, dose at `now`) of every open valve, in port order.
    std::vector<GasDose> flowing(Instant now) const;
    // True when some crucible is heating (heater on, not yet within 0.5 °C of its setpoint).
    bool any_heating(Instant now) const;

    // Applies `update` to the port of `gas`. On success holds (gas, dose) when the update
    // closed an open valve. A refusal changes nothing.
    Result<std::optional<GasDose>> update(Gas gas, const GasUpdate& update, Instant now);

    // Closes every open valve, switches every heater off and retracts every needle; returns the
    // doses of the valves that were open, in port order.
    std::vector<GasDose> shut_down(Instant now);

    bool operator==(const Gis&) const = default;
};

// One exposed rectangle of the flash precursor on the sample.
struct CureField {
    double half_width = 0;   // m, along `right`
    double half_height = 0;  // m, along `up`
    Vec3 centre;             // m
    Vec3 right;              // unit
    Vec3 up;                 // unit
    double dose = 0;         // C/m²; in an exposure the rate, C/(m²·s)

    bool operator==(const CureField&) const = default;
};

// Where the beams have exposed the flash precursor: the doses settled up to `since` and the
// fields being exposed (at their dose rates) since then.
struct PrecursorCure {
    std::vector<CureField> settled;
    std::vector<CureField> exposures;
    Instant since{};

    // Empty lists, `since` = `created`.
    static PrecursorCure make_default(Instant created);

    // The settled fields with the exposures since `since` added in; at most
    // kMaxCureFields of them (the largest doses, largest first, when there are more).
    std::vector<CureField> fields(Instant now) const;

    bool operator==(const PrecursorCure&) const = default;
};

namespace gis {

// Most cure fields kept (and handed to the GPU).
inline constexpr std::size_t kMaxCureFields = 16;

// Cured fraction (0 to 1) of the flash precursor at `p`: 1 − exp(−D/2), D the summed dose of
// every field whose rectangle contains `p` (edges included).
double cured_at(std::span<const CureField> fields, const Vec3& p);

}  // namespace gis

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Gas> {
    static constexpr std::array<std::string_view, 5> names{"pt_dep", "c_dep", "w_dep", "ins_dep", "enh_etch"};
};
template <>
struct quorin::json::EnumNames<quorin::Heat> {
    static constexpr std::array<std::string_view, 3> names{"cold", "heating", "warm"};
};
template <>
struct quorin::json::Fields<quorin::GasState> {
    using T = quorin::GasState;
    static constexpr auto list = std::make_tuple(
        field("gas", &T::gas), field("heat", &T::heat), field("heat_progress", &T::heat_progress),
        field("setpoint", &T::setpoint), field("working_temperature", &T::working_temperature),
        field("flux", &T::flux), field("inserted", &T::inserted), field("open", &T::open),
        field("temperature", &T::temperature), field("flow", &T::flow));
};
template <>
struct quorin::json::Fields<quorin::GasUpdate> {
    using T = quorin::GasUpdate;
    static constexpr auto list =
        std::make_tuple(field("heat", &T::heat), field("insert", &T::insert), field("open", &T::open),
                        field("flow", &T::flow), field("temperature", &T::temperature));
};
// Any subset of keys as an object; as an array, exactly the five values in key order.
template <>
struct quorin::json::Codec<quorin::GasUpdate> : AllFieldsCodec<quorin::GasUpdate> {};
