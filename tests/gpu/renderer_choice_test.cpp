// The gateway's renderer choice with the real GPU opener: "cpu" in QUORIN_RENDERER never opens
// a device; anything else tries the GPU and reports "GPU " with the adapter's name, or "CPU"
// when no device may be had (software devices only with QUORIN_GPU_ALLOW_CPU=1).
#include "core/gpu/open.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/gpu/gpu.hpp"
#include "tests/gpu/gpu_scenes.hpp"
#include "tests/gpu/gpu_test_support.hpp"

namespace quorin::gpu {
namespace {

TEST(RendererChoice, CpuNeverOpensTheGpuAnythingElseTriesIt) {
    setenv("QUORIN_GPU_ALLOW_CPU", "1", 1);
    // The device is opened for real once; the table counts how often the choice asks for it.
    const std::optional<FrameRenderer> device = open_renderer();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->adapter.empty());
    struct Case {
        const char* renderer;  // QUORIN_RENDERER; null when unset
        bool tries_gpu;
    };
    for (const Case& c : {Case{"cpu", false}, Case{nullptr, true}, Case{"CPU", true}, Case{"gpu", true},
                          Case{" cpu", true}, Case{"", true}}) {
        SCOPED_TRACE(c.renderer ? c.renderer : "(unset)");
        int opened = 0;
        const GpuOpener counting = [&] {
            ++opened;
            return device;
        };
        const auto chosen = renderer::choose(c.renderer, counting);
        EXPECT_EQ(opened, c.tries_gpu ? 1 : 0);
        ASSERT_EQ(chosen.has_value(), c.tries_gpu);
        EXPECT_EQ(renderer::describe(chosen), c.tries_gpu ? "GPU " + device->adapter : "CPU");
    }
}

TEST(RendererChoice, OpenedRendererMakesTheGpuFrames) {
    setenv("QUORIN_GPU_ALLOW_CPU", "1", 1);
    const auto opened = open_renderer();
    ASSERT_TRUE(opened);
    const auto direct = GpuRenderer::create();
    ASSERT_TRUE(direct);
    EXPECT_EQ(opened->adapter, direct->adapter_name());
    const auto c = testing::scene_cases()[2];
    const ImageRequest req{c.request.beam, 32, 24, 1e-7, 1};
    const Image a = opened->render(c.state, req, 5).value();
    EXPECT_EQ(a.pixels, direct->render(c.state, req, 5).value().pixels);
    EXPECT_FALSE(opened->lost());
    EXPECT_EQ(a.width, 32u);
}

TEST(RendererChoice, SoftwareDeviceNotTakenWithoutPermission) {
    unsetenv("QUORIN_GPU_ALLOW_CPU");
    const auto opened = open_renderer();
    const auto strict = GpuRenderer::create(GpuOptions{.allow_cpu_device = false});
    // Only a real GPU is opened; on a machine with software Vulkan alone the frames stay on
    // the CPU.
    EXPECT_EQ(opened.has_value(), strict != nullptr);
    if (!opened) {
        EXPECT_EQ(renderer::describe(renderer::choose(nullptr, open_renderer)), "CPU");
    }
}

}  // namespace
}  // namespace quorin::gpu
