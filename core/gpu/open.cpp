/*
 * Opens the renderer once and puts it behind two callbacks that share ownership, so the Vulkan
 * device lives as long as either callback does.
 */
#include "core/gpu/open.hpp"

#include <memory>

#include "core/gpu/gpu.hpp"

namespace quorin::gpu {

std::optional<FrameRenderer> open_renderer() {
    std::shared_ptr<const GpuRenderer> r = GpuRenderer::create();
    if (!r) return std::nullopt;
    FrameRenderer out;
    out.adapter = r->adapter_name();
    out.render = [r](const MicroscopeState& state, const ImageRequest& request, std::uint64_t frame) {
        return r->render(state, request, frame);
    };
    out.lost = [r] { return r->lost(); };
    return out;
}

}  // namespace quorin::gpu
