// The choice between the GPU frame renderer and the CPU image pipeline.
//
// The core does not link the GPU renderer: whoever creates the gateway passes a function that
// opens it (`GpuOpener`); the gateway calls it once, unless QUORIN_RENDERER is exactly "cpu".
// An opener that finds no adapter or device returns nothing, and every frame is then made on
// the CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/imaging.hpp"
#include "core/state.hpp"

namespace quorin {

// A renderer that makes whole frames, noise included, seeded by the frame number. It keeps
// no cache between calls and may be called from several threads at once.
struct FrameRenderer {
    // The adapter's name, shown after "GPU ".
    std::string adapter;
    // The frame of `state` for a resolved `request` with noise seeded by `frame`, or the
    // refusal of a frame the device could not make (the gateway then makes it on the CPU).
    // May throw; the gateway catches.
    std::function<Result<Image>(const MicroscopeState& state, const ImageRequest& request, std::uint64_t frame)>
        render;
    // True once the device is lost for good: every frame is made on the CPU from then on.
    // Empty for a renderer that cannot be lost.
    std::function<bool()> lost;
};

// Opens the GPU renderer; nothing when no GPU adapter or device can be obtained.
using GpuOpener = std::function<std::optional<FrameRenderer>()>;

namespace renderer {

// True when `gpu` is there and its device is not lost.
bool usable(const std::optional<FrameRenderer>& gpu);

// True when the value of QUORIN_RENDERER (null when the variable is not set) forces the CPU
// path: exactly the three characters "cpu".
bool cpu_forced(const char* value);

// The GPU renderer to use: nothing when `env_value` forces the CPU or `open` is empty or
// opens nothing; otherwise what `open` returns.
std::optional<FrameRenderer> choose(const char* env_value, const GpuOpener& open);

// "CPU" without a GPU renderer, else "GPU " and the adapter's name; after the GPU device was
// lost, "CPU" with that said after it.
std::string describe(const std::optional<FrameRenderer>& gpu);

}  // namespace renderer
}  // namespace quorin
