// The untouched procedural specimen: an aluminium holder plate with two grid pockets, a
// sputtered-platinum target, the silicon test chip and two TEM grids, as one signed distance
// field in the holder frame (m, z up, specimen surfaces at z = 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/materials.hpp"
#include "core/specimen/chip.hpp"
#include "core/specimen/grid.hpp"

namespace quorin {

// The samples in the two grid pockets. The default is what a fresh simulator loads.
struct SpecimenConfig {
    GridConfig grid1{200, Film::Holey, Load::Cells};
    GridConfig grid2{200, Film::Continuous, Load::Empty};

    bool operator==(const SpecimenConfig&) const = default;
};

// One grid as the chamber view draws it (m).
struct GridLayout {
    std::array<double, 2> centre{};
    double radius = 0;
    double clip_inner = 0;
    double clip_outer = 0;
    double clip_top = 0;
    double bar_pitch = 0;
    double bar_width = 0;
    GridConfig config;
    // Centre and radii of the tissue block when the load is tissue.
    std::optional<std::array<std::array<double, 3>, 2>> tissue;
};

// The holder geometry as the chamber view draws it (m).
struct HolderLayout {
    double plate_radius = 0;
    double plate_top = 0;
    double pocket_bottom = 0;
    std::array<double, 2> chip_centre{};
    double chip_half = 0;
    std::array<double, 2> pt_target_centre{};
    std::array<double, 2> pt_target_half{};
    std::array<GridLayout, 2> grids{};
};

// What a run of nearby field queries on one thread can share: the chip's last lattice cells
// and noise corners, and the last grid column. Reusing it changes no result; it only saves
// work. A renderer keeps one per thread (per row of pixels) and hands it down; queries without
// one work alone.
struct SpecimenScratch {
    chip::Scratch chip;
    grid::Scratch grid;
    // The last cells looked up by each lane of `specimen::distances`: the column's and those
    // of its steps along x and y.
    std::array<std::array<grid::Scratch::CellMemo, 3>, 8> lane_cells;
    // The grid columns of the last W points `specimen::distances` worked out together (rays
    // straight down keep theirs from sample to sample): valid for `config` at those (x, y),
    // matched bit for bit.
    template <std::size_t W>
    struct LaneColumns {
        bool valid = false;
        GridConfig config;
        alignas(64) double x[W]{}, y[W]{};
        alignas(64) double r[W]{}, bar_x[W]{}, bar_y[W]{}, bar[W]{}, hole[W]{};
        bool has_ice = false;  // `top` and `slope_norm` are worked out
        alignas(64) double top[W]{}, slope_norm[W]{};
    };
    LaneColumns<4> lane_columns;
    LaneColumns<8> lane_columns8;
    // The ice noise's lattice cells (the low 32 bits of their indices) of the W lanes' last
    // columns and the corner values there.
    template <std::size_t W>
    struct LaneCorners {
        bool valid = false;
        alignas(32) std::int32_t i[W]{}, j[W]{};
        alignas(64) double v00[W]{}, v10[W]{}, v01[W]{}, v11[W]{};
    };
    LaneCorners<4> lane_corners;
    LaneCorners<8> lane_corners8;
};

namespace specimen {

inline constexpr double kPlateRadius = 1e-2;
inline constexpr double kPlateTop = -4e-4;
inline constexpr double kPocketRadius = 1.75e-3;
inline constexpr double kPocketBottom = -1.5e-3;
inline constexpr double kGrid1X = 0;      // pocket centres on the x axis
inline constexpr double kGrid2X = 6e-3;
inline constexpr double kChipX = -6e-3;
inline constexpr double kTargetY = 2.3e-3;
inline constexpr double kTargetHalfX = 2.5e-4;
inline constexpr double kTargetHalfY = 1.5e-4;
inline constexpr double kSlotBound = 1.8e-3;  // chip and grids are skipped beyond this radius

// Material and signed distance of the untouched specimen at p (holder frame), reusing and
// updating `scratch`.
Sdf eval(const SpecimenConfig& config, Vec3 p, SpecimenScratch& scratch);
// The same without a scratch of the caller's.
Sdf eval(const SpecimenConfig& config, Vec3 p);
// The distances of the specimen at four points, each bit for bit eval(config, p[k]).distance:
// the four worked out side by side in vector registers where the processor has them (AVX2),
// one after another otherwise.
std::array<double, 4> distances(const SpecimenConfig& config, const std::array<Vec3, 4>& p, SpecimenScratch& scratch);
// The same at eight points: side by side in one set of registers where the processor has
// AVX-512, as two sets of four otherwise.
std::array<double, 8> distances(const SpecimenConfig& config, const std::array<Vec3, 8>& p, SpecimenScratch& scratch);
// A value no greater than eval(config, p).distance, as evaluated, at any point p of `box`
// (holder frame): a bound worked out from the box's extent alone, without evaluating the field
// at any point; −∞ where it cannot be told (a box that is not finite, one that may reach the
// chip's slot or the ice over a cell).
double lower_bound(const SpecimenConfig& config, const Box& box, SpecimenScratch& scratch);
// The same for the points of `ways` (at least one direction), which `box` holds, as computed
// (ways.box() does): closer where they climb over the ice of a grid. `origin_floor` is a value
// eval(config, ways.origin).distance is known to be at least (−∞ when nothing is known).
double lower_bound(const SpecimenConfig& config, const Box& box, const Ways& ways, double origin_floor,
                   SpecimenScratch& scratch);
// The holder geometry for the chamber view.
HolderLayout layout(const SpecimenConfig& config);

}  // namespace specimen
}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::SpecimenConfig> {
    static constexpr auto list =
        std::make_tuple(field("grid1", &SpecimenConfig::grid1), field("grid2", &SpecimenConfig::grid2));
};
template <>
struct quorin::json::Fields<quorin::GridLayout> {
    static constexpr auto list = std::make_tuple(
        field("centre", &GridLayout::centre), field("radius", &GridLayout::radius),
        field("clip_inner", &GridLayout::clip_inner), field("clip_outer", &GridLayout::clip_outer),
        field("clip_top", &GridLayout::clip_top), field("bar_pitch", &GridLayout::bar_pitch),
        field("bar_width", &GridLayout::bar_width), field("config", &GridLayout::config),
        field("tissue", &GridLayout::tissue));
};
template <>
struct quorin::json::Fields<quorin::HolderLayout> {
    static constexpr auto list = std::make_tuple(
        field("plate_radius", &HolderLayout::plate_radius), field("plate_top", &HolderLayout::plate_top),
        field("pocket_bottom", &HolderLayout::pocket_bottom), field("chip_centre", &HolderLayout::chip_centre),
        field("chip_half", &HolderLayout::chip_half), field("pt_target_centre", &HolderLayout::pt_target_centre),
        field("pt_target_half", &HolderLayout::pt_target_half), field("grids", &HolderLayout::grids));
};
