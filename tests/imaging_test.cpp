#include "core/imaging.hpp"
#include "core/specimen/grid.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <vector>

namespace quorin {
namespace {

// The electron column as a fresh instrument has it, focused on a sample at the eucentric
// point and scanning.
BeamState electron_beam() {
    BeamState b;
    b.beam = Beam::Electron;
    b.voltage = 5000;
    b.current = 5e-11;
    b.working_distance = 0.004;
    b.horizontal_field_width = 2e-5;
    b.on = true;
    b.dwell_time = 1e-7;
    b.resolution = {1536, 1024};
    b.brightness = 0.35;
    b.contrast = 0.5;
    b.detector = Detector::Etd;
    b.mode = SignalMode::Se;
    b.active = true;
    b.sample_distance = 0.004;
    return b;
}

BeamState ion_beam() {
    BeamState b = electron_beam();
    b.beam = Beam::Ion;
    b.voltage = 30000;
    b.current = 1e-10;
    b.working_distance = 0.0165;
    b.sample_distance = 0.0165;
    b.species = IonSpecies::Xe;
    b.detector = Detector::Ice;
    return b;
}

// A hand-built snapshot: both beams active and focused, the stage at (x, y) with the
// specimen surface at the eucentric point, an untouched scene.
MicroscopeState state_at(double x, double y) {
    MicroscopeState s;
    s.specimen = SpecimenPose{x, y, 0, 0, 0, 0};
    s.electron = electron_beam();
    s.ion = ion_beam();
    s.scene = SceneVersion(Scene{});
    return s;
}

// Looking straight down on the flat top of the sputtered-platinum target block.
MicroscopeState on_platinum_target() { return state_at(0, -2.3e-3); }

ImageRequest request(Beam beam, std::uint32_t w, std::uint32_t h) {
    return ImageRequest{beam, w, h, 1e-7, 1};
}

// ---- resolve -------------------------------------------------------------------------

TEST(ImageRequestResolve, FillsDefaultsFromTheBeam) {
    MicroscopeState s = state_at(0, 0);
    s.ion.resolution = {768, 512};
    s.ion.dwell_time = 3e-7;
    auto r = ImageRequest{Beam::Ion, 0, 512, std::nullopt, std::nullopt}.resolve(s);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->beam, Beam::Ion);
    EXPECT_EQ(r->width, 768u);   // a zero width takes both sizes from the beam
    EXPECT_EQ(r->height, 512u);
    EXPECT_EQ(r->dwell_time, 3e-7);
    EXPECT_EQ(r->frames, 1u);

    auto given = ImageRequest{Beam::Electron, 640, 0, 2e-6, 8}.resolve(s);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->width, 1536u);  // the given 640 is dropped with the zero height
    EXPECT_EQ(given->height, 1024u);
    EXPECT_EQ(given->dwell_time, 2e-6);
    EXPECT_EQ(given->frames, 8u);

    auto kept = ImageRequest{Beam::Electron, 8192, 16, std::nullopt, 64}.resolve(s);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->width, 8192u);
    EXPECT_EQ(kept->height, 16u);
    EXPECT_EQ(kept->dwell_time, 1e-7);
}

TEST(ImageRequestResolve, RefusesInOrder) {
    const MicroscopeState s = state_at(0, 0);
    struct Case {
        ImageRequest req;
        const char* name;
        double value, lo, hi;
    };
    const Case cases[] = {
        {{Beam::Electron, 8193, 512, 1e-6, 1}, "width", 8193, 16, 8192},
        {{Beam::Electron, 10, 10, 1e-6, 1}, "width", 10, 16, 8192},
        {{Beam::Electron, 512, 8200, 1e-6, 1}, "height", 8200, 16, 8192},
        {{Beam::Electron, 512, 15, kNaN, 0}, "height", 15, 16, 8192},
        {{Beam::Ion, 512, 512, 1e-9, 1}, "dwell_time", 1e-9, 1e-8, 1e-3},
        {{Beam::Ion, 512, 512, 0.0011, 0}, "dwell_time", 0.0011, 1e-8, 1e-3},
        {{Beam::Electron, 512, 512, 1e-6, 0}, "frames", 0, 1, 64},
        {{Beam::Electron, 512, 512, 1e-6, 65}, "frames", 65, 1, 64},
    };
    for (const Case& c : cases) {
        auto r = c.req.resolve(s);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is_out_of_range());
        EXPECT_EQ(r.error().what(), c.name);
        EXPECT_EQ(r.error().value(), c.value);
        EXPECT_EQ(r.error().min(), c.lo);
        EXPECT_EQ(r.error().max(), c.hi);
    }
    auto nan = ImageRequest{Beam::Electron, 512, 512, kNaN, 1}.resolve(s);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().what(), "dwell_time");
    EXPECT_TRUE(std::isnan(nan.error().value()));
}

TEST(ImageRequestJson, ReadsObjectAndArrayForms) {
    auto a = json::from_text<ImageRequest>(R"({"height":342,"beam":"ion","width":512,"extra":1})");
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(*a, (ImageRequest{Beam::Ion, 512, 342, std::nullopt, std::nullopt}));
    auto b = json::from_text<ImageRequest>(R"(["electron", 16, 32, 1e-6, null])");
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_EQ(*b, (ImageRequest{Beam::Electron, 16, 32, 1e-6, std::nullopt}));
    EXPECT_FALSE(json::from_text<ImageRequest>(R"({"beam":"ion","width":1,"width":2,"height":3})").ok());
    EXPECT_FALSE(json::from_text<ImageRequest>(R"({"beam":"ion","width":1})").ok());
    EXPECT_EQ(json::dump_compact(json::to_json(ImageRequest{Beam::Ion, 4, 5, std::nullopt, 2})),
              R"({"beam":"ion","width":4,"height":5,"dwell_time":null,"frames":2})");
}

// ---- frame setup ---------------------------------------------------------------------

void expect_vec(const Vec3& got, const Vec3& want, double tol) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

TEST(FrameSetup, StraightDownOnAnUntiltedStage) {
    MicroscopeState s = state_at(1e-3, -2e-3);
    s.specimen.z = -1e-4;
    s.electron.horizontal_field_width = 1e-4;
    const FrameSetup f = imaging::frame_setup(s, request(Beam::Electron, 500, 250));
    EXPECT_EQ(f.width, 500u);
    EXPECT_EQ(f.height, 250u);
    EXPECT_DOUBLE_EQ(f.pixel_size, 2e-7);
    expect_vec(f.origin, {-1e-3, 2e-3, 1e-4}, 1e-18);
    expect_vec(f.u, {2e-7, 0, 0}, 1e-22);
    expect_vec(f.v, {0, 2e-7, 0}, 1e-22);
    expect_vec(f.dir, {0, 0, -1}, 1e-15);
    expect_vec(f.toward, {0, 0, 1}, 0);
    EXPECT_EQ(f.focus_t, 0.0);
}

TEST(FrameSetup, CarriesWhatTheRendererNeedsOfTheState) {
    MicroscopeState s = state_at(1e-5, -2e-5);
    s.specimen.tilt = 0.3;
    s.specimen.pretilt = -0.1;
    s.ion.sample_distance = 0.0172;
    const ImageRequest req = request(Beam::Ion, 64, 48);
    const FrameSetup f = imaging::frame_setup(s, req);
    EXPECT_EQ(f.beam, Beam::Ion);
    EXPECT_EQ(f.pose, s.specimen);
    EXPECT_EQ(f.miss_defocus, 0.0172 - s.ion.working_distance);
    EXPECT_TRUE(f == imaging::frame_setup(s, req));
    EXPECT_FALSE(f == imaging::frame_setup(s, request(Beam::Electron, 64, 48)));
    FrameSetup nan = f;
    nan.focus_t = std::nan("");
    EXPECT_FALSE(nan == nan);
}

TEST(FrameSetup, TiltAndScanRotationTurnTheAxes) {
    MicroscopeState s = state_at(0, 0);
    const double tilt = 0.5;
    s.specimen.tilt = tilt;
    s.electron.scan_rotation = std::numbers::pi / 2;
    const FrameSetup f = imaging::frame_setup(s, request(Beam::Electron, 100, 100));
    const double ps = f.pixel_size;
    // The beam and the image axes carried into the tilted specimen frame.
    expect_vec(f.dir, {0, -std::sin(tilt), -std::cos(tilt)}, 1e-15);
    expect_vec(f.u, Vec3{0, std::cos(tilt), -std::sin(tilt)} * ps, 1e-20);  // right is the chamber's +y
    expect_vec(f.v, Vec3{-1, 0, 0} * ps, 1e-20);                            // up is the chamber's −x
}

TEST(FrameSetup, IonColumnLooksAlongItsTiltedAxis) {
    MicroscopeState s = state_at(0, 0);
    s.ion.beam_shift = {0, 0};
    const FrameSetup f = imaging::frame_setup(s, request(Beam::Ion, 64, 64));
    const double c = s.machine.column_angle;
    expect_vec(f.dir, {0, std::sin(c), -std::cos(c)}, 1e-15);
    expect_vec(f.toward, {0, -std::sin(c), std::cos(c)}, 1e-15);
    // The fixed offset of the ion image centre (6.5 µm right, 4 µm down).
    expect_vec(f.origin, Vec3{6.5e-6, 0, 0} + Vec3{0, std::cos(c), std::sin(c)} * -4e-6, 1e-18);
    EXPECT_EQ(f.range, 0.0);
    EXPECT_DOUBLE_EQ(f.focus_t, 0.0);
}

TEST(FrameSetup, DetectorScalesAndNoise) {
    MicroscopeState s = state_at(0, 0);
    const ImageRequest req = request(Beam::Electron, 64, 64);
    const double yield = imaging::frame_setup(s, req).signal_scale;  // etd/se scales by 1
    EXPECT_DOUBLE_EQ(yield, 1.0);  // 5 kV

    s.electron.detector = Detector::Tld;
    EXPECT_DOUBLE_EQ(imaging::frame_setup(s, req).signal_scale, 1.6);
    s.electron.working_distance = 0.003;  // (4/3)² = 1.78 is capped at 1.5
    EXPECT_DOUBLE_EQ(imaging::frame_setup(s, req).signal_scale, 2.4);
    s.electron.mode = SignalMode::Bse;
    EXPECT_DOUBLE_EQ(imaging::frame_setup(s, req).signal_scale, 1.2);

    s = state_at(0, 0);
    ImageRequest no_frames = req;
    no_frames.frames.reset();
    ImageRequest four = req;
    four.frames = 4;
    const FrameSetup one = imaging::frame_setup(s, req);
    EXPECT_EQ(imaging::frame_setup(s, no_frames).noise, one.noise);
    EXPECT_DOUBLE_EQ(imaging::frame_setup(s, four).noise, one.noise / 2);
    // Counts: 0.3 × current × dwell / e.
    EXPECT_DOUBLE_EQ(one.noise, 1 / std::sqrt(5e-11 * 1e-7 / 1.602176634e-19 * 0.3));

    s.electron.active = false;
    const FrameSetup off = imaging::frame_setup(s, req);
    EXPECT_EQ(off.signal_scale, 0.0);
    EXPECT_EQ(off.noise, 0.02);
    EXPECT_FALSE(off.active);
}

TEST(FrameSetup, GreyLevelMappingAndBlurWidths) {
    MicroscopeState s = state_at(0, 0);
    s.electron.brightness = 0.6;
    s.electron.contrast = 1.0;
    s.electron.stigmator = {0.0057, -0.0031};  // the stigmator optimum: no astigmatism
    s.electron.sample_distance = 0.004 + 1e-5;  // 10 µm beyond focus
    const FrameSetup f = imaging::frame_setup(s, request(Beam::Electron, 100, 100));
    EXPECT_DOUBLE_EQ(f.brightness, 0.85);
    EXPECT_DOUBLE_EQ(f.gain, 10.0);
    EXPECT_DOUBLE_EQ(f.range, 6.9e-8 * std::pow(5.0, 1.67));
    EXPECT_EQ(f.astig_half, 0.0);
    // 5 kV, 50 pA: convergence 3 mrad; the probe's own sigma from its diameter.
    const double diameter = std::hypot(1.12e-9, 1.53e-5 * std::pow(5e-11, 0.375));
    const double sigma = std::hypot(diameter / 2.355, 1e-5 * 0.003) / 2e-7;
    EXPECT_NEAR(f.sigma_along, sigma, 1e-9);
    EXPECT_NEAR(f.sigma_across, sigma, 1e-9);
    EXPECT_NEAR(f.probe_sigma, diameter / 2.355 / 2e-7, 1e-12);
    // Far out of focus the frame-wide sigma is held at 60 pixels.
    s.electron.sample_distance = 0.01;  // 6 mm: 90 pixels before the cap
    const FrameSetup far = imaging::frame_setup(s, request(Beam::Electron, 100, 100));
    EXPECT_EQ(far.sigma_along, 60.0);
    EXPECT_EQ(far.sigma_across, 60.0);
}

// ---- noise generator -----------------------------------------------------------------

// SplitMix64 written out from its definition, independently of the simulator's code.
std::uint64_t reference_deviate_bits(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

double reference_deviate(std::uint64_t i, std::uint64_t seed) {
    const std::uint64_t k = 0x9e3779b97f4a7c15ULL;
    const std::uint64_t a = reference_deviate_bits((i ^ (seed * k)) + k);
    const std::uint64_t b = reference_deviate_bits(a + k);
    const double u1 = std::ldexp(static_cast<double>(a >> 11) + 0.5, -53);
    const double u2 = std::ldexp(static_cast<double>(b >> 11), -53);
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

TEST(NoiseGenerator, KnownDeviates) {
    const auto u = imaging::noise_uniforms(0, 0);
    EXPECT_EQ(u.u1, 0.8833108082136427);
    EXPECT_EQ(u.u2, 0.6524484863740322);
    EXPECT_DOUBLE_EQ(imaging::noise_deviate(0, 0), -0.286572426997915);
    EXPECT_DOUBLE_EQ(imaging::noise_deviate(1, 0), -0.7208350414310403);
    EXPECT_DOUBLE_EQ(imaging::noise_deviate(0, 1), -0.21273211260628042);
    const std::uint64_t seeds[] = {2, 77, 0xffffffffffffffffULL, 1ULL << 40};
    const std::uint64_t indices[] = {0, 5, 1023, 699391, 1ULL << 33};
    for (std::uint64_t seed : seeds)
        for (std::uint64_t i : indices) EXPECT_EQ(imaging::noise_deviate(i, seed), reference_deviate(i, seed));
}

TEST(NoiseGenerator, FirstUniformIsNeverZero) {
    // The smallest first output still gives a positive uniform and a finite deviate.
    EXPECT_GT(imaging::noise_uniforms(0, 0).u1, 0.0);
    double sum = 0, sum2 = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double g = imaging::noise_deviate(static_cast<std::uint64_t>(i), 12345);
        ASSERT_TRUE(std::isfinite(g));
        sum += g;
        sum2 += g * g;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sum2 / n, 1.0, 0.01);
}

TEST(GreyLevel, ClampsTruncatesAndMapsNaNToZero) {
    struct Case {
        double level;
        int grey;
    };
    const Case cases[] = {{89.25, 89},   {0.999, 0},   {-0.5, 0},  {-1e300, 0},
                          {254.999, 254}, {255, 255},  {1e9, 255}, {std::numeric_limits<double>::infinity(), 255},
                          {-std::numeric_limits<double>::infinity(), 0}, {kNaN, 0}};
    for (const Case& c : cases) EXPECT_EQ(imaging::grey_level(c.level), c.grey) << c.level;
}

// ---- add_noise -----------------------------------------------------------------------

TEST(AddNoise, ReferenceGreyWithTheFirstDeviate) {
    const MicroscopeState s = state_at(0, 0);
    const ImageRequest req = request(Beam::Electron, 16, 16);
    const std::vector<float> clean(256, 1.0f);
    const Image img = imaging::add_noise(s, req, clean, 0);
    ASSERT_EQ(img.pixels.size(), 256u);
    EXPECT_EQ(img.width, 16u);
    EXPECT_EQ(img.height, 16u);
    EXPECT_EQ(img.beam, Beam::Electron);
    EXPECT_DOUBLE_EQ(img.pixel_size, 2e-5 / 16);
    // Brightness 0.35, contrast 0.5: level 89.25 for signal 1, moved by the noise.
    const double noise = imaging::frame_setup(s, req).noise;
    const double level0 = 255 * (0.35 + 0.3 * (-0.286572426997915 * noise));
    EXPECT_EQ(img.pixels[0], static_cast<int>(level0));
    const double level1 = 255 * (0.35 + 0.3 * (-0.7208350414310403 * noise));
    EXPECT_EQ(img.pixels[1], static_cast<int>(level1));
    EXPECT_EQ(img.state.electron, s.electron);
    EXPECT_EQ(img.state.scene, s.scene);  // shared, not copied
}

TEST(AddNoise, SameSeedSamePixelsNewSeedNewNoise) {
    const MicroscopeState s = state_at(0, 0);
    const ImageRequest req = request(Beam::Electron, 64, 32);
    std::vector<float> clean(64 * 32);
    for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 0.5f + static_cast<float>(i % 64) / 64.0f;
    const std::vector<float> before = clean;
    const Image a = imaging::add_noise(s, req, clean, 7);
    const Image b = imaging::add_noise(s, req, clean, 7);
    const Image c = imaging::add_noise(s, req, clean, 8);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_NE(a.pixels, c.pixels);
    EXPECT_EQ(clean, before);
    // The new noise sits on the same signal: the column means agree.
    auto column_mean = [](const Image& im, std::size_t x0, std::size_t x1) {
        double sum = 0;
        for (std::size_t y = 0; y < im.height; ++y)
            for (std::size_t x = x0; x < x1; ++x) sum += im.pixels[y * im.width + x];
        return sum / static_cast<double>(im.height * (x1 - x0));
    };
    EXPECT_NEAR(column_mean(a, 0, 16), column_mean(c, 0, 16), 6.0);
    EXPECT_NEAR(column_mean(a, 48, 64), column_mean(c, 48, 64), 6.0);
    EXPECT_LT(column_mean(a, 0, 16) + 20, column_mean(a, 48, 64));
}

TEST(AddNoise, InactiveBeamIsAUniformDarkFrame) {
    MicroscopeState s = state_at(0, 0);
    s.electron.active = false;
    const ImageRequest req = request(Beam::Electron, 128, 128);
    const std::vector<float> clean(128 * 128, 0.0f);
    const Image img = imaging::add_noise(s, req, clean, 3);
    // 255 × (0.35 − 0.3) = 12.75, with a relative spread of 0.02.
    const double mean = std::accumulate(img.pixels.begin(), img.pixels.end(), 0.0) / 16384.0;
    EXPECT_NEAR(mean, 12.25, 0.2);  // truncation takes half a level on average
    // Spread 255 × 0.3 × 0.02 = 1.53 levels: all within five sigmas.
    for (std::uint8_t p : img.pixels) {
        EXPECT_GE(p, 5);
        EXPECT_LE(p, 20);
    }
}

TEST(AddNoise, ExtremesClampAndDarkRegionsKeepANoiseFloor) {
    MicroscopeState s = state_at(0, 0);
    s.electron.brightness = 0.6;  // lifts dark signal clear of black
    const ImageRequest req = request(Beam::Electron, 32, 32);
    std::vector<float> clean(1024);
    for (std::size_t i = 0; i < 1024; ++i)
        clean[i] = i < 256 ? 1e6f : i < 512 ? std::numeric_limits<float>::quiet_NaN() : i < 768 ? -0.5f : 0.0f;
    const Image img = imaging::add_noise(s, req, clean, 11);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(img.pixels[i], 255);
    for (std::size_t i = 256; i < 512; ++i) EXPECT_EQ(img.pixels[i], 0);
    // Negative and zero signal both get noise of spread noise × √0.05.
    const double want = 255 * 0.3 * imaging::frame_setup(s, req).noise * std::sqrt(0.05);
    for (std::size_t start : {512u, 768u}) {
        double sum = 0, sum2 = 0;
        for (std::size_t i = start; i < start + 256; ++i) {
            sum += img.pixels[i];
            sum2 += img.pixels[i] * img.pixels[i];
        }
        const double mean = sum / 256;
        EXPECT_NEAR(std::sqrt(sum2 / 256 - mean * mean), want, 0.2 * want) << start;
    }
}

// ---- clean signal --------------------------------------------------------------------

// Frames of a lift-out on the platinum target (straight down, and with the stage tilted to
// the ion column's angle; the rows across the trenches' boxes and along them; and a view
// 200 µm wide, most of whose rows pass clear of the needle and the carried piece and most of
// whose hits lie too far from the needle for its shadow): the edits near each strip of pixels
// give the trace of the whole list, bit for bit.
TEST(TraceFrame, NearEditsGiveTheWholeListsTrace) {
    struct View {
        double tilt, scan_rotation, width;
    };
    for (const LiftStage stage : {LiftStage::Milled, LiftStage::Carried, LiftStage::Placed})
        for (const auto& [tilt, scan_rotation, width] :
             {View{0.0, 0.0, 4.8e-5}, View{0.9075712110370514, 0.0, 4.8e-5}, View{0.0, std::numbers::pi / 2, 4.8e-5},
              View{0.9075712110370514, 0.0, 2e-4}}) {
            MicroscopeState s = on_platinum_target();
            s.specimen.tilt = tilt;
            s.electron.scan_rotation = scan_rotation;
            s.electron.horizontal_field_width = width;
            s.scene = SceneVersion(lift_out_scene(stage, {0, 2.3e-3, 0}));
            const FrameSetup f = imaging::frame_setup(s, request(Beam::Electron, 128, 64));
            const imaging::FrameTrace near = imaging::trace_frame(f, *s.scene, {});
            const imaging::FrameTrace whole =
                imaging::trace_frame(f, *s.scene, {}, nullptr, {}, imaging::TraceEdits::Whole);
            const std::string what = "stage " + std::to_string(static_cast<int>(stage)) + ", tilt " +
                                     std::to_string(tilt) + ", scan rotation " + std::to_string(scan_rotation) +
                                     ", width " + std::to_string(width);
            ASSERT_EQ(near.t.size(), whole.t.size()) << what;
            std::size_t hits = 0;
            for (std::size_t i = 0; i < near.t.size(); ++i) {
                ASSERT_TRUE(same_bits(near.t[i], whole.t[i])) << what << ", pixel " << i;
                ASSERT_TRUE(same_bits(near.material_term[i], whole.material_term[i])) << what << ", pixel " << i;
                ASSERT_TRUE(same_bits(near.shade[i], whole.shade[i])) << what << ", pixel " << i;
                ASSERT_EQ(near.solid[i], whole.solid[i]) << what << ", pixel " << i;
                hits += near.solid[i] != imaging::FrameTrace::kMissed;
            }
            EXPECT_EQ(hits, near.t.size()) << what;
        }
}

TEST(CleanSignal, InactiveBeamGivesZeros) {
    MicroscopeState s = on_platinum_target();
    s.electron.active = false;
    const auto signal = imaging::clean_signal(s, request(Beam::Electron, 32, 24));
    ASSERT_EQ(signal.size(), 32u * 24u);
    for (float v : signal) EXPECT_EQ(v, 0.0f);
}

TEST(CleanSignal, FlatPlatinumFacingTheBeam) {
    const MicroscopeState s = on_platinum_target();
    imaging::TraceStats stats;
    const auto signal = imaging::clean_signal(s, request(Beam::Electron, 24, 16), &stats);
    // Normal incidence (topography 1), fully open, solid deeper than the electron range
    // (interaction 1): platinum's 1.6 times the detector-facing shading 1 + 0.4 × n·d.
    const double expected = 1.6 * (1 + 0.4 * 0.5050762722761053);
    for (float v : signal) EXPECT_NEAR(v, expected, 1e-5);
    EXPECT_EQ(stats.hits, 24u * 16u);
    EXPECT_GT(stats.field_evaluations, stats.hits * 16);
}

TEST(CleanSignal, NeedleCloseByBrightensAnUnshadowedHit) {
    // The needle rises at 45° away from the detector, between two of the openness rays, its
    // tip 0.5 µm from the image centre (0.25 µm from the tip's surface): nothing blocks the
    // detector or the surroundings, and the glow is 0.6 × 0.5.
    MicroscopeState s = on_platinum_target();
    s.electron.horizontal_field_width = 1.7e-6;
    const double r = 0.5e-6 / std::sqrt(2.0);
    Needle needle;
    needle.tip = {-r, 2.3e-3 - r, 0};
    needle.axis = {-0.5, -0.5, std::sqrt(0.5)};
    Scene scene;
    scene.needle = needle;
    s.scene = SceneVersion(scene);
    const auto signal = imaging::clean_signal(s, request(Beam::Electron, 17, 17));
    const double plain = 1.6 * (1 + 0.4 * 0.5050762722761053);
    // The hit lies within the tracer's tolerance above the surface, a few nm further out.
    EXPECT_NEAR(signal[8 * 17 + 8], plain * 1.3, 5e-5);
}

// The SEM at stage tilt -23 degrees on a vitrified cell of grid 1: the side of the cell facing
// the beam shows no step in grey across the cell's centre column larger than the steps between
// the columns beside it.
TEST(CleanSignal, CellSeenTiltedHasNoSeamDownItsCentreColumn) {
    const Cell cell = grid::cell_at(kClearCellPoint.x, kClearCellPoint.y);
    ASSERT_TRUE(cell.found);
    MicroscopeState s = state_at(-cell.c.x, -cell.c.y);
    s.specimen.tilt = -23 * std::numbers::pi / 180;
    s.electron.horizontal_field_width = 1e-5;
    const ImageRequest req = request(Beam::Electron, 128, 96);
    const FrameSetup f = imaging::frame_setup(s, req);
    const imaging::CleanSignal signal = imaging::clean_signal(s, req);
    // Where the rays through a point cross the frame, as fractional column and row (pixel
    // (x, y) lies x + 0.5 - width / 2 pixels along u and height / 2 - y - 0.5 along v from the
    // origin).
    auto pixel_of = [&](Vec3 p) {
        const Vec3 d = p - f.origin;
        return std::array<double, 2>{d.dot(f.u) / f.u.dot(f.u) - 0.5 + 0.5 * f.width,
                                     0.5 * f.height - 0.5 - d.dot(f.v) / f.v.dot(f.v)};
    };
    // The side facing the beam: from the dome's foot down to where the cell's reach ends.
    const auto foot = pixel_of(cell.c + Vec3{0, -cell.r.y, 3e-7});
    const auto end = pixel_of(cell.c + Vec3{0, -std::sqrt(1.6) * cell.r.y, 1.7e-7 - cell.c.z});
    const auto centre = static_cast<std::size_t>(std::floor(foot[0]));
    const auto first = static_cast<std::size_t>(std::ceil(std::min(foot[1], end[1])));
    const auto last = static_cast<std::size_t>(std::floor(std::max(foot[1], end[1])));
    ASSERT_GT(centre, 10u);
    ASSERT_LT(centre, f.width - 10);
    ASSERT_GE(last, first + 3);
    ASSERT_LT(last, f.height);
    // The mean grey of column c over the side's rows.
    auto grey = [&](std::size_t c) {
        double sum = 0;
        for (std::size_t y = first; y <= last; ++y) sum += signal[y * f.width + c];
        return 255 * f.gain * 0.3 * sum / static_cast<double>(last - first + 1);
    };
    auto step = [&](std::size_t c) { return std::abs(grey(c + 1) - grey(c)); };
    // The steps within two columns of the centre, where a seam down the cell's centre shows,
    // and those four to nine columns out.
    double across = 0, beside = 0;
    for (std::size_t k = 0; k <= 2; ++k) across = std::max({across, step(centre + k), step(centre - k)});
    for (std::size_t k = 4; k <= 9; ++k) beside = std::max({beside, step(centre + k), step(centre - k)});
    EXPECT_LE(across, beside + 1) << "across " << across << ", beside " << beside;
}

TEST(CleanSignal, RayPastTheHolderMisses) {
    MicroscopeState s = state_at(0.02, 0);  // beyond the 10 mm plate
    s.electron.sample_distance = std::numeric_limits<double>::infinity();
    imaging::TraceStats stats;
    const auto signal = imaging::clean_signal(s, request(Beam::Electron, 16, 16), &stats);
    for (float v : signal) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(stats.hits, 0u);
}

TEST(CleanSignal, PrecursorFadesTowardsDepositedPlatinumWhereCured) {
    MicroscopeState s = on_platinum_target();
    Scene scene;
    scene.edits.mut().push_back(Edit::coat(Material::PtPrecursor, 5e-8));
    s.scene = SceneVersion(scene);
    const ImageRequest req = request(Beam::Electron, 32, 16);
    const auto uncured = imaging::clean_signal(s, req);

    // Two fields over the left half whose doses sum to 2 C/m².
    const FrameSetup f = imaging::frame_setup(s, req);
    CureField field;
    field.centre = f.origin - f.u * 8.0;
    field.right = {1, 0, 0};
    field.up = {0, 1, 0};
    field.half_width = 8 * f.pixel_size;
    field.half_height = 1e-3;
    field.dose = 1.5;
    s.cure_fields = {field, field};
    s.cure_fields[1].dose = 0.5;
    const auto cured = imaging::clean_signal(s, req);

    const double shade = 1 + 0.4 * 0.5050762722761053;
    const double fraction = 1 - std::exp(-1.0);
    for (std::size_t y = 0; y < 16; ++y) {
        for (std::size_t x = 0; x < 32; ++x) {
            const std::size_t i = y * 32 + x;
            EXPECT_NEAR(uncured[i], 2.6 * shade, 1e-5);
            if (x < 15) {
                EXPECT_NEAR(cured[i], (2.6 + fraction * (1.4 - 2.6)) * shade, 1e-5) << x;
            }
            if (x > 16) {
                EXPECT_EQ(cured[i], uncured[i]) << x;
            }
        }
    }
}

TEST(CleanSignal, ThinFilmOverNothingKeepsThirtyFivePercent) {
    // A 10 nm platinum film held 0.1 mm above the grid: even the first range sample (range/32
    // below the hit) lies under the film, in empty space.
    MicroscopeState s = state_at(0, 0);
    s.specimen.z = -1e-4;
    s.scene = [] {
        Scene scene;
        scene.edits.mut().push_back(
            Edit::add_box(Material::PlatinumSputter, {0, 0, 1e-4 + 5e-9}, {1e-3, 1e-3, 5e-9}));
        return SceneVersion(scene);
    }();
    s.electron.horizontal_field_width = 2e-6;
    const auto signal = imaging::clean_signal(s, request(Beam::Electron, 16, 16));
    const double expected = 0.35 * 1.6 * (1 + 0.4 * 0.5050762722761053);
    for (float v : signal) EXPECT_NEAR(v, expected, 1e-5);
}

TEST(CleanSignal, NonFiniteSettingsStayDefined) {
    // NaN optics turn the blur direction and widths into NaN; infinite distances push the
    // probe to its cap. The frame is still made (values unspecified) without undefined
    // behaviour, and the grey levels of NaN signal are black.
    struct Case {
        double stigmator, working_distance, sample_distance;
    };
    const Case cases[] = {{kNaN, 0.004, 0.004},
                          {0, kNaN, 0.004},
                          {0, 0.004, std::numeric_limits<double>::infinity()},
                          {0, 0.004, kNaN}};
    for (const Case& c : cases) {
        MicroscopeState s = on_platinum_target();
        s.electron.stigmator = {c.stigmator, 0};
        s.electron.working_distance = c.working_distance;
        s.electron.sample_distance = c.sample_distance;
        const ImageRequest req = request(Beam::Electron, 16, 16);
        const auto signal = imaging::clean_signal(s, req);
        ASSERT_EQ(signal.size(), 256u);
        const Image img = imaging::add_noise(s, req, signal, 1);
        for (std::size_t i = 0; i < 256; ++i) {
            if (std::isnan(signal[i])) {
                EXPECT_EQ(img.pixels[i], 0);
            }
        }
    }
}

TEST(CleanSignal, IndependentOfThreadScheduling) {
    // The default view of the holey grid with cells, slightly out of focus, with a needle.
    MicroscopeState s = state_at(0, 0);
    s.specimen.z = -2e-6;
    s.electron.horizontal_field_width = 6e-5;
    s.electron.sample_distance = 0.004 + 2e-6;
    s.electron.stigmator = {0.3, -0.2};
    Scene scene;
    Needle needle;
    needle.tip = {0, 5e-6, 8e-6};
    needle.axis = Vec3{0.6, 0.4, 0.7}.normalized();
    scene.needle = needle;
    s.scene = SceneVersion(scene);
    const ImageRequest req = request(Beam::Electron, 48, 32);
    const auto many = imaging::clean_signal(s, req);
    imaging::CleanSignal one;
    tbb::task_arena arena(1);
    arena.execute([&] { one = imaging::clean_signal(s, req); });
    ASSERT_EQ(many.size(), one.size());
    EXPECT_EQ(std::memcmp(many.data(), one.data(), many.size() * sizeof(float)), 0);
    EXPECT_GT(*std::max_element(many.begin(), many.end()), 0.0f);
}

TEST(CleanSignal, FramesOfOtherGridsInBetweenLeaveAFrameUnchanged) {
    // Straight down on the holey grid with cells: rays, normals and interaction samples
    // share their (x, y) columns. The same view of another grid, rendered in between on the
    // same thread, must not change the first frame by a single bit.
    MicroscopeState s = state_at(4e-5, 3e-5);
    s.electron.horizontal_field_width = 4e-5;
    MicroscopeState other = s;
    Scene changed;
    changed.specimen.grid1 = GridConfig{300, Film::Continuous, Load::Cells};
    other.scene = SceneVersion(changed);
    const ImageRequest req = request(Beam::Electron, 40, 28);
    imaging::CleanSignal first, between, again;
    tbb::task_arena arena(1);
    arena.execute([&] {
        first = imaging::clean_signal(s, req);
        between = imaging::clean_signal(other, req);
        again = imaging::clean_signal(s, req);
    });
    ASSERT_EQ(first.size(), again.size());
    EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);
    EXPECT_NE(std::memcmp(first.data(), between.data(), first.size() * sizeof(float)), 0);
    // The other grid once more, now right after the first view, gives what it gave before.
    imaging::CleanSignal alone;
    arena.execute([&] { alone = imaging::clean_signal(other, req); });
    EXPECT_EQ(std::memcmp(between.data(), alone.data(), between.size() * sizeof(float)), 0);
}

// ---- reusing a trace and a finish --------------------------------------------------------

// The fields of FrameSetup, counted by naming each: a field added to the set-up stops this from
// compiling until it has its row in the table of SetUpFieldsReadAreComparedBeforeReuse.
std::size_t frame_setup_fields(const FrameSetup& f) {
    [[maybe_unused]] const auto& [beam, width, height, pixel_size, origin, u, v, dir, toward, detector_dir, shading,
                                  materials, sigma_along, sigma_across, blur_angle, probe_sigma, convergence,
                                  astig_half, focus_t, signal_scale, noise, range, brightness, gain, active, pose,
                                  miss_defocus] = f;
    return 27;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
bool same_trace_bits(const imaging::FrameTrace& a, const imaging::FrameTrace& b) {
    return a.width == b.width && a.height == b.height && a.active == b.active && same_bits(a.t, b.t) &&
           same_bits(a.material_term, b.material_term) && same_bits(a.shade, b.shade) &&
           std::equal(a.solid.begin(), a.solid.end(), b.solid.begin(), b.solid.end());
}

// Each set-up field changed in turn: where same_trace lets a frame share another's trace, the
// trace made for it is that trace bit for bit, and where same_finish lets it take another's
// finished signal, its own finish is that signal bit for bit. A field the trace or the finish
// reads but its comparison leaves out fails here (the changes are large enough to move the
// frame wherever they are read); a field that is compared is not reused across.
TEST(FrameReuse, SetUpFieldsReadAreComparedBeforeReuse) {
    // The edge of the holder plate across the middle of the view, the rays past it missing (a
    // missed ray's defocus shows in the blur of its neighbours); the plate lies below the focus,
    // and the probe is astigmatic.
    MicroscopeState s = state_at(specimen::kPlateRadius, 0);
    s.electron.horizontal_field_width = 4e-5;
    s.electron.stigmator = {0.3, -0.2};
    const FrameSetup base = imaging::frame_setup(s, request(Beam::Electron, 48, 32));
    const imaging::FrameTrace trace = imaging::trace_frame(base, *s.scene, s.cure_fields);
    std::size_t missed = 0;
    for (const std::int8_t solid : trace.solid) missed += solid == imaging::FrameTrace::kMissed;
    ASSERT_GT(missed, 48u);
    ASSERT_LT(missed, 48u * 32u - 48u);
    const imaging::CleanSignal signal = imaging::finish_signal(base, trace);

    struct Case {
        const char* field;
        std::function<void(FrameSetup&)> change;
        bool trace_reads;   // same_trace tells the set-ups apart
        bool finish_reads;  // same_finish tells them apart (asked only where they share a trace)
    };
    const Vec3 tilt{0.01, -0.02, 0.0};
    const std::vector<Case> cases{
        {"beam", [](FrameSetup& f) { f.beam = Beam::Ion; }, true, false},
        {"width", [](FrameSetup& f) { f.width += 16; }, true, true},
        {"height", [](FrameSetup& f) { f.height += 16; }, true, true},
        {"pixel_size", [](FrameSetup& f) { f.pixel_size *= 1.25; }, true, true},
        {"origin", [](FrameSetup& f) { f.origin = f.origin + f.u * 3.3; }, true, false},
        {"u", [](FrameSetup& f) { f.u = f.u * 1.1; }, true, false},
        {"v", [](FrameSetup& f) { f.v = f.v * 1.1; }, true, false},
        {"dir", [&](FrameSetup& f) { f.dir = (f.dir + tilt).normalized(); }, true, false},
        {"toward", [&](FrameSetup& f) { f.toward = (f.toward + tilt * 20.0).normalized(); }, true, false},
        {"detector_dir", [](FrameSetup& f) { f.detector_dir = Vec3{0, 0, 1}; }, true, false},
        {"shading", [](FrameSetup& f) { f.shading += 0.3; }, true, false},
        {"materials", [](FrameSetup& f) { for (MaterialSignal& m : f.materials) m.flat += 0.5; }, true, false},
        {"sigma_along", [](FrameSetup& f) { f.sigma_along += 3; }, false, false},
        {"sigma_across", [](FrameSetup& f) { f.sigma_across += 3; }, false, false},
        {"blur_angle", [](FrameSetup& f) { f.blur_angle += 0.7; }, false, true},
        {"probe_sigma", [](FrameSetup& f) { f.probe_sigma = f.probe_sigma * 2 + 1; }, false, true},
        {"convergence", [](FrameSetup& f) { f.convergence *= 2; }, false, true},
        {"astig_half", [](FrameSetup& f) { f.astig_half += 2e-4; }, false, true},
        {"focus_t", [](FrameSetup& f) { f.focus_t += 2e-4; }, false, true},
        {"signal_scale", [](FrameSetup& f) { f.signal_scale *= 1.5; }, false, true},
        {"noise", [](FrameSetup& f) { f.noise *= 2; }, false, false},
        {"range", [](FrameSetup& f) { f.range *= 0.01; }, true, true},
        {"brightness", [](FrameSetup& f) { f.brightness += 0.2; }, false, false},
        {"gain", [](FrameSetup& f) { f.gain *= 2; }, false, false},
        {"active", [](FrameSetup& f) { f.active = false; }, true, true},
        {"pose", [](FrameSetup& f) { f.pose.rotation += 0.5; }, true, false},
        {"miss_defocus", [](FrameSetup& f) { f.miss_defocus += 5e-4; }, false, true},
    };
    ASSERT_EQ(cases.size(), frame_setup_fields(base));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        FrameSetup changed = base;
        c.change(changed);
        ASSERT_FALSE(changed == base);
        EXPECT_EQ(imaging::same_trace(changed, base), !c.trace_reads);
        if (!imaging::same_trace(changed, base)) continue;
        EXPECT_TRUE(same_trace_bits(imaging::trace_frame(changed, *s.scene, s.cure_fields), trace));
        EXPECT_EQ(imaging::same_finish(changed, base, trace), !c.finish_reads);
        const imaging::CleanSignal finished = imaging::finish_signal(changed, trace);
        if (imaging::same_finish(changed, base, trace)) {
            EXPECT_TRUE(same_bits(finished, signal));
        }
        // A field the finish reads moves the frame: the change is one the table can catch.
        EXPECT_EQ(same_bits(finished, signal), !c.finish_reads);
    }
}

// ---- the default instrument ------------------------------------------------------------

TEST(DefaultInstrument, ResolvesAndRendersBothBeams) {
    const Instant now{};
    const MicroscopeState s = Microscope::create(now).snapshot(now);
    for (Beam beam : {Beam::Electron, Beam::Ion}) {
        auto full = ImageRequest{beam, 0, 0, std::nullopt, std::nullopt}.resolve(s);
        ASSERT_TRUE(full.ok()) << full.error().display();
        EXPECT_EQ(full->width, 1536u);
        EXPECT_EQ(full->height, 1024u);
        EXPECT_EQ(full->dwell_time, 1e-7);

        const ImageRequest small{beam, 32, 22, full->dwell_time, 1};
        const auto signal = imaging::clean_signal(s, small);
        ASSERT_EQ(signal.size(), 32u * 22u);
        for (float v : signal) {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_GT(v, 0.0f);  // the holder fills every view
        }
        const Image img = imaging::add_noise(s, small, signal, 42);
        EXPECT_EQ(img.pixels.size(), signal.size());
        EXPECT_EQ(img.beam, beam);
    }
}

}  // namespace
}  // namespace quorin
