/*
 * Models the vacuum, the nitrogen cooling, the dewar and the ice contamination as stored values
 * paired with a start instant, from which the value at any `now` is computed on request. Nothing
 * advances by itself: rebase folds the elapsed amounts into the stored values and restarts their
 * clocks. Code that changes a setting therefore calls it first, so that past time is booked under
 * the old settings. settle turns finished pumping or venting into its final state and notices a
 * dewar that has run dry.
 */
#include "core/systems.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace quorin {

namespace {

constexpr std::string_view kStageCold = "冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）";

// Dewar use while the heat exchanger is in: this fraction per hour at 25 mg/s.
constexpr double kDewarUsePer25 = 0.0045;
// Temperatures within this of their targets count as steady, °C.
constexpr double kSteadyWithin = 1;

}  // namespace

// A higher flow gives a colder stage: 190 mg/s gives 2100 / 190 - 196, about -185 °C. Small flows
// would come out above ambient and are capped there.
double systems::stage_target(double n2_flow) { return std::min(2100.0 / n2_flow - 196.0, kAmbient); }
double systems::shield_target(double stage_target) { return std::max(stage_target - 4.0, kLiquidNitrogen); }

// Exponential approach to the target: from 20 °C towards -180 °C, about 37 % of the gap is left
// after one tau, which is -106 °C.
double Relaxation::value(Instant now) const {
    double dt = elapsed(since, now);
    return target + (start - target) * std::exp(-dt / tau);
}

// Start and target are equal for both temperatures, so the system begins cold and steady, with no
// cool-down to wait for.
Systems Systems::make_default(Instant t0) {
    Systems s;
    s.vacuum = VacuumState::Pumped;
    s.vacuum_since = t0;
    s.dewar_level = 1;
    s.dewar_since = t0;
    s.frost = 0;
    s.contamination = 0;
    s.contamination_since = t0;
    s.n2_flow = 190;
    double a = systems::stage_target(s.n2_flow);
    double b = systems::shield_target(a);
    s.stage = Relaxation{a, a, systems::kCoolingTau, t0};
    s.shield = Relaxation{b, b, systems::kCoolingTau, t0};
    s.heat_exchanger_in = true;
    s.shield_in = true;
    s.devitrified = false;
    s.sleeping = false;
    s.homed = false;
    return s;
}

// Pressure moves evenly on a log scale, so half the pump-down time covers half the decades. The
// clamps hold the end value once the time is up, even before settle changes the state.
double Systems::chamber_pressure(Instant now) const {
    using namespace systems;
    switch (vacuum) {
        case VacuumState::Vented:
            return kAtmosphere;
        case VacuumState::Pumping: {
            double t = elapsed(vacuum_since, now);
            return std::max(kAtmosphere * std::pow(10.0, -kDecades * t / kPumpDownSeconds), kBasePressure);
        }
        case VacuumState::Pumped:
            return kBasePressure;
        case VacuumState::Venting: {
            double t = elapsed(vacuum_since, now);
            return std::min(kBasePressure * std::pow(10.0, kDecades * t / kVentSeconds), kAtmosphere);
        }
    }
    return kAtmosphere;
}

bool Systems::vacuum_busy(Instant now) const {
    double t = elapsed(vacuum_since, now);
    return (vacuum == VacuumState::Pumping && t < systems::kPumpDownSeconds) ||
           (vacuum == VacuumState::Venting && t < systems::kVentSeconds);
}

// With the heat exchanger out no nitrogen is used. At 190 mg/s the use is 0.0045 * 190 / 25 =
// 0.0342 per hour, so a full dewar lasts about 29 hours.
double Systems::dewar_level_at(Instant now) const {
    if (!heat_exchanger_in) return dewar_level;
    double h = elapsed(dewar_since, now) / 3600.0;
    double use = kDewarUsePer25 * n2_flow * h / 25.0;
    return std::max(dewar_level - use, 0.0);
}

double Systems::contamination_rate(Instant now) const {
    if (vacuum == VacuumState::Vented) return 0;
    if (!(stage_temperature(now) < systems::kContaminationStage)) return 0;
    return shield_in ? systems::kContaminationShielded : systems::kContaminationBare;
}

void Systems::pump(Instant now) {
    if (vacuum == VacuumState::Pumping || vacuum == VacuumState::Pumped) return;
    rebase(now);
    double p = chamber_pressure(now);
    double f = std::clamp(std::log10(systems::kAtmosphere / p) / systems::kDecades, 0.0, 1.0);
    vacuum = VacuumState::Pumping;
    // The start is dated back by the share of the ramp already covered, so pumping a half-vented
    // chamber goes on from its present pressure. At the middle of the log scale f is 0.5; from
    // atmosphere it is 0.
    vacuum_since = before(now, f * systems::kPumpDownSeconds);
}

// Refuses while the stage is too cold. A chamber already venting or vented is left as it is and
// counts as success.
Status Systems::vent(Instant now) {
    if (!(stage_temperature(now) >= systems::kVentMinStage)) return SimError::refused(kStageCold);
    if (vacuum == VacuumState::Pumping || vacuum == VacuumState::Pumped) {
        rebase(now);
        double p = chamber_pressure(now);
        double f = std::clamp(std::log10(p / systems::kBasePressure) / systems::kDecades, 0.0, 1.0);
        vacuum = VacuumState::Venting;
        vacuum_since = before(now, f * systems::kVentSeconds);
    }
    return {};
}

SystemsState Systems::state(Instant now) const {
    SystemsState s;
    s.vacuum = vacuum;
    s.chamber_pressure = chamber_pressure(now);
    s.gun_pressure = systems::kGunPressure;
    s.ion_column_pressure = vacuum == VacuumState::Pumped
                                ? systems::kIonColumnPressure
                                : systems::kIonColumnPressure + 1e-6 * s.chamber_pressure;
    s.n2_flow = n2_flow;
    s.heat_exchanger_in = heat_exchanger_in;
    s.dewar_level = dewar_level_at(now);
    s.shield_in = shield_in;
    s.stage_temperature = stage_temperature(now);
    s.shield_temperature = shield_temperature(now);
    s.contamination = contamination + contamination_rate(now) * elapsed(contamination_since, now);
    s.devitrified = devitrified;
    s.sleeping = sleeping;
    s.homed = homed;
    return s;
}

// Must run before any field that affects a rate changes. The dewar level is brought up to date
// before the targets are chosen, because an empty dewar, like zero flow or a removed heat
// exchanger, sends both targets to ambient.
void Systems::rebase(Instant now) {
    double inc = contamination_rate(now) * elapsed(contamination_since, now);
    frost += inc;
    contamination += inc;
    contamination_since = now;

    dewar_level = dewar_level_at(now);
    dewar_since = now;

    double a = systems::kAmbient, b = systems::kAmbient;
    if (n2_flow > 0 && dewar_level > 0 && heat_exchanger_in) {
        a = systems::stage_target(n2_flow);
        b = systems::shield_target(a);
    }
    double stage_now = stage.value(now);
    // Starting from the present temperature avoids a jump when the target changes, and the time
    // constant follows the direction of the change.
    stage = Relaxation{stage_now, a, a < stage_now ? systems::kCoolingTau : systems::kWarmingTau, now};
    double shield_now = shield.value(now);
    shield = Relaxation{shield_now, b, b < shield_now ? systems::kCoolingTau : systems::kWarmingTau, now};
}

void Systems::settle(Instant now, bool vitreous) {
    double t = elapsed(vacuum_since, now);
    if (vacuum == VacuumState::Pumping && t >= systems::kPumpDownSeconds) vacuum = VacuumState::Pumped;
    else if (vacuum == VacuumState::Venting && t >= systems::kVentSeconds) vacuum = VacuumState::Vented;

    // The stored level is still positive while the computed one has reached zero, which marks the
    // moment the dewar ran dry. The rebase stores the zero, so this does not fire again until a
    // refill.
    if (heat_exchanger_in && dewar_level > 0 && dewar_level_at(now) == 0) rebase(now);

    // The flag stays set when the stage cools again; clear_for_new_samples resets it.
    if (vitreous && stage_temperature(now) > systems::kDevitrification) devitrified = true;
}

bool Systems::cryo_busy(Instant now) const {
    return std::abs(stage.value(now) - stage.target) > kSteadyWithin ||
           std::abs(shield.value(now) - shield.target) > kSteadyWithin;
}

// The range check comes first, so a refused update changes nothing. The first rebase closes the
// past under the old settings and the second picks targets for the new ones. The refill sits
// between them, since the first would otherwise subtract past use from the new level.
Status Systems::set_cryo(const CryoUpdate& u, Instant now) {
    if (u.n2_flow) QUORIN_TRY(check_range("n2_flow", *u.n2_flow, 0, systems::kMaxN2Flow));
    rebase(now);
    if (u.n2_flow) n2_flow = *u.n2_flow;
    if (u.heat_exchanger_in) heat_exchanger_in = *u.heat_exchanger_in;
    if (u.shield_in) shield_in = *u.shield_in;
    if (u.refill_dewar == true) {
        dewar_level = 1;
        dewar_since = now;
    }
    rebase(now);
    return {};
}

// Hands the frost built up so far to the caller and starts again from zero, while the
// contamination total is kept.
double Systems::take_frost(Instant now) {
    rebase(now);
    double f = frost;
    frost = 0;
    contamination_since = now;
    return f;
}

void Systems::clear_for_new_samples(Instant now) {
    rebase(now);
    frost = 0;
    contamination = 0;
    contamination_since = now;
    devitrified = false;
}

}  // namespace quorin
