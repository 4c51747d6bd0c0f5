// Field evaluations of the untouched specimen per second on one core, at points spread over
// the chip, the two grids and the bare plate, close to their surfaces as a ray march sees them.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/specimen/specimen.hpp"

namespace {

using quorin::SpecimenConfig;
using quorin::Vec3;

// Points within `radius` of (cx, cy) and `depth` of z = 0.
std::vector<Vec3> points(double cx, double cy, double radius, double depth, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-radius, radius), uz(-depth, depth);
    std::vector<Vec3> out(4096);
    for (auto& p : out) p = {cx + u(rng), cy + u(rng), uz(rng)};
    return out;
}

void run(benchmark::State& state, const SpecimenConfig& config, const std::vector<Vec3>& pts) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorin::specimen::eval(config, pts[i]));
        i = (i + 1) & (pts.size() - 1);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Chip(benchmark::State& state) { run(state, SpecimenConfig{}, points(-6e-3, 0, 1.4e-3, 2e-6, 1)); }
void BM_GridCells(benchmark::State& state) { run(state, SpecimenConfig{}, points(0, 0, 1.2e-3, 5e-6, 2)); }
void BM_GridEmpty(benchmark::State& state) { run(state, SpecimenConfig{}, points(6e-3, 0, 1.2e-3, 2e-6, 3)); }
void BM_GridTissue(benchmark::State& state) {
    SpecimenConfig c{{300, quorin::Film::Continuous, quorin::Load::Tissue}, {200, quorin::Film::None, quorin::Load::Empty}};
    run(state, c, points(0, 0, 2.5e-4, 1.5e-4, 4));
}
void BM_Plate(benchmark::State& state) {
    std::vector<Vec3> pts = points(0, -6e-3, 2e-3, 1e-5, 5);
    for (auto& p : pts) p.z -= 4e-4;
    run(state, SpecimenConfig{}, pts);
}

BENCHMARK(BM_Chip);
BENCHMARK(BM_GridCells);
BENCHMARK(BM_GridEmpty);
BENCHMARK(BM_GridTissue);
BENCHMARK(BM_Plate);

}  // namespace
