// Mechanics of pieces held by the needle or lying on the sample: the load of a carried piece
// on its weld, a piece settling onto whatever lies nearest, the needle pushing a loose piece
// (sliding or tipping it), and the frame turns behind the carried piece's pose.
//
// No meshes and no physics engine: a piece is probed at the 26 hull points of its box against
// the signed distance of its surroundings (`Scene::apply` with bodies, and the needle when the
// scene holds one). The caller removes the moving piece from the scene it passes.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/scene.hpp"

namespace quorin {
struct CarriedPiece;
}

namespace quorin::mechanics {

// Load of a carried piece on its weld.
struct Load {
    double mass = 0;             // kg
    double weight = 0;           // N
    double force_capacity = 0;   // N
    double moment_capacity = 0;  // N·m
    double force = 0;            // N
    double moment = 0;           // N·m
    double swung = 0;            // rad, swing about the weld since lift-out

    bool operator==(const Load&) const = default;
};

inline constexpr std::size_t kHullPoints = 26;
inline constexpr int kSettlePasses = 400;
inline constexpr double kRestBand = 5e-8;      // m, resting within this of a surface
inline constexpr double kFallReach = 0.002;    // m, nothing nearer: the piece stays
inline constexpr double kGradientStep = 5e-8;  // m

// Rᵀ·x + T: where a point of `body`, given where it was when the piece was cut, lies now.
Vec3 place(const Body& body, Vec3 x);

// The 26 corners, edge midpoints and face centres of the body's region box (a round region
// by its box), s outermost, then r, then q, placed in the scene as Rᵀ·p + t.
std::array<Vec3, kHullPoints> hull_points(const Body& body);

// Lets `body` come to rest: pushed out of material it has sunk into, else moved toward the
// nearest surface until its hull rests within 50 nm of it (at most 400 passes; nothing within
// 2 mm leaves it where it is). Only the translation changes. Returns the distance dropped (m).
double settle(const Scene& surroundings, Body& body);

// The needle at `contact` shoving `body` by `motion` across a floor whose direction into the
// floor is the unit `n`: a piece pushed high compared with how far its leading bottom edge
// lies ahead of its centre tips over about that edge, otherwise it slides; either way it then
// settles. True when it tipped. A motion along n moves nothing.
bool push(const Scene& surroundings, Body& body, Vec3 contact, Vec3 motion, Vec3 n);

// v turned by `angle` about the unit `axis` (right-hand rule).
Vec3 turn(Vec3 v, Vec3 axis, double angle);
// Each row turned by `angle` about the unit `axis`.
std::array<Vec3, 3> turn_frame(const std::array<Vec3, 3>& rows, Vec3 axis, double angle);

// Per needle probe point (offsets from `position`, chamber frame, the tip first): the distance
// of `scene` (its needle included when it holds one) at the point carried into the specimen
// frame by `pose`, less the needle's tip radius for the first point. The needle's motion
// checks test its path with these.
std::vector<double> probe_clearance(std::span<const Vec3> offsets, Vec3 position, const SpecimenPose& pose,
                                    const Scene& scene);
// The same capped at 0: how deep in material each probe point is (where a move starts).
std::vector<double> probe_penetration(std::span<const Vec3> offsets, Vec3 position, const SpecimenPose& pose,
                                      const Scene& scene);

// `body` placed where the needle holds it: the piece's orientation and offset in the needle
// frame (from `piece`) turned about the needle axis by `needle_rotation`, offset by the needle
// `position` (chamber frame) and carried into the specimen frame by `pose`. Region and prefix
// are those of `body`.
Body carried_pose(const Body& body, const CarriedPiece& piece, Vec3 position, double needle_rotation,
                  const SpecimenPose& pose);

}  // namespace quorin::mechanics

template <>
struct quorin::json::Fields<quorin::mechanics::Load> {
    static constexpr auto list = std::make_tuple(
        field("mass", &mechanics::Load::mass), field("weight", &mechanics::Load::weight),
        field("force_capacity", &mechanics::Load::force_capacity),
        field("moment_capacity", &mechanics::Load::moment_capacity), field("force", &mechanics::Load::force),
        field("moment", &mechanics::Load::moment), field("swung", &mechanics::Load::swung));
};
