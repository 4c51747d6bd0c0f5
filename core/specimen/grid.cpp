#include "core/specimen/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/specimen/noise.hpp"
#include "core/numeric.hpp"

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
            double bumped = smooth_max(top, cell_top - 6e-7 * std::max(u - 1, 0.0), 5e-7);
            // Beyond the dome's edge the skirt falls to the plain ice by u = 1.6, leaving no
            // cliff where the cell's reach ends.
            top = u <= 1 ? bumped : top + (bumped - top) * ((1.6 - u) / 0.6);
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
inline void look_up(Scratch::CellCache& memo, std::uint32_t mesh, std::int64_t i, std::int64_t j, Cell& c, bool& clear) {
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

namespace {

// Bounds of planar_length over the rectangle [x0, x1] × [y0, y1], without square roots: the
// length of a vector is at least its largest coordinate and at most the sum of the two.
struct Planar {
    double lo, hi;
};
Planar planar_range(double x0, double x1, double y0, double y1) {
    const double nx = x0 > 0 ? x0 : (x1 < 0 ? -x1 : 0), ny = y0 > 0 ? y0 : (y1 < 0 ? -y1 : 0);
    const double fx = std::max(std::abs(x0), std::abs(x1)), fy = std::max(std::abs(y0), std::abs(y1));
    return {std::max(nx, ny) * (1 - 1e-12), (fx + fy) * (1 + 1e-12)};
}

// A value no greater than |from_nearest(x, pitch)| for any x in [a, b] (1/pitch is `per`):
// the distance to the nearest multiple of the pitch rises and falls between multiples, so over
// an interval without one it is least at an end. A rounding that misplaces an end across a
// multiple only makes the value smaller.
double least_line_offset(double a, double b, double pitch, double per) {
    const double n = std::floor(a * per);
    if (n != std::floor(b * per)) return 0;
    return std::max(std::min(a - n * pitch, (n + 1) * pitch - b) - 1e-15, 0.0);
}

// An upper bound of exp(−y) for y ≥ 0 (NaN gives 1): exp(−k/16) for the k/16 at or below y,
// from a table made on first use.
double exp_minus_upper(double y) {
    static const std::array<double, 257> table = [] {
        std::array<double, 257> t{};
        for (std::size_t k = 0; k < t.size(); ++k) t[k] = std::exp(-static_cast<double>(k) / 16) * (1 + 1e-12);
        return t;
    }();
    if (!(y > 0)) return table[0];
    const double k = std::floor(std::min(y, 256.0) * 16 * (1 - 1e-12));
    return table[static_cast<std::size_t>(std::min(k, 256.0))];
}

// Bounds of the ice surface of a cells load over the columns of [x0, x1] × [y0, y1]: its
// height is at most `top`, and 1 / its slope norm is at least `inverse_slope` (≥ 0); `top` is
// +∞ where a cell's dome may rise within the columns or their slope steps.
struct IceBounds {
    double top = kInf;
    double inverse_slope = 0;
    // How fast the height may change along x and along y.
    double rate_x = kInf, rate_y = kInf;
};
IceBounds ice_bounds(std::uint32_t mesh, double x0, double x1, double y0, double y1, Scratch& s) {
    constexpr double kStep = 1e-7;  // the slope's step (see ice_surface)
    // The columns and the points of their slope steps.
    const double ex = x1 + kStep * (1 + 1e-9), ey = y1 + kStep * (1 + 1e-9);
    // Away from every cell's dome (u ≥ 1.6) the surface is the plain noise and bar raise.
    const std::int64_t i0 = noise::lattice_cell(x0, kCellPitch), i1 = noise::lattice_cell(ex, kCellPitch);
    const std::int64_t j0 = noise::lattice_cell(y0, kCellPitch), j1 = noise::lattice_cell(ey, kCellPitch);
    if (i1 - i0 > 1 || j1 - j0 > 1) return {};
    for (std::int64_t i = i0; i <= i1; ++i)
        for (std::int64_t j = j0; j <= j1; ++j) {
            const std::size_t slot = (static_cast<std::size_t>(i & 1) << 1) | static_cast<std::size_t>(j & 1);
            const Scratch::CellLookUp& m = cell_look_up(s.bound_cells[slot], mesh, i, j);
            if (!m.clear) continue;
            const double rx = m.cell.r.x * 1.27, ry = m.cell.r.y * 1.27;  // sqrt(1.6) < 1.27
            if (x0 < m.cell.c.x + rx && ex > m.cell.c.x - rx && y0 < m.cell.c.y + ry && ey > m.cell.c.y - ry) return {};
        }
    // The bar raise is largest where the bar distance is least; the bar distance changes by no
    // more than a step does, so the raise changes by at most raise / 8e-6 per unit step.
    const double pitch = bar_pitch(mesh), hw = bar_half_width(mesh);
    const double per = 1 / pitch;
    const double bar_lo = std::min({least_line_offset(x0, ex, pitch, per) - hw, least_line_offset(y0, ey, pitch, per) - hw,
                                    kRimInner - planar_range(x0, ex, y0, ey).hi}) -
                          1e-15;
    const double raise_hi = 4e-6 * exp_minus_upper(bar_lo * 1.25e5);  // bar / 8e-6
    // The noise's coordinates x / 2e-5, with room for the product's rounding.
    auto lattice = [](double v) { return v * 5e4 - std::abs(v) * 1e-12; };
    auto lattice_up = [](double v) { return v * 5e4 + std::abs(v) * 1e-12; };
    const noise::NoiseBounds n =
        noise::noise_bounds(lattice(x0), lattice_up(ex), lattice(y0), lattice_up(ey), 31, s.bound_corners);
    IceBounds b;
    b.top = 1.7e-7 + 8e-8 * n.hi + raise_hi + 1e-18;
    // The slope's differences over one step, each bounded by the rates of its two terms (the
    // rounding of the two heights adds far less than the last term).
    const double rate_x = 8e-8 * n.rate_u / 2e-5 + raise_hi / 8e-6 + 1e-9;
    const double rate_y = 8e-8 * n.rate_v / 2e-5 + raise_hi / 8e-6 + 1e-9;
    // 1 / sqrt(1 + a) ≥ 1 − a / 2 for a ≥ 0.
    b.inverse_slope = std::max(1 - (rate_x * rate_x + rate_y * rate_y) * 0.5 - 1e-12, 0.0);
    b.rate_x = rate_x;
    b.rate_y = rate_y;
    return b;
}

// The ice's height at (x, y) where no cell's dome rises, as ice_top_from works it out there,
// with room for its rounding; kept for the last column asked.
double plain_top(std::uint32_t mesh, double x, double y, Scratch& s) {
    Scratch::PlainTop& m = s.origin_top;
    const auto xb = std::bit_cast<std::uint64_t>(x), yb = std::bit_cast<std::uint64_t>(y);
    if (!(m.valid && m.x_bits == xb && m.y_bits == yb && m.mesh == mesh)) {
        const double noise = noise::value_noise(x / 2e-5, y / 2e-5, 31, m.corners);
        m.valid = true;
        m.x_bits = xb;
        m.y_bits = yb;
        m.mesh = mesh;
        m.top = 1.7e-7 + 8e-8 * noise + bar_raise(bar_distance(mesh, x, y)) + 1e-18;
    }
    return m.top;
}

// The grid's bound over `box`, and along `ways` (which lie in the box) when there are some,
// the grid's distance at their origin being at least `origin_floor`.
double bound(const GridConfig& config, const Box& box, const Ways* ways, double origin_floor, Scratch& scratch) {
    const double x0 = box.lo.x, x1 = box.hi.x, y0 = box.lo.y, y1 = box.hi.y, z0 = box.lo.z, z1 = box.hi.z;
    const Planar r = planar_range(x0, x1, y0, y1);
    // Clip ring, then bars and rim (their height terms alone).
    double lo = std::max({r.lo - kClipOuter, kClipInner - r.hi, z0 - kClipTop, kClipBottom - z1});
    lo = std::min(lo, std::max({z0, -kBarThickness - z1, r.lo - kRadius}));
    if (config.film != Film::None) {
        const double dz = z0 > 1e-8 ? z0 - 1e-8 : (z1 < 1e-8 ? 1e-8 - z1 : 0.0);
        lo = std::min(lo, std::max(dz - 1e-8, r.lo - kRadius));
    }
    if (config.load == Load::Cells) {
        // The ice: max((z − top) / slope norm, −z, r − radius), the slope norm at least 1.
        const double plain = std::max(-z1, r.lo - kIceRadius);
        if (plain < lo) {
            // The columns under the ways and where they leave.
            const Box f = ways ? box.with(ways->origin) : box;
            const IceBounds ice = ice_bounds(config.mesh, f.lo.x, f.hi.x, f.lo.y, f.hi.y, scratch);
            double above = z0 - ice.top;
            if (ways && ice.top < kInf) {
                // Along a way d the height above the surface is at least
                // (origin z − height there) + s·(d_z − rate_x·|d_x| − rate_y·|d_y|), which is
                // least at one of the ends.
                // The origin's height over the surface: at least the grid's distance there when
                // that is positive above the ice's base (the ice term is evaluated there and is
                // at least the grid's distance; it is the height over the slope norm, itself at
                // least 1), else worked out.
                const Vec3& o = ways->origin;
                const bool over_ice =
                    origin_floor > 0 && o.z > 0 && noise::planar_length_upper(o.x, o.y) < kIceRadius;
                const double base = over_ice ? origin_floor : o.z - plain_top(config.mesh, o.x, o.y, scratch);
                double least = kInf;
                for (const Vec3& d : ways->directions) {
                    const double climb = d.z - ice.rate_x * std::abs(d.x) - ice.rate_y * std::abs(d.y);
                    least = std::min({least, base + climb * ways->from, base + climb * ways->to});
                }
                above = std::max(above, least - 1e-15);
            }
            lo = std::min(lo, std::max(above >= 0 ? above * ice.inverse_slope : above, plain));
        }
    } else if (config.load == Load::Tissue) {
        // The block's ellipsoid term at the box's point nearest the centre in scaled
        // coordinates, less the bumps' bound.
        auto nearest = [](double a, double b, double c, double radius) {
            return (a > c ? a - c : (b < c ? c - b : 0.0)) / radius;
        };
        const double k = length(nearest(x0, x1, kTissueCentre.x, kTissueRadii.x),
                                nearest(y0, y1, kTissueCentre.y, kTissueRadii.y),
                                nearest(z0, z1, kTissueCentre.z, kTissueRadii.z)) *
                         (1 - 1e-12);
        lo = std::min(lo, (k - 1) * 7e-5 - kTissueBumpBound);
    }
    return lo;
}

}  // namespace

double lower_bound(const GridConfig& config, const Box& box, Scratch& scratch) {
    return bound(config, box, nullptr, -kInf, scratch);
}

double lower_bound(const GridConfig& config, const Box& box, const Ways& ways, double origin_floor,
                   Scratch& scratch) {
    if (ways.directions.empty()) return -kInf;
    return bound(config, box, &ways, origin_floor, scratch);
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
