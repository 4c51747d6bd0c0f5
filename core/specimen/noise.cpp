#include "core/specimen/noise.hpp"

namespace quorin::noise {

namespace {

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Corner value in (-1, 1) of a lattice point.
double corner(std::uint32_t h) { return 2.0 * unit(h, 0) - 1.0; }

// Bilinear blend of four corner values with smoothed weights.
double blend(double v00, double v10, double v01, double v11, double sx, double sy) {
    double top = v00 + (v10 - v00) * sx;
    double bottom = v01 + (v11 - v01) * sx;
    return top + (bottom - top) * sy;
}

// The integer part of a lattice coordinate, as the hash sees it.
std::uint32_t low_bits(double f) { return low32(saturating_cast<std::int64_t>(f)); }

}  // namespace

double value_noise(double x, double y, std::uint32_t salt) {
    double fi = std::floor(x), fj = std::floor(y);
    double sx = smooth(x - fi), sy = smooth(y - fj);
    std::uint32_t i = low_bits(fi), j = low_bits(fj);
    return blend(corner(hash(i, j, salt)), corner(hash(i + 1, j, salt)), corner(hash(i, j + 1, salt)),
                 corner(hash(i + 1, j + 1, salt)), sx, sy);
}

double value_noise(double x, double y, std::uint32_t salt, NoiseCorners& c) {
    return value_noise(axis(x), axis(y), salt, c);
}

double value_noise(Axis ax, Axis ay, std::uint32_t salt, NoiseCorners& c) {
    const double fi = ax.f, fj = ay.f;
    const double sx = ax.s, sy = ay.s;
    // Equal floors have equal hash indices (−0 and +0 both give 0).
    if (!(c.valid && c.fi == fi && c.fj == fj && c.salt == salt)) {
        std::uint32_t i = low_bits(fi), j = low_bits(fj);
        c.valid = true;
        c.fi = fi;
        c.fj = fj;
        c.salt = salt;
        c.v00 = corner(hash(i, j, salt));
        c.v10 = corner(hash(i + 1, j, salt));
        c.v01 = corner(hash(i, j + 1, salt));
        c.v11 = corner(hash(i + 1, j + 1, salt));
    }
    return blend(c.v00, c.v10, c.v01, c.v11, sx, sy);
}

double value_noise3(double x, double y, double z, std::uint32_t salt) {
    double fi = std::floor(x), fj = std::floor(y), fk = std::floor(z);
    double sx = smooth(x - fi), sy = smooth(y - fj), sz = smooth(z - fk);
    std::uint32_t i = low_bits(fi), j = low_bits(fj), k = low_bits(fk);
    auto plane = [&](std::uint32_t kk) {
        return blend(corner(hash3(i, j, kk, salt)), corner(hash3(i + 1, j, kk, salt)),
                     corner(hash3(i, j + 1, kk, salt)), corner(hash3(i + 1, j + 1, kk, salt)), sx, sy);
    };
    double a = plane(k), b = plane(k + 1);
    return a + (b - a) * sz;
}

}  // namespace quorin::noise
