// Frames of a table of scenes (a stage at (x, y) looks at the specimen point (−x, −y)), compared bit for bit with the frames this renderer has always
// made: the digest of each raw float signal and of its 8-bit pixels. Any change to the field,
// the march, the shading or the blur that moves a single bit of a single pixel shows here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/blur.hpp"
#include "core/imaging.hpp"
#include "core/scene.hpp"
#include "core/state.hpp"

namespace quorin {
namespace {

// 64-bit FNV-1a of a run of bytes.
std::uint64_t digest(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

const MicroscopeState& fresh_instrument() {
    static const MicroscopeState state = [] {
        const Instant at{};
        return Microscope::create(at).snapshot(at);
    }();
    return state;
}

BeamState& beam_of(MicroscopeState& s, Beam beam) { return beam == Beam::Ion ? s.ion : s.electron; }

struct Case {
    const char* name;
    Beam beam;
    std::uint32_t width, height;
    std::function<void(MicroscopeState&)> set_up;
    std::uint64_t signal_digest;
    std::uint64_t pixel_digest;
};

// The scene of the fresh instrument with `edit` applied to a copy.
void edit_scene(MicroscopeState& s, const std::function<void(Scene&)>& edit) {
    Scene scene = *s.scene;
    edit(scene);
    s.scene = SceneVersion(std::move(scene));
}

std::vector<Case> cases() {
    return {
        {"default_sem", Beam::Electron, 96, 64, [](MicroscopeState&) {}, 9129769359756006612ULL, 8140933495174728014ULL},
        {"default_fib", Beam::Ion, 96, 64, [](MicroscopeState&) {}, 1592382466056590996ULL, 18382968720680997661ULL},
        {"cells_tilted_defocused_astigmatic", Beam::Electron, 64, 48,
         [](MicroscopeState& s) {
             s.specimen.x = 3e-5;
             s.specimen.y = -2e-5;
             s.specimen.tilt = 0.5;
             s.specimen.rotation = 0.3;
             s.electron.horizontal_field_width = 3e-5;
             s.electron.working_distance = s.electron.sample_distance + 4e-5;
             s.electron.stigmator = {0.4, -0.3};
         },
         13567192743847784537ULL, 1632777846469286674ULL},
        {"chip_milled_coated_fib", Beam::Ion, 64, 48,
         [](MicroscopeState& s) {
             s.specimen.x = 6e-3 - 1.1e-4;
             s.specimen.y = -2.4e-5;
             s.specimen.z = 0;
             s.ion.horizontal_field_width = 2.5e-5;
             edit_scene(s, [](Scene& sc) {
                 const Vec3 c{-6e-3 + 1.1e-4, 2.4e-5, 0};
                 auto& e = sc.edits.mut();
                 e.push_back(Edit::remove_box(c + Vec3{0, 0, -2e-6}, {4e-6, 3e-6, 2e-6}));
                 e.push_back(Edit::shape(EditKind::Remove, Material::Void, c + Vec3{6e-6, 4e-6, -1e-6},
                                         {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {2e-6, 0, 1e-6}, true));
                 e.push_back(Edit::add_box(Material::PlatinumGis, c + Vec3{-6e-6, -3e-6, 5e-7}, {2e-6, 1e-6, 5e-7}));
                 e.push_back(Edit::remove_box(c + Vec3{-6e-6, -3e-6, 5e-7}, {1e-6, 2e-6, 1e-6}));
                 e.push_back(Edit::coat(Material::PlatinumSputter, 2e-8));
             });
         },
         10494602826021697800ULL, 8108354454678497066ULL},
        {"needle_with_adaptor_over_the_target", Beam::Electron, 64, 48,
         [](MicroscopeState& s) {
             s.specimen.x = 0;
             s.specimen.y = -2.3e-3;
             s.electron.horizontal_field_width = 1.2e-5;
             edit_scene(s, [](Scene& sc) {
                 Needle n;
                 n.tip = {1e-6, 2.3e-3 - 1e-6, 2e-6};
                 n.axis = Vec3{0.5, -0.4, 0.75}.normalized();
                 NeedleAdaptor a;
                 a.centre = n.tip + n.axis * 1.5e-5;
                 n.adaptor = a;
                 n.cuts[3] = Edit::remove_box(n.tip + n.axis * 3e-6, {1e-6, 1e-6, 1e-6});
                 sc.needle = n;
             });
         },
         1384772804281332531ULL, 13666944399094780926ULL},
        {"tissue_backscatter_through_the_lens", Beam::Electron, 64, 48,
         [](MicroscopeState& s) {
             s.specimen.x = -6e-3 - 4e-5;
             s.specimen.y = -1e-5;
             s.specimen.z = s.specimen.z - 1.3e-4;
             s.electron.horizontal_field_width = 4e-5;
             s.electron.detector = Detector::Tld;
             s.electron.mode = SignalMode::Bse;
             edit_scene(s, [](Scene& sc) { sc.specimen.grid2 = GridConfig{300, Film::Holey, Load::Tissue}; });
         },
         8908740969561558851ULL, 8008492885690864949ULL},
        {"precursor_partly_cured", Beam::Electron, 48, 32,
         [](MicroscopeState& s) {
             s.specimen.x = -1e-5;
             s.specimen.y = -2.3e-3;
             s.electron.horizontal_field_width = 5e-6;
             edit_scene(s, [](Scene& sc) { sc.edits.mut().push_back(Edit::coat(Material::PtPrecursor, 5e-8)); });
             CureField f;
             f.centre = {1e-5, 2.3e-3, 0};
             f.right = {1, 0, 0};
             f.up = {0, 1, 0};
             f.half_width = 1.5e-6;
             f.half_height = 1e-6;
             f.dose = 1.7;
             s.cure_fields = {f};
         },
         3253462945790961774ULL, 9105476678043170743ULL},
        {"lifted_piece_set_down", Beam::Electron, 48, 32,
         [](MicroscopeState& s) {
             s.specimen.x = -2e-5;
             s.specimen.y = -2.3e-3;
             s.specimen.z = 0;
             s.specimen.tilt = 0.4;
             s.electron.horizontal_field_width = 2e-5;
             edit_scene(s, [](Scene& sc) {
                 Body b;
                 b.region = Edit::remove_box({0, 2.3e-3 - 1e-4, -2e-6}, {4e-6, 1e-6, 2e-6});
                 b.prefix = 0;
                 b.translation = Vec3{2e-5, 1e-4, 4e-6};
                 sc.bodies.mut().push_back(b);
                 auto& e = sc.edits.mut();
                 e.push_back(b.region);
                 e.push_back(Edit::body_ref(0, b.region));
                 e.push_back(Edit::coat(Material::PlatinumSputter, 1e-8));
                 sc.body_edits.mut().push_back(
                     {0, Edit::remove_box({0, 2.3e-3 - 1e-4, -1e-6}, {1e-6, 2e-6, 1e-6})});
             });
         },
         16579983915156560653ULL, 13223035447016408776ULL},
    };
}

TEST(FrameDigest, SignalsAndPixelsAreThoseOfTheReferenceRenderer) {
    for (const Case& c : cases()) {
        MicroscopeState s = fresh_instrument();
        c.set_up(s);
        beam_of(s, c.beam).active = true;
        const ImageRequest req{c.beam, c.width, c.height, 1e-7, 1};
        const imaging::CleanSignal signal = imaging::clean_signal(s, req);
        const Image img = imaging::add_noise(s, req, signal, 7);
        const std::uint64_t sd = digest(signal.data(), signal.size() * sizeof(float));
        const std::uint64_t pd = digest(img.pixels.data(), img.pixels.size());
        EXPECT_EQ(sd, c.signal_digest) << c.name;
        EXPECT_EQ(pd, c.pixel_digest) << c.name;
        // The frame shows something: not a blank field.
        float lo = signal[0], hi = signal[0];
        for (float v : signal) {
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
        }
        EXPECT_LT(lo, hi) << c.name;
    }
}

TEST(BlurWeights, EqualTheLibraryExponentialBitForBit) {
    // Blur widths from just above the threshold to the cap: a sweep, and widths of neighbouring
    // pixels that differ in their last bits only.
    std::vector<double> sigmas;
    for (double s = 0.33; s <= 60.0; s *= 1.0002) sigmas.push_back(s);
    for (double base : {0.5, 1.7, 4.4999, 13.0, 59.99})
        for (int k = 0; k < 200; ++k) sigmas.push_back(std::nextafter(base, 100.0) + k * 1e-13 * base);
    float got[181];
    std::size_t checked = 0;
    for (double sigma : sigmas) {
        const int radius = static_cast<int>(std::ceil(3.0 * sigma));
        const double two_var = 2.0 * sigma * sigma;
        imaging::blur_weights(two_var, radius, got);
        for (int i = 0; i <= radius; ++i, ++checked) {
            const float want = static_cast<float>(std::exp(-static_cast<double>(i * i) / two_var));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
                << "sigma " << sigma << " i " << i;
        }
    }
    EXPECT_GT(checked, 900000u);
}

TEST(BlurWidths, VectorHypotIsExactOnThisMachine) {
    // This machine has AVX2 and its C library the hypot the lanes follow: the widths must take
    // the lanes here, not quietly fall back to std::hypot.
    ASSERT_TRUE(__builtin_cpu_supports("avx2"));
    EXPECT_TRUE(imaging::hypot_lanes_exact());
}

TEST(BlurWidths, EqualTheLibraryHypotBitForBit) {
    // Probe widths from none to wide, pass offsets of both signs, and defocus of every magnitude a
    // float holds (a blur far below and far above the probe's, and near it, where the sum of
    // squares needs its correction most), with zeros, a defocus the offset cancels, infinities
    // and NaNs among them.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> exponent(-45.0, 38.0), unit(0.0, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<float> defocus;
    for (int k = 0; k < 400000; ++k) {
        const double magnitude = k % 2 == 0 ? std::pow(10.0, exponent(rng)) : unit(rng) * 2e-5;
        defocus.push_back(static_cast<float>(k % 3 == 0 ? -magnitude : magnitude));
    }
    for (float special : {0.0f, -0.0f, -3e-7f, 2e-6f, static_cast<float>(inf), static_cast<float>(-inf),
                          static_cast<float>(nan), 1e-45f, 3e38f})
        for (int k = 0; k < 4; ++k) defocus.push_back(special);
    std::size_t checked = 0;
    for (double probe : {0.0, 1e-300, 0.21, 0.9, 3.0, nan}) {
        // Offsets that are floats, so that a defocus of their negative leaves no blur at all.
        for (double offset : {0.0, static_cast<double>(3e-7f), static_cast<double>(-2e-6f)}) {
            FrameSetup f;
            f.pixel_size = 1e-8;
            f.convergence = 0.01;
            f.probe_sigma = probe;
            for (std::size_t i = 0; i + 4 <= defocus.size(); i += 4) {
                // Each group in two arrangements: as drawn, and its lanes turned by one.
                for (std::size_t turn : {0u, 1u}) {
                    float d[4];
                    for (std::size_t k = 0; k < 4; ++k) d[k] = defocus[i + (k + turn) % 4];
                    double got[4];
                    imaging::blur_widths(d, offset, f, got);
                    for (std::size_t k = 0; k < 4; ++k, ++checked) {
                        const double blur = (static_cast<double>(d[k]) + offset) * f.convergence / f.pixel_size;
                        const double sigma = std::hypot(probe, blur);
                        const double want = sigma < 60.0 ? sigma : 60.0;
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want))
                            << "probe " << probe << " offset " << offset << " defocus " << d[k];
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 10000000u);
}

}  // namespace
}  // namespace quorin
