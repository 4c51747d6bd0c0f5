// Shared pieces of the GPU tests: one renderer per test process on whatever Vulkan device
// there is (software devices allowed), grey frames written as PNG artifacts, and frames of the
// CPU path mapped the way the GPU maps them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gpu/gpu.hpp"
#include "core/imaging.hpp"

namespace quorin::gpu::testing {

// Every GPU test process may use a software device (lavapipe) and keeps that device to two
// worker threads (unless told otherwise), so that GPU tests running beside the rest of the
// suite leave it cores.
inline const bool kSoftwareDeviceAllowed = [] {
    setenv("QUORIN_GPU_ALLOW_CPU", "1", 1);
    setenv("LP_NUM_THREADS", "2", 0);
    return true;
}();

// The Vulkan loader opens every installed driver to ask what it offers, then closes the ones it
// does not use. Mesa's drivers keep a few blocks that only their own data points to, so after the
// close LeakSanitizer sees them as leaks from "<unknown module>". Opening each driver once more
// with RTLD_NODELETE keeps it mapped for the whole process: those blocks stay reachable, and leak
// checking stays on for everything else. The manifests are read from the loader's system folders
// (and VK_ICD_FILENAMES when set); a driver that does not open is left to the loader.
inline std::vector<std::filesystem::path> vulkan_driver_manifests() {
    std::vector<std::filesystem::path> manifests;
    if (const char* named = std::getenv("VK_ICD_FILENAMES"); named != nullptr && *named != '\0') {
        std::string list = named;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start) manifests.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
        return manifests;
    }
    for (const char* dir : {"/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/usr/share/vulkan/icd.d"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() == ".json") manifests.push_back(entry.path());
        }
    }
    return manifests;
}

inline const bool kVulkanDriversKeptLoaded = [] {
    for (const auto& manifest : vulkan_driver_manifests()) {
        std::ifstream in(manifest);
        const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_object() || !doc.contains("ICD") || !doc["ICD"].is_object()) continue;
        const auto& path = doc["ICD"].value("library_path", std::string{});
        if (path.empty()) continue;
        // A relative path with a folder is relative to its manifest; a bare name is searched for.
        std::filesystem::path library = path;
        if (library.is_relative() && path.find('/') != std::string::npos) {
            library = manifest.parent_path() / library;
        }
        dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

// The process's renderer, created once with software devices allowed.
inline const GpuRenderer& renderer() {
    static const std::unique_ptr<GpuRenderer> r = [] {
        setenv("QUORIN_GPU_ALLOW_CPU", "1", 1);
        return GpuRenderer::create();
    }();
    if (!r) throw std::runtime_error("no Vulkan device, not even a software one");
    return *r;
}

// Folder for the frames a person looks at after a run.
inline std::filesystem::path artifacts() {
#ifdef QUORIN_ARTIFACTS
    std::filesystem::path dir = QUORIN_ARTIFACTS;
#else
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorin-gpu-artifacts";
#endif
    std::filesystem::create_directories(dir);
    return dir;
}

namespace detail {
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t c = 0xffffffffu) {
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c;
}
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
inline void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(body.data(), body.size()) ^ 0xffffffffu);
}
}  // namespace detail

// Writes an 8-bit grey image as PNG (uncompressed deflate blocks).
inline void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                      const std::vector<std::uint8_t>& grey) {
    std::vector<std::uint8_t> raw;
    raw.reserve((w + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), grey.begin() + y * w, grey.begin() + (y + 1) * w);
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + len >= raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(len));
        z.push_back(static_cast<std::uint8_t>(len >> 8));
        z.push_back(static_cast<std::uint8_t>(~len));
        z.push_back(static_cast<std::uint8_t>(~len >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        if (last) break;
    }
    detail::put32(z, (b << 16) | a);
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    detail::put32(ihdr, w);
    detail::put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    detail::chunk(out, "IHDR", ihdr);
    detail::chunk(out, "IDAT", z);
    detail::chunk(out, "IEND", {});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

// Frames side by side with a 4-pixel white gap, written as one PNG.
inline void write_side_by_side(const std::string& name, std::uint32_t w, std::uint32_t h,
                               const std::vector<std::vector<std::uint8_t>>& frames) {
    const std::uint32_t gap = 4;
    const auto count = static_cast<std::uint32_t>(frames.size());
    const std::uint32_t total = count * w + (count - 1) * gap;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(total) * h, 255);
    for (std::uint32_t k = 0; k < count; ++k)
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) out[y * total + k * (w + gap) + x] = frames[k][y * w + x];
    write_png(artifacts() / (name + ".png"), total, h, out);
}

// The grey levels of a signal without noise, mapped as both paths map a frame.
inline std::vector<std::uint8_t> noise_free_levels(const FrameSetup& f, std::span<const float> signal) {
    std::vector<std::uint8_t> out(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i)
        out[i] = imaging::grey_level(255.0 * (f.brightness + f.gain * 0.3 * (static_cast<double>(signal[i]) - 1.0)));
    return out;
}

// The GPU frame of `state` without noise, from the renderer's three inputs.
inline std::vector<std::uint8_t> gpu_noise_free(const MicroscopeState& state, const ImageRequest& request) {
    FrameUpload up = frame_upload(imaging::frame_setup(state, request), *state.scene, state.cure_fields, 0);
    up.params.levels[2] = 0;
    return renderer().run(up).value();
}

// A frame whose rays all run parallel to the specimen plane (every pixel misses: signal 0,
// no blur), mapped so that grey level = 127.5 + 31.875 × the pixel's normal deviate.
inline FrameUpload noise_only(std::uint32_t w, std::uint32_t h, std::uint32_t folded_seed) {
    FrameUpload up;
    up.params.size = {w, h, 0, folded_seed};
    up.params.dir = {1, 0, 0, 0};
    up.params.origin = {0, 0, 0, 1};
    const float gain = 1.0f / 2.4f;
    up.params.levels = {0.5f + 0.3f * gain, gain, 1.0f, 0.0f};
    up.edits.push_back(GpuEdit{});
    return up;
}

}  // namespace quorin::gpu::testing
