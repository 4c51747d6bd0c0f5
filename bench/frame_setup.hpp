// The frame set-up the frame benchmarks share (imaging_bench, gpu_bench): the default
// instrument and image requests resolved against it, so CPU and GPU frames are measured on the
// same frames.
#pragma once

#include <cstdint>
#include <optional>

#include "core/imaging.hpp"
#include "core/state.hpp"

namespace quorin::bench {

// The snapshot of a freshly created instrument, made once.
inline const MicroscopeState& default_state() {
    static const MicroscopeState state = [] {
        const Instant now = Clock::now();
        return Microscope::create(now).snapshot(now);
    }();
    return state;
}

// A w × h frame of `beam` with the default state's dwell time and one frame (1e-7 s should
// the size not resolve).
inline ImageRequest frame_request(Beam beam, std::uint32_t w, std::uint32_t h) {
    auto r = ImageRequest{beam, w, h, std::nullopt, std::nullopt}.resolve(default_state());
    return r.ok() ? *r : ImageRequest{beam, w, h, 1e-7, 1};
}

}  // namespace quorin::bench
