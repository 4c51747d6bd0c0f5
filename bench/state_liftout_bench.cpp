// Cost of lift-out through the Microscope: lifting a welded block cut free, and a needle move
// with the block carried (the carried-piece check, then the path test), on scenes of 100 and
// 1000 edits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/instrument_setup.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

const Instant kStart = Instant{} + std::chrono::hours(1);

Instant at(double s) { return after(kStart, s); }

// The default instrument with the needle parked, a silicon slab 1 µm below the tip, a block
// under the tip cut free, a platinum pad welding it to the tip, and small removals far off
// up to `edits` edits in all.
Microscope ready_to_lift(std::size_t edits) {
    Microscope m = bench::with_needle_in(kStart);
    m.settle(at(5));
    const Vec3 top = m.specimen_pose(at(5)).to_specimen(m.manipulator.tip(at(5))) - Vec3{0, 0, 1e-6};
    auto um = [&](double x, double y, double z) { return top + Vec3{x, y, z} * 1e-6; };
    auto cut = [&](double x0, double x1, double y0, double y1, double z0, double z1) {
        return Edit::remove_box(um((x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2),
                                {(x1 - x0) / 2 * 1e-6, (y1 - y0) / 2 * 1e-6, (z1 - z0) / 2 * 1e-6});
    };
    auto& list = m.edit_scene().edits.mut();
    list.push_back(Edit::add_box(Material::Silicon, um(3, 7, -100), {4e-4, 4e-4, 1e-4}));
    const std::size_t filler = edits > 7 ? edits - 7 : 0;
    for (std::size_t i = 0; i < filler; ++i)
        list.push_back(cut(200 + 3.0 * static_cast<double>(i % 50), 201 + 3.0 * static_cast<double>(i % 50),
                           -300 + 3.0 * static_cast<double>(i / 50), -299 + 3.0 * static_cast<double>(i / 50), -1, 0.5));
    list.push_back(cut(-7.1, -5.1, -5.1, 5.1, -10.1, 0.5));
    list.push_back(cut(5.1, 7.1, -5.1, 5.1, -10.1, 0.5));
    list.push_back(cut(-7.1, 7.1, -5.1, -3.1, -10.1, 0.5));
    list.push_back(cut(-7.1, 7.1, 3.1, 5.1, -10.1, 0.5));
    list.push_back(cut(-7.1, 7.1, -5.1, 5.1, -10.1, -8.1));
    list.push_back(Edit::add_box(Material::PlatinumGis, um(0, 0, 0.5), {3e-6, 3e-6, 1.5e-6}));
    m.settle(at(5));
    return m;
}

void BM_LiftOut(benchmark::State& st) {
    const Microscope ready = ready_to_lift(static_cast<std::size_t>(st.range(0)));
    {
        Microscope probe = ready;
        if (!probe.lift_out(at(5)).ok()) st.SkipWithError("the block does not lift");
    }
    for (auto _ : st) {
        st.PauseTiming();
        Microscope m = ready;
        st.ResumeTiming();
        benchmark::DoNotOptimize(m.lift_out(at(5)));
    }
}
BENCHMARK(BM_LiftOut)->Arg(100)->Arg(1000)->ArgName("edits")->Unit(benchmark::kMillisecond);

// A 2 µm move sideways with the block on the needle: the block's corners are tested with the
// tip along the path, before and during the move.
void BM_NeedleMoveCarrying(benchmark::State& st) {
    Microscope lifted = ready_to_lift(static_cast<std::size_t>(st.range(0)));
    if (!lifted.lift_out(at(5)).ok()) st.SkipWithError("the block does not lift");
    // Up and clear of the hole first.
    (void)lifted.move_needle(std::nullopt, std::nullopt, 3e-5, true, at(5));
    lifted.settle(at(10));
    for (auto _ : st) {
        st.PauseTiming();
        Microscope m = lifted;
        st.ResumeTiming();
        benchmark::DoNotOptimize(m.move_needle(2e-6, std::nullopt, std::nullopt, true, at(10)));
    }
}
BENCHMARK(BM_NeedleMoveCarrying)->Arg(100)->Arg(1000)->ArgName("edits")->Unit(benchmark::kMillisecond);

}  // namespace
