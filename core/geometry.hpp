// Points, directions and the shared geometric vocabulary of the sample model.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "core/beam.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"

namespace quorin {

// A point (metres) or a direction.
struct Vec3 {
    double x = 0, y = 0, z = 0;

    constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
    constexpr Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr Vec3& operator*=(double s) { x *= s; y *= s; z *= s; return *this; }
    constexpr bool operator==(const Vec3&) const = default;

    constexpr double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vec3 cross(const Vec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    double length() const { return std::sqrt(dot(*this)); }
    // Unit vector in the same direction (NaN components for the zero vector).
    Vec3 normalized() const { return *this / length(); }
};

constexpr Vec3 operator*(double s, const Vec3& v) { return v * s; }

// same_bits (core/numeric.hpp) of each coordinate.
inline bool same_bits(const Vec3& a, const Vec3& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// An axis-aligned box of points: lo ≤ p ≤ hi in every coordinate. A NaN coordinate of any
// point it is made from makes the box's bounds NaN (and so not `finite`).
struct Box {
    Vec3 lo, hi;

    // The smallest box holding a and b.
    static Box around(Vec3 a, Vec3 b) {
        return {{lesser(a.x, b.x), lesser(a.y, b.y), lesser(a.z, b.z)},
                {greater(a.x, b.x), greater(a.y, b.y), greater(a.z, b.z)}};
    }
    // The smallest box holding this one and p.
    Box with(Vec3 p) const {
        return {{lesser(lo.x, p.x), lesser(lo.y, p.y), lesser(lo.z, p.z)},
                {greater(hi.x, p.x), greater(hi.y, p.y), greater(hi.z, p.z)}};
    }
    // Every bound a finite number (NaN and infinities fail).
    bool finite() const {
        return std::isfinite(lo.x) && std::isfinite(lo.y) && std::isfinite(lo.z) && std::isfinite(hi.x) &&
               std::isfinite(hi.y) && std::isfinite(hi.z);
    }

private:
    // min and max that keep a NaN of either operand.
    static double lesser(double a, double b) { return a != a || b != b ? a + b : (a < b ? a : b); }
    static double greater(double a, double b) { return a != a || b != b ? a + b : (a < b ? b : a); }
};

// Straight ways from one origin: the points origin + d·s of each direction d, for s from
// `from` to `to`.
struct Ways {
    Vec3 origin;
    std::span<const Vec3> directions;
    double from = 0, to = 0;

    // The box around the ways' ends: every point origin + d·s of them, as computed, lies in it
    // (each coordinate of the sum grows or falls with s).
    Box box() const {
        Box b = Box::around(origin + directions[0] * from, origin + directions[0] * to);
        for (std::size_t k = 1; k < directions.size(); ++k)
            b = b.with(origin + directions[k] * from).with(origin + directions[k] * to);
        return b;
    }
};

// The pose of the specimen frame in the chamber: stage position (m), stage tilt about x,
// stage rotation about z and the holder's pretilt about x (rad).
struct SpecimenPose {
    double x = 0, y = 0, z = 0;
    double tilt = 0, rotation = 0, pretilt = 0;

    // A chamber point in specimen coordinates: tilt, subtract the stage position, rotate,
    // pretilt.
    Vec3 to_specimen(const Vec3& chamber_point) const;
    // A chamber direction in specimen coordinates (the same turns, no translation).
    Vec3 direction_to_specimen(const Vec3& chamber_dir) const;
    // The inverses: a specimen point or direction in chamber coordinates (the turns undone in
    // reverse order, pretilt first).
    Vec3 to_chamber(const Vec3& specimen_point) const;
    Vec3 direction_to_chamber(const Vec3& specimen_dir) const;

    bool operator==(const SpecimenPose&) const = default;
};

// One beam in the chamber frame, eucentric point at the origin: unit direction of travel,
// unit image axes, the lens point (-working_distance * dir) and the working distance (m).
struct BeamFrame {
    Vec3 dir{0, 0, -1};
    Vec3 right{1, 0, 0};
    Vec3 up{0, 1, 0};
    Vec3 lens{0, 0, 0};
    double working_distance = 0;

    // The column of `beam`: the electron column vertical, dir (0, 0, -1); the ion column at
    // `column_angle` (rad) from the vertical in the y-z plane, dir (0, sin, -cos). The image
    // axes (1, 0, 0) and (0, cos, sin) are turned by `scan_rotation` within the image plane.
    static BeamFrame of(Beam beam, double column_angle, double scan_rotation, double working_distance);
};

// A beam frame expressed in specimen coordinates for one point of its image plane.
struct ImageToSample {
    Vec3 origin;  // specimen-frame position of the image-plane point
    Vec3 right, up, dir;
    double working_distance = 0;

    // The image-plane point offset by (a, b) metres along the image's right and up axes,
    // with the frame's axes, all carried into the specimen frame of `pose`.
    static ImageToSample with_offset(const BeamFrame& frame, const SpecimenPose& pose, double a, double b);
};

// The image frame of a beam in the specimen frame of `pose`: `BeamFrame::of` with the image
// centre shifted by `image_offset` (m along the image axes). Images, pattern placement, the
// scanned fields and the beam's sample distance all take their frame from here.
ImageToSample beam_frame(Beam beam, double column_angle, double scan_rotation, double working_distance,
                         const std::array<double, 2>& image_offset, const SpecimenPose& pose);

}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::Vec3> {
    static constexpr auto list =
        std::make_tuple(field("x", &Vec3::x), field("y", &Vec3::y), field("z", &Vec3::z));
};
template <>
struct quorin::json::Fields<quorin::SpecimenPose> {
    static constexpr auto list = std::make_tuple(
        field("x", &SpecimenPose::x), field("y", &SpecimenPose::y), field("z", &SpecimenPose::z),
        field("tilt", &SpecimenPose::tilt), field("rotation", &SpecimenPose::rotation),
        field("pretilt", &SpecimenPose::pretilt));
};
