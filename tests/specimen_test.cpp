#include "core/specimen/specimen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/specimen/chip.hpp"
#include "core/specimen/noise.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

using noise::hash;
using noise::unit;

// ---- hashing and noise -----------------------------------------------------------------

TEST(Noise, HashesMatchReferenceValues) {
    // Worked out independently with arbitrary-precision integers masked to 32 bits.
    EXPECT_EQ(noise::mix32(0), 0u);
    EXPECT_EQ(noise::mix32(1), 0x688990c0u);
    EXPECT_EQ(noise::mix32(0x12345678), 0xf5e71c96u);
    EXPECT_EQ(noise::mix32(0xffffffff), 0x6768824au);
    EXPECT_EQ(hash(3, static_cast<std::uint32_t>(-7), 0x5eed), 0x1d372634u);
    EXPECT_DOUBLE_EQ(unit(0x1d372634u, 2), 0.7019243310205638);
    EXPECT_EQ(noise::hash3(1, 2, 5, 0x7155), 0xa2ed1b6au);
}

TEST(Noise, LatticeIndexSaturatesAndMapsNanToZero) {
    EXPECT_EQ(noise::lattice_index(2.6e-5, 2.5e-5), 1u);
    EXPECT_EQ(noise::lattice_index(-1e-9, 2.5e-5), 0xffffffffu);
    EXPECT_EQ(noise::lattice_index(std::numeric_limits<double>::quiet_NaN(), 1.0), 0u);
    // floor of a huge value saturates at the signed 64-bit maximum, whose low bits are all ones.
    EXPECT_EQ(noise::lattice_index(1e300, 1.0), 0xffffffffu);
    EXPECT_EQ(noise::lattice_index(-1e300, 1.0), 0u);
    EXPECT_EQ(noise::lattice_cell(-1e300, 1.0), std::numeric_limits<std::int64_t>::min());
}

TEST(Noise, NearestIntegerIsStdRoundBitForBit) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values{0.0,   -0.0,  0.5,   -0.5,  1.5,   -1.5,  2.5,  -2.5, 0.49999999999999994,
                               -0.49999999999999994, 4503599627370495.5, -4503599627370495.5,
                               4503599627370496.0,   9007199254740993.0, 1e300, -1e300, inf, -inf,
                               std::numeric_limits<double>::denorm_min(), -0.2, 1e-320};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-50, 50);
    std::uniform_int_distribution<int> half(-200, 200);
    for (int k = 0; k < 20000; ++k) {
        values.push_back(u(rng));
        values.push_back(half(rng) * 0.5);
        values.push_back(std::nextafter(half(rng) * 0.5, k % 2 ? inf : -inf));
        values.push_back(std::bit_cast<double>(rng()));  // any bit pattern, NaNs included
    }
    for (double v : values) {
        if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(noise::nearest_integer(v)));
            continue;
        }
        ASSERT_EQ(bits(noise::nearest_integer(v)), bits(std::round(v))) << v;
    }
}

TEST(Noise, KeptCornersGiveTheSameValueBitForBit) {
    noise::NoiseCorners corners;
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(-40, 40), step(-0.02, 0.02);
    double x = 0.3, y = -0.7;
    int reused = 0;
    for (int k = 0; k < 50000; ++k) {
        // Mostly small steps that stay in one lattice cell, now and then a jump or a new salt.
        if (k % 97 == 0) {
            x = u(rng);
            y = u(rng);
        } else {
            x += step(rng);
            y += step(rng);
        }
        if (k % 7 == 0) x = std::floor(x);  // on a lattice line
        const std::uint32_t salt = k % 311 < 300 ? 31u : 2u;
        const double before_fi = corners.fi, before_fj = corners.fj;
        const std::uint32_t before_salt = corners.salt;
        const double kept = noise::value_noise(x, y, salt, corners);
        reused += corners.fi == before_fi && corners.fj == before_fj && corners.salt == before_salt;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(kept), std::bit_cast<std::uint64_t>(noise::value_noise(x, y, salt)))
            << x << "," << y;
    }
    EXPECT_GT(reused, 10000);
}

TEST(Noise, EdgeIsASmoothStep) {
    EXPECT_EQ(noise::edge(-1, 2), 0);
    EXPECT_EQ(noise::edge(0, 2), 0);
    EXPECT_EQ(noise::edge(1, 2), 0.5);
    EXPECT_EQ(noise::edge(2, 2), 1);
    EXPECT_EQ(noise::edge(5, 2), 1);
    EXPECT_NEAR(noise::edge(0.5, 2), 0.15625, 1e-15);
}

TEST(Noise, ValueNoiseEqualsTheCornerValueOnTheLattice) {
    for (int i = -3; i <= 3; ++i) {
        for (int j = -3; j <= 3; ++j) {
            auto ui = static_cast<std::uint32_t>(i), uj = static_cast<std::uint32_t>(j);
            EXPECT_EQ(noise::value_noise(i, j, 7), 2 * unit(hash(ui, uj, 7), 0) - 1);
            for (int k = -2; k <= 2; ++k)
                EXPECT_EQ(noise::value_noise3(i, j, k, 41),
                          2 * unit(noise::hash3(ui, uj, static_cast<std::uint32_t>(k), 41), 0) - 1);
        }
    }
}

TEST(Noise, ValueNoiseIsBoundedDeterministicAndContinuous) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(-50, 50);
    double lo = 1, hi = -1;
    for (int n = 0; n < 20000; ++n) {
        double x = u(rng), y = u(rng), z = u(rng);
        double a = noise::value_noise(x, y, 3), b = noise::value_noise3(x, y, z, 3);
        ASSERT_GT(a, -1);
        ASSERT_LT(a, 1);
        ASSERT_GT(b, -1);
        ASSERT_LT(b, 1);
        ASSERT_EQ(a, noise::value_noise(x, y, 3));
        ASSERT_EQ(b, noise::value_noise3(x, y, z, 3));
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    EXPECT_LT(lo, -0.5);  // it does use its range
    EXPECT_GT(hi, 0.5);
    // Different salts give different fields.
    EXPECT_NE(noise::value_noise(0.5, 0.5, 1), noise::value_noise(0.5, 0.5, 2));
    // Across cell borders in x, y and z the value does not jump.
    const double eps = 1e-9;
    for (double c : {-2.0, 0.0, 1.0, 5.0}) {
        EXPECT_NEAR(noise::value_noise(c - eps, 0.3, 9), noise::value_noise(c + eps, 0.3, 9), 1e-7);
        EXPECT_NEAR(noise::value_noise(0.7, c - eps, 9), noise::value_noise(0.7, c + eps, 9), 1e-7);
        EXPECT_NEAR(noise::value_noise3(0.2, 0.6, c - eps, 9), noise::value_noise3(0.2, 0.6, c + eps, 9), 1e-7);
        EXPECT_NEAR(noise::value_noise3(c - eps, 0.6, 0.1, 9), noise::value_noise3(c + eps, 0.6, 0.1, 9), 1e-7);
    }
}

// ---- the chip ----------------------------------------------------------------------------

// No hashed feature and no particle in the lattice cells holding (x, y) (chip coordinates).
bool plain(double x, double y) {
    std::uint32_t h = hash(noise::lattice_index(x, 2.5e-5), noise::lattice_index(y, 2.5e-5), 0x5eed);
    std::uint32_t hp = hash(noise::lattice_index(x, 3e-6), noise::lattice_index(y, 3e-6), 0xa11);
    return h % 8 >= 6 && unit(hp, 0) > 0.12;
}

double roughness(double x, double y) {
    return 6e-9 * noise::value_noise(x / 3e-7, y / 3e-7, 1) + 2e-9 * noise::value_noise(x / 8e-8, y / 8e-8, 2);
}

// The first plain point on the segment from (x, y) in steps of (dx, dy).
std::pair<double, double> first_plain(double x, double y, double dx, double dy) {
    for (int n = 0; n < 10000; ++n, x += dx, y += dy)
        if (plain(x, y)) return {x, y};
    ADD_FAILURE() << "no plain point found";
    return {x, y};
}

TEST(Chip, PlainSurfaceIsRoughSilicon) {
    auto [x, y] = first_plain(6.3e-4, 3.7e-4, 1.1e-6, 0.7e-6);  // well away from the oxide lines
    Surface s = chip::surface(x, y);
    EXPECT_EQ(s.m, Material::Silicon);
    EXPECT_LE(std::abs(s.h), 8e-9);
    EXPECT_EQ(s.h, roughness(x, y));
    // Through the whole specimen: silicon at distance z - h above the chip.
    Sdf d = specimen::eval(SpecimenConfig{}, {x - 6e-3, y, 2e-6});
    EXPECT_EQ(d.material, Material::Silicon);
    EXPECT_EQ(d.distance, 2e-6 - s.h);
}

TEST(Chip, GoldCrossAtTheCentre) {
    struct Case {
        double x, y;
        bool gold;
    } cases[] = {{0, 0, true},         {5.9e-5, 0, true},   {0, -5.9e-5, true}, {2.9e-6, 3e-5, true},
                 {-3e-5, 2.9e-6, true}, {6.1e-5, 0, false}, {0, 6.1e-5, false}, {3e-5, 3.1e-6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        Surface s = chip::surface(c.x, c.y);
        if (c.gold) {
            EXPECT_EQ(s.m, Material::Gold);
            EXPECT_EQ(s.h, 5e-7);
            Sdf d = chip::eval(c.x, c.y, 1e-6);
            EXPECT_EQ(d.material, Material::Gold);
            EXPECT_EQ(d.distance, 1e-6 - 5e-7);
        } else {
            EXPECT_LT(s.h, 1e-7);  // only roughness here: no feature may stand next to the cross
        }
    }
}

TEST(Chip, NoLatticeFeatureCentredNextToTheCross) {
    int excluded = 0, kept = 0;
    for (int i = -6; i < 6; ++i) {
        for (int j = -6; j < 6; ++j) {
            std::uint32_t h = hash(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), 0x5eed);
            double cx = (i + 0.5) * 2.5e-5 + (unit(h, 1) - 0.5) * 8e-6;
            double cy = (j + 0.5) * 2.5e-5 + (unit(h, 2) - 0.5) * 8e-6;
            bool zone = (std::abs(cx) < 7.2e-5 && std::abs(cy) < 1.6e-5) ||
                        (std::abs(cy) < 7.2e-5 && std::abs(cx) < 1.6e-5);
            Surface s;
            chip::lattice_feature(cx, cy, s);
            bool bump = h % 8 <= 2;  // bumps and pyramids are highest at their centre
            if (zone) {
                ++excluded;
                EXPECT_EQ(s.h, 0) << i << "," << j;
            } else if (bump) {
                ++kept;
                EXPECT_GT(s.h, 5e-7) << i << "," << j;
            }
        }
    }
    EXPECT_GT(excluded, 4);
    EXPECT_GT(kept, 4);
}

TEST(Chip, OxideLinesOutsideTheCentreOnly) {
    // On the line x = 5e-4: oxide 1e-6 high.
    auto [x, y] = first_plain(5e-4, 3.3e-4, 0, 1.3e-6);
    Surface on = chip::surface(x, y);
    EXPECT_EQ(on.m, Material::Oxide);
    EXPECT_EQ(on.h, 1e-6);
    // 5.5 um off the line the ridge has ended.
    Surface off = chip::surface(x + 5.5e-6, y);
    if (plain(x + 5.5e-6, y)) {
        EXPECT_EQ(off.m, Material::Silicon);
    }
    // Halfway up the flank of the ridge.
    EXPECT_NEAR(chip::surface(x + 5e-6 - 3e-7, y).h, 0.5e-6, 1e-12);
    // The line through x = 0 is absent within 1.2e-4 of the centre and present beyond.
    auto [x0, y0] = first_plain(0, 7e-5, 0, 1e-6);
    ASSERT_LT(y0, 1.2e-4);
    EXPECT_EQ(chip::surface(x0, y0).m, Material::Silicon);
    auto [x1, y1] = first_plain(0, 1.3e-4, 0, 1e-6);
    EXPECT_EQ(chip::surface(x1, y1).m, Material::Oxide);
}

TEST(Chip, SurfaceMaterialIsAFiveNanometreSkin) {
    auto [x, y] = first_plain(-7.5e-4, 4.1e-4, 0, 1.1e-6);
    ASSERT_EQ(chip::surface(x, y).m, Material::Oxide);
    struct Case {
        double z;
        Material m;
    } cases[] = {{1e-6 - 1e-9, Material::Oxide}, {1e-7, Material::Oxide}, {-4e-9, Material::Oxide},
                 {-6e-9, Material::Silicon},     {-1e-6, Material::Silicon}};
    for (const auto& c : cases) {
        Sdf d = chip::eval(x, y, c.z);
        EXPECT_EQ(d.material, c.m) << c.z;
        EXPECT_LT(d.distance, 0);
    }
}

TEST(Chip, TrenchesLowerTheSurfaceAndParticlesAreGold) {
    int trenches = 0, particles = 0;
    for (int i = 10; i < 40 && (trenches < 3 || particles < 3); ++i) {
        for (int j = 10; j < 40; ++j) {
            std::uint32_t h = hash(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), 0x5eed);
            double cx = (i + 0.5) * 2.5e-5 + (unit(h, 1) - 0.5) * 8e-6;
            double cy = (j + 0.5) * 2.5e-5 + (unit(h, 2) - 0.5) * 8e-6;
            if (h % 8 == 4) {
                Surface s{1e-9, Material::Silicon};
                chip::lattice_feature(cx, cy, s);
                EXPECT_EQ(s.h, -2e-6);
                EXPECT_EQ(s.m, Material::Silicon);
                ++trenches;
            }
            std::uint32_t hp = hash(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), 0xa11);
            if (unit(hp, 0) <= 0.12) {
                double px = (i + 0.25 + 0.5 * unit(hp, 1)) * 3e-6, py = (j + 0.25 + 0.5 * unit(hp, 2)) * 3e-6;
                double r = (0.05 + 0.25 * unit(hp, 3)) * 1e-6;
                Surface s{2e-9, Material::Silicon};
                chip::particle(px, py, s);
                EXPECT_EQ(s.m, Material::Gold);
                EXPECT_NEAR(s.h, 2e-9 + r, 1e-18);
                ++particles;
            }
        }
    }
    EXPECT_GE(trenches, 3);
    EXPECT_GE(particles, 3);
}

TEST(Chip, NearbyPointsReuseTheirCellsBitForBit) {
    // Walks of small steps over the chip, each surface compared with one worked out after a
    // point in other lattice cells.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> start(-2e-4, 2e-4), step(-4e-7, 4e-7);
    const auto fresh = [](double x, double y) {
        chip::surface(x + 7.7e-5, y - 3.1e-5);
        return chip::surface(x, y);
    };
    std::array<int, kMaterialCount> seen{};
    for (int walk = 0; walk < 400; ++walk) {
        double x = start(rng), y = start(rng);
        for (int k = 0; k < 60; ++k) {
            x += step(rng);
            y += step(rng);
            const Surface a = chip::surface(x, y);
            const Sdf e = chip::eval(x, y, 1e-7);
            const Surface b = fresh(x, y);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(a.h), std::bit_cast<std::uint64_t>(b.h)) << x << "," << y;
            ASSERT_EQ(a.m, b.m);
            const Sdf again = chip::eval(x, y, 1e-7);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(e.distance), std::bit_cast<std::uint64_t>(again.distance));
            ++seen[static_cast<std::size_t>(a.m)];
        }
    }
    // Bumps, domes, rings, particles and plain silicon all came up.
    EXPECT_GT(seen[static_cast<std::size_t>(Material::Silicon)], 0);
    EXPECT_GT(seen[static_cast<std::size_t>(Material::Oxide)], 0);
    EXPECT_GT(seen[static_cast<std::size_t>(Material::Gold)], 0);
}

TEST(Chip, OutsideTheFootprintIsThePlainBlock) {
    // Beside the chip: the distance to the block's side or top face.
    Sdf side = chip::eval(1.6e-3, 2e-4, -1e-4);
    EXPECT_EQ(side.material, Material::Silicon);
    EXPECT_NEAR(side.distance, 1e-4, 1e-15);
    Sdf above = chip::eval(-1.55e-3, 0, 1e-4);
    EXPECT_NEAR(above.distance, 1e-4, 1e-15);
    // Inside, deep below the surface, the nearest face is the bottom on the plate.
    Sdf deep = chip::eval(1e-3, 1e-3, -3.9e-4);
    EXPECT_EQ(deep.material, Material::Silicon);
    EXPECT_NEAR(deep.distance, -1e-5, 1e-15);
}

// ---- the holder --------------------------------------------------------------------------

TEST(Specimen, HolderPartsAtKnownPoints) {
    struct Case {
        const char* name;
        Vec3 p;
        Material m;
        double d;
    } cases[] = {
        {"above plate, far from slots", {0, -5e-3, 2e-3}, Material::Aluminium, 2.4e-3},
        {"below the plate top", {0, -5e-3, -5e-4}, Material::Aluminium, -1e-4},
        {"pocket floor under grid 1", {0, 0, -1.4e-3}, Material::Aluminium, 1e-4},
        {"pocket floor under grid 2", {6e-3, 0, -1.45e-3}, Material::Aluminium, 5e-5},
        {"beyond the plate rim", {0.0105, 0, -5e-4}, Material::Aluminium, 5e-4},
        {"platinum target top", {0, 2.3e-3, 1e-6}, Material::PlatinumSputter, 1e-6},
        {"inside the platinum target", {1e-4, 2.3e-3, -1e-4}, Material::PlatinumSputter, -1e-4},
        {"beside the platinum target", {3e-4, 2.3e-3, -2e-4}, Material::PlatinumSputter, 5e-5},
        {"above the chip edge", {-6e-3 - 1.55e-3, 0, 1e-4}, Material::Silicon, 1e-4},
        {"plate next to the chip", {-6e-3 + 1.7e-3, 0, -3.5e-4}, Material::Aluminium, 5e-5},
        {"continuous film of grid 2", {6e-3 + 6.35e-5, 6.35e-5, 3e-8}, Material::Carbon, 1e-8},
        {"clip ring of grid 1", {0, -1.5e-3, 2e-4}, Material::Copper, -5e-5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sdf d = specimen::eval(SpecimenConfig{}, c.p);
        EXPECT_EQ(d.material, c.m);
        EXPECT_NEAR(d.distance, c.d, 1e-12);
    }
}

TEST(Specimen, GridsSitInTheirPockets) {
    SpecimenConfig cfg{{100, Film::Continuous, Load::Empty}, {400, Film::None, Load::Tissue}};
    for (double dx : {-1e-3, 0.0, 2.3e-4}) {
        for (double z : {-1e-5, 1e-8, 5e-5}) {
            Sdf a = specimen::eval(cfg, {dx, 1e-4, z});
            Sdf ga = grid::eval(cfg.grid1, dx, 1e-4, z);
            EXPECT_EQ(a.distance, ga.distance);
            EXPECT_EQ(a.material, ga.material);
            Sdf b = specimen::eval(cfg, {6e-3 + dx, 1e-4, z});
            Sdf gb = grid::eval(cfg.grid2, 6e-3 + dx - 6e-3, 1e-4, z);
            EXPECT_EQ(b.distance, gb.distance);
            EXPECT_EQ(b.material, gb.material);
        }
    }
}

// The grids evaluated everywhere, in the same order with the same tie rule. The chip keeps
// its slot test: its corners reach out to 2.1e-3, beyond the slot radius of 1.8e-3, so the
// test is part of the field's definition there (see ChipCornersBeyondTheSlotRadius).
Sdf eval_everything(const SpecimenConfig& cfg, Vec3 p) {
    double x = p.x, y = p.y, z = p.z;
    double pocket1 = std::max(noise::planar_length(x, y) - 1.75e-3, -1.5e-3 - z);
    double pocket2 = std::max(noise::planar_length(x - 6e-3, y) - 1.75e-3, -1.5e-3 - z);
    Sdf best{std::max({z + 4e-4, -pocket1, -pocket2, noise::planar_length(x, y) - 0.01}), Material::Aluminium};
    double target = std::max({std::abs(x) - 2.5e-4, std::abs(y - 2.3e-3) - 1.5e-4, z, -4e-4 - z});
    if (target < best.distance) best = {target, Material::PlatinumSputter};
    if (noise::planar_length(x + 6e-3, y) - 1.8e-3 < best.distance) {
        Sdf c = chip::eval(x + 6e-3, y, z);
        if (c.distance < best.distance) best = c;
    }
    for (Sdf c : {grid::eval(cfg.grid1, x, y, z), grid::eval(cfg.grid2, x - 6e-3, y, z)})
        if (c.distance < best.distance) best = c;
    return best;
}

TEST(Specimen, SkippingFarSlotsNeverChangesTheAnswer) {
    // Loads whose field stays above the slot circle's distance (the tissue block's scaled
    // ellipsoid does not, so far away it may differ, harmlessly, from an evaluation in full).
    SpecimenConfig configs[] = {SpecimenConfig{},
                                {{300, Film::None, Load::Empty}, {100, Film::Holey, Load::Cells}},
                                {{400, Film::Continuous, Load::Cells}, {200, Film::Holey, Load::Empty}}};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> ux(-1.05e-2, 1.05e-2), uy(-4e-3, 4e-3), uz(-1.6e-3, 1e-3);
    for (const auto& cfg : configs) {
        for (int n = 0; n < 20000; ++n) {
            Vec3 p{ux(rng), uy(rng), n % 2 ? uz(rng) * 0.01 : uz(rng)};
            Sdf fast = specimen::eval(cfg, p);
            Sdf full = eval_everything(cfg, p);
            ASSERT_EQ(fast.distance, full.distance) << p.x << "," << p.y << "," << p.z;
            ASSERT_EQ(fast.material, full.material) << p.x << "," << p.y << "," << p.z;
        }
    }
}

// A scratch handed from query to query only saves work: rays straight down, the steps of a
// normal and short random walks over the chip and both grids give, bit for bit, what queries
// without a scratch give, whatever was asked before (another grid, another configuration).
TEST(Specimen, SharedScratchGivesTheFieldOfFreshQueries) {
    const std::array<SpecimenConfig, 2> configs{
        SpecimenConfig{},
        SpecimenConfig{GridConfig{300, Film::Continuous, Load::Cells}, GridConfig{100, Film::Holey, Load::Tissue}}};
    const std::array<Vec3, 3> centres{Vec3{specimen::kChipX, 0, 0}, Vec3{specimen::kGrid1X, 0, 0},
                                      Vec3{specimen::kGrid2X, 0, 0}};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> across(-3e-4, 3e-4), up(-2e-6, 8e-6), step(-2e-7, 2e-7);
    SpecimenScratch scratch;
    int compared = 0, chip_or_grid = 0;
    for (int n = 0; n < 600; ++n) {
        const SpecimenConfig& config = configs[static_cast<std::size_t>(n / 3) % 2];
        Vec3 p = centres[static_cast<std::size_t>(n) % 3] + Vec3{across(rng), across(rng), up(rng)};
        for (int k = 0; k < 24; ++k) {
            // Down the column, then a few steps aside, as a ray and its normal do.
            p = k < 12 ? p + Vec3{0, 0, -4e-7} : p + Vec3{step(rng), step(rng), step(rng)};
            const Sdf shared = specimen::eval(config, p, scratch);
            const Sdf fresh = specimen::eval(config, p);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(shared.distance), std::bit_cast<std::uint64_t>(fresh.distance))
                << p.x << "," << p.y << "," << p.z;
            ASSERT_EQ(shared.material, fresh.material);
            ++compared;
            chip_or_grid += fresh.material != Material::Aluminium;
        }
    }
    EXPECT_EQ(compared, 600 * 24);
    EXPECT_GT(chip_or_grid, 5000);
}

TEST(Specimen, ChipCornersBeyondTheSlotRadius) {
    // Low beside a chip corner, 2e-3 from the chip centre: the plate top is nearer than the
    // slot circle, so the chip is not consulted although its corner face is nearer still.
    Vec3 p{-6e-3 + 1.55e-3, 1.3e-3, -2.5e-4};
    EXPECT_NEAR(chip::eval(p.x + 6e-3, p.y, p.z).distance, 5e-5, 1e-15);
    Sdf d = specimen::eval(SpecimenConfig{}, p);
    EXPECT_EQ(d.material, Material::Aluminium);
    EXPECT_NEAR(d.distance, 1.5e-4, 1e-15);
    // Higher up the slot circle is nearer than the plate and the corner counts.
    Sdf up = specimen::eval(SpecimenConfig{}, {p.x, p.y, 1e-4});
    EXPECT_EQ(up.material, Material::Silicon);
}

TEST(Specimen, FarAndNotANumberPointsStayDefined) {
    // Huge coordinates: everything is far away (the sanitizer build checks the integer casts).
    for (Vec3 p : {Vec3{1e300, -1e300, 0}, Vec3{0, 0, 1e300}, Vec3{-1e20, 3e19, -1e20}, Vec3{-6e-3, 0, 1e200}}) {
        Sdf d = specimen::eval(SpecimenConfig{}, p);
        EXPECT_GT(d.distance, 1e19);
    }
    // Not-a-number reaches the answer instead of being mistaken for a place.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(chip::surface(nan, 1e-4).h));
    EXPECT_TRUE(std::isnan(noise::value_noise(nan, 0, 1)));
    EXPECT_TRUE(std::isnan(grid::eval({200, Film::Holey, Load::Cells}, 1e-5, nan, 1e-6).distance));
}

// ---- bounds over boxes -----------------------------------------------------------------

// The bound over a box is never above the field anywhere in it: random boxes of many sizes
// near the surfaces of every part (ice over cells and bars, films, tissue, clip ring, rim,
// plate, target, the second grid), sampled at their corners and inside.
TEST(SpecimenBound, NeverAboveTheFieldInTheBox) {
    const std::array<SpecimenConfig, 3> configs{
        SpecimenConfig{},
        SpecimenConfig{GridConfig{100, Film::None, Load::Tissue}, GridConfig{400, Film::Holey, Load::Cells}},
        SpecimenConfig{GridConfig{300, Film::Continuous, Load::Cells}, GridConfig{200, Film::None, Load::Empty}}};
    struct Region {
        const char* name;
        Vec3 centre;
        Vec3 spread;  // half extents of where box centres fall
    };
    const std::array<Region, 7> regions{{
        {"grid 1 surface", {0, 0, 2e-6}, {3e-4, 3e-4, 4e-6}},
        {"grid 1 rim and clip", {1.4e-3, 0, 1e-4}, {1.5e-4, 1.5e-4, 1.5e-4}},
        {"grid 2 surface", {specimen::kGrid2X, 0, 2e-6}, {3e-4, 3e-4, 4e-6}},
        {"pocket and plate", {3e-3, 1.5e-3, -6e-4}, {1.5e-3, 1e-3, 8e-4}},
        {"target", {0, specimen::kTargetY, 1e-5}, {4e-4, 3e-4, 2e-5}},
        {"tissue block", {0, 0, 8e-5}, {2.5e-4, 2e-4, 8e-5}},
        {"far above", {0, 0, 5e-3}, {8e-3, 3e-3, 2e-3}},
    }};
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> unit(-1, 1), in(0, 1);
    SpecimenScratch scratch;
    int finite = 0, tight = 0;
    for (const SpecimenConfig& config : configs)
        for (const Region& region : regions)
            for (int n = 0; n < 400; ++n) {
                const Vec3 c = region.centre + Vec3{region.spread.x * unit(rng), region.spread.y * unit(rng),
                                                    region.spread.z * unit(rng)};
                // Half sizes from 1e-9 to 1e-4 m, each axis its own.
                auto size = [&] { return std::pow(10.0, -9 + 5 * in(rng)); };
                const Vec3 h{size(), size(), size()};
                const Box box{c - h, c + h};
                const double bound = specimen::lower_bound(config, box, scratch);
                ASSERT_FALSE(std::isnan(bound)) << region.name;
                if (bound == -std::numeric_limits<double>::infinity()) continue;
                ++finite;
                double least = std::numeric_limits<double>::infinity();
                for (int k = 0; k < 40; ++k) {
                    const Vec3 p = k < 8 ? Vec3{k & 1 ? box.hi.x : box.lo.x, k & 2 ? box.hi.y : box.lo.y,
                                                k & 4 ? box.hi.z : box.lo.z}
                                         : c + Vec3{h.x * unit(rng), h.y * unit(rng), h.z * unit(rng)};
                    const double d = specimen::eval(config, p).distance;
                    ASSERT_GE(d, bound) << region.name << " at " << p.x << "," << p.y << "," << p.z << " box half "
                                        << h.x << "," << h.y << "," << h.z;
                    least = std::min(least, d);
                }
                // Boxes above the surface are bounded closely enough to be of use.
                tight += least > 0 && bound > 0.5 * least;
            }
    EXPECT_GT(finite, 4000);
    EXPECT_GT(tight, 1500);
}

// Along straight ways leaving just above the surface (as the openness rays of a hit do), the
// bound is never above the field at any point of the ways, and over plain ice it is of use.
TEST(SpecimenBound, NeverAboveTheFieldAlongWays) {
    const std::array<SpecimenConfig, 2> configs{
        SpecimenConfig{},
        SpecimenConfig{GridConfig{400, Film::Holey, Load::Cells}, GridConfig{100, Film::Continuous, Load::Cells}}};
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(-1, 1), in(0, 1);
    SpecimenScratch scratch;
    int finite = 0, useful = 0;
    for (const SpecimenConfig& config : configs)
        for (int n = 0; n < 3000; ++n) {
            const double cx = n % 2 ? specimen::kGrid2X : specimen::kGrid1X;
            const double x = cx + 3e-4 * unit(rng), y = 3e-4 * unit(rng);
            // Just above the surface: its distance from 6 µm up, less a little.
            const double above = specimen::eval(config, {x, y, 6e-6}).distance;
            const Vec3 origin{x, y, 6e-6 - above * (1 - 0.01 * in(rng)) + 4e-8 * unit(rng)};
            std::array<Vec3, 5> dirs;
            for (Vec3& d : dirs) d = Vec3{unit(rng), unit(rng), n % 5 ? in(rng) + 0.2 : unit(rng)}.normalized();
            const std::size_t count = 1 + static_cast<std::size_t>(n) % 5;
            const double reach = std::pow(10.0, -6.7 + 1.5 * in(rng));
            const double from = reach * (n % 3 ? 0.05 : 0.6) * in(rng);
            const Ways ways{origin, std::span<const Vec3>(dirs.data(), count), from, reach};
            // The distance at the origin known (as a frame knows its rays' first samples) or not.
            const double floor = n % 4 < 2 ? specimen::eval(config, origin).distance : -kInf;
            const double bound = specimen::lower_bound(config, ways.box(), ways, floor, scratch);
            ASSERT_FALSE(std::isnan(bound));
            if (bound == -std::numeric_limits<double>::infinity()) continue;
            ++finite;
            useful += bound >= 0.005 * reach;
            for (std::size_t k = 0; k < count; ++k)
                for (int i = 0; i <= 20; ++i) {
                    const double t = ways.from + (ways.to - ways.from) * (i / 20.0);
                    const Vec3 p = origin + dirs[k] * t;
                    ASSERT_GE(specimen::eval(config, p).distance, bound)
                        << n << " way " << k << " at " << p.x << "," << p.y << "," << p.z;
                }
        }
    EXPECT_GT(finite, 3000);
    EXPECT_GT(useful, 2000);
}

// Where a bound cannot be told it says so rather than guessing.
TEST(SpecimenBound, UnknownOverTheChipOrAFieldThatIsNotFinite) {
    SpecimenScratch scratch;
    const SpecimenConfig config;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(specimen::lower_bound(config, {{specimen::kChipX, 0, 1e-6}, {specimen::kChipX + 1e-6, 1e-6, 2e-6}}, scratch),
              -inf);
    EXPECT_EQ(specimen::lower_bound(config, {{0, 0, 1e-6}, {nan, 1e-6, 2e-6}}, scratch), -inf);
    EXPECT_EQ(specimen::lower_bound(config, {{0, 0, 1e-6}, {1e-6, inf, 2e-6}}, scratch), -inf);
    // High over the plain ice of grid 1 the bound is of use: the ice is at most a few µm high.
    const double high = specimen::lower_bound(config, {{2e-5, 2e-5, 2e-5}, {2.2e-5, 2.2e-5, 3e-5}}, scratch);
    EXPECT_GT(high, 1e-5);
    EXPECT_LE(high, specimen::eval(config, {2e-5, 2e-5, 2e-5}).distance);
}

// ---- configuration and layout ------------------------------------------------------------

TEST(SpecimenJson, DefaultIsTheFreshSimulatorsLoad) {
    SpecimenConfig c;
    EXPECT_EQ(json::dump_compact(json::to_json(c)),
              R"({"grid1":{"mesh":200,"film":"holey","load":"cells"},)"
              R"("grid2":{"mesh":200,"film":"continuous","load":"empty"}})");
}

TEST(SpecimenJson, RoundTripsAndAcceptsTheArrayForm) {
    SpecimenConfig c{{400, Film::None, Load::Tissue}, {100, Film::Holey, Load::Empty}};
    auto back = json::from_text<SpecimenConfig>(json::dump_compact(json::to_json(c)));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c);
    auto arr = json::from_text<SpecimenConfig>(R"([[400,"none","tissue"],{"load":"empty","mesh":100,"film":"holey"}])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, c);
    auto extra = json::from_text<SpecimenConfig>(
        R"({"grid2":[100,"holey","empty"],"note":1,"grid1":[400,"none","tissue"]})");
    ASSERT_TRUE(extra.ok()) << extra.error().display();
    EXPECT_EQ(*extra, c);
}

TEST(SpecimenJson, ReaderRefusals) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"grid1":[200,"none","empty"]})", "missing field `grid2`"},
        {R"({"grid1":[200,"none","empty"],"grid2":[200,"none","empty"],"grid1":[100,"none","empty"]})",
         "duplicate field `grid1`"},
        {R"([[200,"none","empty"]])", "invalid length 1, expected an array of 2 elements"},
        {R"({"grid1":[200,"none","empty"],"grid2":[200,"lacey","empty"]})",
         "unknown variant `lacey`, expected one of `none`, `continuous`, `holey`"},
        {R"("grids")", "invalid type: string \"grids\", expected a map"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<SpecimenConfig>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(SpecimenLayout, FollowsTheMeshAndLoadOfEachGrid) {
    SpecimenConfig c{{300, Film::Holey, Load::Tissue}, {100, Film::None, Load::Cells}};
    HolderLayout l = specimen::layout(c);
    EXPECT_EQ(l.grids[0].bar_pitch, 0.0254 / 300);
    EXPECT_EQ(l.grids[0].bar_width, 3.1e-5);
    EXPECT_EQ(l.grids[1].bar_pitch, 0.0254 / 100);
    EXPECT_EQ(l.grids[1].bar_width, 5e-5);
    EXPECT_EQ(l.grids[0].config, c.grid1);
    EXPECT_EQ(l.grids[1].config, c.grid2);
    EXPECT_TRUE(l.grids[0].tissue.has_value());
    EXPECT_FALSE(l.grids[1].tissue.has_value());
    EXPECT_EQ(l.grids[1].centre, (std::array<double, 2>{6e-3, 0}));
}

TEST(SpecimenLayout, JsonKeysAndValues) {
    SpecimenConfig c{{400, Film::Continuous, Load::Tissue}, {200, Film::None, Load::Empty}};
    std::string text = json::dump_compact(json::to_json(specimen::layout(c)));
    const char* want =
        R"({"plate_radius":0.01,"plate_top":-0.0004,"pocket_bottom":-0.0015,"chip_centre":[-0.006,0.0],)"
        R"("chip_half":0.0015,"pt_target_centre":[0.0,0.0023],"pt_target_half":[0.00025,0.00015],"grids":[)"
        R"({"centre":[0.0,0.0],"radius":0.0015,"clip_inner":0.0013,"clip_outer":0.00175,"clip_top":0.00025,)"
        R"("bar_pitch":6.35e-05,"bar_width":2.6e-05,"config":{"mesh":400,"film":"continuous","load":"tissue"},)"
        R"("tissue":[[0.0,0.0,6e-05],[0.00022,0.00016,7e-05]]},)"
        R"({"centre":[0.006,0.0],"radius":0.0015,"clip_inner":0.0013,"clip_outer":0.00175,"clip_top":0.00025,)"
        R"("bar_pitch":0.000127,"bar_width":3.7e-05,"config":{"mesh":200,"film":"none","load":"empty"},)"
        R"("tissue":null}]})";
    EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace quorin
