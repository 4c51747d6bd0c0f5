// The gateway on a real simulator: operations and their log, the clock and fast_forward, frames
// and the frame counter, restores under load from real threads, auto functions, the queries
// and training.
#include "core/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorin {
namespace {

// Sets an environment variable for the life of the object (unset when `value` is null).
class ScopedEnv {
public:
    // getenv returns a pointer into the environment, which setenv may overwrite, so the old value
    // is copied into `old_` before anything is changed. The last argument 1 lets setenv replace an
    // existing value.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts back what the constructor found, so nested objects unwind correctly as long as they are
    // destroyed in reverse order, as locals and members are.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Borrowed, not copied: the name must outlive the object. The callers here pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set before, which differs from a variable set to "": the
    // first is unset again, the second is set back to the empty string.
    std::optional<std::string> old_;
};

// The CPU pipeline without a cache: the frame `frame` of `state` as the gateway must make it.
std::vector<std::uint8_t> expected_pixels(const MicroscopeState& state, const ImageRequest& resolved,
                                          std::uint64_t frame) {
    // The frame number enters only at the noise step; the clean signal depends on the state and
    // the request alone. `resolved` must already have its dwell time and frame count filled in,
    // because nothing here supplies them.
    const imaging::CleanSignal clean = imaging::clean_signal(state, resolved);
    return imaging::add_noise(state, resolved, clean, frame).pixels;
}

// The fixture builds a fresh gateway on the CPU renderer for each test, so log, skew, cache and
// frame counter start from nothing. Its helpers go through the gateway's public calls, reading the
// state at the gateway's own skewed clock, and the tests compare results with expected_pixels or
// with the recording.
class GatewayTest : public ::testing::Test {
protected:
    // Declared before `gw` because members are built in order: the variable has to be set when the
    // gateway's constructor chooses its renderer. On the way out the gateway goes first, then the
    // old value returns.
    ScopedEnv cpu{"QUORIN_RENDERER", "cpu"};
    Gateway gw{Microscope::create(Clock::now())};

    // A copy of the instrument at the gateway's present instant. Two calls may differ while
    // something is moving or milling, so a test that compares against a frame uses the state
    // carried by that image instead.
    MicroscopeState state() { return *gw.snapshot(gw.now()); }
    std::vector<Recorded> log() { return gw.recording()->ops; }
    Result<Reply> submit(Operation op) { return gw.submit(std::move(op)); }
    // Submits an operation that has to succeed. ASSERT_TRUE returns from this helper only: on a
    // failure the test is marked failed, but the calling test body runs on.
    void ok(Operation op) {
        // Taken before the operation is moved into submit, since the failure message needs it
        // afterwards.
        const std::string name(operation_name(op));
        auto r = submit(std::move(op));
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().display();
    }
    // Blanks the ion beam: nothing then changes the scene over time.
    void blank_ion() {
        ColumnUpdate u;
        u.blanked = true;
        ok(op::SetBeam{Beam::Ion, u});
    }
    // Dwell time and frame count are left open, to be filled in from the state when the request is
    // resolved. A test that recomputes such a frame has to resolve the request against the image's
    // own state first.
    static ImageRequest small(Beam beam) { return ImageRequest{beam, 96, 64, std::nullopt, std::nullopt}; }
};

// ---- renderer choice -------------------------------------------------------------------------

TEST(GatewayRenderer, ChoiceFollowsTheEnvironment) {
    struct Case {
        const char* env;  // null: unset
        bool gpu_found;
        bool opened;
        const char* name;
    };
    // Only the exact text "cpu" keeps the opener from being called: "CPU", " cpu" and the empty
    // string all go looking for a GPU, like an unset variable. When the opener is called but finds
    // nothing, the renderer is the CPU all the same.
    const std::vector<Case> cases{
        {"cpu", true, false, "CPU"},      {"CPU", true, true, "GPU Test Adapter"},
        {"gpu", true, true, "GPU Test Adapter"}, {"", true, true, "GPU Test Adapter"},
        {" cpu", true, true, "GPU Test Adapter"}, {nullptr, true, true, "GPU Test Adapter"},
        {nullptr, false, true, "CPU"},    {"cpu", false, false, "CPU"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("QUORIN_RENDERER", c.env);
        int opened = 0;
        // Counts its calls, so that a case can tell "never looked for a GPU" from "looked and
        // found none"; both end with the renderer text "CPU".
        GpuOpener open = [&]() -> std::optional<FrameRenderer> {
            ++opened;
            if (!c.gpu_found) return std::nullopt;
            return FrameRenderer{"Test Adapter", [](const MicroscopeState& s, const ImageRequest& r, std::uint64_t f) {
                                     return imaging::add_noise(s, r, imaging::clean_signal(s, r), f);
                                 },
                                 {}};
        };
        Gateway gw(Microscope::create(Clock::now()), open);
        // A null `env` must not be added to a std::string, so the unset case gets a label of its
        // own. The quotes keep "" and " cpu" readable in a failure message.
        const std::string label = c.env ? std::string("\"") + c.env + "\"" : "unset";
        EXPECT_EQ(opened, c.opened ? 1 : 0) << label;
        EXPECT_EQ(gw.renderer(), c.name) << label;
    }
    // A gateway built without an opener has no GPU to find, so even an unset variable leaves it on
    // the CPU.
    ScopedEnv unset("QUORIN_RENDERER", nullptr);
    EXPECT_EQ(Gateway(Microscope::create(Clock::now())).renderer(), "CPU");
}

// A GPU renderer "Test" that makes the CPU's frames with their grey levels inverted (told apart
// from the CPU's), refuses the frames it is told to, and is lost when told to: at once (`lost`)
// or at its next frame (`lose`).
struct TestDevice {
    // Atomic because the renderer may run on a worker thread while the test reads the count and
    // turns the switches.
    std::atomic<int> calls{0};
    std::atomic<bool> refuse{false}, lose{false}, lost{false};

    // The closures hold `this`, so the device must outlive the gateway given this opener. The
    // tests declare the device first, which makes the gateway go first.
    GpuOpener opener() {
        return [this]() -> std::optional<FrameRenderer> {
            FrameRenderer r;
            r.adapter = "Test";
            r.render = [this](const MicroscopeState& s, const ImageRequest& q, std::uint64_t f) -> Result<Image> {
                // Counted before any refusal, so `calls` is the number of times the device was
                // asked, not the number of frames it made.
                ++calls;
                // `lose` turns into `lost` before the check below: the very frame that loses the
                // device fails, and the `lost` callback already answers true when the gateway
                // looks at it after the failure.
                if (lose) lost = true;
                if (lost) return SimError::message("GPU Test 设备丢失");
                if (refuse) return SimError::message("GPU Test 放不下这一帧");
                Image img = imaging::add_noise(s, q, imaging::clean_signal(s, q), f);
                // No pixel can stay the same: p = 255 − p would need p = 127.5. A grey level of 0
                // becomes 255, and 127 becomes 128. An inverted frame is therefore never mistaken
                // for the CPU's.
                for (auto& p : img.pixels) p = static_cast<std::uint8_t>(255 - p);
                return img;
            };
            r.lost = [this] { return lost.load(); };
            return r;
        };
    }
};

// Frame numbers run on whichever renderer makes the frame: 0 on the device, 1 refused, 2 on the
// device again, 3 at the loss and 4 after it. The device's calls stand at 1, 2, 3, 4 and still 4.
TEST(GatewayRenderer, AFrameTheGpuRefusesIsMadeOnTheCpuAndALostDeviceIsLeftForGood) {
    ScopedEnv env("QUORIN_RENDERER", nullptr);
    TestDevice device;
    auto& calls = device.calls;
    auto& refuse = device.refuse;
    auto& lose = device.lose;
    Gateway gw(Microscope::create(Clock::now()), device.opener());
    // Dwell time and frame count are given outright, so the same request can go straight to the
    // CPU pipeline below without being resolved.
    const ImageRequest req{Beam::Electron, 64, 48, 1e-7, 1};
    // ASSERT macros return void and cannot stand in a lambda that returns an image, so the check
    // is an EXPECT.
    auto grab = [&] {
        auto r = gw.submit(op::GrabImage{req});
        EXPECT_TRUE(r.ok()) << r.error().display();
        return std::move(*r).into_image().value();
    };
    // Works from the state stored in the image: the clock has moved on since the grab, and a new
    // snapshot might show another instrument.
    auto cpu_frame = [&](const Image& img, std::uint64_t frame) {
        return imaging::add_noise(img.state, req, imaging::clean_signal(img.state, req), frame).pixels;
    };

    const Image on_gpu = grab();
    EXPECT_NE(on_gpu.pixels, cpu_frame(on_gpu, 0));
    // A frame made by the device leaves no clean signal in the CPU's cache.
    EXPECT_EQ(gw.cache_size(), 0u);

    // A refused frame comes from the CPU path; the next one goes to the device again.
    refuse = true;
    // The number is not spent twice: the device was offered this frame, refused it, and the CPU
    // made it under the same number 1.
    const Image refused = grab();
    EXPECT_EQ(refused.pixels, cpu_frame(refused, 1));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(gw.renderer(), "GPU Test");
    refuse = false;
    (void)grab();
    EXPECT_EQ(calls, 3);

    // The frame at which the device is lost comes from the CPU; from then on every frame is
    // made there without asking the device, and the renderer text says so.
    lose = true;
    // Still the fourth call: the device was asked, failed and reported itself lost, and the CPU
    // made frame 3 in its place. The grab itself succeeds.
    const Image at_loss = grab();
    EXPECT_EQ(at_loss.pixels, cpu_frame(at_loss, 3));
    EXPECT_EQ(calls, 4);
    const Image after_loss = grab();
    EXPECT_EQ(after_loss.pixels, cpu_frame(after_loss, 4));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(gw.renderer(), "CPU（GPU Test 设备丢失，改用 CPU 出图）");
}

// The device lost for good without a frame failing: previews and the trial frames of auto
// functions, like grabs, are made on the CPU from then on without asking it.
TEST(GatewayRenderer, AfterTheDeviceIsLostPreviewsAndAutoFunctionsAreMadeOnTheCpu) {
    ScopedEnv env("QUORIN_RENDERER", nullptr);
    TestDevice device;
    auto& calls = device.calls;
    Gateway gw(Microscope::create(Clock::now()), device.opener());
    // With the ion beam blanked the scene stays as it is, so the device's frame, the CPU's preview
    // and the auto function all work on the same specimen.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gw.submit(op::SetBeam{Beam::Ion, blank}).ok());
    const ImageRequest req{Beam::Electron, 64, 48, 1e-7, 1};

    const auto on_device = gw.preview_image(req);
    ASSERT_TRUE(on_device.ok());
    EXPECT_EQ(calls, 1);
    // The preview was frame 0. It differs from the CPU's frame of that number because the test
    // device inverts its grey levels, which shows that the device really made it.
    EXPECT_NE(on_device->pixels, expected_pixels(on_device->state, req, 0));

    // Set directly, with no failing frame before it: the gateway can learn of the loss only by
    // asking the `lost` callback.
    device.lost = true;
    const auto preview = gw.preview_image(req);
    ASSERT_TRUE(preview.ok()) << preview.error().display();
    EXPECT_EQ(preview->pixels, expected_pixels(preview->state, req, 1));
    const auto found = gw.submit(op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness});
    ASSERT_TRUE(found.ok()) << found.error().display();
    // An auto function is logged as the beam setting it arrived at, so the last entry is a SetBeam
    // even though an AutoFunction was submitted.
    EXPECT_TRUE(std::holds_alternative<op::SetBeam>(gw.recording()->ops.back().op));
    // One call from the first preview and none since: neither the second preview nor the trial
    // frames of the auto function reached the lost device.
    EXPECT_EQ(calls, 1);
    EXPECT_GT(gw.cache_stats().misses, 0u);  // the trial frames went through the CPU's cache
    EXPECT_EQ(gw.renderer(), "CPU（GPU Test 设备丢失，改用 CPU 出图）");
}

TEST(GatewayRenderer, FramesOfAGpuRendererBypassTheCacheAndItsFailuresAreErrors) {
    ScopedEnv env("QUORIN_RENDERER", nullptr);
    // Both flags are captured by reference in the renderer and are declared before the gateway, so
    // they live longer than it does.
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    // The third member, the `lost` callback, is left empty: this renderer has no way to say that
    // it is gone. Its exception is then reported as an error and no CPU frame takes its place.
    GpuOpener open = [&]() -> std::optional<FrameRenderer> {
        return FrameRenderer{"Test", [&](const MicroscopeState& s, const ImageRequest& r, std::uint64_t f) {
                                 ++calls;
                                 if (fail) throw std::runtime_error("device lost");
                                 return imaging::add_noise(s, r, imaging::clean_signal(s, r), f);
                             },
                             {}};
    };
    Gateway gw(Microscope::create(Clock::now()), open);
    ASSERT_TRUE(gw.submit(op::GrabImage{{Beam::Electron, 64, 48, std::nullopt, std::nullopt}}).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gw.cache_size(), 0u);

    // A renderer that throws inside a worker ends neither the thread nor the process.
    fail = true;
    auto r = gw.submit(op::GrabImage{{Beam::Electron, 64, 48, std::nullopt, std::nullopt}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "模拟器内部错误：device lost");
    // Measured after the failed grab, so that the comparison below covers the auto function alone:
    // its trial frames throw, it finds no setting, and nothing may be logged.
    const std::size_t logged = gw.recording()->ops.size();
    auto a = gw.submit(op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(gw.recording()->ops.size(), logged);
}

// ---- operations and the log ------------------------------------------------------------------

TEST_F(GatewayTest, AppliedOperationsAreLoggedAndQueriesAreNot) {
    // Grabs, previews and queries leave the instrument as it was, so none of them may appear in a
    // log that is replayed to rebuild it.
    ok(op::GetState{});
    ASSERT_TRUE(submit(op::GrabImage{small(Beam::Electron)}).ok());
    ASSERT_TRUE(gw.preview_image(small(Beam::Ion)).ok());
    ASSERT_TRUE(gw.presets(Beam::Ion).ok());
    ASSERT_TRUE(gw.chamber_layout().ok());
    EXPECT_TRUE(log().empty());

    ok(op::SetPretilt{0.3});
    // A finite number outside the range reaches the simulator and is refused there. Such a refusal
    // is logged with its error text, unlike the non-finite numbers of the next test.
    auto refused = submit(op::SetPretilt{1.3});
    ASSERT_FALSE(refused.ok());
    const std::string text = "pretilt = 1.3 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）";
    EXPECT_EQ(refused.error().display(), text);

    const std::vector<Recorded> entries = log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].op, Operation(op::SetPretilt{0.3}));
    EXPECT_FALSE(entries[0].error.has_value());
    EXPECT_EQ(entries[1].op, Operation(op::SetPretilt{1.3}));
    EXPECT_EQ(entries[1].error, text);
    // The refused 1.3 is in the log but not in the instrument: the pretilt is still the 0.3 of the
    // entry before.
    EXPECT_EQ(state().holder.pretilt, 0.3);
    // Two submits may fall on the same tick of the clock, so equal times are allowed.
    EXPECT_LE(entries[0].t, entries[1].t);
    EXPECT_GE(entries[0].t, 0.0);
}

TEST_F(GatewayTest, NumbersThatAreNotFiniteAreRefusedBeforeApplyingOrLogging) {
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        Operation op;
        std::string text;
    };
    ColumnUpdate wd;
    wd.working_distance = nan;
    StageMove move;
    move.x = inf;
    // Each operation comes with the exact text of its refusal, which names the field and its range
    // and prints the number as NaN, inf or -inf. The range is the same one a finite number is held
    // to.
    const std::vector<Case> cases{
        {op::SetPretilt{nan}, "pretilt = NaN 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）"},
        {op::SetPretilt{-inf}, "pretilt = -inf 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）"},
        {op::SetBeam{Beam::Electron, wd}, "working_distance = NaN 超出允许范围 [0.0005, 0.05]（SI 单位）"},
        {op::SetFocus{Beam::Ion, inf}, "working_distance = inf 超出允许范围 [0.0005, 0.05]（SI 单位）"},
        {op::SputterCoat{nan, 10}, "seconds = NaN 超出允许范围 [1, 600]（SI 单位）"},
        {op::MoveStage{move}, "x = inf 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        // Numbers the gateway itself checks name their own range.
        {op::GrabImage{{Beam::Electron, 64, 48, nan, std::nullopt}},
         "dwell_time = NaN 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {op::GrabImage{{Beam::Ion, 64, 48, inf, 1}}, "dwell_time = inf 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        // A state that refuses the operation whatever its numbers says so.
        {op::NeedleMove{nan, std::nullopt, std::nullopt, false}, "先插入 EasyLift"},
    };
    // Taken before the whole table, so the comparison at the end covers the combined effect of all
    // the refused operations.
    const MicroscopeState before = state();
    for (const Case& c : cases) {
        auto r = submit(c.op);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_TRUE(log().empty());
    const MicroscopeState after = state();
    EXPECT_EQ(after.holder, before.holder);
    EXPECT_EQ(after.stage_target, before.stage_target);
    EXPECT_EQ(after.electron.working_distance, before.electron.working_distance);
    // The recording stays readable.
    ASSERT_TRUE(gw.recording().ok());
}

// Log order must be the order in which the operations were applied, also under contention. An
// entry stamped before it waits its turn to be applied would show up here as a time that goes
// backwards.
TEST_F(GatewayTest, LoggedTimesAscendUnderConcurrentSubmits) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // The values are all different, from 0 to 0.001 × (5 × 40 + 39) = 0.239 and inside the
            // allowed range, so a pretilt identifies the submit it came from.
            for (int i = 0; i < 40; ++i) (void)gw.submit(op::SetPretilt{0.001 * (t * 40 + i)});
        });
    for (auto& th : threads) th.join();
    const std::vector<Recorded> entries = log();
    ASSERT_EQ(entries.size(), 240u);
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].t, entries[i].t) << i;
    // The simulator holds the last logged value.
    EXPECT_EQ(state().holder.pretilt, std::get<op::SetPretilt>(entries.back().op).pretilt);
}

// ---- the clock -------------------------------------------------------------------------------

TEST_F(GatewayTest, FastForwardSkipsARealStageMove) {
    StageMove move;
    move.x = 0.01;  // 2 s at 5 mm/s
    ok(op::MoveStage{move});
    const double moved_at = log().back().t;
    const Duration skew0 = gw.skew();
    // No skew yet: the gateway's clock runs with the real one until something is skipped.
    ASSERT_EQ(skew0, Duration::zero());

    auto r = submit(op::FastForward{});
    ASSERT_TRUE(r.ok());
    const MicroscopeState s = std::move(*r).into_state();
    EXPECT_FALSE(s.moving);
    EXPECT_EQ(s.stage.x, 0.01);
    EXPECT_TRUE(s.pending.empty());

    const double skipped = std::chrono::duration<double>(gw.skew()).count();
    // The skip covers what is left of the 2 s move, less the real time spent between the two
    // submits. The wide bounds leave room for a slow machine.
    EXPECT_GT(skipped, 1.0);
    EXPECT_LT(skipped, 2.2);
    const std::vector<Recorded> entries = log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].op, Operation(op::FastForward{}));
    // The entry carries the instant skipped to, not the one at which the skip was asked for. A
    // replay therefore finds the stage at its goal.
    EXPECT_GE(entries[1].t, moved_at + 2.0 - 0.0001);
    // A logged entry also holds the stage pose belonging to it, here the end of the move.
    EXPECT_EQ(entries[1].stage.x, 0.01);
    // The clock runs on from the skipped-to instant.
    EXPECT_GE(std::chrono::duration<double>(gw.now().time_since_epoch()).count(),
              std::chrono::duration<double>(Clock::now().time_since_epoch()).count() + skipped - 0.001);

    // Nothing pending: the state, nothing logged, the clock untouched.
    ASSERT_TRUE(submit(op::FastForward{}).ok());
    EXPECT_EQ(log().size(), 2u);
    // Compared exactly, not within a tolerance: a skip of even a tiny amount would change the
    // skew.
    EXPECT_EQ(std::chrono::duration<double>(gw.skew()).count(), skipped);
}

// Four threads ask for the same skip. One of them skips and is logged; the others find nothing
// pending and succeed without effect. If two had both skipped the 4 s, the skew would be near 8 s.
TEST_F(GatewayTest, ConcurrentFastForwardsSkipOnce) {
    StageMove move;
    move.x = 0.02;  // 4 s
    ok(op::MoveStage{move});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ASSERT_TRUE(gw.submit(op::FastForward{}).ok()); });
    for (auto& th : threads) th.join();
    EXPECT_LT(std::chrono::duration<double>(gw.skew()).count(), 4.2);
    std::size_t skips = 0;
    // holds_alternative gives a bool, which adds 1 for each FastForward in the log.
    for (const Recorded& e : log()) skips += std::holds_alternative<op::FastForward>(e.op);
    EXPECT_EQ(skips, 1u);
}

TEST(GatewayClock, FastForwardBeyondTheCapIsRefusedAndNotLogged) {
    ScopedEnv cpu("QUORIN_RENDERER", "cpu");
    // The last argument is the cap on the total skew in seconds, set low so that a few short stage
    // moves reach it.
    Gateway gw(Microscope::create(Clock::now()), {}, 10.0);
    StageMove move;
    move.x = 0.02;  // 4 s: two skips fit under 10 s, the third does not
    // The stage goes to 0.02 and back to 0, each way 0.02 m and so about 4 s. After both the skew
    // is near 8 s, and another 4 s would bring it to about 12, over the cap of 10.
    for (int i = 0; i < 2; ++i) {
        move.x = i % 2 ? 0.0 : 0.02;
        ASSERT_TRUE(gw.submit(op::MoveStage{move}).ok());
        ASSERT_TRUE(gw.submit(op::FastForward{}).ok());
    }
    move.x = 0.02;
    ASSERT_TRUE(gw.submit(op::MoveStage{move}).ok());
    // Taken after the third move is under way, so it is the skew that a refused skip has to leave
    // standing.
    const Duration skew = gw.skew();
    auto r = gw.submit(op::FastForward{});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_out_of_range());
    EXPECT_EQ(r.error().what(), "fast_forward");
    EXPECT_EQ(r.error().max(), 10.0);
    EXPECT_EQ(gw.skew(), skew);
    // The last entry is still the stage move: a skip over the cap is refused before it is logged,
    // unlike a refused pretilt.
    EXPECT_FALSE(std::holds_alternative<op::FastForward>(gw.recording()->ops.back().op));
}

// ---- frames ----------------------------------------------------------------------------------

TEST_F(GatewayTest, FrameNumbersCountGrabsAndPreviewsFromZero) {
    blank_ion();
    struct Step {
        const char* what;
        ImageRequest request;
        bool preview;
        std::optional<std::uint64_t> frame;  // none: refused
    };
    // Refused requests use up no number: after frames 0 and 1 come two refusals, and the preview
    // is 2, not 4. Grabs and previews share one counter, so the next grab is 3.
    const std::vector<Step> steps{
        {"first grab", small(Beam::Electron), false, 0},
        {"second grab", small(Beam::Electron), false, 1},
        {"too narrow", {Beam::Electron, 8, 64, std::nullopt, std::nullopt}, false, std::nullopt},
        {"too many frames", {Beam::Electron, 96, 64, std::nullopt, 65u}, false, std::nullopt},
        {"preview", small(Beam::Ion), true, 2},
        {"grab after preview", small(Beam::Electron), false, 3},
    };
    for (const Step& s : steps) {
        // A preview returns an image directly, a grab returns a reply that holds one. The lambda
        // brings both to Result<Image>, and gives the macro a function to leave when the grab is
        // refused.
        Result<Image> img = s.preview ? gw.preview_image(s.request)
                                      : [&]() -> Result<Image> {
                                            QUORIN_TRY_ASSIGN(reply, gw.submit(op::GrabImage{s.request}));
                                            return *std::move(reply).into_image();
                                        }();
        if (!s.frame) {
            EXPECT_FALSE(img.ok()) << s.what;
            continue;
        }
        ASSERT_TRUE(img.ok()) << s.what;
        // Resolved against the state of the image, so the open dwell time and frame count become
        // those that the frame was taken with.
        const ImageRequest resolved = *s.request.resolve(img->state);
        EXPECT_EQ(img->pixels, expected_pixels(img->state, resolved, *s.frame)) << s.what;
    }
    // Four frames were made, numbered 0 to 3; this is the number the next one will get.
    EXPECT_EQ(gw.next_frame(), 4u);
    auto refused = gw.submit(op::GrabImage{{Beam::Electron, 96, 64, std::nullopt, 65u}});
    EXPECT_EQ(refused.error().display(), "frames = 65 超出允许范围 [1, 64]（SI 单位）");
}

// Frames grabbed side by side while the stage tilts: in the order of their times, their states
// tilt on and never back, whatever order the grabs finished in.
TEST_F(GatewayTest, FrameTimesOrderTheirStates) {
    // Read before the move starts, as a lower bound for the times of all the frames.
    const double before = seconds_since_epoch(gw.now());
    StageMove tilt;
    tilt.tilt = 0.5;
    ok(op::MoveStage{tilt});
    std::vector<std::pair<double, double>> seen;  // time, tilt
    std::mutex m;
    std::vector<std::thread> grabbers;
    for (int t = 0; t < 4; ++t) {
        grabbers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Odd threads grab with the ion beam and even ones with the electron beam, so
                // frames of both beams run side by side.
                auto r = gw.submit(op::GrabImage{small(t % 2 ? Beam::Ion : Beam::Electron)});
                ASSERT_TRUE(r.ok()) << r.error().display();
                const Image img = *std::move(*r).into_image();
                // Taken only once the grab is done, so the lock guards the vector and does not put
                // the grabs in a queue.
                std::lock_guard lock(m);
                seen.emplace_back(img.time, img.state.stage.tilt);
            }
        });
    }
    for (auto& g : grabbers) g.join();
    auto preview = gw.preview_image(small(Beam::Ion));
    ASSERT_TRUE(preview.ok());
    // Pairs sort by time first and by tilt when times are equal, so the order in which the threads
    // finished no longer matters.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_GE(seen.front().first, before);
    EXPECT_GE(preview->time, seen.back().first);
    EXPECT_LE(preview->time, seconds_since_epoch(gw.now()));
    // Equal tilts are allowed: two frames may share an instant, and the stage stands still once it
    // arrives.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].second, seen[i].second) << i;
    // Without this the ordering check would also pass if the stage had stood still throughout.
    EXPECT_LT(seen.front().second, seen.back().second) << "the stage tilted while the frames were taken";
}

TEST_F(GatewayTest, StaticInstrumentTracesOnceAndARunningJobRetraces) {
    blank_ion();
    // The counters run for the life of the gateway, so each part of the test compares with its own
    // starting values.
    const CacheStats s0 = gw.cache_stats();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(op::GrabImage{small(Beam::Electron)}).ok());
    // One miss and two hits for three grabs. Each grab has a frame number of its own, but that
    // enters only with the noise, so the clean signal can be shared.
    EXPECT_EQ(gw.cache_stats().misses - s0.misses, 1u);
    EXPECT_EQ(gw.cache_stats().hits - s0.hits, 2u);

    // A milling job in the middle of the SEM view changes the scene as it runs.
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.centre = {0, 0};
    p.size = {2e-5, 2e-5};
    p.depth = 2e-6;
    ok(op::StartPatterning{{p}, 1000.0});
    const CacheStats s1 = gw.cache_stats();
    auto a = submit(op::GrabImage{small(Beam::Electron)});
    ASSERT_TRUE(a.ok());
    const Image first = *std::move(*a).into_image();
    // The job has milled on since the first frame was taken.
    while (state().scene == first.state.scene) std::this_thread::yield();
    auto b = submit(op::GrabImage{small(Beam::Electron)});
    ASSERT_TRUE(b.ok());
    // Each of the two grabs during the job traced afresh, because the scene had changed before
    // both.
    EXPECT_EQ(gw.cache_stats().misses - s1.misses, 2u);
    const Image second = *std::move(*b).into_image();
    EXPECT_NE(first.state.scene, second.state.scene);
    const ImageRequest resolved = *small(Beam::Electron).resolve(second.state);
    // The number of the frame just made. This holds because no other thread grabs here, so nothing
    // has moved the counter on since.
    EXPECT_EQ(second.pixels, expected_pixels(second.state, resolved, gw.next_frame() - 1));
}

// A grab whose beam is set anew while its frame is traced shows the new setting: it stops
// tracing the frame of the old one and starts again from a snapshot taken then. Setting the
// other beam leaves the grab alone.
TEST_F(GatewayTest, AGrabOvertakenBySettingsOfItsBeamShowsThem) {
    // A large frame: its trace takes far longer than setting a beam. The thread-sanitizer build
    // traces on one thread and many times slower, so a frame a sixteenth of the size does there,
    // and the address-sanitizer build, a few times slower, a frame a quarter of the size.
#if defined(__SANITIZE_THREAD__)
    constexpr std::uint32_t kShrink = 4;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr std::uint32_t kShrink = 2;
#else
    // At full size the frame is 1536 × 1024. A shrink of 4 divides both sides and gives 384 × 256,
    // a sixteenth of the pixels.
    constexpr std::uint32_t kShrink = 1;
#endif
    blank_ion();
    struct Case {
        const char* what;
        Beam set;
        bool shows_new;
        std::uint32_t width;  // a size of its own, so that each case traces afresh
    };
    for (const Case c : {Case{"the grabbed beam set", Beam::Electron, true, 1536 / kShrink},
                         Case{"the other beam set", Beam::Ion, false, 1528 / kShrink}}) {
        SCOPED_TRACE(c.what);
        const MicroscopeState before = state();
        // Any change of the field width would do; what matters is that the old and new values
        // differ, so the image tells which setting it shows.
        const double hfw = before.beam(c.set).horizontal_field_width * 1.5;
        const CacheStats s0 = gw.cache_stats();
        const ImageRequest large{Beam::Electron, c.width, 1024 / kShrink, std::nullopt, std::nullopt};
        // Filled in by the grabbing thread and read only after join, which orders the two
        // accesses, so it needs no lock.
        std::optional<Result<Reply>> grabbed;
        std::atomic<bool> done{false};
        std::thread grab([&] {
            grabbed = gw.submit(op::GrabImage{large});
            done = true;
        });
        // The grab has looked in the cache and is tracing (or is done: then it never traced).
        while (gw.cache_stats().misses == s0.misses && !done) std::this_thread::yield();
        ColumnUpdate u;
        u.horizontal_field_width = hfw;
        // The helper's assertion returns from the helper only, so the thread below is joined even
        // if the setting is refused. Leaving the test with the thread still joinable would end the
        // process.
        ok(op::SetBeam{c.set, u});
        grab.join();
        ASSERT_TRUE(grabbed && grabbed->ok()) << (grabbed ? grabbed->error().display() : "");
        const Image img = *std::move(**grabbed).into_image();
        EXPECT_EQ(img.state.electron.horizontal_field_width,
                  c.shows_new ? hfw : before.electron.horizontal_field_width);
        // The abandoned trace counts as a miss too: one for the old setting and one for the new.
        // With the other beam set, the first trace runs to its end and is the only one.
        EXPECT_EQ(gw.cache_stats().misses - s0.misses, c.shows_new ? 2u : 1u);
        if (c.shows_new) {
            const ImageRequest resolved = *large.resolve(img.state);
            EXPECT_EQ(img.pixels, expected_pixels(img.state, resolved, gw.next_frame() - 1));
        }
    }
}

TEST_F(GatewayTest, PreviewScansWhateverTheBeamCanScan) {
    struct Case {
        const char* name;
        // Applied in order to a gateway of the case's own. The vented case first takes the heat
        // exchanger out and skips the wait for that, then vents and skips to the end of the
        // venting.
        std::vector<Operation> ops;
        bool preview_active;
    };
    ColumnUpdate blank, off, species;
    blank.blanked = true;
    off.on = false;
    species.species = IonSpecies::Ar;
    CryoUpdate warm;
    warm.heat_exchanger_in = false;
    const std::vector<Case> cases{
        {"blanked", {op::SetBeam{Beam::Ion, blank}}, true},
        {"switched off", {op::SetBeam{Beam::Ion, off}}, false},
        {"vented",
         {op::SetBeam{Beam::Ion, blank}, op::SetCryo{warm}, op::FastForward{{Pending::Cryo}}, op::Vent{},
          op::FastForward{{Pending::Vacuum}}},
         false},
        {"switching species", {op::SetBeam{Beam::Ion, blank}, op::SetBeam{Beam::Ion, species}}, false},
        {"asleep", {op::Sleep{}}, false},
    };
    for (const Case& c : cases) {
        // Each case changes the instrument for good, so it gets a gateway of its own and leaves
        // the fixture's unused.
        ScopedEnv cpu("QUORIN_RENDERER", "cpu");
        Gateway g(Microscope::create(Clock::now()));
        for (const Operation& o : c.ops) {
            auto r = g.submit(o);
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        }
        auto preview = g.preview_image(small(Beam::Ion));
        auto grab = g.submit(op::GrabImage{small(Beam::Ion)});
        ASSERT_TRUE(preview.ok() && grab.ok()) << c.name;
        // The preview scans through a blank, as the first case shows, but not with a beam that is
        // off, switching species, vented or asleep. The grab next to it takes the beam as it
        // stands and scans in none of the cases.
        EXPECT_EQ(preview->state.ion.active, c.preview_active) << c.name;
        EXPECT_FALSE(std::move(*grab).into_state().ion.active) << c.name;
        // A scanning preview shows the sample: its frame is not the flat frame of no signal.
        std::set<std::uint8_t> levels(preview->pixels.begin(), preview->pixels.end());
        if (c.preview_active) {
            EXPECT_GT(levels.size(), 20u) << c.name;
        }
    }
}

// ---- restore ---------------------------------------------------------------------------------

TEST_F(GatewayTest, RestoreReplaysAPrefixAndEmptiesTheCache) {
    // The blank is the first entry of the log, so the recording has five: the blank and then the
    // pretilts 0.1, 0.2, 0.3 and 0.4.
    blank_ion();
    for (int i = 1; i <= 4; ++i) ok(op::SetPretilt{0.1 * i});
    const Recording rec = *gw.recording();
    // Puts one clean signal in the cache, so that the empty cache after the restore is a real
    // change.
    ASSERT_TRUE(submit(op::GrabImage{small(Beam::Electron)}).ok());
    ASSERT_EQ(gw.cache_size(), 1u);
    const Duration skew = gw.skew();
    const std::uint64_t frames = gw.next_frame();

    ASSERT_TRUE(gw.restore(rec, 3).ok());
    EXPECT_EQ(gw.cache_size(), 0u);
    // Restoring replaces the simulator and its log but not the clock or the frame counter: time
    // does not run back, and no frame number is given out twice.
    EXPECT_EQ(gw.skew(), skew);
    EXPECT_EQ(gw.next_frame(), frames);
    const std::vector<Recorded> entries = log();
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].op, rec.ops[i].op);
    EXPECT_DOUBLE_EQ(state().holder.pretilt, 0.2);  // the ion blank and two pretilts
    // Going on after the restore: the next entry is not earlier than the last replayed one.
    ok(op::SetPretilt{0.5});
    EXPECT_GE(log().back().t, entries.back().t);

    // Nothing to replay: a fresh simulator and an empty log.
    ASSERT_TRUE(gw.restore(rec, 0).ok());
    EXPECT_TRUE(log().empty());
    // Compared with a new simulator and not with a fixed number, so the test holds whatever
    // pretilt an instrument starts with.
    EXPECT_EQ(state().holder.pretilt, Microscope::create(Clock::now()).stage.holder.pretilt);
    // More than there is: everything.
    ASSERT_TRUE(gw.restore(rec, 1000).ok());
    // A count beyond the end is cut to the length of the recording, so 1000 replays its five
    // entries.
    EXPECT_EQ(log().size(), rec.ops.size());
}

TEST_F(GatewayTest, OperationsDuringARestoreAreAppliedToTheRestoredSimulator) {
    // A long recording, so the replay takes a while (seconds; the sanitizer builds replay each
    // operation several times slower, and a quarter of it takes as long there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kOps = 1000;
#else
    constexpr int kOps = 4000;
#endif
    Recording rec;
    rec.version = 1;
    // Built by hand and not submitted. The stage targets cycle from 0 to 4.9 mm, well inside the
    // range of x, and the times rise by a millisecond.
    for (int i = 0; i < kOps; ++i) {
        Recorded e;
        e.t = 0.001 * i;
        StageMove m;
        m.x = 1e-4 * (i % 50);
        e.op = op::MoveStage{m};
        rec.ops.push_back(e);
    }
    std::atomic<bool> done{false};
    std::thread restorer([&] {
        ASSERT_TRUE(gw.restore(rec, 100000).ok());
        done = true;
    });
    while (!gw.restoring() && !done) std::this_thread::yield();

    // Submitters and grabbers while it replays: every operation reported applied must be in
    // the restored log and its effect in the restored simulator.
    std::vector<double> applied;
    std::mutex applied_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Thread 0 sends 0.01 to 0.05, thread 1 0.11 to 0.15 and thread 2 0.21 to 0.25. No
                // two are equal, so each logged value can be traced to its submit.
                const double v = 0.01 * (t * 10 + i + 1);
                if (gw.submit(op::SetPretilt{v}).ok()) {
                    std::lock_guard lock(applied_mutex);
                    applied.push_back(v);
                }
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // Frames can be asked for during the replay as well, and all of them have to succeed.
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(gw.submit(op::GrabImage{small(Beam::Electron)}).ok());
        });
    for (auto& th : threads) th.join();
    restorer.join();
    ASSERT_TRUE(done);

    // Three threads of five submits: a restore in progress delays operations or takes them in, but
    // refuses none of them.
    ASSERT_EQ(applied.size(), 15u);
    const std::vector<Recorded> entries = log();
    // An operation applied to the simulator being replaced would be lost with it and leave the log
    // short; one that got in among the replayed entries would break the std::get below.
    ASSERT_EQ(entries.size(), rec.ops.size() + applied.size());
    // Compared without order: `applied` is filled after submit returns, so two threads may note
    // their values the other way round from the log.
    std::multiset<double> logged;
    for (std::size_t i = rec.ops.size(); i < entries.size(); ++i)
        logged.insert(std::get<op::SetPretilt>(entries[i].op).pretilt);
    EXPECT_EQ(logged, std::multiset<double>(applied.begin(), applied.end()));
    EXPECT_EQ(state().holder.pretilt, std::get<op::SetPretilt>(entries.back().op).pretilt);
}

// ---- auto functions --------------------------------------------------------------------------

TEST_F(GatewayTest, AutoFunctionIsLoggedAsTheBeamSettingItFound) {
    blank_ion();
    auto first = submit(op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness});
    ASSERT_TRUE(first.ok());
    const Recorded e1 = log().back();
    // The log holds the values found, not the search for them, so a replay sets them directly and
    // needs no trial frames.
    ASSERT_TRUE(std::holds_alternative<op::SetBeam>(e1.op));
    const auto& set = std::get<op::SetBeam>(e1.op);
    EXPECT_EQ(set.beam, Beam::Electron);
    // Rebuilt with only brightness and contrast. Comparing the whole update with it shows that the
    // auto function set no other field of the beam.
    ColumnUpdate expected;
    expected.brightness = set.update.brightness;
    expected.contrast = set.update.contrast;
    ASSERT_TRUE(expected.brightness && expected.contrast);
    EXPECT_EQ(set.update, expected);
    const MicroscopeState s = std::move(*first).into_state();
    EXPECT_EQ(s.electron.brightness, *expected.brightness);
    EXPECT_EQ(s.electron.contrast, *expected.contrast);

    // Again on the instrument at rest: the same setting.
    ASSERT_TRUE(submit(op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness}).ok());
    // `set` refers into `e1`, which is a copy of the entry, so it stays valid while the log grows.
    EXPECT_EQ(std::get<op::SetBeam>(log().back().op).update, set.update);
    // The trial frames left the live entry alone.
    ASSERT_TRUE(submit(op::GrabImage{small(Beam::Electron)}).ok());
    const CacheStats before = gw.cache_stats();
    ASSERT_TRUE(submit(op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness}).ok());
    ASSERT_TRUE(submit(op::GrabImage{small(Beam::Electron)}).ok());
    EXPECT_EQ(gw.cache_stats().hits, before.hits + 2);  // the repeated trial and the grab
}

TEST_F(GatewayTest, AutoFocusOnABlankedBeamIsRefusedAndLeavesTheWorkingDistance) {
    blank_ion();
    const double before = state().ion.working_distance;
    // The log already holds the ion blank, so the check is that its length stays the same, not
    // that it is empty.
    const std::size_t logged = log().size();
    auto r = submit(op::AutoFunction{Beam::Ion, AutoFunction::Focus});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "FIB 没有成像（束关闭、消隐或不能扫描），自动对焦无从判断，设置未改动");
    EXPECT_EQ(state().ion.working_distance, before);
    EXPECT_EQ(log().size(), logged);
}

// ---- queries ---------------------------------------------------------------------------------

TEST_F(GatewayTest, ChamberLayoutFollowsTheLoadedGrids) {
    auto layout = gw.chamber_layout();
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->gis_axis, (Vec3{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617}));
    EXPECT_EQ(layout->gis_tip, (Vec3{-0.00013823459521820322, 0.00013823459521820322, 0.00015582808915506544}));
    EXPECT_EQ(layout->needle_axis, (Vec3{0.679558430483668, 0.4497077848788979, 0.5796233671772462}));
    // The tip lies on the axis 2.5e-4 m from the origin: −0.55293838 × 2.5e-4 = −1.3823459e-4, the
    // x given above. The tolerance is there for rounding.
    EXPECT_NEAR(layout->gis_tip.x, 2.5e-4 * layout->gis_axis.x, 1e-18);
    // The layouts are compared through their JSON text, which covers all that is written out
    // without needing an equality operator.
    EXPECT_EQ(json::dump_compact(json::to_json(layout->holder)),
              json::dump_compact(json::to_json(specimen::layout(state().samples))));

    SpecimenConfig other = state().samples;
    other.grid2.mesh = 100;
    other.grid2.load = Load::Tissue;
    ok(op::SetSamples{other, false});
    const ChamberLayout after = *gw.chamber_layout();
    EXPECT_EQ(json::dump_compact(json::to_json(after.holder)), json::dump_compact(json::to_json(specimen::layout(other))));
    // Guards the check above it: if both sample configurations had the same layout, following the
    // new one would prove nothing.
    EXPECT_NE(json::dump_compact(json::to_json(after.holder)), json::dump_compact(json::to_json(layout->holder)));
    EXPECT_EQ(after.gis_axis, layout->gis_axis);
    // Its JSON keys in order.
    const std::string text = json::dump_compact(json::to_json(after));
    EXPECT_LT(text.find("\"holder\""), text.find("\"gis_axis\""));
    EXPECT_LT(text.find("\"gis_tip\""), text.find("\"needle_axis\""));
}

TEST_F(GatewayTest, PresetsAndApplicationFilesFollowTheIonSource) {
    auto files = gw.application_files();
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(json::to_json(*files), json::to_json(application::list(*state().ion.species)));
    EXPECT_EQ(json::to_json(*gw.presets(Beam::Ion)),
              json::to_json(column::presets(Beam::Ion, state().machine.ion_source)));

    const Presets plasma = *gw.presets(Beam::Ion);
    Machine ga = machine::geometry(MachinePreset::HeliosGa);
    // The rest of the test relies on this preset having a gallium source, so it stops here if that
    // is not so.
    ASSERT_EQ(ga.ion_source, IonSource::Gallium);
    ok(op::SetMachine{ga});
    const Presets gallium = *gw.presets(Beam::Ion);
    // The two sources must differ in their presets, or the comparison with the gallium list could
    // pass without anything having changed.
    EXPECT_NE(json::to_json(gallium), json::to_json(plasma));
    EXPECT_EQ(json::to_json(gallium), json::to_json(column::presets(Beam::Ion, IonSource::Gallium)));
    EXPECT_EQ(json::to_json(*gw.application_files()), json::to_json(application::list(IonSpecies::Ga)));
    EXPECT_EQ(json::to_json(*gw.presets(Beam::Electron)), json::to_json(column::presets(Beam::Electron, IonSource::Gallium)));
}

TEST_F(GatewayTest, EstimatesAndThicknessChangeNothing) {
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.size = {1e-5, 1e-5};
    p.depth = 1e-6;
    auto est = gw.estimate_patterning({p});
    ASSERT_TRUE(est.ok());
    ASSERT_EQ(est->size(), 1u);
    EXPECT_GT((*est)[0].seconds, 0.0);
    Pattern bad = p;
    // A negative width makes the pattern invalid. An estimate refuses it with an error and, being
    // a query, logs nothing, as the empty log at the end shows.
    bad.size = {-1, 1e-5};
    EXPECT_FALSE(gw.estimate_patterning({bad}).ok());
    auto thin = gw.thinnest_at_centre();
    ASSERT_TRUE(thin.ok());
    EXPECT_EQ(*thin, state::thinnest_at_centre(state()));
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(state().patterning.has_value());
}

// ---- training --------------------------------------------------------------------------------

TEST_F(GatewayTest, TrainingStartsFromItsSetUpAndStops) {
    EXPECT_FALSE(gw.training()->has_value());
    Machine other = machine::geometry(MachinePreset::Crossbeam550);
    // Both operations come before the training. The machine is carried over into it, while the
    // pretilt belongs to the old session and must be gone from the new log.
    ok(op::SetMachine{other});
    ok(op::SetPretilt{0.2});

    auto started = gw.start_training(ScenarioId::Lamella);
    ASSERT_TRUE(started.ok());
    const Recording rec = *gw.recording();
    EXPECT_EQ(rec.version, 1u);
    EXPECT_EQ(rec.scenario, ScenarioId::Lamella);
    const std::vector<Operation> setup = training::setup(ScenarioId::Lamella);
    // The new log is the chosen machine followed by the scenario's set-up, hence the one extra
    // entry and the index i − 1 in the loop.
    ASSERT_EQ(rec.ops.size(), setup.size() + 1);
    EXPECT_EQ(rec.ops[0].op, Operation(op::SetMachine{other}));
    for (std::size_t i = 0; i < rec.ops.size(); ++i) {
        // Set-up entries carry neutral values: time 0, no error, a default stage pose and a zero
        // angle. They are the starting point, not something the user did.
        EXPECT_EQ(rec.ops[i].t, 0.0);
        EXPECT_FALSE(rec.ops[i].error.has_value());
        EXPECT_FALSE(rec.ops[i].touch);
        EXPECT_EQ(rec.ops[i].stage, StagePose{});
        EXPECT_EQ(rec.ops[i].ion_surface_angle, 0.0);
        if (i > 0) {
            EXPECT_EQ(rec.ops[i].op, setup[i - 1]);
        }
    }
    EXPECT_EQ(started->machine, other);
    EXPECT_EQ(gw.cache_size(), 0u);

    auto status = gw.training();
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_EQ((*status)->info.id, ScenarioId::Lamella);
    // The evaluation is that of the state and the log as they stand.
    const MicroscopeState now_state = state();
    // Compared as JSON against a direct evaluation of the same state and log, so the status cannot
    // come from an earlier moment of the session.
    EXPECT_EQ(json::to_json((*status)->evaluation),
              json::to_json(training::evaluate(ScenarioId::Lamella, now_state, gw.recording()->ops)));

    // A second start leaves only its own entries.
    ASSERT_TRUE(gw.start_training(ScenarioId::Eucentric).ok());
    EXPECT_EQ(gw.recording()->ops.size(), training::setup(ScenarioId::Eucentric).size() + 1);

    gw.stop_training();
    EXPECT_FALSE(gw.training()->has_value());
    const Recording after = *gw.recording();
    EXPECT_FALSE(after.scenario.has_value());
    // Stopping takes only the scenario off the recording. The set-up entries stay, since the
    // instrument is still in the state they made.
    EXPECT_EQ(after.ops.size(), training::setup(ScenarioId::Eucentric).size() + 1);
}

}  // namespace
}  // namespace quorin
