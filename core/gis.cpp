/*
 * Models gas ports and the curing of deposited precursor without stepping time: stored values
 * change only on an event, and readings are worked out from the instant of the last one. A port's
 * temperature follows from its last rebase, its flux from that temperature, and its dose from the
 * flux and the time its valve has been open. Updates and shut-down must therefore read the old
 * dose and rebase before they change settings, and they hand the dose of a closing valve to the
 * caller. The cure part merges settled and running exposures into rectangles, which a point query
 * then sums.
 */
#include "core/gis.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "core/numeric.hpp"

namespace quorin {

namespace {

// Both tables are indexed by the numeric value of Gas, so their order must follow that enum. Each
// maximum lies 25 °C above the working temperature.
constexpr std::array<double, kGasCount> kMaxSetpoint{65, 70, 90, 65, 47};
constexpr std::array<double, kGasCount> kWorkingTemperature{40, 45, 65, 40, 22};

constexpr std::string_view kOtherNeedleIn = "已经有另一根 GIS 针插着，先把它退出";
constexpr std::string_view kNotWarm = "坩埚还没热好，等加热完成再开阀";

// A port is warm within this distance of its setpoint, °C.
constexpr double kWarmWithin = 0.5;

double dist2(const Vec3& a, const Vec3& b) {
    Vec3 d = a - b;
    return d.dot(d);
}

// The 1e-24 limits apply to squared distances, so they mean 1e-12, the same tolerance as for the
// half sizes.
bool same_rectangle(const CureField& a, const CureField& b) {
    return dist2(a.centre, b.centre) < 1e-24 && dist2(a.right, b.right) < 1e-24 && dist2(a.up, b.up) < 1e-24 &&
           std::abs(a.half_width - b.half_width) < 1e-12 && std::abs(a.half_height - b.half_height) < 1e-12;
}

}  // namespace

double gis::max_setpoint(Gas g) { return kMaxSetpoint[static_cast<std::size_t>(g)]; }
double gis::working_temperature(Gas g) { return kWorkingTemperature[static_cast<std::size_t>(g)]; }

// ---- Port ------------------------------------------------------------------------------

double Port::temperature(Instant now) const {
    double target = heater_on ? setpoint : systems::kAmbient;
    double dt = elapsed(rebased_at, now);
    // The gap to the target shrinks exponentially: after one kHeatTau about 37 % of it is left.
    return target + (base_temperature - target) * std::exp(-dt / gis::kHeatTau);
}

namespace {
double flux_at(Gas gas, double temperature) {
    // Flux is 1 at the working temperature and doubles every 10 °C: 2 at 10 above, 0.5 at 10
    // below.
    return std::exp2((temperature - gis::working_temperature(gas)) / 10.0);
}
}  // namespace

double Port::flux(Instant now) const { return flux_at(gas, temperature(now)); }

// A closed valve gives nothing, which differs from a dose of 0 just after opening. At flux 1, 30 s
// open with flow 50 gives 15.
std::optional<double> Port::dose(Instant now) const {
    if (!opened_at) return std::nullopt;
    double t = elapsed(*opened_at, now);
    return t * flow / 100.0 * flux(now);
}

GasState Port::state(Instant now) const {
    GasState s;
    double t = temperature(now);
    s.gas = gas;
    double off = std::abs(t - setpoint);
    if (heater_on && off < kWarmWithin) {
        s.heat = Heat::Warm;
        s.heat_progress = 1;
    } else if (heater_on) {
        s.heat = Heat::Heating;
        // With a setpoint 40 above ambient and 10 still to go, progress is 0.75. The lower bound
        // on the divisor matters because a setpoint equal to ambient is allowed.
        s.heat_progress = std::clamp(1.0 - off / std::max(std::abs(setpoint - systems::kAmbient), kWarmWithin), 0.0, 1.0);
    } else {
        s.heat = Heat::Cold;
        s.heat_progress = 0;
    }
    s.setpoint = setpoint;
    s.working_temperature = gis::working_temperature(gas);
    s.flux = flux_at(gas, t);
    s.inserted = inserted;
    s.open = opened_at.has_value();
    s.temperature = t;
    s.flow = flow;
    return s;
}

// Call this before changing setpoint or heater_on, or the past would be recomputed towards the new
// target and the temperature would jump. The temperature must be read before rebased_at moves.
void Port::rebase(Instant now) {
    base_temperature = temperature(now);
    rebased_at = now;
}

// ---- Gis -------------------------------------------------------------------------------

Gis Gis::make_default(Instant created) {
    Gis g;
    for (std::size_t i = 0; i < kGasCount; ++i) {
        Port& p = g.ports[i];
        p.gas = static_cast<Gas>(i);
        p.heater_on = false;
        p.inserted = false;
        p.setpoint = kWorkingTemperature[i];
        p.flow = 100;
        p.opened_at.reset();
        p.base_temperature = systems::kAmbient;
        p.rebased_at = created;
    }
    return g;
}

std::vector<GasState> Gis::states(Instant now) const {
    std::vector<GasState> out;
    out.reserve(ports.size());
    for (const Port& p : ports) out.push_back(p.state(now));
    return out;
}

std::vector<GasDose> Gis::flowing(Instant now) const {
    std::vector<GasDose> out;
    for (const Port& p : ports)
        if (auto d = p.dose(now)) out.emplace_back(p.gas, *d);
    return out;
}

bool Gis::any_heating(Instant now) const {
    return std::any_of(ports.begin(), ports.end(),
                       [&](const Port& p) { return p.heater_on && p.state(now).heat == Heat::Heating; });
}

Result<std::optional<GasDose>> Gis::update(Gas gas, const GasUpdate& u, Instant now) {
    // Every refusal comes before the first change, so a refused update leaves the port as it was.
    if (u.insert == true) {
        for (const Port& p : ports)
            if (p.gas != gas && p.inserted) return SimError::refused(kOtherNeedleIn);
    }
    Port& port = this->port(gas);
    // Judged on the heat before this update: switching the heater on and opening a cold port in
    // one request is refused.
    if (u.open == true && port.state(now).heat != Heat::Warm) return SimError::refused(kNotWarm);
    if (u.flow) QUORIN_TRY(check_range("flow", *u.flow, 0.01, 100));
    if (u.temperature) QUORIN_TRY(check_range("temperature", *u.temperature, systems::kAmbient, gis::max_setpoint(gas)));

    // Taken before the new flow and heater settings apply, so a valve closed by this update
    // reports the dose under the old ones.
    std::optional<double> d = port.dose(now);
    if (u.flow) port.flow = *u.flow;
    if (u.temperature || u.heat) port.rebase(now);
    if (u.temperature) port.setpoint = *u.temperature;
    if (u.heat) port.heater_on = *u.heat;
    if (u.insert) port.inserted = *u.insert;

    // The valve opens only on an inserted needle over a heated crucible: retracting the needle
    // or switching the heater off closes it, also when the same update asks it to open.
    bool close;
    if (!port.inserted || !port.heater_on || u.open == false) {
        close = true;
    } else {
        // Asking an open valve to open keeps its start time, so its dose goes on growing.
        if (u.open == true && !port.opened_at) port.opened_at = now;
        close = false;
    }
    if (close && d) {
        port.opened_at.reset();
        return std::optional<GasDose>(GasDose{gas, *d});
    }
    return std::optional<GasDose>{};
}

std::vector<GasDose> Gis::shut_down(Instant now) {
    std::vector<GasDose> out;
    for (Port& p : ports) {
        if (auto d = p.dose(now)) {
            p.opened_at.reset();
            out.emplace_back(p.gas, *d);
        }
        // Fixes the present temperature while the heater state is still the old one, so cooling
        // starts from there.
        p.rebase(now);
        p.heater_on = false;
        p.inserted = false;
    }
    return out;
}

// ---- precursor cure --------------------------------------------------------------------

PrecursorCure PrecursorCure::make_default(Instant created) {
    PrecursorCure c;
    c.since = created;
    return c;
}

std::vector<CureField> PrecursorCure::fields(Instant now) const {
    std::vector<CureField> out;
    out.reserve(settled.size() + exposures.size());
    out = settled;
    double t = elapsed(since, now);
    for (const CureField& e : exposures) {
        // For a running exposure, dose is a rate, multiplied by the time since the common start.
        double add = e.dose * t;
        // Written as a negation so that NaN is skipped too.
        if (!(add > 0)) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const CureField& f) { return same_rectangle(f, e); });
        if (it != out.end()) {
            it->dose += add;
        } else {
            out.push_back(e);
            out.back().dose = add;
        }
    }
    if (out.size() > gis::kMaxCureFields) {
        std::stable_sort(out.begin(), out.end(), [](const CureField& a, const CureField& b) {
            // A total order even for NaN, which the sort requires; the largest doses are kept.
            return std::strong_order(a.dose, b.dose) > 0;
        });
        out.resize(gis::kMaxCureFields);
    }
    return out;
}

// Edges count as inside, overlapping fields add up, and distance along the rectangle's normal is
// ignored. No field gives 0, and a summed dose of 2 gives about 0.63.
double gis::cured_at(std::span<const CureField> fields, const Vec3& p) {
    double sum = 0;
    for (const CureField& f : fields) {
        Vec3 d = p - f.centre;
        if (std::abs(d.dot(f.right)) <= f.half_width && std::abs(d.dot(f.up)) <= f.half_height) sum += f.dose;
    }
    return 1.0 - std::exp(-sum / 2.0);
}

}  // namespace quorin
