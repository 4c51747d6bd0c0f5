// The cache of noise-free signals of the CPU image path.
//
// Tracing a frame is expensive and drawing its noise is cheap; the live panes grab frames of
// each beam continuously. The cache keeps the last noise-free signal of each beam, so that a
// repeated frame of an unchanged view only draws fresh noise. A signal is reused only while
// everything it was traced from is unchanged: the requested beam's whole state, the specimen
// pose, the image size, the machine geometry, the scene version and, where the scene holds
// precursor, its cure fields.
//
// Each signal is kept with the geometry trace it was finished from (imaging::trace_frame). A
// frame that differs from a kept one only in what the trace does not read (focus, stigmator,
// brightness and contrast, the signal scale) finishes that trace instead of tracing again, so
// the trial frames of focus and stigmator searches trace once. The trial entry also keeps the
// last few signals finished from its trace with their set-ups: a trial frame whose finish
// `imaging::same_finish` finds equal to one of them (a search that comes back to a focus it
// scored, to within the float rounding of each pixel's defocus) takes that signal as it is.
//
// Signals and traces are shared and never changed after they are made: the cache and every
// frame in flight hold the same arrays, and an evicted one lives on until its last frame is
// done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/gis.hpp"
#include "core/imaging.hpp"
#include "core/machine.hpp"
#include "core/scene.hpp"
#include "core/state.hpp"

namespace quorin {

// What a signal was traced for, apart from the scene. Equal only when every field is equal:
// numbers by value (a NaN is unequal to everything, itself included; +0 equals −0).
struct CleanKey {
    SpecimenPose specimen;
    BeamState beam_state;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Not in the beam state but read by the tracer: the column geometry and, while the scene
    // holds precursor, its cure fields, which change while the scene version stays the same
    // (empty without precursor).
    Machine machine;
    std::vector<CureField> cure_fields;

    // The key of the requested beam of `state` for a resolved `request`.
    static CleanKey of(const MicroscopeState& state, const ImageRequest& request);

    bool operator==(const CleanKey&) const = default;
};

// The scene version a state carries. Holding it keeps that version alive and unchanged (the
// simulator copies a version that anybody else holds before changing it). Two handles compare
// equal when they hold the same version or scenes of equal content (a list shared by both
// compares equal at once), so a display scene rebuilt with nothing changed still hits.
using SceneHandle = SceneVersion;

// A noise-free signal, one value per pixel, shared read-only.
using Signal = std::shared_ptr<const imaging::CleanSignal>;
// A frame's geometry trace, shared read-only.
using TraceRef = std::shared_ptr<const imaging::FrameTrace>;

// Which entry of its beam a stored signal replaces. The live panes and grabs store as `Live`;
// the trial frames of an auto function store as `Trial`, so they never evict the live view.
enum class CacheSlot : std::uint8_t { Live, Trial };

// Look-ups since the cache was made: each one found the signal (a hit), finished a kept trace,
// or traced afresh (a miss). Of those that finished a kept trace, `reused` took the signal of
// an earlier finish equal to theirs instead of finishing anew.
struct CacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t finished = 0;
    std::uint64_t reused = 0;
};

// The entries of the cache, behind their own lock; at most one per beam and slot. The lock is
// held for a look-up or a store only, never while a signal is traced.
class SignalCache {
public:
    // A signal finished from a kept trace, with the set-up it was finished for.
    struct Finish {
        FrameSetup frame;
        Signal signal;
    };
    // The trial entry keeps this many finishes of its trace, the latest first.
    static constexpr std::size_t kKeptFinishes = 32;
    // What a look-up found: the signal of `key` in the scene version, else a trace that a frame
    // of set-up `frame` in it can be finished from with the finishes of it that are kept,
    // else nothing.
    struct Found {
        Signal signal;
        TraceRef trace;
        std::vector<Finish> finishes;
    };
    // The signal traced for `key` in the scene version `scene`, or else a kept trace of that
    // scene that `frame` (the set-up of `key`) shares, or nothing. Counts a hit, a finished
    // trace or a miss.
    Found find(const CleanKey& key, const SceneHandle& scene, const FrameSetup& frame) const;
    // Stores `signal`, finished from `trace` for set-up `frame`, replacing the entry of the
    // key's beam in `slot`. The trial slot keeps the replaced entry's finishes while the trace
    // stays the same.
    void store(CleanKey key, SceneHandle scene, FrameSetup frame, TraceRef trace, Signal signal, CacheSlot slot);
    // Counts a finished look-up that took an earlier finish's signal.
    void count_reused() { ++reused_; }
    // Drops every entry.
    void clear();
    // Entries held now.
    std::size_t size() const;
    CacheStats stats() const { return {hits_.load(), misses_.load(), finished_.load(), reused_.load()}; }

private:
    struct Entry {
        CleanKey key;
        // The scene version the signal was traced in, held.
        SceneHandle scene;
        FrameSetup frame;  // the set-up of `key`
        TraceRef trace;
        Signal signal;
        CacheSlot slot = CacheSlot::Live;
        // Earlier finishes of `trace`, the latest first (trial slot only).
        std::vector<Finish> earlier;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    mutable std::atomic<std::uint64_t> hits_{0}, misses_{0}, finished_{0}, reused_{0};
};

namespace signal_cache {

// The noise-free signal of the requested beam of `state` for a resolved `request`: from the
// cache when it holds one, else finished from a kept trace it shares or traced (with no lock
// held), and stored in `slot`. Nothing (and nothing stored) when `stop` stopped the trace.
Signal clean_signal(SignalCache& cache, const MicroscopeState& state, const ImageRequest& request, CacheSlot slot,
                    imaging::TraceStop stop = {});

}  // namespace signal_cache
}  // namespace quorin
