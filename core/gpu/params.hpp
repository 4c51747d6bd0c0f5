// The GPU frame's upload: the uniform parameter block and the edit records the shader reads,
// built from a snapshot and a resolved request. Lengths are micrometres in the specimen
// frame, everything 32-bit; the layouts are the shader's `Params`, `Edit` and `Body`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/imaging.hpp"
#include "core/scene.hpp"

namespace quorin::gpu {

using Float4 = std::array<float, 4>;
using Uint4 = std::array<std::uint32_t, 4>;

// One edit as the shader's `Edit`.
struct GpuEdit {
    Float4 centre{};  // centre (µm); w: coat thickness, cavity margin of a scene removal, else 0
    Float4 axis0{};   // unit axis; w: half extent (µm)
    Float4 axis1{};
    Float4 axis2{};   // the normal of the top and floor (a cylinder's caps)
    // kind, shape (1: cylinder, else box; + 2: slanted; + 4: draped, with the index of its first
    // drape record shifted kDrapeShift up), material or body index, owning body
    Uint4 info{};
};
static_assert(sizeof(GpuEdit) == 80);

// One lifted body: rows of its rotation (w: the translation term, µm) and its region.
struct GpuBody {
    std::array<Float4, 3> to_original{};
    GpuEdit region{};  // centre w: coats over it (µm); info w: its edit prefix
};
static_assert(sizeof(GpuBody) == 128);

struct GpuCureField {
    Float4 centre{};  // centre (µm), dose (C/m²)
    Float4 right{};   // unit right, half width (µm)
    Float4 up{};      // unit up, half height (µm)
};
static_assert(sizeof(GpuCureField) == 48);

// A draped edit's surface follows the edit records of a frame as kDrapeRecords records
// (`drape_records`): a node a record, then one of the drape's own values.
inline constexpr std::uint32_t kDrapeShift = 3;
inline constexpr std::size_t kDrapeRecords = Drape::kRows * Drape::kColumns + 1;

inline constexpr std::size_t kNeedleCutSlots = 32;
inline constexpr std::size_t kBodySlots = 4;
inline constexpr std::size_t kCureSlots = 16;

// The shader's uniform `Params`.
struct Params {
    Uint4 size{};      // width, height, beam (0 electron, 1 ion), folded noise seed
    Float4 origin{};   // image-centre ray start (µm), pixel size (µm)
    Float4 u{};        // one pixel right (µm)
    Float4 v{};        // one pixel up (µm)
    Float4 dir{};      // unit beam direction
    Float4 r0{}, r1{}, r2{};  // rows of the specimen-to-chamber rotation
    Float4 toward{};   // toward the source (chamber frame), signal scale
    Float4 detector{}; // detector direction (chamber frame), shading
    Float4 blur{};     // sigma along, sigma across (pixels), cos α, −sin α
    Float4 levels{};   // brightness, gain, noise, 1 when active
    Uint4 specimen{};  // grid 1 mesh, film + 256 load, grid 2 mesh, film + 256 load
    Uint4 counts{};    // scene edits, cure fields, body edits, needle cuts
    Float4 range{};    // interaction range (µm), defocus of a missed ray (µm)
    Float4 focus{};    // probe sigma (pixels), convergence, half astigmatism (µm), focal t (µm)
    Float4 needle_tip{};   // tip (µm), 1 with a needle
    Float4 needle_axis{};
    std::array<Float4, 4> adaptor{};  // centre, 1; three axes with half sizes (µm)
    std::array<GpuEdit, kNeedleCutSlots> needle_cuts{};
    std::array<GpuBody, kBodySlots> bodies{};
    std::array<Float4, kMaterialCount> materials{};  // topographic, flat
    std::array<GpuCureField, kCureSlots> cure{};
};
static_assert(sizeof(Params) == 4432);

// Everything one frame uploads: the parameter block and the edit records (the scene's
// visible edits, then the body edits; one zero record when both are empty; then the surfaces
// of the draped edits among them, the needle's cuts and the bodies' regions).
struct FrameUpload {
    Params params{};
    std::vector<GpuEdit> edits;
    // Lifted bodies the frame shows that the parameter block has no slot for: such a frame
    // cannot be made on the device.
    std::size_t unheld_bodies = 0;
};

// The edit in the shader's form; `body` is the lifted body an edit made on a body belongs to.
// A draped edit's surface is not in it: `drape_records` appends that.
GpuEdit gpu_edit(const Edit& e, std::uint32_t body = 0);
// Appends the surface of draped edit `e` to `records` as the shader reads it (the relief, its
// base, v0 and dv in µm, then the scale, 20 words a record) and points `g` (its `gpu_edit`)
// at them; nothing for an edit that is not draped.
void drape_records(const Edit& e, GpuEdit& g, std::vector<GpuEdit>& records);

// The 32-bit seed the shader hashes: the low half of the frame's seed XOR its high half.
constexpr std::uint32_t fold_seed(std::uint64_t seed) {
    return static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(seed >> 32);
}

// The upload of one frame: its set-up, the display scene and the precursor's cure fields,
// with noise seed `seed`.
FrameUpload frame_upload(const FrameSetup& frame, const Scene& scene, std::span<const CureField> cure_fields,
                         std::uint64_t seed);
// The same for the frame of a resolved request in a snapshot.
FrameUpload frame_upload(const MicroscopeState& state, const ImageRequest& request, std::uint64_t seed);

}  // namespace quorin::gpu
