// Cost of the session log: writing and reading a 10,000-entry recording, replaying it into a
// fresh instrument, and, for comparison, applying the same operations live the way the gateway
// does (settle, apply, settle, snapshot, log).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/instrument_setup.hpp"
#include "core/apply.hpp"
#include "core/json_text.hpp"
#include "core/session.hpp"

namespace {

using namespace quorin;

const Instant kStart = Instant{} + std::chrono::hours(1);
constexpr std::size_t kEntries = 10000;

// A trainee's session in miniature, repeated: small stage moves and stops, focus, field width
// and contrast on both beams, the Z link, needle steps and turns, a gas port heated and
// cooled, pretilt changes (some refused), and an occasional short milling job. With
// `ion_imaging` the ion beam images all along (every settle then mills its damage); without,
// it is blanked first.
std::vector<std::pair<double, Operation>> session_ops(std::size_t entries, bool ion_imaging) {
    std::vector<std::pair<double, Operation>> ops;
    double t = 0;
    auto add = [&](double dt, Operation op) {
        t += dt;
        ops.emplace_back(t, std::move(op));
    };
    if (!ion_imaging) {
        ColumnUpdate blank;
        blank.blanked = true;
        add(0, op::SetBeam{Beam::Ion, blank});
    }
    add(0, op::LinkZ{});
    add(0.5, op::NeedleInsert{});
    for (std::size_t i = 0; ops.size() < entries; ++i) {
        const double k = static_cast<double>(i % 7);
        StageMove step;
        step.x = (i % 2 ? 1 : -1) * 2e-6;
        step.relative = true;
        add(0.5, op::MoveStage{step});
        add(0.25, op::StopStage{});
        add(0.5, op::SetFocus{Beam::Electron, 0.004 + k * 1e-6});
        add(0.5, op::SetFieldWidth{i % 3 ? Beam::Electron : Beam::Ion, 2e-5 + k * 1e-6});
        ColumnUpdate contrast;
        contrast.contrast = 0.4 + k * 0.02;
        add(0.5, op::SetBeam{Beam::Ion, contrast});
        add(0.5, op::NeedleMove{std::nullopt, std::nullopt, (i % 2 ? 1 : -1) * 1e-6, true});
        add(0.5, op::NeedleRotate{k * 0.1});
        GasUpdate heat;
        heat.heat = i % 2 == 0;
        add(0.5, op::SetGas{Gas::PtDep, heat});
        add(0.5, op::SetPretilt{i % 5 ? 0.1 * k : 2.0});
        add(0.5, op::LinkZ{});
        if (i % 50 == 0) {
            Pattern p;
            p.size = {2e-6, 1e-6};
            p.depth = 1e-7;
            p.centre = {-5e-6, 0};
            add(0.5, op::StartPatterning{{p}, 100});
            add(2, op::StopPatterning{});
        }
    }
    ops.resize(entries);
    return ops;
}

// The session applied live, logged as the gateway logs it.
Session live_session(const std::vector<std::pair<double, Operation>>& ops, Microscope& m) {
    Session s{.chunks = {}, .tail = {}, .start = kStart, .scenario = ScenarioId::Lamella};
    for (const auto& [seconds, op] : ops) {
        const Instant t = after(kStart, seconds);
        m.settle(t);
        const Status st = session::apply(m, op, t);
        m.settle(t);
        session::log(s, t, op, st, m.snapshot(t));
    }
    return s;
}

Recording record(std::size_t entries, bool ion_imaging) {
    Microscope m = Microscope::create(kStart);
    return session::recording(live_session(session_ops(entries, ion_imaging), m));
}

const Recording& recording() {
    static const Recording r = record(kEntries, false);
    return r;
}

// Live and replayed: `entries` operations, the ion beam imaging or blanked (range 1).
void BM_ApplyLive(benchmark::State& st) {
    const auto ops = session_ops(static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
    for (auto _ : st) {
        Microscope m = Microscope::create(kStart);
        benchmark::DoNotOptimize(live_session(ops, m));
    }
    st.counters["entries"] = static_cast<double>(ops.size());
}
BENCHMARK(BM_ApplyLive)->Args({10000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Replay(benchmark::State& st) {
    const Recording r = st.range(0) == static_cast<std::int64_t>(kEntries) && st.range(1) == 0
                            ? recording()
                            : record(static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
    for (auto _ : st) benchmark::DoNotOptimize(session::replay(r.ops, kStart));
    std::size_t refused = 0;
    for (const Recorded& e : r.ops) refused += e.error ? 1 : 0;
    st.counters["entries"] = static_cast<double>(r.ops.size());
    st.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_Replay)->Args({10000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->Iterations(2);

void write(benchmark::State& st, bool pretty) {
    const Recording& r = recording();
    std::size_t bytes = 0;
    for (auto _ : st) {
        const std::string text = session::write_recording(r, pretty);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
void BM_WritePretty10k(benchmark::State& st) { write(st, true); }
void BM_WriteCompact10k(benchmark::State& st) { write(st, false); }
BENCHMARK(BM_WritePretty10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact10k)->Unit(benchmark::kMillisecond);

void BM_ReadPretty10k(benchmark::State& st) {
    const std::string text = session::write_recording(recording(), true);
    for (auto _ : st) {
        auto r = session::parse_recording(text);
        if (!r.ok() || r->ops.size() != kEntries) st.SkipWithError("the recording did not read back");
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ReadPretty10k)->Unit(benchmark::kMillisecond);

// Reading outside text stays linear in its size: one object of n keys.
void BM_ReadObjectOfManyKeys(benchmark::State& st) {
    const auto n = static_cast<std::size_t>(st.range(0));
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    for (auto _ : st) benchmark::DoNotOptimize(json::ParsedText::read(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ReadObjectOfManyKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
