// Costs of patterning: planning, the edits of a finished job and the imaging damage a settle
// re-plans, on the flat platinum target of the default holder.
#include <benchmark/benchmark.h>

#include "core/patterning.hpp"

#include <cmath>

#include "core/numeric.hpp"
#include "core/scene.hpp"

namespace quorin {
namespace {

const PatternFrame kFrame{Vec3{0, 2.3e-3, 1e-4}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1}};
const PatternBeam kBeam{1e-9, 5e-8, IonSpecies::Xe};
const Instant kStart = Instant{} + std::chrono::seconds(10);

Pattern trench(double x, double y) {
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.centre = {x, y};
    p.size = {1e-5, 5e-6};
    p.depth = 2e-6;
    return p;
}

// A scene holding `n` small milled boxes spread over the target, as earlier work leaves them.
Scene scene_with_edits(int n) {
    Scene s;
    auto& edits = s.edits.mut();
    for (int i = 0; i < n; ++i) {
        const double x = -2e-4 + (i % 40) * 1e-5;
        const double y = 2.3e-3 - 1.2e-4 + (i / 40) * 1e-5;
        edits.push_back(Edit::remove_box(Vec3{x, y, 0}, {2e-6, 2e-6, 1e-6}));
    }
    return s;
}

void BM_Plan(benchmark::State& state) {
    std::vector<Pattern> patterns;
    for (int i = 0; i < state.range(0); ++i) patterns.push_back(trench(-1e-4 + i * 2e-5, 0));
    const Scene scene;
    for (auto _ : state) {
        auto job = Job::plan(patterns, scene, kFrame, kBeam, 1, {}, kStart);
        benchmark::DoNotOptimize(job);
    }
    state.SetLabel(std::to_string(state.range(0)) + " patterns");
}
BENCHMARK(BM_Plan)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_EditsOfFinishedTrench(benchmark::State& state) {
    Pattern p = trench(0, 0);
    p.shape = PatternShape::RegularCrossSection;
    auto job = Job::plan({p, trench(0, 2e-5)}, Scene{}, kFrame, kBeam, 1, {}, kStart);
    if (!job) {
        state.SkipWithError("planning refused");
        return;
    }
    const Instant end = after(kStart, job->total() + 1);
    std::vector<Edit> out;
    out.reserve(16);
    for (auto _ : state) {
        out.clear();
        job->append_edits(end, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["edits"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EditsOfFinishedTrench);

// The same finished trench with the beam turned 52° about the image's up axis, so the flat
// target slopes along the trench's width as the beam sees it: the edits that follow that slope,
// and the cost of one surface trace through them (a ray at the trench's centre).
void BM_TrenchAlongASlope(benchmark::State& state) {
    const double c = std::cos(52 * kPi / 180), s = std::sin(52 * kPi / 180);
    const PatternFrame frame{Vec3{0, 2.3e-3, 1e-4}, Vec3{c, 0, s}, Vec3{0, 1, 0}, Vec3{s, 0, -c}};
    auto job = Job::plan({trench(0, 0)}, Scene{}, frame, kBeam, 1, {}, kStart);
    if (!job) {
        state.SkipWithError("planning refused");
        return;
    }
    Scene scene;
    scene.edits.mut() = job->edits(after(kStart, job->total() + 1));
    const auto field = [&](Vec3 p) { return scene.apply(p); };
    for (auto _ : state) {
        auto hit = scene::trace_below(field, frame.origin, frame.dir, scene::kTraceEps, scene::kTopWithoutNeedle);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["edits"] = static_cast<double>(scene.edits->size());
}
BENCHMARK(BM_TrenchAlongASlope)->Unit(benchmark::kMicrosecond);

void BM_ImagingDamage(benchmark::State& state) {
    const Scene scene = scene_with_edits(static_cast<int>(state.range(0)));
    std::size_t edits = 0;
    for (auto _ : state) {
        auto damage = patterning::imaging_damage(scene, kFrame, kBeam, 4e-5, kStart, after(kStart, 30));
        edits = damage.size();
        benchmark::DoNotOptimize(damage);
    }
    state.counters["damage_edits"] = static_cast<double>(edits);
    state.SetLabel(std::to_string(state.range(0)) + " edits in the scene");
}
BENCHMARK(BM_ImagingDamage)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin
