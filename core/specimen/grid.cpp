#include "core/specimen/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/specimen/noise.hpp"

namespace quorin::grid {

using noise::unit;

namespace {

// Upper bound of the tissue block's noise bumps (the sum of their amplitudes, rounded up).
constexpr double kTissueBumpBound = 1.5e-5;

double smooth_max(double a, double b, double k) {
    double h = std::clamp(0.5 + 0.5 * (a - b) / k, 0.0, 1.0);
    return b + (a - b) * h + k * h * (1 - h);
}

double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// Offset of x from the nearest multiple of pitch (halves away from zero); a zero multiple
// stays exact also for an infinite pitch.
double from_nearest(double x, double pitch) {
    double n = noise::nearest_integer(x / pitch);
    return n == 0 ? x : x - pitch * n;
}

// Cells stand only in lattice cells whose centre keeps clear of the bars.
bool cell_clear_of_bars(std::uint32_t mesh, const Cell& cell) {
    return cell.found && bar_distance(mesh, cell.c.x, cell.c.y) > 5e-6;
}

}  // namespace

double bar_pitch(std::uint32_t mesh) { return 0.0254 / mesh; }

double bar_half_width(std::uint32_t mesh) {
    if (mesh <= 100) return 2.5e-5;
    if (mesh <= 200) return 1.85e-5;
    if (mesh <= 300) return 1.55e-5;
    return 1.3e-5;
}

double bar_width(std::uint32_t mesh) {
    if (mesh <= 100) return 5e-5;
    if (mesh <= 200) return 3.7e-5;
    if (mesh <= 300) return 3.1e-5;
    return 2.6e-5;
}

double bar_distance(std::uint32_t mesh, double x, double y) {
    double p = bar_pitch(mesh), hw = bar_half_width(mesh);
    return std::min({std::abs(from_nearest(x, p)) - hw, std::abs(from_nearest(y, p)) - hw,
                     kRimInner - noise::planar_length(x, y)});
}

namespace {

// The cell of lattice cell (i, j).
Cell cell_of(std::int64_t i, std::int64_t j) {
    std::uint32_t h = noise::hash(noise::low32(i), noise::low32(j), 0xce11);
    if (unit(h, 0) > 0.35) return {};
    double rx = (2.2 + 0.8 * unit(h, 3)) * 1e-6;
    double ry = rx * (0.8 + 0.2 * unit(h, 4));
    Cell c;
    c.found = true;
    c.c = {(static_cast<double>(i) + 0.5) * kCellPitch + (unit(h, 1) - 0.5) * 6e-6,
           (static_cast<double>(j) + 0.5) * kCellPitch + (unit(h, 2) - 0.5) * 6e-6, 2e-6};
    c.r = {rx, ry, 2e-6};
    c.h = h;
    return c;
}

}  // namespace

Cell cell_at(double x, double y) {
    return cell_of(noise::lattice_cell(x, kCellPitch), noise::lattice_cell(y, kCellPitch));
}

namespace {

// The height of the ice at (x, y) from the pieces ice_top works out: the noise value there,
// the bars' raise 4e-6·exp(−max(bar, 0)/8e-6) and the cell at (x, y) (`clear`: it stands clear
// of the bars).
double ice_top_from(double x, double y, double noise, double raise, const Cell& cell, bool clear) {
    double top = 1.7e-7 + 8e-8 * noise + raise;
    if (clear) {
        double ux = (x - cell.c.x) / cell.r.x, uy = (y - cell.c.y) / cell.r.y;
        double u = ux * ux + uy * uy;
        if (u < 1.6) {
            double cell_top = cell.c.z + cell.r.z * std::sqrt(std::max(1 - u, 0.0)) + 3e-7;
            top = smooth_max(top, cell_top - 6e-7 * std::max(u - 1, 0.0), 5e-7);
        }
    }
    return top;
}

// The bars' raise of the ice at bar distance `bar`.
double bar_raise(double bar) { return 4e-6 * std::exp(-std::max(bar, 0.0) / 8e-6); }

// The ice surface with the cell at (x, y) already looked up.
double ice_top_at(double x, double y, double bar, const Cell& cell, bool clear) {
    return ice_top_from(x, y, noise::value_noise(x / 2e-5, y / 2e-5, 31), bar_raise(bar), cell, clear);
}

// The material inside the ice with the cell at (x, y) already looked up.
Material cell_material_at(double x, double y, double z, const Cell& cell, bool clear) {
    if (!clear) return Material::Ice;
    Vec3 d = Vec3{x, y, z} - cell.c;
    double ex = d.x / cell.r.x, ey = d.y / cell.r.y, ez = d.z / cell.r.z;
    if (ex * ex + ey * ey + ez * ez > 1) return Material::Ice;
    double rx = cell.r.x, ry = cell.r.y;
    std::uint32_t h = cell.h;
    Vec3 nucleus{0.4 * rx * (unit(h, 1) - 0.5), 0.4 * ry * (unit(h, 2) - 0.5), 1e-7};
    if ((d - nucleus).length() < 9e-7) return Material::Nucleus;
    for (std::uint32_t k = 0; k < 2; ++k) {
        Vec3 lipid{0.6 * rx * (unit(h, 10 + k) - 0.5) * 2, 0.6 * ry * (unit(h, 20 + k) - 0.5) * 2, -5e-7};
        if ((d - lipid).length() < 3e-7) return Material::Lipid;
    }
    return Material::Cytoplasm;
}

// The cell of lattice cell (i, j) and whether it stands clear of the bars of `mesh`, from the
// last look-up when that was the same lattice cell.
inline void look_up(Scratch::CellLookUp& memo, std::uint32_t mesh, std::int64_t i, std::int64_t j, Cell& c, bool& clear) {
    const Scratch::CellLookUp& m = cell_look_up(memo, mesh, i, j);
    c = m.cell;
    clear = m.clear;
}

// `bar_x` and `bar_y` are the first two terms of bar_distance at (x, y): a step along x
// keeps the y term, and the other way round. The cell lattice is looked up once per lattice
// cell touched.
Scratch::IceSurface ice_surface(std::uint32_t mesh, double x, double y, double bar, double bar_x, double bar_y,
                                Scratch& near) {
    constexpr double kStep = 1e-7;
    const double p = bar_pitch(mesh), hw = bar_half_width(mesh);
    const std::int64_t i = noise::lattice_cell(x, kCellPitch), j = noise::lattice_cell(y, kCellPitch);
    Scratch::IceSurface ice;
    look_up(near.cells, mesh, i, j, ice.cell, ice.clear);
    // A step that stays in the same lattice cell sees the same cell.
    auto neighbour = [&](std::int64_t ni, std::int64_t nj, Cell& c, bool& cl) {
        if (ni == i && nj == j) {
            c = ice.cell;
            cl = ice.clear;
        } else {
            look_up(near.cells, mesh, ni, nj, c, cl);
        }
    };
    Cell cx, cy;
    bool clx = false, cly = false;
    neighbour(noise::lattice_cell(x + kStep, kCellPitch), j, cx, clx);
    neighbour(i, noise::lattice_cell(y + kStep, kCellPitch), cy, cly);
    // bar_distance at the two steps; its rim term is worked out only when it might be the least.
    auto bar_at = [](double along_x, double along_y, double sx, double sy) {
        const double m = std::min(along_x, along_y);
        if (kRimInner - noise::planar_length_upper(sx, sy) > m) return m;
        return std::min({along_x, along_y, kRimInner - noise::planar_length(sx, sy)});
    };
    const double bar_step_x = bar_at(std::abs(from_nearest(x + kStep, p)) - hw, bar_y, x + kStep, y);
    const double bar_step_y = bar_at(bar_x, std::abs(from_nearest(y + kStep, p)) - hw, x, y + kStep);
    // The three points share their noise coordinates pairwise (the x step keeps y, the y step
    // keeps x), and a step that keeps the bar distance keeps its raise: each is worked out once.
    const noise::Axis ax = noise::axis(x / 2e-5), ay = noise::axis(y / 2e-5);
    const noise::Axis ax1 = noise::axis((x + kStep) / 2e-5), ay1 = noise::axis((y + kStep) / 2e-5);
    const double raise = bar_raise(bar);
    auto raise_at = [&](double b) {
        return std::bit_cast<std::uint64_t>(b) == std::bit_cast<std::uint64_t>(bar) ? raise : bar_raise(b);
    };
    ice.top = ice_top_from(x, y, noise::value_noise(ax, ay, 31, near.corners), raise, ice.cell, ice.clear);
    double tx = ice_top_from(x + kStep, y, noise::value_noise(ax1, ay, 31, near.corners), raise_at(bar_step_x), cx, clx);
    double ty = ice_top_from(x, y + kStep, noise::value_noise(ax, ay1, 31, near.corners), raise_at(bar_step_y), cy, cly);
    double gx = (tx - ice.top) / kStep, gy = (ty - ice.top) / kStep;
    ice.slope_norm = std::sqrt(1 + gx * gx + gy * gy);
    return ice;
}

// The column of (x, y) for `config`: the scratch's own when it already holds that column,
// else worked out into it.
Scratch& column_at(const GridConfig& config, double x, double y, Scratch& c) {
    const auto xb = std::bit_cast<std::uint64_t>(x), yb = std::bit_cast<std::uint64_t>(y);
    if (c.valid && c.x_bits == xb && c.y_bits == yb && c.config == config) return c;
    c.valid = true;
    c.x_bits = xb;
    c.y_bits = yb;
    c.config = config;
    c.r = noise::planar_length(x, y);
    // bar_distance, its terms kept for the ice's slope.
    const double pitch = bar_pitch(config.mesh), hw = bar_half_width(config.mesh);
    c.bar_x = std::abs(from_nearest(x, pitch)) - hw;
    c.bar_y = std::abs(from_nearest(y, pitch)) - hw;
    c.bar = std::min({c.bar_x, c.bar_y, kRimInner - c.r});
    c.hole = 0;
    if (config.film == Film::Holey) {
        double hx = from_nearest(x, kHolePitch), hy = from_nearest(y, kHolePitch);
        c.hole = kHoleRadius - noise::planar_length(hx, hy);
    }
    c.has_ice = false;
    return c;
}

}  // namespace

const Scratch::CellLookUp& cell_look_up_into(Scratch::CellLookUp& memo, std::uint32_t mesh, std::int64_t i,
                                             std::int64_t j) {
    memo.valid = true;
    memo.i = i;
    memo.j = j;
    memo.mesh = mesh;
    memo.cell = cell_of(i, j);
    memo.clear = cell_clear_of_bars(mesh, memo.cell);
    return memo;
}

double ice_top(std::uint32_t mesh, double x, double y, double bar) {
    Cell cell = cell_at(x, y);
    return ice_top_at(x, y, bar, cell, cell_clear_of_bars(mesh, cell));
}

Material cell_material(std::uint32_t mesh, double x, double y, double z) {
    Cell cell = cell_at(x, y);
    return cell_material_at(x, y, z, cell, cell_clear_of_bars(mesh, cell));
}

Material tissue_material(double x, double y, double z) {
    constexpr double kPitch = 1.2e-5;
    std::int64_t i = noise::lattice_cell(x, kPitch), j = noise::lattice_cell(y, kPitch),
                 k = noise::lattice_cell(z, kPitch);
    std::uint32_t h = noise::hash3(noise::low32(i), noise::low32(j), noise::low32(k), 0x7155);
    Vec3 c{(static_cast<double>(i) + 0.3 + 0.4 * unit(h, 1)) * kPitch,
           (static_cast<double>(j) + 0.3 + 0.4 * unit(h, 2)) * kPitch,
           (static_cast<double>(k) + 0.3 + 0.4 * unit(h, 3)) * kPitch};
    Vec3 d = Vec3{x, y, z} - c;
    if (d.length() < 2.8e-6) return Material::Nucleus;
    if (unit(h, 4) < 0.3 && (d - Vec3{4e-6, 0, 0}).length() < 8e-7) return Material::Lipid;
    return Material::Cytoplasm;
}

Sdf eval(const GridConfig& config, double x, double y, double z) {
    Scratch scratch;
    return eval(config, x, y, z, scratch);
}

Sdf eval(const GridConfig& config, double x, double y, double z, Scratch& scratch) {
    Scratch& col = column_at(config, x, y, scratch);
    const double r = col.r;
    // Clip ring, then the bars and rim of the disc, both copper.
    Sdf best{std::max({r - kClipOuter, kClipInner - r, z - kClipTop, kClipBottom - z}), Material::Copper};
    double bars = std::max({col.bar, z, -kBarThickness - z, r - kRadius});
    best.distance = std::min(best.distance, bars);

    if (config.film != Film::None) {
        double film = std::abs(z - 1e-8) - 1e-8;
        if (config.film == Film::Holey) film = std::max(film, col.hole);
        film = std::max(film, r - kRadius);
        if (film < best.distance) best = {film, Material::Carbon};
    }

    if (config.load == Load::Cells && std::max(-z, r - kIceRadius) < best.distance) {
        // The ice can only win where its two plain bounds do; skip the surface otherwise.
        if (!col.has_ice) {
            col.ice = ice_surface(config.mesh, x, y, col.bar, col.bar_x, col.bar_y, col);
            col.has_ice = true;
        }
        const Scratch::IceSurface& s = col.ice;
        const double ice = std::max({(z - s.top) / s.slope_norm, -z, r - kIceRadius});
        // The material only where the ice wins.
        if (ice < best.distance) best = {ice, cell_material_at(x, y, z, s.cell, s.clear)};
    } else if (config.load == Load::Tissue) {
        double qx = x - kTissueCentre.x, qy = y - kTissueCentre.y, qz = z - kTissueCentre.z;
        double k = length(qx / kTissueRadii.x, qy / kTissueRadii.y, qz / kTissueRadii.z);
        double base = (k - 1) * 7e-5;
        // The bumps never move the surface by more than their bound: skip the noise when
        // the block cannot be nearer.
        if (base - kTissueBumpBound < best.distance) {
            constexpr double s = 1 / 6e-5;
            double bumps = 1.2e-5 * noise::value_noise3(qx * s, qy * s, qz * s, 41) +
                           2.5e-6 * noise::value_noise3(4 * qx * s, 4 * qy * s, 4 * qz * s, 42) +
                           1.5e-7 * noise::value_noise3(qx / 1e-6, qy / 1e-6, qz / 1e-6, 43) +
                           5e-8 * noise::value_noise3(qx / 2.5e-7, qy / 2.5e-7, qz / 2.5e-7, 44);
            double tissue = base + bumps;
            if (tissue < best.distance) best = {tissue, tissue_material(x, y, z)};
        }
    }
    return best;
}

}  // namespace quorin::grid
