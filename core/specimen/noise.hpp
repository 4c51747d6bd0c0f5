// Integer hashing, value noise and the shaping helpers of the procedural specimen. Everything
// is a pure function of its arguments, so the specimen needs no storage.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/numeric.hpp"

namespace quorin::noise {

// The lowbias32 integer mixer.
constexpr std::uint32_t mix32(std::uint32_t v) {
    std::uint32_t x = v;
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Hash of a 2-D lattice cell (i, j as 32-bit two's complement) and a salt.
constexpr std::uint32_t hash(std::uint32_t i, std::uint32_t j, std::uint32_t salt) {
    return mix32((i * 0x8da6b343U) ^ (j * 0xd8163841U) ^ (salt * 0xcb1ab31fU));
}

// Hash of a 3-D lattice cell.
constexpr std::uint32_t hash3(std::uint32_t i, std::uint32_t j, std::uint32_t k, std::uint32_t salt) {
    return hash(i, j, salt ^ (k * 0x2c1b3c6dU));
}

// The k-th independent value in [0, 1) drawn from hash h.
constexpr double unit(std::uint32_t h, std::uint32_t k) {
    return static_cast<double>(mix32(h ^ (k * 0x9e3779b9U))) / 4294967296.0;
}

// Lattice cell of coordinate u for cells of size s: floor(u / s) as a saturating signed
// 64-bit integer (NaN gives 0).
inline std::int64_t lattice_cell(double u, double s) { return saturating_cast<std::int64_t>(std::floor(u / s)); }
// The low 32 bits of a lattice cell, which is what enters the hash.
constexpr std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }
// Lattice index of coordinate u for cells of size s, as the hash takes it.
inline std::uint32_t lattice_index(double u, double s) { return low32(lattice_cell(u, s)); }

// Length of the planar vector (x, y): sqrt(x^2 + y^2). Used in place of std::hypot, whose
// guard against overflow costs several times as much; the field's coordinates are far from
// overflowing and the two agree to the last bit or so.
inline double planar_length(double x, double y) { return std::sqrt(x * x + y * y); }
// Bounds of planar_length(x, y) as computed, rounding included, without its square root:
// lower ≤ planar_length(x, y) ≤ upper for finite x and y (NaN when either is NaN).
inline double planar_length_lower(double x, double y) { return std::max(std::abs(x), std::abs(y)) * 0.999999; }
inline double planar_length_upper(double x, double y) { return (std::abs(x) + std::abs(y)) * 1.000001; }

// std::round (halves away from zero) without the library call: exact for every input, NaN and
// infinities included. The fraction a − trunc(a) of a double is exact.
inline double nearest_integer(double v) {
    const double a = std::abs(v);
    if (!(a < 4503599627370496.0)) return v;  // 2^52 and above are integers already; NaN
    double t = static_cast<double>(static_cast<std::int64_t>(a));
    if (a - t >= 0.5) t += 1.0;
    return std::copysign(t, v);
}

// Smooth step from 0 (inside <= 0) to 1 (inside >= width).
inline double edge(double inside, double width) {
    double t = std::clamp(inside / width, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Smooth value noise in (-1, 1) on the unit lattice.
double value_noise(double x, double y, std::uint32_t salt);

// The four corner values of the lattice cell value_noise last blended, kept for the next
// point that falls into the same cell with the same salt.
struct NoiseCorners {
    bool valid = false;
    double fi = 0, fj = 0;  // floor of the cell's coordinates
    std::uint32_t salt = 0;
    double v00 = 0, v10 = 0, v01 = 0, v11 = 0;
};
// The corner values of the lattice cell whose floors are (fi, fj), for `salt`: `corners`
// own when it already holds that cell, else worked out into it.
const NoiseCorners& cell_corners(double fi, double fj, std::uint32_t salt, NoiseCorners& corners);
// value_noise(x, y, salt), exactly, taking the corner values from `corners` when they are the
// same cell's and storing them there otherwise.
double value_noise(double x, double y, std::uint32_t salt, NoiseCorners& corners);

// One coordinate of a value-noise lookup: its lattice floor and smoothed fraction. Points that
// share a coordinate share its Axis.
struct Axis {
    double f = 0;  // floor of the coordinate
    double s = 0;  // smoothed fraction t²(3 − 2t) of t = coordinate − floor
};
inline Axis axis(double u) {
    const double f = std::floor(u);
    const double t = u - f;
    return {f, t * t * (3.0 - 2.0 * t)};
}
// value_noise(x, y, salt, corners) from the Axis of x and of y: the same value, bit for bit.
double value_noise(Axis x, Axis y, std::uint32_t salt, NoiseCorners& corners);
// Bounds of value_noise(u, v, salt) over the rectangle [u0, u1] × [v0, v1] of lattice
// coordinates, rounding included: its largest value, and the largest rates of change along u
// and along v (per lattice unit). A rectangle over more than two lattice cells along either
// axis gets the bounds of the whole lattice. `memo` keeps the corners of the cells touched.
struct NoiseBounds {
    double hi = 1;
    double rate_u = 3, rate_v = 3;
};
NoiseBounds noise_bounds(double u0, double u1, double v0, double v1, std::uint32_t salt,
                         std::array<NoiseCorners, 4>& memo);
// Smooth 3-D value noise in (-1, 1) on the unit lattice.
double value_noise3(double x, double y, double z, std::uint32_t salt);

}  // namespace quorin::noise
