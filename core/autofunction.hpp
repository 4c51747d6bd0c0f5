// The automatic adjustments of a beam column: focus, stigmator, and contrast with brightness.
//
// Each one renders trial frames of a private copy of a snapshot with changed column settings,
// scores them and searches for the best settings, and returns them as a ColumnUpdate. Nothing
// here changes the simulator or reads the clock; the caller (the gateway) applies the update.
//
// Every trial frame is 768 × 512 pixels, dwell time 3e-6 s, one frame, and is rendered by the
// caller's render function; the gateway renders them with noise seed 0, so two trial frames of
// equal settings are equal and a run on an instrument at rest is repeatable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/application.hpp"
#include "core/column.hpp"
#include "core/error.hpp"
#include "core/imaging.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace quorin {

// The three automatic adjustments, in this order.
enum class AutoFunction : std::uint8_t { Focus, Stigmator, ContrastBrightness };

namespace autofunction {

// Renders `state` with the fully set `request` (no range checks). The independent trial frames
// of a scan or a score are rendered side by side: it is called from several threads at once.
using RenderFn = std::function<Image(const MicroscopeState& state, const ImageRequest& request)>;

// Trial frame size and dwell time.
inline constexpr std::uint32_t kTrialWidth = 768;
inline constexpr std::uint32_t kTrialHeight = 512;
inline constexpr double kTrialDwell = 3e-6;
// Working distances every focus candidate is clamped to (m).
inline constexpr double kMinWorkingDistance = 0.0005;
inline constexpr double kMaxWorkingDistance = 0.05;
inline constexpr double kGolden = 0.6180339887498949;

// The sharpness of an 8-bit image of `width` × `height` pixels (row-major): the population
// variance of the sums of its 2 × 2 blocks, taken row of blocks by row of blocks. A trailing
// odd column or row is left out. 0 for an image smaller than one block.
double sharpness(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

// Maximises `f` on [lo, hi] by golden-section search with `steps` evaluations after the first
// two; a tie keeps the upper sub-interval. Returns the middle of the last interval.
double golden_section(const std::function<double(double)>& f, double lo, double hi, int steps);

// The first best of `score` over centre + offset(k) for k = first … last: the best starts as
// `centre` with the most negative finite score and is replaced only by a strictly greater
// score, so ties keep the earlier point and NaN never wins. The first point is scored alone,
// the others side by side: `score` is called from several threads at once.
double scan(const std::function<double(double)>& score, double centre, int first, int last,
            const std::function<double(int)>& point);

// The signal estimates of a contrast-and-brightness frame: one per 4 × 4 block (row by row),
// the inverse of the grey-level mapping at brightness 0.5 and contrast 0.
std::vector<double> levels(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

// Brightness and contrast that map the 2nd and 98th percentile of `levels` to 0.15 and 0.80 of
// full scale (contrast within [0.15, 0.85], brightness within [0, 1]); `current` (brightness,
// contrast) when the spread is below 0.05 or the upper percentile is not above 0. `levels` is
// sorted in place.
std::array<double, 2> contrast_brightness(std::vector<double>& levels, std::array<double, 2> current);

// One run's context: the snapshot, the render function and the beam.
class Trial {
public:
    Trial(const MicroscopeState& snapshot, const RenderFn& render, Beam beam)
        : snapshot_(snapshot), render_(render), beam_(beam) {}

    // The trial frame of column settings `c`: the snapshot copied, the beam's settings and
    // probe optics replaced by `c`'s, everything else (sample distance, surface angle, active,
    // the other beam, the stage, the scene) as in the snapshot.
    Image frame(const ColumnSettings& c) const;
    // The sharpness of the trial frame of `c` at brightness 0.3 and contrast 0.
    double sharpness(ColumnSettings c) const;
    // The best working distance for `c` (m): three scans of 25 points, then 12 golden-section
    // steps; always within [0.0005, 0.05].
    double focus(const ColumnSettings& c) const;
    // Searches stigmator axis `axis` of `c` (17-point scan, 10 golden-section steps; each value
    // scored by its best of five focus offsets) and stores the result in `c`.
    void stigmator_axis(ColumnSettings& c, int axis) const;
    // The block levels of the trial frame of `c` at brightness 0.5 and contrast 0.
    std::vector<double> levels(ColumnSettings c) const;

    Beam beam() const { return beam_; }

private:
    const MicroscopeState& snapshot_;
    const RenderFn& render_;
    Beam beam_;
};

// Runs `function` for `beam` on `snapshot`. The update holds only working_distance (focus),
// working_distance and stigmator (stigmator), or brightness and contrast
// (contrast_brightness); the values are judged when the update is applied. Refused, with
// nothing to change, when the beam is not imaging: every trial frame of a focus or stigmator
// search alike (no setting sharper than another), or a contrast-brightness frame of a beam
// that does not scan.
Result<ColumnUpdate> run(AutoFunction function, Beam beam, const MicroscopeState& snapshot, const RenderFn& render);

}  // namespace autofunction
}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::AutoFunction> {
    static constexpr std::array<std::string_view, 3> names{"focus", "stigmator", "contrast_brightness"};
};
// Read by name; a one-key object {"focus": null} reads the same as "focus".
template <>
struct quorin::json::Codec<quorin::AutoFunction> {
    static Json write(quorin::AutoFunction v) { return std::string(name_of(v)); }
    static Status read(const Json& j, quorin::AutoFunction& out) { return read_unit_variant(j, out); }
};
