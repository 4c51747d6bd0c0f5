// The signal cache on real snapshots: what reuses a traced signal, what traces afresh, and
// that a reused signal is the signal a fresh trace gives.
#include "core/signal_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/microscope_fixture.hpp"

namespace quorin {
namespace {

// `scene` as a new version of its own.
template <class H = SceneHandle>
H version_of(Scene scene) {
    if constexpr (std::is_same_v<H, std::shared_ptr<const Scene>>)
        return std::make_shared<const Scene>(std::move(scene));
    else
        return H(std::move(scene));
}

class SignalCacheTest : public MicroscopeFixture {
protected:
    SignalCache cache;

    static ImageRequest request(Beam beam, std::uint32_t w = 96, std::uint32_t h = 64) {
        return ImageRequest{beam, w, h, 1e-6, 1u};
    }
    Signal signal(const MicroscopeState& s, const ImageRequest& r, CacheSlot slot = CacheSlot::Live) {
        return signal_cache::clean_signal(cache, s, r, slot);
    }
    std::uint64_t misses() const { return cache.stats().misses; }
};

TEST_F(SignalCacheTest, RepeatedFrameReusesTheTracedSignal) {
    // A static instrument: with the ion beam blanked nothing changes the scene over time.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.ion.update(blank, t); }).ok());
    const MicroscopeState s = state(1);
    const ImageRequest r = request(Beam::Electron);
    const Signal first = signal(s, r);
    const Signal second = signal(state(2), r);  // later instant, nothing changed
    EXPECT_EQ(first, second);                   // the same shared array
    EXPECT_EQ(cache.stats().hits, 1u);
    EXPECT_EQ(misses(), 1u);
    // What the cache keeps is what a fresh trace gives.
    EXPECT_EQ(*first, imaging::clean_signal(s, r));
    // Two frames of it differ by their noise alone.
    const Image a = imaging::add_noise(s, r, *first, 0), b = imaging::add_noise(s, r, *second, 1);
    EXPECT_NE(a.pixels, b.pixels);
    EXPECT_EQ(imaging::add_noise(s, r, *second, 0).pixels, a.pixels);
}

TEST_F(SignalCacheTest, WhatTracesAfreshAndWhatFinishesAKeptTrace) {
    // What a second frame does after a first one: reuse its signal (Hit), finish its kept
    // trace anew (Finish: the focus, stigmator, grey levels and signal scale are not part of
    // the trace) or trace afresh (Trace). Whichever it does, it gives the signal a fresh trace
    // gives, bit for bit.
    enum class Outcome { Hit, Finish, Trace };
    using Change = std::function<std::pair<MicroscopeState, ImageRequest>(MicroscopeState, ImageRequest)>;
    struct Case {
        std::string name;
        Beam beam;
        Change change;
        Outcome outcome;
    };
    auto beam_change = [](void (*f)(BeamState&)) -> Change {
        return [f](MicroscopeState s, ImageRequest r) {
            f(r.beam == Beam::Ion ? s.ion : s.electron);
            return std::pair{s, r};
        };
    };
    const std::vector<Case> cases{
        {"dwell time", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { r.dwell_time = 3e-6; return std::pair{s, r}; }, Outcome::Hit},
        {"frame count", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { r.frames = 4u; return std::pair{s, r}; }, Outcome::Hit},
        {"other beam's state", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { s.ion.working_distance += 1e-4; return std::pair{s, r}; },
         Outcome::Hit},
        {"working distance", Beam::Electron, beam_change([](BeamState& b) { b.working_distance += 3e-5; }),
         Outcome::Finish},
        {"detector", Beam::Electron, beam_change([](BeamState& b) { b.detector = Detector::Tld; }), Outcome::Trace},
        {"stigmator, ion beam", Beam::Ion, beam_change([](BeamState& b) { b.stigmator = {0.9, -0.4}; }),
         Outcome::Finish},
        {"brightness and contrast", Beam::Electron,
         beam_change([](BeamState& b) {
             b.brightness = 0.7;
             b.contrast = 0.2;
         }),
         Outcome::Finish},
        {"current", Beam::Electron, beam_change([](BeamState& b) { b.current = 4e-10; }), Outcome::Finish},
        {"sample distance NaN", Beam::Electron, beam_change([](BeamState& b) { b.sample_distance = std::nan(""); }),
         Outcome::Finish},
        {"image size", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { r.width = 128; return std::pair{s, r}; }, Outcome::Trace},
        {"voltage", Beam::Electron, beam_change([](BeamState& b) { b.voltage = 10000; }), Outcome::Trace},
        {"field width", Beam::Ion, beam_change([](BeamState& b) { b.horizontal_field_width *= 0.9; }),
         Outcome::Trace},
        {"beam shift", Beam::Electron, beam_change([](BeamState& b) { b.beam_shift = {1e-7, 0}; }), Outcome::Trace},
        {"mode", Beam::Electron, beam_change([](BeamState& b) { b.mode = SignalMode::Bse; }), Outcome::Trace},
        {"active", Beam::Electron, beam_change([](BeamState& b) { b.active = false; }), Outcome::Trace},
        {"pretilt", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { s.specimen.pretilt = 0.1; return std::pair{s, r}; }, Outcome::Trace},
        {"column angle, electron beam", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { s.machine.column_angle = 0.95; return std::pair{s, r}; },
         Outcome::Finish},
        {"column angle, ion beam", Beam::Ion,
         [](MicroscopeState s, ImageRequest r) { s.machine.column_angle = 0.95; return std::pair{s, r}; },
         Outcome::Trace},
        // The cure fields grow while a beam scans; without precursor they show nowhere.
        {"cure field, no precursor", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) {
             s.cure_fields.push_back(CureField{1e-3, 1e-3, {}, {1, 0, 0}, {0, 1, 0}, 10.0});
             return std::pair{s, r};
         },
         Outcome::Hit},
        {"scene version", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) {
             Scene other = *s.scene;  // another version, one more edit out of view
             other.edits.mut().push_back(Edit::remove_box({0.05, 0.05, 0}, {1e-6, 1e-6, 1e-6}));
             s.scene = version_of(std::move(other));
             return std::pair{s, r};
         },
         Outcome::Trace},
        {"NaN in the geometry", Beam::Electron,
         [](MicroscopeState s, ImageRequest r) { s.specimen.x = std::nan(""); return std::pair{s, r}; },
         Outcome::Trace},
    };
    const MicroscopeState base = state(1);
    for (const Case& c : cases) {
        const ImageRequest r = request(c.beam);
        cache.clear();
        signal(base, r);
        const auto [s, changed] = c.change(base, r);
        const CacheStats before = cache.stats();
        const Signal got = signal(s, changed);
        const CacheStats after = cache.stats();
        EXPECT_EQ(after.hits - before.hits, c.outcome == Outcome::Hit ? 1u : 0u) << c.name;
        EXPECT_EQ(after.finished - before.finished, c.outcome == Outcome::Finish ? 1u : 0u) << c.name;
        EXPECT_EQ(after.misses - before.misses, c.outcome == Outcome::Trace ? 1u : 0u) << c.name;
        const imaging::CleanSignal fresh = imaging::clean_signal(s, changed);
        ASSERT_EQ(got->size(), fresh.size()) << c.name;
        EXPECT_EQ(std::memcmp(got->data(), fresh.data(), fresh.size() * sizeof(float)), 0) << c.name;
        // A NaN never matches, not even itself: the same frame again does the same work.
        if (c.name.find("NaN") != std::string::npos) {
            signal(s, changed);
            const CacheStats again = cache.stats();
            EXPECT_EQ(again.hits, after.hits) << c.name;
        }
    }
}

// A trace whose stop counter no longer reads what its grab saw comes back stopped, whatever the
// timing: it is no frame, so the cache answers nothing and keeps nothing. A counter that still
// reads it stops nothing.
TEST_F(SignalCacheTest, ATraceWhoseCounterMovedOnStopsAndLeavesNothing) {
    const MicroscopeState s = state(1);
    const ImageRequest r = request(Beam::Electron);
    const std::atomic<std::uint64_t> counter{5};
    const imaging::TraceStop moved{&counter, 4}, unchanged{&counter, 5};
    EXPECT_TRUE(moved.requested());
    EXPECT_FALSE(unchanged.requested());
    EXPECT_FALSE(imaging::TraceStop{}.requested());

    const FrameSetup frame = imaging::frame_setup(s, r);
    const imaging::FrameTrace stopped = imaging::trace_frame(frame, *s.scene, s.cure_fields, nullptr, moved);
    EXPECT_TRUE(stopped.stopped);
    const imaging::CleanSignal none = imaging::finish_signal(frame, stopped);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0.0f; }));

    EXPECT_EQ(signal_cache::clean_signal(cache, s, r, CacheSlot::Live, moved), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(misses(), 1u);
    // Nothing was kept: the same frame traces afresh, whole, and is stored.
    const Signal whole = signal_cache::clean_signal(cache, s, r, CacheSlot::Live, unchanged);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(*whole, imaging::clean_signal(s, r));
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SignalCacheTest, CureOfPrecursorShowsInTheNextFrame) {
    // A precursor coat over the sample: its cure changes the frame while the scene version
    // stays the same.
    MicroscopeState s = state(1);
    Scene coated = *s.scene;
    coated.edits.mut().push_back(Edit::coat(Material::PtPrecursor, 2e-8));
    s.scene = version_of(std::move(coated));
    s.cure_fields.clear();
    const ImageRequest r = request(Beam::Electron);
    const Signal uncured = signal(s, r);

    MicroscopeState cured = s;
    cured.cure_fields.push_back(CureField{1e-3, 1e-3, {}, {1, 0, 0}, {0, 1, 0}, 10.0});
    const Signal after = signal(cured, r);
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(*after, imaging::clean_signal(cured, r));
    EXPECT_NE(*after, *uncured);
}

TEST_F(SignalCacheTest, EachBeamKeepsItsOwnEntry) {
    const MicroscopeState s = state(1);
    signal(s, request(Beam::Electron));
    signal(s, request(Beam::Ion));
    signal(s, request(Beam::Electron));
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(cache.size(), 2u);

    // A change of the ion beam replaces the ion entry only.
    MicroscopeState ion_changed = s;
    ion_changed.ion.horizontal_field_width *= 2;
    signal(ion_changed, request(Beam::Ion));
    EXPECT_EQ(cache.size(), 2u);
    signal(s, request(Beam::Electron));
    EXPECT_EQ(misses(), 3u);
    signal(s, request(Beam::Ion));  // its old entry is gone
    EXPECT_EQ(misses(), 4u);
}

TEST_F(SignalCacheTest, TrialFramesDoNotEvictTheLiveEntry) {
    const MicroscopeState s = state(1);
    const ImageRequest r = request(Beam::Electron);
    signal(s, r);
    // Trial frames of other focus settings finish the live entry's trace.
    for (int k = 1; k <= 3; ++k) {
        MicroscopeState trial = s;
        trial.electron.working_distance += 1e-5 * k;
        signal(trial, r, CacheSlot::Trial);
    }
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(cache.stats().finished, 3u);
    signal(s, r);  // the live view still hits
    EXPECT_EQ(cache.stats().hits, 1u);
    // A trial frame equal to the last one stored hits too.
    MicroscopeState last = s;
    last.electron.working_distance += 1e-5 * 3;
    signal(last, r, CacheSlot::Trial);
    EXPECT_EQ(cache.stats().hits, 2u);
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(SignalCacheTest, ATrialFrameThatFinishesLikeAnEarlierOneTakesItsSignal) {
    // A run of trial frames of one view as a search renders them, coming back to settings it
    // has scored: a frame whose finish equals a kept one's (the same optics, every pixel's
    // defocus the same float) takes that signal; any other is finished anew. Either way the
    // signal is the one a fresh trace gives, bit for bit.
    // A field narrow enough for micrometres of defocus to blur by pixels.
    MicroscopeState s = state(1);
    s.electron.horizontal_field_width = 2e-6;
    const ImageRequest r = request(Beam::Electron);
    const double wd = s.electron.working_distance;
    struct Step {
        double working_distance;
        std::array<double, 2> stigmator;
        bool reused;
    };
    // One step of the double moves no pixel's defocus float; a picometre moves those of the hits
    // (defocus of micrometres) but not the missed rays' (millimetres).
    const double nudged = std::nextafter(wd + 1e-5, 1.0);
    const std::vector<Step> steps{
        {wd, {0.0, 0.0}, false},          {wd + 1e-5, {0.0, 0.0}, false}, {wd + 2e-5, {0.0, 0.0}, false},
        {wd + 1e-5, {0.0, 0.0}, true},    {nudged, {0.0, 0.0}, true},     {wd + 1e-5 + 1e-12, {0.0, 0.0}, false},
        {wd, {0.0, 0.0}, true},
        {wd + 1e-5, {0.01, 0.0}, false},  {wd + 1e-5, {0.0, 0.0}, true},  {wd + 1e-6, {0.0, 0.0}, false},
        {wd + 2e-5, {0.0, 0.0}, true},
    };
    Signal last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        MicroscopeState trial = s;
        trial.electron.working_distance = step.working_distance;
        trial.electron.stigmator = step.stigmator;
        const Optics o = column::optics(Beam::Electron, trial.electron.settings());
        trial.electron.astigmatism = o.astigmatism;
        trial.electron.astigmatism_angle = o.astigmatism_angle;
        const CacheStats before = cache.stats();
        const Signal got = signal(trial, r, CacheSlot::Trial);
        EXPECT_EQ(cache.stats().reused - before.reused, step.reused ? 1u : 0u) << "step " << i;
        const imaging::CleanSignal fresh = imaging::clean_signal(trial, r);
        ASSERT_EQ(got->size(), fresh.size());
        EXPECT_EQ(std::memcmp(got->data(), fresh.data(), fresh.size() * sizeof(float)), 0) << "step " << i;
        // A frame finished anew shows its change.
        if (last && !step.reused) {
            EXPECT_NE(std::memcmp(got->data(), last->data(), fresh.size() * sizeof(float)), 0) << "step " << i;
        }
        last = got;
    }
    EXPECT_EQ(misses(), 1u);
}

TEST_F(SignalCacheTest, FocusSearchOnTheThroughLensDetectorTracesOnce) {
    // The through-lens detector's signal scale follows the working distance; the trace does
    // not. A run of trial frames of one view, as a focus search renders them.
    MicroscopeState s = state(1);
    s.electron.detector = Detector::Tld;
    const ImageRequest r = request(Beam::Electron);
    for (double wd : {0.004, 0.0031, 0.0052, 0.0043, 0.0040004}) {
        MicroscopeState trial = s;
        trial.electron.working_distance = wd;
        const Signal got = signal(trial, r, CacheSlot::Trial);
        EXPECT_EQ(*got, imaging::clean_signal(trial, r)) << wd;
    }
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(cache.stats().finished, 4u);
}

TEST_F(SignalCacheTest, ChangedSceneShowsInTheNextFrame) {
    // A sputter coat: a new scene version.
    const ImageRequest r = request(Beam::Electron);
    const MicroscopeState before = state(1);
    const Signal old = signal(before, r);
    ASSERT_TRUE(apply(2, [&](Instant) { return m.sputter_coat(600, 60); }).ok());
    const MicroscopeState after = state(2);
    ASSERT_NE(after.scene, before.scene);
    const Signal fresh = signal(after, r);
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(*fresh, imaging::clean_signal(after, r));
    EXPECT_NE(*fresh, *old);
    // The old version and its signal are unchanged by the edit.
    EXPECT_EQ(*old, imaging::clean_signal(before, r));
}

TEST_F(SignalCacheTest, ConcurrentFramesOfBothBeams) {
    const MicroscopeState s = state(1);
    const imaging::CleanSignal electron = imaging::clean_signal(s, request(Beam::Electron));
    const imaging::CleanSignal ion = imaging::clean_signal(s, request(Beam::Ion));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const Beam beam = (t + i) % 2 ? Beam::Ion : Beam::Electron;
                const Signal got = signal(s, request(beam));
                if (*got != (beam == Beam::Ion ? ion : electron)) ++wrong[static_cast<std::size_t>(t)];
                if (i % 7 == 0) cache.clear();
            }
        });
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
    EXPECT_LE(cache.size(), 2u);
    EXPECT_EQ(cache.stats().hits + misses(), 160u);
}

}  // namespace
}  // namespace quorin
