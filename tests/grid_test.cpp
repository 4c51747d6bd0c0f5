#include "core/specimen/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "core/scene.hpp"
#include "core/specimen/noise.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

TEST(Grid, BarPitchAndWidthByMesh) {
    struct Case {
        std::uint32_t mesh;
        double pitch, width, half;
    } cases[] = {
        {100, 2.54e-4, 5e-5, 2.5e-5},     {101, 0.0254 / 101, 3.7e-5, 1.85e-5}, {200, 1.27e-4, 3.7e-5, 1.85e-5},
        {201, 0.0254 / 201, 3.1e-5, 1.55e-5}, {300, 0.0254 / 300, 3.1e-5, 1.55e-5}, {400, 6.35e-5, 2.6e-5, 1.3e-5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mesh);
        EXPECT_DOUBLE_EQ(grid::bar_pitch(c.mesh), c.pitch);
        EXPECT_EQ(grid::bar_width(c.mesh), c.width);
        EXPECT_EQ(grid::bar_half_width(c.mesh), c.half);
    }
}

TEST(Grid, BarDistanceIsNegativeOnBarsAndRim) {
    const double p = grid::bar_pitch(200), hw = 1.85e-5;
    struct Case {
        double x, y, d;
    } cases[] = {
        {0, 0.5 * p, -hw},                 // on the bar along y through the centre
        {0.5 * p, 3 * p, -hw},             // on a bar along x
        {0.5 * p, 0.5 * p, 0.5 * p - hw},  // middle of a square
        {-2.5 * p, 1.5 * p, 0.5 * p - hw},
        {8.5 * p, 0.5 * p + 1e-5, 0.5 * p - 1e-5 - hw},
    };
    for (const auto& c : cases) EXPECT_NEAR(grid::bar_distance(200, c.x, c.y), c.d, 1e-15) << c.x << "," << c.y;
    // The solid rim from 1.35e-3 outwards.
    EXPECT_NEAR(grid::bar_distance(200, 1.4e-3 * std::cos(0.3), 1.4e-3 * std::sin(0.3)), -5e-5, 1e-15);
    // A mesh of 0 has an infinite pitch: only the bars through the centre and the rim.
    EXPECT_NEAR(grid::bar_distance(0, 1e-4, 3e-4), 1e-4 - 2.5e-5, 1e-15);
}

TEST(Grid, BareGridIsClipRingBarsAndRimOnly) {
    GridConfig bare{200, Film::None, Load::Empty};
    const double p = grid::bar_pitch(200);
    struct Case {
        const char* name;
        double x, y, z, d;
    } cases[] = {
        {"above a square", 0.5 * p, 0.5 * p, 1e-6, 0.5 * p - 1.85e-5},
        {"above a bar", 0, 0.5 * p, 2e-6, 2e-6},
        {"inside a bar", 0.5 * p, 0, -9e-6, -9e-6},
        {"below a bar", 0, 0, -3e-5, 1.2e-5},
        {"clip ring over the rim", 1.4e-3, 0, -1e-5, -2e-5},
        {"clip ring top", 0, 1.5e-3, 3e-4, 5e-5},
        {"inside the clip ring", -1.5e-3, 0, 1e-4, -1.3e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sdf d = grid::eval(bare, c.x, c.y, c.z);
        EXPECT_EQ(d.material, Material::Copper);
        EXPECT_NEAR(d.distance, c.d, 1e-15);
    }
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.8e-3, 1.8e-3), uz(-5e-5, 3e-4);
    for (int n = 0; n < 5000; ++n) ASSERT_EQ(grid::eval(bare, u(rng), u(rng), uz(rng)).material, Material::Copper);
}

TEST(Grid, ContinuousFilmIsTwentyNanometresOfCarbon) {
    GridConfig g{200, Film::Continuous, Load::Empty};
    const double c = 0.5 * grid::bar_pitch(200);
    struct Case {
        double z, d;
    } cases[] = {{3e-8, 1e-8}, {1e-8, -1e-8}, {0, 0}, {-5e-9, 5e-9}};
    for (const auto& k : cases) {
        Sdf d = grid::eval(g, c, c, k.z);
        EXPECT_EQ(d.material, Material::Carbon) << k.z;
        EXPECT_NEAR(d.distance, k.d, 1e-20) << k.z;
    }
    // Over a bar the film lies on the copper: the bar's top face is as near as the film.
    EXPECT_EQ(grid::eval(g, 0, c, -1e-6).material, Material::Copper);
    // The film ends at the disc radius.
    Sdf out = grid::eval(g, 1.55e-3, 0, 1e-8);
    EXPECT_EQ(out.material, Material::Copper);
}

TEST(Grid, HoleyFilmHasHolesOnAThreeMicrometreLattice) {
    GridConfig g{200, Film::Holey, Load::Empty};
    // Hole centres on multiples of 3e-6, the grid centre included (over the bar there, so
    // the hole is seen in the film above the copper).
    struct Case {
        double x, y;
        double hole_d;  // film distance at mid-film height
    } cases[] = {{6e-5, 6e-5, 1e-6}, {-4.5e-5, 5.1e-5, 1e-6}, {6e-5 + 5e-7, 6e-5, 5e-7}, {6e-5 + 1.5e-6, 6e-5, -1e-8},
                 {6e-5 + 1.5e-6, 6e-5 + 1.5e-6, -1e-8}};
    for (const auto& c : cases) {
        Sdf d = grid::eval(g, c.x, c.y, 1e-8);
        EXPECT_EQ(d.material, Material::Carbon) << c.x << "," << c.y;
        EXPECT_NEAR(d.distance, c.hole_d, 1e-15) << c.x << "," << c.y;
    }
    // Over the centre's bar crossing the hole leaves the copper as the nearest surface.
    Sdf over_centre = grid::eval(g, 0, 0, 5e-7);
    EXPECT_EQ(over_centre.material, Material::Copper);
    EXPECT_NEAR(over_centre.distance, 5e-7, 1e-15);
    // Off the hole, the film on the bar is nearer.
    EXPECT_EQ(grid::eval(g, 1.5e-6, 1.5e-6, 5e-8).material, Material::Carbon);
}

// ---- cells in ice ------------------------------------------------------------------------

struct LatticeCell {
    Cell cell;
    double bar;  // bar distance at its centre
};

// Found cells of the lattice around the first grid squares of a mesh 200 grid.
std::vector<LatticeCell> found_cells() {
    std::vector<LatticeCell> out;
    for (int i = -20; i < 20; ++i) {
        for (int j = -20; j < 20; ++j) {
            Cell c = grid::cell_at((i + 0.5) * 1.5e-5, (j + 0.5) * 1.5e-5);
            if (c.found) out.push_back({c, grid::bar_distance(200, c.c.x, c.c.y)});
        }
    }
    return out;
}

TEST(GridCells, CellLatticeRules) {
    int found = 0, total = 0;
    for (int i = -30; i < 30; ++i) {
        for (int j = -30; j < 30; ++j) {
            ++total;
            double x = (i + 0.5) * 1.5e-5, y = (j + 0.5) * 1.5e-5;
            Cell c = grid::cell_at(x, y);
            // Any point of the lattice cell gives the same answer.
            Cell corner = grid::cell_at(i * 1.5e-5 + 1e-12, (j + 1) * 1.5e-5 - 1e-12);
            EXPECT_EQ(c.found, corner.found);
            if (!c.found) continue;
            ++found;
            EXPECT_EQ(c.h, corner.h);
            EXPECT_LE(std::abs(c.c.x - x), 3e-6);
            EXPECT_LE(std::abs(c.c.y - y), 3e-6);
            EXPECT_EQ(c.c.z, 2e-6);
            EXPECT_GE(c.r.x, 2.2e-6);
            EXPECT_LT(c.r.x, 3e-6);
            EXPECT_GE(c.r.y, 0.8 * c.r.x);
            EXPECT_LE(c.r.y, c.r.x);
            EXPECT_EQ(c.r.z, 2e-6);
        }
    }
    // About one in three lattice cells holds a candidate.
    EXPECT_GT(found, total * 0.28);
    EXPECT_LT(found, total * 0.42);
}

TEST(GridCells, CellsStandOnlyClearOfTheBars) {
    int clear = 0, blocked = 0;
    for (const auto& lc : found_cells()) {
        const Cell& c = lc.cell;
        Material inside = grid::cell_material(200, c.c.x, c.c.y, c.c.z);
        double top = grid::ice_top(200, c.c.x, c.c.y, grid::bar_distance(200, c.c.x, c.c.y));
        if (lc.bar > 5e-6) {
            ++clear;
            EXPECT_NE(inside, Material::Ice);
            // The ice bulges over the cell: at least the cell's top plus its 0.3 um cover.
            EXPECT_GE(top, c.c.z + c.r.z + 3e-7);
            Sdf d = grid::eval({200, Film::Holey, Load::Cells}, c.c.x, c.c.y, c.c.z);
            EXPECT_EQ(d.material, inside);
            EXPECT_LT(d.distance, 0);
        } else {
            ++blocked;
            EXPECT_EQ(inside, Material::Ice);
        }
    }
    EXPECT_GT(clear, 10);
    EXPECT_GT(blocked, 3);
}

TEST(GridCells, CellInteriorHasNucleusLipidAndCytoplasm) {
    int nuclei = 0, lipids = 0, cytoplasm = 0, outside = 0;
    for (const auto& lc : found_cells()) {
        if (lc.bar <= 5e-6) continue;
        const Cell& c = lc.cell;
        Vec3 n{0.4 * c.r.x * (noise::unit(c.h, 1) - 0.5), 0.4 * c.r.y * (noise::unit(c.h, 2) - 0.5), 1e-7};
        nuclei += grid::cell_material(200, c.c.x + n.x, c.c.y + n.y, c.c.z + n.z) == Material::Nucleus;
        for (std::uint32_t k = 0; k < 2; ++k) {
            Vec3 l{0.6 * c.r.x * (noise::unit(c.h, 10 + k) - 0.5) * 2, 0.6 * c.r.y * (noise::unit(c.h, 20 + k) - 0.5) * 2,
                   -5e-7};
            Material m = grid::cell_material(200, c.c.x + l.x, c.c.y + l.y, c.c.z + l.z);
            // A droplet inside the nucleus stays nucleus.
            lipids += m == Material::Lipid;
            EXPECT_TRUE(m == Material::Lipid || m == Material::Nucleus);
        }
        // Near the rim of the ellipsoid, away from the organelles.
        Material rim = grid::cell_material(200, c.c.x, c.c.y, c.c.z + 0.97 * c.r.z);
        cytoplasm += rim == Material::Cytoplasm;
        outside += grid::cell_material(200, c.c.x, c.c.y, c.c.z + 1.01 * c.r.z) == Material::Ice;
    }
    EXPECT_GT(nuclei, 10);
    EXPECT_GT(lipids, 10);
    EXPECT_GT(cytoplasm, 10);
    EXPECT_GT(outside, 10);
    EXPECT_EQ(nuclei, outside);  // every clear cell has a nucleus and ends at its ellipsoid
}

TEST(GridCells, IceTopIsAThinLayerThickeningAtTheBars) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.2e-3, 1.2e-3);
    int checked = 0;
    for (int n = 0; n < 4000; ++n) {
        double x = u(rng), y = u(rng);
        if (grid::cell_at(x, y).found) continue;
        double bar = grid::bar_distance(200, x, y);
        double top = grid::ice_top(200, x, y, bar);
        double wall = 4e-6 * std::exp(-std::max(bar, 0.0) / 8e-6);
        EXPECT_GT(top, 1.7e-7 - 8e-8 + wall - 1e-18);
        EXPECT_LT(top, 1.7e-7 + 8e-8 + wall + 1e-18);
        ++checked;
    }
    EXPECT_GT(checked, 2000);
    // Against a bar (bar distance 0) the ice is 4 um thicker.
    double x = 1.85e-5, y = 0.5 * grid::bar_pitch(200);
    while (grid::cell_at(x, y).found) y += 1.5e-5;
    ASSERT_NEAR(grid::bar_distance(200, x, y), 0, 1e-15);
    EXPECT_NEAR(grid::ice_top(200, x, y, 0), 4.17e-6, 8e-8 + 1e-12);
}

TEST(GridCells, IceLiesOnTheFilmWithinItsRadius) {
    GridConfig g{200, Film::Continuous, Load::Cells};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.5e-3, 1.5e-3), uz(-1.8e-5, 6e-6);
    int ice = 0;
    for (int n = 0; n < 20000; ++n) {
        double x = u(rng), y = u(rng), z = uz(rng);
        double r = noise::planar_length(x, y);
        Sdf d = grid::eval(g, x, y, z);
        bool sample = d.material == Material::Ice || d.material == Material::Cytoplasm ||
                      d.material == Material::Nucleus || d.material == Material::Lipid;
        if (!sample) continue;
        ++ice;
        // Ice and cells: bounded by the film's base plane and the ice radius.
        EXPECT_GE(d.distance, -z) << x << "," << y << "," << z;
        EXPECT_GE(d.distance, r - 1.3e-3) << x << "," << y << "," << z;
    }
    EXPECT_GT(ice, 100);
    // Beyond 1.3e-3 and below z = 0 there is no ice.
    for (double z : {1e-7, 2e-6}) {
        Sdf far = grid::eval(g, 0, 1.32e-3, z);
        EXPECT_NE(far.material, Material::Ice);
    }
    // Without a film, just below z = 0 the ice is 1e-7 away, above.
    GridConfig bare{200, Film::None, Load::Cells};
    Sdf below = grid::eval(bare, 0.5 * grid::bar_pitch(200), 0.5 * grid::bar_pitch(200), -1e-7);
    EXPECT_EQ(below.material, Material::Ice);
    EXPECT_EQ(below.distance, 1e-7);
}

TEST(GridCells, IceDistanceIsTheHeightOverTheSlopedSurface) {
    // Composed from the public pieces, looking every cell up afresh.
    GridConfig g{300, Film::Holey, Load::Cells};
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(-4e-4, 4e-4), uz(-1e-6, 8e-6);
    int compared = 0;
    for (int n = 0; n < 20000; ++n) {
        double x = u(rng), y = u(rng), z = uz(rng);
        // Points close to lattice borders make the slope's steps cross into the next cell.
        if (n % 3 == 0) x = std::round(x / 1.5e-5) * 1.5e-5 - 5e-8;
        if (n % 5 == 0) y = std::round(y / 1.5e-5) * 1.5e-5 - 5e-8;
        double top = grid::ice_top(300, x, y, grid::bar_distance(300, x, y));
        double tx = grid::ice_top(300, x + 1e-7, y, grid::bar_distance(300, x + 1e-7, y));
        double ty = grid::ice_top(300, x, y + 1e-7, grid::bar_distance(300, x, y + 1e-7));
        double gx = (tx - top) / 1e-7, gy = (ty - top) / 1e-7;
        double ice = std::max({(z - top) / std::sqrt(1 + gx * gx + gy * gy), -z,
                               noise::planar_length(x, y) - 1.3e-3});
        Sdf d = grid::eval(g, x, y, z);
        Sdf film_only = grid::eval({300, Film::Holey, Load::Empty}, x, y, z);
        if (ice < film_only.distance) {
            ++compared;
            ASSERT_EQ(d.distance, ice) << x << "," << y << "," << z;
            ASSERT_EQ(d.material, grid::cell_material(300, x, y, z)) << x << "," << y << "," << z;
        } else {
            ASSERT_EQ(d.distance, film_only.distance);
            ASSERT_EQ(d.material, film_only.material);
        }
    }
    EXPECT_GT(compared, 5000);
}

// Where a cell's reach ends (u = 1.6) the ice comes down to its plain height: no cliff.
TEST(GridCells, IceSurfaceIsContinuousWhereACellsReachEnds) {
    int checked = 0;
    for (const auto& lc : found_cells()) {
        if (lc.bar <= 5e-6) continue;
        const Cell& c = lc.cell;
        for (int k = 0; k < 8; ++k) {
            const double a = 0.785 * k + 0.3, reach = std::sqrt(1.6);
            auto top_at = [&](double s) {
                const double x = c.c.x + s * reach * c.r.x * std::cos(a), y = c.c.y + s * reach * c.r.y * std::sin(a);
                return grid::ice_top(200, x, y, grid::bar_distance(200, x, y));
            };
            // 2 nm either side of the end: the surface may change by its slope times that.
            EXPECT_NEAR(top_at(1 - 6e-4), top_at(1 + 6e-4), 2e-8) << c.c.x << "," << c.c.y << " at " << a;
            ++checked;
        }
    }
    EXPECT_GT(checked, 80);
}

// The SEM at tilt -23 degrees looks at a cell's side: the rays landing just left and just
// right of the cell's centre column meet the ice with nearly the same normal, as the ice there
// faces the same way, and no more apart than rays beside them.
TEST(GridCells, IceNormalIsContinuousAcrossACellsCentreColumn) {
    const GridConfig config{200, Film::Holey, Load::Cells};
    const Cell cell = grid::cell_at(kClearCellPoint.x, kClearCellPoint.y);
    ASSERT_TRUE(cell.found);
    ASSERT_GT(grid::bar_distance(200, cell.c.x, cell.c.y), 5e-6);
    grid::Scratch scratch;
    auto field = [&](Vec3 p) { return grid::eval(config, p.x, p.y, p.z, scratch); };
    const double tilt = 23 * std::numbers::pi / 180;
    const Vec3 dir{0, std::sin(tilt), -std::cos(tilt)};
    // The normal where the ray aimed at (cx + dx, z) over the end of the cell's reach meets the
    // ice, with the imaging's difference step for 10 nm pixels.
    auto normal_at = [&](double dx, double z) {
        const Vec3 aim{cell.c.x + dx, cell.c.y - std::sqrt(1.6) * cell.r.y, z};
        const auto hit = scene::trace_below(field, aim - dir * 2e-5, dir, 5e-10, scene::kTopWithoutNeedle);
        EXPECT_TRUE(hit.has_value());
        return hit ? scene::normal(field, hit->p, 5e-9) : Vec3{};
    };
    auto angle = [](Vec3 a, Vec3 b) { return std::acos(std::clamp(a.dot(b), -1.0, 1.0)) * 180 / std::numbers::pi; };
    for (double z : {4e-7, 8e-7, 1.2e-6, 1.6e-6}) {
        SCOPED_TRACE(z);
        const double step = 2e-8;
        const Vec3 left = normal_at(-step / 2, z), right = normal_at(step / 2, z);
        const Vec3 beside_left = normal_at(-1.5 * step, z), beside_right = normal_at(1.5 * step, z);
        const double across = angle(left, right);
        EXPECT_LT(across, 1.0);
        EXPECT_LE(across, std::max(angle(beside_left, left), angle(right, beside_right)) + 0.1);
        // Mirror images of each other.
        EXPECT_LT(angle(left, Vec3{-right.x, right.y, right.z}), 0.2);
    }
}

// Evaluations down one (x, y) column with one scratch reuse its plane work; they must equal
// evaluations that start afresh, also when the configuration changes between two of them.
TEST(GridCells, ColumnReuseMatchesFreshEvaluationBitForBit) {
    const std::array<GridConfig, 4> configs{GridConfig{200, Film::Holey, Load::Cells},
                                            GridConfig{300, Film::Continuous, Load::Cells},
                                            GridConfig{200, Film::None, Load::Empty},
                                            GridConfig{100, Film::Holey, Load::Tissue}};
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(-4e-4, 4e-4), uz(-3e-6, 8e-6);
    const auto fresh = [](const GridConfig& g, double x, double y, double z) { return grid::eval(g, x, y, z); };
    grid::Scratch scratch;
    int cells = 0;
    for (int n = 0; n < 3000; ++n) {
        const double x = u(rng), y = u(rng);
        std::array<double, 12> zs{};
        for (double& z : zs) z = uz(rng);
        std::array<Sdf, 12> down{};
        const GridConfig& g = configs[static_cast<std::size_t>(n) % 4];
        for (std::size_t k = 0; k < zs.size(); ++k) down[k] = grid::eval(g, x, y, zs[k], scratch);
        // The same column under another configuration.
        const GridConfig& other = configs[static_cast<std::size_t>(n + 1) % 4];
        const Sdf switched = grid::eval(other, x, y, zs[0], scratch);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(switched.distance),
                  std::bit_cast<std::uint64_t>(fresh(other, x, y, zs[0]).distance));
        for (std::size_t k = 0; k < zs.size(); ++k) {
            const Sdf f = fresh(g, x, y, zs[k]);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(down[k].distance), std::bit_cast<std::uint64_t>(f.distance))
                << x << "," << y << "," << zs[k];
            ASSERT_EQ(down[k].material, f.material);
            cells += g.load == Load::Cells && f.material != Material::Copper && f.material != Material::Carbon;
        }
    }
    EXPECT_GT(cells, 1000);
}

// ---- tissue ------------------------------------------------------------------------------

TEST(GridTissue, BlockDistanceIsTheScaledEllipsoidPlusBoundedBumps) {
    GridConfig g{300, Film::Continuous, Load::Tissue};
    GridConfig bare{300, Film::Continuous, Load::Empty};
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> ux(-3e-4, 3e-4), uz(-2e-5, 2e-4);
    int tissue = 0;
    double lowest = 1, highest = -1;
    for (int n = 0; n < 20000; ++n) {
        double x = ux(rng), y = ux(rng), z = uz(rng);
        Sdf d = grid::eval(g, x, y, z);
        Sdf without = grid::eval(bare, x, y, z);
        if (d.distance == without.distance && d.material == without.material) continue;
        ++tissue;
        EXPECT_LT(d.distance, without.distance);
        double k = std::sqrt(std::pow(x / 2.2e-4, 2) + std::pow(y / 1.6e-4, 2) + std::pow((z - 6e-5) / 7e-5, 2));
        double bumps = d.distance - (k - 1) * 7e-5;
        ASSERT_LE(std::abs(bumps), 1.47e-5 + 1e-15);
        lowest = std::min(lowest, bumps);
        highest = std::max(highest, bumps);
        EXPECT_TRUE(d.material == Material::Cytoplasm || d.material == Material::Nucleus ||
                    d.material == Material::Lipid);
    }
    EXPECT_GT(tissue, 1000);
    EXPECT_LT(lowest, -5e-6);  // the bumps really vary
    EXPECT_GT(highest, 5e-6);
    // Deep inside the block: k = 0.
    Sdf centre = grid::eval(g, 0, 0, 6e-5);
    EXPECT_LE(centre.distance, -7e-5 + 1.47e-5);
    EXPECT_GE(centre.distance, -7e-5 - 1.47e-5);
}

TEST(GridTissue, MaterialCellsOnAnAbsoluteLattice) {
    int nuclei = 0, lipids = 0;
    for (int i = -5; i < 5; ++i) {
        for (int k = 0; k < 8; ++k) {
            auto ui = static_cast<std::uint32_t>(i), uk = static_cast<std::uint32_t>(k);
            std::uint32_t h = noise::hash3(ui, 2, uk, 0x7155);
            Vec3 c{(i + 0.3 + 0.4 * noise::unit(h, 1)) * 1.2e-5, (2 + 0.3 + 0.4 * noise::unit(h, 2)) * 1.2e-5,
                   (k + 0.3 + 0.4 * noise::unit(h, 3)) * 1.2e-5};
            EXPECT_EQ(grid::tissue_material(c.x, c.y, c.z), Material::Nucleus);
            ++nuclei;
            // 3 um from the nucleus centre (beyond its 2.8 um radius, inside the lattice cell).
            EXPECT_EQ(grid::tissue_material(c.x, c.y, c.z - 3e-6), Material::Cytoplasm);
            if (c.x + 4e-6 >= (i + 1) * 1.2e-5) continue;  // the droplet spills into the next cell
            Material side = grid::tissue_material(c.x + 4e-6, c.y, c.z);
            if (noise::unit(h, 4) < 0.3) {
                EXPECT_EQ(side, Material::Lipid);
                ++lipids;
            } else {
                EXPECT_EQ(side, Material::Cytoplasm);
            }
        }
    }
    EXPECT_GT(lipids, 3);
    EXPECT_EQ(nuclei, 80);
}

// ---- JSON --------------------------------------------------------------------------------

TEST(GridJson, WritesAndReadsBothForms) {
    GridConfig g{300, Film::Holey, Load::Tissue};
    EXPECT_EQ(json::dump_compact(json::to_json(g)), R"({"mesh":300,"film":"holey","load":"tissue"})");
    auto back = json::from_text<GridConfig>(R"({"load":"tissue","film":"holey","mesh":300,"colour":"red"})");
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, g);
    auto arr = json::from_text<GridConfig>(R"([300,"holey","tissue"])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, g);
}

TEST(GridJson, ReaderRefusals) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"mesh":200,"film":"none"})", "missing field `load`"},
        {R"({"mesh":200,"film":"none","load":"empty","mesh":100})", "duplicate field `mesh`"},
        {R"({"mesh":-200,"film":"none","load":"empty"})", "invalid value: integer `-200`, expected an unsigned integer"},
        {R"({"mesh":200.5,"film":"none","load":"empty"})",
         "invalid type: floating point `200.5`, expected an unsigned integer"},
        {R"({"mesh":200,"film":"none","load":"ice"})", "unknown variant `ice`, expected one of `empty`, `cells`, `tissue`"},
        {R"({"mesh":200,"film":2,"load":"empty"})", "invalid type: integer `2`, expected a variant name"},
        {R"([200,"none"])", "invalid length 2, expected an array of 3 elements"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<GridConfig>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

}  // namespace
}  // namespace quorin
