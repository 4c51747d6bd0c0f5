// The gateway's frames and operations: a traced frame against a cached one, a frame after a
// focus change (a kept trace finished anew), the signal cache's hit rate on a static and on the
// default instrument, the latency of a submitted operation, and a grab while patterns are
// estimated. The auto functions are in autofunction_bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "core/gateway.hpp"

namespace {

using namespace quorin;

constexpr std::uint32_t kWidth = 1024, kHeight = 683;

ImageRequest request(Beam beam, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    return ImageRequest{beam, w, h, std::nullopt, std::nullopt};
}

// A gateway on the CPU path; with `static_scene` the ion beam is blanked, so nothing changes
// the scene over time.
std::unique_ptr<Gateway> make_gateway(bool static_scene) {
    auto gw = std::make_unique<Gateway>(Microscope::create(Clock::now()));
    if (static_scene) {
        ColumnUpdate blank;
        blank.blanked = true;
        (void)gw->submit(op::SetBeam{Beam::Ion, blank});
    }
    return gw;
}

MicroscopeState static_state() {
    Microscope m = Microscope::create(Clock::now());
    ColumnUpdate blank;
    blank.blanked = true;
    const Instant now = Clock::now();
    (void)m.ion.update(blank, now);
    m.settle(now);
    return m.snapshot(now);
}

// The threads of the frame benchmarks: argument 0 all cores, otherwise that many.
int threads_of(const benchmark::State& st) {
    return st.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(st.range(0));
}

// A traced SEM frame: signal traced afresh, then noise. Argument: threads.
void BM_FrameTraced(benchmark::State& st) {
    const MicroscopeState s = static_state();
    const ImageRequest r = *request(Beam::Electron).resolve(s);
    tbb::task_arena arena(threads_of(st));
    std::uint64_t frame = 0;
    for (auto _ : st) {
        arena.execute([&] {
            SignalCache cache;
            const Signal sig = signal_cache::clean_signal(cache, s, r, CacheSlot::Live);
            Image img = imaging::add_noise(s, r, *sig, frame++);
            benchmark::DoNotOptimize(img.pixels.data());
        });
    }
}

// A cached SEM frame: the signal from the cache, fresh noise.
void BM_FrameCached(benchmark::State& st) {
    const MicroscopeState s = static_state();
    const ImageRequest r = *request(Beam::Electron).resolve(s);
    SignalCache cache;
    (void)signal_cache::clean_signal(cache, s, r, CacheSlot::Live);
    std::uint64_t frame = 0;
    for (auto _ : st) {
        const Signal sig = signal_cache::clean_signal(cache, s, r, CacheSlot::Live);
        Image img = imaging::add_noise(s, r, *sig, frame++);
        benchmark::DoNotOptimize(img.pixels.data());
    }
    st.counters["hits"] = static_cast<double>(cache.stats().hits);
}

// A whole grab through the gateway of a static instrument (snapshot, cache hit, noise).
void BM_GrabStatic(benchmark::State& st) {
    auto gw = make_gateway(true);
    (void)gw->submit(op::GrabImage{request(Beam::Electron)});
    for (auto _ : st) {
        auto r = gw->submit(op::GrabImage{request(Beam::Electron)});
        benchmark::DoNotOptimize(r.ok());
    }
}

// A frame after the working distance changed by 1 µm, as while focusing by hand: the kept
// trace finished anew (blur and noise). Arguments: threads; whether the stigmator changes too.
void BM_FrameAfterFocusChange(benchmark::State& st) {
    MicroscopeState s = static_state();
    const ImageRequest r = *request(Beam::Electron).resolve(s);
    tbb::task_arena arena(threads_of(st));
    SignalCache cache;
    arena.execute([&] { (void)signal_cache::clean_signal(cache, s, r, CacheSlot::Live); });
    std::uint64_t frame = 0;
    for (auto _ : st) {
        s.electron.working_distance += frame % 2 ? 1e-6 : -1e-6;
        if (st.range(1) == 1) s.electron.stigmator[0] = frame % 2 ? 0.2 : -0.1;
        arena.execute([&] {
            const Signal sig = signal_cache::clean_signal(cache, s, r, CacheSlot::Live);
            Image img = imaging::add_noise(s, r, *sig, frame++);
            benchmark::DoNotOptimize(img.pixels.data());
        });
    }
    st.counters["traced"] = static_cast<double>(cache.stats().misses);
    st.counters["finished"] = static_cast<double>(cache.stats().finished);
}

// The cache's hit rate over 12 SEM grabs 0.2 s apart. Argument: 1 static instrument, 0 the
// default one (ion beam imaging).
void BM_HitRate(benchmark::State& st) {
    double hits = 0, total = 0;
    for (auto _ : st) {
        auto gw = make_gateway(st.range(0) == 1);
        const CacheStats before = gw->cache_stats();
        for (int i = 0; i < 12; ++i) {
            (void)gw->submit(op::GrabImage{request(Beam::Electron, 512, 342)});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const CacheStats after = gw->cache_stats();
        hits += static_cast<double>(after.hits - before.hits);
        total += static_cast<double>(after.hits - before.hits + after.misses - before.misses + after.finished -
                                     before.finished);
    }
    st.counters["hit_rate"] = hits / total;
}

// submit(pump) on a pumped chamber: settle, apply, settle, snapshot and the log entry, all
// under the simulator lock; and get_state, which holds it for a settle and a snapshot.
void BM_SubmitPump(benchmark::State& st) {
    auto gw = make_gateway(true);
    for (auto _ : st) {
        auto r = gw->submit(op::Pump{});
        benchmark::DoNotOptimize(r.ok());
    }
}
void BM_SubmitGetState(benchmark::State& st) {
    auto gw = make_gateway(true);
    for (auto _ : st) {
        auto r = gw->submit(op::GetState{});
        benchmark::DoNotOptimize(r.ok());
    }
}

// A cached 512 × 342 SEM grab while another thread estimates 100 patterns over and over.
void BM_GrabWhileEstimating(benchmark::State& st) {
    auto gw = make_gateway(true);
    std::vector<Pattern> patterns;
    for (int i = 0; i < 100; ++i) {
        Pattern p;
        p.centre = {-2e-5 + 4e-7 * i, 0};
        p.size = {3e-7, 5e-6};
        p.depth = 1e-6;
        patterns.push_back(p);
    }
    (void)gw->submit(op::GrabImage{request(Beam::Electron, 512, 342)});
    std::atomic<bool> stop{false};
    std::atomic<int> estimates{0};
    std::thread estimator([&] {
        while (!stop) {
            (void)gw->estimate_patterning(patterns);
            ++estimates;
        }
    });
    for (auto _ : st) {
        auto r = gw->submit(op::GrabImage{request(Beam::Electron, 512, 342)});
        benchmark::DoNotOptimize(r.ok());
    }
    stop = true;
    estimator.join();
    st.counters["estimates"] = estimates.load();
}

BENCHMARK(BM_FrameTraced)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FrameCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabStatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameAfterFocusChange)
    ->ArgNames({"threads", "stigmator"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_HitRate)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SubmitPump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitGetState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabWhileEstimating)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
