/*
 * Works out the test chip's height, material and signed distance at a point from formulas and
 * hashes of lattice cells. Over the chip, eval asks surface for the top, which layers roughness,
 * gold cross, oxide lines, hashed feature and particle in that order on one Surface. The Scratch
 * passed down keeps the last cells used, so a cell's record must depend on nothing but its
 * indices.
 */
#include "core/specimen/chip.hpp"

#include <cmath>

#include "core/specimen/noise.hpp"
#include "core/specimen/specimen.hpp"

namespace quorin::chip {

using noise::edge;
using noise::hash;
using noise::unit;


// Only the cell holding (x, y) is looked up, so a feature must fit inside its cell: the centre
// shifts by up to 4e-6 and the trench reaches 7.3e-6, together 11.3e-6 of the 12.5e-6 half cell.
void lattice_feature(double x, double y, Surface& s, Scratch& scratch) {
    std::int64_t i = noise::lattice_cell(x, kFeatureCell), j = noise::lattice_cell(y, kFeatureCell);
    Scratch::FeatureCell& f = scratch.feature;
    if (!(f.valid && f.i == i && f.j == j)) {
        f.valid = true;
        f.i = i;
        f.j = j;
        f.h = hash(noise::low32(i), noise::low32(j), 0x5eed);
        auto fi = static_cast<double>(i), fj = static_cast<double>(j);
        f.cx = (fi + 0.5) * kFeatureCell + (unit(f.h, 1) - 0.5) * 8e-6;
        f.cy = (fj + 0.5) * kFeatureCell + (unit(f.h, 2) - 0.5) * 8e-6;
        // Keep the gold cross clear.
        f.by_cross = (std::abs(f.cx) < 7.2e-5 && std::abs(f.cy) < 1.6e-5) ||
                     (std::abs(f.cy) < 7.2e-5 && std::abs(f.cx) < 1.6e-5);
    }
    if (f.by_cross) return;
    const std::uint32_t h = f.h;
    const double cx = f.cx, cy = f.cy;
    double dx = x - cx, dy = y - cy;
    double d = noise::planar_length(dx, dy);
    double size = unit(h, 3);
    // Remainders 6 and 7 leave the cell without a feature.
    switch (h % 8) {
    case 0:
    case 1: {  // silicon bump
        double r = (2 + 3 * size) * 1e-6;
        double top = (1 + 2 * unit(h, 4)) * 1e-6;
        raise(s, top * edge(r - d, 3e-7), Material::Silicon);
        break;
    }
    case 2: {  // silicon pyramid
        double a = (3 + 3 * size) * 1e-6;
        raise(s, 0.7 * std::max(a - std::max(std::abs(dx), std::abs(dy)), 0.0), Material::Silicon);
        break;
    }
    case 3: {  // oxide dome
        double r = (3 + 3 * size) * 1e-6;
        // The sphere's centre lies 0.3 r below z = 0: r = 4e-6 gives a dome 2.8e-6 high. Beyond
        // its foot the height is negative and raise ignores it.
        raise(s, std::sqrt(std::max(r * r - d * d, 0.0)) - 0.3 * r, Material::Oxide);
        break;
    }
    case 4: {  // trench
        double along = dx, across = dy;
        if (h & 0x100U) std::swap(along, across);
        double inside = std::min(7e-6 - std::abs(along), 1.5e-6 - std::abs(across));
        if (inside > -3e-7) {
            double depth = -2e-6 * edge(inside, 3e-7);
            // raise takes no height below z = 0, so the trench lowers h directly and keeps the
            // material already there.
            if (depth < 0) s.h = std::min(s.h, depth);
        }
        break;
    }
    case 5: {  // gold ring
        double r = (3 + 3 * size) * 1e-6;
        raise(s, 8e-7 * edge(5e-7 - std::abs(d - r), 2e-7), Material::Gold);
        break;
    }
    default: break;
    }
}

void particle(double x, double y, Surface& s, Scratch& scratch) {
    std::int64_t i = noise::lattice_cell(x, kParticleCell), j = noise::lattice_cell(y, kParticleCell);
    Scratch::ParticleCell& c = scratch.particle;
    if (!(c.valid && c.i == i && c.j == j)) {
        c.valid = true;
        c.i = i;
        c.j = j;
        c.h = hash(noise::low32(i), noise::low32(j), 0xa11);
        c.has = !(unit(c.h, 0) > 0.12);
        if (c.has) {
            auto fi = static_cast<double>(i), fj = static_cast<double>(j);
            // The centre stays a quarter cell (7.5e-7) from the cell's borders and r is at most
            // 3e-7, so no neighbouring cell needs checking.
            c.cx = (fi + 0.25 + 0.5 * unit(c.h, 1)) * kParticleCell;
            c.cy = (fj + 0.25 + 0.5 * unit(c.h, 2)) * kParticleCell;
            c.r = (0.05 + 0.25 * unit(c.h, 3)) * 1e-6;
        }
    }
    if (!c.has) return;
    const double cx = c.cx, cy = c.cy, r = c.r;
    double ex = x - cx, ey = y - cy;
    double d2 = ex * ex + ey * ey;
    if (d2 < r * r) {
        double top = std::max(s.h, 0.0) + std::sqrt(r * r - d2);
        if (top > s.h) s = Surface{top, Material::Gold};
    }
}

Surface surface(double x, double y, Scratch& scratch) {
    Surface s{6e-9 * noise::value_noise(x / 3e-7, y / 3e-7, 1, scratch.coarse) +
                  2e-9 * noise::value_noise(x / 8e-8, y / 8e-8, 2, scratch.fine),
              Material::Silicon};
    double ax = std::abs(x), ay = std::abs(y);
    if ((ax < 6e-5 && ay < 3e-6) || (ay < 6e-5 && ax < 3e-6)) raise(s, 5e-7, Material::Gold);
    // Lines also run along both axes, so they start only beyond the cross, whose arms end at 6e-5.
    if (noise::planar_length(x, y) > 1.2e-4) {
        double gx = x - kLinePitch * noise::nearest_integer(x / kLinePitch);
        double gy = y - kLinePitch * noise::nearest_integer(y / kLinePitch);
        double ridge = std::min(std::abs(gx), std::abs(gy));
        if (ridge < 5e-6) raise(s, 1e-6 * edge(5e-6 - ridge, 6e-7), Material::Oxide);
    }
    lattice_feature(x, y, s, scratch);
    // Last, because the particle rests on the height the earlier layers left.
    particle(x, y, s, scratch);
    return s;
}

Sdf eval(double x, double y, double z, Scratch& scratch) {
    double footprint = std::max(std::abs(x) - kHalf, std::abs(y) - kHalf);
    // The chip stands on the holder plate.
    double body = std::max(footprint, specimen::kPlateTop - z);
    // Beside the chip the top counts as flat at z = 0, which saves the surface look-up.
    if (footprint > 0) return {std::max(body, z), Material::Silicon};
    Surface s = surface(x, y, scratch);
    // Gold 5e-7 high still reaches down to z = -5e-9; below that is silicon. In a trench the skin
    // follows the floor instead.
    Material m = z > std::min(s.h, 0.0) - kSkin ? s.m : Material::Silicon;
    return {std::max(body, z - s.h), m};
}

void lattice_feature(double x, double y, Surface& s) {
    Scratch scratch;
    lattice_feature(x, y, s, scratch);
}

void particle(double x, double y, Surface& s) {
    Scratch scratch;
    particle(x, y, s, scratch);
}

Surface surface(double x, double y) {
    Scratch scratch;
    return surface(x, y, scratch);
}

Sdf eval(double x, double y, double z) {
    Scratch scratch;
    return eval(x, y, z, scratch);
}

}  // namespace quorin::chip
