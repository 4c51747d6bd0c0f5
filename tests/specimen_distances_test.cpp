// The field's distances at four and eight points taken together (specimen and scene) against the
// one-point evaluation, bit for bit, over tables of regions, specimen loads and scenes; and the
// march, normal and openness that take their samples together against the one-sample forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/scene.hpp"
#include "core/specimen/specimen.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Points scattered over a box: centre ± spread in x and y, z from z_lo to z_hi.
struct Region {
    const char* name;
    Vec3 centre;
    double spread;
    double z_lo, z_hi;
};

const std::vector<Region>& regions() {
    static const std::vector<Region> r{
        {"grid 1 centre, over the ice", {0, 0, 0}, 6e-5, -2e-6, 8e-6},
        {"grid 1 centre, high above", {0, 0, 0}, 4e-4, 1e-5, 3e-4},
        {"a cell of grid 1 and the ice's skirt around it", kClearCellPoint, 4.5e-6, -5e-7, 5e-6},
        {"grid 1 near a bar crossing", {0.0254 / 200, 0.0254 / 200, 0}, 3e-5, -2e-5, 6e-6},
        {"grid 1 rim and clip ring", {1.35e-3, 0, 0}, 2e-4, -4e-5, 3e-4},
        {"the platinum target", {0, 2.3e-3, 0}, 3e-4, -5e-4, 1e-4},
        {"the chip", {-6e-3, 0, 0}, 5e-5, -2e-6, 4e-6},
        {"grid 2", {6e-3, 0, 0}, 1e-4, -2e-5, 1e-5},
        {"between the slots", {-3e-3, 0, 0}, 3e-3, -1.6e-3, 3e-4},
        {"the plate's edge", {9.9e-3, 0, 0}, 2e-4, -1e-3, 1e-4},
    };
    return r;
}

std::vector<SpecimenConfig> configs() {
    return {
        SpecimenConfig{},
        SpecimenConfig{GridConfig{100, Film::Continuous, Load::Cells}, GridConfig{400, Film::None, Load::Empty}},
        SpecimenConfig{GridConfig{300, Film::None, Load::Empty}, GridConfig{200, Film::Holey, Load::Cells}},
        SpecimenConfig{GridConfig{200, Film::Holey, Load::Tissue}, GridConfig{300, Film::Holey, Load::Tissue}},
    };
}

std::vector<Vec3> scatter(const Region& r, std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0), w(0.0, 1.0);
    std::vector<Vec3> out;
    for (std::size_t k = 0; k < n; ++k)
        out.push_back({r.centre.x + r.spread * u(rng), r.centre.y + r.spread * u(rng),
                       r.z_lo + (r.z_hi - r.z_lo) * w(rng)});
    return out;
}

// Each check runs for four and for eight points side by side (lane sets of both widths).
template <std::size_t N>
void side_by_side_equal_one_at_a_time() {
    for (const SpecimenConfig& config : configs()) {
        for (const Region& region : regions()) {
            SpecimenScratch shared;
            const std::vector<Vec3> pts = scatter(region, 400, 7);
            for (std::size_t i = 0; i + N <= pts.size(); i += N) {
                std::array<Vec3, N> p;
                for (std::size_t k = 0; k < N; ++k) p[k] = pts[i + k];
                const std::array<double, N> got = specimen::distances(config, p, shared);
                for (std::size_t k = 0; k < N; ++k)
                    ASSERT_EQ(bits(got[k]), bits(specimen::eval(config, p[k]).distance))
                        << N << " lanes, " << region.name << " grid1 mesh " << config.grid1.mesh << " point " << i + k;
            }
        }
    }
}

TEST(SpecimenDistances, SideBySideEqualOneAtATimeBitForBit) {
    side_by_side_equal_one_at_a_time<4>();
    side_by_side_equal_one_at_a_time<8>();
}

template <std::size_t N>
void kept_columns_change_nothing() {
    // The same columns at many heights (rays straight down), the lanes mixing regions, a point
    // repeated, and one scratch carried across two specimen configurations.
    const std::vector<SpecimenConfig> cs = configs();
    SpecimenScratch shared;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        const SpecimenConfig& config = cs[static_cast<std::size_t>(round) % 2];
        std::array<Vec3, N> p;
        for (std::size_t k = 0; k < N; k += 4) {
            p[k] = Vec3{3e-5 * u(rng), 3e-5 * u(rng), 0};
            p[k + 1] = Vec3{-6e-3 + 2e-5 * u(rng), 2e-5 * u(rng), 0};
            p[k + 2] = Vec3{2e-5 * u(rng), 2e-5 * u(rng), 0};
            p[k + 3] = Vec3{6e-3 + 1e-4 * u(rng), 0, 0};
        }
        if (round % 3 == 0) p[2] = p[0];
        for (int step = 0; step < 6; ++step) {
            for (Vec3& q : p) q.z = 3e-6 * u(rng);
            const std::array<double, N> got = specimen::distances(config, p, shared);
            for (std::size_t k = 0; k < N; ++k)
                ASSERT_EQ(bits(got[k]), bits(specimen::eval(config, p[k]).distance)) << N << " lanes, round " << round;
        }
    }
}

template <std::size_t N>
void lanes_taking_new_columns_one_at_a_time_change_nothing() {
    // Rays straight down over the ice, a finished ray's lane taken by a new column while the
    // others stay on theirs (as the pixels of a row march).
    for (const SpecimenConfig& config : configs()) {
        SpecimenScratch shared;
        std::mt19937_64 rng(23);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::array<Vec3, N> p;
        for (Vec3& q : p) q = Vec3{3e-5 * u(rng), 3e-5 * u(rng), 0};
        for (int step = 0; step < 400; ++step) {
            if (step % 3 == 0) {
                const std::size_t k = static_cast<std::size_t>(rng() % N);
                p[k] = Vec3{3e-5 * u(rng), 3e-5 * u(rng), 0};
            }
            for (Vec3& q : p) q.z = 4e-6 * u(rng);
            const std::array<double, N> got = specimen::distances(config, p, shared);
            for (std::size_t k = 0; k < N; ++k)
                ASSERT_EQ(bits(got[k]), bits(specimen::eval(config, p[k]).distance))
                    << N << " lanes, grid1 mesh " << config.grid1.mesh << " step " << step << " lane " << k;
        }
    }
}

TEST(SpecimenDistances, KeptColumnsAndCellsChangeNothing) {
    kept_columns_change_nothing<4>();
    kept_columns_change_nothing<8>();
    lanes_taking_new_columns_one_at_a_time_change_nothing<4>();
    lanes_taking_new_columns_one_at_a_time_change_nothing<8>();
}

template <std::size_t N>
void neighbouring_columns_change_nothing() {
    // Lanes walking over the ice in short steps (as the openness rays do), each lane on its own
    // path, so that the kept noise corners and cells are reused while the lanes stay in their
    // lattice cells and replaced as single lanes cross into the next: the step sizes run from
    // far below to above the lattice pitches, one lane at times standing still.
    struct Walk {
        const char* name;
        Vec3 start;
        double step;  // largest step in x and y
    };
    const std::vector<Walk> walks{
        {"fine steps, ice centre", {2e-6, -3e-6, 0}, 2e-8},
        {"pixel steps, ice centre", {-1e-5, 4e-6, 0}, 3e-7},
        {"steps across noise cells", {1.9e-5, 1.9e-5, 0}, 4e-6},
        {"steps across cell lattice cells", {1.4e-5, -1.6e-5, 0}, 9e-6},
        {"near a bar", {0.0254 / 200 - 2.2e-5, 3e-6, 0}, 1e-6},
    };
    for (const SpecimenConfig& config : configs()) {
        for (const Walk& walk : walks) {
            SpecimenScratch shared;
            std::mt19937_64 rng(5);
            std::uniform_real_distribution<double> u(-1.0, 1.0), w(0.0, 1.0);
            std::array<Vec3, N> p;
            for (std::size_t k = 0; k < N; ++k)
                p[k] = walk.start + Vec3{1e-6 * static_cast<double>(k % 3), -1e-6 * static_cast<double>(k % 2), 0};
            for (int step = 0; step < 300; ++step) {
                for (std::size_t k = 0; k < N; ++k) {
                    if (k == 3 && step % 4 == 0) continue;  // a lane standing still
                    p[k].x += walk.step * u(rng);
                    p[k].y += walk.step * u(rng);
                    p[k].z = -1e-7 + 2e-6 * w(rng);
                }
                const std::array<double, N> got = specimen::distances(config, p, shared);
                for (std::size_t k = 0; k < N; ++k)
                    ASSERT_EQ(bits(got[k]), bits(specimen::eval(config, p[k]).distance))
                        << N << " lanes, " << walk.name << " grid1 mesh " << config.grid1.mesh << " step " << step
                        << " lane " << k;
            }
        }
    }
}

TEST(SpecimenDistances, NeighbouringColumnsSharingNoiseCornersAndCellsChangeNothing) {
    neighbouring_columns_change_nothing<4>();
    neighbouring_columns_change_nothing<8>();
}

TEST(SpecimenDistances, PointsFarOutOrNotFiniteGiveTheOnePointValue) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const std::vector<std::array<Vec3, 4>> cases{
        {Vec3{nan, 0, 0}, Vec3{0, 0, 1e-6}, Vec3{1e-5, 0, 0}, Vec3{0, 1e-5, 0}},
        {Vec3{0, 0, inf}, Vec3{0, 0, -inf}, Vec3{inf, 0, 0}, Vec3{0, -inf, 0}},
        {Vec3{5e3, 0, 0}, Vec3{0, -2e4, 0}, Vec3{0, 0, 1e-6}, Vec3{1e-5, 1e-5, -1e-7}},
        {Vec3{-0.0, -0.0, -0.0}, Vec3{0, 0, 0}, Vec3{-1e-300, 1e-300, 0}, Vec3{0, 0, -1e-300}},
    };
    const Vec3 plain{1e-6, -2e-6, 5e-7};
    for (const auto& p : cases) {
        SpecimenScratch scratch;
        const std::array<double, 4> got = specimen::distances(SpecimenConfig{}, p, scratch);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(bits(got[k]), bits(specimen::eval(SpecimenConfig{}, p[k]).distance))
                << p[k].x << " " << p[k].y << " " << p[k].z;
        // Eight lanes: the case's points among ordinary ones, in either half.
        for (const std::size_t at : {0, 4}) {
            std::array<Vec3, 8> q;
            q.fill(plain);
            for (std::size_t k = 0; k < 4; ++k) q[at + k] = p[k];
            const std::array<double, 8> got8 = specimen::distances(SpecimenConfig{}, q, scratch);
            for (std::size_t k = 0; k < 8; ++k)
                EXPECT_EQ(bits(got8[k]), bits(specimen::eval(SpecimenConfig{}, q[k]).distance))
                    << "lane " << k << ": " << q[k].x << " " << q[k].y << " " << q[k].z;
        }
    }
}

// Scenes with what the field joins to the specimen: milled and coated edits, a needle with
// an adaptor and a cut, a lifted body set down elsewhere.
std::vector<std::pair<std::string, Scene>> scenes() {
    std::vector<std::pair<std::string, Scene>> out;
    out.emplace_back("bare", Scene{});
    {
        Scene s;
        auto& e = s.edits.mut();
        e.push_back(Edit::remove_box({1e-6, 0, -1e-6}, {4e-6, 3e-6, 2e-6}));
        e.push_back(Edit::shape(EditKind::Remove, Material::Void, {-5e-6, 4e-6, -1e-6},
                                {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {2e-6, 0, 1e-6}, true));
        e.push_back(Edit::add_box(Material::PlatinumGis, {-6e-6, -3e-6, 5e-7}, {2e-6, 1e-6, 5e-7}));
        e.push_back(Edit::coat(Material::PlatinumSputter, 2e-8));
        out.emplace_back("milled and coated", s);
    }
    {
        // Box removals alone, as a milled trench leaves them: slices of a tilted column's
        // field overlapping one another and nested, one turned about the depth axis too.
        Scene s;
        const double c = std::cos(0.9076), t = std::sin(0.9076);  // 52°
        const std::array<Vec3, 3> tilted{Vec3{1, 0, 0}, Vec3{0, c, t}, Vec3{0, -t, c}};
        const std::array<Vec3, 3> turned{Vec3{0.8, 0.6, 0}, Vec3{-0.6 * c, 0.8 * c, t}, Vec3{0.6 * t, -0.8 * t, c}};
        auto& e = s.edits.mut();
        for (int k = 0; k < 6; ++k)
            e.push_back(Edit::shape(EditKind::Remove, Material::Void, {1e-6 * k - 2e-6, 5e-7 * k, -1e-6},
                                    tilted, {4e-6, 3e-6, 1e-6 + 2e-7 * k}, false));
        e.push_back(Edit::shape(EditKind::Remove, Material::Void, {0, 0, -3e-6}, turned, {2e-6, 1e-6, 5e-6}, false));
        e.push_back(Edit::remove_box({5e-6, -4e-6, 0}, {1e-6, 1e-6, 8e-6}));
        out.emplace_back("box removals", s);
        Needle n;
        n.tip = {2e-6, 1e-6, 5e-7};
        n.axis = Vec3{-0.3, 0.5, 0.8}.normalized();
        s.needle = n;
        out.emplace_back("box removals and the needle", s);
        // Deposits and coats between the removals, as a lift-out's protective layer leaves them:
        // a deposit over a trench, a coat, a trench cut through both, another deposit inside it.
        auto& more = s.edits.mut();
        more.insert(more.begin() + 3, Edit::shape(EditKind::Add, Material::PlatinumGis, {0, 1e-6, 2e-7}, tilted,
                                                  {5e-6, 2e-6, 6e-7}, false));
        more.insert(more.begin() + 4, Edit::coat(Material::PlatinumSputter, 3e-8));
        more.push_back(Edit::shape(EditKind::Add, Material::PlatinumGis, {-1e-6, 0, -2e-6}, turned, {1e-6, 2e-6, 1e-6}, false));
        more.push_back(Edit::coat(Material::PlatinumSputter, 1e-8));
        out.emplace_back("boxes milled, deposited and coated, and the needle", s);
        s.needle.reset();
        out.emplace_back("boxes milled, deposited and coated", s);
    }
    {
        // Slanted boxes, as a surface inclined to the beam leaves them: cuts and deposits whose
        // top and floor follow the surface while their sides run along the beam, then a slanted
        // round cut (the field is then joined one point at a time).
        Scene s;
        const double c = std::cos(0.9076), t = std::sin(0.9076);  // 52°
        const std::array<Vec3, 3> beam{Vec3{1, 0, 0}, Vec3{0, c, t}, Vec3{0, -t, c}};
        auto& e = s.edits.mut();
        for (int k = 0; k < 4; ++k)
            e.push_back(Edit::sheared(EditKind::Remove, Material::Void, {1e-6 * k - 2e-6, 5e-7 * k, -1e-6}, beam,
                                      {4e-6, 3e-6, 1e-6 + 2e-7 * k}, {0.3 * k - 0.4, t / c}, false));
        e.push_back(Edit::sheared(EditKind::Add, Material::PlatinumGis, {0, 1e-6, 2e-7}, beam, {5e-6, 2e-6, 6e-7},
                                  {0, t / c}, false));
        e.push_back(Edit::coat(Material::PlatinumSputter, 3e-8));
        e.push_back(Edit::sheared(EditKind::Remove, Material::Void, {1e-6, 0, -5e-7}, beam, {2e-6, 2e-6, 2e-6},
                                  {-t / c, 0.2}, false));
        out.emplace_back("slanted boxes milled, deposited and coated", s);
        e.push_back(Edit::sheared(EditKind::Remove, Material::Void, {-3e-6, 2e-6, 0}, beam, {2e-6, 2e-6, 1e-6},
                                  {0.5, -0.5}, true));
        out.emplace_back("slanted boxes and a slanted round cut", s);
    }
    {
        Scene s;
        Needle n;
        n.tip = {1e-6, -1e-6, 2e-6};
        n.axis = Vec3{0.5, -0.4, 0.75}.normalized();
        NeedleAdaptor a;
        a.centre = n.tip + n.axis * 1.5e-5;
        n.adaptor = a;
        n.cuts[3] = Edit::remove_box(n.tip + n.axis * 3e-6, {1e-6, 1e-6, 1e-6});
        s.needle = n;
        out.emplace_back("needle", s);
    }
    {
        Scene s;
        Body b;
        b.region = Edit::remove_box({0, -1e-5, -2e-6}, {4e-6, 1e-6, 2e-6});
        b.translation = Vec3{2e-6, 1e-5, 4e-6};
        s.bodies.mut().push_back(b);
        auto& e = s.edits.mut();
        e.push_back(b.region);
        e.push_back(Edit::body_ref(0, b.region));
        e.push_back(Edit::coat(Material::PlatinumSputter, 1e-8));
        s.body_edits.mut().push_back({0, Edit::remove_box({0, -1e-5, -1e-6}, {1e-6, 2e-6, 1e-6})});
        out.emplace_back("lifted body", s);
    }
    return out;
}

template <std::size_t N>
void scene_side_by_side_equal_eval_with_needle() {
    const Region near{"near the origin", {0, 0, 0}, 2e-5, -6e-6, 1.2e-5};
    for (const auto& [name, scene] : scenes()) {
        SpecimenScratch shared;
        // The edits near vertical rays through the points, as a frame evaluates them.
        const NearEdits cut = scene.near_edits(
            *scene.edits, RayStrip{.origin = {0, 0, 0}, .u = {1, 0, 0}, .v = {0, 1, 0}, .margin = 3e-5});
        std::vector<Vec3> pts = scatter(near, 800, 3);
        // Points that are not finite among them.
        const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
        pts.insert(pts.end(), {Vec3{nan, 0, 1e-6}, Vec3{0, inf, 0}, Vec3{1e-6, 1e-6, nan}, Vec3{0, 0, -inf}});
        for (std::size_t i = 0; i + N <= pts.size(); i += N) {
            std::array<Vec3, N> p;
            for (std::size_t k = 0; k < N; ++k) p[k] = pts[i + k];
            const std::array<double, N> got = scene.distances_with_needle(p, *scene.edits, shared);
            const std::array<double, N> got_near = scene.distances_with_needle(p, cut, shared);
            for (std::size_t k = 0; k < N; ++k) {
                ASSERT_EQ(bits(got[k]), bits(scene.eval_with_needle(p[k]).distance))
                    << N << " lanes, " << name << " point " << i + k;
                ASSERT_EQ(bits(got_near[k]), bits(got[k])) << N << " lanes of the near edits, " << name << " point " << i + k;
            }
        }
    }
}

TEST(SceneDistances, SideBySideEqualEvalWithNeedleBitForBit) {
    scene_side_by_side_equal_eval_with_needle<4>();
    scene_side_by_side_equal_eval_with_needle<8>();
}

TEST(SceneDistances, MarchNormalAndOpennessTakingSamplesTogetherAreUnchanged) {
    // Each scene's field with the samples taken one at a time and four at a time: the same
    // hits, normals and openness, bit for bit, over a fan of slanted rays.
    for (const auto& [name, scene] : scenes()) {
        SpecimenScratch scratch;
        const std::span<const Edit> list = *scene.edits;
        auto f = [&](Vec3 p) { return scene.eval_with_needle(p, list); };
        auto f4 = [&](const std::array<Vec3, 4>& p, int) { return scene.distances_with_needle(p, list, scratch); };
        auto f8 = [&](const std::array<Vec3, 8>& p, int) { return scene.distances_with_needle(p, list, scratch); };
        for (int k = 0; k < 24; ++k) {
            const Vec3 d = Vec3{0.6 * std::cos(0.7 * k), 0.6 * std::sin(0.7 * k), -1}.normalized();
            const Vec3 o{-d.x * 2e-4 + 1e-6 * (k % 5), -d.y * 2e-4, 0};
            const auto one = scene::trace_below(f, o, d, 5e-9, scene.trace_top());
            scene::TraceRun run(o, d, 5e-9, scene.trace_top());
            while (!run.done()) {
                const std::array<double, 4> got = f4({run.point(), run.point(), run.point(), run.point()}, 1);
                run.feed(Sdf{got[0], Material::Void}, false, [](Vec3, Vec3) { return 0.0; });
            }
            ASSERT_EQ(one.has_value(), run.result().has_value()) << name << " ray " << k;
            if (!one) continue;
            EXPECT_EQ(bits(one->t), bits(run.result()->t)) << name << " ray " << k;
            EXPECT_EQ(one->m, run.material_unknown() ? f(run.result()->p).material : run.result()->m) << name;
            const Vec3 n1 = scene::normal(f, one->p, 2e-9);
            const Vec3 n4 = scene::normal(f, f4, one->p, 2e-9);
            EXPECT_EQ(bits(n1.x), bits(n4.x)) << name;
            EXPECT_EQ(bits(n1.y), bits(n4.y)) << name;
            EXPECT_EQ(bits(n1.z), bits(n4.z)) << name;
            const double o1 = scene::openness(f, one->p, n1, 2e-6);
            EXPECT_EQ(bits(o1), bits(scene::openness(f, f8, one->p, n1, 2e-6))) << name;
        }
    }
}

}  // namespace
}  // namespace quorin
