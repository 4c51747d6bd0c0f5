// Cost of the Microscope's patterning operations: estimating and starting 1 or 10 patterns,
// ending a finished trench, and a settle that rewrites the ion-imaging damage of a scene of 0,
// 100 or 1000 edits (the cost per edit is printed as a counter: it must not grow with the
// number of edits).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/state.hpp"

namespace {

using namespace quorin;

const Instant kStart = Instant{} + std::chrono::hours(1);

Instant at(double s) { return after(kStart, s); }

// `n` small rectangles side by side around the image centre.
std::vector<Pattern> patterns(int n) {
    std::vector<Pattern> out;
    for (int i = 0; i < n; ++i) {
        Pattern p;
        p.shape = PatternShape::Rectangle;
        p.centre = {-2.5e-5 + 5e-6 * i, 0};
        p.size = {3e-6, 3e-6};
        p.depth = 2e-7;
        out.push_back(p);
    }
    return out;
}

Microscope blanked() {
    Microscope m = Microscope::create(kStart);
    m.ion.settings.blanked = true;
    m.settle(kStart);
    return m;
}

void BM_EstimatePatterning(benchmark::State& st) {
    const Microscope m = blanked();
    const std::vector<Pattern> list = patterns(static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(m.estimate_patterning(list, kStart));
}
BENCHMARK(BM_EstimatePatterning)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_StartPatterning(benchmark::State& st) {
    Microscope m = blanked();
    const std::vector<Pattern> list = patterns(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        m.job.reset();
        const Status r = m.start_patterning(list, 1, kStart);
        if (!r) st.SkipWithError("start refused");
    }
}
BENCHMARK(BM_StartPatterning)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Ending a finished cross-section trench: its edits, the exposures, the coat, no needle.
void BM_StopFinishedTrench(benchmark::State& st) {
    Microscope m = blanked();
    Pattern trench;
    trench.shape = PatternShape::RegularCrossSection;
    trench.size = {1e-5, 5e-6};
    trench.depth = 3e-6;
    if (!m.start_patterning({trench}, 10000, kStart)) {
        st.SkipWithError("start refused");
        return;
    }
    const Microscope running = m;
    const Instant end = after(kStart, running.job->total() / 10000 + 1);
    for (auto _ : st) {
        st.PauseTiming();
        m = running;
        st.ResumeTiming();
        m.stop_patterning(end);
    }
}
BENCHMARK(BM_StopFinishedTrench)->Unit(benchmark::kMillisecond);

// One settle of an imaging period over a scene of `n` earlier cuts in the imaged field.
void BM_SettleImagingDamage(benchmark::State& st) {
    Microscope m = Microscope::create(kStart);
    const auto n = static_cast<int>(st.range(0));
    auto& edits = m.edit_scene().edits.mut();
    for (int i = 0; i < n; ++i) {
        const double x = -8e-5 + 1.6e-4 * ((i * 37) % 100) / 100.0;
        const double y = -5e-5 + 1e-4 * ((i * 53) % 100) / 100.0;
        edits.push_back(Edit::remove_box(Vec3{x, y, 0}, {5e-7, 5e-7, 2e-7}));
    }
    m.settle(kStart);
    double t = 0;
    for (auto _ : st) {
        t += 1;
        m.settle(at(t));
    }
    st.counters["edits"] = n;
    st.counters["damage_edits"] = static_cast<double>(m.ion_exposure ? m.ion_exposure->added_edits : 0);
}
BENCHMARK(BM_SettleImagingDamage)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
