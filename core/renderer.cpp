/*
 * Decides at start-up whether frames come from the GPU or the CPU, and words that choice for
 * display.
 */
#include "core/renderer.hpp"

#include <string_view>

namespace quorin::renderer {

bool usable(const std::optional<FrameRenderer>& gpu) { return gpu && !(gpu->lost && gpu->lost()); }

bool cpu_forced(const char* value) { return value != nullptr && std::string_view(value) == "cpu"; }

std::optional<FrameRenderer> choose(const char* env_value, const GpuOpener& open) {
    if (cpu_forced(env_value) || !open) return std::nullopt;
    std::optional<FrameRenderer> gpu = open();
    // Calling an empty `render` would throw std::bad_function_call, so such a renderer counts as
    // none.
    if (gpu && !gpu->render) return std::nullopt;
    return gpu;
}

std::string describe(const std::optional<FrameRenderer>& gpu) {
    if (!gpu) return "CPU";
    // `gpu` is set here, so not usable can only mean lost.
    if (!usable(gpu)) return "CPU（GPU " + gpu->adapter + " 设备丢失，改用 CPU 出图）";
    return "GPU " + gpu->adapter;
}

}  // namespace quorin::renderer
