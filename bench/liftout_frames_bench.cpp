// SEM frames through a lift-out on the tissue block: 768 × 512 at the beam's own dwell, each
// traced afresh, at the steps of the workflow, against the unmilled scene's frame. Each frame
// is traced twice: with the edits near each strip of pixels (what the renderer does) and with
// the frame's whole edit list (every edit in every sample); both must give the same trace,
// bit for bit. Medians of three, on all the machine's cores (threads:0) and on two.
//
// The lift-out is made through the Microscope as a trainee makes it, with the real planner
// for the milled patterns; what the scenario would take many tries to get right by hand (the
// undercut, which needs the stage turned, and the platinum welds) is added to the scene
// directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "core/apply.hpp"
#include "core/imaging.hpp"
#include "core/session.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

// One step of the lift-out: its name and the instrument then.
struct Step {
    std::string name;
    MicroscopeState state;
};

// The instrument driven at instants `s` seconds after `t0`, as the gateway drives it.
struct Driver {
    Microscope m;
    Instant t0;
    double s = 0;

    Instant now() const { return after(t0, s); }
    void op(const Operation& o, double wait = 1) {
        m.settle(now());
        const Status r = session::apply(m, o, now());
        if (!r.ok()) std::fprintf(stderr, "refused at %.0f s: %s\n", s, r.error().display().c_str());
        m.settle(now());
        s += wait;
    }
    // Waits until nothing is under way.
    void finish() {
        op(op::FastForward{});
        if (auto left = m.time_to_finish(m.pending(now()), now())) s += *left + 1;
        m.settle(now());
    }
    MicroscopeState state() {
        m.settle(now());
        return m.snapshot(now());
    }
    // Where the ion beam's central ray meets the sample (specimen frame).
    Vec3 ion_centre_hit() {
        const MicroscopeState st = state();
        ImageRequest one{Beam::Ion, 16, 16, std::nullopt, std::nullopt};
        const FrameSetup f = imaging::frame_setup(st, *one.resolve(st));
        const Scene& sc = *st.scene;
        const auto hit = scene::trace_below([&](Vec3 p) { return sc.apply(p); }, f.origin, f.dir, 1e-9, sc.trace_top());
        return hit ? hit->p : Vec3{};
    }
};

Pattern rectangle(double x, double y, double w, double h, double depth) {
    Pattern p;
    p.centre = {x, y};
    p.size = {w, h};
    p.depth = depth;
    return p;
}

// The lift-out's steps, made once.
const std::vector<Step>& steps() {
    static const std::vector<Step> made = [] {
        std::vector<Step> out;
        const Instant t0 = Instant{} + std::chrono::hours(1);
        auto start = session::replay(session::scenario_start(ScenarioId::LiftOut, Machine{}), t0);
        Driver d{std::move(*start), t0, 10};
        // Focused on the tissue, Z linked, the stage tilted to the angle between the columns.
        d.m.link_z(d.now());
        ColumnUpdate focus;
        focus.working_distance = d.state().electron.sample_distance;
        (void)d.m.electron.update(focus, d.now());
        d.m.link_z(d.now());
        StageMove tilt;
        tilt.tilt = Machine{}.column_angle;
        d.op(op::MoveStage{tilt}, 30);
        d.finish();
        out.push_back({"unmilled tissue", d.state()});

        // Trenches above and below the block, then its sides cut and the undercut.
        d.op(op::StartPatterning{{rectangle(0, 8e-6, 24e-6, 8e-6, 12e-6), rectangle(0, -8e-6, 24e-6, 8e-6, 12e-6)},
                                 1000});
        d.finish();
        Pattern polish_top = rectangle(0, 4.5e-6, 24e-6, 1e-6, 12e-6);
        polish_top.shape = PatternShape::CleaningCrossSection;
        Pattern polish_bottom = rectangle(0, -4.5e-6, 24e-6, 1e-6, 12e-6);
        polish_bottom.shape = PatternShape::CleaningCrossSection;
        polish_bottom.rotation = 3.141592653589793;
        d.op(op::StartPatterning{{polish_top, polish_bottom}, 1000});
        d.finish();
        out.push_back({"two trenches", d.state()});
        d.op(op::StartPatterning{{rectangle(-9e-6, 0, 2e-6, 8e-6, 12e-6), rectangle(9e-6, 0, 2e-6, 8e-6, 12e-6)}, 1000});
        d.finish();
        const Vec3 top = d.ion_centre_hit();
        d.m.edit_scene().edits.mut().push_back(Edit::remove_box(top + Vec3{0, 0, -11e-6}, {10e-6, 4e-6, 1e-6}));
        out.push_back({"sides and undercut", d.state()});

        // The needle down onto the block, welded and lifted.
        d.op(op::NeedleInsert{}, 30);
        d.finish();
        const SpecimenPose pose = d.m.specimen_pose(d.now());
        const Vec3 aim = pose.to_chamber(top + Vec3{0, 0, 1e-6});
        d.op(op::NeedleMove{aim.x, aim.y, aim.z, false}, 30);
        d.finish();
        const Vec3 tip = pose.to_specimen(d.m.manipulator.tip(d.now()));
        // A weld milled beside the tip (the ion image's axes are the specimen's x and y here).
        d.op(op::StartPatterning{{rectangle(tip.x - top.x + 2e-6, tip.y - top.y, 1.5e-6, 2e-6, 1e-6)}, 1000});
        d.finish();
        d.m.edit_scene().edits.mut().push_back(
            Edit::add_box(Material::PlatinumGis, tip + Vec3{0, 0, -0.5e-6}, {3e-6, 3e-6, 1.5e-6}));
        d.op(op::LiftOut{});
        out.push_back({"piece lifted on the needle", d.state()});

        // Up, out, over grid 2, in again.
        d.op(op::NeedleMove{0, 0, 3e-5, true}, 30);
        d.finish();
        d.op(op::NeedleRetract{}, 30);
        d.finish();
        StageMove to_grid2;
        to_grid2.x = 6e-3;
        to_grid2.relative = true;
        d.op(op::MoveStage{to_grid2}, 30);
        d.finish();
        out.push_back({"needle out, over grid 2", d.state()});
        d.op(op::NeedleInsert{}, 30);
        d.finish();
        out.push_back({"needle in, carrying", d.state()});

        // Down over the grid, welded to it on a platinum post under the piece's lowest
        // corner, placed, and the needle out.
        const Vec3 floor = d.ion_centre_hit();
        const SpecimenPose pose2 = d.m.specimen_pose(d.now());
        const Vec3 tip2 = pose2.to_specimen(d.m.manipulator.tip(d.now()));
        const Vec3 low = pose2.to_chamber(Vec3{tip2.x, tip2.y, floor.z + 1.5e-5});
        d.op(op::NeedleMove{low.x, low.y, low.z, false}, 30);
        d.finish();
        {
            const MicroscopeState st = d.state();
            const Body held = st.scene->bodies->back();
            Vec3 corner{0, 0, kInf};
            for (int k = 0; k < 8; ++k) {
                const Edit& r = held.region;
                const Vec3 q = r.centre + r.axes[0] * ((k & 1 ? 1 : -1) * r.half[0]) +
                               r.axes[1] * ((k & 2 ? 1 : -1) * r.half[1]) + r.axes[2] * ((k & 4 ? 1 : -1) * r.half[2]);
                // The current point of cut-time point q: Rᵀ·q + t.
                const Vec3 p = held.rotation[0] * q.x + held.rotation[1] * q.y + held.rotation[2] * q.z + held.translation;
                if (p.z < corner.z) corner = p;
            }
            d.m.edit_scene().edits.mut().push_back(Edit::add_box(Material::PlatinumGis,
                                                                 {corner.x, corner.y, (corner.z + floor.z) / 2},
                                                                 {3e-6, 3e-6, (corner.z - floor.z) / 2 + 1e-6}));
        }
        d.op(op::PlaceDown{});
        // The needle cut off the piece: through the tip and into the piece's top.
        const Vec3 tip3 = pose2.to_specimen(d.m.manipulator.tip(d.now()));
        d.op(op::StartPatterning{{rectangle(tip3.x - floor.x, tip3.y - floor.y, 3e-6, 3e-6, 2e-6)}, 1000});
        d.finish();
        out.push_back({"piece placed, needle in", d.state()});
        d.op(op::NeedleRetract{}, 30);
        d.finish();
        out.push_back({"piece placed, needle out", d.state()});
        return out;
    }();
    return made;
}

// Whether two traces are the same, bit for bit.
bool same(const imaging::FrameTrace& a, const imaging::FrameTrace& b) {
    auto bits = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](auto p, auto q) {
                   return std::bit_cast<std::array<unsigned char, sizeof(p)>>(p) ==
                          std::bit_cast<std::array<unsigned char, sizeof(q)>>(q);
               });
    };
    return bits(a.t, b.t) && bits(a.material_term, b.material_term) && bits(a.shade, b.shade) &&
           bits(a.solid, b.solid);
}

// The median of three traces' wall times (s), and the last trace.
double median_trace(const FrameSetup& f, const MicroscopeState& st, imaging::TraceEdits which, imaging::FrameTrace& trace) {
    std::array<double, 3> t{};
    for (double& s : t) {
        const auto a = std::chrono::steady_clock::now();
        trace = imaging::trace_frame(f, *st.scene, st.cure_fields, nullptr, {}, which);
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

// Every step's frame on `threads` threads (0: all): its cost against the unmilled scene's,
// with the near edits and with the whole lists.
void BM_LiftOutFrames(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto& all = steps();
    std::optional<tbb::global_control> limit;
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    for (auto _ : state) {
        std::printf("\n%-28s %6s %6s %6s | %8s %6s | %8s %6s | %s\n", "step", "edits", "piece", "needle", "near s",
                    "vs 0", "whole s", "vs 0", "same trace");
        double near0 = 0, whole0 = 0, worst = 0;
        bool all_same = true;
        for (const Step& s : all) {
            ImageRequest r{Beam::Electron, 768, 512, std::nullopt, std::nullopt};
            const FrameSetup f = imaging::frame_setup(s.state, *r.resolve(s.state));
            imaging::FrameTrace near, whole;
            const double tn = median_trace(f, s.state, imaging::TraceEdits::Near, near);
            const double tw = median_trace(f, s.state, imaging::TraceEdits::Whole, whole);
            if (near0 == 0) {
                near0 = tn;
                whole0 = tw;
            }
            const bool ok = same(near, whole);
            all_same = all_same && ok;
            worst = std::max(worst, tn / near0);
            std::printf("%-28s %6zu %6zu %6s | %8.3f %5.2fx | %8.3f %5.2fx | %s\n", s.name.c_str(),
                        s.state.scene->edits->size(), s.state.scene->body_edits->size(),
                        s.state.scene->needle ? "in" : "out", tn, tn / near0, tw, tw / whole0, ok ? "yes" : "NO");
        }
        state.counters["worst_vs_unmilled"] = worst;
        if (!all_same) state.SkipWithError("a frame of the near edits differs from the whole list's");
    }
}
BENCHMARK(BM_LiftOutFrames)->Arg(0)->Arg(2)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond);

// One step's frame with the near edits on all cores, traced over and over: what a profile of
// that step runs (--benchmark_filter=BM_LiftOutStep/step:3 for the lifted piece), with the
// field and needle queries of one frame.
void BM_LiftOutStep(benchmark::State& state) {
    const Step& s = steps()[static_cast<std::size_t>(state.range(0))];
    ImageRequest r{Beam::Electron, 768, 512, std::nullopt, std::nullopt};
    const FrameSetup f = imaging::frame_setup(s.state, *r.resolve(s.state));
    imaging::TraceStats stats;
    double cpu = 0;
    for (auto _ : state) {
        stats = {};
        const std::clock_t c0 = std::clock();
        imaging::FrameTrace trace = imaging::trace_frame(f, *s.state.scene, s.state.cure_fields, &stats, {});
        cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        benchmark::DoNotOptimize(trace);
    }
    // The process's CPU time per frame, all threads together: steadier than wall time on a
    // shared machine.
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["fields"] = static_cast<double>(stats.field_evaluations);
    state.counters["tracing"] = static_cast<double>(stats.trace_evaluations);
    state.counters["needle"] = static_cast<double>(stats.needle_evaluations);
    state.counters["hits"] = static_cast<double>(stats.hits);
    state.SetLabel(s.name);
}
BENCHMARK(BM_LiftOutStep)->DenseRange(0, 7)->ArgName("step")->Unit(benchmark::kSecond);

}  // namespace
