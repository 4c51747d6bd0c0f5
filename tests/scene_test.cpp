#include "core/scene.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace quorin {
namespace {

std::array<double, 3> cube(double h) { return {h, h, h}; }

// A repeatable stream of numbers in [0, 1) from a seed (a linear congruential generator).
struct Uniform {
    std::uint32_t h;
    double operator()() {
        h = h * 1664525u + 1013904223u;
        return static_cast<double>(h >> 8) / static_cast<double>(1u << 24);
    }
};

// ---- Edit::distance --------------------------------------------------------------------

struct DistanceCase {
    std::string name;
    bool cylinder;
    Vec3 offset;  // from the centre, in the shape's own axes u, v, n
    double expected;
};

TEST(EditDistance, BoxAndCylinderAreExact) {
    // Half extents a = 3, b = 2, c = 1 µm.
    const std::vector<DistanceCase> cases = {
        {"box centre", false, {0, 0, 0}, -1e-6},
        {"box inside near v face", false, {0, 1.5e-6, 0}, -0.5e-6},
        {"box outside along u", false, {5e-6, 0, 0}, 2e-6},
        {"box outside edge", false, {6e-6, 6e-6, 0}, 5e-6},  // (3, 4) µm past the edge
        {"box outside corner", false, {5e-6, 4e-6, 3e-6}, std::sqrt(12.0) * 1e-6},
        {"cylinder centre", true, {0, 0, 0}, -1e-6},
        {"cylinder inside near wall", true, {0, 2.5e-6, 0}, -0.5e-6},
        {"cylinder outside radial", true, {3e-6, 4e-6, 0}, 2e-6},  // radius 5 µm, b ignored
        {"cylinder above cap", true, {0, 0, 4e-6}, 3e-6},
        {"cylinder outside rim", true, {0, 6e-6, 5e-6}, 5e-6},  // (3, 4) µm past the rim
    };
    // A tilted frame: the shape's axes are not the specimen's.
    const double s = std::sqrt(0.5);
    const std::array<Vec3, 3> axes{Vec3{s, s, 0}, Vec3{-s, s, 0}, Vec3{0, 0, 1}};
    const Vec3 c{1e-4, -2e-4, 3e-5};
    for (const auto& k : cases) {
        const Edit e = Edit::shape(EditKind::Remove, Material::Void, c, axes, {3e-6, 2e-6, 1e-6}, k.cylinder);
        const Vec3 p = c + axes[0] * k.offset.x + axes[1] * k.offset.y + axes[2] * k.offset.z;
        EXPECT_NEAR(e.distance(p), k.expected, 1e-15) << k.name;
    }
}

TEST(EditDistance, ASlantedShapeFollowsItsPlane) {
    // Sides along n, top and floor on the plane falling by 0.5 along u and rising by 2 along v
    // (in depth along n), 1 µm above and below it; the frame turned against the specimen's.
    const double s = std::sqrt(0.5);
    const std::array<Vec3, 3> axes{Vec3{s, s, 0}, Vec3{0, 0, 1}, Vec3{s, -s, 0}};
    const Vec3 c{1e-4, -2e-4, 3e-5};
    const std::array<double, 3> half{3e-6, 2e-6, 1e-6};
    const std::array<double, 2> slope{-0.5, 2};
    for (const bool cylinder : {false, true}) {
        SCOPED_TRACE(cylinder ? "cylinder" : "box");
        const Edit e = Edit::sheared(EditKind::Remove, Material::Void, c, axes, half, slope, cylinder);
        EXPECT_TRUE(e.slanted);
        // The point x, y across and z along n from the centre.
        const auto at = [&](double x, double y, double z) { return c + axes[0] * x + axes[1] * y + axes[2] * z; };
        for (const double x : {-1.5e-6, 0.0, 1e-6})
            for (const double y : {-1e-6, 0.0, 0.5e-6}) {
                const double plane = slope[0] * x + slope[1] * y;
                // On the floor and top, a hair inside and outside them along n.
                EXPECT_NEAR(e.distance(at(x, y, plane + half[2])), 0, 1e-18);
                EXPECT_NEAR(e.distance(at(x, y, plane - half[2])), 0, 1e-18);
                EXPECT_LT(e.distance(at(x, y, plane + half[2] * 0.99)), 0);
                EXPECT_GT(e.distance(at(x, y, plane + half[2] * 1.01)), 0);
            }
        // Inside, the distance is the nearest face's; outside, never more than the true one.
        const double k = std::sqrt(1 + 0.25 + 4);
        EXPECT_NEAR(e.distance(at(0, 0, 0)), -half[2] / k, 1e-18);
        EXPECT_NEAR(e.distance(at(0, 0, 3 * half[2])), 2 * half[2] / k, 1e-18);
        // The sides run along n: 0.5 µm beside the shape is 0.5 µm away at every depth it spans.
        const double y = cylinder ? 0.0 : 2.5e-6, x = cylinder ? 3.5e-6 : 0.0;
        for (const double z : {-0.5, 0.0, 0.5})
            EXPECT_NEAR(e.distance(at(x, y, slope[0] * x + slope[1] * y + z * half[2])), 0.5e-6, 1e-18);
        // The corners of its box lie on its faces, within the bounding radius.
        for (const double u : {-1.0, 1.0})
            for (const double v : {-1.0, 1.0})
                for (const double q : {-1.0, 1.0}) {
                    const Vec3 p = e.point(u, cylinder ? 0.0 : v, q);
                    EXPECT_NEAR(std::abs(e.distance(p)), 0, 1e-18);
                    EXPECT_LE((p - c).length(), e.radius());
                }
    }
    // Level, it is the plain shape itself.
    EXPECT_EQ(Edit::sheared(EditKind::Add, Material::Carbon, c, axes, half, {0, 0}, false),
              Edit::shape(EditKind::Add, Material::Carbon, c, axes, half, false));
}

TEST(EditDistance, IntoBodyIsTheSameShapeInCutTimeCoordinates) {
    Body body;
    // A quarter turn about z, then about x: rows of R.
    body.rotation = {Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 0, 0}};
    body.translation = {1e-3, 2e-3, -5e-4};
    const Edit e = Edit::shape(EditKind::Add, Material::Gold, {1.2e-3, 2.1e-3, -4e-4},
                               {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {4e-6, 3e-6, 2e-6}, false);
    const Edit b = e.into_body(body);
    EXPECT_EQ(e.into_body(Body{}), e);  // the identity placement changes nothing
    EXPECT_EQ(b.kind, EditKind::Add);
    EXPECT_EQ(b.material, Material::Gold);
    EXPECT_EQ(b.half, e.half);
    // R·(c − t) with c − t = (2e-4, 1e-4, 1e-4).
    EXPECT_NEAR(b.centre.x, 1e-4, 1e-18);
    EXPECT_NEAR(b.centre.y, 1e-4, 1e-18);
    EXPECT_NEAR(b.centre.z, 2e-4, 1e-18);
    EXPECT_EQ(b.axes[0], (Vec3{0, 0, 1}));
    EXPECT_EQ(b.axes[1], (Vec3{1, 0, 0}));
    EXPECT_EQ(b.axes[2], (Vec3{0, 1, 0}));
    // A rigid motion keeps distances: the carried edit at the cut-time point equals the edit.
    for (const Vec3 p : {Vec3{1.2e-3, 2.1e-3, -4e-4}, Vec3{1.21e-3, 2.09e-3, -3.95e-4}, Vec3{1e-3, 2e-3, -5e-4}})
        EXPECT_NEAR(b.distance(body.to_cut(p)), e.distance(p), 1e-15);
}

// ---- Scene::apply: the order rules -----------------------------------------------------

struct OrderCase {
    std::string name;
    std::vector<Edit> edits;
    Vec3 p;
    Material material;
    double distance;
};

TEST(SceneApply, OrderRules) {
    const Edit add_si = Edit::add_box(Material::Silicon, X0, cube(1e-5));
    const Edit add_au = Edit::add_box(Material::Gold, X0, cube(1e-5));
    const Edit hole = Edit::remove_box(X0, cube(5e-6));
    const Edit coat = Edit::coat(Material::PlatinumSputter, 1e-6);
    const Vec3 above_by_half_um = X0 + Vec3{0, 0, 1e-5 + 5e-7};
    const Vec3 above_by_2um = X0 + Vec3{0, 0, 1e-5 + 2e-6};
    const Edit r1 = Edit::remove_box(X0, cube(2e-6));
    const Edit r2 = Edit::remove_box(X0 + Vec3{0, 0, 6e-6}, cube(2e-6));
    const Edit add_small = Edit::add_box(Material::Gold, X0, cube(1e-6));
    const std::vector<OrderCase> cases = {
        {"addition inside", {add_si}, X0, Material::Silicon, -1e-5},
        {"removal then addition: the addition fills the hole", {add_si, hole, add_au}, X0, Material::Gold, -1e-5},
        {"addition then removal: cut at the end, material kept", {add_au, hole}, X0, Material::Gold, 5e-6},
        // Two removals, then an addition elsewhere: both are cut out before it.
        {"removals join before the next addition", {add_si, r1, r2, add_small}, X0 + Vec3{0, 0, 6e-6},
         Material::Silicon, 2e-6},
        {"the addition fills only its own shape", {add_si, r1, r2, add_small}, X0, Material::Gold, -1e-6},
        {"coat over solid keeps the material", {add_si, coat}, X0, Material::Silicon, -1e-5 - 1e-6},
        {"just outside, inside the coat", {add_si, coat}, above_by_half_um, Material::PlatinumSputter, -5e-7},
        {"outside the coat", {add_si, coat}, above_by_2um, Material::PlatinumSputter, 1e-6},
        {"removal before a coat is cut first", {add_si, hole, coat}, X0, Material::PlatinumSputter, 4e-6},
        {"coat then removal cuts through the coat", {add_si, coat, hole}, X0, Material::Silicon, 5e-6},
        {"tie between additions keeps the earlier", {add_au, add_si}, X0, Material::Gold, -1e-5},
        {"nearer addition wins", {add_au, Edit::add_box(Material::Silicon, X0, cube(2e-5))}, X0, Material::Silicon, -2e-5},
        {"body reference out of range is ignored", {add_si, Edit::body_ref(3, add_si)}, X0, Material::Silicon, -1e-5},
    };
    for (const auto& k : cases) {
        Scene s;
        s.edits.mut() = k.edits;
        const Sdf r = s.apply(k.p, k.edits, true);
        EXPECT_EQ(r.material, k.material) << k.name;
        EXPECT_NEAR(r.distance, k.distance, 1e-15) << k.name;
        // The scene's own list gives the same.
        EXPECT_EQ(s.apply(k.p).material, r.material) << k.name;
    }
}

TEST(SceneApply, WithoutEditsIsTheSpecimen) {
    Scene s;
    for (double x = -8e-3; x <= 8e-3; x += 1.3e-3)
        for (double z : {-1e-3, -4e-4, -1e-5, 0.0, 2e-6, 1e-4}) {
            const Vec3 p{x, 0.4 * x + 1e-4, z};
            const Sdf a = s.apply(p, {}, true);
            const Sdf b = specimen::eval(s.specimen, p);
            EXPECT_EQ(a.material, b.material);
            EXPECT_EQ(a.distance, b.distance);
        }
}

// ---- The fast paths against the plain definitions ---------------------------------------

// The field exactly as defined, step by step, with no shortcuts: every edit's exact distance,
// every body reference evaluated.
double plain_distance(const Edit& e, Vec3 p) {
    const Vec3 d = p - e.centre;
    const double qu = d.dot(e.axes[0]), qv = d.dot(e.axes[1]), qn = d.dot(e.axes[2]);
    const double a = e.half[0], b = e.half[1], c = e.half[2];
    if (e.cylinder && !e.slanted) {
        const double er = std::hypot(qu, qv) - a, en = std::abs(qn) - c;
        return std::hypot(std::max(er, 0.0), std::max(en, 0.0)) + std::min(std::max(er, en), 0.0);
    }
    const double eu = std::abs(qu) - a, ev = std::abs(qv) - b, en = std::abs(qn) - c;
    if (e.slanted) return e.cylinder ? std::max(std::hypot(qu, qv) - a, en) : std::max(std::max(eu, ev), en);
    return std::hypot(std::hypot(std::max(eu, 0.0), std::max(ev, 0.0)), std::max(en, 0.0)) +
           std::min(std::max(std::max(eu, ev), en), 0.0);
}

void plain_step(const Edit& e, Vec3 p, Sdf& s, double& removed) {
    if (e.kind == EditKind::Remove) {
        removed = std::min(removed, plain_distance(e, p));
    } else if (e.kind == EditKind::Add) {
        const double g = std::max(s.distance, -removed);
        removed = kInf;
        const double x = plain_distance(e, p);
        if (x < g) s = {x, e.material};
        else s.distance = g;
    } else if (e.kind == EditKind::Coat) {
        const double g = std::max(s.distance, -removed);
        removed = kInf;
        if (g > 0) s.material = e.material;
        s.distance = g - e.thickness;
    }
}

Sdf plain_body(const Scene& sc, std::size_t i, const Body& b, Vec3 p) {
    const Vec3 q = b.to_cut(p);
    Sdf s = specimen::eval(sc.specimen, q);
    double removed = kInf;
    for (std::size_t j = 0; j < std::min(b.prefix, sc.edits->size()); ++j) plain_step((*sc.edits)[j], q, s, removed);
    s.distance = std::max(s.distance, -removed);
    s.distance = std::max(s.distance, plain_distance(b.region, q));
    removed = kInf;
    for (const auto& [k, e] : *sc.body_edits)
        if (k == i) plain_step(e, q, s, removed);
    s.distance = std::max(s.distance, -removed);
    s.distance = std::max(s.distance, plain_distance(b.region, q));
    return s;
}

Sdf plain_apply(const Scene& sc, Vec3 p, const std::vector<Edit>& list) {
    Sdf s = specimen::eval(sc.specimen, p);
    double removed = kInf;
    for (const Edit& e : list) plain_step(e, p, s, removed);
    s.distance = std::max(s.distance, -removed);
    for (const Edit& e : list) {
        if (e.kind != EditKind::Body || e.body >= sc.bodies->size()) continue;
        Sdf b = plain_body(sc, e.body, (*sc.bodies)[e.body], p);
        std::size_t first = 0;
        while (!(list[first].kind == EditKind::Body && list[first].body == e.body)) ++first;
        for (std::size_t j = first + 1; j < list.size(); ++j)
            if (list[j].kind == EditKind::Coat) {
                if (b.distance > 0) b.material = list[j].material;
                b.distance = b.distance - list[j].thickness;
            }
        if (s.distance > b.distance) s = b;
    }
    return s;
}

TEST(SceneApply, MatchesThePlainDefinitionBitForBit) {
    Uniform next{2024};
    const auto around = [&](Vec3 c, double spread) {
        return c + Vec3{(next() - 0.5) * spread, (next() - 0.5) * spread, (next() - 0.5) * spread};
    };
    const double s2 = std::sqrt(0.5);
    const std::array<Vec3, 3> turned{Vec3{s2, s2, 0}, Vec3{0, 0, 1}, Vec3{s2, -s2, 0}};
    const std::array<Vec3, 3> plain_axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    // A chip surface point: the specimen itself takes part.
    const Vec3 site{-6e-3, 1e-4, 0};
    const Vec3 carried = site + Vec3{2e-5, 0, 1e-6};

    Scene sc;
    auto& edits = sc.edits.mut();
    for (int i = 0; i < 60; ++i) {
        const double r = next();
        const EditKind kind = r < 0.6 ? EditKind::Remove : EditKind::Add;
        // Every fourth shape slanted: its top and floor leaning against its sides.
        const std::array<double, 2> slope{i % 4 == 1 ? next() - 0.5 : 0.0, i % 4 == 1 ? 2 * next() - 1 : 0.0};
        edits.push_back(Edit::sheared(kind, r < 0.8 ? Material::PlatinumGis : Material::Carbon, around(site, 1e-5),
                                      i % 3 == 0 ? turned : plain_axes,
                                      {1e-7 + next() * 3e-6, 1e-7 + next() * 3e-6, 1e-7 + next() * 3e-6}, slope,
                                      i % 5 == 0));
        if (i == 20 || i == 45) edits.push_back(Edit::coat(Material::PlatinumSputter, 5e-8));
        if (i == 30) {
            Body b;
            b.region = Edit::remove_box(site, {4e-6, 1e-6, 3e-6});
            b.prefix = edits.size();
            b.rotation = turned;  // rows of an orthonormal matrix
            b.translation = carried - Vec3{turned[0].x * site.x + turned[1].x * site.y + turned[2].x * site.z,
                                           turned[0].y * site.x + turned[1].y * site.y + turned[2].y * site.z,
                                           turned[0].z * site.x + turned[1].z * site.y + turned[2].z * site.z};
            sc.bodies.mut().push_back(b);
            edits.push_back(b.region);
            edits.push_back(Edit::body_ref(0, b.region));
            sc.body_edits.mut().push_back({0, Edit::remove_box(site + Vec3{0, 0, 1e-6}, cube(8e-7))});
        }
    }
    edits.push_back(Edit::body_ref(0, Edit{}));  // a repeated reference
    edits.push_back(Edit::body_ref(7, Edit{}));  // out of range

    Needle n;
    n.tip = site + Vec3{1e-6, 0, 2e-6};
    n.axis = Vec3{0, -0.5, 1}.normalized();
    n.adaptor = NeedleAdaptor{n.tip + Vec3{0, -8e-6, 1.2e-5}, turned};
    n.cuts[3] = Edit::remove_box(n.tip + Vec3{0, 0, 1e-6}, cube(8e-7));
    n.cuts[30] = Edit::shape(EditKind::Remove, Material::Void, n.tip + Vec3{0, -5e-6, 1e-5}, turned,
                             {3e-6, 1e-6, 2e-6}, true);

    std::array<bool, kMaterialCount> seen{};
    int inside = 0;
    for (int k = 0; k < 4000; ++k) {
        const Vec3 p = around(k % 2 ? site : carried, 2.4e-5);
        const Sdf fast = sc.apply(p, edits, true);
        const Sdf slow = plain_apply(sc, p, edits);
        ASSERT_EQ(fast.distance, slow.distance) << k;
        ASSERT_EQ(fast.material, slow.material) << k;

        seen[static_cast<std::size_t>(fast.material)] = true;
        inside += fast.distance < 0;
        double cuts = kInf;
        for (const auto& c : n.cuts)
            if (c) cuts = std::min(cuts, plain_distance(*c, p));
        const Sdf ne = n.eval(p);
        ASSERT_EQ(ne.distance, std::max(std::min(n.body_distance(p), n.adaptor_distance(p)), -cuts)) << k;
    }
    // The sample covered the specimen, both deposits and the coat, inside and out.
    for (Material m : {Material::Silicon, Material::PlatinumGis, Material::Carbon, Material::PlatinumSputter})
        EXPECT_TRUE(seen[static_cast<std::size_t>(m)]) << json::name_of(m);
    EXPECT_GT(inside, 400);
    EXPECT_LT(inside, 3600);
}

// ---- Lifted bodies ----------------------------------------------------------------------

// A silicon block added at X0, a piece of it cut out and carried 1 mm along y.
struct BodyFixture : ::testing::Test {
    const Edit block = Edit::add_box(Material::Silicon, X0, cube(2e-5));
    const Edit region = Edit::remove_box(X0, cube(1e-5));
    const Vec3 X1 = X0 + Vec3{0, 1e-3, 0};  // where the piece is now
    const Vec3 top1 = X1 + Vec3{0, 0, 1e-5 + 5e-7};  // half a micrometre above it
    Scene s;

    void SetUp() override {
        Body b;
        b.region = region;
        b.prefix = 1;  // the block alone
        b.translation = X1 - X0;
        s.bodies.mut().push_back(b);
        s.edits.mut() = {block, region, Edit::body_ref(0, region)};
    }
    void append(const Edit& e) { s.edits.mut().push_back(e); }
};

TEST_F(BodyFixture, PieceLeavesAHoleAndAppearsWhereItIsCarried) {
    const Sdf at_piece = s.apply(X1);
    EXPECT_EQ(at_piece.material, Material::Silicon);
    EXPECT_NEAR(at_piece.distance, -1e-5, 1e-15);
    const Sdf at_hole = s.apply(X0);
    EXPECT_NEAR(at_hole.distance, 1e-5, 1e-15);
    // Without bodies the piece is not there.
    EXPECT_GT(s.apply(X1, *s.edits, false).distance, 9e-4);
    // body_eval alone gives the piece as cut.
    const Sdf b = s.body_eval(0, (*s.bodies)[0], X1);
    EXPECT_EQ(b.material, Material::Silicon);
    EXPECT_NEAR(b.distance, -1e-5, 1e-15);
}

TEST_F(BodyFixture, RemovalAfterTheReferenceDoesNotCutTheBody) {
    append(Edit::remove_box(X1, cube(5e-6)));
    EXPECT_NEAR(s.apply(X1).distance, -1e-5, 1e-15);
}

TEST_F(BodyFixture, CoatAfterTheReferenceCoatsTheBody) {
    append(Edit::coat(Material::PlatinumGis, 1e-6));
    const Sdf r = s.apply(top1);
    EXPECT_EQ(r.material, Material::PlatinumGis);
    EXPECT_NEAR(r.distance, -5e-7, 1e-15);
    // body_eval leaves the later coats out.
    const Sdf b = s.body_eval(0, (*s.bodies)[0], top1);
    EXPECT_EQ(b.material, Material::Silicon);
    EXPECT_NEAR(b.distance, 5e-7, 1e-15);
}

TEST_F(BodyFixture, CoatBeforeTheReferenceDoesNotCoatTheBody) {
    s.edits.mut() = {block, Edit::coat(Material::PlatinumGis, 1e-6), region, Edit::body_ref(0, region)};
    const Sdf r = s.apply(top1);
    EXPECT_EQ(r.material, Material::Silicon);
    EXPECT_NEAR(r.distance, 5e-7, 1e-15);
}

TEST_F(BodyFixture, OnlyCoatsAfterTheFirstReferenceCount) {
    // A second reference after a coat: the coat still follows the first reference.
    append(Edit::coat(Material::PlatinumGis, 1e-6));
    append(Edit::body_ref(0, region));
    const Sdf r = s.apply(top1);
    EXPECT_EQ(r.material, Material::PlatinumGis);
    EXPECT_NEAR(r.distance, -5e-7, 1e-15);
}

TEST_F(BodyFixture, TieBetweenSceneAndBodyKeepsTheScene) {
    append(Edit::add_box(Material::Gold, X1, cube(1e-5)));
    const Sdf r = s.apply(X1);
    EXPECT_EQ(r.material, Material::Gold);
    EXPECT_EQ(r.distance, -1e-5);
}

TEST_F(BodyFixture, BodyEditsShapeThePieceInItsCutTimeFrame) {
    auto& be = s.body_edits.mut();
    be.push_back({0, Edit::remove_box(X0, cube(5e-6))});
    be.push_back({1, Edit::add_box(Material::Gold, X0, cube(5e-5))});  // another body: ignored
    const Sdf r = s.apply(X1);
    EXPECT_EQ(r.material, Material::Silicon);
    EXPECT_NEAR(r.distance, 5e-6, 1e-15);
    // A body addition stays inside the region.
    be.push_back({0, Edit::add_box(Material::Copper, X0 + Vec3{0, 0, 8e-6}, cube(5e-6))});
    const Sdf top = s.body_eval(0, (*s.bodies)[0], X1 + Vec3{0, 0, 1.2e-5});
    EXPECT_NEAR(top.distance, 2e-6, 1e-15);  // clipped by the region's top face, not 1e-6
}

TEST_F(BodyFixture, PrefixBeyondTheEditsIsClamped) {
    auto& b = s.bodies.mut()[0];
    b.prefix = 100;  // the block, the removal of the region itself and the reference
    // The region removal is part of the prefix: the piece is hollowed out to nothing.
    EXPECT_GE(s.body_eval(0, b, X1).distance, 1e-5 - 1e-15);
}

// ---- Needle -----------------------------------------------------------------------------

TEST(NeedleEval, TipConeShaftAdaptorAndCuts) {
    Needle n;
    n.tip = {1e-3, 0, 1e-4};
    n.axis = {0, 0, 1};
    // Below the tip: the tip sphere.
    EXPECT_NEAR(n.eval(n.tip - Vec3{0, 0, 1e-6}).distance, 1e-6 - 2.5e-7, 1e-18);
    EXPECT_EQ(n.eval(n.tip - Vec3{0, 0, 1e-6}).material, Material::Tungsten);
    // Beside the cone, 10 µm up and 10 µm out.
    const double s = 0.20845989984609956, c = 0.9780309147241483;
    const double h = 1e-5, r = 1e-5;
    EXPECT_NEAR(n.eval(n.tip + Vec3{r, 0, h}).distance, (r - 2.5e-7 - h * s / c) * c, 1e-18);
    // High up, the 20 µm shaft.
    EXPECT_NEAR(n.eval(n.tip + Vec3{3e-5, 0, 1e-3}).distance, 1e-5, 1e-15);

    // An adaptor block 20 × 8 × 8 µm whose top face is 6 µm below the tip.
    n.adaptor = NeedleAdaptor{n.tip + Vec3{0, 0, -1e-5}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}};
    const Sdf in_block = n.eval(n.tip + Vec3{0, 0, -1e-5});
    EXPECT_EQ(in_block.material, Material::Copper);
    EXPECT_NEAR(in_block.distance, -4e-6, 1e-18);
    EXPECT_EQ(n.eval(n.tip - Vec3{0, 0, 1e-6}).material, Material::Tungsten);

    // Where tip sphere and block are equally near the needle counts as tungsten. With the tip
    // at the origin and the block's centre 10 µm below it the two distances meet about
    // 3.125 µm below the tip; walk that neighbourhood one representable step at a time.
    {
        Needle m;
        m.adaptor = NeedleAdaptor{Vec3{0, 0, -1e-5}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}};
        int ties = 0;
        double a = 3.125e-6;
        for (int i = 0; i < 2000; ++i) a = std::nextafter(a, 0.0);
        for (int i = 0; i < 4000; ++i, a = std::nextafter(a, 1.0)) {
            const Vec3 p{0, 0, -a};
            const double dn = m.body_distance(p), da = m.adaptor_distance(p);
            const Sdf r = m.eval(p);
            ASSERT_EQ(r.material, da < dn ? Material::Copper : Material::Tungsten);
            ASSERT_EQ(r.distance, std::min(dn, da));
            if (dn == da) {
                ++ties;
                EXPECT_EQ(r.material, Material::Tungsten);
            }
        }
        EXPECT_GT(ties, 0);
    }

    // A cut through the tip: the tip point is now outside by the cut's half size.
    n.cuts[7] = Edit::remove_box(n.tip, cube(1e-6));
    const Sdf cut = n.eval(n.tip);
    EXPECT_EQ(cut.material, Material::Tungsten);
    EXPECT_NEAR(cut.distance, 1e-6, 1e-18);
    // Without adaptor: +inf adaptor distance.
    n.adaptor.reset();
    EXPECT_EQ(n.adaptor_distance(n.tip), kInf);
}

TEST(SceneEval, NeedleWinsOnlyWhenStrictlyNearer) {
    Scene s;
    Needle n;
    n.tip = X0;  // a point 0.125 µm below the tip lies 0.125 µm inside the tip sphere
    s.needle = n;
    const Vec3 p = X0 - Vec3{0, 0, 1.25e-7};
    ASSERT_EQ(n.eval(p).distance, -1.25e-7);
    const auto with = [&](double half) {
        s.edits.mut() = {Edit::add_box(Material::Gold, p, cube(half))};
        return s.eval_with_needle(p);
    };
    EXPECT_EQ(with(1.25e-7).material, Material::Gold);     // tie: the scene
    EXPECT_EQ(with(1e-7).material, Material::Tungsten);    // needle nearer
    EXPECT_EQ(with(2e-7).material, Material::Gold);        // scene nearer
    EXPECT_EQ(s.apply(p).material, Material::Gold);        // apply never sees the needle
    s.edits.mut() = {Edit::add_box(Material::Gold, p, cube(1e-7))};
    EXPECT_EQ(s.apply(p).material, Material::Gold);
}

// ---- Near edits --------------------------------------------------------------------------

TEST(NearEdits, SameDistancesAndMaterialsAsTheWholeListAlongAStrip) {
    struct Case {
        std::string name;
        LiftStage stage;
        double a, b;  // the strip's rays pass from a − 2 to a + 2 µm along x, b µm along y
        // The strip lies clear of the needle and the carried piece, which are nearest high
        // over it and left out lower down.
        bool clear = false;
    };
    const std::vector<Case> cases = {
        {"milled, over the block", LiftStage::Milled, 0, 1.5},
        {"milled, over a trench", LiftStage::Milled, 0, 6.5},
        {"carried, through the piece", LiftStage::Carried, 5, 2.5},
        {"carried, beside the piece", LiftStage::Carried, 6, 11},
        {"carried, clear of the needle and the piece", LiftStage::Carried, 4, 36, true},
        {"placed, through the piece", LiftStage::Placed, 38, 0.5},
    };
    for (const auto& k : cases) {
        const Scene s = lift_out_scene(k.stage, X0);
        const std::vector<Edit>& list = *s.edits;
        // Rays straight down over 4 µm along x; the samples 0.6 µm either side of them.
        const RayStrip strip{.origin = um(0, 0, 0), .u = {1, 0, 0}, .v = {0, 1, 0}, .a0 = (k.a - 2) * 1e-6,
                             .a1 = (k.a + 2) * 1e-6, .b0 = k.b * 1e-6, .b1 = k.b * 1e-6, .margin = 6e-7};
        const NearEdits near = s.near_edits(list, strip);
        ASSERT_LT(near.edits.size(), list.size()) << k.name << ": something is left out";
        ASSERT_EQ(near.pieces.size(), s.bodies->size()) << k.name;
        for (const NearEdits& piece : near.pieces)
            ASSERT_LT(piece.edits.size(), piece.whole.size()) << k.name << ": something is left out of the piece";
        ASSERT_EQ(near.floors.size(), near.edits.size() + 1) << k.name;
        for (std::size_t i = 0; i < near.edits.size(); ++i) EXPECT_EQ(near.edits[i], list[near.from[i]]) << k.name;

        SpecimenScratch scratch;
        std::vector<Vec3> points;
        for (double a : {k.a - 2, k.a - 1.1, k.a, k.a + 0.7, k.a + 2, k.a + 2.55})
            for (double off : {-0.59, 0.0, 0.59})
                for (double z = 45; z > -25; z -= 0.173) points.push_back(um(a, k.b + off, z));
        // Where the needle wins, where a body does, and where the whole field lies below both
        // floors (neither is evaluated there).
        int needle_wins = 0, body_wins = 0, below = 0;
        for (const Vec3& p : points) {
            const Sdf whole = s.eval_with_needle(p, list);
            const Sdf got = s.eval_with_needle(p, near, scratch);
            ASSERT_TRUE(same_bits(got.distance, whole.distance) && got.material == whole.material)
                << k.name << " at z " << (p.z - X0.z) * 1e6 << " µm: " << got.distance << " against " << whole.distance;
            needle_wins += whole.material == Material::Tungsten;
            body_wins += whole.material != Material::Tungsten && whole.distance < s.apply(p, list, false).distance;
            below += whole.distance <= std::min(near.needle_floor, near.bodies_floor);
        }
        if (k.clear) {
            EXPECT_GT(near.needle_floor, 0) << k.name;
            EXPECT_GT(near.bodies_floor, 0) << k.name;
            EXPECT_GT(needle_wins, 0) << k.name;
            EXPECT_GT(body_wins, 0) << k.name;
            EXPECT_GT(below, 0) << k.name;
        }
        for (std::size_t i = 0; i + 8 <= points.size(); i += 8) {
            std::array<Vec3, 8> p8{};
            std::copy_n(points.begin() + static_cast<std::ptrdiff_t>(i), 8, p8.begin());
            const std::array<double, 8> d8 = s.distances_with_needle(p8, near, scratch);
            const std::array<Vec3, 4> p4{p8[0], p8[1], p8[2], p8[3]};
            const std::array<double, 4> d4 = s.distances_with_needle(p4, near, scratch);
            for (std::size_t j = 0; j < 8; ++j) {
                const double whole = s.eval_with_needle(p8[j], list).distance;
                ASSERT_TRUE(same_bits(d8[j], whole)) << k.name << " at z " << (p8[j].z - X0.z) * 1e6 << " µm";
                if (j < 4) {
                    ASSERT_TRUE(same_bits(d4[j], whole)) << k.name;
                }
            }
        }
    }
}

TEST(NearEdits, LeavesOutOnlyRemovalsClearOfTheStrip) {
    const std::vector<Edit> list = {
        Edit::remove_box(um(0, 0, 0), half_um(1, 1, 30)),     // 0 under the rays
        Edit::remove_box(um(0, 3.5, 0), half_um(1, 1, 30)),   // 1 its side 2.5 µm off: within the margin
        Edit::remove_box(um(0, 4.5, 0), half_um(1, 1, 30)),   // 2 3.5 µm off: left out
        Edit::add_box(Material::Gold, um(0, 20, 0), half_um(1, 1, 1)),  // 3 additions stay
        Edit::shape(EditKind::Remove, Material::Void, um(20, 0, 0), {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}},
                    half_um(2, 0, 1), true),                  // 4 a cylinder 18 µm off: left out
        Edit::coat(Material::Carbon, 1e-8),                   // 5 coats stay
        Edit::remove_box(um(0, -60, 0), half_um(1, 58, 1)),   // 6 reaches to 2 µm off: kept
    };
    const RayStrip strip{.origin = um(0, 0, 0), .u = {1, 0, 0}, .v = {0, 1, 0}, .a0 = 0, .a1 = 0, .b0 = 0, .b1 = 0,
                         .margin = 3e-6};
    const NearEdits near = NearEdits::of(list, strip);
    EXPECT_EQ(near.from, (std::vector<std::size_t>{0, 1, 3, 5, 6}));
    // The addition closes the run that lost removal 2, the coat the one that lost removal 4:
    // their floors are minus those removals' least distances in the strip; the last run lost
    // nothing.
    ASSERT_EQ(near.floors.size(), 6u);
    EXPECT_NEAR(near.floors[2], -0.5e-6, 1e-11);
    EXPECT_NEAR(near.floors[3], -15e-6, 1e-11);
    for (std::size_t i : {0, 1, 4, 5}) EXPECT_EQ(near.floors[i], -kInf) << i;
}

TEST(NearEdits, FloorOfASlantedShapeIsBelowItsDistanceEverywhereInTheStrip) {
    // Shapes whose sides run 52 degrees from the rays (straight down), their top and floor
    // leaning across them; strips passing beside their corners, where the faces' excess is
    // furthest below the Euclidean distance.
    const double c = std::cos(52 * std::numbers::pi / 180), s = std::sin(52 * std::numbers::pi / 180);
    const std::array<Vec3, 3> frame{Vec3{c, 0, s}, Vec3{0, 1, 0}, Vec3{-s, 0, c}};
    struct Case {
        std::string name;
        bool cylinder;
        std::array<double, 2> slope;
        double a, b;  // where the strip's rays pass (µm along x and y)
    };
    const std::vector<Case> cases = {
        {"box, leaning along u, beside a corner", false, {1.28, 0}, 4.5, 4.2},
        {"box, leaning along u and v, beside a corner", false, {-0.9, 0.6}, -4.8, -4.1},
        {"box, beside its far side", false, {2.5, -0.4}, 9.0, 0.5},
        {"cylinder, leaning, beside its rim", true, {1.28, 0.5}, 3.8, 3.6},
    };
    for (const auto& k : cases) {
        const Edit e = Edit::sheared(EditKind::Remove, Material::Void, um(0, 0, 0), frame, half_um(2, 3, 0.5),
                                     k.slope, k.cylinder);
        ASSERT_TRUE(e.slanted) << k.name;
        const RayStrip strip{.origin = um(0, 0, 0), .u = {1, 0, 0}, .v = {0, 1, 0}, .a0 = k.a * 1e-6,
                             .a1 = (k.a + 0.5) * 1e-6, .b0 = k.b * 1e-6, .b1 = k.b * 1e-6, .margin = 3e-7};
        const double floor = e.distance_floor(strip);
        EXPECT_GT(floor, 0) << k.name << ": the strip is clear of the shape";
        double least = kInf;
        for (double a = k.a; a <= k.a + 0.5 + 1e-9; a += 0.05)
            for (double db = -0.3; db <= 0.3 + 1e-9; db += 0.05)
                for (double z = -40; z <= 40; z += 0.01) least = std::min(least, e.distance(um(a, k.b + db, z)));
        EXPECT_LE(floor, least) << k.name;
    }
}

TEST(NearEdits, NeedleFloorIsBelowItsDistanceEverywhereInTheStrip) {
    // The needle's tip at X0, its axis rising at 42 degrees towards +x and +y (or straight up,
    // along the rays); strips of rays clear of it, beside its shaft, before its tip and beside
    // its adaptor, straight down and leaning 52 degrees.
    const Vec3 slanting{0.6, 0.3, 0.7416198487095663};
    const Vec3 side = Vec3{-0.3, 0.6, 0}.normalized();  // across the slanting axis, level
    const double c = std::cos(52 * std::numbers::pi / 180), sn = std::sin(52 * std::numbers::pi / 180);
    struct Case {
        std::string name;
        Vec3 axis;
        std::optional<Vec3> adaptor;  // its centre (µm from the tip)
        Vec3 v, ray;                  // the strip's up and the rays (its u is x)
        Vec3 at;                      // a point the strip's middle ray passes through (µm from the tip)
    };
    const Vec3 down{0, 0, -1};
    const std::vector<Case> cases = {
        {"beside the shaft", slanting, std::nullopt, {0, 1, 0}, down, slanting * 60 + side * 31},
        {"before the tip", slanting, std::nullopt, {0, 1, 0}, down, slanting * -50},
        {"along the rays, beside it", {0, 0, 1}, std::nullopt, {0, 1, 0}, down, Vec3{0, 24, 0}},
        {"beside the adaptor", slanting, slanting * 50 + side * 25, {0, 1, 0}, down, slanting * 50 + side * 42},
        {"leaning rays beside the shaft", slanting, std::nullopt, {0, c, sn}, {0, -sn, c}, slanting * 60 - side * 45},
    };
    for (const auto& k : cases) {
        Needle n;
        n.tip = X0;
        n.axis = k.axis;
        if (k.adaptor) n.adaptor = NeedleAdaptor{X0 + *k.adaptor * 1e-6, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}};
        const Vec3 through = X0 + k.at * 1e-6;
        const RayStrip strip{.origin = X0, .u = {1, 0, 0}, .v = k.v, .a0 = (through - X0).x - 2e-6,
                             .a1 = (through - X0).x + 2e-6, .b0 = (through - X0).dot(k.v),
                             .b1 = (through - X0).dot(k.v), .margin = 6e-7};
        const double floor = n.distance_floor(strip);
        EXPECT_GT(floor, 0) << k.name << ": the strip is clear of the needle";
        // At each point, too: `at_least` never claims more than the needle's distance, and
        // tells somewhere that it is at least 1 µm less.
        double least = kInf;
        int told = 0;
        for (double a = -2; a <= 2 + 1e-9; a += 0.5)
            for (double du = -0.6; du <= 0.6 + 1e-9; du += 0.6)
                for (double dv = -0.6; dv <= 0.6 + 1e-9; dv += 0.3)
                    for (double t = -300; t <= 300; t += 0.25) {
                        const Vec3 p = through + (Vec3{1, 0, 0} * (a + du) + k.v * dv + k.ray * t) * 1e-6;
                        const double d = n.eval(p).distance;
                        least = std::min(least, d);
                        ASSERT_FALSE(n.at_least(p, std::nextafter(d, kInf))) << k.name << " at t " << t << " µm";
                        told += n.at_least(p, d - 1e-6);
                    }
        EXPECT_LE(floor, least) << k.name;
        EXPECT_GT(told, 0) << k.name;
        // Not far below: within the shaft's radius (what the bound gives up) and the margin.
        EXPECT_GT(floor, least - 2.2e-5) << k.name;
    }
    // Without a unit axis nothing is told, nor of a NaN distance.
    Needle n;
    EXPECT_FALSE(n.at_least(X0, kNaN));
    n.axis = {0, 0, 2};
    EXPECT_EQ(n.distance_floor(RayStrip{.origin = {}, .u = {1, 0, 0}, .v = {0, 1, 0}}), -kInf);
}

TEST(NearEdits, FloorOfADrapedShapeIsBelowItsDistanceEverywhereInTheStrip) {
    // A cut and a deposit draped over steep waves, their sides 52 degrees from the rays
    // (straight down); strips passing beside their corners and under the draped floor.
    const double c = std::cos(52 * std::numbers::pi / 180), s = std::sin(52 * std::numbers::pi / 180);
    const std::array<Vec3, 3> frame{Vec3{c, 0, s}, Vec3{0, 1, 0}, Vec3{-s, 0, c}};
    // Neighbouring nodes 4/128 µm apart along u differ by 0.4 µm; rows 0.75 µm apart by as
    // much.
    Drape waves;
    waves.v0 = -3e-6;
    waves.dv = 7.5e-7;
    auto relief = Drape::flat();
    for (std::size_t j = 0; j < Drape::kRows; ++j)
        for (std::size_t k = 0; k < Drape::kColumns; ++k)
            relief->depth[j * Drape::kColumns + k] = static_cast<float>(2e-7 * ((k + j) % 2 == 0 ? 1 : -1));
    waves.relief = relief;
    struct Case {
        std::string name;
        EditKind kind;
        double a, b;  // where the strip's rays pass (µm along x and y)
    };
    const std::vector<Case> cases = {
        {"cut, beside a corner", EditKind::Remove, 2.6, 3.4},
        {"cut, beside its far side", EditKind::Remove, -5.0, 0.5},
        {"deposit, beside a corner", EditKind::Add, -2.9, -3.3},
        {"deposit, beside its side", EditKind::Add, 0.2, 3.6},
    };
    for (const auto& k : cases) {
        const Edit e = Edit::draped_box(k.kind, Material::Carbon, um(0, 0, 0), frame, half_um(2, 3, 1), waves);
        const RayStrip strip{.origin = um(0, 0, 0), .u = {1, 0, 0}, .v = {0, 1, 0}, .a0 = k.a * 1e-6,
                             .a1 = (k.a + 0.5) * 1e-6, .b0 = k.b * 1e-6, .b1 = k.b * 1e-6, .margin = 3e-7};
        const double floor = e.distance_floor(strip);
        EXPECT_GT(floor, 0) << k.name << ": the strip is clear of the shape";
        double least = kInf;
        for (double a = k.a; a <= k.a + 0.5 + 1e-9; a += 0.05)
            for (double db = -0.3; db <= 0.3 + 1e-9; db += 0.05)
                for (double z = -40; z <= 40; z += 0.01) least = std::min(least, e.distance(um(a, k.b + db, z)));
        EXPECT_LE(floor, least) << k.name;
    }
}

// ---- Visible edits and cavity margins --------------------------------------------------

TEST(VisibleEdits, KeepsWhatCanShowInTheViewPrism) {
    Scene s;
    const Vec3 c{0, 0, 1e-4};
    const Vec3 w{2e-5, 0, 0}, h{0, 1e-5, 0};  // 20 × 10 µm view
    const std::vector<Edit> all = {
        Edit::remove_box({0, 0, 0}, cube(1e-6)),              // 0 in view
        Edit::remove_box({1.2e-5, 0, 0}, cube(1e-6)),         // 1 outside along x by 1 µm
        Edit::remove_box({1.05e-5, 0, 0}, cube(1e-6)),        // 2 reaches in by its radius
        Edit::add_box(Material::Gold, {0, 6.5e-6, 0}, cube(1e-6)),  // 3 reaches in along y
        Edit::add_box(Material::Gold, {0, 8e-6, 0}, cube(1e-6)),    // 4 outside along y
        Edit::coat(Material::Carbon, 1e-8),                    // 5 coats always
        Edit::remove_box({0, 0, -1e-3}, cube(1e-6)),           // 6 deep along the beam: kept
        Edit::body_ref(9, Edit::remove_box({1, 1, 1}, cube(1e-6))),  // 7 body references always
    };
    s.edits.mut() = all;
    const auto kept = s.visible_edits(c, w, h);
    const std::vector<std::size_t> expect = {0, 2, 3, 5, 6, 7};
    ASSERT_EQ(kept.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(kept[i].centre, all[expect[i]].centre) << i;

    // With a lifted body everything is kept.
    s.bodies.mut().push_back(Body{});
    EXPECT_EQ(s.visible_edits(c, w, h).size(), all.size());
}

TEST(CavityMargins, OnlyBoxCutsNothingLaterFills) {
    const Edit box = Edit::remove_box({0, 0, 0}, cube(1e-6));
    Edit cyl = box;
    cyl.cylinder = true;
    const Edit near_add = Edit::add_box(Material::Gold, {3e-6, 0, 0}, cube(1e-6));  // radii 3.46 µm > 3 µm
    const Edit far_add = Edit::add_box(Material::Gold, {4e-6, 0, 0}, cube(1e-6));   // 3.46 µm < 4 µm
    const Edit c1 = Edit::coat(Material::Carbon, 2e-8);
    const Edit c2 = Edit::coat(Material::PlatinumSputter, 3e-8);
    struct Case {
        std::string name;
        std::vector<Edit> list;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"lone box cut", {box}, {0}},
        {"later coats line it", {c1, box, c1, c2}, {-1, 0.0 + 2e-8 + 3e-8, -1, -1}},
        {"overlapping later addition", {box, c1, near_add, c2}, {-1, -1, -1, -1}},
        {"addition out of reach", {box, far_add, c1}, {2e-8, -1, -1}},
        {"earlier addition does not count", {near_add, box}, {-1, 0}},
        {"cylinder cut", {cyl, c1}, {-1, -1}},
    };
    for (const auto& k : cases) {
        const auto m = Scene::cavity_margins(k.list);
        ASSERT_EQ(m.size(), k.expected.size()) << k.name;
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], k.expected[i]) << k.name << " #" << i;
    }
}

TEST(CavityRun, JumpsToTheFarWallLessTheLining) {
    Scene s;
    // A 2 × 2 × 20 µm pit.
    const Edit pit = Edit::remove_box(X0, {1e-6, 1e-6, 1e-5});
    const Vec3 down{0, 0, -1};
    struct Case {
        std::string name;
        std::vector<Edit> list;
        Vec3 p;
        Vec3 dir;
        double expected;
    };
    const std::vector<Case> cases = {
        {"centre, down", {pit}, X0, down, 1e-5},
        {"lined by a coat", {pit, Edit::coat(Material::Carbon, 1e-7)}, X0, down, 1e-5 - 1e-7},
        {"slanted: leaves by the side", {pit}, X0, Vec3{0.6, 0, -0.8}, 1e-6 / 0.6},
        {"on the floor face: no jump", {pit}, X0 - Vec3{0, 0, 1e-5}, down, 0},
        {"outside: no jump", {pit}, X0 + Vec3{2e-6, 0, 0}, down, 0},
        {"filled later: no jump", {pit, Edit::add_box(Material::Gold, X0, cube(1e-7))}, X0, down, 0},
        // A pit whose floor falls by 1 along x: from its centre down to that floor.
        {"slanted floor",
         {Edit::sheared(EditKind::Remove, Material::Void, X0, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1}},
                        {1e-6, 1e-6, 1e-5}, {1, 0}, false)},
         X0 + Vec3{5e-7, 0, 0}, down, 1e-5 + 5e-7},
    };
    for (const auto& k : cases) {
        const auto m = Scene::cavity_margins(k.list);
        EXPECT_NEAR(s.cavity_run(k.list, m, k.p, k.dir), k.expected, 1e-16) << k.name;
    }
    // Margins shorter than the list: the rest is not considered.
    const std::vector<Edit> one{pit};
    EXPECT_EQ(s.cavity_run(one, std::vector<double>{}, X0, down), 0);
}

TEST(CavityRun, NeedleAndBodiesShortenTheJump) {
    Scene s;
    const std::vector<Edit> pit{Edit::remove_box(X0, {1e-6, 1e-6, 1e-5})};
    const auto m = Scene::cavity_margins(pit);
    Needle n;
    n.tip = X0 + Vec3{0, 0, 1e-6};  // the needle tip 1 µm above the point, axis up
    s.needle = n;
    EXPECT_NEAR(s.cavity_run(pit, m, X0, {0, 0, -1}), 1e-6 - 2.5e-7, 1e-16);

    s.needle.reset();
    Body b;
    b.region = Edit::remove_box(X0 + Vec3{3e-6, 0, 0}, cube(1e-6));  // 2 µm away
    s.bodies.mut().push_back(b);
    std::vector<Edit> list = pit;
    list.push_back(Edit::body_ref(0, b.region));
    list.push_back(Edit::coat(Material::Carbon, 1e-7));
    const auto m2 = Scene::cavity_margins(list);
    EXPECT_NEAR(s.cavity_run(list, m2, X0, {0, 0, -1}), 2e-6 - 1e-7, 1e-16);
}

// ---- Ray marching -----------------------------------------------------------------------

// Synthetic fields: each returns the material and distance of a simple shape.
Sdf plane(Vec3 p) { return {p.z, Material::Silicon}; }

TEST(Trace, HitsAFlatSurfaceFromTheTopOfTheWindow) {
    // The origin lies below the window's top and inside nothing: the ray still starts at
    // z = top, behind its origin, and t is measured from the origin.
    const Vec3 o{0, 0, -1e-4};
    const auto hit = scene::trace_below(plane, Vec3{0, 0, 1e-4}, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->m, Material::Silicon);
    EXPECT_NEAR(hit->p.z, 0, 1e-9);
    EXPECT_NEAR(hit->t, 1e-4, 1e-9);
    EXPECT_GE(hit->p.z, 0);  // stopped within eps above the surface

    // An origin below the surface: the march still comes in from the top.
    const auto behind = scene::trace_below(plane, o, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(behind);
    EXPECT_NEAR(behind->t, -1e-4, 1e-9);
    // Slanted ray: the hit lies on the plane along the ray.
    const Vec3 d = Vec3{0.6, 0, -0.8};
    const auto slant = scene::trace_below(plane, Vec3{0, 0, 2e-4}, d, 1e-9, 3e-4);
    ASSERT_TRUE(slant);
    EXPECT_NEAR(slant->p.x, 1.5e-4, 2e-9);
    EXPECT_NEAR(slant->t, 2.5e-4, 2e-9);
}

TEST(Trace, MissesAndParallelRays) {
    const auto deep = [](Vec3 p) { return Sdf{p.z + 0.002, Material::Silicon}; };
    EXPECT_FALSE(scene::trace_below(deep, {0, 0, 0}, {0, 0, -1}, 1e-9, 3e-4));
    const auto low = [](Vec3 p) { return Sdf{p.z + 0.0015, Material::Gold}; };
    const auto hit = scene::trace_below(low, {0, 0, 0}, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->p.z, -0.0015, 1e-9);
    EXPECT_FALSE(scene::trace_below(plane, {0, 0, 1e-4}, {1, 0, 0}, 1e-9, 3e-4));
    EXPECT_FALSE(scene::trace_below(plane, {0, 0, 1e-4}, Vec3{1, 0, -1e-10}.normalized(), 1e-9, 3e-4));
    // Upward rays march the same window from the bottom.
    const auto up = scene::trace_below([](Vec3 p) { return Sdf{-p.z - 1e-5, Material::Oxide}; }, {0, 0, -1e-3},
                                       {0, 0, 1}, 1e-9, 3e-4);
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->p.z, -1e-5, 1e-9);
}

TEST(Trace, FirstSampleInsideIsAnEntryHit) {
    const auto solid = [](Vec3 p) { return Sdf{p.z - 1.0, Material::Gold}; };
    const auto hit = scene::trace_below(solid, {0, 0, 0}, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->t, -3e-4);
    EXPECT_EQ(hit->p.z, 3e-4);
    EXPECT_EQ(hit->m, Material::Gold);
}

TEST(Trace, OvershootIsBisectedBackToTheSurface) {
    // A field that overstates the distance threefold: the first step lands deep inside.
    int calls = 0;
    const auto steep = [&calls](Vec3 p) {
        ++calls;
        return Sdf{3 * p.z, p.z > 0 ? Material::Void : Material::Copper};
    };
    const auto hit = scene::trace_below(steep, {0, 0, 0}, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    // The bracket of 5.4e-4 m halved 24 times: the hit is the inner end, within 3.3e-11 m.
    EXPECT_LE(hit->p.z, 0);
    EXPECT_GT(hit->p.z, -5.4e-4 / (1 << 24) - 1e-18);
    EXPECT_EQ(hit->m, Material::Copper);
    EXPECT_EQ(calls, 2 + 24 + 1);  // two samples, the halvings, the material
}

TEST(Trace, SeamsBetweenTouchingCutsAreSteppedOver) {
    // A zero-thickness sheet at z = 0 over a floor at z = −10 µm.
    const auto sheet = [](Vec3 p) {
        const double s = std::abs(p.z), f = p.z + 1e-5;
        return s < f ? Sdf{s, Material::Oxide} : Sdf{f, Material::Silicon};
    };
    const auto hit = scene::trace_below(sheet, {0, 0, 0}, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->m, Material::Silicon);
    EXPECT_NEAR(hit->p.z, -1e-5, 1e-9);
}

TEST(Trace, RunningOutOfSamples) {
    // Hovering 10 eps from a surface that never comes: 600 steps of 6 eps, then the last
    // sample counts as a hit because it lies within 50 eps.
    const double eps = 1e-9;
    const auto hover = [eps](Vec3) { return Sdf{10 * eps, Material::Lipid}; };
    const auto hit = scene::trace_below(hover, {0, 0, 0}, {0, 0, -1}, eps, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->t, -3e-4 + 599 * 6 * eps, 1e-15);
    EXPECT_EQ(hit->m, Material::Lipid);
    const auto far = [eps](Vec3) { return Sdf{60 * eps, Material::Lipid}; };
    EXPECT_FALSE(scene::trace_below(far, {0, 0, 0}, {0, 0, -1}, eps, 3e-4));
}

// A silicon block with a 0.2 µm wide, 100 µm deep pit: plain sphere tracing runs out of
// samples inside it, the cavity jump reaches the floor.
struct PitFixture : ::testing::Test {
    Scene s;
    std::vector<Edit> list;
    std::vector<double> margins;
    const Vec3 top_centre = X0 + Vec3{0, 0, 1e-4};
    void SetUp() override {
        list = {Edit::add_box(Material::Silicon, X0, cube(1e-4)),
                Edit::remove_box(X0 + Vec3{0, 0, 5e-5}, {1e-7, 1e-7, 5e-5})};
        s.edits.mut() = list;
        margins = Scene::cavity_margins(list);
    }
    Sdf f(Vec3 p) const { return s.eval_with_needle(p, list); }
};

TEST_F(PitFixture, CavityJumpReachesThePitFloor) {
    const auto field = [this](Vec3 p) { return f(p); };
    const auto jump = [this](Vec3 p, Vec3 d) { return s.cavity_run(list, margins, p, d); };
    const Vec3 o = X0 + Vec3{0, 0, 2e-4};
    const auto hit = scene::trace_skipping(field, jump, o, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->m, Material::Silicon);
    EXPECT_NEAR(hit->p.z, X0.z, 2e-9);
    EXPECT_FALSE(scene::trace_below(field, o, {0, 0, -1}, 1e-9, 3e-4));
    // Beside the pit both find the block's top.
    const Vec3 beside = o + Vec3{5e-6, 0, 0};
    const auto a = scene::trace_skipping(field, jump, beside, {0, 0, -1}, 1e-9, 3e-4);
    const auto b = scene::trace_below(field, beside, {0, 0, -1}, 1e-9, 3e-4);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->p.z, 1e-4, 1e-9);
    EXPECT_EQ(a->t, b->t);
}

// ---- Normals and openness ---------------------------------------------------------------

TEST(Normal, GradientOfPlaneAndSphere) {
    const Vec3 n0 = Vec3{1, -2, 2}.normalized();
    const auto tilted = [n0](Vec3 p) { return Sdf{p.dot(n0) - 1e-6, Material::Silicon}; };
    const Vec3 n = scene::normal(tilted, {1e-6, 0, 0}, 2e-9);
    EXPECT_NEAR(n.x, n0.x, 1e-6);
    EXPECT_NEAR(n.y, n0.y, 1e-6);
    EXPECT_NEAR(n.z, n0.z, 1e-6);
    EXPECT_NEAR(n.length(), 1, 1e-12);

    const auto ball = [](Vec3 p) { return Sdf{p.length() - 1e-5, Material::Gold}; };
    const Vec3 m = scene::normal(ball, Vec3{0, 6e-6, 8e-6}, 1e-9);
    EXPECT_NEAR(m.y, 0.6, 1e-6);
    EXPECT_NEAR(m.z, 0.8, 1e-6);

    const auto flat = [](Vec3) { return Sdf{1.0, Material::Void}; };
    EXPECT_FALSE(std::isfinite(scene::normal(flat, {}, 1e-9).x));
}

TEST(Openness, OpenFlatNarrowTrenchAndClosedPocket) {
    const double reach = 2e-6;
    EXPECT_EQ(scene::openness(plane, {0, 0, 0}, {0, 0, 1}, reach), 1.0);

    // Solid below z = 0 with a square pit 2 µm deep; its box reaches above the surface so
    // that the field is exact inside it.
    const auto pit = [](double half) {
        return [half](Vec3 p) {
            const Edit hole = Edit::remove_box({0, 0, 4e-6}, {half, half, 6e-6});
            return Sdf{std::max(p.z, -hole.distance(p)), Material::Silicon};
        };
    };
    const Vec3 bottom{0, 0, -2e-6};
    const double narrow = scene::openness(pit(1e-7), bottom, {0, 0, 1}, reach);
    const double wide = scene::openness(pit(1e-6), bottom, {0, 0, 1}, reach);
    // Only the ray along the normal gets out of the narrow pit: about (1 + 4·0.07)/5.
    EXPECT_GT(narrow, 0.15);
    EXPECT_LT(narrow, 0.3);
    EXPECT_GT(wide, narrow);
    EXPECT_LT(wide, 1.0);

    // A closed pocket of radius 0.1 µm: everything hits a wall at once.
    const auto pocket = [](Vec3 p) { return Sdf{1e-7 - p.length(), Material::Ice}; };
    EXPECT_EQ(scene::openness(pocket, {0, 0, -1e-7}, {0, 0, 1}, reach), 0.15);
}

// The openness as first written: five separate rays, each taking its own first sample at
// the shared start point.
double plain_free_path(const auto& f, Vec3 start, Vec3 ray, double reach) {
    double s = 0;
    for (int i = 0; i < scene::kOpenSteps; ++i) {
        const double dist = f(start + ray * s).distance;
        if (dist < 0.005 * reach) return s;
        s = s + 0.8 * dist;
        if (s >= reach) return reach;
    }
    return reach;
}

double plain_openness(const auto& f, Vec3 p, Vec3 n, double reach) {
    const Vec3 a = std::abs(n.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const Vec3 t1 = n.cross(a).normalized();
    const Vec3 t2 = n.cross(t1);
    const Vec3 start = p + n * (0.02 * reach);
    const double sum = plain_free_path(f, start, n, reach) + plain_free_path(f, start, (n + t1).normalized(), reach) +
                       plain_free_path(f, start, (n - t1).normalized(), reach) +
                       plain_free_path(f, start, (n + t2).normalized(), reach) +
                       plain_free_path(f, start, (n - t2).normalized(), reach);
    return std::clamp(sum / (5 * reach), 0.15, 1.0);
}

TEST(Openness, SharedStartSampleMatchesFiveSeparateRaysBitForBit) {
    Scene sc;
    sc.edits.mut().push_back(Edit::remove_box({-6e-3, -6e-6, 0}, {8e-6, 3e-6, 4e-6}));
    sc.edits.mut().push_back(Edit::add_box(Material::PlatinumGis, {-6e-3, 3e-6, 5e-7}, {8e-6, 1e-6, 5e-7}));
    long calls = 0;
    const auto f = [&sc, &calls](Vec3 p) {
        ++calls;
        return sc.apply(p);
    };
    Uniform next{77};
    int differing = 0;
    for (int k = 0; k < 300; ++k) {
        // Chip surface with the trench and the strap, and the holey film with cells.
        const Vec3 c = k % 2 ? Vec3{-6e-3, 0, 0} : Vec3{4e-5, 3e-5, 0};
        const Vec3 o = c + Vec3{(next() - 0.5) * 3e-5, (next() - 0.5) * 3e-5, 1e-4};
        const auto tr = scene::trace_below(f, o, {0, 0, -1}, 1e-9, 3e-4);
        ASSERT_TRUE(tr) << k;
        const Vec3 n = scene::normal(f, tr->p, 2e-9);
        const double reach = k % 3 ? 2e-6 : 1e-5;
        calls = 0;
        const double plain = plain_openness(f, tr->p, n, reach);
        const long plain_calls = calls;
        calls = 0;
        const double fast = scene::openness(f, tr->p, n, reach);
        ASSERT_EQ(fast, plain) << k;
        // The start point is sampled once instead of once per ray.
        EXPECT_EQ(calls, plain_calls - 4) << k;
        differing += plain != 1.0;
    }
    // The sample saw surfaces that are not fully open.
    EXPECT_GT(differing, 10);
}

// ---- Bounds over boxes ---------------------------------------------------------------------

// A scene over the ice of grid 1 with every kind of shaped edit and coat, and a needle with
// its adaptor tilted over it.
Scene bounded_scene() {
    Scene sc;
    const double c = std::sqrt(0.5);
    const std::array<Vec3, 3> tilted{Vec3{c, c, 0}, Vec3{-c, c, 0}, Vec3{0, 0, 1}};
    auto& e = sc.edits.mut();
    e.push_back(Edit::remove_box({2e-5, 2e-5, 0}, {4e-6, 3e-6, 2e-6}));
    e.push_back(Edit::shape(EditKind::Add, Material::PlatinumGis, {2.6e-5, 2e-5, 1e-6}, tilted, {3e-6, 1e-6, 1.5e-6}, false));
    e.push_back(Edit::shape(EditKind::Add, Material::PlatinumGis, {1.4e-5, 2.6e-5, 2e-6}, tilted, {2e-6, 2e-6, 2e-6}, true));
    e.push_back(Edit::coat(Material::PlatinumSputter, 5e-8));
    e.push_back(Edit::shape(EditKind::Remove, Material::Void, {2e-5, 1.5e-5, 1e-6}, tilted, {1e-6, 1e-6, 3e-6}, true));
    // Slanted: a deposit and a round deposit whose tops lean against their sides.
    e.push_back(Edit::sheared(EditKind::Add, Material::Carbon, {2.4e-5, 1.4e-5, 5e-7}, tilted, {3e-6, 2e-6, 5e-7},
                              {1.2, -0.4}, false));
    e.push_back(Edit::sheared(EditKind::Add, Material::Carbon, {1.5e-5, 1.5e-5, 5e-7}, tilted, {2e-6, 2e-6, 5e-7},
                              {-0.5, 0.9}, true));
    // Draped: a deposit whose top follows a wavy surface.
    Drape waves;
    waves.v0 = -2e-6;
    waves.dv = 5e-7;
    auto relief = Drape::flat();
    for (std::size_t j = 0; j < Drape::kRows; ++j)
        for (std::size_t k = 0; k < Drape::kColumns; ++k)
            relief->depth[j * Drape::kColumns + k] =
                static_cast<float>(-4e-7 + 1.2e-7 * std::sin(static_cast<double>(k)) + 6e-7 * static_cast<double>(j % 2));
    waves.relief = relief;
    e.push_back(Edit::draped_box(EditKind::Add, Material::Carbon, {2e-5, 2.5e-5, 5e-7}, tilted, {4e-6, 2e-6, 5e-7}, waves));
    Needle n;
    n.tip = {2e-5, 2e-5, 6e-6};
    n.axis = Vec3{0.3, 0.2, 1}.normalized();
    n.adaptor = NeedleAdaptor{n.tip + n.axis * 4e-5, tilted};
    sc.needle = n;
    return sc;
}

TEST(SceneBound, NeverAboveTheFieldWithEditsCoatsAndNeedle) {
    const Scene sc = bounded_scene();
    const std::span<const Edit> list(*sc.edits);
    Uniform next{5};
    SpecimenScratch scratch;
    int finite = 0, positive = 0;
    for (int n = 0; n < 3000; ++n) {
        const Vec3 c{2e-5 + (next() - 0.5) * 3e-5, 2e-5 + (next() - 0.5) * 3e-5, (next() - 0.2) * 1.5e-5};
        const Vec3 half{std::pow(10.0, -9 + 3.5 * next()), std::pow(10.0, -9 + 3.5 * next()),
                        std::pow(10.0, -9 + 3.5 * next())};
        const Box box{c - half, c + half};
        const double bound = sc.lower_bound(box, list, scratch);
        ASSERT_FALSE(std::isnan(bound));
        if (bound == -kInf) continue;
        ++finite;
        positive += bound > 0;
        for (int k = 0; k < 30; ++k) {
            const Vec3 p = c + Vec3{half.x * (2 * next() - 1), half.y * (2 * next() - 1), half.z * (2 * next() - 1)};
            const double d = sc.eval_with_needle(p, list, scratch).distance;
            ASSERT_GE(d, bound) << n << " at " << p.x << "," << p.y << "," << p.z;
        }
    }
    EXPECT_GT(finite, 1500);
    EXPECT_GT(positive, 500);
}

// With additions alone (and the needle) the distance at the ways' origin bounds the
// specimen's there too, and the bound along the ways uses it.
TEST(SceneBound, AlongWaysWithAdditionsAndTheNeedle) {
    Scene sc = bounded_scene();
    auto& e = sc.edits.mut();
    e.erase(std::remove_if(e.begin(), e.end(), [](const Edit& x) { return x.kind != EditKind::Add; }), e.end());
    ASSERT_EQ(e.size(), 5u);
    const std::span<const Edit> list(*sc.edits);
    SpecimenScratch scratch;
    Uniform next{21};
    int useful = 0;
    for (int n = 0; n < 2000; ++n) {
        const double x = 2e-5 + (next() - 0.5) * 4e-5, y = 2e-5 + (next() - 0.5) * 4e-5;
        const double down = sc.eval_with_needle({x, y, 1e-5}, list, scratch).distance;
        const Vec3 origin{x, y, 1e-5 - down * (1 - 0.02 * next())};
        const std::array<Vec3, 2> dirs{Vec3{next() - 0.5, next() - 0.5, next()}.normalized(),
                                       Vec3{next() - 0.5, next() - 0.5, 0.3 + next()}.normalized()};
        const double reach = 2e-6 + 8e-6 * next();
        const Ways ways{origin, std::span<const Vec3>(dirs), 0.01 * reach, reach};
        const double first = sc.eval_with_needle(origin, list, scratch).distance;
        const double bound = sc.lower_bound(ways, list, first, scratch);
        ASSERT_FALSE(std::isnan(bound));
        useful += bound >= 0.005 * reach;
        for (const Vec3& d : dirs)
            for (int i = 0; i <= 24; ++i) {
                const Vec3 p = origin + d * (ways.from + (ways.to - ways.from) * (i / 24.0));
                ASSERT_GE(sc.eval_with_needle(p, list, scratch).distance, bound) << n;
            }
    }
    EXPECT_GT(useful, 100);
}

TEST(SceneBound, UnknownWithALiftedBodyInTheList) {
    Scene sc = bounded_scene();
    const Box high{{2e-5, 2e-5, 3e-5}, {2.1e-5, 2.1e-5, 3.1e-5}};
    SpecimenScratch scratch;
    EXPECT_GT(sc.lower_bound(high, *sc.edits, scratch), 0);
    Body body;
    body.region = Edit::remove_box({2e-5, 2e-5, 0}, cube(1e-6));
    sc.bodies.mut().push_back(body);
    sc.edits.mut().push_back(Edit::body_ref(0, Edit::remove_box({2e-5, 2e-5, 0}, cube(1e-6))));
    EXPECT_EQ(sc.lower_bound(high, *sc.edits, scratch), -kInf);
}

// Rays whose way the field's bound shows clear run to their reach without samples, and every
// path stays what a ray stepping alone finds, bit for bit.
TEST(Openness, ClearWaysEndAtTheReachAsTheirStepsWould) {
    const Scene sc = bounded_scene();
    const std::span<const Edit> list(*sc.edits);
    SpecimenScratch scratch;
    const auto f = [&](Vec3 p) { return sc.eval_with_needle(p, list, scratch); };
    const auto f8 = [&](const std::array<Vec3, 8>& p, int) { return sc.distances_with_needle(p, list, scratch); };
    Uniform next{9};
    int asked = 0, cleared = 0, short_paths = 0;
    for (int k = 0; k < 200; ++k) {
        // Half the rays over the pit of the first removal, the others anywhere around.
        const double spread = k % 2 ? 6e-6 : 3e-5;
        const Vec3 o{2e-5 + (next() - 0.5) * spread, 2e-5 + (next() - 0.5) * spread, 5e-5};
        const auto tr = scene::trace_below(f, o, {0, 0, -1}, 1e-9, 3e-4);
        ASSERT_TRUE(tr) << k;
        const Vec3 n = scene::normal(f, tr->p, 2e-9);
        const double reach = k % 3 ? 2e-6 : 5e-6;
        const scene::OpennessRays fan = scene::openness_rays(tr->p, n, reach);
        const double first = f(fan.start).distance;
        std::array<scene::FreeRay, 5> rays;
        for (std::size_t r = 0; r < 5; ++r) rays[r] = {fan.start, fan.rays[r], first};
        const auto clear = [&](const Ways& ways, double origin_distance) {
            ++asked;
            const bool yes = sc.lower_bound(ways, list, origin_distance, scratch) >= 0.005 * reach;
            cleared += yes;
            return yes;
        };
        std::array<double, 5> paths{};
        scene::free_paths(f, f8, std::span<const scene::FreeRay>(rays), reach, std::span<double>(paths), clear);
        for (std::size_t r = 0; r < 5; ++r) {
            const double alone = scene::free_path_from(f, fan.start, first, fan.rays[r], reach);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(paths[r]), std::bit_cast<std::uint64_t>(alone)) << k << " ray " << r;
            short_paths += alone < reach;
        }
    }
    EXPECT_GT(cleared, 200);
    EXPECT_LT(cleared, asked);
    EXPECT_GT(short_paths, 10);
}

// ---- Sharing -----------------------------------------------------------------------------

TEST(SceneSharing, CopiesShareUntilChanged) {
    Scene a;
    a.edits.mut().push_back(Edit::remove_box(X0, cube(1e-6)));
    const Scene b = a;
    EXPECT_TRUE(a.edits.shares_with(b.edits));
    a.edits.mut().push_back(Edit::coat(Material::Carbon, 1e-8));
    EXPECT_FALSE(a.edits.shares_with(b.edits));
    EXPECT_EQ(a.edits->size(), 2u);
    EXPECT_EQ(b.edits->size(), 1u);
    // A unique holder edits in place.
    const Edit* before = a.edits->data();
    a.edits.mut()[0].thickness = 1;
    EXPECT_EQ(a.edits->data(), before);
    // A default scene has empty lists.
    const Scene c;
    EXPECT_TRUE(c.edits->empty());
    EXPECT_TRUE(c.bodies->empty());
    EXPECT_TRUE(c.body_edits->empty());
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// A removal draped over the plane of depth f(u, v) = 5e-7 + 0.3·u + 0.1·v below its centre,
// 2 µm by 1 µm across, its top 2 µm above the centre.
Edit draped_over_a_plane(Vec3 centre) {
    const double a = 1e-6, b = 5e-7;
    Drape d;
    d.v0 = -b;
    d.dv = b / Drape::kRefine;
    auto relief = Drape::flat();
    for (std::size_t j = 0; j < Drape::kRows; ++j)
        for (std::size_t k = 0; k < Drape::kColumns; ++k) {
            const double u = -a + static_cast<double>(k) * 2 * a / (Drape::kColumns - 1);
            const double v = d.v0 + static_cast<double>(j) * d.dv;
            relief->depth[j * Drape::kColumns + k] = static_cast<float>(5e-7 + 0.3 * u + 0.1 * v);
        }
    d.relief = relief;
    return Edit::draped_box(EditKind::Remove, Material::Void, centre, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}},
                            {a, b, 2e-6}, d);
}

TEST(DrapedEdit, OverAPlaneItsFloorIsThePlane) {
    // Near the floor and away from the sides and top, the distance is the distance to the
    // plane; inside it is negative, below it positive; the box reaches the deepest node.
    const Edit e = draped_over_a_plane(Vec3{0, 0, 0});
    EXPECT_TRUE(e.draped);
    EXPECT_GE(e.half[2], 5e-7 + 0.3e-6 + 0.05e-6);
    const double k = std::sqrt(1 + 0.3 * 0.3 + 0.1 * 0.1);
    for (const double u : {-8e-7, -1e-7, 3.3e-7, 9e-7})
        for (const double v : {-4e-7, 0.0, 2.2e-7})
            for (const double off : {-5e-8, -1e-9, 1e-9, 5e-8}) {
                const double f = 5e-7 + 0.3 * u + 0.1 * v;
                const double got = e.distance(Vec3{u, v, f + off});
                EXPECT_NEAR(got, off / k, 1e-13) << u << ", " << v << ", " << off;
            }
    // The sides and the level top.
    EXPECT_NEAR(e.distance(Vec3{1.5e-6, 0, 0}), 5e-7, 1e-15);
    EXPECT_NEAR(e.distance(Vec3{0, 0, -3e-6}), 1e-6, 1e-15);
}

TEST(DrapedEdit, NoBallItsDistanceGivesReachesThroughTheFloorBesideAStep) {
    // A cut 4 µm by 1 µm across, its floor on a slope with a step 1.5 µm deep a third of a
    // node span past u = 0.1 µm: about a point, no point of the ball its distance gives lies
    // on the other side of the floor; a micrometre from the step, half a micrometre above the
    // floor, the distance is at least 0.1 µm (the slope is gentle there), not the gap over the
    // step's steepness (5 nm).
    const double a = 2e-6, b = 5e-7;
    const double du = 2 * a / (Drape::kColumns - 1);
    const double edge = 1e-7 + du / 3;
    const auto floor = [&](double u, double v) { return 0.1 * u + 0.05 * v + (u > edge ? 1.5e-6 : 0.0); };
    Drape d;
    d.v0 = -b;
    d.dv = 2 * b / (Drape::kRows - 1);
    auto relief = Drape::flat();
    for (std::size_t j = 0; j < Drape::kRows; ++j)
        for (std::size_t k = 0; k < Drape::kColumns; ++k)
            relief->depth[j * Drape::kColumns + k] =
                static_cast<float>(floor(-a + static_cast<double>(k) * du, d.v0 + static_cast<double>(j) * d.dv));
    d.relief = relief;
    const Edit e = Edit::draped_box(EditKind::Remove, Material::Void, Vec3{0, 0, 0},
                                    {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {a, b, 4e-6}, d);
    // Which side of the interpolated floor a point lies on.
    const auto below = [&](Vec3 p) { return p.z > e.drape.at(p.x, p.y, a); };
    std::vector<Vec3> ways;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 16; ++k) {
            const double th = (i + 0.5) * std::numbers::pi / 8, ph = k * std::numbers::pi / 8;
            ways.push_back(Vec3{std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)});
        }
    int crossed = 0;
    for (double u = -1.2e-6; u <= 1.2e-6; u += 7e-8)
        for (double v = -3e-7; v <= 3e-7; v += 1.5e-7)
            for (double z = -1.6e-6; z <= 3.2e-6; z += 1.1e-7) {
                const Vec3 p{u, v, floor(u, v) + z};
                const double r = std::abs(e.distance(p));
                for (const Vec3& w : ways)
                    for (const double f : {0.25, 0.5, 0.75, 1.0}) crossed += below(p + w * (r * f)) != below(p);
            }
    EXPECT_EQ(crossed, 0);
    const Vec3 far{1e-6, 0, floor(1e-6, 0) - 5e-7};
    EXPECT_LT(e.distance(far), -1e-7);
}

TEST(DrapedEdit, FourAndEightLanesEqualOnePointBitForBit) {
    // A specimen-free scene with a draped removal under a coat: the lanes' distances are the
    // one-point ones bit for bit at points around the floor and the sides.
    Scene scene;
    scene.specimen = SpecimenConfig{};
    scene.edits.mut().push_back(Edit::add_box(Material::Silicon, Vec3{0, 0, 1e-6}, {3e-6, 3e-6, 1e-6}));
    scene.edits.mut().push_back(draped_over_a_plane(Vec3{0, 0, 0}));
    scene.edits.mut().push_back(Edit::coat(Material::Carbon, 1e-8));
    SpecimenScratch scratch;
    for (int r = 0; r < 16; ++r) {
        std::array<Vec3, 8> p{};
        for (std::size_t i = 0; i < 8; ++i)
            p[i] = Vec3{-1.2e-6 + 0.3e-6 * static_cast<double>(i), -6e-7 + 8e-8 * r, 4e-7 + 1e-8 * static_cast<double>(i + r)};
        const auto eight = scene.distances_with_needle(p, *scene.edits, scratch);
        const auto four = scene.distances_with_needle(std::array<Vec3, 4>{p[0], p[1], p[2], p[3]}, *scene.edits, scratch);
        for (std::size_t i = 0; i < 8; ++i) {
            const double one = scene.eval_with_needle(p[i], *scene.edits, scratch).distance;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(eight[i]), std::bit_cast<std::uint64_t>(one)) << r << ", " << i;
            if (i < 4) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(four[i]), std::bit_cast<std::uint64_t>(one));
            }
        }
    }
}

}  // namespace
}  // namespace quorin
