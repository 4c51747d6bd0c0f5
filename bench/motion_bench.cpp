// Costs of the stage, needle and probe models on the paths every operation takes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/collision.hpp"
#include "core/manipulator.hpp"
#include "core/stage.hpp"

namespace {

using namespace quorin;

// The stage and needle benchmarks start their models at this fixed instant and pass every later
// time as an explicit offset from it, so simulated time never follows the wall clock. The probe
// benchmark needs no time and refills one vector from a default machine.
const Instant t0 = Instant{} + std::chrono::seconds(1000);

void BM_StagePose(benchmark::State& state) {
    Stage s = Stage::initial(t0);
    (void)s.move_to(StageMove{0.01, -0.005, 0.02, 0.5, 2.0, false}, t0);
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.pose(after(t0, t)));
        t += 1e-3;
    }
}
BENCHMARK(BM_StagePose);

void BM_StageMove(benchmark::State& state) {
    Stage s = Stage::initial(t0);
    double t = 0;
    for (auto _ : state) {
        t += 0.1;
        benchmark::DoNotOptimize(s.move_to(StageMove{0.0001, {}, {}, 0.001, 0.01, true}, after(t0, t)).ok());
        // Each accepted relative step adds 0.0001 to the target, so from x = 0 about 500 steps
        // pass 0.05; starting over keeps a long run from walking ever further out.
        if (s.target.x > 0.05) s = Stage::initial(t0);
    }
}
BENCHMARK(BM_StageMove);

void BM_ProbesInto(benchmark::State& state) {
    std::vector<Probe> out;
    const Machine machine;
    for (auto _ : state) {
        collision::probes_into(out, machine, true, manipulator::park_point);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ProbesInto);

void BM_NeedleMoveFullPath(benchmark::State& state) {
    Manipulator m = Manipulator::initial(t0);
    (void)m.insert(true, 0.004, t0);
    double t = 10;
    for (auto _ : state) {
        Vec3 target = manipulator::park_point + Vec3{0.0005, 0, 0};
        // The callback just returns the queried point's z, so the timing reflects move_to itself
        // and not the cost of evaluating a scene.
        benchmark::DoNotOptimize(m.move_to(target, [](const Vec3& q) { return q.z; }, after(t0, t)).ok());
        t += 1;
    }
}
BENCHMARK(BM_NeedleMoveFullPath);

void BM_ManipulatorState(benchmark::State& state) {
    Manipulator m = Manipulator::initial(t0);
    (void)m.insert(true, 0.004, t0);
    m.adaptor = true;
    for (auto _ : state) benchmark::DoNotOptimize(m.state(after(t0, 1.5)));
}
BENCHMARK(BM_ManipulatorState);

}  // namespace
