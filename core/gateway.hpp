// The gateway: the one front door of the simulator, shared by the desktop commands and the
// remote-control server.
//
// It owns the simulated instrument, the session log, the simulated clock (the steady clock plus
// the time skipped by fast_forward), the frame counter, the signal cache of the CPU frames and
// the optional GPU renderer. Every method may be called from any thread at any time.
//
// What a client does:
//   - `submit` an Operation: get_state settles and snapshots; grab_image renders a frame;
//     fast_forward skips the clock to the end of busy processes; auto_function runs an
//     automatic adjustment and logs the setting it found as a set_beam; every other operation
//     is applied, logged (also when refused) and answered with the state it left.
//   - the queries, never logged: presets, chamber_layout, application_files,
//     thinnest_at_centre, estimate_patterning, preview_image, renderer.
//   - the session log: recording (a copy), restore (replay a recording's first entries into a
//     fresh simulator and continue from there), and training: start_training,
//     stop_training, training (the active scenario's description and evaluation).
//
// Failures: every fallible method returns a SimError whose display text is what the trainee
// sees. Nothing throws out of the gateway: an internal failure (a frame too large to allocate,
// a failure inside a worker) is answered as an error with the text "模拟器内部错误：…"; an
// operation that was applied is logged whatever happens after.
//
// Locks, always taken in this order: the restore gate (shared by everything that logs an
// operation, exclusive for restore and start_training, so that no operation is applied to a
// simulator a restore is about to replace), the simulator, then one of the session log, the
// signal cache or the skew. No lock is held while a frame is traced or rendered, or while an
// auto function searches. The clock is read before any lock is taken; the simulator is never
// given an instant earlier than the last one it was given (a request that read the clock
// earlier but got the lock later is applied at that last instant), so logged times ascend.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tbb/task_arena.h>

#include "core/application.hpp"
#include "core/autofunction.hpp"
#include "core/column.hpp"
#include "core/error.hpp"
#include "core/evaluation.hpp"
#include "core/geometry.hpp"
#include "core/imaging.hpp"
#include "core/json.hpp"
#include "core/operation.hpp"
#include "core/patterning.hpp"
#include "core/renderer.hpp"
#include "core/session.hpp"
#include "core/signal_cache.hpp"
#include "core/specimen/specimen.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "core/training.hpp"

namespace quorin {

// The success value of `Gateway::submit`: a frame (grab_image) or a state (every other
// operation).
struct Reply {
    std::variant<MicroscopeState, Image> value;

    bool is_image() const { return value.index() == 1; }
    // The frame of an image reply; nothing for a state reply.
    std::optional<Image> into_image() &&;
    // The state of a state reply, or the state a frame was taken in (its pixels dropped).
    MicroscopeState into_state() &&;
};

// The chamber view's geometry: the holder with its grids and the fixed axes of the gas
// injection needle and the manipulator.
struct ChamberLayout {
    HolderLayout holder;
    Vec3 gis_axis;
    Vec3 gis_tip;
    Vec3 needle_axis;
};

// The active training scenario's description with the evaluation of the session so far.
struct TrainingStatus {
    ScenarioInfo info;
    Evaluation evaluation;
};

namespace gateway {

// The fixed axes of the chamber layout.
inline constexpr Vec3 kGisAxis{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617};
inline constexpr Vec3 kGisTip{-0.00013823459521820322, 0.00013823459521820322, 0.00015582808915506544};
inline constexpr Vec3 kNeedleAxis{0.679558430483668, 0.4497077848788979, 0.5796233671772462};

// The most simulated time fast_forward may skip in total: 100 years of 365.25 days (s).
inline constexpr double kMaxSkipSeconds = 3155760000.0;


}  // namespace gateway

class Gateway {
public:
    // Owns `simulator`. Opens the GPU renderer with `open_gpu` unless QUORIN_RENDERER is
    // exactly "cpu" (no opener: the CPU path). The session log starts empty, with no
    // scenario, at the clock reading taken after the renderer is set up. fast_forward refuses
    // to skip beyond `max_skip` seconds of simulated time in total.
    explicit Gateway(Microscope simulator, const GpuOpener& open_gpu = {},
                     double max_skip = gateway::kMaxSkipSeconds);
    // A gateway around the default instrument created now; what start-up calls.
    static std::shared_ptr<Gateway> create(const GpuOpener& open_gpu = {});

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // "CPU", or "GPU " followed by the adapter's name.
    std::string renderer() const;
    // The simulated clock: the steady clock plus the skew.
    Instant now() const;
    // Settles the simulator at `at` (or at the last instant it was given, when later) and
    // takes its state there; `taken`, when given, receives that instant. Snapshots taken one
    // after another never go back in time.
    Result<MicroscopeState> snapshot(Instant at, Instant* taken = nullptr);

    // Handles one operation at the current instant (see the top of this file). An operation
    // that carries a number that is not finite is refused with the text its own range check
    // gives, before it is applied or logged.
    Result<Reply> submit(Operation op);

    // Replaces the simulator and the session log by a replay of the first `upto` entries of
    // `recording` (all when larger), timed so that the last replayed entry lies at now; the
    // log holds copies of those entries and the recording's scenario; the signal cache is
    // emptied; the skew and the frame counter stay. Operations submitted meanwhile wait and
    // are applied to the restored simulator. Refused, changing nothing, when an entry time
    // cannot be turned into an instant.
    Status restore(const Recording& recording, std::uint64_t upto);

    // The frame of `state` for a resolved `request` with noise seeded by `frame`: from the GPU
    // renderer while its device is there and not lost, else the CPU path through the signal
    // cache (storing in `slot`), with the noise deviates of `made` where it holds those of `frame`.
    Result<Image> render(const MicroscopeState& state, const ImageRequest& request, std::uint64_t frame,
                         CacheSlot slot = CacheSlot::Live, const imaging::NoiseDeviates* made = nullptr) const;
    // A frame of the requested beam as if it were scanning whenever it can (switched on, not
    // switching species, good vacuum, not asleep), even while blanked. Takes the next frame
    // number; nothing is logged.
    Result<Image> preview_image(const ImageRequest& request);

    // What the beam's column offers on the current machine.
    Result<Presets> presets(Beam beam) const;
    // The holder of the loaded grids and the fixed axes.
    Result<ChamberLayout> chamber_layout() const;
    // The fourteen application files for the ion beam's species (xe when none).
    Result<std::vector<AppFileInfo>> application_files();
    // The lamella-thickness reading under the SEM image centre, or nothing.
    Result<std::optional<Thinnest>> thinnest_at_centre();
    // What each pattern would take, planned now; nothing is started or logged.
    Result<std::vector<PatternEstimate>> estimate_patterning(const std::vector<Pattern>& patterns);

    // Starts `scenario` from a fresh simulator with the current machine: logs set_machine and
    // the scenario's set-up operations at t 0 and replays them; returns the state after.
    Result<MicroscopeState> start_training(ScenarioId scenario);
    // Ends the active scenario; the log stays.
    void stop_training();
    // The active scenario's description and evaluation; nothing without one.
    Result<std::optional<TrainingStatus>> training();
    // A copy of the session log as a recording (version 1, the active scenario).
    Result<Recording> recording() const;

    // ---- observers (tests, benchmarks) ----
    CacheStats cache_stats() const { return cache_.stats(); }
    std::size_t cache_size() const { return cache_.size(); }
    // The number the next grabbed frame will take.
    std::uint64_t next_frame() const { return frame_counter_.load(); }
    // Simulated time skipped so far.
    Duration skew() const;
    // True while a restore (or a training start) holds the gate: operations submitted now wait
    // for the restored simulator.
    bool restoring() const { return restoring_.load(); }

private:
    // ---- with the simulator lock held ----
    // The instant to give the simulator: `at`, or the last one given when that is later.
    Instant advance(Instant at);
    // Applies and logs `op` at `at` (see advance).
    Result<Reply> record_locked(Operation op, Instant at);

    Result<Reply> record(Operation op, Instant at);
    Result<Reply> fast_forward(Operation op, Instant at);
    Result<Reply> auto_function(const Operation& op, Instant at);
    Result<Reply> grab_image(const ImageRequest& request, Instant at);
    // True while frames go to the GPU renderer: there is one and its device is not lost.
    bool on_gpu() const;
    // The one way a frame is made (render and grab_image): from the GPU renderer while on_gpu(),
    // else, or when the device refuses the frame, on the CPU through the signal cache (storing in
    // `slot`, with the noise deviates of `made` where it holds those of `frame`). Nothing when
    // `stop` stopped the CPU trace.
    Result<std::optional<Image>> make_frame(const MicroscopeState& state, const ImageRequest& request,
                                            std::uint64_t frame, CacheSlot slot, const imaging::NoiseDeviates* made,
                                            imaging::TraceStop stop) const;
    // With the gate held exclusively.
    Status restore_gated(const Recording& recording, std::uint64_t upto);
    // A copy of the session log (cheap: its full chunks are shared).
    Session copy_log() const;

    std::optional<FrameRenderer> gpu_;
    double max_skip_ = gateway::kMaxSkipSeconds;
    mutable std::shared_mutex gate_;
    mutable std::mutex sim_mutex_;
    Microscope sim_;
    Instant last_instant_{};
    mutable std::mutex log_mutex_;
    Session log_;
    mutable SignalCache cache_;
    mutable std::mutex skew_mutex_;
    Duration skew_{0};
    std::atomic<std::uint64_t> frame_counter_{0};
    // Operations applied to each beam (electron, ion) since the gateway was made, and the
    // count each beam's latest grab started from.
    std::array<std::atomic<std::uint64_t>, 2> beam_changes_{};
    std::array<std::atomic<std::uint64_t>, 2> beam_changes_grabbed_{};
    // Where the first frame of a beam after its settings changed is made: ahead of the other
    // frames, whose threads turn to it first.
    mutable tbb::task_arena first_after_change_{tbb::task_arena::automatic, 1, tbb::task_arena::priority::high};
    std::atomic<bool> restoring_{false};
};

}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::ChamberLayout> {
    using T = quorin::ChamberLayout;
    static constexpr auto list = std::make_tuple(field("holder", &T::holder), field("gis_axis", &T::gis_axis),
                                                 field("gis_tip", &T::gis_tip), field("needle_axis", &T::needle_axis));
};
