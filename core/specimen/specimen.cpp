#include "core/specimen/specimen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The least and greatest distance from the origin over the interval [a, b].
struct Range {
    double lo, hi;
};
Range abs_range(double a, double b) {
    return {a > 0 ? a : (b < 0 ? -b : 0.0), std::max(std::abs(a), std::abs(b))};
}
// Bounds of planar_length(x − cx, y) over the rectangle [x0, x1] × [y0, y1], with room for
// its rounding, without square roots: the length of a vector is at least its largest
// coordinate and at most the sum of the two.
Range planar_range(double x0, double x1, double y0, double y1, double cx) {
    const Range rx = abs_range(x0 - cx, x1 - cx), ry = abs_range(y0, y1);
    return {std::max(rx.lo, ry.lo) * (1 - 1e-12), (rx.hi + ry.hi) * (1 + 1e-12)};
}

// The bound over `box`, and along `ways` (which lie in the box) when there are some, the
// distance at their origin being at least `origin_floor`.
double bound(const SpecimenConfig& config, const Box& box, const Ways* ways, double origin_floor,
             SpecimenScratch& scratch) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (!box.finite()) return -kInf;
    const double x0 = box.lo.x, x1 = box.hi.x, y0 = box.lo.y, y1 = box.hi.y, z0 = box.lo.z, z1 = box.hi.z;
    const Range r1 = planar_range(x0, x1, y0, y1, kGrid1X), r2 = planar_range(x0, x1, y0, y1, kGrid2X);
    const Range rc = planar_range(x0, x1, y0, y1, kChipX);
    const Range tx = abs_range(x0, x1), ty = abs_range(y0 - kTargetY, y1 - kTargetY);
    // The plate: max(z − top, −pocket₁, −pocket₂, r₁ − radius), each pocket term
    // min(pocket radius − r, z − pocket bottom). Below: bounds of some of its terms from below,
    // and of all of them from above.
    const double plate_lo = std::max({z0 - kPlateTop, r1.lo - kPlateRadius, std::min(kPocketRadius - r1.hi, z0 - kPocketBottom)});
    const double plate_hi = std::max({z1 - kPlateTop, std::min(kPocketRadius - r1.lo, z1 - kPocketBottom),
                                      std::min(kPocketRadius - r2.lo, z1 - kPocketBottom), r1.hi - kPlateRadius});
    // The target: max(|x| − half x, |y − y₀| − half y, z, plate top − z).
    const double target_lo = std::max({tx.lo - kTargetHalfX, ty.lo - kTargetHalfY, z0, kPlateTop - z1});
    const double target_hi = std::max({tx.hi - kTargetHalfX, ty.hi - kTargetHalfY, z1, kPlateTop - z0});
    double lo = std::min(plate_lo, target_lo);
    // A grid's bound in its own coordinates (centred at x = cx).
    // The shifted box holds the shifted points, as computed: the rounding of x − cx keeps
    // their order.
    auto grid_bound = [&](const GridConfig& g, double cx) {
        const Box b{{box.lo.x - cx, box.lo.y, box.lo.z}, {box.hi.x - cx, box.hi.y, box.hi.z}};
        if (!ways) return grid::lower_bound(g, b, scratch.grid);
        Ways w = *ways;
        w.origin.x = w.origin.x - cx;
        // A positive specimen distance at the origin is also the grid's there: no slot is
        // left out where the distance is positive within its circle.
        return grid::lower_bound(g, b, w, origin_floor, scratch.grid);
    };
    // A slot is left out where its circle is no nearer than the best so far, which is never
    // above the plate's and the target's least: a slot whose circle is that far everywhere in
    // the box adds nothing; any other adds its own bound (the chip has none).
    const double least_hi = std::min(plate_hi, target_hi);
    const double best_hi = least_hi + 1e-12 * std::abs(least_hi) + 1e-15;
    if (!(rc.lo - kSlotBound >= best_hi)) return -kInf;
    if (!(r1.lo - kSlotBound >= best_hi)) {
        lo = std::min(lo, grid_bound(config.grid1, kGrid1X));
    }
    if (!(r2.lo - kSlotBound >= best_hi)) {
        lo = std::min(lo, grid_bound(config.grid2, kGrid2X));
    }
    // Room for the rounding of the field's own arithmetic, far below its smallest features.
    return lo - 1e-15 - 1e-9 * std::abs(lo);
}

}  // namespace

double lower_bound(const SpecimenConfig& config, const Box& box, SpecimenScratch& scratch) {
    return bound(config, box, nullptr, -std::numeric_limits<double>::infinity(), scratch);
}

double lower_bound(const SpecimenConfig& config, const Box& box, const Ways& ways, double origin_floor,
                   SpecimenScratch& scratch) {
    if (ways.directions.empty()) return -std::numeric_limits<double>::infinity();
    return bound(config, box, &ways, origin_floor, scratch);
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
