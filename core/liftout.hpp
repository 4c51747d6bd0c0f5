// Lift-out geometry: which deposits join the needle to the sample, whether the bare tip is
// wrapped in platinum, which block lies under the needle and how much material still ties it
// to the rest, the welds that milling beside a junction redeposits, and whether a carried
// piece is welded to what lies below it.
//
// Everything here is a pure read of a scene: every judgement samples the signed distance
// (fixed point lattices of an edit, short rays, a bounded voxel flood); nothing changes the
// scene. "The distance at a point" is `Scene::apply` with lifted bodies and without the
// needle unless a function says otherwise.
//
// A deposit stops counting as a weld once a later removal covers it: when a weld tears, the
// lift appends a removal of the same geometry, and the torn weld must not hold on a retry.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/materials.hpp"
#include "core/patterning.hpp"
#include "core/scene.hpp"

namespace quorin {

// One joint between the needle and the sample: the deposit that forms it, the joint area
// (m²) and the holding factor of its material; it holds area × factor.
struct Weld {
    Edit edit;
    double area = 0;
    double factor = 0;
};

// The block under the needle: a removal box enclosing it (axes a1, a2, down), the
// cross-section of material still connecting it to the surrounding sample (m², 0 when free)
// and its material at the anchor point.
struct LiftPiece {
    Edit shape;
    double attached_area = 0;
    Material material = Material::Void;
};

namespace liftout {

using quorin::LiftPiece;
using quorin::Weld;

// Refusals of `piece`.
inline constexpr std::string_view kNotCutText = "块四周和底部都还没切：先切出要提的块";
inline constexpr std::string_view kNoSampleText =
    "针尖（或铜块最低角）下面几 µm 内没有够厚的样品：块可能已经被切掉、只剩一层薄皮，或者针不在块上方";

inline constexpr std::size_t kLatticePoints = 75;
inline constexpr double kPlatinumWeldStrength = 1.5e8;  // Pa, any platinum weld
inline constexpr double kPadRadius = 2e-6;              // m, platinum around the tip
inline constexpr double kPadMaxArea = 2.5e-11;          // m², largest pad weld
inline constexpr double kPadFactor = 0.5;

// Per-material lift-out constants, in material order: how well the material bonds, the
// strength of a weld deposited of it (Pa) and its density (kg/m³).
double bond_factor(Material m);
double weld_strength(Material m);
double density(Material m);

// The 75 sampling points of an edit's box (a round edit is sampled over its box):
// c + s·a·u + t·b·v + r·c·n for s, t in (−1, −0.5, 0, 0.5, 1) and r in (−1, 0, 1), s outermost,
// r innermost.
std::array<Vec3, kLatticePoints> lattice(const Edit& e);

// True when some removal after edit `index` of `edits` covers that edit's shape: the edit's
// material is gone, whatever its kind.
bool cancelled(std::span<const Edit> edits, std::size_t index);

// The deposits of `scene` that join `needle` to the rest of the sample, in edit order. The
// scene's own needle is ignored.
std::vector<Weld> needle_welds(const Scene& scene, const Needle& needle);

// True when at least 12 of 24 short upward rays from `tip` meet platinum and the tip lies
// within 1.5 µm of the sample.
bool welded(const Scene& scene, Vec3 tip);

// The block under `probe`, framed by the horizontal parts of the image axes `image_u` and
// `image_v` (any length). Refuses with kNotCutText when no side nor the bottom has been cut,
// with kNoSampleText when no thick material lies within 5 µm below the probe.
Result<LiftPiece> piece(const Scene& scene, Vec3 probe, Vec3 image_u, Vec3 image_v);

// A borrowed point → signed distance (m) function; the callable must outlive the call it is
// passed to.
class DistanceRef {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, DistanceRef>)
    DistanceRef(const F& f)  // NOLINT: implicit by design, like a function reference
        : obj_(&f), call_([](const void* o, Vec3 p) { return static_cast<double>((*static_cast<const F*>(o))(p)); }) {}
    double operator()(Vec3 p) const { return call_(obj_, p); }

private:
    const void* obj_;
    double (*call_)(const void*, Vec3);
};

// The deposit that one milling exposure redeposits into the gap between the junction (the
// needle or a carried piece, given by its distance) and the receiving surface, or none.
// `scene` is what the beam mills (the needle counting when present); `receiving` is the
// scene without the junction.
std::optional<Edit> redeposition_weld(const Scene& scene, const Scene& receiving, DistanceRef junction,
                                      const Exposure& exposure);

// True when a deposit made after the first reference to body `body` joins that piece (as
// placed in `scene`) to material that is neither the piece nor the deposit.
bool welded_down(const Scene& scene, std::size_t body);

}  // namespace liftout

namespace state {

// Copies of the platinum deposits (kinds add, platinum_sputter or platinum_gis) whose shape
// lies within 2 µm of `tip`, in edit order, leaving out those a later removal covers.
std::vector<Edit> pad_round(std::span<const Edit> edits, Vec3 tip);

}  // namespace state

}  // namespace quorin
