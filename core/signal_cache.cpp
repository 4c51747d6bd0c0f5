#include "core/signal_cache.hpp"

#include <algorithm>
#include <utility>

namespace quorin {

namespace {

bool lays_precursor(const Edit& e) {
    return (e.kind == EditKind::Add || e.kind == EditKind::Coat) && e.material == Material::PtPrecursor;
}

// Whether any edit of the scene or of its lifted pieces lays precursor: only then can the
// cure fields show in a frame.
bool holds_precursor(const Scene& scene) {
    for (const Edit& e : *scene.edits)
        if (lays_precursor(e)) return true;
    for (const auto& [body, e] : *scene.body_edits)
        if (lays_precursor(e)) return true;
    return false;
}

}  // namespace

CleanKey CleanKey::of(const MicroscopeState& state, const ImageRequest& request) {
    CleanKey key{state.specimen, state.beam(request.beam), request.width, request.height, state.machine, {}};
    // The cure fields grow with every scan of a beam; they are part of what a frame shows only
    // where there is precursor to cure.
    if (state.scene && holds_precursor(*state.scene)) key.cure_fields = state.cure_fields;
    return key;
}

SignalCache::Found SignalCache::find(const CleanKey& key, const SceneHandle& scene, const FrameSetup& frame) const {
    Found found;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            if (!(e.scene == scene)) continue;
            if (e.key == key) {
                found = {e.signal, e.trace, {}};
                break;
            }
            // The cure fields (kept only where the scene holds precursor) shade the trace.
            if (!found.trace && e.trace && e.key.cure_fields == key.cure_fields && imaging::same_trace(e.frame, frame)) {
                found.trace = e.trace;
                found.finishes.reserve(1 + e.earlier.size());
                found.finishes.push_back({e.frame, e.signal});
                found.finishes.insert(found.finishes.end(), e.earlier.begin(), e.earlier.end());
            }
        }
    }
    ++(found.signal ? hits_ : found.trace ? finished_ : misses_);
    return found;
}

void SignalCache::store(CleanKey key, SceneHandle scene, FrameSetup frame, TraceRef trace, Signal signal,
                        CacheSlot slot) {
    Entry entry{std::move(key), std::move(scene), std::move(frame), std::move(trace), std::move(signal), slot, {}};
    // The replaced entry is released after unlocking: dropping the last reference to a large
    // signal, trace or scene version is not done under the lock.
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        const Beam beam = entry.key.beam_state.beam;
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.key.beam_state.beam == beam && e.slot == slot; });
        if (it != entries_.end()) {
            if (slot == CacheSlot::Trial && it->trace == entry.trace) {
                entry.earlier.reserve(kKeptFinishes);
                entry.earlier.push_back({it->frame, it->signal});
                for (std::size_t i = 0; i < it->earlier.size() && entry.earlier.size() < kKeptFinishes - 1; ++i)
                    entry.earlier.push_back(it->earlier[i]);
            }
            dropped.push_back(std::move(*it));
            *it = std::move(entry);
        } else {
            entries_.push_back(std::move(entry));
        }
    }
}

void SignalCache::clear() {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
}

std::size_t SignalCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace signal_cache {

Signal clean_signal(SignalCache& cache, const MicroscopeState& state, const ImageRequest& request, CacheSlot slot,
                    imaging::TraceStop stop) {
    CleanKey key = CleanKey::of(state, request);
    FrameSetup frame = imaging::frame_setup(state, request);
    SignalCache::Found found = cache.find(key, state.scene, frame);
    if (found.signal) return found.signal;
    TraceRef trace = found.trace;
    if (!trace) {
        trace = std::make_shared<const imaging::FrameTrace>(
            imaging::trace_frame(frame, *state.scene, state.cure_fields, nullptr, stop));
        if (trace->stopped) return nullptr;
    }
    Signal signal;
    for (const SignalCache::Finish& earlier : found.finishes)
        if (earlier.signal && imaging::same_finish(frame, earlier.frame, *trace)) {
            signal = earlier.signal;
            cache.count_reused();
            break;
        }
    if (!signal) signal = std::make_shared<const imaging::CleanSignal>(imaging::finish_signal(frame, *trace));
    cache.store(std::move(key), state.scene, std::move(frame), std::move(trace), signal, slot);
    return signal;
}

}  // namespace signal_cache
}  // namespace quorin
