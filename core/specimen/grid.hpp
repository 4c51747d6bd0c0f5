// TEM grids: a copper disc of crossing bars inside a clip ring, optionally covered by a
// carbon film (continuous or holey) and loaded with vitrified cells in ice or a block of
// embedded tissue. Coordinates are grid-centred (m), the grid's top surface at z = 0.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/materials.hpp"
#include "core/specimen/noise.hpp"

namespace quorin {

enum class Film : std::uint8_t { None, Continuous, Holey };
enum class Load : std::uint8_t { Empty, Cells, Tissue };

// One grid position: bars per inch, film and load.
struct GridConfig {
    std::uint32_t mesh = 200;
    Film film = Film::None;
    Load load = Load::Empty;

    bool operator==(const GridConfig&) const = default;
};

// A cell of the cell lattice: whether there is one, its centre, its ellipsoid radii and the
// hash its inner structure is drawn from.
struct Cell {
    bool found = false;
    Vec3 c;
    Vec3 r;
    std::uint32_t h = 0;
};

namespace grid {

inline constexpr double kRadius = 1.5e-3;      // grid disc
inline constexpr double kRimInner = 1.35e-3;   // solid rim from here outwards
inline constexpr double kClipInner = 1.3e-3;   // clip ring
inline constexpr double kClipOuter = 1.75e-3;
inline constexpr double kClipTop = 2.5e-4;
inline constexpr double kClipBottom = -3e-5;
inline constexpr double kBarThickness = 1.8e-5;
inline constexpr double kFilmThickness = 2e-8;
inline constexpr double kHoleRadius = 1e-6;
inline constexpr double kHolePitch = 3e-6;
inline constexpr double kIceRadius = 1.3e-3;
inline constexpr double kCellPitch = 1.5e-5;
inline constexpr Vec3 kTissueCentre{0, 0, 6e-5};
inline constexpr Vec3 kTissueRadii{2.2e-4, 1.6e-4, 7e-5};

// Bar pitch (m): one inch divided by the mesh.
double bar_pitch(std::uint32_t mesh);
// Half width of a bar (m) by mesh: 2.5e-5 up to 100, 1.85e-5 up to 200, 1.55e-5 up to 300,
// 1.3e-5 above.
double bar_half_width(std::uint32_t mesh);
// Full bar width (m) by mesh: 5e-5, 3.7e-5, 3.1e-5, 2.6e-5.
double bar_width(std::uint32_t mesh);
// Signed distance in the plane to the nearest bar or the solid rim (negative on them).
double bar_distance(std::uint32_t mesh, double x, double y);

// The cell of the 1.5e-5 m cell lattice holding (x, y).
Cell cell_at(double x, double y);
// Height of the ice surface at (x, y), given the bar distance there.
double ice_top(std::uint32_t mesh, double x, double y, double bar);
// Material of the cells load at a point inside the ice; Ice where no cell is.
Material cell_material(std::uint32_t mesh, double x, double y, double z);
// Material of the tissue block at a point inside it.
Material tissue_material(double x, double y, double z);

// Everything of one grid that depends on (x, y) alone, worked out for the last (x, y) and
// configuration asked, with the ice noise's lattice corners and the last cell looked up. Rays
// straight down the z axis, the normal's vertical steps and the interaction samples under a
// hit all share one (x, y), so a query of the same (x, y) and configuration (matched bit for
// bit) reuses the column. Reuse changes no result. Owned by one thread; a fresh Scratch knows
// nothing yet.
struct Scratch {
    // A cell of the cell lattice and whether it stands clear of the bars of `mesh`.
    struct CellLookUp {
        bool valid = false;
        std::int64_t i = 0, j = 0;
        std::uint32_t mesh = 0;
        Cell cell;
        bool clear = false;
    };
    // The last lattice cells looked up, each kept in the one of N slots (a power of two) its
    // indices pick: the steps of one ray and those of the rays beside it mostly come back to
    // cells looked up before.
    template <std::size_t N>
    struct CellSlots {
        static_assert(N >= 2 && (N & (N - 1)) == 0);
        std::array<CellLookUp, N> slots;

        CellLookUp& slot(std::int64_t i, std::int64_t j) {
            const std::uint32_t pick = noise::mix32(noise::low32(i) ^ (noise::low32(j) * 0x9e3779b9U));
            return slots[pick >> (32 - std::bit_width(N - 1))];
        }
    };
    // A thread's cells, and a lane's own few in front of them.
    using CellCache = CellSlots<64>;
    using CellMemo = CellSlots<4>;
    // The ice surface of a cells load over the column: its height, the length of its upward
    // normal (steps of 1e-7 give the slope) and the cell there.
    struct IceSurface {
        double top = 0;
        double slope_norm = 1;  // sqrt(1 + gx² + gy²)
        Cell cell;
        bool clear = false;
    };

    bool valid = false;
    std::uint64_t x_bits = 0, y_bits = 0;
    GridConfig config;
    double r = 0;
    double bar_x = 0, bar_y = 0, bar = 0;  // the terms of bar_distance and their minimum
    double hole = 0;                       // the holey film's hole term
    bool has_ice = false;                  // `ice` is worked out (only when first needed)
    IceSurface ice;
    // Kept from column to column.
    noise::NoiseCorners corners;
    CellCache cells;
    // Kept from box to box by `lower_bound`, apart from the columns' own: the lattice cells
    // and noise corners of the last box, by the parity of their indices.
    std::array<CellLookUp, 4> bound_cells;
    std::array<noise::NoiseCorners, 4> bound_corners;
    // The plain ice height (no cell) of the last column the ways of `lower_bound` left from.
    struct PlainTop {
        bool valid = false;
        std::uint64_t x_bits = 0, y_bits = 0;
        std::uint32_t mesh = 0;
        double top = 0;
        noise::NoiseCorners corners;
    };
    PlainTop origin_top;
};

// Looks up the cell of lattice cell (i, j) and whether it stands clear of the bars of `mesh`
// into `memo`.
const Scratch::CellLookUp& cell_look_up_into(Scratch::CellLookUp& memo, std::uint32_t mesh, std::int64_t i,
                                             std::int64_t j);
// The same, `memo`'s own when it already holds that lattice cell for that mesh.
inline const Scratch::CellLookUp& cell_look_up(Scratch::CellLookUp& memo, std::uint32_t mesh, std::int64_t i,
                                               std::int64_t j) {
    if (memo.valid && memo.i == i && memo.j == j && memo.mesh == mesh) return memo;
    return cell_look_up_into(memo, mesh, i, j);
}
// The same through the slot of `memo` that (i, j) picks.
template <std::size_t N>
const Scratch::CellLookUp& cell_look_up(Scratch::CellSlots<N>& memo, std::uint32_t mesh, std::int64_t i,
                                        std::int64_t j) {
    return cell_look_up(memo.slot(i, j), mesh, i, j);
}
// The same through a lane's own slots in front of the thread's `cache`: what it returns stays
// in `near` until `near` is asked again, whatever the cache is asked meanwhile.
inline const Scratch::CellLookUp& cell_look_up(Scratch::CellMemo& near, Scratch::CellCache& cache,
                                               std::uint32_t mesh, std::int64_t i, std::int64_t j) {
    Scratch::CellLookUp& n = near.slot(i, j);
    if (!(n.valid && n.i == i && n.j == j && n.mesh == mesh)) n = cell_look_up(cache, mesh, i, j);
    return n;
}

// A value no greater than eval(config, x, y, z).distance, as evaluated, at any point of `box`
// (grid coordinates, finite): a bound worked out from the box's extent alone, without
// evaluating the field at any point. It is −∞ where the box may reach into the ice over a
// cell, whose surface it does not bound.
double lower_bound(const GridConfig& config, const Box& box, Scratch& scratch);
// The same for the points of `ways` (grid coordinates, at least one direction), which `box`
// holds, as computed: closer where they climb over the ice, whose surface under a way rises
// no faster than its slope allows from where the ways leave. `origin_floor` is a value the
// grid's distance at the ways' origin is known to be at least (−∞ when nothing is known).
double lower_bound(const GridConfig& config, const Box& box, const Ways& ways, double origin_floor,
                   Scratch& scratch);

// Material and signed distance of one grid, reusing and updating `scratch`.
Sdf eval(const GridConfig& config, double x, double y, double z, Scratch& scratch);
// The same without a scratch of the caller's.
Sdf eval(const GridConfig& config, double x, double y, double z);

}  // namespace grid
}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Film> {
    static constexpr std::array<std::string_view, 3> names{"none", "continuous", "holey"};
};
template <>
struct quorin::json::EnumNames<quorin::Load> {
    static constexpr std::array<std::string_view, 3> names{"empty", "cells", "tissue"};
};
template <>
struct quorin::json::Fields<quorin::GridConfig> {
    static constexpr auto list = std::make_tuple(field("mesh", &GridConfig::mesh), field("film", &GridConfig::film),
                                                 field("load", &GridConfig::load));
};
