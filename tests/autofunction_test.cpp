// The automatic adjustments: their scores and searches on hand-made inputs, and whole runs on
// real snapshots rendered by the CPU image pipeline.
#include "core/autofunction.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/signal_cache.hpp"
#include "tests/microscope_fixture.hpp"

namespace quorin {
namespace {

using autofunction::kGolden;

// ---- scores ----------------------------------------------------------------------------------

TEST(AutofunctionSharpness, BlockSumVariance) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::vector<std::uint8_t> px;
        double expected;
    };
    const std::vector<Case> cases{
        // Two blocks with sums 0 and 1020: mean 510, variance 510².
        {"two blocks", 4, 2, {0, 0, 255, 255, 0, 0, 255, 255}, 260100.0},
        // The odd last column and row are not part of any block.
        {"odd edges ignored", 5, 3, {0, 0, 255, 255, 9, 0, 0, 255, 255, 9, 7, 7, 7, 7, 7}, 260100.0},
        // Detail inside a block does not count: both blocks sum to 20.
        {"detail within a block", 4, 2, {0, 10, 5, 5, 10, 0, 5, 5}, 0.0},
        // Four blocks with sums 4, 8, 12, 16: mean 10, variance (36 + 4 + 4 + 36) / 4.
        {"four blocks", 4, 4, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}, 20.0},
        {"smaller than a block", 1, 1, {200}, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(autofunction::sharpness(c.px, c.w, c.h), c.expected) << c.name;
}

TEST(AutofunctionLevels, InvertTheLevelReadingMapping) {
    // 8 × 4 pixels: a white block and a black block. At brightness 0.5 and gain 0.1 a grey g
    // (fraction of full scale) reads as the signal (g − 0.65) / 0.03 + 1.
    std::vector<std::uint8_t> px(32, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) px[static_cast<std::size_t>(y * 8 + x)] = 255;
    const std::vector<double> v = autofunction::levels(px, 8, 4);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], (1.0 - 0.65) / 0.03 + 1.0, 1e-12);
    EXPECT_NEAR(v[1], (0.0 - 0.65) / 0.03 + 1.0, 1e-12);
}

// Grey level (fraction of full scale) of signal `s` at brightness b and contrast c.
double grey(double s, double b, double c) {
    return (b - 0.35) * 2.0 + 0.35 + std::pow(10.0, (c - 0.5) * 2.0) * 0.3 * (s - 1.0);
}

TEST(AutofunctionContrastBrightness, MapsPercentilesToTargetGreys) {
    struct Case {
        const char* name;
        std::vector<double> levels;
        double lo, hi;  // the expected 2nd and 98th percentile values
    };
    std::vector<double> ramp, trial;
    for (int i = 0; i <= 100; ++i) ramp.push_back(0.5 + 0.01 * i);
    // A trial frame's 24 576 levels: the percentiles sit at indices 491 and 24 083.
    for (int i = 24575; i >= 0; --i) trial.push_back(1e-4 * i);
    const std::vector<Case> cases{
        {"ramp", ramp, 0.52, 1.48},
        {"trial frame, reversed", trial, 491e-4, 24083e-4},
    };
    for (Case c : cases) {
        const auto bc = autofunction::contrast_brightness(c.levels, {0.9, 0.1});
        EXPECT_NEAR(grey(c.lo, bc[0], bc[1]), 0.15, 1e-9) << c.name;
        EXPECT_NEAR(grey(c.hi, bc[0], bc[1]), 0.80, 1e-9) << c.name;
    }
}

TEST(AutofunctionContrastBrightness, LimitsAndFlatFrames) {
    struct Case {
        const char* name;
        std::vector<double> levels;
        double brightness, contrast;
    };
    const std::vector<Case> cases{
        // Spread below 0.05: the column's own values.
        {"flat", std::vector<double>(100, 1.0), 0.42, 0.58},
        {"spread just below 0.05", {1.0, 1.0, 1.049, 1.049}, 0.42, 0.58},
        // An upper percentile at or below 0: nothing to map.
        {"all dark", {-3.0, -2.0, -1.0, 0.0}, 0.42, 0.58},
        // Spread 0.06 would need contrast 1.28: limited to 0.85.
        {"narrow spread", {1.0, 1.0, 1.06, 1.06}, -1.0, 0.85},
        // Signals 5 to 6 would need brightness −1.05: limited to 0.
        {"bright signal", {5.0, 5.0, 6.0, 6.0}, 0.0, -1.0},
    };
    for (Case c : cases) {
        const auto bc = autofunction::contrast_brightness(c.levels, {0.42, 0.58});
        if (c.brightness >= 0) {
            EXPECT_DOUBLE_EQ(bc[0], c.brightness) << c.name;
        }
        if (c.contrast >= 0) {
            EXPECT_DOUBLE_EQ(bc[1], c.contrast) << c.name;
        }
    }
}

// ---- searches --------------------------------------------------------------------------------

TEST(AutofunctionSearch, GoldenSectionFindsMaximumAndKeepsUpperOnTies) {
    int calls = 0;
    const double peak = autofunction::golden_section(
        [&](double x) {
            ++calls;
            return -(x - 0.3) * (x - 0.3);
        },
        0.0, 1.0, 40);
    EXPECT_NEAR(peak, 0.3, 1e-7);
    EXPECT_EQ(calls, 42);  // two to start, one per step

    // Every step of a flat function keeps [x1, hi]: after n steps the interval is [1 − gⁿ, 1].
    const double flat = autofunction::golden_section([](double) { return 7.0; }, 0.0, 1.0, 12);
    EXPECT_NEAR(flat, 1.0 - std::pow(kGolden, 12) / 2.0, 1e-12);
    // A falling function keeps [lo, x2]: the interval is [0, gⁿ].
    const double falling = autofunction::golden_section([](double x) { return -x; }, 0.0, 1.0, 12);
    EXPECT_NEAR(falling, std::pow(kGolden, 12) / 2.0, 1e-12);
}

TEST(AutofunctionSearch, ScanKeepsFirstBestAndNeverPicksNaN) {
    struct Case {
        const char* name;
        std::vector<double> scores;  // for points 10, 11, 12, …
        double expected;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases{
        {"single best", {1, 5, 2}, 11},
        {"tie keeps the earlier point", {3, 5, 5, 1}, 11},
        {"NaN never wins", {nan, 1, nan}, 11},
        {"all NaN keeps the centre", {nan, nan}, -1},
        {"flat keeps the first point", {4, 4, 4}, 10},
    };
    for (const Case& c : cases) {
        const double best = autofunction::scan(
            [&](double x) { return c.scores[static_cast<std::size_t>(x) - 10]; }, -1, 0,
            static_cast<int>(c.scores.size()) - 1, [](int k) { return 10.0 + k; });
        EXPECT_EQ(best, c.expected) << c.name;
    }
}

// ---- runs on real snapshots ------------------------------------------------------------------

class AutofunctionRun : public MicroscopeFixture {
protected:
    // The CPU image pipeline, noise seed 0, as the gateway renders trial frames.
    static Image render(const MicroscopeState& s, const ImageRequest& r) {
        const imaging::CleanSignal clean = imaging::clean_signal(s, r);
        return imaging::add_noise(s, r, clean, 0);
    }
};

TEST_F(AutofunctionRun, TrialFrameIsTheSnapshotWithTheColumnChanged) {
    const MicroscopeState before = state(1);
    ColumnSettings c = before.electron.settings();
    c.working_distance = 0.0061;
    c.stigmator = {0.02, -0.03};
    c.voltage = 2000;
    c.brightness = 0.3;

    std::vector<MicroscopeState> seen;
    std::vector<ImageRequest> requests;
    autofunction::RenderFn capture = [&](const MicroscopeState& s, const ImageRequest& r) {
        seen.push_back(s);
        requests.push_back(r);
        return Image{};
    };
    autofunction::Trial(before, capture, Beam::Electron).frame(c);
    ASSERT_EQ(seen.size(), 1u);

    // The same settings applied to the instrument give the same beam state.
    ColumnUpdate u;
    u.working_distance = c.working_distance;
    u.stigmator = c.stigmator;
    u.voltage = c.voltage;
    u.brightness = c.brightness;
    ASSERT_TRUE(apply(1, [&](Instant t) { return m.electron.update(u, t); }).ok());
    const MicroscopeState after = state(1);
    EXPECT_EQ(seen[0].electron, after.electron);
    EXPECT_EQ(seen[0].ion, before.ion);
    EXPECT_EQ(seen[0].specimen, before.specimen);
    EXPECT_EQ(seen[0].scene, before.scene);  // shared, not copied
    EXPECT_EQ(requests[0], (ImageRequest{Beam::Electron, 768, 512, 3e-6, 1u}));
}

TEST_F(AutofunctionRun, FocusOnIdenticalFramesIsRefusedAndChangesNothing) {
    // A switched-off beam gives the same frame for every setting: the whole search runs (every
    // candidate rendered within the limits, from 0.8 mm most of them clamped to the lower
    // one), and its end is refused as a beam that is not imaging instead of a working distance.
    ColumnUpdate u;
    u.on = false;
    u.working_distance = 0.0008;
    ASSERT_TRUE(apply(1, [&](Instant t) { return m.electron.update(u, t); }).ok());
    const MicroscopeState s = state(1);

    std::mutex lock;
    std::vector<double> rendered;
    autofunction::RenderFn counted = [&](const MicroscopeState& st, const ImageRequest& r) {
        {
            const std::lock_guard hold(lock);
            rendered.push_back(st.electron.working_distance);
        }
        return render(st, r);
    };
    const Result<ColumnUpdate> r = autofunction::run(AutoFunction::Focus, Beam::Electron, s, counted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "SEM 没有成像（束关闭、消隐或不能扫描），自动对焦无从判断，设置未改动");
    EXPECT_EQ(rendered.size(), 89u);
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        EXPECT_GE(rendered[i], 0.0005) << i;
        EXPECT_LE(rendered[i], 0.05) << i;
    }
    // The 25 coarse candidates 0.8 mm + k × 0.25 mm come first (side by side, in any order):
    // k ≤ −2 lie below the limit.
    std::vector<double> coarse(rendered.begin(), rendered.begin() + 25);
    std::sort(coarse.begin(), coarse.end());
    EXPECT_EQ(coarse[0], 0.0005);
    EXPECT_EQ(coarse[10], 0.0005);
    EXPECT_DOUBLE_EQ(coarse[11], 0.0008 - 0.00025);
    EXPECT_DOUBLE_EQ(coarse[24], 0.0008 + 12 * 0.00025);
}

TEST_F(AutofunctionRun, EveryFunctionIsRefusedOnABeamThatIsNotImaging) {
    struct Case {
        const char* name;
        ColumnUpdate beam;
        Beam which;
        AutoFunction function;
        std::string text;
    };
    ColumnUpdate off, blanked;
    off.on = false;
    blanked.blanked = true;
    const std::vector<Case> cases{
        {"SEM switched off, stigmator", off, Beam::Electron, AutoFunction::Stigmator,
         "SEM 没有成像（束关闭、消隐或不能扫描），自动消像散无从判断，设置未改动"},
        {"FIB blanked, focus", blanked, Beam::Ion, AutoFunction::Focus,
         "FIB 没有成像（束关闭、消隐或不能扫描），自动对焦无从判断，设置未改动"},
        {"FIB switched off, contrast and brightness", off, Beam::Ion, AutoFunction::ContrastBrightness,
         "FIB 没有成像（束关闭、消隐或不能扫描），自动亮度对比度无从判断，设置未改动"},
    };
    // Frames as small as the search allows: only their equality matters here.
    autofunction::RenderFn small = [&](const MicroscopeState& st, const ImageRequest& r) {
        ImageRequest q = r;
        q.width = 32;
        q.height = 16;
        return render(st, q);
    };
    for (const Case& c : cases) {
        m = Microscope::create(t0);
        Column& column = c.which == Beam::Ion ? m.ion : m.electron;
        ASSERT_TRUE(apply(1, [&](Instant t) { return column.update(c.beam, t); }).ok()) << c.name;
        const Result<ColumnUpdate> r = autofunction::run(c.function, c.which, state(1), small);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
}

TEST_F(AutofunctionRun, FocusOnAnImagingBeamIsNotRefused) {
    // The same small frames of a beam that images: the frames differ, and a working distance
    // within the limits comes back.
    autofunction::RenderFn small = [&](const MicroscopeState& st, const ImageRequest& r) {
        ImageRequest q = r;
        q.width = 96;
        q.height = 64;
        return render(st, q);
    };
    const Result<ColumnUpdate> r = autofunction::run(AutoFunction::Focus, Beam::Electron, state(1), small);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->working_distance.has_value());
    EXPECT_GT(*r->working_distance, 0.0005);
    EXPECT_LE(*r->working_distance, 0.05);
}

TEST_F(AutofunctionRun, ContrastBrightnessIsRepeatableAndIndependentOfTheCurrentLevels) {
    const MicroscopeState s = state(1);
    const ColumnUpdate first = autofunction::run(AutoFunction::ContrastBrightness, Beam::Electron, s, render).value();
    ASSERT_TRUE(first.brightness && first.contrast);
    EXPECT_GE(*first.brightness, 0.0);
    EXPECT_LE(*first.brightness, 1.0);
    EXPECT_GE(*first.contrast, 0.15);
    EXPECT_LE(*first.contrast, 0.85);
    // Applying the result and running again gives the same levels.
    ColumnUpdate applied;
    applied.brightness = first.brightness;
    applied.contrast = first.contrast;
    ASSERT_TRUE(apply(2, [&](Instant t) { return m.electron.update(applied, t); }).ok());
    const ColumnUpdate second =
        autofunction::run(AutoFunction::ContrastBrightness, Beam::Electron, state(2), render).value();
    EXPECT_EQ(second, first);
    ColumnUpdate only = first;
    only.brightness.reset();
    only.contrast.reset();
    EXPECT_EQ(only, ColumnUpdate{});
}

// ---- whole runs on the test chip, with trial frames an eighth of the width -------------------

class AutofunctionOnTheChip : public AutofunctionRun {
protected:
    // The beams over an inner corner of the chip's gold cross, the electron beam at a field
    // width of 6 µm, focused on the surface and Z linked: the instrument as a trainee sets it
    // up.
    void SetUp() override {
        StageMove move;
        move.x = 0.006 + 3e-6;
        move.y = 3e-6;
        ASSERT_TRUE(apply(1, [&](Instant t) { return m.move_stage(move, t); }).ok());
        ColumnUpdate narrow;
        narrow.horizontal_field_width = 6e-6;
        change(Beam::Electron, 30, narrow);
        link_in_focus(30);
        ASSERT_FALSE(state(30).moving);
    }
    void change(Beam beam, double at, const ColumnUpdate& u) {
        Column& c = beam == Beam::Ion ? m.ion : m.electron;
        ASSERT_TRUE(apply(at, [&](Instant t) { return c.update(u, t); }).ok());
    }
    // The trial frames at 96 × 64 pixels over the same field, through a signal cache as the
    // gateway makes them, counted.
    autofunction::RenderFn small() {
        return [this](const MicroscopeState& s, const ImageRequest& r) {
            ++frames;
            ImageRequest q = r;
            q.width = r.width / 8;
            q.height = r.height / 8;
            const Signal signal = signal_cache::clean_signal(cache, s, q, CacheSlot::Trial);
            return imaging::add_noise(s, q, *signal, 0);
        };
    }
    SignalCache cache;
    std::atomic<std::size_t> frames = 0;
};

TEST_F(AutofunctionOnTheChip, AutoFocusFromOutOfFocusEndsSharp) {
    const double surface = state(30).electron.sample_distance;
    for (double off : {-4e-4, 6e-5}) {
        SCOPED_TRACE(off);
        ColumnUpdate u;
        u.working_distance = surface + off;
        change(Beam::Electron, 31, u);
        frames = 0;
        const Result<ColumnUpdate> r = autofunction::run(AutoFunction::Focus, Beam::Electron, state(31), small());
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(frames, 89u);
        ASSERT_TRUE(r->working_distance);
        EXPECT_NEAR(*r->working_distance, surface, 2e-6);
    }
}

TEST_F(AutofunctionOnTheChip, AutoStigmatorFromAnAstigmaticProbeEndsAtTheOptimum) {
    // The electron column is free of astigmatism at stigmator (0.0057, −0.0031); start 0.025
    // and −0.02 away, within the search range of 0.05 either way.
    const std::array<double, 2> optimum{0.0057, -0.0031};
    ColumnUpdate u;
    u.stigmator = std::array<double, 2>{optimum[0] + 0.025, optimum[1] - 0.02};
    change(Beam::Electron, 31, u);
    const MicroscopeState start = state(31);
    const Result<ColumnUpdate> r = autofunction::run(AutoFunction::Stigmator, Beam::Electron, start, small());
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Two passes of two axes (17 × 5 scan frames and 12 × 5 search frames each) and a focus.
    EXPECT_EQ(frames, 2u * (2u * (17u * 5u + 12u * 5u) + 89u));
    ASSERT_TRUE(r->stigmator && r->working_distance);
    // The trial frames cannot tell an astigmatic blur below a third of their pixel: the
    // optimum within that, 0.007 on either axis here.
    EXPECT_NEAR((*r->stigmator)[0], optimum[0], 7e-3);
    EXPECT_NEAR((*r->stigmator)[1], optimum[1], 7e-3);
    EXPECT_NEAR(*r->working_distance, start.electron.sample_distance, 2e-6);
    // Applied, what is left of the astigmatism blurs by less than a third of a trial pixel,
    // from more than two pixels at the start.
    const double pixel = 6e-6 / 96;
    const auto blur = [](const BeamState& b) { return 0.5 * b.astigmatism * b.convergence; };
    ASSERT_GT(blur(start.electron), 1.5 * pixel);
    change(Beam::Electron, 32, *r);
    EXPECT_LT(blur(state(32).electron), pixel / 3);
}

TEST_F(AutofunctionOnTheChip, AnIonStigmatorResultBeyondTheColumnsRangeIsRefusedAndChangesNothing) {
    // The ion column searches ±1 about its start. At a wide field its astigmatism is too small
    // to see, so every stigmator value scores alike and each axis search ends below its start;
    // started near the column's lower limit of −3, the first axis ends beyond it. Applying
    // the result is refused naming the stigmator, and the column keeps every setting.
    ColumnUpdate u;
    u.stigmator = std::array<double, 2>{-2.5, -0.14};
    u.horizontal_field_width = 1e-4;
    change(Beam::Ion, 31, u);
    const MicroscopeState start = state(31);
    const Result<ColumnUpdate> r = autofunction::run(AutoFunction::Stigmator, Beam::Ion, start, small());
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->stigmator);
    EXPECT_LT((*r->stigmator)[0], -3.0);
    const Status applied = apply(32, [&](Instant t) { return m.ion.update(*r, t); });
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().what(), "stigmator");
    EXPECT_EQ(state(32).ion.settings(), start.ion.settings());
}

}  // namespace
}  // namespace quorin
