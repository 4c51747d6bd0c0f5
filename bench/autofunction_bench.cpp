// The auto functions on the CPU path: one trial frame finished from the kept trace (defocus,
// two blur passes, noise and grey levels, the sharpness score) at a few defocus distances, and
// whole runs of auto focus, auto stigmator and contrast-brightness through the gateway.
// Besides the wall time each prints `cpu_s`, the process's user + system CPU seconds of the
// work measured (all threads), which the other load of a shared machine disturbs far less.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "core/autofunction.hpp"
#include "core/gateway.hpp"

namespace {

using namespace quorin;

// User + system CPU seconds of the whole process so far.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// A gateway on the CPU path whose ion beam is blanked, so nothing changes the scene over time.
std::unique_ptr<Gateway> static_gateway() {
    auto gw = std::make_unique<Gateway>(Microscope::create(Clock::now()));
    ColumnUpdate blank;
    blank.blanked = true;
    (void)gw->submit(op::SetBeam{Beam::Ion, blank});
    return gw;
}

// One trial frame of the SEM with the working distance moved by `range(0)` µm from the
// snapshot's, rendered as an auto function renders it (noise seed 0 with its deviates made
// ahead, the trial slot of the cache, its trace kept from a first frame) and scored. Arguments: defocus µm, threads (0 = all).
void BM_TrialFrame(benchmark::State& st) {
    auto gw = static_gateway();
    MicroscopeState s = *gw->snapshot(Clock::now());
    const int threads = st.range(1) == 0 ? tbb::info::default_concurrency() : static_cast<int>(st.range(1));
    tbb::task_arena arena(threads);
    const ImageRequest r{Beam::Electron, autofunction::kTrialWidth, autofunction::kTrialHeight,
                         autofunction::kTrialDwell, 1u};
    const double wd = s.electron.working_distance;
    s.electron.brightness = 0.3;
    s.electron.contrast = 0.0;
    const imaging::NoiseDeviates deviates = imaging::noise_deviates(std::size_t{r.width} * r.height, 0);
    arena.execute([&] { (void)gw->render(s, r, 0, CacheSlot::Trial, &deviates); });
    double cpu = 0;
    int i = 0;
    for (auto _ : st) {
        // Each frame 10 nm further than the one before, so that every one is finished afresh
        // (no pixel's defocus rounds as in an earlier frame).
        s.electron.working_distance = wd + static_cast<double>(st.range(0)) * 1e-6 + static_cast<double>(i++) * 1e-8;
        const double c0 = process_cpu_seconds();
        arena.execute([&] {
            const Result<Image> img = gw->render(s, r, 0, CacheSlot::Trial, &deviates);
            benchmark::DoNotOptimize(autofunction::sharpness(img->pixels, img->width, img->height));
        });
        cpu += process_cpu_seconds() - c0;
    }
    st.counters["threads"] = threads;
    st.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(st.iterations());
    st.counters["finished"] = static_cast<double>(gw->cache_stats().finished);
    st.counters["reused"] = static_cast<double>(gw->cache_stats().reused);
}

// One auto function run through the gateway on a static instrument. Argument: the function.
// The label holds the settings it left (`%a`), so that two builds can be compared bit for bit.
void BM_AutoFunction(benchmark::State& st) {
    const auto fn = static_cast<AutoFunction>(st.range(0));
    CacheStats stats;
    double cpu = 0;
    std::string found;
    for (auto _ : st) {
        st.PauseTiming();
        auto gw = static_gateway();
        const double c0 = process_cpu_seconds();
        st.ResumeTiming();
        auto r = gw->submit(op::AutoFunction{Beam::Electron, fn});
        benchmark::DoNotOptimize(r.ok());
        cpu += process_cpu_seconds() - c0;
        st.PauseTiming();
        stats = gw->cache_stats();
        const BeamState b = gw->snapshot(Clock::now())->electron;
        char text[200];
        std::snprintf(text, sizeof text, "wd=%a stig=%a,%a b=%a c=%a", b.working_distance, b.stigmator[0],
                      b.stigmator[1], b.brightness, b.contrast);
        found = text;
        st.ResumeTiming();
    }
    st.SetLabel(found);
    st.counters["cpu_s"] = cpu / static_cast<double>(st.iterations());
    st.counters["traced"] = static_cast<double>(stats.misses);
    st.counters["finished"] = static_cast<double>(stats.finished);
    st.counters["reused"] = static_cast<double>(stats.reused);
    st.counters["hits"] = static_cast<double>(stats.hits);
}

}  // namespace

BENCHMARK(BM_TrialFrame)
    ->ArgNames({"defocus_um", "threads"})
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({250, 0})
    ->Args({3000, 0})
    ->Args({20, 1})
    ->Args({3000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AutoFunction)->Name("BM_AutoFocus")->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AutoFunction)->Name("BM_AutoStigmator")->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AutoFunction)
    ->Name("BM_AutoContrastBrightness")
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
