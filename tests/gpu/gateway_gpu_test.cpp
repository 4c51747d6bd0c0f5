// The gateway with the real GPU opener, as start-up creates it: "cpu" in QUORIN_RENDERER never
// opens a device and frames come from the CPU path; otherwise the GPU renderer is opened once,
// named in the renderer text, and makes every frame.
#include "core/gateway.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/gpu/gpu.hpp"
#include "core/gpu/open.hpp"
#include "tests/gpu/gpu_test_support.hpp"

namespace quorin::gpu {
namespace {

TEST(GatewayWithGpu, CpuForcedNeverOpensTheDeviceOtherwiseTheGpuMakesTheFrames) {
    struct Case {
        const char* renderer;  // QUORIN_RENDERER; null when unset
        bool gpu;
    };
    for (const Case& c : {Case{"cpu", false}, Case{nullptr, true}}) {
        SCOPED_TRACE(c.renderer ? c.renderer : "(unset)");
        if (c.renderer) setenv("QUORIN_RENDERER", c.renderer, 1);
        else unsetenv("QUORIN_RENDERER");
        int opened = 0;
        const auto gateway = Gateway::create([&] {
            ++opened;
            return open_renderer();
        });
        unsetenv("QUORIN_RENDERER");
        EXPECT_EQ(opened, c.gpu ? 1 : 0);
        const std::string name = c.gpu ? testing::renderer().adapter_name() : "";
        EXPECT_EQ(gateway->renderer(), c.gpu ? "GPU " + name : "CPU");

        const auto state = gateway->snapshot(gateway->now());
        ASSERT_TRUE(state.ok());
        const ImageRequest req{Beam::Electron, 32, 24, 1e-7, 1};
        const auto img = gateway->render(*state, req, 7);
        ASSERT_TRUE(img.ok());
        const std::vector<std::uint8_t> gpu_pixels = testing::renderer().render(*state, req, 7).value().pixels;
        const std::vector<std::uint8_t> cpu_pixels =
            imaging::add_noise(*state, req, imaging::clean_signal(*state, req), 7).pixels;
        EXPECT_EQ(img->pixels, c.gpu ? gpu_pixels : cpu_pixels);
        EXPECT_NE(gpu_pixels, cpu_pixels);
    }
}

TEST(GatewayWithGpu, AFrameTooLargeForTheDeviceIsMadeOnTheCpu) {
    unsetenv("QUORIN_RENDERER");
    const auto gateway = Gateway::create(open_renderer);
    const std::string gpu_name = "GPU " + testing::renderer().adapter_name();
    ASSERT_EQ(gateway->renderer(), gpu_name);
    // The smallest frame at most 8192 pixels wide whose four bytes a pixel exceed the device's
    // storage range; the beam blanked, so the CPU makes it quickly (noise alone).
    const std::uint64_t range = testing::renderer().max_storage_range();
    const std::uint64_t rows = range / 4 / 8192 + 1;
    if (rows > 8192) GTEST_SKIP() << "this device holds every frame a request may ask for";
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gateway->submit(op::SetBeam{Beam::Electron, blank}).ok());
    const ImageRequest req{Beam::Electron, 8192, static_cast<std::uint32_t>(rows), 1e-7, 1};

    auto reply = gateway->submit(op::GrabImage{req});
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    const Image img = std::move(*reply).into_image().value();
    ASSERT_EQ(img.pixels.size(), std::size_t{8192} * rows);
    EXPECT_EQ(img.pixels, imaging::add_noise(img.state, req, imaging::clean_signal(img.state, req), 0).pixels);
    // A refused frame is not a lost device: the next frame is the GPU's again.
    EXPECT_EQ(gateway->renderer(), gpu_name);
    const ImageRequest small{Beam::Electron, 32, 24, 1e-7, 1};
    const auto next = gateway->render(img.state, small, 7);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->pixels, testing::renderer().render(img.state, small, 7).value().pixels);
}

}  // namespace
}  // namespace quorin::gpu
