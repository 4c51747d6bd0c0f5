// The Vulkan device, the noise and packing passes and the dispatch of the renderer, run on
// whatever device there is (lavapipe on a machine without a GPU).
#include "core/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>

#include <vulkan/vulkan.h>

#include "tests/gpu/gpu_scenes.hpp"
#include "tests/gpu/gpu_test_support.hpp"

namespace quorin::gpu {
namespace {

using testing::noise_only;
using testing::renderer;

TEST(GpuDevice, SoftwareDevicesOnlyWhenAllowed) {
    const GpuRenderer& allowed = renderer();
    EXPECT_FALSE(allowed.adapter_name().empty());
    const auto strict = GpuRenderer::create(GpuOptions{.allow_cpu_device = false});
    if (strict) {
        EXPECT_FALSE(strict->is_cpu_device()) << strict->adapter_name();
    }
    // Where the best device is a software one there is nothing else to take.
    if (allowed.is_cpu_device()) {
        EXPECT_EQ(strict, nullptr);
    }
}

TEST(GpuDevice, BoundsChecksAreOnWhereTheDeviceOffersThem) {
    // What the device of the same name offers, asked of Vulkan afresh.
    auto app = VkApplicationInfo{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    auto ici = VkInstanceCreateInfo{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&ici, nullptr, &instance), VK_SUCCESS);
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    std::optional<bool> offered;
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        if (renderer().adapter_name() != props.deviceName) continue;
        VkPhysicalDeviceFeatures features;
        vkGetPhysicalDeviceFeatures(pd, &features);
        offered = features.robustBufferAccess == VK_TRUE;
    }
    vkDestroyInstance(instance, nullptr);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(renderer().robust_buffer_access(), *offered);
    // lavapipe offers them.
    if (renderer().is_cpu_device()) {
        EXPECT_TRUE(renderer().robust_buffer_access());
    }
}

// ---- noise, grey levels and packing -----------------------------------------------------

// An independent double-precision reading of the shader's noise: lowbias32 on the pixel
// index and the folded seed, 24-bit uniforms, Box–Muller.
std::uint32_t lowbias32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
}
double reference_deviate(std::uint32_t i, std::uint32_t folded) {
    const std::uint32_t a = lowbias32(i ^ lowbias32(folded));
    const std::uint32_t b = lowbias32(a ^ 0x68e31da4u);
    const double u1 = (double(a >> 8) + 0.5) / 16777216.0, u2 = double(b >> 8) / 16777216.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

double noise_level(double g) { return 127.5 + 31.875 * g; }

TEST(GpuNoise, DeviatesOfKnownPixelsAndSeeds) {
    struct Case {
        std::uint32_t seed, pixel;
        double deviate;  // worked out by hand from the hash
    };
    for (const Case& c : {Case{0, 0, 3.01}, Case{0, 1, -0.0206}, Case{1, 0, 1.354}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " pixel " + std::to_string(c.pixel));
        EXPECT_NEAR(reference_deviate(c.pixel, c.seed), c.deviate, 0.01);
        const auto px = renderer().run(noise_only(4, 1, c.seed)).value();
        EXPECT_NEAR(px[c.pixel], noise_level(c.deviate), 1.0);
    }
    // Every pixel of a larger frame follows the reference, and the deviates are standard normal.
    const std::uint32_t w = 61, h = 47;
    const auto px = renderer().run(noise_only(w, h, 0xdeadbeef)).value();
    double sum = 0, sq = 0;
    int off = 0;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        const double want = std::clamp(noise_level(reference_deviate(i, 0xdeadbeef)), 0.0, 255.0);
        off += std::abs(px[i] - std::floor(want)) > 1.0;
        const double g = (px[i] + 0.5 - 127.5) / 31.875;
        sum += g;
        sq += g * g;
    }
    EXPECT_EQ(off, 0);
    const double mean = sum / (w * h);
    EXPECT_NEAR(mean, 0.0, 0.1);
    EXPECT_NEAR(std::sqrt(sq / (w * h) - mean * mean), 1.0, 0.1);
}

TEST(GpuNoise, PackingOfFramesThatDoNotFillTheirLastWord) {
    struct Case {
        std::uint32_t w, h;
    };
    for (const Case& c : {Case{1, 1}, Case{5, 3}, Case{7, 1}, Case{4, 2}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::uint32_t n = c.w * c.h;
        const auto words = renderer().run(noise_only(c.w, c.h, 5), true).value();
        ASSERT_EQ(words.size(), (n + 3) / 4 * 4);
        for (std::uint32_t i = 0; i < n; ++i)
            EXPECT_NEAR(words[i], std::floor(noise_level(reference_deviate(i, 5))), 1.0) << "pixel " << i;
        for (std::size_t i = n; i < words.size(); ++i) EXPECT_EQ(words[i], 0) << "surplus byte " << i;
        EXPECT_EQ(renderer().run(noise_only(c.w, c.h, 5)).value(), std::vector<std::uint8_t>(words.begin(), words.begin() + n));
    }
}

TEST(GpuFinish, TwoDimensionalDispatchGivesTheSameFrame) {
    // With at most 2 workgroups per row, a 64 × 48 frame's 3 workgroups of words run as two
    // rows of two (one spare), and 1 per row as three rows.
    for (std::uint32_t limit : {2u, 1u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const auto split = GpuRenderer::create(GpuOptions{.allow_cpu_device = true, .finish_group_limit = limit});
        ASSERT_TRUE(split);
        for (auto [w, h, seed] : {std::tuple{64u, 48u, 77u}, std::tuple{61u, 47u, 78u}}) {
            const FrameUpload up = noise_only(w, h, seed);
            const auto rows = split->run(up, true).value();
            ASSERT_EQ(rows.size(), (w * h + 3) / 4 * 4);
            int off = 0;
            for (std::uint32_t i = 0; i < w * h; ++i)
                off += std::abs(rows[i] - std::floor(noise_level(reference_deviate(i, seed)))) > 1.0;
            EXPECT_EQ(off, 0);
            EXPECT_EQ(rows, renderer().run(up, true).value());
        }
    }
}

TEST(GpuNoise, FrameTooLargeForTheDeviceIsRefused) {
    // Four bytes per pixel beyond the device's storage range cannot be bound: the frame is
    // refused with the cause, not made black.
    const std::uint64_t range = renderer().max_storage_range();
    ASSERT_GT(range, 0u);
    const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(range / 4 / 1024 + 1, 1u << 20));
    const auto px = renderer().run(noise_only(w, 1024, 1));
    ASSERT_FALSE(px.ok());
    EXPECT_NE(px.error().display().find("放不下这一帧：" + std::to_string(w) + " × 1024 像素"), std::string::npos)
        << px.error().display();
    EXPECT_NE(px.error().display().find(std::to_string(range)), std::string::npos) << px.error().display();
    // The refusal leaves the device in use.
    EXPECT_FALSE(renderer().lost());
    EXPECT_TRUE(renderer().run(noise_only(16, 16, 1)).ok());
}

// ---- whole frames ----------------------------------------------------------------------

TEST(GpuFrames, SameSeedSameFrameFoldedSeedsAgree) {
    const auto cases = testing::scene_cases();
    const auto& c = cases[2];  // the chip's gold cross
    const ImageRequest req{c.request.beam, 48, 32, 1e-7, 1};
    const Image a = renderer().render(c.state, req, 12345).value();
    const Image b = renderer().render(c.state, req, 12345).value();
    const Image other = renderer().render(c.state, req, 12346).value();
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_NE(a.pixels, other.pixels);
    EXPECT_EQ(a.width, 48u);
    EXPECT_EQ(a.height, 32u);
    EXPECT_EQ(a.beam, Beam::Electron);
    EXPECT_DOUBLE_EQ(a.pixel_size, 1.6e-4 / 48);
    EXPECT_EQ(a.state.scene, c.state.scene);
    // The image carries what the renderer makes of the frame's three inputs.
    EXPECT_EQ(renderer().pixels(imaging::frame_setup(c.state, req), *c.state.scene, c.state.cure_fields, 12345).value(),
              a.pixels);
    // 2^32 + 2 folds to 3.
    EXPECT_EQ(renderer().render(c.state, req, (std::uint64_t{1} << 32) + 2).value().pixels,
              renderer().render(c.state, req, 3).value().pixels);
    EXPECT_NE(renderer().render(c.state, req, 2).value().pixels, renderer().render(c.state, req, 3).value().pixels);
    // Frames made on several threads at once are the frames made one after the other.
    std::vector<std::vector<std::uint8_t>> together(4);
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < together.size(); ++k)
            threads.emplace_back([&, k] { together[k] = renderer().render(c.state, req, 12345 + k).value().pixels; });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(together[0], a.pixels);
    EXPECT_EQ(together[1], other.pixels);
}

TEST(GpuFrames, InactiveBeamIsTheDarkNoiseFrame) {
    // No signal anywhere: grey levels around 255 × (brightness − 0.3 × gain) with the fixed
    // relative noise 0.02, as on the CPU.
    MicroscopeState s = testing::scene_cases()[2].state;
    s.electron.active = false;
    s.electron.brightness = 0.6;
    const ImageRequest req{Beam::Electron, 40, 30, 1e-7, 1};
    const Image gpu = renderer().render(s, req, 3).value();
    const FrameSetup f = imaging::frame_setup(s, req);
    const double centre = 255.0 * (f.brightness - 0.3 * f.gain);
    double mean = 0;
    for (auto v : gpu.pixels) {
        EXPECT_NEAR(v, centre, 255.0 * 0.3 * f.gain * 0.02 * 5.5 + 1);
        mean += v;
    }
    EXPECT_NEAR(mean / double(gpu.pixels.size()), centre - 0.5, 0.5);
}

}  // namespace
}  // namespace quorin::gpu
