// Image formation on the CPU: image requests and their defaults, the frame of one beam in
// specimen coordinates, the noise-free signal traced through the scene with the probe blur,
// and the shot noise with the grey-level mapping that makes the 8-bit image.
//
// The renderer interface. A frame is made from three inputs and nothing else of the
// instrument:
//   1. its FrameSetup, from `imaging::frame_setup` (the one reader of MicroscopeState for
//      imaging): which beam, the pixel grid, the beam geometry in the specimen frame, the
//      specimen pose, the detector, the per-material signals, the probe and blur, the signal
//      scale, the defocus of a missed ray, the noise level and the grey-level mapping;
//   2. the display scene: the snapshot's `scene`, an immutable SceneVersion;
//   3. the cure fields of the flash precursor: the snapshot's `cure_fields` (at most 16);
// plus, for the 8-bit pixels, a noise seed (the frame number). The same inputs give the same
// frame, bit for bit, on any number of threads. The CPU renderer makes it in two steps,
// `clean_signal` (the expensive noise-free signal, worth keeping while its inputs stay the
// same) and `noise_pixels` (cheap); a GPU renderer makes the same frame in one call with the
// same inputs. A renderer holds nothing between frames: what it needs per thread (the
// SpecimenScratch of its rows) it makes and hands down itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/column.hpp"
#include "core/detector.hpp"
#include "core/error.hpp"
#include "core/fill_later.hpp"
#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace quorin {

// What a client asks for: which beam, how many pixels (0 asks for the beam's resolution),
// optionally a dwell time and a frame count.
struct ImageRequest {
    Beam beam = Beam::Electron;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> dwell_time;    // s per pixel
    std::optional<std::uint32_t> frames; // frames averaged into one image (noise only)

    // Fills the missing values from the requested beam's state and range-checks the result
    // (width, height, dwell time, frames, in this order). A 0 width or height takes both
    // from the beam's resolution.
    Result<ImageRequest> resolve(const MicroscopeState& state) const;

    bool operator==(const ImageRequest&) const = default;
};

// Everything one frame of one beam needs; lengths in metres, vectors in the specimen frame
// unless marked otherwise. A plain value: two set-ups compare equal field by field (a NaN
// anywhere makes them unequal). A field the trace or the finish reads must be compared by
// `same_trace` or `same_finish`; tests/imaging_test.cpp names every field and checks each.
struct FrameSetup {
    Beam beam = Beam::Electron;
    std::uint32_t width = 0, height = 0;
    double pixel_size = 0;   // m per pixel
    Vec3 origin;             // point on the ray through the image centre
    Vec3 u;                  // one pixel to the right
    Vec3 v;                  // one pixel up
    Vec3 dir;                // unit beam direction
    Vec3 toward;             // unit vector toward the source, chamber frame
    Vec3 detector_dir;       // unit direction of the detector, chamber frame
    double shading = 0;      // strength of the detector-facing term
    MaterialSignals materials{};
    double sigma_along = 0;  // frame-wide blur sigmas (pixels), along and across the astigmatic axis
    double sigma_across = 0;
    double blur_angle = 0;   // rad, astigmatic axis in the image
    double probe_sigma = 0;  // in-focus probe sigma, pixels
    double convergence = 0;  // rad
    double astig_half = 0;   // m, half the astigmatic focal separation
    double focus_t = 0;      // m, ray parameter of the focal point from `origin`
    double signal_scale = 0; // 0 when the beam is not active
    double noise = 0;        // relative shot-noise sigma
    double range = 0;        // m, electron interaction range (0 for ions)
    double brightness = 0;   // grey-level offset after mapping
    double gain = 0;         // grey-level gain after mapping
    bool active = false;
    SpecimenPose pose;       // the specimen pose of the frame (turns normals into the chamber)
    double miss_defocus = 0; // m, distance of the focus from the sample along the axis: the
                             // defocus of a pixel whose ray meets nothing

    bool operator==(const FrameSetup&) const = default;
};

// One grabbed frame with the state it was taken in (whose scene is shared, not copied).
struct Image {
    MicroscopeState state;
    std::vector<std::uint8_t> pixels;  // width × height grey levels, row 0 at the top
    double pixel_size = 0;             // m per pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Beam beam = Beam::Electron;
    // The instant `state` shows, in seconds from the clock's epoch (`seconds_since_epoch`), set
    // by the gateway: of two frames, the one with the larger time shows the later state. 0 on a
    // frame made outside the gateway.
    double time = 0;
};

namespace imaging {

// Work counters of one traced frame (the frame itself does not depend on them).
struct TraceStats {
    std::uint64_t field_evaluations = 0;  // queries of the scene's field (needle included)
    std::uint64_t trace_evaluations = 0;  // the part of them spent marching rays to the hit
    std::uint64_t needle_evaluations = 0; // queries of the needle alone (shadow)
    std::uint64_t hits = 0;               // pixels whose ray met the sample
};

// The frame of the requested beam of `state`. Accepts an unresolved request too: a missing
// dwell time counts as 1e-6 s and a missing frame count as 1. Never fails.
FrameSetup frame_setup(const MicroscopeState& state, const ImageRequest& request);

// The geometry trace of a frame: for each pixel (row 0 first) what its ray met and how the hit
// is shaded, before the probe blur. It does not depend on the focus, the stigmator, the
// brightness and contrast or the signal scale of the frame, so frames that differ in those
// alone (`same_trace`) share it; `finish_signal` makes a frame's noise-free signal from it.
// Empty (no pixels) for an inactive beam.
struct FrameTrace {
    std::uint32_t width = 0, height = 0;
    bool active = false;
    // Per pixel: the ray parameter of the hit (m), the material term of the signal
    // (flat + openness × topography × topographic × shadow), the detector-facing shading, and
    // how many of the kRangeSamples range samples under the hit lie in solid; kMissed for a ray
    // that met nothing. (Each row's pixels are written by the thread that traces the row.)
    FillLater<double> t;
    FillLater<double> material_term;
    FillLater<double> shade;
    FillLater<std::int8_t> solid;
    static constexpr std::int8_t kMissed = -1;
    // The samples of the electron range, evenly spaced along the beam under a hit (at the
    // middles of its sixteen equal parts), that weigh how much of the range runs through solid.
    static constexpr int kRangeSamples = 16;
    // Set when the trace was stopped before every row was traced: such a trace is not a frame.
    bool stopped = false;
};

// When to stop tracing a frame early: once `counter` no longer reads `seen` (never without a
// counter). The trace looks before each row.
struct TraceStop {
    const std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t seen = 0;
    bool requested() const { return counter && counter->load(std::memory_order_relaxed) != seen; }
};

// True when frames of set-ups `a` and `b` share one trace of a scene: everything the trace
// reads of them is equal (the image grid and beam geometry, the pose, the detector, the
// per-material signals, the electron range and whether the beam is active). A NaN in any of
// it makes them unequal.
bool same_trace(const FrameSetup& a, const FrameSetup& b);

// Which edits each sample of a trace evaluates: those that can reach its strip of pixels
// (`NearEdits`; the needle and the lifted bodies, too, only where they can come nearer than the
// rest, and the needle's shadow steps only where it lies close enough to cast one), or the
// frame's whole list with everything in every sample (the same trace, bit for bit, at a cost
// that grows with every edit; what tests and benchmarks hold the first against).
enum class TraceEdits : std::uint8_t { Near, Whole };

// The trace of a frame through `scene` (the display scene), the flash precursor shaded by
// `cure_fields`. With `stats` the work done is added to it.
FrameTrace trace_frame(const FrameSetup& frame, const Scene& scene, std::span<const CureField> cure_fields,
                       TraceStats* stats = nullptr, TraceStop stop = {}, TraceEdits edits = TraceEdits::Near);

// A frame's noise-free signal, one value per pixel, row 0 first: its pages are first touched
// by the threads that work it out.
using CleanSignal = FillLater<float>;

// The noise-free signal of a frame from a trace made for a set-up that `same_trace` matches
// with `frame`: each hit scaled and its defocus taken from the focus, then the probe blur.
// All zeros for an inactive beam or a trace of another size.
CleanSignal finish_signal(const FrameSetup& frame, const FrameTrace& trace);

// True when frames of set-ups `a` and `b`, both finished from `trace` (made for a set-up that
// `same_trace` matches with each), have the same noise-free signal bit for bit: everything
// the finish reads of them is the same number and every pixel's defocus rounds to the same
// float for both (frames whose focus differs by less than that rounding).
bool same_finish(const FrameSetup& a, const FrameSetup& b, const FrameTrace& trace);

// The noise-free signal of a frame: one value per pixel, row 0 first, traced through `scene`
// (the display scene) with the flash precursor shaded by `cure_fields` and the probe blur
// applied; all zeros for an inactive beam. With `stats` the work done is added to it.
CleanSignal clean_signal(const FrameSetup& frame, const Scene& scene, std::span<const CureField> cure_fields,
                         TraceStats* stats = nullptr);
// The same for the frame of a resolved request in a snapshot: its frame set-up, display scene
// and cure fields.
CleanSignal clean_signal(const MicroscopeState& state, const ImageRequest& request, TraceStats* stats = nullptr);

// The noise deviates of the first pixels of frames seeded by `seed`, worked out ahead for
// frames that share a seed (the trial frames of an auto function).
struct NoiseDeviates {
    std::uint64_t seed = 0;
    std::vector<double> g;  // noise_deviate(i, seed) of pixel i
};
NoiseDeviates noise_deviates(std::size_t n, std::uint64_t seed);

// The 8-bit pixels of a frame from its clean signal: shot noise seeded by `seed`, then the
// frame's grey-level mapping; `clean` is read only (a missing value counts as 0). The deviates
// are taken from `made` when it holds those of `seed` for every pixel. Never fails.
std::vector<std::uint8_t> noise_pixels(const FrameSetup& frame, std::span<const float> clean, std::uint64_t seed,
                                       const NoiseDeviates* made = nullptr);
// The image of a resolved request in a snapshot from its clean signal: `noise_pixels` of its
// frame set-up, carried with the snapshot. Never fails.
Image add_noise(const MicroscopeState& state, const ImageRequest& request, std::span<const float> clean,
                std::uint64_t seed, const NoiseDeviates* made = nullptr);

// The output function of SplitMix64.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The two uniform deviates of pixel `index` in the frame seeded by `seed`: the first in
// (0, 1), never 0; the second in [0, 1).
struct Uniforms {
    double u1 = 0, u2 = 0;
};
Uniforms noise_uniforms(std::uint64_t index, std::uint64_t seed);

// The standard normal deviate of pixel `index` (Box–Muller of its two uniforms).
double noise_deviate(std::uint64_t index, std::uint64_t seed);

// A grey level clamped to [0, 255] and truncated toward zero; NaN gives 0.
std::uint8_t grey_level(double level);

}  // namespace imaging
}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::ImageRequest> {
    static constexpr auto list = std::make_tuple(
        field("beam", &ImageRequest::beam), field("width", &ImageRequest::width),
        field("height", &ImageRequest::height), field("dwell_time", &ImageRequest::dwell_time),
        field("frames", &ImageRequest::frames));
};
