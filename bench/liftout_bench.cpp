// Lift-out judgements: the block under the needle with its voxel flood, the needle welds of
// scenes with 100 and 1000 edits, and a tilted piece dropped 15 µm settling onto the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/liftout.hpp"
#include "core/mechanics.hpp"

namespace {

using namespace quorin;

const Vec3 X0{0.05, 0, 0};
Vec3 um(double x, double y, double z) { return X0 + Vec3{x, y, z} * 1e-6; }
std::array<double, 3> half_um(double a, double b, double c) { return {a * 1e-6, b * 1e-6, c * 1e-6}; }
Edit slab() { return Edit::add_box(Material::Silicon, um(3, 7, -100), half_um(400, 400, 100)); }
Edit cut_um(double x0, double x1, double y0, double y1, double z0, double z1) {
    return Edit::remove_box(um((x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2),
                            half_um((x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2));
}

// A 10 × 6 × 8 µm block in trenches, tied to the slab by a 1 µm strip, or cut on one side
// only (the flood then runs through the whole grid).
Scene block(bool one_side) {
    Scene s;
    std::vector<Edit> e{slab()};
    if (one_side) {
        e.push_back(cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5));
    } else {
        e.push_back(cut_um(-7.1, -5.1, -5.1, 1.0, -10.1, 0.5));
        e.push_back(cut_um(-7.1, -5.1, 2.0, 5.1, -10.1, 0.5));
        e.push_back(cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5));
        e.push_back(cut_um(-7.1, 7.1, -5.1, -3.1, -10.1, 0.5));
        e.push_back(cut_um(-7.1, 7.1, 3.1, 5.1, -10.1, 0.5));
        e.push_back(cut_um(-7.1, 7.1, -5.1, 5.1, -10.1, -8.1));
    }
    s.edits = std::move(e);
    return s;
}

void BM_PieceFlood(benchmark::State& state) {
    const Scene s = block(state.range(0) != 0);
    for (auto _ : state) {
        auto r = liftout::piece(s, um(0, 0, 1), {1e-4, 0, 0}, {0, 6e-5, 8e-5});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PieceFlood)->Arg(0)->Arg(1)->ArgName("one_side")->Unit(benchmark::kMillisecond);

// `count` edits scattered over 40 µm round the tip: milled boxes and platinum deposits, a
// few of them touching the needle and the slab.
void BM_NeedleWelds(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::vector<Edit> e{slab()};
    std::uint32_t h = 12345;
    const auto next = [&h] {
        h = h * 1664525u + 1013904223u;
        return static_cast<double>(h >> 8) / static_cast<double>(1u << 24);
    };
    for (int i = 1; i < count; ++i) {
        const Vec3 c = um((next() - 0.5) * 40, (next() - 0.5) * 40, next() * 1.5);
        const auto half = half_um(0.3 + next() * 2, 0.3 + next() * 2, 0.2 + next());
        if (next() < 0.5) e.push_back(Edit::remove_box(c, half));
        else e.push_back(Edit::add_box(Material::PlatinumGis, c, half));
    }
    Scene s;
    s.edits = std::move(e);
    Needle n;
    n.tip = um(0, 0, 0.8);
    n.axis = Vec3{0.679558430483668, 0.4497077848788979, 0.5796233671772462};
    for (auto _ : state) {
        auto w = liftout::needle_welds(s, n);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_NeedleWelds)->Arg(100)->Arg(1000)->ArgName("edits")->Unit(benchmark::kMillisecond);

void BM_SettleDrop(benchmark::State& state) {
    Scene floor;
    floor.edits = std::vector<Edit>{slab(), cut_um(60, 80, -20, 20, -6, 0.5)};
    Body start;
    start.region = Edit::remove_box(X0, half_um(5, 3, 4));
    start.rotation = mechanics::turn_frame(start.rotation, Vec3{0.6, 0.8, 0}, 0.3);
    // Turned about its own centre, which hangs 20 µm over the slab beside a milled pit.
    start.translation = X0 + Vec3{1e-6, 0, 20e-6} - start.rotation[0] * X0.x;
    for (auto _ : state) {
        Body b = start;
        benchmark::DoNotOptimize(mechanics::settle(floor, b));
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_SettleDrop)->Unit(benchmark::kMicrosecond);

}  // namespace
