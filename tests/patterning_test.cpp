#include "core/patterning.hpp"
#include "core/imaging.hpp"
#include "core/numeric.hpp"
#include "core/state.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace quorin {
namespace {

// A beam looking straight down at (x, y), image right along +x and image up along +y.
PatternFrame frame_at(double x, double y) { return {Vec3{x, y, 1e-4}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1}}; }

// The sputtered-platinum target: a flat block with its top at z = 0.
const PatternFrame kTarget = frame_at(0, 2.3e-3);
// A spot of plain silicon on the test chip, clear of its features.
const PatternFrame kChip = frame_at(-6e-3 + 4e-5, 7.5e-6);

const PatternBeam kXe{1e-9, 5e-8, IonSpecies::Xe};
const PatternBeam kGa{1e-9, 5e-8, IonSpecies::Ga};

Pattern rect(double w, double h, double depth, PatternShape shape = PatternShape::Rectangle) {
    Pattern p;
    p.shape = shape;
    p.size = {w, h};
    p.depth = depth;
    return p;
}

Job plan_ok(const std::vector<Pattern>& ps, const PatternFrame& frame, const PatternBeam& beam, const Scene& scene = {},
            double speed = 1, const GasSupply& supply = {}) {
    auto r = Job::plan(ps, scene, frame, beam, speed, supply, t0);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : Job{};
}

Instant at_sim(const Job& job, double sim_seconds) { return after(job.start, sim_seconds / job.speed); }

Scene with_edits(const Scene& base, const std::vector<Edit>& edits) {
    Scene s = base;
    auto& list = s.edits.mut();
    list.insert(list.end(), edits.begin(), edits.end());
    return s;
}

// ---- planning ----------------------------------------------------------------------

TEST(Plan, RectangleOnTheChip) {
    // 4 µm × 4 µm, 1 µm deep into silicon with gallium at 1 nA: the dose is depth / rate per
    // area, the loop visits (area / (half the probe)²) spots at 1 µs each.
    const Job job = plan_ok({rect(4e-6, 4e-6, 1e-6)}, kChip, kGa, {}, 2);
    ASSERT_EQ(job.steps.size(), 1u);
    const Planned& st = job.steps[0];
    EXPECT_EQ(st.material, Material::Silicon);
    const double expected = 1e-6 * 1.6e-11 / (0.27e-9 * 1e-9);
    EXPECT_NEAR(st.seconds, expected, expected * 0.01);  // the roughness tilts the surface a little
    EXPECT_DOUBLE_EQ(st.estimate.loop_time, 1e-6 * 25600);
    EXPECT_DOUBLE_EQ(st.estimate.passes, st.seconds / st.estimate.loop_time);
    EXPECT_DOUBLE_EQ(st.estimate.current_density, 1e-9 / 1.6e-11);
    EXPECT_EQ(st.estimate.result_depth, 1e-6);
    EXPECT_FALSE(st.estimate.deposition_efficiency);
    EXPECT_EQ(st.sputter_volume, 0);
    EXPECT_NEAR(st.top.z, 0, 2e-8);

    // Half way (speed 2: a quarter of the time on the clock).
    const JobStatus half = job.status(after(t0, st.seconds / 4));
    EXPECT_EQ(half.count, 1u);
    EXPECT_EQ(half.current, 0u);
    EXPECT_NEAR(half.progress, 0.5, 1e-6);
    EXPECT_NEAR(half.current_progress, 0.5, 1e-6);
    EXPECT_NEAR(half.elapsed, st.seconds / 2, 1e-6);
    EXPECT_EQ(half.total, st.seconds);

    // At the end the footprint is open 1 µm deep and nothing around it changed.
    const auto edits = job.edits(at_sim(job, job.total()));
    ASSERT_FALSE(edits.empty());
    for (const Edit& e : edits) {
        EXPECT_EQ(e.kind, EditKind::Remove);
        EXPECT_DOUBLE_EQ(e.half[0], 2e-6);
    }
    const Scene milled = with_edits(Scene{}, edits);
    const Vec3 c = kChip.origin;
    for (double dx : {-1.9e-6, 0.0, 1.9e-6})
        for (double dy : {-1.9e-6, 0.0, 1.9e-6}) {
            EXPECT_GT(milled.apply(Vec3{c.x + dx, c.y + dy, -0.95e-6}).distance, 0) << dx << " " << dy;
            EXPECT_LT(milled.apply(Vec3{c.x + dx, c.y + dy, -1.1e-6}).distance, 0) << dx << " " << dy;
        }
    EXPECT_LT(milled.apply(Vec3{c.x + 2.2e-6, c.y, -0.5e-6}).distance, 0);
    EXPECT_LT(milled.apply(Vec3{c.x, c.y - 2.2e-6, -0.5e-6}).distance, 0);
}

TEST(Plan, FlatTargetExactValues) {
    // Platinum under xenon: 0.4 µm³/nC; 10 µm × 10 µm, 1 µm deep at 1 nA.
    const Job job = plan_ok({rect(1e-5, 1e-5, 1e-6)}, kTarget, kXe);
    const Planned& st = job.steps[0];
    EXPECT_EQ(st.material, Material::PlatinumSputter);
    EXPECT_NEAR(st.seconds, 250, 1e-9);
    EXPECT_DOUBLE_EQ(st.estimate.loop_time, 0.16);  // 160000 spots
    EXPECT_NEAR(st.sputter_volume, 1e-16, 1e-28);
    // The trace stops within its 1 nm tolerance above the surface.
    EXPECT_EQ(st.top.x, 0);
    EXPECT_EQ(st.top.y, 2.3e-3);
    EXPECT_NEAR(st.top.z, 0, 1e-9);
    for (double b : st.band_tops) EXPECT_EQ(b, 0);
    EXPECT_EQ(st.half_u, 5e-6);
    EXPECT_EQ(st.half_v, 5e-6);

    const auto edits = job.edits(at_sim(job, 1e9));
    ASSERT_EQ(edits.size(), 1u);
    const Edit& e = edits[0];
    EXPECT_EQ(e.kind, EditKind::Remove);
    EXPECT_FALSE(e.cylinder);
    EXPECT_DOUBLE_EQ(e.centre.z, st.top.z - (1e-6 - 5e-5) / 2);
    EXPECT_DOUBLE_EQ(e.half[2], (1e-6 + 5e-5) / 2);
    EXPECT_EQ(e.half[0], 5e-6);
    EXPECT_EQ(e.half[1], 5e-6);
    EXPECT_EQ(e.axes[2], (Vec3{0, 0, -1}));
}

TEST(Plan, AreaByShape) {
    struct Case {
        PatternShape shape;
        double effective_area;
        double half_u, half_v;
    };
    const double w = 8e-6, h = 4e-6;
    const Case cases[] = {
        {PatternShape::Rectangle, w * h, w / 2, h / 2},
        {PatternShape::RegularCrossSection, w * h / 2, w / 2, h / 2},
        {PatternShape::CleaningCrossSection, w * h, w / 2, h / 2},
        {PatternShape::Line, w * 5e-8, w / 2, 2.5e-8},
        {PatternShape::Circle, kPi * 16e-12, w / 2 * 0.7071067811865476, w / 2 * 0.7071067811865476},
    };
    for (const Case& c : cases) {
        const Job job = plan_ok({rect(w, h, 1e-6, c.shape)}, kTarget, kXe);
        const Planned& st = job.steps[0];
        SCOPED_TRACE(json::name_of(c.shape));
        EXPECT_DOUBLE_EQ(st.estimate.current_density, 1e-9 / c.effective_area);
        EXPECT_NEAR(st.seconds, 1e-6 * c.effective_area / 0.4e-18, st.seconds * 1e-12);
        EXPECT_DOUBLE_EQ(st.half_u, c.half_u);
        EXPECT_DOUBLE_EQ(st.half_v, c.half_v);
    }
}

TEST(Plan, LargeScenesPlanTheSame) {
    // Far-away cuts change no distance near the target's surface, so a scene full of them
    // (planned on the parallel path) gives the very same plan.
    Scene busy;
    for (int i = 0; i < 60; ++i)
        busy.edits.mut().push_back(Edit::remove_box(Vec3{-3e-3, -3e-3 + i * 1e-5, 0}, {2e-6, 2e-6, 1e-6}));
    Pattern p = rect(6e-6, 4e-6, 1e-6, PatternShape::RegularCrossSection);
    p.rotation = 0.3;
    Pattern file = rect(3e-6, 3e-6, 1e-6);
    file.application = AppFile::Au;
    const Job quiet = plan_ok({p, file}, kChip, kGa);
    const Job loaded = plan_ok({p, file}, kChip, kGa, busy);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(quiet.steps[i].estimate, loaded.steps[i].estimate);
        EXPECT_EQ(quiet.steps[i].top, loaded.steps[i].top);
        EXPECT_EQ(quiet.steps[i].band_tops, loaded.steps[i].band_tops);
    }
}

TEST(Plan, RotationTurnsThePatternAxes) {
    Pattern p = rect(4e-6, 2e-6, 1e-6);
    p.rotation = kPi / 2;
    p.centre = {1e-6, 2e-6};
    const Planned st = plan_ok({p}, kTarget, kXe).steps[0];
    EXPECT_NEAR(st.axis_u.x, 0, 1e-15);
    EXPECT_NEAR(st.axis_u.y, 1, 1e-15);
    EXPECT_NEAR(st.axis_v.x, -1, 1e-15);
    EXPECT_NEAR(st.axis_v.y, 0, 1e-15);
    EXPECT_EQ(st.centre, (Vec3{1e-6, 2.3e-3 + 2e-6, 1e-4}));
}

TEST(Plan, ApplicationFileFixesTheTimeAndTheWalkFindsTheDepth) {
    // 3 µm of gold over the platinum target, milled with the silicon file under xenon.
    Scene scene;
    scene.edits.mut().push_back(Edit::add_box(Material::Gold, Vec3{0, 2.3e-3, 1.5e-6}, {1e-4, 1e-4, 1.5e-6}));
    Pattern p = rect(1e-5, 1e-5, 1e-6);
    p.application = AppFile::Si;
    const Planned st = plan_ok({p}, kTarget, kXe, scene).steps[0];
    EXPECT_EQ(st.material, Material::Gold);
    EXPECT_NEAR(st.seconds, 1e-6 * 1e-10 / (0.35e-9 * 1e-9), 1e-9);
    // Six 0.5 µm steps of gold, then platinum until the silicon time is used up.
    const double per_area = 1e-6 / 0.35e-9;
    const double left = per_area - 6 * 5e-7 / 2e-9;
    const double expected = 3e-6 + 5e-7 + (left - 5e-7 / 0.4e-9) / (5e-7 / 0.4e-9) * 5e-7;
    EXPECT_NEAR(st.estimate.result_depth, expected, 1e-12);
    EXPECT_NEAR(st.sputter_volume, 2 * 5e-7 * 1e-10, 1e-24);

    // A file time that the walk cannot use up within 200 µm ends at the depth limit.
    p.application = AppFile::Si;
    p.depth = 2e-4;
    Scene ice;
    ice.edits.mut().push_back(Edit::add_box(Material::Ice, Vec3{0, 2.3e-3, -2e-4}, {1e-4, 1e-4, 2e-4}));
    EXPECT_EQ(plan_ok({p}, kTarget, kXe, ice).steps[0].estimate.result_depth, 2e-4);
}

TEST(Plan, EnhancedEtchTriplesSiliconOnly) {
    Pattern plain = rect(4e-6, 4e-6, 5e-7);
    Pattern enhanced = plain;
    enhanced.gas = Gas::EnhEtch;
    const double s_plain = plan_ok({plain}, kChip, kGa).steps[0].seconds;
    const double s_enh = plan_ok({enhanced}, kChip, kGa).steps[0].seconds;
    EXPECT_NEAR(s_enh, s_plain / 3, s_plain * 1e-12);
    // Platinum is not helped by the etch gas.
    EXPECT_EQ(plan_ok({enhanced}, kTarget, kGa).steps[0].seconds, plan_ok({plain}, kTarget, kGa).steps[0].seconds);
}

TEST(Plan, RefusalsInOrder) {
    const Pattern good = rect(2e-6, 2e-6, 1e-6);
    auto with = [&](auto change) {
        Pattern p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<Pattern> patterns;
        double speed;
        std::string display;
    };
    const Case cases[] = {
        {"empty", {}, kNaN, "还没有画图形"},
        {"speed before depth", {with([](Pattern& p) { p.depth = 0; })}, 0.5,
         "speed = 0.5 超出允许范围 [1, 10000]（SI 单位）"},
        {"speed NaN", {good}, kNaN, "speed = NaN 超出允许范围 [1, 10000]（SI 单位）"},
        {"speed high", {good}, 10000.5, "speed = 10000.5 超出允许范围 [1, 10000]（SI 单位）"},
        {"depth 0 of the second", {good, with([](Pattern& p) { p.depth = 0; })}, 1,
         "depth = 0 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"depth above", {with([](Pattern& p) { p.depth = 2.000001e-4; })}, 1,
         "depth = 0.0002000001 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"depth NaN", {with([](Pattern& p) { p.depth = kNaN; })}, 1, "depth = NaN 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"depth before footprint", {with([](Pattern& p) { p.depth = -1; p.centre = {1, 1}; })}, 1,
         "depth = -1 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"off the sample", {good, with([](Pattern& p) { p.centre = {0.5, 0}; })}, 1, "有图形不在样品上（束打不到样品）"},
        {"zero size", {with([](Pattern& p) { p.size = {0, 1e-6}; })}, 1, "size = 0 超出允许范围 [0.000000001, 1]（SI 单位）"},
        {"NaN height", {with([](Pattern& p) { p.size = {1e-6, kNaN}; })}, 1, "size = NaN 超出允许范围 [0.000000001, 1]（SI 单位）"},
        {"infinite width", {with([](Pattern& p) { p.size = {kInf, 1e-6}; })}, 1,
         "size = inf 超出允许范围 [0.000000001, 1]（SI 单位）"},
        {"NaN centre", {with([](Pattern& p) { p.centre = {0, kNaN}; })}, 1,
         "centre = NaN 超出允许范围 [-1, 1]（SI 单位）"},
        {"infinite rotation", {with([](Pattern& p) { p.rotation = kInf; })}, 1,
         "rotation = inf 超出允许范围 [-1000000, 1000000]（SI 单位）"},
        {"zero dwell", {with([](Pattern& p) { p.dwell_time = 0; })}, 1,
         "dwell_time = 0 超出允许范围 [0.000000001, 1000000]（SI 单位）"},
        {"sub-nanometre width", {with([](Pattern& p) { p.size = {9e-10, 1e-6}; })}, 1,
         "size = 0.0000000009 超出允许范围 [0.000000001, 1]（SI 单位）"},
        {"sub-nanosecond dwell", {with([](Pattern& p) { p.dwell_time = 5e-10; })}, 1,
         "dwell_time = 0.0000000005 超出允许范围 [0.000000001, 1000000]（SI 单位）"},
        {"negative dwell", {with([](Pattern& p) { p.dwell_time = -1e-6; })}, 1,
         "dwell_time = -0.000001 超出允许范围 [0.000000001, 1000000]（SI 单位）"},
        {"NaN refresh", {with([](Pattern& p) { p.refresh_time = kNaN; })}, 1,
         "refresh_time = NaN 超出允许范围 [-1000000, 1000000]（SI 单位）"},
        {"NaN overlap", {with([](Pattern& p) { p.overlap = kNaN; })}, 1,
         "overlap = NaN 超出允许范围 [-1000000, 1000000]（SI 单位）"},
    };
    for (const Case& c : cases) {
        auto r = Job::plan(c.patterns, Scene{}, kTarget, kXe, c.speed, {}, t0);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
    // The smallest values of all are refused by name, so no plan holds an infinite number.
    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(Pattern&)>>>{
             {"size", [](Pattern& p) { p.size = {5e-324, 1e-6}; }},
             {"size", [](Pattern& p) { p.shape = PatternShape::Circle; p.size = {5e-324, 0}; }},
             {"dwell_time", [](Pattern& p) { p.dwell_time = 5e-324; }}}) {
        auto r = Job::plan({with(change)}, Scene{}, kTarget, kXe, 1, {}, t0);
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error().what(), what);
        EXPECT_EQ(r.error().min(), 1e-9);
    }
    // At the floors every estimate is finite.
    for (PatternShape shape : {PatternShape::Rectangle, PatternShape::RegularCrossSection, PatternShape::Line,
                               PatternShape::Circle}) {
        auto r = Job::plan({with([&](Pattern& p) { p.shape = shape; p.size = {1e-9, 1e-9}; p.dwell_time = 1e-9; })},
                           Scene{}, kTarget, kXe, 1, {}, t0);
        ASSERT_TRUE(r.ok()) << r.error().display();
        const PatternEstimate e = r->estimates()[0];
        for (double v : {e.seconds, e.current_density, e.loop_time, e.passes, e.result_depth})
            EXPECT_TRUE(std::isfinite(v)) << json::name_of(shape);
    }
    // The limits themselves are accepted; a line and a circle do not use the height.
    for (double speed : {1.0, 10000.0}) EXPECT_TRUE(Job::plan({good}, Scene{}, kTarget, kXe, speed, {}, t0).ok());
    EXPECT_TRUE(Job::plan({with([](Pattern& p) { p.depth = 2e-4; })}, Scene{}, kTarget, kXe, 1, {}, t0).ok());
    for (PatternShape s : {PatternShape::Line, PatternShape::Circle})
        EXPECT_TRUE(Job::plan({with([&](Pattern& p) { p.shape = s; p.size = {2e-6, kNaN}; })}, Scene{}, kTarget, kXe, 1,
                              {}, t0)
                        .ok());
}

// ---- deposition ----------------------------------------------------------------------

TEST(Deposition, CoatGrowsOnTheSurface) {
    // 10 µm × 10 µm at 0.6 nA: 6 A/m², default dwell and overlap, full flux: efficiency 0.8.
    Pattern p = rect(1e-5, 1e-5, 1e-6);
    p.gas = Gas::PtDep;
    const PatternBeam beam{6e-10, 5e-8, IonSpecies::Ga};
    const Job job = plan_ok({p}, kTarget, beam);
    const Planned& st = job.steps[0];
    ASSERT_TRUE(st.estimate.deposition_efficiency);
    EXPECT_NEAR(*st.estimate.deposition_efficiency, 0.8, 1e-12);
    EXPECT_NEAR(st.signed_depth, 0.8e-6, 1e-18);
    EXPECT_NEAR(st.seconds, 1e-6 * 1e-10 / (2.5e-10 * 6e-10), 1e-9);
    EXPECT_EQ(st.deposit, Material::PlatinumGis);

    // Half way the coat is 0.4 µm thick, from 0.4 µm above the surface to 20 nm below it.
    const auto edits = job.edits(at_sim(job, st.seconds / 2));
    ASSERT_EQ(edits.size(), 1u);
    const Edit& e = edits[0];
    EXPECT_EQ(e.kind, EditKind::Add);
    EXPECT_EQ(e.material, Material::PlatinumGis);
    const double z0 = st.top.z;
    EXPECT_NEAR(e.centre.z - e.half[2], z0 - 2e-8, 1e-15);  // 20 nm into the target
    EXPECT_NEAR(e.centre.z + e.half[2], z0 + 0.4e-6, 1e-15);
    EXPECT_TRUE(job.exposures(at_sim(job, st.seconds)).empty());
    EXPECT_EQ(with_edits(Scene{}, edits).apply(Vec3{0, 2.3e-3, 0.3e-6}).material, Material::PlatinumGis);
}

TEST(Deposition, DepletionAndSupply) {
    Pattern p = rect(1e-5, 1e-5, 1e-6);
    p.gas = Gas::PtDep;
    // Half the flux doubles the depletion: D = 6, efficiency 0.5.
    const GasSupply half = [](Gas) -> std::optional<double> { return 0.5; };
    const Planned st = plan_ok({p}, kTarget, {6e-10, 5e-8, IonSpecies::Ga}, {}, 1, half).steps[0];
    EXPECT_NEAR(*st.estimate.deposition_efficiency, 0.5, 1e-12);

    // Above 42 A/m² the beam mills more than it grows: a removal and still no exposure.
    const Job mills = plan_ok({p}, kTarget, {5e-9, 5e-8, IonSpecies::Ga});
    EXPECT_LT(*mills.steps[0].estimate.deposition_efficiency, 0);
    EXPECT_LT(mills.steps[0].signed_depth, 0);
    const auto edits = mills.edits(at_sim(mills, 1e9));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].kind, EditKind::Remove);
    EXPECT_TRUE(mills.exposures(at_sim(mills, 1e9)).empty());

    // The gas injection system gives its port's flux times its flow.
    Gis gis = Gis::make_default(t0);
    gis.port(Gas::CDep).flow = 50;
    const auto supply = patterning::gis_supply(gis, t0);
    EXPECT_DOUBLE_EQ(*supply(Gas::CDep), gis.port(Gas::CDep).flux(t0) * 0.5);
    EXPECT_NEAR(*supply(Gas::PtDep), std::pow(2.0, (22.0 - 40.0) / 10), 1e-12);
}

TEST(Deposition, GasDecidedByTheApplicationFile) {
    struct Case {
        std::optional<AppFile> app;
        std::optional<Gas> gas;
        std::optional<Gas> used;
        bool deposits;
    };
    const Case cases[] = {
        {AppFile::Si, Gas::PtDep, std::nullopt, false},
        {std::nullopt, Gas::PtDep, Gas::PtDep, true},
        {AppFile::SiEnhEtch, Gas::PtDep, Gas::EnhEtch, false},
        {AppFile::WDep, Gas::EnhEtch, Gas::WDep, true},
        {std::nullopt, Gas::EnhEtch, Gas::EnhEtch, false},
    };
    for (const Case& c : cases) {
        Pattern p = rect(1e-6, 1e-6, 1e-7);
        p.application = c.app;
        p.gas = c.gas;
        EXPECT_EQ(patterning::gas_of(p), c.used);
        EXPECT_EQ(patterning::is_deposition(p), c.deposits);
        EXPECT_EQ(patterning::effective_dwell_time(p), c.deposits ? 2e-7 : 1e-6);
        EXPECT_EQ(patterning::effective_overlap(p), c.deposits ? -0.5 : 0.5);
    }
}

// ---- progress and edits ------------------------------------------------------------------

TEST(Progress, TwoStepsAtTheirBoundaries) {
    const Job job = plan_ok({rect(1e-5, 1e-5, 1e-6), rect(1e-5, 1e-5, 2e-6)}, kTarget, kXe);
    const double s0 = job.steps[0].seconds, total = job.total();
    EXPECT_NEAR(total, 3 * s0, 1e-9);
    const auto estimates = job.estimates();
    ASSERT_EQ(estimates.size(), 2u);
    EXPECT_EQ(estimates[1], job.steps[1].estimate);
    EXPECT_NEAR(estimates[1].seconds, 2 * s0, 1e-9);
    const json::Json listed = json::to_json(estimates);
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed[1]["seconds"], estimates[1].seconds);
    struct Case {
        double sim_t;
        JobStatus expected;
    };
    const Case cases[] = {
        {-5, {0, 2, 0, 0, 0, total}},
        {s0, {1, 2, s0 / total, 0, s0, total}},
        {2 * s0, {1, 2, 2 * s0 / total, 0.5, 2 * s0, total}},
        {total, {1, 2, 1, 1, total, total}},
        {total * 4, {1, 2, 1, 1, total, total}},
    };
    for (const Case& c : cases) {
        const Instant when = c.sim_t < 0 ? t0 - std::chrono::seconds(5) : at_sim(job, c.sim_t);
        const JobStatus st = job.status(when);
        EXPECT_EQ(st.current, c.expected.current) << c.sim_t;
        EXPECT_EQ(st.count, c.expected.count);
        EXPECT_NEAR(st.progress, c.expected.progress, 1e-9) << c.sim_t;
        EXPECT_NEAR(st.current_progress, c.expected.current_progress, 1e-9) << c.sim_t;
        EXPECT_NEAR(st.elapsed, c.expected.elapsed, 1e-6) << c.sim_t;
        EXPECT_EQ(st.total, c.expected.total);
    }
}

TEST(Progress, StoppingEarlyKeepsWhatWasDone) {
    const Job job = plan_ok({rect(1e-5, 1e-5, 1e-6), rect(1e-5, 1e-5, 1e-6)}, kTarget, kXe, {}, 10);
    const double s0 = job.steps[0].seconds;
    EXPECT_TRUE(job.edits(job.start).empty());
    EXPECT_TRUE(job.exposures(job.start - std::chrono::seconds(1)).empty());

    // Half way through the first step: half its depth, its exposure so far, nothing of the second.
    const Instant mid = at_sim(job, s0 / 2);
    const auto edits = job.edits(mid);
    ASSERT_EQ(edits.size(), 1u);
    const double z0 = job.steps[0].top.z;
    EXPECT_NEAR(edits[0].centre.z + edits[0].half[2], z0 + 5e-5, 1e-15);
    EXPECT_NEAR(edits[0].centre.z - edits[0].half[2], z0 - 0.5e-6, 1e-15);
    const auto exposures = job.exposures(mid);
    ASSERT_EQ(exposures.size(), 1u);
    EXPECT_NEAR(exposures[0].charge, s0 / 2 * 1e-9, 1e-15);
    EXPECT_EQ(exposures[0].species, IonSpecies::Xe);
    EXPECT_EQ(exposures[0].half_u, 5e-6);
    EXPECT_NEAR(job.sputter_volume(mid), 0.5e-16, 1e-24);
    const auto coat = patterning::spread_coat(job, mid);
    ASSERT_TRUE(coat);
    EXPECT_EQ(coat->kind, EditKind::Coat);
    EXPECT_EQ(coat->material, Material::PlatinumSputter);
    EXPECT_NEAR(coat->thickness, 2.2e6 * 0.5e-16, 1e-22);
    EXPECT_FALSE(patterning::spread_coat(job, job.start));
    EXPECT_FALSE(patterning::spread_coat(plan_ok({rect(4e-6, 4e-6, 1e-6)}, kChip, kGa), at_sim(job, 1e9)));

    // The same job finished: both steps in full, the edits the same whenever asked after the end.
    const auto done = job.edits(at_sim(job, job.total()));
    EXPECT_EQ(done.size(), 2u);
    const auto later = job.edits(at_sim(job, job.total() * 3));
    ASSERT_EQ(later.size(), done.size());
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(later[i].centre, done[i].centre);
    EXPECT_NEAR(job.exposures(at_sim(job, job.total() * 3))[1].charge, s0 * 1e-9, 1e-15);
}

TEST(Edits, RectangleOverAStepGivesTwoOverlappingBoxes) {
    // The lower half of the footprint (−v side) is raised by 1 µm of gold, its edge between the
    // sampled rows of the fourth and fifth bands.
    Scene scene;
    scene.edits.mut().push_back(
        Edit::add_box(Material::Gold, Vec3{0, 2.3e-3 - 2.5125e-5, 0.5e-6}, {5e-5, 2.4875e-5, 0.5e-6}));
    const double h = 8e-6;
    const Job job = plan_ok({rect(8e-6, h, 5e-7)}, kTarget, kXe, scene);
    const Planned& st = job.steps[0];
    EXPECT_NEAR(st.top.z, 1e-6, 1e-9);
    const auto edits = job.edits(at_sim(job, 1e9));
    ASSERT_EQ(edits.size(), 2u);
    // First group: bands 0..3 on the gold, stretched h/80 into the second.
    EXPECT_NEAR(edits[0].centre.y - 2.3e-3 - edits[0].half[1], -h / 2, 1e-15);
    EXPECT_NEAR(edits[0].centre.y - 2.3e-3 + edits[0].half[1], h / 80, 1e-15);
    EXPECT_NEAR(edits[1].centre.y - 2.3e-3 - edits[1].half[1], 0, 1e-15);
    EXPECT_NEAR(edits[1].centre.y - 2.3e-3 + edits[1].half[1], h / 2, 1e-15);
    // Each box reaches the requested depth below its own surface.
    EXPECT_NEAR(edits[0].centre.z - edits[0].half[2], st.top.z - 5e-7, 1e-15);
    EXPECT_NEAR(edits[1].centre.z - edits[1].half[2], -5e-7, 2e-9);
    EXPECT_NEAR(st.band_tops[4], 1e-6, 2e-9);
    EXPECT_EQ(st.band_tops[3], 0);
}

TEST(Edits, RegularCrossSectionSlicesAndLining) {
    const double w = 6e-6, h = 8e-6, depth = 2e-6;
    const Job job = plan_ok({rect(w, h, depth, PatternShape::RegularCrossSection)}, kTarget, kXe);
    const double s = job.steps[0].seconds;
    const double y0 = 2.3e-3, z0 = job.steps[0].top.z;

    // A sixteenth in: only the slice at the +v edge, a sixteenth of the depth.
    auto early = job.edits(at_sim(job, s / 16));
    ASSERT_EQ(early.size(), 1u);
    EXPECT_NEAR(early[0].centre.y - y0, 7.5 * h / 8 - h / 2, 1e-15);
    EXPECT_NEAR(early[0].centre.z - early[0].half[2], z0 - depth / 16, 1e-15);

    // Finished: eight slices stepping down towards the −v edge, then the lining on the face.
    auto done = job.edits(at_sim(job, s));
    ASSERT_EQ(done.size(), 9u);
    for (int k = 0; k < 8; ++k) {
        const Edit& e = done[static_cast<std::size_t>(k)];
        EXPECT_EQ(e.kind, EditKind::Remove);
        EXPECT_NEAR(e.centre.y - y0, (k + 0.5) * h / 8 - h / 2, 1e-15) << k;
        EXPECT_NEAR(e.half[1], h / 16, 1e-18);
        EXPECT_NEAR(e.centre.z - e.half[2], z0 - (1 - k / 8.0) * depth, 1e-15) << k;
    }
    const Edit& lining = done[8];
    const double thick = std::min(0.006 * depth, 1.5e-7);
    EXPECT_EQ(lining.kind, EditKind::Add);
    EXPECT_EQ(lining.material, Material::PlatinumSputter);
    EXPECT_NEAR(lining.half[1] * 2, thick, 1e-18);
    EXPECT_NEAR(lining.centre.y - y0 - lining.half[1], -h / 2, 1e-15);
    EXPECT_NEAR(lining.half[2] * 2, depth, 1e-18);
    EXPECT_NEAR(lining.centre.z, z0 - depth / 2, 1e-15);

    // Turned by π the full-depth slice lies along the image's upper edge.
    Pattern turned = rect(w, h, depth, PatternShape::RegularCrossSection);
    turned.rotation = kPi;
    const Job up = plan_ok({turned}, kTarget, kXe);
    const auto up_edits = up.edits(at_sim(up, up.total()));
    ASSERT_EQ(up_edits.size(), 9u);
    EXPECT_NEAR(up_edits[0].centre.y - y0, h / 2 - h / 16, 1e-12);
    EXPECT_NEAR(up_edits[0].centre.z - up_edits[0].half[2], z0 - depth, 1e-15);
}

TEST(Edits, CleaningCrossSectionGrowsFromThePlusEdge) {
    const double h = 8e-6, depth = 1e-6;
    const Job job = plan_ok({rect(6e-6, h, depth, PatternShape::CleaningCrossSection)}, kTarget, kXe);
    const auto half = job.edits(at_sim(job, job.total() / 2));
    ASSERT_EQ(half.size(), 1u);
    EXPECT_NEAR(half[0].centre.y - 2.3e-3 - half[0].half[1], 0, 1e-15);
    EXPECT_NEAR(half[0].centre.y - 2.3e-3 + half[0].half[1], h / 2, 1e-15);
    EXPECT_NEAR(half[0].centre.z - half[0].half[2], job.steps[0].top.z - depth, 1e-15);
}

TEST(Edits, LineAndCircle) {
    Pattern line = rect(6e-6, 0, 1e-6, PatternShape::Line);
    Pattern circle = rect(4e-6, 0, 1e-6, PatternShape::Circle);
    const Job job = plan_ok({line, circle}, kTarget, kXe);
    const auto edits = job.edits(at_sim(job, job.total()));
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_FALSE(edits[0].cylinder);
    EXPECT_EQ(edits[0].half[1], 2.5e-8);
    EXPECT_TRUE(edits[1].cylinder);
    EXPECT_EQ(edits[1].half[0], 2e-6);
    EXPECT_NEAR(edits[1].centre.z - edits[1].half[2], job.steps[1].top.z - 1e-6, 1e-15);
}

TEST(Edits, ShapesFollowASlopeAlongTheirWidth) {
    // The beam turned 52° about the image's up axis: the flat target falls away along image
    // right. Finished, every shape is worked in boxes whose sides run along the beam and stay
    // inside the outline as the beam sees it; the cuts reach their depth below the surface under
    // the whole outline (their floors follow the slope), and a deposit covers the whole outline.
    const double c = std::cos(52 * kPi / 180), s = std::sin(52 * kPi / 180);
    const PatternFrame slope{Vec3{0, 2.3e-3, 1e-4}, Vec3{c, 0, s}, Vec3{0, 1, 0}, Vec3{s, 0, -c}};
    const double w = 16e-6, h = 4e-6, depth = 2e-6;
    Pattern deposit = rect(w, h, 5e-7);
    deposit.gas = Gas::PtDep;
    struct Case {
        Pattern pattern;
        double across;  // half height of the outline
        double reach;   // how far below the surface the whole outline is cut; 0: a deposit
        std::array<double, 2> rows;  // the part of the height that is checked
    };
    const std::vector<Case> cases{
        {rect(w, h, depth), h / 2, depth * 0.999, {-h / 2, h / 2}},
        {rect(w, h, depth, PatternShape::CleaningCrossSection), h / 2, depth * 0.999, {-h / 2, h / 2}},
        // The full-depth band of the regular cross-section, along its −v edge.
        {rect(w, h, depth, PatternShape::RegularCrossSection), h / 2, depth * 0.999, {-h / 2, -3 * h / 8}},
        {rect(w, 0, depth, PatternShape::Line), 2.5e-8, depth * 0.999, {0, 0}},
        {deposit, h / 2, 0, {-h / 2, h / 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.pattern.shape));
        const Job job = plan_ok({k.pattern}, slope, kXe);
        const auto edits = job.edits(at_sim(job, job.total()));
        const EditKind kind = k.reach > 0 ? EditKind::Remove : EditKind::Add;
        const auto worked = std::count_if(edits.begin(), edits.end(), [&](const Edit& e) { return e.kind == kind; });
        EXPECT_GE(worked, 1);
        EXPECT_LE(static_cast<std::size_t>(worked), patterning::kMaxEdits);
        for (const Edit& e : edits) {
            EXPECT_NEAR(std::abs(e.axes[0].cross(e.axes[1]).dot(slope.dir)), 1, 1e-12);
            for (const double su : {-1.0, 1.0})
                for (const double sv : {-1.0, 1.0}) {
                    const Vec3 corner = e.centre + e.axes[0] * (su * e.half[0]) + e.axes[1] * (sv * e.half[1]);
                    EXPECT_LE(std::abs((corner - slope.origin).dot(slope.u)), w / 2 + 1e-9);
                    EXPECT_LE(std::abs((corner - slope.origin).dot(slope.v)), k.across + 1e-9);
                }
        }
        // Points of the outline on the target's top (z = 0), taken `reach` along the beam; for a
        // deposit, as the beam sees them.
        for (double x = -w / 2 + 0.1e-6; x < w / 2; x += 0.25e-6)
            for (double y = k.rows[0] + 0.05e-6; y <= std::max(k.rows[1] - 0.05e-6, k.rows[0]); y += 0.25e-6) {
                const Vec3 start = slope.origin + slope.u * x + slope.v * y;
                const Vec3 q = start + slope.dir * (start.z / c + k.reach);
                bool inside = false;
                for (const Edit& e : edits) {
                    const Vec3 d = q - e.centre;
                    inside = inside || (e.kind == kind && std::abs(d.dot(e.axes[0])) <= e.half[0] &&
                                        std::abs(d.dot(e.axes[1])) <= e.half[1] &&
                                        (k.reach == 0 || std::abs(d.dot(e.axes[2])) <= e.half[2]));
                }
                EXPECT_TRUE(inside) << "at " << x << ", " << y;
            }
    }
}

TEST(Edits, BandsThatMissTheSampleCutNothing) {
    // A gold block beyond the holder plate's rim under the −v part of the footprint only: the
    // centre ray misses, so the highest sample hit gives the material and the top.
    Scene scene;
    scene.edits.mut().push_back(Edit::add_box(Material::Gold, Vec3{0.0105, -2.625e-6, 0}, {1e-5, 1.375e-6, 1e-6}));
    const PatternFrame beyond = frame_at(0.0105, 0);
    const double h = 8e-6;
    const Job job = plan_ok({rect(8e-6, h, 5e-7), rect(8e-6, 0, 5e-7, PatternShape::Circle)}, beyond, kXe, scene);
    const Planned& st = job.steps[0];
    EXPECT_EQ(st.material, Material::Gold);
    EXPECT_NEAR(st.top.z, 1e-6, 2e-9);
    for (std::size_t i = 0; i < 8; ++i) {
        // Rows at −4, −3.5, …, 0 µm: those below −1.25 µm lie over the gold.
        if (i <= 2) EXPECT_EQ(st.band_tops[i], 0) << i;
        else EXPECT_EQ(st.band_tops[i], kInf) << i;
    }
    const auto edits = job.edits(at_sim(job, job.total()));
    ASSERT_EQ(edits.size(), 2u);
    // Bands 0 to 2 in one box, stretched by h/80; the bands that missed add nothing.
    EXPECT_NEAR(edits[0].centre.y - edits[0].half[1], -h / 2, 1e-15);
    EXPECT_NEAR(edits[0].centre.y + edits[0].half[1], -h / 2 + 3 * h / 8 + h / 80, 1e-15);
    // The circle's middle bands missed as well: it is placed at the top itself.
    const Planned& circle = job.steps[1];
    EXPECT_EQ(circle.band_tops[3], kInf);
    EXPECT_EQ(circle.band_tops[4], kInf);
    EXPECT_TRUE(edits[1].cylinder);
    EXPECT_NEAR(edits[1].centre.z, circle.top.z - (5e-7 - 5e-5) / 2, 1e-15);
}

// The depth along `dir` from `start` where `scene` turns from outside to inside material, found
// by halving [out, in] on the sign of the distance alone: near the wall of a cut the distance
// stays tiny all the way down, which would stop any trace at the wall's top.
double crossing(const Scene& scene, Vec3 start, Vec3 dir, double out, double in) {
    EXPECT_GE(scene.apply(start + dir * out).distance, 0);
    EXPECT_LT(scene.apply(start + dir * in).distance, 0);
    for (int k = 0; k < 24; ++k) {
        const double mid = (out + in) / 2;
        (scene.apply(start + dir * mid).distance < 0 ? in : out) = mid;
    }
    return in;
}

// Depth along `dir` from `start` to the first point inside `scene`'s material, closed in on to
// well below a nanometre (the trace itself stops up to its tolerance above the surface). Not for
// a start within the trace's tolerance of the wall of a cut, which stops the trace at its top.
double surface_along(const Scene& scene, Vec3 start, Vec3 dir) {
    const auto field = [&](Vec3 p) { return scene.apply(p); };
    const auto hit = scene::trace_below(field, start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
    if (!hit) return kInf;
    return crossing(scene, start, dir, hit->t, hit->t + 1e-8);
}

TEST(Edits, OnASurfaceInclinedToTheBeamNothingGoesDeeperOrHigherThanAsked) {
    // The ion beam 52° from the flat target's normal, the image turned by the scan rotation as
    // the ion column turns it: the surface rises towards a different side of the outline for
    // each rotation. Read along the beam, no cut may lower a point under or beside its outline
    // by more than its depth (a regular cross-section: its slice's depth), and each of the eight
    // bands across the outline (the one band of a line) must reach that depth somewhere. No
    // deposit may stand more than its thickness above the highest surface point of the cell of
    // the planner's grid it covers, and it must cover the whole outline.
    const double col = 52 * kPi / 180;
    const Vec3 e0{1, 0, 0}, e1{0, std::cos(col), std::sin(col)};
    const Vec3 dir{0, std::sin(col), -std::cos(col)};
    const Vec3 aim{0, 2.3e-3, 0};
    const double w = 1.2e-5, h = 2 * w / 3, depth = 2e-8, tol = 2e-9;
    const double a = w / 2, b = h / 2, probe = kXe.probe_diameter;

    // Across the pattern: both sides of every band edge and cell edge of the planner (an edge
    // itself may lie on the face of a box, where inside and outside are a matter of rounding),
    // half way into each strip of overlap, the middles, the edges of a line, and a margin
    // beside the outline.
    auto ticks = [](double half, int per) {
        std::vector<double> out;
        const double step = half / per;
        for (int k = -per * 5 / 4; k <= per * 5 / 4; ++k)
            for (const double f : {-1e-7, 1e-7, 0.1, 0.5})
                if (std::abs((k + f) * step) < half * 5 / 4) out.push_back((k + f) * step);
        return out;
    };
    const std::vector<double> across = ticks(a, 16);
    std::vector<double> up = ticks(b, 8);
    for (const double side : {-1.0, 1.0}) up.push_back(side * probe / 8 * (1 - 1e-6));

    // Within a hair of a multiple of `step`.
    const auto on_edge = [](double x, double step) {
        return std::abs(x / step - std::round(x / step)) < 1e-3;
    };
    Pattern deposit = rect(w, h, depth);
    deposit.gas = Gas::PtDep;
    struct Case {
        const char* what;
        Pattern pattern;  // none: the imaging damage of the field
        bool slices;      // band k only goes (1 - k/8) of the depth deep
    };
    const Case cases[] = {
        {"rectangle", rect(w, h, depth), false},
        {"imaging", Pattern{}, false},
        {"cleaning cross-section", rect(w, h, depth, PatternShape::CleaningCrossSection), false},
        {"regular cross-section", rect(w, h, depth, PatternShape::RegularCrossSection), true},
        {"line", rect(w, 0, depth, PatternShape::Line), false},
        {"deposit", deposit, false},
    };

    for (const double turn : {0.0, 90.0, 180.0, 270.0}) {
        const double th = turn * kPi / 180;
        const Vec3 right = e0 * std::cos(th) + e1 * std::sin(th);
        const Vec3 upward = e0 * -std::sin(th) + e1 * std::cos(th);
        const PatternFrame frame{aim - dir * 1e-4, right, upward, dir};
        const auto survey = patterning::survey_damage(Scene{}, frame, kXe, w);
        ASSERT_TRUE(survey);
        const double imaged = survey->reference_seconds * depth / 1e-7;

        std::vector<double> before;
        for (const double t : up)
            for (const double s : across) {
                before.push_back(surface_along(Scene{}, frame.origin + right * s + upward * t, dir));
                ASSERT_TRUE(std::isfinite(before.back()));
            }

        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(static_cast<int>(turn)) + "°");
            std::vector<Edit> edits;
            double thick = depth;  // a deposit grows a little less than asked, as its efficiency gives
            if (c.pattern.depth > 0) {
                const Job job = plan_ok({c.pattern}, frame, kXe);
                ASSERT_EQ(job.steps.size(), 1u);
                thick = job.steps[0].signed_depth;
                edits = job.edits(at_sim(job, job.total()));
            } else {
                edits = patterning::imaging_damage(Scene{}, frame, kXe, w, t0, after(t0, imaged));
            }
            ASSERT_FALSE(edits.empty());
            const bool line = c.pattern.shape == PatternShape::Line && c.pattern.depth > 0;
            const bool grows = c.pattern.gas == Gas::PtDep;
            const Scene worked = with_edits(Scene{}, edits);
            // A line hangs from the higher of its two middle bands (of eight across the probe):
            // its depth holds between their outer edges; beside it lies beyond the probe.
            const double across_half = line ? probe / 8 : b;
            const auto beside = [&](double s, double t) {
                return std::abs(s) >= a || std::abs(t) >= (line ? probe / 2 : b);
            };
            const auto band_of = [&](double t) {
                return line ? std::size_t{0} : static_cast<std::size_t>(std::clamp((t + b) / (h / 8), 0.0, 7.0));
            };
            const auto cell_of = [&](double s) {
                return static_cast<std::size_t>(std::clamp((s + a) / (w / 32), 0.0, 31.0));
            };
            // The highest surface point of each cell of the grid (a deposit's reference).
            std::array<std::array<double, 32>, 8> highest;
            for (auto& row : highest) row.fill(kInf);
            std::size_t n = 0;
            for (const double t : up)
                for (const double s : across) {
                    const double was = before[n++];
                    if (std::abs(s) < a && std::abs(t) < across_half) {
                        double& top = highest[band_of(t)][cell_of(s)];
                        top = std::min(top, was);
                    }
                }

            std::array<double, 8> deepest;
            deepest.fill(-kInf);
            double worst = 0, worst_beside = 0;
            std::string where;
            n = 0;
            for (const double t : up)
                for (const double s : across) {
                    const double was = before[n++];
                    const Vec3 start = frame.origin + right * s + upward * t;
                    const bool under = std::abs(s) < a && std::abs(t) < across_half;
                    // How far the surface went down (a cut) or came up (a deposit) along the beam.
                    double moved = 0;
                    if (!grows) {
                        moved = crossing(worked, start, dir, was - 1e-9, was + 1e-6) - was;
                    } else {
                        // A deposit's box may stand clear of a surface falling away under it: its
                        // top is found by the trace, from points clear of the boxes' sides.
                        if (on_edge(s, a / 16) || on_edge(t, b / 8)) continue;
                        const double now = surface_along(worked, start, dir);
                        moved = was - now;
                        if (under) {
                            // Above the cell's highest point by more than the thickness: a ledge.
                            const double over = highest[band_of(t)][cell_of(s)] - thick - now;
                            if (over > worst) {
                                worst = over;
                                where = std::to_string(s * 1e6) + ", " + std::to_string(t * 1e6) + " µm";
                            }
                            EXPECT_GE(moved, thick - tol) << "uncovered at " << s << ", " << t;
                        }
                    }
                    if (beside(s, t)) worst_beside = std::max(worst_beside, std::abs(moved));
                    if (!under) continue;
                    if (grows) continue;
                    const std::size_t band = band_of(t);
                    const double asked = c.slices ? (1 - static_cast<double>(band) / 8) * depth : depth;
                    if (moved - asked > worst) {
                        worst = moved - asked;
                        where = std::to_string(s * 1e6) + ", " + std::to_string(t * 1e6) + " µm";
                    }
                    EXPECT_GE(moved, -tol) << "raised at " << s << ", " << t;
                    deepest[band] = std::max(deepest[band], moved - asked);
                }
            EXPECT_LE(worst, tol) << "worst at " << where;
            EXPECT_LE(worst_beside, tol);
            for (std::size_t i = 0; !grows && i < (line ? 1u : 8u); ++i)
                EXPECT_GE(deepest[i], -tol) << "band " << i;
        }
    }
}

TEST(Edits, OnAPlaneAtAnyIncidenceEveryPointOfTheOutlineGoesDownByTheDepth) {
    // The flat target seen by a beam 0°, 52° and 79° from its normal (from the side where
    // nothing else stands in its way), the image turned by each scan rotation: read along the
    // beam, a rectangle 1 µm deep and the imaging damage 20 nm deep lower every point of their
    // outline (away from its edge by a small margin) by their depth, within a few per cent (the
    // damage at normal incidence hangs, as ever, from where the trace stopped, up to 1 nm above
    // the surface), and leave every point beside it where it was.
    const Vec3 aim{0, 2.3e-3, 0};
    const double w = 1.2e-5, h = 2 * w / 3, a = w / 2, b = h / 2, margin = 5e-8;
    for (const double incidence : {0.0, 52.0, 79.0})
        for (const double turn : {0.0, 90.0, 180.0, 270.0}) {
            const double col = incidence * kPi / 180, th = turn * kPi / 180;
            const Vec3 e0{1, 0, 0}, e1{0, std::cos(col), -std::sin(col)};
            const Vec3 dir{0, -std::sin(col), -std::cos(col)};
            const Vec3 right = e0 * std::cos(th) + e1 * std::sin(th);
            const Vec3 upward = e0 * -std::sin(th) + e1 * std::cos(th);
            const PatternFrame frame{aim - dir * 1e-4, right, upward, dir};
            const auto survey = patterning::survey_damage(Scene{}, frame, kXe, w);
            ASSERT_TRUE(survey);
            for (const double depth : {1e-6, 2e-8}) {
                SCOPED_TRACE(std::to_string(depth) + " m deep at " + std::to_string(incidence) + "° turned " +
                             std::to_string(turn) + "°");
                std::vector<Edit> edits;
                if (depth > 1e-7) {
                    const Job job = plan_ok({rect(w, h, depth)}, frame, kXe);
                    edits = job.edits(at_sim(job, job.total()));
                } else {
                    edits = patterning::imaging_damage(*survey, Scene{}, kXe, t0,
                                                       after(t0, survey->reference_seconds * depth / 1e-7));
                }
                ASSERT_FALSE(edits.empty());
                const Scene worked = with_edits(Scene{}, edits);
                double worst_in = 0, worst_beside = 0;
                const auto moved_at = [&](double s, double t) {
                    const Vec3 start = frame.origin + right * s + upward * t;
                    const double was = surface_along(Scene{}, start, dir);
                    return crossing(worked, start, dir, was - 1e-9, was + 2 * depth) - was;
                };
                for (int i = 0; i <= 12; ++i)
                    for (int j = 0; j <= 8; ++j) {
                        const double s = (-a + margin) + i * (2 * (a - margin)) / 12;
                        const double t = (-b + margin) + j * (2 * (b - margin)) / 8;
                        worst_in = std::max(worst_in, std::abs(moved_at(s, t) - depth));
                    }
                for (int k = -4; k <= 4; ++k)
                    for (const double side : {-1.0, 1.0}) {
                        worst_beside = std::max(worst_beside, std::abs(moved_at(side * (a + margin), k * b / 4)));
                        worst_beside = std::max(worst_beside, std::abs(moved_at(k * a / 4, side * (b + margin))));
                    }
                EXPECT_LE(worst_in, 0.05 * depth);
                EXPECT_LE(worst_beside, 1e-12);
            }
        }
}

TEST(Edits, OnARaisedStripAndBesideItEveryPointGoesDownByTheDepth) {
    // The flat target with a gold strip 1 µm high under the left third of the outline, seen by
    // a beam 52° from the normal turned about the strip's long side: each band of the
    // rectangle is cut along its width where the surface steps, and each piece follows its own
    // plane, so that every point on the strip and beside it goes down by the depth.
    const Vec3 aim{0, 2.3e-3, 0};
    const double w = 1.2e-5, h = 8e-6, depth = 1e-6, margin = 5e-7, col = 52 * kPi / 180;
    Scene strip;
    strip.edits.mut().push_back(Edit::add_box(Material::Gold, aim + Vec3{-2e-6 - 1.2e-5, 0, 5e-7}, {1.2e-5, 1e-4, 5e-7}));
    for (const double turn : {0.0, 180.0}) {
        SCOPED_TRACE(turn);
        const double th = turn * kPi / 180;
        const Vec3 e0{1, 0, 0}, e1{0, std::cos(col), -std::sin(col)};
        const Vec3 dir{0, -std::sin(col), -std::cos(col)};
        const Vec3 right = e0 * std::cos(th) + e1 * std::sin(th);
        const Vec3 upward = e0 * -std::sin(th) + e1 * std::cos(th);
        const PatternFrame frame{aim - dir * 1e-4, right, upward, dir};
        const Job job = plan_ok({rect(w, h, depth)}, frame, kXe, strip);
        const Scene worked = with_edits(strip, job.edits(at_sim(job, job.total())));
        double worst = 0;
        for (int i = 0; i <= 24; ++i)
            for (int j = 0; j <= 8; ++j) {
                const double s = -w / 2 + margin + i * (w - 2 * margin) / 24, t = -h / 2 + margin + j * (h - 2 * margin) / 8;
                // Not at the strip's edge (x = −2 µm), where the surface steps.
                if (std::abs((frame.origin + right * s).x - (aim.x - 2e-6)) < margin) continue;
                const Vec3 start = frame.origin + right * s + upward * t;
                const double was = surface_along(strip, start, dir);
                worst = std::max(worst, std::abs(crossing(worked, start, dir, was - 1e-9, was + 2 * depth) - was - depth));
            }
        EXPECT_LE(worst, 0.05 * depth);
    }
}

// ---- imaging damage -------------------------------------------------------------------

TEST(ImagingDamage, GrowsWithImagingTime) {
    const double field = 2e-5;
    Pattern reference = rect(field, 2 * field / 3, 1e-7);
    const double t_ref = plan_ok({reference}, kTarget, kXe).total();

    auto depth_after = [&](double seconds) {
        const auto edits = patterning::imaging_damage(Scene{}, kTarget, kXe, field, t0, after(t0, seconds));
        if (edits.empty()) return 0.0;
        EXPECT_EQ(edits.size(), 1u);
        EXPECT_EQ(edits[0].half[0], field / 2);
        return edits[0].half[2] * 2 - 5e-5;
    };
    EXPECT_EQ(depth_after(0), 0);
    // Below 3e-10 m nothing is milled.
    EXPECT_EQ(depth_after(t_ref * 2e-3), 0);
    const double d1 = depth_after(t_ref * 0.5);
    const double d2 = depth_after(t_ref);
    EXPECT_NEAR(d1, 0.5e-7, 1e-15);
    EXPECT_NEAR(d2, 1e-7, 1e-15);
    // Past the depth limit the damage stays at the limit instead of vanishing.
    EXPECT_NEAR(depth_after(t_ref * 1e4), 2e-4, 1e-15);
    // A field of no width, or off the sample, mills nothing.
    EXPECT_TRUE(patterning::imaging_damage(Scene{}, kTarget, kXe, kNaN, t0, after(t0, 100)).empty());
    EXPECT_TRUE(patterning::imaging_damage(Scene{}, kTarget, kXe, 0, t0, after(t0, 100)).empty());
    EXPECT_TRUE(patterning::imaging_damage(Scene{}, frame_at(0.5, 0), kXe, field, t0, after(t0, 100)).empty());
}

// ---- through the instrument ------------------------------------------------------------

// The spread of the noise-free ion signal of a small frame of the instrument at `now`.
double ion_spread(const Microscope& m, Instant now) {
    const auto signal = imaging::clean_signal(m.snapshot(now), ImageRequest{Beam::Ion, 96, 64, 3e-6, std::nullopt});
    double sum = 0, squares = 0;
    for (const float v : signal) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const auto n = static_cast<double>(signal.size());
    return std::sqrt(std::max(squares / n - (sum / n) * (sum / n), 0.0));
}

TEST(ImagingDamage, ScanningAndAShallowBoxLeaveTheIonImageAsItWasAtEveryScanRotation) {
    // The new instrument's default place, linked at 4 mm with the stage flat: the ion beam meets
    // the sample 52° from its normal. Seconds of scanning, and then a 5 nm box, mill far less
    // than anything a 50 µm field shows, whichever way the scan is turned.
    for (const double turn : {0.0, 90.0, 180.0, -90.0}) {
        SCOPED_TRACE(turn);
        Microscope m = Microscope::create(t0);
        double s = 0;
        const auto settle_at = [&](double then) {
            s = then;
            m.settle(at(s));
        };
        settle_at(0);
        m.link_z(at(s));
        StageMove down;
        down.z = 4e-3;
        down.tilt = 0.0;
        ASSERT_TRUE(m.move_stage(down, at(s)).ok());
        settle_at(s + m.time_to_finish({}, at(s)).value_or(0) + 1);
        ColumnUpdate scan;
        scan.horizontal_field_width = 5e-5;
        scan.scan_rotation = turn * kPi / 180;
        ASSERT_TRUE(m.ion.update(scan, at(s)).ok());
        settle_at(s + m.time_to_finish({}, at(s)).value_or(0) + 1);
        const double before = ion_spread(m, at(s));
        ASSERT_GT(before, 0);

        const std::size_t edits = m.scene->edits->size();
        settle_at(s + 3);
        ASSERT_GT(m.scene->edits->size(), edits);  // the scanning has milled
        EXPECT_NEAR(ion_spread(m, at(s)), before, before * 0.05);

        Pattern box = rect(3e-5, 2e-5, 5e-9);
        box.centre = {-3e-6, 0};
        ASSERT_TRUE(m.start_patterning({box}, 100, at(s)).ok());
        settle_at(s + m.time_to_finish({}, at(s)).value_or(0) + 1);
        EXPECT_FALSE(m.job);
        EXPECT_NEAR(ion_spread(m, at(s)), before, before * 0.05);
    }
}

// The instrument's ion frame and scene with the stage at (x, y), tilted `tilt` (rad), the
// ion field `width` wide.
struct IonView {
    PatternFrame frame;
    Scene scene;
    std::array<double, 2> axis;  // where the ion beam's axis meets the frame
};
IonView ion_view(double x, double y, double tilt, double width) {
    Microscope m = Microscope::create(t0);
    double s = 0;
    const auto settle_at = [&](double then) {
        s = then;
        m.settle(at(s));
    };
    settle_at(0);
    m.link_z(at(s));
    StageMove move;
    move.x = x;
    move.y = y;
    move.z = 4e-3;
    move.tilt = tilt;
    EXPECT_TRUE(m.move_stage(move, at(s)).ok());
    settle_at(s + m.time_to_finish({}, at(s)).value_or(0) + 1);
    ColumnUpdate scan;
    scan.horizontal_field_width = width;
    EXPECT_TRUE(m.ion.update(scan, at(s)).ok());
    settle_at(s + m.time_to_finish({}, at(s)).value_or(0) + 1);
    const MicroscopeState st = m.snapshot(at(s));
    const ImageToSample f = st.image_frame(Beam::Ion);
    return {PatternFrame{f.origin, f.right, f.up, f.dir}, *st.scene, {-st.ion.image_offset[0], -st.ion.image_offset[1]}};
}

// Where the ray from `start` along `dir` first enters the material of `scene`, closed in on
// to well below a nanometre (from where the trace stopped, up to its tolerance short of a
// surface the ray grazes, on in steps of 2 nm, then halving), and the material it met; +inf
// when it misses.
std::pair<double, Material> enters(const Scene& scene, Vec3 start, Vec3 dir) {
    const auto field = [&](Vec3 p) { return scene.apply(p); };
    const auto hit = scene::trace_below(field, start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
    if (!hit) return {kInf, Material::Void};
    double out = hit->t, in = hit->t;
    for (int k = 0; k < 1000 && !(scene.apply(start + dir * in).distance < 0); ++k) {
        out = in;
        in += 2e-9;
    }
    for (int k = 0; k < 16; ++k) {
        const double mid = (out + in) / 2;
        (scene.apply(start + dir * mid).distance < 0 ? in : out) = mid;
    }
    return {in, hit->m};
}

// How far past `from` along the ray from `start` along `dir` the material of `scene` begins
// (0 when `from` lies in it), to within a nanometre.
double below(const Scene& scene, Vec3 start, Vec3 dir, double from) {
    double t = from;
    for (int k = 0; k < 100000 && t < from + 1e-4; ++k) {
        const double d = scene.apply(start + dir * t).distance;
        if (d < 0) break;
        t += std::max(0.9 * d, 1e-9);
    }
    return t - from;
}

TEST(Edits, OnABumpyChipAndOnTissueEveryPointInsideGoesDownByTheDepth) {
    // Where the planner's rays meet gold particles or the roughness of the silicon chip (the
    // stage tilted −27°, the ion beam 11° off the surface, and flat, 52° off its normal; the
    // scan turned 0° and 180°), and on the wavy top of the tissue block at normal incidence,
    // the surface leans and is not a plane piece by piece. Read along the beam, a rectangle
    // 1 µm deep lowers every point of its outline (0.5 µm in from its edge) by the depth within
    // 15 %, and nothing 0.5 µm beside it moves; beside walls the rays meet at grazing incidence
    // (steps of micrometres along the beam) as well. A point whose ray met a gold particle goes
    // down by at least the depth: a particle the planner's rays meet is cut the depth down along
    // the beam, one they miss goes with the cut, whose floor follows the ground under it, so
    // the ray runs on through where the particle stood. So does a point whose ray
    // leaves the material within the depth (the thin edge of a feature seen at grazing
    // incidence): it runs on to what lies behind. A point within 50 nm of a step deeper than
    // the depth along the beam (a wall's edge seen at grazing incidence; no more than one in
    // twenty of the 209) is left out: the floor is interpolated across the step there.
    const double deg = kPi / 180;
    const double w = 1e-5, h = 6e-6, depth = 1e-6, margin = 5e-7;
    struct Spot {
        std::string what;
        PatternFrame frame;
        Scene scene;
        std::array<double, 2> centre;  // of the pattern in the frame
    };
    std::vector<Spot> spots;
    for (const double turn : {0.0, 180.0}) {
        const auto turned = [&](IonView v) {
            const double c = std::cos(turn * deg), s = std::sin(turn * deg);
            v.frame = PatternFrame{v.frame.origin, v.frame.u * c + v.frame.v * s, v.frame.v * c - v.frame.u * s,
                                   v.frame.dir};
            return v;
        };
        const std::string t = " turned " + std::to_string(static_cast<int>(turn));
        const IonView tilted = turned(ion_view(6e-3, -2e-4, -27 * deg, 1e-4));
        const IonView flat = turned(ion_view(6e-3, -2e-4, 0, 1e-4));
        const double sign = turn == 0 ? 1 : -1;
        spots.push_back({"chip at -27 deg, particle" + t, tilted.frame, tilted.scene, {sign * -3e-5, sign * -1e-5}});
        spots.push_back({"chip at -27 deg, particles" + t, tilted.frame, tilted.scene, {sign * 4e-5, sign * 2e-5}});
        spots.push_back({"chip flat, particles" + t, flat.frame, flat.scene, {sign * 3e-5, sign * -1e-5}});
        spots.push_back({"chip flat, particles" + t, flat.frame, flat.scene, {sign * -3e-5, sign * 2e-5}});
        // Beside the oxide lines, a pyramid and gold rings, on the ion beam's axis: walls that
        // the rays meet at grazing incidence, steps of micrometres along the beam.
        for (const auto& [x, y] : {std::pair{5.8e-3, -3e-4}, std::pair{5.96e-3, -7.5e-6}}) {
            const IonView walls = turned(ion_view(x, y, -27 * deg, 1e-4));
            spots.push_back({"chip at -27 deg, walls" + t, walls.frame, walls.scene,
                             {sign * walls.axis[0], sign * walls.axis[1]}});
        }
        const IonView flat_walls = turned(ion_view(5.8e-3, -3e-4, 0, 1e-4));
        spots.push_back({"chip flat, walls" + t, flat_walls.frame, flat_walls.scene,
                         {sign * flat_walls.axis[0], sign * flat_walls.axis[1]}});
    }
    Scene tissue;
    tissue.specimen.grid2 = GridConfig{300, Film::Continuous, Load::Tissue};
    spots.push_back({"tissue", frame_at(6e-3 + 3e-5, 2e-5), tissue, {0, 0}});
    spots.push_back({"tissue", frame_at(6e-3 - 5e-5, -3e-5), tissue, {0, 0}});

    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.what);
        Pattern p = rect(w, h, depth);
        p.centre = spot.centre;
        const Job job = plan_ok({p}, spot.frame, kXe, spot.scene);
        ASSERT_EQ(job.steps.size(), 1u);
        const Scene worked = with_edits(spot.scene, job.edits(at_sim(job, job.total())));
        const PatternFrame& f = spot.frame;
        const auto start_at = [&](double s, double t) {
            return f.origin + f.u * (spot.centre[0] + s) + f.v * (spot.centre[1] + t);
        };
        // Whether the surface steps by more than the depth along the beam within 50 nm of the
        // ray from `start`, which enters it at `was`: the edge of a wall seen at grazing
        // incidence, where the floor, interpolated across the step between the planner's
        // finest samples, may leave the point uncut or cut too deep.
        const auto at_an_edge = [&](Vec3 start, double was) {
            for (const Vec3 off : {f.u, f.u * -1.0, f.v, f.v * -1.0})
                if (!(std::abs(enters(spot.scene, start + off * 5e-8, f.dir).first - was) <= depth)) return true;
            return false;
        };
        double lo = kInf, hi = -kInf, beside = 0;
        int edges = 0;
        for (int i = 0; i <= 18; ++i)
            for (int j = 0; j <= 10; ++j) {
                const Vec3 start = start_at(-w / 2 + margin + i * (w - 2 * margin) / 18, -h / 2 + margin + j * (h - 2 * margin) / 10);
                const auto [was, met] = enters(spot.scene, start, f.dir);
                const double moved = enters(worked, start, f.dir).first - was;
                if (at_an_edge(start, was)) {
                    ++edges;
                    continue;
                }
                if (met == Material::Gold || below(spot.scene, start, f.dir, was + depth) > 0.15 * depth) {
                    EXPECT_GE(moved, 0.85 * depth);
                    continue;
                }
                lo = std::min(lo, moved);
                hi = std::max(hi, moved);
            }
        for (int k = -4; k <= 4; ++k)
            for (const double side : {-1.0, 1.0})
                for (const Vec3 start : {start_at(side * (w / 2 + margin), k * h / 8), start_at(k * w / 8, side * (h / 2 + margin))})
                    beside = std::max(beside, std::abs(enters(worked, start, f.dir).first - enters(spot.scene, start, f.dir).first));
        // No seam where the bands meet: halfway down the cut along the beam the field is open
        // (a sheet of material left between two boxes would stop the rays there, and show as a
        // line in every frame), and the rays go down by the depth.
        double seam = kInf, through = kInf;
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i <= 18; ++i) {
                const Vec3 start = start_at(-w / 2 + margin + i * (w - 2 * margin) / 18, -h / 2 + k * h / 8);
                const auto [was, met] = enters(spot.scene, start, f.dir);
                if (met == Material::Gold || !std::isfinite(was) || at_an_edge(start, was) ||
                    below(spot.scene, start, f.dir, was + depth) > 0.15 * depth)
                    continue;
                seam = std::min(seam, worked.apply(start + f.dir * (was + depth / 2)).distance);
                through = std::min(through, enters(worked, start, f.dir).first - was);
            }
        EXPECT_TRUE(job.steps[0].drape);
        EXPECT_LE(edges, 10) << "points at a wall's edge";
        EXPECT_GE(lo, 0.85 * depth);
        EXPECT_LE(hi, 1.15 * depth);
        EXPECT_LE(beside, 1e-9);
        EXPECT_GT(seam, 0);
        EXPECT_GE(through, 0.85 * depth);
    }
}

// ---- lifted pieces ---------------------------------------------------------------------

TEST(Pieces, CutsCarriedIntoCutTimeCoordinates) {
    Body body;
    body.region = Edit::remove_box(Vec3{0, 0, 0}, {1e-6, 1e-6, 1e-6});
    // Turned a quarter about z and moved 10 µm along x: a current point p is the cut-time R·(p − t).
    body.rotation = {Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    body.translation = Vec3{1e-5, 0, 0};
    Body far = body;
    far.translation = Vec3{1, 0, 0};

    Scene scene;
    scene.bodies.mut() = {body, far};
    const std::vector<Edit> refs{Edit::body_ref(1, body.region), Edit::coat(Material::Carbon, 1e-8),
                                 Edit::body_ref(0, body.region), Edit::body_ref(7, body.region)};
    const auto listed = state::pieces(refs, scene);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, 1u);
    EXPECT_EQ(listed[1].first, 0u);

    const double r = std::sqrt(3.0) * 1e-6;
    const Edit cut = Edit::remove_box(Vec3{1e-5, 1e-6, 0}, {1e-6, 1e-6, 1e-6});
    // Spheres that just touch (sum of radii equal to the distance) do not reach.
    const Edit touching = Edit::remove_box(Vec3{1e-5 + 2 * r, 0, 0}, {1e-6, 1e-6, 1e-6});
    const std::vector<Edit> edits{Edit::coat(Material::Carbon, 1e-6), cut, touching};
    const auto carried = state::into_pieces(edits, listed);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].first, 0u);
    const Edit& e = carried[0].second;
    EXPECT_EQ(e.kind, EditKind::Remove);
    EXPECT_NEAR(e.centre.x, 1e-6, 1e-18);
    EXPECT_NEAR(e.centre.y, 0, 1e-18);
    EXPECT_EQ(e.axes[0], (Vec3{0, -1, 0}));
    EXPECT_EQ(e.half, cut.half);

    // One edit over two pieces gives one pair per piece.
    Body twin = body;
    twin.translation = Vec3{1e-5, 1e-6, 0};
    EXPECT_EQ(state::into_pieces({cut}, {{0, body}, {3, twin}}).size(), 2u);
    EXPECT_TRUE(state::into_pieces({}, listed).empty());
    EXPECT_TRUE(state::into_pieces(edits, {}).empty());
}

// ---- JSON -------------------------------------------------------------------------------

TEST(PatternJson, ObjectWithRequiredKeysOnly) {
    auto r = json::from_text<Pattern>(R"({"shape":"rectangle","centre":[0,0],"size":[1e-6,1e-6],"depth":1e-6})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, rect(1e-6, 1e-6, 1e-6));
    EXPECT_EQ(json::dump_compact(json::to_json(*r)),
              R"({"shape":"rectangle","centre":[0.0,0.0],"size":[1e-06,1e-06],"depth":1e-06,"gas":null,)"
              R"("rotation":0.0,"application":null,"dwell_time":null,"overlap":null,"refresh_time":0.0})");

    auto arr = json::from_text<Pattern>(R"(["rectangle", [0, 0], [1e-6, 1e-6], 1e-6])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, *r);
}

TEST(PatternJson, FullRoundTrip) {
    Pattern p = rect(2e-6, 1e-6, 3e-7, PatternShape::CleaningCrossSection);
    p.centre = {-1e-6, 2.5e-6};
    p.gas = Gas::PtDep;
    p.rotation = 0.5;
    p.application = AppFile::CDep;
    p.dwell_time = 1e-7;
    p.overlap = -0.25;
    p.refresh_time = 0.01;
    auto back = json::from_text<Pattern>(json::dump_compact(json::to_json(p)));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, p);
    auto arr = json::from_text<Pattern>(
        R"(["cleaning_cross_section",[-1e-6,2.5e-6],[2e-6,1e-6],3e-7,"pt_dep",0.5,"c_dep",1e-7,-0.25,0.01])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(*arr, p);
}

TEST(PatternJson, NullRulesAndRefusals) {
    const std::string base = R"("shape":"line","centre":[1,2],"size":[3,4],"depth":1)";
    auto nulls = json::from_text<Pattern>("{" + base + R"(,"dwell_time":null,"overlap":null,"gas":null,"application":null})");
    ASSERT_TRUE(nulls.ok()) << nulls.error().display();
    EXPECT_FALSE(nulls->dwell_time);
    EXPECT_EQ(nulls->centre, (std::array<double, 2>{1, 2}));

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{" + base + R"(,"rotation":null})", "invalid type: null, expected a number"},
        {"{" + base + R"(,"refresh_time":null})", "invalid type: null, expected a number"},
        {"{" + base + R"(,"depth":2})", "duplicate field `depth`"},
        {R"({"shape":"line","centre":[1,2],"size":[3,4]})", "missing field `depth`"},
        {R"({"centre":[1,2],"size":[3,4],"depth":1})", "missing field `shape`"},
        {R"({"shape":"line","centre":[1,2,3],"size":[3,4],"depth":1})", "invalid length 3, expected an array of 2 elements"},
        {R"(["rectangle",[0,0],[1,1]])", "invalid length 3, expected an array of 4 to 10 elements"},
        {R"(["rectangle",[0,0],[1,1],1,null,0,null,null,null,0,5])",
         "invalid length 11, expected an array of 4 to 10 elements"},
        {R"({"shape":"square","centre":[1,2],"size":[3,4],"depth":1})",
         "unknown variant `square`, expected one of `rectangle`, `regular_cross_section`, `cleaning_cross_section`, "
         "`line`, `circle`"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<Pattern>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

TEST(PatternJson, EstimatesAndStatus) {
    PatternEstimate milling{2, 3, 0.5, 4, 1e-6, std::nullopt};
    EXPECT_EQ(json::dump_compact(json::to_json(milling)),
              R"({"seconds":2.0,"current_density":3.0,"loop_time":0.5,"passes":4.0,"result_depth":1e-06,)"
              R"("deposition_efficiency":null})");
    PatternEstimate dep = milling;
    dep.deposition_efficiency = -0.25;
    EXPECT_EQ(json::to_json(dep)["deposition_efficiency"], -0.25);
    EXPECT_EQ(json::dump_compact(json::to_json(JobStatus{1, 2, 0.5, 0.25, 10, 20})),
              R"({"current":1,"count":2,"progress":0.5,"current_progress":0.25,"elapsed":10.0,"total":20.0})");
}

}  // namespace
}  // namespace quorin
