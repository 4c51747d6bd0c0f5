/*
 * Probes pieces and the needle against signed distances, negative inside solid, to place, settle,
 * push and carry them. A body's box is reduced to hull points, settle shifts the body along the
 * distance gradient at the deepest of them, and push slides or turns a body before handing it to
 * settle. Probe offsets and carried pieces start in chamber or needle coordinates and reach the
 * specimen frame through the pose.
 */
#include "core/mechanics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/manipulator.hpp"
#include "core/numeric.hpp"

namespace quorin::mechanics {
namespace {

constexpr double kBottomBand = 2e-7;  // m, hull points this close to the deepest count as bottom
constexpr double kMinMotion = 1e-12;  // m
constexpr double kMinLever = 5e-7;    // m

// The distance of the surroundings: the scene with its bodies, and its needle when it has one.
double surroundings_distance(const Scene& s, Vec3 p, SpecimenScratch& scratch) {
    double d = s.apply(p, *s.edits, true, scratch).distance;
    if (s.needle) d = std::min(d, s.needle->eval(p).distance);
    return d;
}

// Central differences of the surroundings' distance at p (not normalised).
Vec3 gradient(const Scene& s, Vec3 p, SpecimenScratch& scratch) {
    // The differences are not divided by 2h: settle uses only the direction and divides the length
    // out.
    const double h = kGradientStep;
    return {surroundings_distance(s, p + Vec3{h, 0, 0}, scratch) - surroundings_distance(s, p - Vec3{h, 0, 0}, scratch),
            surroundings_distance(s, p + Vec3{0, h, 0}, scratch) - surroundings_distance(s, p - Vec3{0, h, 0}, scratch),
            surroundings_distance(s, p + Vec3{0, 0, h}, scratch) - surroundings_distance(s, p - Vec3{0, 0, h}, scratch)};
}

}  // namespace

Vec3 place(const Body& b, Vec3 x) {
    // Each rotation row is where one region axis points in the scene, so the weighted sum of rows
    // is Rᵀ·x.
    return b.rotation[0] * x.x + b.rotation[1] * x.y + b.rotation[2] * x.z + b.translation;
}

std::array<Vec3, kHullPoints> hull_points(const Body& body) {
    const Edit& r = body.region;
    std::array<Vec3, kHullPoints> out{};
    std::size_t k = 0;
    for (int s = -1; s <= 1; ++s)
        for (int t = -1; t <= 1; ++t)
            for (int q = -1; q <= 1; ++q) {
                // Leaves out the box centre: 27 grid points less one fill the 26 slots exactly.
                if (s == 0 && t == 0 && q == 0) continue;
                out[k++] = place(body, r.point(s, t, q));
            }
    return out;
}

// Each pass probes all hull points again, because a shift can make another point the deepest. The
// returned total counts only moves toward a surface, not the pushes out of material.
double settle(const Scene& surroundings, Body& body) {
    SpecimenScratch scratch;
    double total = 0;
    for (int pass = 0; pass < kSettlePasses; ++pass) {
        const auto hull = hull_points(body);
        double dmin = kInf;
        Vec3 at = hull[0];
        for (const Vec3& p : hull) {
            const double d = surroundings_distance(surroundings, p, scratch);
            if (d < dmin) {
                dmin = d;
                at = p;
            }
        }
        if (dmin < -kRestBand) {
            // Sunk in: straight out along the gradient. Where the gradient vanishes there is
            // no way out to choose, and the piece stays where it got to.
            const Vec3 g = gradient(surroundings, at, scratch);
            const double len = g.length();
            // The negated comparison also stops on a NaN length, which would otherwise spoil the
            // translation.
            if (!(len > 0) || !std::isfinite(len)) break;
            // Dividing by len makes the shift exactly -dmin long: a point 200 nm deep moves the
            // body 200 nm.
            body.translation += g * (-dmin / len);
            continue;
        }
        if (dmin <= kRestBand) break;  // resting
        // Free: toward the nearest surface, unless nothing is near or the direction is unusable.
        if (!(dmin <= kFallReach)) break;
        const Vec3 n = gradient(surroundings, at, scratch).normalized();
        // A usable unit direction gives nn close to 1, while a zero or NaN vector fails the test.
        const double nn = n.dot(n);
        if (!(nn > 0.5)) break;
        body.translation += n * (-dmin);
        total += dmin;
    }
    return total;
}

bool push(const Scene& surroundings, Body& body, Vec3 contact, Vec3 motion, Vec3 n) {
    // Only the part of the motion along the floor counts; the rest is dropped here.
    const Vec3 mt = motion - n * motion.dot(n);
    const double len = mt.length();
    if (!(len >= kMinMotion)) return false;
    const Vec3 dir = mt / len;

    const auto hull = hull_points(body);
    // Because n points into the floor, the largest p·n is the lowest point. This must be known
    // before the bottom points can be searched for the leading one.
    double deepest = -kInf;
    for (const Vec3& p : hull) deepest = std::max(deepest, p.dot(n));
    double lead = -kInf;
    for (const Vec3& p : hull)
        if (deepest - p.dot(n) < kBottomBand) lead = std::max(lead, p.dot(dir));
    int edge_count = 0;
    Vec3 pivot;
    for (const Vec3& p : hull) {
        if (!(deepest - p.dot(n) < kBottomBand) || !(lead - p.dot(dir) < kBottomBand)) continue;
        if (edge_count == 0) pivot = p;
        ++edge_count;
    }

    // How far above the body's lowest point the needle touches, measured along n.
    const double lever = deepest - contact.dot(n);
    const Vec3 centre = place(body, body.region.centre);
    // With a lever of 4 µm, half is 2 µm: a leading edge 1.5 µm ahead of the centre takes this
    // branch, one 3 µm ahead slides. At least two points must share the edge, so a single leading
    // corner slides too.
    if (0.5 * lever > lead - dir.dot(centre) && edge_count > 1) {
        const Vec3 axis = n.cross(dir).normalized();
        // Arc length over radius: 1 µm of motion at a 4 µm lever gives 0.25 rad. The lever floor
        // keeps the division bounded, and the cap limits one push to a quarter turn.
        const double angle = std::min(len / std::max(lever, kMinLever), std::numbers::pi / 2);
        body.rotation = turn_frame(body.rotation, axis, angle);
        // Turning the translation about the pivot together with the rows keeps the pivot point
        // fixed.
        body.translation = pivot + turn(body.translation - pivot, axis, angle);
        settle(surroundings, body);
        return true;
    }
    body.translation += mt;
    settle(surroundings, body);
    return false;
}

Vec3 turn(Vec3 v, Vec3 axis, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Rodrigues' formula; the axis must have unit length, or the result is scaled as well as
    // turned.
    return v * c + axis.cross(v) * s + axis * (axis.dot(v) * (1 - c));
}

std::array<Vec3, 3> turn_frame(const std::array<Vec3, 3>& rows, Vec3 axis, double angle) {
    return {turn(rows[0], axis, angle), turn(rows[1], axis, angle), turn(rows[2], axis, angle)};
}

std::vector<double> probe_clearance(std::span<const Vec3> offsets, Vec3 position, const SpecimenPose& pose,
                                    const Scene& scene) {
    std::vector<double> out;
    out.reserve(offsets.size());
    for (std::size_t j = 0; j < offsets.size(); ++j) {
        const double d = scene.eval_with_needle(pose.to_specimen(position + offsets[j])).distance;
        // Results keep the order of the offsets, so the tip must come first to have its radius
        // taken off.
        out.push_back(j == 0 ? d - Needle::kTipRadius : d);
    }
    return out;
}

std::vector<double> probe_penetration(std::span<const Vec3> offsets, Vec3 position, const SpecimenPose& pose,
                                      const Scene& scene) {
    std::vector<double> out = probe_clearance(offsets, position, pose, scene);
    // A probe 300 nm clear becomes 0, one 200 nm deep stays at -200 nm.
    for (double& d : out) d = std::min(d, 0.0);
    return out;
}

Body carried_pose(const Body& body, const CarriedPiece& piece, Vec3 position, double needle_rotation,
                  const SpecimenPose& pose) {
    // The piece is stored with the needle's rotation taken out, so turning by the current rotation
    // about this axis restores its chamber orientation.
    const Vec3 k = manipulator::needle_axis;
    Body out = body;
    for (std::size_t i = 0; i < 3; ++i)
        out.rotation[i] = pose.direction_to_specimen(turn(piece.frame[i], k, needle_rotation));
    // The offset is added to the tip before the change of frame, since this is a point; the rows
    // above are directions and take no translation.
    out.translation = pose.to_specimen(position + turn(piece.offset, k, needle_rotation));
    return out;
}

}  // namespace quorin::mechanics
