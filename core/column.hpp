// The two beam columns: their settings, the values each offers, the checked change of the
// settings, the ion-species switch-over, the change of ion source, and the probe optics
// derived from the settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/beam.hpp"
#include "core/detector.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/machine.hpp"
#include "core/materials.hpp"
#include "core/time.hpp"

namespace quorin {

// The settings of one column that clients see and change.
struct ColumnSettings {
    double voltage = 0;                             // V
    double current = 0;                             // A
    double working_distance = 0;                    // m
    double horizontal_field_width = 0;              // m
    std::array<double, 2> stigmator{};              // x, y
    std::array<double, 2> beam_shift{};             // m, x, y
    double scan_rotation = 0;                       // rad, in (-pi, pi]
    bool on = false;
    bool blanked = false;
    double dwell_time = 0;                          // s per pixel
    std::uint32_t line_integration = 1;             // 1..255
    std::array<std::uint32_t, 2> resolution{};      // width, height (pixels)
    double brightness = 0;                          // 0..1
    double contrast = 0;                            // 0..1
    std::optional<IonSpecies> species;              // absent on the electron column
    Detector detector = Detector::Etd;
    SignalMode mode = SignalMode::Se;

    bool operator==(const ColumnSettings&) const = default;
};

// A partial change of ColumnSettings; an absent field leaves the setting as it is.
struct ColumnUpdate {
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> working_distance;
    std::optional<double> horizontal_field_width;
    std::optional<std::array<double, 2>> stigmator;
    std::optional<std::array<double, 2>> beam_shift;
    std::optional<double> scan_rotation;
    std::optional<bool> on;
    std::optional<bool> blanked;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> line_integration;
    std::optional<std::array<std::uint32_t, 2>> resolution;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<IonSpecies> species;
    std::optional<Detector> detector;
    std::optional<SignalMode> mode;

    bool operator==(const ColumnUpdate&) const = default;
};

// What a column offers, each list ascending.
struct Presets {
    std::vector<double> voltages;                          // V
    std::vector<double> currents;                          // A
    std::vector<std::array<std::uint32_t, 2>> resolutions; // width, height
    std::vector<double> dwell_times;                       // s
    std::vector<IonSpecies> species;
    std::vector<DetectorPair> detectors;
};

// What the settings mean for the beam; derived on demand, never stored.
struct Optics {
    double probe_diameter = 0;           // m, full width at half maximum at focus
    double convergence = 0;              // rad; a defocus dz blurs by dz * convergence
    double astigmatism = 0;              // m, focal difference of the astigmatic axes
    double astigmatism_angle = 0;        // rad, direction of the astigmatic axis in the image
    std::array<double, 2> image_offset{};// m, shift of the image centre
    double yield_factor = 0;             // multiplier of the detected signal
    double counts_per_pixel = 0;         // primaries per pixel, line integration included
};

// One beam column.
struct Column {
    ColumnSettings settings;
    // End of an ion-species switch-over; absent when none was started since the last source change.
    std::optional<Instant> switching_until;
    Beam beam = Beam::Electron;
    // Ion source the column was last set to (meaningful for the ion column only).
    IonSource source = IonSource::Plasma;

    // True while a species switch-over runs at `t`.
    bool switching(Instant t) const { return switching_until && *switching_until > t; }

    // Checks every given field in a fixed order and applies the update as a whole; the first
    // failure is returned and nothing is changed. A species change at `now` starts a
    // switch-over that lasts until `now` + 20 s.
    Status update(const ColumnUpdate& u, Instant now);

    // Applies a new ion source: species, current and voltage move to the nearest offered
    // values (nearest in logarithm for current and voltage) and any switch-over is cleared.
    void set_source(IonSource s);
};

namespace column {

// Seconds an ion-species switch-over lasts.
inline constexpr double kSwitchSeconds = 20.0;

// What the electron column (`source` ignored) or the ion column with that source offers. A
// fresh record each call.
Presets presets(Beam beam, IonSource source);

// The probe optics of a column with the given settings.
Optics optics(Beam beam, const ColumnSettings& s);

}  // namespace column
}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::ColumnUpdate> {
    static constexpr auto list = std::make_tuple(
        field("voltage", &ColumnUpdate::voltage), field("current", &ColumnUpdate::current),
        field("working_distance", &ColumnUpdate::working_distance),
        field("horizontal_field_width", &ColumnUpdate::horizontal_field_width),
        field("stigmator", &ColumnUpdate::stigmator), field("beam_shift", &ColumnUpdate::beam_shift),
        field("scan_rotation", &ColumnUpdate::scan_rotation), field("on", &ColumnUpdate::on),
        field("blanked", &ColumnUpdate::blanked), field("dwell_time", &ColumnUpdate::dwell_time),
        field("line_integration", &ColumnUpdate::line_integration),
        field("resolution", &ColumnUpdate::resolution), field("brightness", &ColumnUpdate::brightness),
        field("contrast", &ColumnUpdate::contrast), field("species", &ColumnUpdate::species),
        field("detector", &ColumnUpdate::detector), field("mode", &ColumnUpdate::mode));
};
// Any subset of keys as an object; as an array, exactly the 17 values in key order.
template <>
struct quorin::json::Codec<quorin::ColumnUpdate> : AllFieldsCodec<quorin::ColumnUpdate> {};
template <>
struct quorin::json::Fields<quorin::Presets> {
    static constexpr auto list = std::make_tuple(
        field("voltages", &Presets::voltages), field("currents", &Presets::currents),
        field("resolutions", &Presets::resolutions), field("dwell_times", &Presets::dwell_times),
        field("species", &Presets::species), field("detectors", &Presets::detectors));
};
