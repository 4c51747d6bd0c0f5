// Ray tracing and field evaluation against the scene: rays per second over a 20 µm view of
// the test chip and of grid 1, bare and with about a hundred edits; Scene::apply evaluations
// per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/scene.hpp"

namespace {

using namespace quorin;

constexpr int kSide = 64;           // rays per image side
constexpr double kField = 2e-5;     // view width (m)
constexpr double kPixel = kField / kSide;

const Vec3 kChip{-6e-3, 0, 0};
const Vec3 kGrid{1e-4, 1e-4, 0};

// A deterministic scatter of milled boxes, deposits and cylinders over the view, with two coats.
std::vector<Edit> hundred_edits(Vec3 at) {
    std::vector<Edit> out;
    std::uint32_t h = 12345;
    const auto next = [&h] {
        h = h * 1664525u + 1013904223u;
        return static_cast<double>(h >> 8) / static_cast<double>(1u << 24);
    };
    for (int i = 0; i < 98; ++i) {
        const Vec3 c = at + Vec3{(next() - 0.5) * kField, (next() - 0.5) * kField, -next() * 2e-6};
        const std::array<double, 3> half{2e-7 + next() * 1.5e-6, 2e-7 + next() * 1.5e-6, 2e-7 + next() * 2e-6};
        const double r = next();
        if (r < 0.7)
            out.push_back(Edit::shape(EditKind::Remove, Material::Void, c,
                                      {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, half, r < 0.1));
        else
            out.push_back(Edit::add_box(Material::PlatinumGis, c, half));
        if (i == 40 || i == 90) out.push_back(Edit::coat(Material::PlatinumSputter, 1e-8));
    }
    return out;
}

// Traces a kSide × kSide raster of downward rays over the view centred at `at`, the way an
// image does: culled edit list and margins once, then one trace per pixel.
void trace_view(benchmark::State& state, Vec3 at, bool edited) {
    Scene s;
    if (edited) s.edits.mut() = hundred_edits(at);
    const Vec3 top{at.x, at.y, 1e-3};
    const std::vector<Edit> list = s.visible_edits(top, Vec3{kField, 0, 0}, Vec3{0, kField, 0});
    const std::vector<double> margins = Scene::cavity_margins(list);
    std::int64_t samples = 0, jumps = 0;
    const auto f = [&](Vec3 p) {
        ++samples;
        return s.eval_with_needle(p, list);
    };
    const auto g = [&](Vec3 p, Vec3 d) {
        ++jumps;
        return s.cavity_run(list, margins, p, d);
    };
    const double eps = std::max(0.05 * kPixel, 5e-10);
    std::int64_t rays = 0, hits = 0;
    for (auto _ : state) {
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i) {
                const Vec3 o = top + Vec3{(i + 0.5 - kSide / 2.0) * kPixel, (j + 0.5 - kSide / 2.0) * kPixel, 0};
                const auto t = scene::trace_skipping(f, g, o, {0, 0, -1}, eps, s.trace_top());
                hits += t.has_value();
                benchmark::DoNotOptimize(t);
                ++rays;
            }
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
    state.counters["edits"] = static_cast<double>(list.size());
    state.counters["evals/ray"] = rays ? static_cast<double>(samples) / static_cast<double>(rays) : 0;
    state.counters["jumps/ray"] = rays ? static_cast<double>(jumps) / static_cast<double>(rays) : 0;
    state.counters["hit_share"] = rays ? static_cast<double>(hits) / static_cast<double>(rays) : 0;
}

void BM_TraceChip(benchmark::State& state) { trace_view(state, kChip, false); }
void BM_TraceChipEdited(benchmark::State& state) { trace_view(state, kChip, true); }
void BM_TraceGrid(benchmark::State& state) { trace_view(state, kGrid, false); }
void BM_TraceGridEdited(benchmark::State& state) { trace_view(state, kGrid, true); }

// Scene::apply at points spread through the top micrometres of the chip.
void apply_points(benchmark::State& state, bool edited) {
    Scene s;
    if (edited) s.edits.mut() = hundred_edits(kChip);
    std::vector<Vec3> points;
    for (int k = 0; k < 1024; ++k)
        points.push_back(kChip + Vec3{((k * 37) % 64 - 32) * kPixel, ((k * 11) % 64 - 32) * kPixel, -(k % 16) * 2e-7});
    std::int64_t n = 0;
    for (auto _ : state) {
        for (const Vec3& p : points) benchmark::DoNotOptimize(s.apply(p, *s.edits, true));
        n += static_cast<std::int64_t>(points.size());
    }
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_ApplyBare(benchmark::State& state) { apply_points(state, false); }
void BM_ApplyHundredEdits(benchmark::State& state) { apply_points(state, true); }

// A lifted body carried into the view: every evaluation near it also evaluates the body.
void BM_ApplyWithBody(benchmark::State& state) {
    Scene s;
    s.edits.mut() = hundred_edits(kChip);
    Body b;
    b.region = Edit::remove_box(kChip + Vec3{0, 0, -2e-6}, {5e-6, 1e-6, 2e-6});
    b.prefix = s.edits->size();
    b.translation = Vec3{0, 0, 5e-6};
    s.bodies.mut().push_back(b);
    s.edits.mut().push_back(b.region);
    s.edits.mut().push_back(Edit::body_ref(0, b.region));
    std::vector<Vec3> points;
    for (int k = 0; k < 1024; ++k)
        points.push_back(kChip + Vec3{((k * 37) % 64 - 32) * kPixel, ((k * 11) % 64 - 32) * kPixel, 4e-6 - (k % 16) * 5e-7});
    std::int64_t n = 0;
    for (auto _ : state) {
        for (const Vec3& p : points) benchmark::DoNotOptimize(s.apply(p, *s.edits, true));
        n += static_cast<std::int64_t>(points.size());
    }
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TraceChip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceChipEdited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceGridEdited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyHundredEdits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyWithBody)->Unit(benchmark::kMicrosecond);

}  // namespace
