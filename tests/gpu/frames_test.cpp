// Whole GPU frames against the CPU frames of the same snapshots. The two paths differ in their
// noise generators and in single-precision rounding, so the frames are compared without noise
// (the same grey-level mapping of each path's noise-free signal) and, with noise, by their
// grey-level statistics. Each comparison is written side by side (CPU | GPU | difference × 4
// around mid-grey) to the test artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/gateway.hpp"
#include "core/gpu/gpu.hpp"
#include "core/gpu/open.hpp"
#include "tests/gpu/gpu_scenes.hpp"
#include "tests/gpu/gpu_test_support.hpp"

namespace quorin::gpu {
namespace {

using testing::gpu_noise_free;
using testing::noise_free_levels;
using testing::renderer;
using testing::write_side_by_side;

struct Agreement {
    double mean_abs = 0;  // grey levels
    double close = 0;     // share of pixels within 8 grey levels
};

Agreement agreement(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Agreement r;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        r.mean_abs += e;
        r.close += e <= 8 ? 1 : 0;
    }
    r.mean_abs /= double(a.size());
    r.close /= double(a.size());
    return r;
}

std::vector<std::uint8_t> difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = static_cast<std::uint8_t>(std::clamp(128 + 4 * (int(b[i]) - int(a[i])), 0, 255));
    return d;
}

std::vector<std::uint8_t> cpu_noise_free(const MicroscopeState& s, const ImageRequest& req) {
    return noise_free_levels(imaging::frame_setup(s, req), imaging::clean_signal(s, req));
}

// The scene of `s` without its references to body `body`.
MicroscopeState without_reference(MicroscopeState s, std::size_t body) {
    Scene scene = *s.scene;
    auto& edits = scene.edits.mut();
    std::erase_if(edits, [&](const Edit& e) { return e.kind == EditKind::Body && e.body == body; });
    s.scene = std::make_shared<const Scene>(std::move(scene));
    return s;
}

TEST(GpuFrames, NoiseFreeFramesMatchTheCpu) {
    // Single precision moves a few hits across feature edges; everywhere else the two agree
    // to a grey level.
    for (const auto& c : testing::scene_cases()) {
        SCOPED_TRACE(c.name);
        const auto cpu = cpu_noise_free(c.state, c.request);
        const auto gpu = gpu_noise_free(c.state, c.request);
        write_side_by_side("noise_free_" + c.name, c.request.width, c.request.height, {cpu, gpu, difference(cpu, gpu)});
        const Agreement a = agreement(cpu, gpu);
        EXPECT_LT(a.mean_abs, 0.25);
        EXPECT_GT(a.close, 0.995);
        // The frames show something: not one flat grey.
        const auto [lo, hi] = std::minmax_element(cpu.begin(), cpu.end());
        EXPECT_GT(*hi - *lo, 20);
    }
}

TEST(GpuFrames, NumbersThatAreNotFiniteAreTreatedAlike) {
    // An infinite signal scale makes every hit's signal infinite (NaN where its material term
    // is 0): both paths take it as 0 before the blur. A NaN brightness makes every grey level
    // NaN: both paths make it black.
    const auto cases = testing::scene_cases();
    const auto& c = cases[2];  // the chip's gold cross, defocused so that the blur runs
    MicroscopeState s = c.state;
    s.electron.sample_distance = s.electron.working_distance + 4e-5;
    struct Case {
        const char* name;
        double signal_scale, brightness;
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& k : {Case{"infinite_signal", inf, 0.5}, Case{"nan_signal", nan, 0.5}, Case{"nan_level", 1, nan}}) {
        SCOPED_TRACE(k.name);
        FrameSetup f = imaging::frame_setup(s, c.request);
        ASSERT_GT(f.signal_scale, 0);
        f.signal_scale *= k.signal_scale;
        f.brightness = k.brightness;
        const imaging::CleanSignal clean = imaging::clean_signal(f, *s.scene, s.cure_fields);
        const auto cpu = noise_free_levels(f, clean);
        FrameUpload up = frame_upload(f, *s.scene, s.cure_fields, 0);
        up.params.levels[2] = 0;
        const auto gpu = renderer().run(up).value();
        write_side_by_side(std::string("non_finite_") + k.name, c.request.width, c.request.height,
                           {cpu, gpu, difference(cpu, gpu)});
        // Single against double precision may put the one grey level of the frame a step apart.
        int worst = 0;
        for (std::size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::abs(int(cpu[i]) - int(gpu[i])));
        EXPECT_LE(worst, 1);
        // And with noise: the same frame on both wherever the CPU gives one grey everywhere.
        const std::vector<std::uint8_t> noisy_cpu = imaging::noise_pixels(f, clean, 9);
        up.params.levels[2] = static_cast<float>(f.noise);
        const auto noisy_gpu = renderer().run(up).value();
        if (std::isnan(k.brightness)) {
            EXPECT_EQ(noisy_cpu, std::vector<std::uint8_t>(noisy_cpu.size(), 0));
            EXPECT_EQ(noisy_gpu, noisy_cpu);
        }
    }
}

TEST(GpuFrames, NoisyFramesHaveTheCpuStatistics) {
    // Same snapshot and seed: the noise patterns differ, the grey-level statistics agree.
    for (const auto& c : testing::scene_cases()) {
        if (c.name != "chip_cross" && c.name != "edits_ion" && c.name != "default_electron") continue;
        SCOPED_TRACE(c.name);
        const Image gpu = renderer().render(c.state, c.request, 9).value();
        const Image cpu = imaging::add_noise(c.state, c.request, imaging::clean_signal(c.state, c.request), 9);
        write_side_by_side("noisy_" + c.name, c.request.width, c.request.height,
                           {cpu.pixels, gpu.pixels, difference(cpu.pixels, gpu.pixels)});
        auto stats = [](const std::vector<std::uint8_t>& p) {
            double m = 0, q = 0;
            for (auto v : p) m += v;
            m /= double(p.size());
            for (auto v : p) q += (v - m) * (v - m);
            return std::pair{m, std::sqrt(q / double(p.size()))};
        };
        const auto [gm, gs] = stats(gpu.pixels);
        const auto [cm, cs] = stats(cpu.pixels);
        EXPECT_NEAR(gm, cm, 1.0);
        EXPECT_NEAR(gs, cs, 0.1 * cs);
        EXPECT_NE(gpu.pixels, cpu.pixels);
    }
}

TEST(GpuFrames, AFrameWithMoreBodiesThanTheDeviceHoldsIsMadeOnTheCpu) {
    const MicroscopeState s = testing::looking_at(testing::kChipX, 0, Beam::Electron, 6e-5, testing::lifted_bodies(5));
    const ImageRequest req{Beam::Electron, 96, 64, 1e-7, 1};
    // The device holds four bodies: the frame is refused, never drawn without the fifth.
    const auto refused = renderer().render(s, req, 3);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("只能画 4 个提起的块"), std::string::npos) << refused.error().display();

    // The gateway makes it on the CPU, fifth body and all.
    unsetenv("QUORIN_RENDERER");
    const auto gateway = Gateway::create(open_renderer);
    ASSERT_EQ(gateway->renderer(), "GPU " + renderer().adapter_name());
    const auto made = gateway->render(s, req, 3);
    ASSERT_TRUE(made.ok()) << made.error().display();
    EXPECT_EQ(made->pixels, imaging::add_noise(s, req, imaging::clean_signal(s, req), 3).pixels);
    const auto cpu = cpu_noise_free(s, req);
    const auto cpu_without = cpu_noise_free(without_reference(s, 4), req);
    write_side_by_side("fifth_body", req.width, req.height, {cpu, cpu_without, difference(cpu, cpu_without)});
    int differing = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) differing += std::abs(int(cpu[i]) - int(cpu_without[i])) > 8;
    EXPECT_GT(differing, 20);
}

TEST(GpuFrames, AReferenceToABodyTheSceneDoesNotHoldDrawsNothing) {
    // Two bodies and a third reference, to body 2, which the scene does not hold: a free slot
    // of the device's table must not stand in for it.
    MicroscopeState s = testing::looking_at(testing::kChipX, 0, Beam::Electron, 6e-5, testing::lifted_bodies(2));
    {
        Scene scene = *s.scene;
        scene.edits.mut().push_back(Edit::body_ref(2, scene.bodies->front().region));
        s.scene = std::make_shared<const Scene>(std::move(scene));
    }
    const ImageRequest req{Beam::Electron, 96, 64, 1e-7, 1};
    const auto gpu = gpu_noise_free(s, req);
    const auto cpu = cpu_noise_free(s, req);
    write_side_by_side("missing_body", req.width, req.height, {cpu, gpu, difference(cpu, gpu)});
    EXPECT_EQ(gpu, gpu_noise_free(without_reference(s, 2), req));
    const Agreement a = agreement(cpu, gpu);
    EXPECT_LT(a.mean_abs, 0.25);
    EXPECT_GT(a.close, 0.995);
}

}  // namespace
}  // namespace quorin::gpu
