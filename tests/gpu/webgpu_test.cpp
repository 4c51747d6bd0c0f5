// The shader program checked by a real WGSL compiler: Tint in headless Chromium, on its
// WebGPU adapter (SwiftShader). The browser compiles the joined texts as "quorin.wgsl", must
// report no errors, and renders the same uploads as the Vulkan renderer; the frames are
// compared and written side by side (Vulkan | WebGPU | difference × 4) to the test artifacts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gpu/gpu.hpp"
#include "tests/gpu/gpu_scenes.hpp"
#include "tests/gpu/gpu_test_support.hpp"

namespace quorin::gpu {
namespace {

using testing::noise_only;
using testing::renderer;

// Copies raw bytes into 32-bit words, which travel through JSON as plain numbers. The byte count
// must be a multiple of 4: the vector holds bytes / 4 words, yet all the bytes are copied. An
// empty edit list gives an empty array.
std::vector<std::uint32_t> words_of(const void* data, std::size_t bytes) {
    std::vector<std::uint32_t> w(bytes / 4);
    std::memcpy(w.data(), data, bytes);
    return w;
}

struct Frame {
    std::string name;
    FrameUpload upload;
    // Goes only into dispatch_sizes() for the browser's run; the Vulkan run of the same upload is
    // not given it.
    std::uint32_t finish_limit = 65535;
    bool noise = false;  // a noise-only frame: every pixel within a grey level
};

TEST(WebGpu, BrowserCompilesTheProgramAndRendersTheVulkanFrames) {
    std::vector<Frame> frames;
    frames.push_back({"noise", noise_only(61, 47, 5), 65535, true});
    // 64 × 48 pixels pack into 768 words, 3 workgroups; with at most 2 per row they run as two
    // rows of two, one spare.
    frames.push_back({"noise_two_rows", noise_only(64, 48, 6), 2, true});
    for (const auto& c : testing::scene_cases()) {
        if (c.name != "chip_cross" && c.name != "edits_ion" && c.name != "needle" && c.name != "four_bodies" &&
            c.name != "precursor")
            continue;
        const ImageRequest req{c.request.beam, 48, 32, 1e-7, 1};
        FrameUpload up = frame_upload(c.state, req, 0);
        // With noise off, the frames differ only by how the two devices compute the shading, and
        // the seed 0 above has no effect.
        up.params.levels[2] = 0;  // without noise
        frames.push_back({c.name, up});
    }

    nlohmann::json input;
    input["source"] = shader_source();
    input["frames"] = nlohmann::json::array();
    for (const Frame& f : frames) {
        const Dispatch d = dispatch_sizes(f.upload.params.size[0], f.upload.params.size[1], f.finish_limit);
        input["frames"].push_back({{"width", f.upload.params.size[0]},
                                   {"height", f.upload.params.size[1]},
                                   {"params", words_of(&f.upload.params, sizeof(Params))},
                                   {"edits", words_of(f.upload.edits.data(), f.upload.edits.size() * sizeof(GpuEdit))},
                                   {"shade", d.shade},
                                   {"finish", d.finish}});
    }
    const auto dir = testing::artifacts();
    const auto in_path = dir / "webgpu_input.json", out_path = dir / "webgpu_output.json";
    // An output left by an earlier run must not be read as this run's result.
    std::filesystem::remove(out_path);
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the command starts.
    std::ofstream(in_path) << input.dump();
    const std::string command = std::string("\"") + QUORIN_NODE + "\" \"" + QUORIN_GPU_TOOLS +
                                "/webgpu_check.mjs\" \"" + in_path.string() + "\" \"" + out_path.string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const nlohmann::json out = nlohmann::json::parse(std::ifstream(out_path));

    EXPECT_EQ(out["errors"], nlohmann::json::array()) << out["errors"].dump(2);
    // Warnings and notes are printed but do not fail the test; only messages of type "error" do.
    for (const auto& m : out["messages"]) {
        EXPECT_NE(m["type"], "error") << m.dump();
        std::printf("quorin.wgsl:%d:%d %s: %s\n", m["line"].get<int>(), m["column"].get<int>(),
                    m["type"].get<std::string>().c_str(), m["message"].get<std::string>().c_str());
    }
    std::printf("WebGPU adapter: %s\n", out["adapter"].get<std::string>().c_str());
    // The loop below pairs frames by index, so the browser must return them all, in the order
    // sent.
    ASSERT_EQ(out["frames"].size(), frames.size());

    for (std::size_t k = 0; k < frames.size(); ++k) {
        const Frame& f = frames[k];
        SCOPED_TRACE(f.name);
        const std::uint32_t w = f.upload.params.size[0], h = f.upload.params.size[1];
        const auto vulkan = renderer().run(f.upload).value();
        const auto web = out["frames"][k].get<std::vector<std::uint8_t>>();
        ASSERT_EQ(web.size(), vulkan.size());
        double mean_abs = 0;
        int far = 0;
        std::vector<std::uint8_t> diff(web.size());
        for (std::size_t i = 0; i < web.size(); ++i) {
            const int e = int(web[i]) - int(vulkan[i]);
            mean_abs += std::abs(e);
            far += std::abs(e) > (f.noise ? 1 : 8);
            // Equal pixels come out mid-grey, 128; a browser pixel 10 levels brighter gives 168,
            // and differences of 32 or more saturate.
            diff[i] = static_cast<std::uint8_t>(std::clamp(128 + 4 * e, 0, 255));
        }
        mean_abs /= double(web.size());
        // Written before the tolerances are checked, so a frame that fails them can still be
        // looked at.
        testing::write_side_by_side("webgpu_" + f.name, w, h, {vulkan, web, diff});
        if (f.noise) {
            EXPECT_EQ(far, 0);
        } else {
            EXPECT_LT(mean_abs, 0.25);
            // A 48 × 32 frame has 1536 pixels: 1536 / 200 + 1 = 8, so at most 7 may be more than 8
            // levels off.
            EXPECT_LT(far, int(web.size() / 200) + 1);
        }
        // Two blank frames would agree perfectly; the spread of grey levels shows that something
        // was drawn.
        const auto [lo, hi] = std::minmax_element(web.begin(), web.end());
        EXPECT_GT(*hi - *lo, 20);
    }
}

}  // namespace
}  // namespace quorin::gpu
