// The GPU renderer: whole frames, noise and grey levels included, made by the WGSL shader
// program compiled to SPIR-V at build time and run through Vulkan compute. Only the 8-bit
// pixels, packed four to a word, come back from the device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/gpu/params.hpp"
#include "core/imaging.hpp"

namespace quorin::gpu {

// The three stored texts of the shader program: specimen geometry, scene, image formation.
std::array<std::string_view, 3> shader_texts();
// The program as one module ("quorin.wgsl"): the three texts joined with one line feed each.
std::string shader_source();
// The SPIR-V the build made from `shader_source()`.
std::span<const std::uint32_t> shader_spirv();

// How a renderer picks its device.
struct GpuOptions {
    // Software devices (lavapipe and the like) are a fallback: taken only when allowed.
    bool allow_cpu_device = false;
    // Workgroups of `finish` per dispatch dimension; 0 takes the device's limit. Larger frames
    // are dispatched over two dimensions.
    std::uint32_t finish_group_limit = 0;

    // allow_cpu_device from QUORIN_GPU_ALLOW_CPU=1.
    static GpuOptions from_environment();
};

// Workgroups of each pass for a width × height frame.
struct Dispatch {
    std::array<std::uint32_t, 3> shade{};   // also blur_a and blur_b
    std::array<std::uint32_t, 3> finish{};
};
// ⌈width/16⌉ × ⌈height/16⌉ for the pixel passes; for `finish` ⌈⌈n/4⌉/256⌉ workgroups, in one
// row when they fit under `limit`, else in as few rows as needed of equal length.
Dispatch dispatch_sizes(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// A Vulkan compute device with the four pipelines of the shader program. Holds nothing that
// changes between frames; `render` may be called from several threads at once.
class GpuRenderer {
public:
    // A renderer on the best device: a discrete GPU before an integrated one before any other,
    // a software device only when the options allow it. Null when there is no such device or
    // it cannot be set up.
    static std::unique_ptr<GpuRenderer> create(const GpuOptions& options = GpuOptions::from_environment());
    ~GpuRenderer();
    GpuRenderer(const GpuRenderer&) = delete;
    GpuRenderer& operator=(const GpuRenderer&) = delete;

    // The device's name as the driver reports it.
    const std::string& adapter_name() const;
    // True for a software device.
    bool is_cpu_device() const;
    // True when the device checks the bounds of every buffer access (robustBufferAccess):
    // enabled wherever the device offers it.
    bool robust_buffer_access() const;
    // True once the driver has reported the device lost; every frame is refused from then on.
    bool lost() const;
    // The largest storage buffer the device binds (bytes): four per pixel of a frame.
    std::uint64_t max_storage_range() const;

    // The 8-bit pixels of a frame from its set-up, the display scene and the precursor's cure
    // fields, noise seeded by `seed`: the CPU renderer's inputs, made in one call. Blocks
    // until the pixels are back.
    Result<std::vector<std::uint8_t>> pixels(const FrameSetup& frame, const Scene& scene,
                                             std::span<const CureField> cure_fields, std::uint64_t seed) const;
    // The image of the resolved `request` in `state` (its frame set-up, display scene and cure
    // fields), carried with the snapshot.
    Result<Image> render(const MicroscopeState& state, const ImageRequest& request, std::uint64_t seed) const;

    // The four passes over one upload: width × height grey levels. With `whole_words` the
    // bytes of the last packed word beyond the frame are kept too. Refused, naming the cause,
    // when the device cannot hold the frame's buffers or fails it (out of memory, device
    // lost); never a frame of made-up pixels.
    Result<std::vector<std::uint8_t>> run(const FrameUpload& upload, bool whole_words = false) const;

    struct Device;

private:
    explicit GpuRenderer(std::unique_ptr<Device> device);
    std::unique_ptr<Device> device_;
};

}  // namespace quorin::gpu
