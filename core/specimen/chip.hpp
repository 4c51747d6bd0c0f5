// The silicon test chip: a rough silicon surface with a gold cross, oxide lines, hashed
// surface features and gold particles. Coordinates are chip-centred (m).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/materials.hpp"
#include "core/specimen/noise.hpp"

namespace quorin {

// The chip surface at one (x, y): height h (m, relative to z = 0) and its material.
struct Surface {
    double h = 0;
    Material m = Material::Silicon;
};

namespace chip {

inline constexpr double kHalf = 1.5e-3;         // half side of the square chip
inline constexpr double kSkin = 5e-9;           // surface materials reach this far below
inline constexpr double kFeatureCell = 2.5e-5;  // one hashed feature per cell
inline constexpr double kParticleCell = 3e-6;   // gold particle lattice
inline constexpr double kLinePitch = 2.5e-4;    // oxide line spacing

// Raises the surface to height h of material m when h is above both the surface and z = 0.
inline void raise(Surface& s, double h, Material m) {
    if (h > std::max(s.h, 0.0)) s = Surface{h, m};
}

// The lattice cells and noise corners the chip looked up last: nearby points (the steps of one
// ray, the samples around one hit) mostly fall into the same cells. Each record holds exactly
// what its cell's hash gives, so reusing it changes no result. Owned by one thread; a fresh
// Scratch knows nothing yet.
struct Scratch {
    struct FeatureCell {
        bool valid = false;
        std::int64_t i = 0, j = 0;
        std::uint32_t h = 0;
        double cx = 0, cy = 0;
        bool by_cross = false;  // kept clear of the gold cross: no feature
    };
    struct ParticleCell {
        bool valid = false;
        std::int64_t i = 0, j = 0;
        std::uint32_t h = 0;
        bool has = false;
        double cx = 0, cy = 0, r = 0;
    };
    FeatureCell feature;
    ParticleCell particle;
    noise::NoiseCorners coarse, fine;  // the two octaves of the roughness
};

// Each function comes twice: with a Scratch of the caller's, which it reuses and updates, and
// without, which works alone. Both give the same result.

// Adds the hashed feature of the 2.5e-5 m lattice cell holding (x, y).
void lattice_feature(double x, double y, Surface& s, Scratch& scratch);
void lattice_feature(double x, double y, Surface& s);
// Adds the gold particle of the 3e-6 m lattice cell holding (x, y), if it has one.
void particle(double x, double y, Surface& s, Scratch& scratch);
void particle(double x, double y, Surface& s);
// The surface height and material at (x, y).
Surface surface(double x, double y, Scratch& scratch);
Surface surface(double x, double y);
// The chip's material and signed distance at (x, y, z).
Sdf eval(double x, double y, double z, Scratch& scratch);
Sdf eval(double x, double y, double z);

}  // namespace chip
}  // namespace quorin
