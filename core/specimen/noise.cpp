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

const NoiseCorners& cell_corners(double fi, double fj, std::uint32_t salt, NoiseCorners& c) {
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
    return c;
}

double value_noise(Axis ax, Axis ay, std::uint32_t salt, NoiseCorners& corners) {
    const NoiseCorners& c = cell_corners(ax.f, ay.f, salt, corners);
    return blend(c.v00, c.v10, c.v01, c.v11, ax.s, ay.s);
}

NoiseBounds noise_bounds(double u0, double u1, double v0, double v1, std::uint32_t salt,
                         std::array<NoiseCorners, 4>& memo) {
    const double fi0 = std::floor(u0), fi1 = std::floor(u1), fj0 = std::floor(v0), fj1 = std::floor(v1);
    if (!(fi1 - fi0 <= 1 && fj1 - fj0 <= 1)) return {};
    NoiseBounds b{-1, 0, 0};
    for (double fi = fi0; fi <= fi1; fi += 1)
        for (double fj = fj0; fj <= fj1; fj += 1) {
            // The blend is bilinear in the smoothed fractions, which grow with the fractions:
            // over a rectangle of fractions it is largest at one of its corners. Its rate
            // along u is the rate of the smoothed fraction (at most 1.5) times a blend of the
            // two corner differences along u, and likewise along v.
            const std::size_t slot = (static_cast<std::size_t>(fi - fi0) << 1) | static_cast<std::size_t>(fj - fj0);
            const NoiseCorners& c = cell_corners(fi, fj, salt, memo[slot]);
            const double sx0 = smooth(std::max(u0 - fi, 0.0)), sx1 = smooth(std::min(u1 - fi, 1.0));
            const double sy0 = smooth(std::max(v0 - fj, 0.0)), sy1 = smooth(std::min(v1 - fj, 1.0));
            b.hi = std::max({b.hi, blend(c.v00, c.v10, c.v01, c.v11, sx0, sy0), blend(c.v00, c.v10, c.v01, c.v11, sx1, sy0),
                             blend(c.v00, c.v10, c.v01, c.v11, sx0, sy1), blend(c.v00, c.v10, c.v01, c.v11, sx1, sy1)});
            b.rate_u = std::max({b.rate_u, 1.5 * std::abs(c.v10 - c.v00), 1.5 * std::abs(c.v11 - c.v01)});
            b.rate_v = std::max({b.rate_v, 1.5 * std::abs(c.v01 - c.v00), 1.5 * std::abs(c.v11 - c.v10)});
        }
    // The blend's own rounding: a few units in the last place of values below 1.
    b.hi = std::min(b.hi + 1e-12, 1.0);
    b.rate_u += 1e-12;
    b.rate_v += 1e-12;
    return b;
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
