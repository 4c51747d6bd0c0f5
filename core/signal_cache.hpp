// The cache of noise-free signals of the CPU image path.
//
// Tracing a frame is expensive and drawing its noise is cheap; the live panes grab frames of
// each beam continuously. The cache keeps the last noise-free signal of each beam, so that a
// repeated frame of an unchanged view only draws fresh noise. A signal is reused only while
// everything it was traced from is unchanged: the requested beam's whole state, the specimen
// pose, the image size, the machine geometry, the scene version and, where the scene holds
// precursor, its cure fields.
//
// Signals are shared and never changed after tracing: the cache and every frame in flight hold
// the same array, and an evicted signal lives on until its last frame is done.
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
using Signal = std::shared_ptr<const std::vector<float>>;

// Which entry of its beam a stored signal replaces. The live panes and grabs store as `Live`;
// the trial frames of an auto function store as `Trial`, so they never evict the live view.
enum class CacheSlot : std::uint8_t { Live, Trial };

// Hits and misses since the cache was made.
struct CacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

// The entries of the cache, behind their own lock; at most one per beam and slot. The lock is
// held for a look-up or a store only, never while a signal is traced.
class SignalCache {
public:
    // The signal traced for `key` in the scene version `scene`, or null.
    Signal find(const CleanKey& key, const SceneHandle& scene) const;
    // Stores `signal`, replacing the entry of the key's beam in `slot`.
    void store(CleanKey key, SceneHandle scene, Signal signal, CacheSlot slot);
    // Drops every entry.
    void clear();
    // Entries held now.
    std::size_t size() const;
    CacheStats stats() const { return {hits_.load(), misses_.load()}; }

private:
    struct Entry {
        CleanKey key;
        // The scene version the signal was traced in, held.
        SceneHandle scene;
        Signal signal;
        CacheSlot slot = CacheSlot::Live;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    mutable std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

namespace signal_cache {

// The noise-free signal of the requested beam of `state` for a resolved `request`: from the
// cache when it holds one, else traced (with no lock held) and stored in `slot`.
Signal clean_signal(SignalCache& cache, const MicroscopeState& state, const ImageRequest& request, CacheSlot slot);

}  // namespace signal_cache
}  // namespace quorin
