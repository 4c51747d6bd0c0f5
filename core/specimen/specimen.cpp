#include "core/specimen/specimen.hpp"

#include <algorithm>
#include <cmath>

#include "core/specimen/chip.hpp"
#include "core/specimen/noise.hpp"

namespace quorin::specimen {

namespace {

// The specimen at p, chip and grids evaluated by `chip_at` and `grid_at`.
template <class Chip, class Grid>
Sdf eval_with(const SpecimenConfig& config, Vec3 p, const Chip& chip_at, const Grid& grid_at) {
    const double x = p.x, y = p.y, z = p.z;
    // The distance to the centre of grid 1's slot (on the origin) is needed at every point; the
    // other two slots' are worked out only where a cheap bound cannot settle what they decide.
    const double r_grid1 = noise::planar_length(x - kGrid1X, y);

    const double pocket1 = std::max(r_grid1 - kPocketRadius, kPocketBottom - z);
    // max(z − top, −pocket₁, −pocket₂, r − radius) term by term: −pocket₂ cannot replace a
    // larger value when even its upper bound (from a lower bound of r₂) lies below it.
    double plate = z - kPlateTop;
    if (plate < -pocket1) plate = -pocket1;
    if (!(-(noise::planar_length_lower(x - kGrid2X, y) - kPocketRadius) < plate)) {
        const double pocket2 = std::max(noise::planar_length(x - kGrid2X, y) - kPocketRadius, kPocketBottom - z);
        if (plate < -pocket2) plate = -pocket2;
    }
    // Grid 1's slot sits on the origin: its distance is the plate's radius term too.
    static_assert(kGrid1X == 0);
    const double rim = r_grid1 - kPlateRadius;
    if (plate < rim) plate = rim;
    Sdf best{plate, Material::Aluminium};

    double target = std::max({std::abs(x) - kTargetHalfX, std::abs(y - kTargetY) - kTargetHalfY, z, kPlateTop - z});
    if (target < best.distance) best = {target, Material::PlatinumSputter};

    // A slot is evaluated where its circle is nearer than the best so far; a lower bound of the
    // distance to its centre that already fails the test spares the exact one.
    if (noise::planar_length_lower(x - kChipX, y) - kSlotBound < best.distance &&
        noise::planar_length(x - kChipX, y) - kSlotBound < best.distance) {
        Sdf c = chip_at(x - kChipX, y, z);
        if (c.distance < best.distance) best = c;
    }
    if (r_grid1 - kSlotBound < best.distance) {
        Sdf c = grid_at(config.grid1, x - kGrid1X, y, z);
        if (c.distance < best.distance) best = c;
    }
    if (noise::planar_length_lower(x - kGrid2X, y) - kSlotBound < best.distance &&
        noise::planar_length(x - kGrid2X, y) - kSlotBound < best.distance) {
        Sdf c = grid_at(config.grid2, x - kGrid2X, y, z);
        if (c.distance < best.distance) best = c;
    }
    return best;
}

}  // namespace

Sdf eval(const SpecimenConfig& config, Vec3 p, SpecimenScratch& scratch) {
    return eval_with(
        config, p, [&scratch](double x, double y, double z) { return chip::eval(x, y, z, scratch.chip); },
        [&scratch](const GridConfig& g, double x, double y, double z) { return grid::eval(g, x, y, z, scratch.grid); });
}

Sdf eval(const SpecimenConfig& config, Vec3 p) {
    return eval_with(
        config, p, [](double x, double y, double z) { return chip::eval(x, y, z); },
        [](const GridConfig& g, double x, double y, double z) { return grid::eval(g, x, y, z); });
}

namespace {

GridLayout grid_layout(const GridConfig& config, double centre_x) {
    GridLayout g;
    g.centre = {centre_x, 0};
    g.radius = grid::kRadius;
    g.clip_inner = grid::kClipInner;
    g.clip_outer = grid::kClipOuter;
    g.clip_top = grid::kClipTop;
    g.bar_pitch = grid::bar_pitch(config.mesh);
    g.bar_width = grid::bar_width(config.mesh);
    g.config = config;
    if (config.load == Load::Tissue) {
        const Vec3& c = grid::kTissueCentre;
        const Vec3& r = grid::kTissueRadii;
        g.tissue = std::array<std::array<double, 3>, 2>{{{c.x, c.y, c.z}, {r.x, r.y, r.z}}};
    }
    return g;
}

}  // namespace

HolderLayout layout(const SpecimenConfig& config) {
    HolderLayout l;
    l.plate_radius = kPlateRadius;
    l.plate_top = kPlateTop;
    l.pocket_bottom = kPocketBottom;
    l.chip_centre = {kChipX, 0};
    l.chip_half = chip::kHalf;
    l.pt_target_centre = {0, kTargetY};
    l.pt_target_half = {kTargetHalfX, kTargetHalfY};
    l.grids = {grid_layout(config.grid1, kGrid1X), grid_layout(config.grid2, kGrid2X)};
    return l;
}

}  // namespace quorin::specimen
