// Frame cost of the GPU renderer against the CPU image pipeline on the default instrument, and
// the per-frame CPU work of a GPU frame: building the parameter block and culling the edits.
// On a machine without a GPU the renderer runs on lavapipe, itself a CPU rasteriser, so its
// frame times are those of a software device.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/frame_setup.hpp"
#include "core/gpu/gpu.hpp"
#include "core/imaging.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

using bench::default_state;

const gpu::GpuRenderer* renderer() {
    static const std::unique_ptr<gpu::GpuRenderer> r = gpu::GpuRenderer::create(gpu::GpuOptions{.allow_cpu_device = true});
    return r.get();
}

ImageRequest request(Beam beam, std::uint32_t w, std::uint32_t h) { return bench::frame_request(beam, w, h); }

// Arguments: beam (0 SEM, 1 FIB), width, height.
void BM_GpuFrame(benchmark::State& st) {
    const gpu::GpuRenderer* r = renderer();
    if (!r) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    const ImageRequest req = request(st.range(0) ? Beam::Ion : Beam::Electron, static_cast<std::uint32_t>(st.range(1)),
                                     static_cast<std::uint32_t>(st.range(2)));
    std::uint64_t seed = 0;
    for (auto _ : st) {
        Image img = r->render(default_state(), req, seed++).value();
        benchmark::DoNotOptimize(img.pixels.data());
    }
    st.SetLabel(r->adapter_name());
}

void BM_CpuFrame(benchmark::State& st) {
    const ImageRequest req = request(st.range(0) ? Beam::Ion : Beam::Electron, static_cast<std::uint32_t>(st.range(1)),
                                     static_cast<std::uint32_t>(st.range(2)));
    std::uint64_t seed = 0;
    for (auto _ : st) {
        const imaging::CleanSignal clean = imaging::clean_signal(default_state(), req);
        Image img = imaging::add_noise(default_state(), req, clean, seed++);
        benchmark::DoNotOptimize(img.pixels.data());
    }
}

// The parameter block and edit upload of one frame with `count` milled boxes spread over the
// chip, a tenth of them in view. Argument: count.
void BM_FrameUpload(benchmark::State& st) {
    const auto count = static_cast<std::size_t>(st.range(0));
    MicroscopeState s = default_state();
    s.specimen = SpecimenPose{6e-3, 0, 0, 0, 0, 0};
    s.electron.horizontal_field_width = 1e-4;
    Scene scene;
    auto& edits = scene.edits.mut();
    for (std::size_t k = 0; k < count; ++k) {
        const double x = -6e-3 + (k % 10 == 0 ? 0.0 : 1e-3) + 1e-6 * static_cast<double>(k % 37);
        edits.push_back(Edit::remove_box({x, 2e-6 * static_cast<double>(k % 11), -1e-6}, {2e-6, 1e-6, 1e-6}));
        if (k % 25 == 24) edits.push_back(Edit::coat(Material::Carbon, 1e-8));
    }
    s.scene = std::make_shared<const Scene>(std::move(scene));
    const ImageRequest req = request(Beam::Electron, 1024, 683);
    std::size_t uploaded = 0;
    for (auto _ : st) {
        const gpu::FrameUpload up = gpu::frame_upload(s, req, 1);
        uploaded = up.edits.size();
        benchmark::DoNotOptimize(up.params.size.data());
    }
    st.counters["edits_uploaded"] = static_cast<double>(uploaded);
}

// Opening the device and compiling the four pipelines.
void BM_CreateRenderer(benchmark::State& st) {
    for (auto _ : st) {
        auto r = gpu::GpuRenderer::create(gpu::GpuOptions{.allow_cpu_device = true});
        benchmark::DoNotOptimize(r.get());
    }
}

BENCHMARK(BM_GpuFrame)->Args({0, 512, 342})->Args({1, 512, 342})->Args({0, 1024, 683})->Args({1, 1024, 683})
    ->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CpuFrame)->Args({0, 512, 342})->Args({1, 512, 342})->Args({0, 1024, 683})->Args({1, 1024, 683})
    ->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_FrameUpload)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateRenderer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
