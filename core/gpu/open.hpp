// The GPU renderer as the gateway takes it: a `GpuOpener` that opens the Vulkan renderer once
// and hands out its frames and adapter name.
#pragma once

#include <optional>

#include "core/renderer.hpp"

namespace quorin::gpu {

// Opens the GPU renderer on the best Vulkan device (software devices only with
// QUORIN_GPU_ALLOW_CPU=1); nothing when there is no adapter or device. Pass it to the gateway
// as its `GpuOpener`.
std::optional<FrameRenderer> open_renderer();

}  // namespace quorin::gpu
