// Frame cost of CPU image formation on the default instrument: SEM and FIB frames on all
// cores and on one, three frame sizes, and the noise pass alone over a cached signal.
// Counters: ms per frame, field evaluations per pixel, the share of pixels hit.
#include <algorithm>

#include <benchmark/benchmark.h>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "bench/frame_setup.hpp"
#include "core/imaging.hpp"
#include "core/specimen/grid.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

using bench::default_state;

ImageRequest resolved(Beam beam, std::uint32_t w, std::uint32_t h) { return bench::frame_request(beam, w, h); }

// One whole frame (trace, blur, noise) per iteration. Arguments: beam (0 SEM, 1 FIB), width,
// height, threads (0 = all).
void BM_Frame(benchmark::State& st) {
    const Beam beam = st.range(0) == 0 ? Beam::Electron : Beam::Ion;
    const auto w = static_cast<std::uint32_t>(st.range(1)), h = static_cast<std::uint32_t>(st.range(2));
    const int threads = st.range(3) == 0 ? tbb::info::default_concurrency() : static_cast<int>(st.range(3));
    const ImageRequest req = resolved(beam, w, h);
    tbb::task_arena arena(threads);
    imaging::TraceStats stats;
    std::uint64_t seed = 0;
    for (auto _ : st) {
        arena.execute([&] {
            const imaging::CleanSignal clean = imaging::clean_signal(default_state(), req, &stats);
            Image img = imaging::add_noise(default_state(), req, clean, seed++);
            benchmark::DoNotOptimize(img.pixels.data());
        });
    }
    const double pixels = static_cast<double>(w) * h * static_cast<double>(st.iterations());
    st.counters["threads"] = threads;
    st.counters["evals_per_pixel"] = static_cast<double>(stats.field_evaluations) / pixels;
    st.counters["trace_evals_per_pixel"] = static_cast<double>(stats.trace_evaluations) / pixels;
    st.counters["needle_evals_per_pixel"] = static_cast<double>(stats.needle_evaluations) / pixels;
    st.counters["hit_share"] = static_cast<double>(stats.hits) / pixels;
    st.counters["ns_per_eval"] = benchmark::Counter(static_cast<double>(stats.field_evaluations),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The default instrument after `seconds` of both beams imaging at rest: the ion beam's imaging
// damage is in its scene, as in the panes of a page left alone.
MicroscopeState imaged_state(double seconds) {
    const Instant t0 = Clock::now();
    Microscope m = Microscope::create(t0);
    m.settle(t0);
    const Instant t = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    m.settle(t);
    return m.snapshot(t);
}

// The imaged instrument with a platinum deposit laid over the damaged field and a sputter coat
// over everything: a scene list of boxes added and removed and a coat.
MicroscopeState deposited_state() {
    MicroscopeState s = imaged_state(2);
    Scene scene = *s.scene;
    auto& edits = scene.edits.mut();
    const Edit first = edits.front();
    edits.push_back(Edit::shape(EditKind::Add, Material::PlatinumGis, first.centre + first.axes[2] * first.half[2],
                                first.axes, {first.half[0] / 2, first.half[1] / 2, 5e-7}, false));
    edits.push_back(Edit::coat(Material::PlatinumSputter, 2e-8));
    s.scene = SceneVersion(std::make_shared<const Scene>(std::move(scene)));
    return s;
}

// The instrument linked at 4 mm at stage (x, y), tilted by `tilt` (rad); `set` sets the columns
// (given the Microscope and the time), then the ion beam mills a 10 × 6 µm rectangle 1 µm deep
// centred where `centre` puts it in its image (given the settled snapshot).
template <class Set, class Centre>
MicroscopeState milled_at(double x, double y, double tilt, const Set& set, const Centre& centre) {
    const Instant t0 = Clock::now();
    Microscope m = Microscope::create(t0);
    double s = 0;
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto settle = [&] {
        s += m.time_to_finish({}, at(s)).value_or(0) + 1;
        m.settle(at(s));
    };
    m.settle(at(s));
    m.link_z(at(s));
    StageMove move;
    move.x = x;
    move.y = y;
    move.z = 4e-3;
    move.tilt = tilt;
    (void)m.move_stage(move, at(s));
    settle();
    set(m, at(s));
    settle();
    Pattern cut;
    cut.size = {1e-5, 6e-6};
    cut.depth = 1e-6;
    cut.centre = centre(m.snapshot(at(s)));
    (void)m.start_patterning({cut}, 10000, at(s));
    settle();
    return m.snapshot(at(s));
}

// Over the platinum target, the ion beam at 1 nA with a 40 µm field, the rectangle on its axis
// (which lies the image offset away from the image centre): cuts on a surface that leans
// against the beam.
MicroscopeState milled_state(double tilt) {
    return milled_at(
        0, -2.3e-3, tilt,
        [](Microscope& m, Instant now) {
            ColumnUpdate ion;
            ion.current = 1e-9;
            ion.horizontal_field_width = 4e-5;
            (void)m.ion.update(ion, now);
        },
        [](const MicroscopeState& settled) {
            const auto offset = settled.ion.image_offset;
            return std::array<double, 2>{-offset[0], -offset[1]};
        });
}

// Over the silicon chip at stage (6, −0.2) mm, the SEM's field 100 µm wide, the ion image
// (1 nA) 20 µm wide shifted 30 µm aside to where its rays meet the chip's roughness and a gold
// particle, the rectangle at its centre: cuts draped over a surface that leans against the
// beam and is not a plane piece by piece.
MicroscopeState draped_state(double tilt) {
    return milled_at(
        6e-3, -2e-4, tilt,
        [tilt](Microscope& m, Instant now) {
            ColumnUpdate field;
            field.horizontal_field_width = 1e-4;
            (void)m.electron.update(field, now);
            field.horizontal_field_width = 2e-5;
            field.current = 1e-9;
            field.beam_shift = std::array<double, 2>{tilt < 0 ? -3e-5 : 3e-5, -1e-5};
            (void)m.ion.update(field, now);
        },
        [](const MicroscopeState&) { return std::array<double, 2>{0, 0}; });
}

// One SEM frame of `state` at the default pane's size (838 × 461 at 1440 × 900) on all cores,
// traced afresh.
void pane_frame(benchmark::State& st, const MicroscopeState& state, Beam beam = Beam::Electron) {
    const ImageRequest req = resolved(beam, 838, 461);
    imaging::TraceStats stats;
    std::uint64_t seed = 0;
    for (auto _ : st) {
        const imaging::CleanSignal clean = imaging::clean_signal(state, req, &stats);
        Image img = imaging::add_noise(state, req, clean, seed++);
        benchmark::DoNotOptimize(img.pixels.data());
    }
    st.counters["edits"] = static_cast<double>(state.scene->edits->size());
    st.counters["draped"] = static_cast<double>(
        std::count_if(state.scene->edits->begin(), state.scene->edits->end(), [](const Edit& e) { return e.draped; }));
    st.counters["evals_per_pixel"] =
        static_cast<double>(stats.field_evaluations) / (838.0 * 461.0 * static_cast<double>(st.iterations()));
}

// Argument 0: the fresh instrument, else after that many seconds of ion imaging.
void BM_PaneFrame(benchmark::State& st) {
    pane_frame(st, st.range(0) == 0 ? default_state() : imaged_state(static_cast<double>(st.range(0))));
}

void BM_PaneFrameDeposited(benchmark::State& st) { pane_frame(st, deposited_state()); }

// The default instrument's SEM on a vitrified cell of grid 1 seen from the side: the stage
// tilted to -23 degrees, a 10 um field, in focus.
MicroscopeState cell_state() {
    MicroscopeState s = default_state();
    const Cell cell = grid::cell_at(6.79e-5, 6.64e-5);
    s.specimen = SpecimenPose{-cell.c.x, -cell.c.y, 0, -23 * std::numbers::pi / 180, 0, 0};
    s.electron.horizontal_field_width = 1e-5;
    s.electron.sample_distance = s.electron.working_distance;
    return s;
}

void BM_PaneFrameCell(benchmark::State& st) { pane_frame(st, cell_state()); }

// Argument 0: stage tilt (degrees), 1: beam (0 SEM, 1 FIB).
void BM_PaneFrameMilled(benchmark::State& st) {
    pane_frame(st, milled_state(static_cast<double>(st.range(0)) * std::numbers::pi / 180),
               st.range(1) == 0 ? Beam::Electron : Beam::Ion);
}

// Argument 0: stage tilt (degrees), 1: beam (0 SEM, 1 FIB).
void BM_PaneFrameDraped(benchmark::State& st) {
    pane_frame(st, draped_state(static_cast<double>(st.range(0)) * std::numbers::pi / 180),
               st.range(1) == 0 ? Beam::Electron : Beam::Ion);
}

// The noise and grey-level pass alone over a signal traced once.
void BM_NoiseOnly(benchmark::State& st) {
    const auto w = static_cast<std::uint32_t>(st.range(0)), h = static_cast<std::uint32_t>(st.range(1));
    const int threads = st.range(2) == 0 ? tbb::info::default_concurrency() : static_cast<int>(st.range(2));
    const ImageRequest req = resolved(Beam::Electron, w, h);
    const imaging::CleanSignal clean = imaging::clean_signal(default_state(), req);
    tbb::task_arena arena(threads);
    std::uint64_t seed = 0;
    for (auto _ : st) {
        arena.execute([&] {
            Image img = imaging::add_noise(default_state(), req, clean, seed++);
            benchmark::DoNotOptimize(img.pixels.data());
        });
    }
    st.counters["threads"] = threads;
}

// Stage tilts 0 and −27° (degrees), SEM and FIB frames, three of each.
void tilts_and_beams(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tilt", "fib"})->Args({0, 0})->Args({0, 1})->Args({-27, 0})->Args({-27, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

}  // namespace

// The ms per frame is the reported real time.
BENCHMARK(BM_Frame)
    ->ArgNames({"fib", "w", "h", "threads"})
    ->Args({0, 1024, 683, 0})
    ->Args({1, 1024, 683, 0})
    ->Args({0, 1024, 683, 1})
    ->Args({1, 1024, 683, 1})
    ->Args({0, 512, 342, 0})
    ->Args({0, 2048, 1366, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_PaneFrame)
    ->ArgNames({"imaged_s"})
    ->Arg(0)
    ->Arg(2)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PaneFrameDeposited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PaneFrameCell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PaneFrameMilled)->Apply(tilts_and_beams);
BENCHMARK(BM_PaneFrameDraped)->Apply(tilts_and_beams);
BENCHMARK(BM_NoiseOnly)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1024, 683, 0})
    ->Args({1024, 683, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
