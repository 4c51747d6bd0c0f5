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

Signal SignalCache::find(const CleanKey& key, const SceneHandle& scene) const {
    Signal found;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_)
            if (e.scene == scene && e.key == key) {
                found = e.signal;
                break;
            }
    }
    ++(found ? hits_ : misses_);
    return found;
}

void SignalCache::store(CleanKey key, SceneHandle scene, Signal signal, CacheSlot slot) {
    Entry entry{std::move(key), std::move(scene), std::move(signal), slot};
    // The replaced entry is released after unlocking: dropping the last reference to a large
    // signal or scene version is not done under the lock.
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        const Beam beam = entry.key.beam_state.beam;
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.key.beam_state.beam == beam && e.slot == slot; });
        if (it != entries_.end()) {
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

Signal clean_signal(SignalCache& cache, const MicroscopeState& state, const ImageRequest& request, CacheSlot slot) {
    CleanKey key = CleanKey::of(state, request);
    if (Signal hit = cache.find(key, state.scene)) return hit;
    auto traced = std::make_shared<const std::vector<float>>(imaging::clean_signal(state, request));
    cache.store(std::move(key), state.scene, traced, slot);
    return traced;
}

}  // namespace signal_cache
}  // namespace quorin
