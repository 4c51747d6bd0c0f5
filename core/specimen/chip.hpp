// The silicon test chip: a rough silicon surface with a gold cross, oxide lines, hashed
// surface features and gold particles. Coordinates are chip-centred (m).
#pragma once

#include <algorithm>

#include "core/materials.hpp"

namespace quorin {

// The chip surface at one (x, y): height h (m, relative to z = 0) and its material.
struct Surface {
    double h = 0;
    Material m = Material::Silicon;
};

namespace chip {

inline constexpr double kHalf = 1.5e-3;         // half side of the square chip
inline constexpr double kPlateTop = -4e-4;      // the chip stands on the holder plate
inline constexpr double kSkin = 5e-9;           // surface materials reach this far below
inline constexpr double kFeatureCell = 2.5e-5;  // one hashed feature per cell
inline constexpr double kParticleCell = 3e-6;   // gold particle lattice
inline constexpr double kLinePitch = 2.5e-4;    // oxide line spacing

// Raises the surface to height h of material m when h is above both the surface and z = 0.
inline void raise(Surface& s, double h, Material m) {
    if (h > std::max(s.h, 0.0)) s = Surface{h, m};
}

// Adds the hashed feature of the 2.5e-5 m lattice cell holding (x, y).
void lattice_feature(double x, double y, Surface& s);
// Adds the gold particle of the 3e-6 m lattice cell holding (x, y), if it has one.
void particle(double x, double y, Surface& s);
// The surface height and material at (x, y).
Surface surface(double x, double y);
// The chip's material and signed distance at (x, y, z).
Sdf eval(double x, double y, double z);

}  // namespace chip
}  // namespace quorin
