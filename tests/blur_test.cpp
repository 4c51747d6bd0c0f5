// The blur of the noise-free signal against its definition worked out one pixel and one tap at a
// time, and the finish of a kept trace (the trace's signal blurred along both axes) against the
// same plain blur, bit for bit. The lanes these check are built with the optimised tree's flags, so
// the optimised tree runs this suite as well as the sanitizer tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/blur.hpp"
#include "core/column.hpp"
#include "core/imaging.hpp"
#include "core/state.hpp"

namespace quorin {
namespace {
// ---- blur ----------------------------------------------------------------------------

FrameSetup blur_frame(std::uint32_t w, std::uint32_t h, double probe_sigma) {
    FrameSetup f;
    f.width = w;
    f.height = h;
    f.pixel_size = 1e-8;
    f.probe_sigma = probe_sigma;
    f.convergence = 0.01;
    return f;
}

TEST(DirectionalBlur, UniformFieldStaysUniform) {
    const FrameSetup f = blur_frame(40, 30, 0.1);
    std::vector<float> signal(1200, 0.75f);
    // Defocus from none to far beyond the cap across the frame.
    std::vector<float> defocus(1200);
    for (std::size_t i = 0; i < 1200; ++i) defocus[i] = static_cast<float>(i) * 1e-8f;
    imaging::directional_blur(signal, defocus, std::cos(0.3), -std::sin(0.3), 0.0, f);
    imaging::directional_blur(signal, defocus, std::sin(0.3), std::cos(0.3), 0.0, f);
    for (float v : signal) EXPECT_NEAR(v, 0.75f, 1e-6f);
}

TEST(DirectionalBlur, SharpProbeLeavesSignalUntouched) {
    const FrameSetup f = blur_frame(17, 9, 0.2);
    std::vector<float> signal(17 * 9);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>((i * 37) % 11);
    const std::vector<float> before = signal;
    const std::vector<float> defocus(17 * 9, 0.0f);
    imaging::directional_blur(signal, defocus, 1, 0, 0.0, f);
    EXPECT_EQ(signal, before);
    // The astigmatic offset alone widens the probe past a third of a pixel.
    imaging::directional_blur(signal, defocus, 1, 0, 1e-6, f);
    EXPECT_NE(signal, before);
}

TEST(DirectionalBlur, MatchesAGaussianAlongTheRowAndClampsAtTheBorder) {
    const std::uint32_t w = 21;
    const FrameSetup f = blur_frame(w, 3, 2.0);  // sigma 2 pixels everywhere
    std::vector<float> signal(w * 3, 0.0f);
    signal[w + 0] = 1.0f;   // bright pixel on the left edge of the middle row
    signal[w + 10] = 1.0f;  // and one in the middle
    const std::vector<float> source = signal;
    const std::vector<float> defocus(w * 3, 0.0f);
    imaging::directional_blur(signal, defocus, 1, 0, 0.0, f);
    // Expected from the definition: taps -6..6, positions clamped into the row.
    for (std::uint32_t x = 0; x < w; ++x) {
        double num = 0, den = 0;
        for (int i = -6; i <= 6; ++i) {
            const double wt = static_cast<float>(std::exp(-i * i / 8.0));
            const int sx = std::clamp(static_cast<int>(x) + i, 0, static_cast<int>(w) - 1);
            num += wt * source[w + static_cast<std::uint32_t>(sx)];
            den += wt;
        }
        EXPECT_NEAR(signal[w + x], num / den, 1e-6) << x;
    }
    // The edge pixel spread inward and kept much of its weight (the border is sampled again
    // for every tap beyond it).
    EXPECT_GT(signal[w + 2], 0.1f);
    EXPECT_GT(signal[w + 0], signal[w + 10]);
    for (std::uint32_t x = 0; x < w; ++x) EXPECT_EQ(signal[x], 0.0f);  // rows do not mix
}

// One blur pass as its definition gives it, one pixel and one tap at a time: weights from
// blur_weights, bilinear samples along the direction clamped into the frame, sums kept in
// float, pixels below a third of a pixel's width untouched.
std::vector<float> plain_blur(const std::vector<float>& source, const std::vector<float>& defocus, double dx,
                              double dy, double astig_offset, const FrameSetup& f) {
    const std::uint32_t w = f.width, h = f.height;
    std::vector<float> out = source;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t idx = y * w + x;
            const double blur = (static_cast<double>(defocus[idx]) + astig_offset) * f.convergence / f.pixel_size;
            const double sigma = std::fmin(std::hypot(f.probe_sigma, blur), 60.0);
            if (!(sigma >= 0.33)) continue;
            const int radius = static_cast<int>(std::ceil(3.0 * sigma));
            std::vector<float> weights(static_cast<std::size_t>(radius) + 1);
            imaging::blur_weights(2.0 * sigma * sigma, radius, weights.data());
            float sum_wv = 0.0f, sum_w = 0.0f;
            for (int i = -radius; i <= radius; ++i) {
                const double sx = std::clamp(x + i * dx, 0.0, w - 1.0);
                const double sy = std::clamp(y + i * dy, 0.0, h - 1.0);
                const auto x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
                const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
                const double tx = sx - x0, ty = sy - y0;
                const double s00 = source[y0 * w + x0], s10 = source[y0 * w + x1];
                const double s01 = source[y1 * w + x0], s11 = source[y1 * w + x1];
                const double v = (1.0 - ty) * ((1.0 - tx) * s00 + tx * s10) + ty * ((1.0 - tx) * s01 + tx * s11);
                const double wt = weights[static_cast<std::size_t>(std::abs(i))];
                sum_wv = static_cast<float>(sum_wv + wt * v);
                sum_w = static_cast<float>(sum_w + wt);
            }
            out[idx] = static_cast<float>(static_cast<double>(sum_wv) / sum_w);
        }
    }
    return out;
}

// Every pixel blurred with its own kernel, bit for bit as the definition gives it. Neighbouring
// pixels get widths (and kernel radii) of their own, some stay sharp, and the rows are not a
// multiple of four pixels long, so pixels taken together and pixels taken alone are both
// checked. The long rows run past 512 and 1024 pixels, where a sample's column rounds to a
// coarser double, and their taps reach over both ends of the row.
TEST(DirectionalBlur, EachPixelTakesItsOwnKernelBitForBit) {
    struct Case {
        std::uint32_t w, h;
        float widest;  // defocus, m: about 1 pixel width per µm
    };
    for (const Case& c : {Case{37, 9, 4e-6f}, Case{1100, 7, 9e-6f}}) {
        const std::uint32_t w = c.w, h = c.h;
        const FrameSetup f = blur_frame(w, h, 0.2);
        std::vector<float> source(w * h), defocus(w * h);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> value(-1.0f, 3.0f), width(0.0f, c.widest);
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = value(rng);
            // Every thirteenth pixel in focus (sharp), the rest up to the widest: a third of any
            // width, the others one of three widths (so neighbours often share one).
            if (i % 13 == 5) defocus[i] = 0.0f;
            else if (i % 3 == 0) defocus[i] = width(rng);
            else defocus[i] = 1e-6f * static_cast<float>(1 + rng() % 3);
        }
        const std::vector<std::array<double, 2>> directions{
            {1, 0}, {0, 1}, {std::cos(0.3), -std::sin(0.3)}, {0.6, 0.8}, {-std::cos(1.2), std::sin(1.2)},
            {std::cos(2.9), std::sin(2.9)}, {1.0 / 3.0, std::sqrt(8.0) / 3.0}};
        for (const auto& [dx, dy] : directions) {
            std::vector<float> signal = source;
            imaging::directional_blur(signal, defocus, dx, dy, 0.0, f);
            const std::vector<float> want = plain_blur(source, defocus, dx, dy, 0.0, f);
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::size_t idx = y * w + x;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(signal[idx]), std::bit_cast<std::uint32_t>(want[idx]))
                        << w << " pixels wide, direction " << dx << " " << dy << " pixel " << x << " " << y;
                }
            }
        }
    }
}

// A signal value that is not a number counts as 0: it neither spreads over the pixels whose
// kernels reach it nor stays behind where the probe is too sharp to blur.
TEST(DirectionalBlur, NonFiniteValuesCountAsZero) {
    const std::uint32_t w = 41, h = 41;
    for (double probe_sigma : {5.0, 0.1}) {
        SCOPED_TRACE(probe_sigma);
        const FrameSetup f = blur_frame(w, h, probe_sigma);
        std::vector<float> signal(w * h, 1.0f);
        signal[20 * w + 20] = std::numeric_limits<float>::quiet_NaN();
        signal[3 * w + 30] = std::numeric_limits<float>::infinity();
        const std::vector<float> defocus(w * h, 0.0f);
        imaging::directional_blur(signal, defocus, 1, 0, 0.0, f);
        imaging::directional_blur(signal, defocus, 0, 1, 0.0, f);
        for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_TRUE(std::isfinite(signal[i])) << i;
        EXPECT_LT(signal[20 * w + 20], 1.0f);
        EXPECT_GE(signal[20 * w + 20], 0.0f);
        EXPECT_NEAR(signal[20 * w + 2], 1.0f, 1e-6f);  // beyond the kernel's reach
    }
}

// ---- finishing a kept trace ------------------------------------------------------------

// `s` with the electron column's working distance and stigmator set and its probe optics
// worked out again for them, as the trial frames of the auto functions are made.
MicroscopeState with_column(MicroscopeState s, double working_distance, std::array<double, 2> stigmator) {
    ColumnSettings c = s.electron.settings();
    c.working_distance = working_distance;
    c.stigmator = stigmator;
    s.electron.set_settings(c);
    return s;
}

// The finish of a kept trace, bit for bit what its definition gives, one pixel and one tap at a
// time, over frames near focus, far out of it (kernels wider than the frame, clamped at every
// border) and astigmatic in several directions, the stigmator at its optimum among them (blur
// along the rows and the columns); and the pixels with the noise deviates worked out ahead are
// those worked out per frame. The frame is not a multiple of sixteen pixels wide.
TEST(FinishSignal, SameBytesAsThePlainFinishOverDefocusAndAstigmatism) {
    const Instant now{};
    const MicroscopeState start = Microscope::create(now).snapshot(now);
    const ImageRequest req{Beam::Electron, 150, 70, 3e-6, 1};
    const double wd = start.electron.working_distance;
    struct Case {
        double defocus;  // m, added to the working distance
        std::array<double, 2> stigmator;
    };
    const std::vector<Case> cases{
        {0.0, {0.0, 0.0}},       {2e-5, {0.0, 0.0}},     {-3e-3, {0.0, 0.0}},    {1e-3, {0.0057, -0.0031}},
        {4e-6, {0.0057, -0.0031}}, {-2e-4, {0.3, -0.2}}, {5e-6, {-0.5, 0.7}},    {0.0, {0.05, 0.05}},
    };
    const imaging::FrameTrace trace =
        imaging::trace_frame(imaging::frame_setup(start, req), *start.scene, start.cure_fields);
    const imaging::NoiseDeviates deviates = imaging::noise_deviates(std::size_t{req.width} * req.height, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "defocus " << c.defocus << " stigmator " << c.stigmator[0] << " "
                                        << c.stigmator[1]);
        const MicroscopeState s = with_column(start, wd + c.defocus, c.stigmator);
        const FrameSetup f = imaging::frame_setup(s, req);
        ASSERT_TRUE(imaging::same_trace(f, imaging::frame_setup(start, req)));
        const imaging::CleanSignal got = imaging::finish_signal(f, trace);

        const std::size_t n = std::size_t{f.width} * f.height;
        std::vector<float> signal(n), defocus(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (trace.solid[i] == imaging::FrameTrace::kMissed) {
                defocus[i] = static_cast<float>(f.miss_defocus);
                continue;
            }
            defocus[i] = static_cast<float>(trace.t[i] - f.focus_t);
            const double inside = f.range > 0 ? 0.35 + 0.65 * (1.0 - std::exp(-3.0 * trace.solid[i] / 16.0)) /
                                                           0.950212931632136
                                              : 1.0;
            signal[i] = static_cast<float>(inside * (trace.shade[i] * (trace.material_term[i] * f.signal_scale)));
        }
        const double a = f.blur_angle;
        signal = plain_blur(signal, defocus, std::cos(a), -std::sin(a), f.astig_half, f);
        signal = plain_blur(signal, defocus, std::sin(a), std::cos(a), -f.astig_half, f);
        ASSERT_EQ(got.size(), n);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < n; ++i)
            differing += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(signal[i]);
        EXPECT_EQ(differing, 0u);

        const Image plain = imaging::add_noise(s, req, got, 0);
        const Image ahead = imaging::add_noise(s, req, got, 0, &deviates);
        EXPECT_EQ(plain.pixels, ahead.pixels);
    }
    // Deviates of another seed are not taken for this one.
    const MicroscopeState s = with_column(start, wd, {0.0, 0.0});
    const imaging::CleanSignal clean = imaging::finish_signal(imaging::frame_setup(s, req), trace);
    EXPECT_EQ(imaging::add_noise(s, req, clean, 7, &deviates).pixels, imaging::add_noise(s, req, clean, 7).pixels);
}

}  // namespace
}  // namespace quorin
