#include "core/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/state.hpp"

namespace quorin::gpu {
namespace {

TEST(Smoke, DefaultFrame) {
    setenv("QUORIN_GPU_ALLOW_CPU", "1", 1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = GpuRenderer::create();
    ASSERT_TRUE(r);
    auto t1 = std::chrono::steady_clock::now();
    std::printf("device %s create %.2fs\n", r->adapter_name().c_str(), std::chrono::duration<double>(t1 - t0).count());
    const Instant now{};
    const MicroscopeState s = Microscope::create(now).snapshot(now);
    const ImageRequest req{Beam::Electron, 64, 48, 1e-7, 1};
    const Image img = r->render(s, req, 1);
    auto t2 = std::chrono::steady_clock::now();
    std::printf("render %.2fs\n", std::chrono::duration<double>(t2 - t1).count());
    const auto clean = imaging::clean_signal(s, req);
    const Image cpu = imaging::add_noise(s, req, clean, 1);
    double gm = 0, cm = 0;
    for (auto p : img.pixels) gm += p;
    for (auto p : cpu.pixels) cm += p;
    std::printf("gpu mean %.2f cpu mean %.2f\n", gm / img.pixels.size(), cm / cpu.pixels.size());
}

}  // namespace
}  // namespace quorin::gpu
