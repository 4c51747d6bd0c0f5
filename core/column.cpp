/*
 * Holds the value lists of the two beam columns and the rules that change and interpret their
 * settings. `offer` picks the lists for a beam and source, and `presets`, `Column::update` and
 * `Column::set_source` all draw on it, so limits and presets stay in step. An update is checked in
 * full before anything is written, whereas a source change moves existing settings onto the new
 * lists without refusing. `optics` is a pure function of the settings and turns them into probe
 * size, blur, image offset and dose.
 */
#include "core/column.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace quorin {

namespace {

// ---- offered values -------------------------------------------------------------------

constexpr std::array<double, 9> kElectronVoltages{500, 1000, 2000, 3000, 5000, 10000, 15000, 20000, 30000};
constexpr std::array<double, 16> kElectronCurrents{1.6e-12, 3.1e-12, 6.3e-12, 13e-12, 25e-12, 50e-12,
                                                   100e-12, 200e-12, 400e-12, 800e-12, 1.6e-9, 3.2e-9,
                                                   6.4e-9,  13e-9,   26e-9,   51e-9};
constexpr std::array<double, 6> kGalliumVoltages{1000, 2000, 5000, 8000, 16000, 30000};
constexpr std::array<double, 11> kGalliumCurrents{1e-12, 10e-12, 30e-12, 50e-12, 100e-12, 300e-12,
                                                  1e-9,  3e-9,   9e-9,   21e-9,  65e-9};
constexpr std::array<double, 6> kPlasmaVoltages{2000, 5000, 8000, 12000, 16000, 30000};
constexpr std::array<double, 12> kPlasmaCurrents{1.5e-12, 10e-12, 30e-12, 100e-12, 300e-12, 1e-9,
                                                 4e-9,    15e-9,  60e-9,  200e-9,  1.3e-6,  2.5e-6};
constexpr std::array<std::array<std::uint32_t, 2>, 4> kResolutions{{{768, 512}, {1536, 1024}, {3072, 2048}, {6144, 4096}}};
constexpr std::array<double, 9> kDwellTimes{25e-9, 50e-9, 100e-9, 300e-9, 500e-9, 1e-6, 3e-6, 10e-6, 30e-6};
constexpr std::array<IonSpecies, 1> kGalliumSpecies{IonSpecies::Ga};
constexpr std::array<IonSpecies, 4> kPlasmaSpecies{IonSpecies::Xe, IonSpecies::Ar, IonSpecies::O2, IonSpecies::N2};

// The lists that depend on the column and source, without copying them.
struct Offer {
    // These spans view the constant tables above, which live for the whole program, so an `Offer`
    // can be returned by value without dangling.
    std::span<const double> voltages;
    std::span<const double> currents;
    std::span<const IonSpecies> species;
};

// The source is ignored for the electron column, whose species list is empty. On the ion column,
// each source other than gallium gets the plasma lists.
Offer offer(Beam beam, IonSource source) {
    if (beam == Beam::Electron) return {kElectronVoltages, kElectronCurrents, {}};
    if (source == IonSource::Gallium) return {kGalliumVoltages, kGalliumCurrents, kGalliumSpecies};
    return {kPlasmaVoltages, kPlasmaCurrents, kPlasmaSpecies};
}

// The offered value nearest to `v` in logarithm; the earlier one wins a tie.
double nearest_in_log(std::span<const double> offered, double v) {
    // Distance in logarithm compares ratios: 12000 V against the gallium list goes to 16000 (ratio
    // 1.33) rather than 8000 (ratio 1.5), though both are 4000 V away. A `v` of 0, below 0 or NaN
    // never gives a smaller distance, so the first offered value is returned.
    double best = offered.front();
    double best_d = std::abs(std::log(best) - std::log(v));
    for (std::size_t i = 1; i < offered.size(); ++i) {
        double d = std::abs(std::log(offered[i]) - std::log(v));
        if (d < best_d) {
            best = offered[i];
            best_d = d;
        }
    }
    return best;
}

// ---- update limits --------------------------------------------------------------------

constexpr double kMinWorkingDistance = 0.0005, kMaxWorkingDistance = 0.05;
constexpr double kMinFieldWidth = 1e-7, kMaxFieldWidth = 0.003;
constexpr double kElectronStigmator = 1, kIonStigmator = 3;
constexpr double kMaxBeamShift = 5e-5;
constexpr double kMinDwell = 1e-8, kMaxDwell = 0.001;
constexpr double kMinLines = 1, kMaxLines = 255;
constexpr double kMinPixels = 16, kMaxPixels = 8192;

constexpr std::string_view kSpeciesOnElectron = "离子种类只有 FIB 能设";
constexpr std::string_view kSpeciesNotOffered = "这台机器的离子源没有这种离子（Ga 源只有 Ga；等离子源是 Xe/Ar/O₂/N₂）";

Status check_pair(std::string_view what, const std::array<double, 2>& v, double lo, double hi) {
    QUORIN_TRY(check_range(what, v[0], lo, hi));
    return check_range(what, v[1], lo, hi);
}

// Only the ends of the list count as limits, so 7000 V passes on the electron column although it
// is not a preset. This relies on the lists being ascending.
Status check_offered(std::string_view what, double v, std::span<const double> offered) {
    return check_range(what, v, offered.front(), offered.back());
}

}  // namespace

// ---- presets ------------------------------------------------------------------------------

namespace column {

Presets presets(Beam beam, IonSource source) {
    Offer o = offer(beam, source);
    auto pairs = detector::offered(beam);
    return Presets{
        {o.voltages.begin(), o.voltages.end()},
        {o.currents.begin(), o.currents.end()},
        {kResolutions.begin(), kResolutions.end()},
        {kDwellTimes.begin(), kDwellTimes.end()},
        {o.species.begin(), o.species.end()},
        {pairs.begin(), pairs.end()},
    };
}

}  // namespace column

// ---- checked update -----------------------------------------------------------------------

Status Column::update(const ColumnUpdate& u, Instant now) {
    const bool is_ion = beam == Beam::Ion;
    Offer o = offer(beam, source);
    // The order of the checks decides which error a caller sees when several fields are bad.
    // Nothing in `settings` may be written before the last check, or a refused update would leave
    // a partial change behind.
    if (u.voltage) QUORIN_TRY(check_offered("voltage", *u.voltage, o.voltages));
    if (u.current) QUORIN_TRY(check_offered("current", *u.current, o.currents));
    if (u.working_distance)
        QUORIN_TRY(check_range("working_distance", *u.working_distance, kMinWorkingDistance, kMaxWorkingDistance));
    if (u.horizontal_field_width)
        QUORIN_TRY(check_range("horizontal_field_width", *u.horizontal_field_width, kMinFieldWidth, kMaxFieldWidth));
    if (u.stigmator) {
        double limit = is_ion ? kIonStigmator : kElectronStigmator;
        QUORIN_TRY(check_pair("stigmator", *u.stigmator, -limit, limit));
    }
    if (u.beam_shift) QUORIN_TRY(check_pair("beam_shift", *u.beam_shift, -kMaxBeamShift, kMaxBeamShift));
    // The wrapped angle waits here until the commit, because a later check can still refuse the
    // update. An angle of 3π/2, for instance, is kept as −π/2.
    std::optional<double> rotation;
    if (u.scan_rotation) {
        // An angle that is not finite has no place in (-pi, pi]; it is refused like a range.
        if (!std::isfinite(*u.scan_rotation))
            return SimError::out_of_range("scan_rotation", *u.scan_rotation, -kPi, kPi);
        rotation = wrap_angle(*u.scan_rotation);
    }
    if (u.dwell_time) QUORIN_TRY(check_range("dwell_time", *u.dwell_time, kMinDwell, kMaxDwell));
    if (u.line_integration)
        QUORIN_TRY(check_range("line_integration", static_cast<double>(*u.line_integration), kMinLines, kMaxLines));
    if (u.resolution) {
        const auto& r = *u.resolution;
        QUORIN_TRY(check_pair("resolution", {static_cast<double>(r[0]), static_cast<double>(r[1])}, kMinPixels,
                              kMaxPixels));
    }
    if (u.brightness) QUORIN_TRY(check_range("brightness", *u.brightness, 0, 1));
    if (u.contrast) QUORIN_TRY(check_range("contrast", *u.contrast, 0, 1));
    if (u.species) {
        if (!is_ion) return SimError::refused(kSpeciesOnElectron);
        if (std::find(o.species.begin(), o.species.end(), *u.species) == o.species.end())
            return SimError::refused(kSpeciesNotOffered);
    }
    // A detector or mode given alone is checked together with the current value of the other. With
    // Ice and Si set, sending only Etd is refused, since Etd with Si is not offered; both fields
    // must come in one update.
    if (u.detector || u.mode)
        QUORIN_TRY(detector::check_detector(beam, u.detector.value_or(settings.detector),
                                            u.mode.value_or(settings.mode)));

    // Every check passed: commit the whole update.
    if (u.species && u.species != settings.species) switching_until = after(now, column::kSwitchSeconds);
    // The species comparison above must run before `settings.species` is overwritten below, or no
    // change would be seen. Sending the current species again leaves a running switch-over as it
    // is, while another change during one restarts the time from `now`.
    ColumnSettings& s = settings;
    if (u.voltage) s.voltage = *u.voltage;
    if (u.current) s.current = *u.current;
    if (u.working_distance) s.working_distance = *u.working_distance;
    if (u.horizontal_field_width) s.horizontal_field_width = *u.horizontal_field_width;
    if (u.stigmator) s.stigmator = *u.stigmator;
    if (u.beam_shift) s.beam_shift = *u.beam_shift;
    if (rotation) s.scan_rotation = *rotation;
    if (u.on) s.on = *u.on;
    if (u.blanked) s.blanked = *u.blanked;
    if (u.dwell_time) s.dwell_time = *u.dwell_time;
    if (u.line_integration) s.line_integration = *u.line_integration;
    if (u.resolution) s.resolution = *u.resolution;
    if (u.brightness) s.brightness = *u.brightness;
    if (u.contrast) s.contrast = *u.contrast;
    if (u.species) s.species = u.species;
    if (u.detector) s.detector = *u.detector;
    if (u.mode) s.mode = *u.mode;
    return {};
}

// ---- source change ------------------------------------------------------------------------

void Column::set_source(IonSource s) {
    source = s;
    // The electron column records the source but keeps its settings, as its lists do not depend on
    // it.
    if (beam != Beam::Ion) return;
    Offer o = offer(Beam::Ion, s);
    // A species the new source also offers is kept; otherwise the first in the list is taken, so
    // Ga becomes Xe on a plasma source.
    if (!settings.species ||
        std::find(o.species.begin(), o.species.end(), *settings.species) == o.species.end())
        settings.species = o.species.front();
    settings.current = nearest_in_log(o.currents, settings.current);
    settings.voltage = nearest_in_log(o.voltages, settings.voltage);
    // Even when the species has just changed, no new switch-over starts here, so the column is
    // ready at once.
    switching_until.reset();
}

// ---- probe optics -------------------------------------------------------------------------

namespace column {

namespace {

// Raised to at least `lo`, then lowered to at most `hi` (NaN gives `lo`).
double clamp_up_down(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

constexpr double kElementaryCharge = 1.602176634e-19;

double probe_factor(std::optional<IonSpecies> sp) {
    if (!sp) return 1.0;
    switch (*sp) {
    case IonSpecies::Ar: return 1.2;
    case IonSpecies::O2:
    case IonSpecies::N2: return 1.3;
    default: return 1.0;
    }
}

double species_yield(std::optional<IonSpecies> sp) {
    if (!sp) return 1.0;
    switch (*sp) {
    case IonSpecies::Xe: return 1.0;
    case IonSpecies::Ar: return 0.85;
    case IonSpecies::O2:
    case IonSpecies::N2: return 0.7;
    case IonSpecies::Ga: return 0.95;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a species is added without a yield.
    return 1.0;
}

}  // namespace

// The voltage must be above 0, since both branches divide by `kv`. The `on` and `blanked` flags
// are not consulted, so a blanked beam still gets a nonzero count.
Optics optics(Beam beam, const ColumnSettings& s) {
    const double kv = s.voltage / 1000.0;
    const double i = s.current;
    Optics o;
    std::array<double, 2> optimum{};
    double astig_scale = 0, counting = 0;
    if (beam == Beam::Electron) {
        // A voltage term and a current term are added in quadrature. At 5 kV and 50 pA they are
        // about 1.1 nm and 2.1 nm, giving a probe of about 2.4 nm.
        o.probe_diameter = std::hypot((1.0 + 2.0 / kv) * 8e-10, std::sqrt(5.0 / kv) * 1.53e-5 * std::pow(i, 0.375));
        o.convergence = clamp_up_down(0.003 * std::pow(i / 5e-11, 0.25), 0.001, 0.02);
        o.yield_factor = std::pow(5.0 / kv, 0.6);
        optimum = {0.0057, -0.0031};
        astig_scale = 0.002;
        counting = 0.3;
        o.image_offset = s.beam_shift;
    } else {
        // An absent species takes the plasma formula with factor 1. At 30 kV, gallium gives 5 nm
        // at 1 pA, and xenon 15 nm at 1.5 pA.
        if (s.species == IonSpecies::Ga)
            o.probe_diameter = 5e-9 * std::pow(i / 1e-12, 0.43) * std::pow(30.0 / kv, 0.7);
        else
            o.probe_diameter =
                1.5e-8 * std::pow(i / 1.5e-12, 0.45) * std::pow(30.0 / kv, 0.6) * probe_factor(s.species);
        o.convergence = clamp_up_down(6e-4 * std::pow(i / 1e-10, 0.15), 2e-4, 0.005);
        o.yield_factor = std::pow(kv / 30.0, 0.3) * species_yield(s.species);
        optimum = {0.21, -0.14};
        astig_scale = 6e-5;
        counting = 1.5;
        const double c = std::cos(s.scan_rotation), sn = std::sin(s.scan_rotation);
        // A fixed offset of (6.5, −4) µm is turned by minus the scan rotation, then added to the
        // beam shift, which is not turned. At a rotation of π/2 the fixed part becomes (−4, −6.5)
        // µm.
        o.image_offset = {s.beam_shift[0] + 6.5e-6 * c - 4e-6 * sn, s.beam_shift[1] - 4e-6 * c - 6.5e-6 * sn};
    }
    const double dx = s.stigmator[0] - optimum[0];
    const double dy = s.stigmator[1] - optimum[1];
    // Astigmatism grows with the stigmator's distance from the optimum and is 0 exactly there. An
    // electron stigmator left at (0, 0) is about 0.0065 away, which gives about 13 µm.
    o.astigmatism = std::hypot(dx, dy) * astig_scale;
    // The angle is halved because an axis repeats after half a turn: reversing (dx, dy) turns the
    // axis by 90°. The result is not wrapped after the scan rotation is subtracted.
    o.astigmatism_angle = 0.5 * std::atan2(dy, dx) - s.scan_rotation;
    // Charge per pixel over the elementary charge, times a factor for the column: 50 pA for 1 µs
    // with one line is about 312 electrons, and 0.3 of that leaves about 94.
    o.counts_per_pixel = static_cast<double>(s.line_integration) * i * s.dwell_time / kElementaryCharge * counting;
    return o;
}

}  // namespace column

}  // namespace quorin
