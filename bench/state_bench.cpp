// Cost of the Microscope's per-operation work: a settle and a snapshot of the default
// instrument and of a busy one (frost shown, needle inserted, a valve open), a stage move
// with its collision test, a needle move with its path test, and the lamella reading.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/instrument_setup.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

const Instant kStart = Instant{} + std::chrono::hours(1);

Instant at(double s) { return after(kStart, s); }

// Frost above the display threshold, the needle parked in the chamber and a carbon valve open.
Microscope busy_instrument() {
    Microscope m = bench::with_needle_in(kStart);
    GasUpdate on;
    on.heat = true;
    on.insert = true;
    (void)m.set_gas(Gas::CDep, on, kStart);
    GasUpdate open;
    open.open = true;
    (void)m.set_gas(Gas::CDep, open, at(600));
    m.settle(at(900));
    return m;
}

// One gateway round: settle, snapshot. The ion beam images (and mills) the field all along.
void BM_SettleSnapshotDefault(benchmark::State& st) {
    Microscope m = Microscope::create(kStart);
    double t = 0;
    for (auto _ : st) {
        t += 1;
        m.settle(at(t));
        benchmark::DoNotOptimize(m.snapshot(at(t)));
    }
}
BENCHMARK(BM_SettleSnapshotDefault)->Unit(benchmark::kMillisecond);

void BM_SnapshotDefault(benchmark::State& st) {
    Microscope m = Microscope::create(kStart);
    m.settle(kStart);
    for (auto _ : st) benchmark::DoNotOptimize(m.snapshot(kStart));
}
BENCHMARK(BM_SnapshotDefault)->Unit(benchmark::kMicrosecond);

void BM_SettleSnapshotBusy(benchmark::State& st) {
    Microscope m = busy_instrument();
    double t = 900;
    for (auto _ : st) {
        t += 1;
        m.settle(at(t));
        benchmark::DoNotOptimize(m.snapshot(at(t)));
    }
    const MicroscopeState s = m.snapshot(at(t));
    st.counters["coatings"] = static_cast<double>(s.coatings.size());
    st.counters["clearance_um"] = s.manipulator.clearance.value_or(-1) * 1e6;
}
BENCHMARK(BM_SettleSnapshotBusy)->Unit(benchmark::kMillisecond);

// A stage move with the 40-sample collision test (50 probes, or 56 with the needle in).
void BM_MoveStage(benchmark::State& st) {
    Microscope m = st.range(0) ? busy_instrument() : Microscope::create(kStart);
    const double t = st.range(0) ? 900 : 0;
    StageMove mv;
    // Up into the pole piece (5.3 mm), or with the needle parked above the sample 3 mm up into
    // the needle: either way the move stops short.
    mv.z = st.range(0) ? -0.003 : -0.0053;
    mv.relative = true;
    int touched = 0;
    for (auto _ : st) {
        Microscope copy = m;
        benchmark::DoNotOptimize(copy.move_stage(mv, at(t)));
        touched += copy.touch.has_value();
    }
    st.counters["touched"] = static_cast<double>(touched) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_MoveStage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A needle move with its 64-sample path test.
void BM_MoveNeedle(benchmark::State& st) {
    Microscope m = busy_instrument();
    for (auto _ : st) {
        Microscope copy = m;
        benchmark::DoNotOptimize(copy.move_needle(std::nullopt, std::nullopt, -1e-4, true, at(900)));
    }
}
BENCHMARK(BM_MoveNeedle)->Unit(benchmark::kMicrosecond);

void BM_ThinnestAtCentre(benchmark::State& st) {
    Microscope m = Microscope::create(kStart);
    StageMove mv;
    mv.x = 0.0061;  // a flat spot of the test chip
    (void)m.move_stage(mv, kStart);
    const MicroscopeState s = m.snapshot(at(10));
    for (auto _ : st) benchmark::DoNotOptimize(state::thinnest_at_centre(s));
}
BENCHMARK(BM_ThinnestAtCentre)->Unit(benchmark::kMicrosecond);

void BM_TimeToFinish(benchmark::State& st) {
    Microscope m = Microscope::create(kStart);
    CryoUpdate out;
    out.heat_exchanger_in = false;
    (void)m.set_cryo(out, kStart);
    for (auto _ : st) benchmark::DoNotOptimize(m.time_to_finish({}, kStart));
}
BENCHMARK(BM_TimeToFinish)->Unit(benchmark::kMicrosecond);

}  // namespace
