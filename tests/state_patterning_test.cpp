#include "core/state.hpp"

#include "core/imaging.hpp"
#include "core/liftout.hpp"
#include "core/numeric.hpp"
#include "core/scene.hpp"
#include "tests/microscope_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quorin {
namespace {

// Texts the trainee sees, as the operations produce them.
const std::string kBusy = "已经在加工了，先停止当前加工";
const std::string kBeamOff = "离子束没开、正在切换气体，或样品室没抽好真空 / 系统在睡眠";
const std::string kCold =
    "冷冻下不能做束流诱导沉积：前驱体会凝在整个样品上，不会只长在图形里。保护层用 GIS 整片喷（flash）；把块焊到针或网格上用反沉积（在交界旁边铣，溅出的材料填缝）";
const std::string kPortNotReady = "这种气体的 GIS 还没加热好或没插入";
const std::string kNoPatterns = "还没有画图形";
const std::string kLinkCut = "针和块之间的连接被切断了";
const std::string kFell = "，块没焊住（Pt 要同时盖到块的边和下面的网格上），粘在它碰到的地方";
const std::string kNotWelded = "这次没把块和下面连上（块要先碰到网格；在块和网格的交界旁边铣，缝要小于约 2.5 µm）";
const std::string kSplit = "块被切成两截：离针那一截留在了原处";

Pattern placed_rect(std::array<double, 2> centre, std::array<double, 2> size, double depth,
             std::optional<Gas> gas = std::nullopt) {
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.centre = centre;
    p.size = size;
    p.depth = depth;
    p.gas = gas;
    return p;
}

// Specimen-frame vectors and points back in the chamber frame.
Vec3 chamber_direction(const SpecimenPose& pose, const Vec3& d) {
    return {pose.direction_to_specimen({1, 0, 0}).dot(d), pose.direction_to_specimen({0, 1, 0}).dot(d),
            pose.direction_to_specimen({0, 0, 1}).dot(d)};
}
Vec3 chamber_point(const SpecimenPose& pose, const Vec3& p) {
    return chamber_direction(pose, p - pose.to_specimen(Vec3{}));
}

double removed_depth(const std::vector<Edit>& edits) {
    double sum = 0;
    for (const Edit& e : edits)
        if (e.kind == EditKind::Remove) sum += 2 * e.half[2];
    return sum;
}

class PatterningTest : public MicroscopeFixture {
protected:
    Status start(double s, const std::vector<Pattern>& p, double speed = 1) {
        return apply(s, [&](Instant t) { return m.start_patterning(p, speed, t); });
    }
    void stop(double s) {
        m.settle(at(s));
        m.stop_patterning(at(s));
        m.settle(at(s));
    }
    void blank_ion(double s) {
        ColumnUpdate u;
        u.blanked = true;
        ASSERT_TRUE(apply(s, [&](Instant t) { return m.ion.update(u, t); }).ok());
    }
    std::vector<Edit> edits_from(std::size_t first) const {
        return {m.scene->edits->begin() + static_cast<std::ptrdiff_t>(first), m.scene->edits->end()};
    }

    // Where a specimen point appears on the ion image, from the image centre (m).
    std::array<double, 2> on_ion_image(const Vec3& p, double s) {
        const FrameSetup f = imaging::frame_setup(state(s), ImageRequest{Beam::Ion, 1, 1, std::nullopt, std::nullopt});
        // p = origin + x·u + y·v + t·dir, solved for x and y.
        const Vec3 u = f.u / f.pixel_size, v = f.v / f.pixel_size, d = p - f.origin;
        const double det = u.dot(v.cross(f.dir));
        return {d.dot(v.cross(f.dir)) / det, u.dot(d.cross(f.dir)) / det};
    }

    // Focuses the SEM, links Z, inserts the needle at `s` and lowers it to the eucentric point;
    // it is at rest 10 s later.
    void insert_needle(double s) {
        link_in_focus(s);
        ASSERT_TRUE(apply(s, [&](Instant t) { return m.insert_needle(t); }).ok());
        ASSERT_FALSE(m.manipulator.moving(at(s + 5)));
        // Down to the eucentric point, where the ion beam sees it.
        ASSERT_TRUE(apply(s + 5, [&](Instant t) { return m.move_needle(std::nullopt, std::nullopt, -2e-4, true, t); }).ok());
        ASSERT_FALSE(m.manipulator.moving(at(s + 10)));
    }

    // The top of the sample under (x, y), specimen frame.
    double surface_z(double x, double y) const {
        double lo = -1e-5, hi = 1e-3;
        EXPECT_LT(m.scene->apply(Vec3{x, y, lo}).distance, 0);
        EXPECT_GT(m.scene->apply(Vec3{x, y, hi}).distance, 0);
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            if (m.scene->apply(Vec3{x, y, mid}).distance < 0) lo = mid;
            else hi = mid;
        }
        return lo;
    }

    // A block of 10 × 10 µm cut 6 µm deep out of the chip under the needle, hanging on the
    // needle as a lift-out leaves it: the body stays recorded where it was cut and the needle
    // holds it `gap` below its tip sphere, joined by a platinum deposit 3 × 3 µm across that
    // stops `short_of` below the needle.
    struct Block {
        std::size_t body = 0;
        double z0 = 0;      // chip surface, specimen frame
        Vec3 shift;         // from where the block was cut to where it hangs
        Vec3 tip;           // needle tip, specimen frame
        Edit deposit;       // where the weld was deposited, as cut
    };
    Block hang_block(double s, double gap, double short_of) {
        Block b;
        const MicroscopeState st = state(s);
        const Needle& needle = *st.scene->needle;
        b.tip = needle.tip;
        const double x = b.tip.x, y = b.tip.y;
        b.z0 = surface_z(x, y);
        const double top = b.z0 + gap - short_of;
        b.deposit = Edit::add_box(Material::PlatinumGis, Vec3{x, y, (b.z0 - 1e-7 + top) / 2},
                                  {1.5e-6, 1.5e-6, (top - b.z0 + 1e-7) / 2});
        b.shift = b.tip - Vec3{x, y, b.z0 + gap + Needle::kTipRadius};

        Scene& sc = m.edit_scene();
        sc.edits.mut().push_back(b.deposit);
        const Edit region = Edit::shape(EditKind::Remove, Material::Void, Vec3{x, y, b.z0 + 2e-6},
                                        {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {5e-6, 5e-6, 8e-6}, false);
        b.body = sc.bodies->size();
        Body body;
        body.region = region;
        body.prefix = sc.edits->size();
        sc.bodies.mut().push_back(body);
        sc.edits.mut().push_back(region);
        sc.edits.mut().push_back(Edit::body_ref(b.body, region));

        const SpecimenPose& pose = st.specimen;
        const Vec3 tip = m.manipulator.tip(at(s));
        CarriedPiece piece;
        piece.body = b.body;
        for (std::size_t k = 0; k < 3; ++k) {
            Vec3 e;
            (k == 0 ? e.x : k == 1 ? e.y : e.z) = 1;
            piece.frame[k] = state::needle_turn(-m.manipulator.rotation, chamber_direction(pose, e));
        }
        piece.offset = state::needle_turn(-m.manipulator.rotation, chamber_point(pose, b.shift) - tip);
        piece.area = 1e-11;
        piece.strength = 1.5e8;
        piece.mass = 8e-15 * 0.5 * 2330;
        m.manipulator.carried = piece;
        return b;
    }
};

// ---- a job over time ---------------------------------------------------------------------------

TEST_F(PatterningTest, RectangleMillsOverTimeAndStaysInTheScene) {
    blank_ion(0);  // a blanked beam still mills patterns, and images nothing meanwhile
    const Pattern p = placed_rect({0, 0}, {5e-6, 5e-6}, 2e-7);
    m.settle(at(1));
    const auto estimate = m.estimate_patterning({p}, at(1));
    ASSERT_TRUE(estimate.ok());
    ASSERT_EQ(estimate->size(), 1u);
    const PatternEstimate& e = (*estimate)[0];
    EXPECT_GT(e.seconds, 0);
    EXPECT_GT(e.loop_time, 0);
    EXPECT_NEAR(e.passes, e.seconds / e.loop_time, 1e-9 * e.passes);
    EXPECT_FALSE(e.deposition_efficiency.has_value());

    ASSERT_TRUE(start(1, {p}).ok());
    ASSERT_TRUE(m.job.has_value());
    EXPECT_EQ(m.job->estimates(), *estimate);
    const Job job = *m.job;
    const double total = job.total();
    EXPECT_DOUBLE_EQ(total, e.seconds);
    const std::size_t before = m.scene->edits->size();

    const MicroscopeState half = state(1 + total / 2);
    ASSERT_TRUE(half.patterning.has_value());
    EXPECT_NEAR(half.patterning->progress, 0.5, 1e-9);
    EXPECT_EQ(half.pending, std::vector<Pending>{Pending::Patterning});
    EXPECT_EQ(m.scene->edits->size(), before);  // only the display shows the running job
    EXPECT_EQ(half.scene->edits->size(), before + job.edits(at(1 + total / 2)).size());

    m.settle(at(1 + total));
    EXPECT_FALSE(m.job.has_value());
    const std::vector<Edit> all = job.edits(at(1 + total));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(edits_from(before), all);
    m.settle(at(1 + total + 600));
    EXPECT_EQ(edits_from(before), all);
    EXPECT_TRUE(state(1 + total + 600).pending.empty());
}

TEST_F(PatterningTest, AFinishedJobLeavesTheSameEditsWhenEverItIsEnded) {
    const Pattern p = placed_rect({1e-5, -5e-6}, {4e-6, 2e-6}, 3e-7);
    std::optional<std::vector<Edit>> first;
    for (double late : {1e-3, 0.5, 7.0, 3600.0}) {
        Microscope one = Microscope::create(t0);
        ColumnUpdate blank;
        blank.blanked = true;
        ASSERT_TRUE(one.ion.update(blank, at(0)).ok());
        ASSERT_TRUE(one.start_patterning({p}, 10, at(0)).ok());
        const double done = one.job->total() / 10;
        const std::size_t before = one.scene->edits->size();
        one.settle(at(done + late));
        ASSERT_FALSE(one.job.has_value()) << late;
        const std::vector<Edit> tail(one.scene->edits->begin() + static_cast<std::ptrdiff_t>(before),
                                     one.scene->edits->end());
        if (!first) first = tail;
        EXPECT_EQ(tail, *first) << late;
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->empty());
}

// A box drawn off centre on the ion image is milled where it is drawn at every scan rotation,
// over a surface that the beam meets at a slant, along the box's height or along its width as
// the scan turns. The cuts are boxes whose sides stand along the beam, lying inside the drawn
// outline as the beam sees it; under every part of the outline the surface, read along the
// beam, goes down by a good part of the depth (the cuts follow the slope); just outside it
// nothing changes.
TEST_F(PatterningTest, ABoxMillsWhereItIsDrawnAtEveryScanRotation) {
    const std::array<double, 2> size{16e-6, 4e-6};
    const double depth = 2e-6;
    const std::array<double, 2> centre{25e-6, 15e-6};
    for (const int degrees : {0, 90, 180, 270}) {
        SCOPED_TRACE(std::to_string(degrees) + "°");
        Microscope one = Microscope::create(t0);
        ColumnUpdate u;
        u.scan_rotation = std::remainder(degrees * kPi / 180, 2 * kPi);
        u.blanked = true;
        ASSERT_TRUE(one.ion.update(u, at(0)).ok());
        one.settle(at(0));
        const FrameSetup f =
            imaging::frame_setup(one.snapshot(at(0)), ImageRequest{Beam::Ion, 1, 1, std::nullopt, std::nullopt});
        const Vec3 right = f.u / f.pixel_size, up = f.v / f.pixel_size, dir = f.dir;
        const Vec3 p0 = f.origin + right * centre[0] + up * centre[1];
        // Depth of the surface along the beam below the image plane at (x, y) from the centre.
        const auto surface = [&](double x, double y) {
            const Vec3 start = p0 + right * x + up * y - dir * 1e-4;
            const auto field = [&](Vec3 p) { return one.scene->apply(p); };
            const auto hit = scene::trace_below(field, start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
            EXPECT_TRUE(hit.has_value()) << x << ", " << y;
            return hit ? (hit->p - start).dot(dir) : 0.0;
        };
        std::vector<std::array<double, 2>> inside, outside;
        for (double x = -7.75e-6; x < 7.8e-6; x += 0.5e-6)
            for (double y = -1.75e-6; y < 1.8e-6; y += 0.5e-6) inside.push_back({x, y});
        for (double x = -7.5e-6; x < 7.6e-6; x += 1.5e-6) {
            outside.push_back({x, size[1] / 2 + 0.3e-6});
            outside.push_back({x, -size[1] / 2 - 0.3e-6});
        }
        for (double y = -1.5e-6; y < 1.6e-6; y += 1e-6) {
            outside.push_back({size[0] / 2 + 0.3e-6, y});
            outside.push_back({-size[0] / 2 - 0.3e-6, y});
        }
        std::vector<double> before_in, before_out;
        for (const auto& q : inside) before_in.push_back(surface(q[0], q[1]));
        for (const auto& q : outside) before_out.push_back(surface(q[0], q[1]));

        const std::size_t first = one.scene->edits->size();
        ASSERT_TRUE(one.start_patterning({placed_rect(centre, size, depth)}, 10, at(0)).ok());
        one.settle(at(one.job->total() / 10 + 1));
        ASSERT_FALSE(one.job.has_value());

        std::size_t removals = 0;
        for (auto e = one.scene->edits->begin() + static_cast<std::ptrdiff_t>(first); e != one.scene->edits->end();
             ++e) {
            if (e->kind != EditKind::Remove) continue;
            ++removals;
            EXPECT_NEAR(std::abs(e->axes[0].cross(e->axes[1]).dot(dir)), 1, 1e-12);
            EXPECT_NEAR(e->axes[0].dot(dir), 0, 1e-12);
            EXPECT_NEAR(e->axes[1].dot(dir), 0, 1e-12);
            for (const double su : {-1.0, 1.0})
                for (const double sv : {-1.0, 1.0}) {
                    const Vec3 corner = e->centre + e->axes[0] * (su * e->half[0]) + e->axes[1] * (sv * e->half[1]);
                    EXPECT_LE(std::abs((corner - p0).dot(right)), size[0] / 2 + 1e-9);
                    EXPECT_LE(std::abs((corner - p0).dot(up)), size[1] / 2 + 1e-9);
                }
        }
        EXPECT_GT(removals, 0u);
        EXPECT_LE(removals, patterning::kMaxEdits);
        for (std::size_t i = 0; i < inside.size(); ++i)
            EXPECT_GT(surface(inside[i][0], inside[i][1]) - before_in[i], depth / 4)
                << "at " << inside[i][0] << ", " << inside[i][1];
        for (std::size_t i = 0; i < outside.size(); ++i)
            EXPECT_NEAR(surface(outside[i][0], outside[i][1]), before_out[i], 1e-9)
                << "at " << outside[i][0] << ", " << outside[i][1];
    }
}

TEST_F(PatterningTest, StoppingEarlyKeepsWhatWasDone) {
    blank_ion(0);
    ASSERT_TRUE(start(0, {placed_rect({0, 0}, {5e-6, 5e-6}, 2e-7), placed_rect({8e-6, 0}, {3e-6, 3e-6}, 1e-7)}).ok());
    const Job job = *m.job;
    const std::size_t before = m.scene->edits->size();
    const double t = job.total() * 0.3;
    stop(t);
    EXPECT_FALSE(m.job.has_value());
    const std::vector<Edit> done = job.edits(at(t));
    ASSERT_FALSE(done.empty());
    EXPECT_LT(done.size(), job.edits(at(job.total())).size() + 1);
    EXPECT_LT(removed_depth(done), removed_depth(job.edits(at(job.total()))));
    EXPECT_EQ(edits_from(before), done);
    EXPECT_TRUE(state(t + 1).pending.empty());

    // Stopping again, with no job, changes nothing.
    const auto kept = m.scene;
    stop(t + 2);
    EXPECT_EQ(m.scene.get(), kept.get());
    EXPECT_TRUE(m.manipulator.cuts.empty());
}

// ---- start refusals ----------------------------------------------------------------------------

TEST_F(PatterningTest, StartRefusalsComeInOrder) {
    const Pattern mill = placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7);
    const Pattern pt = placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7, Gas::PtDep);
    const Pattern etch = placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7, Gas::EnhEtch);
    const Pattern w = placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7, Gas::WDep);
    Pattern shallow = mill;
    shallow.depth = 0;
    struct Case {
        const char* name;
        std::function<void(Microscope&)> setup;
        std::vector<Pattern> patterns;
        double speed;
        std::string text;  // empty: the start goes ahead
    };
    const Case cases[] = {
        {"busy before beam off",
         [&](Microscope& x) {
             ASSERT_TRUE(x.start_patterning({placed_rect({0, 0}, {2e-5, 2e-5}, 1e-6)}, 1, at(0)).ok());
             x.ion.settings.on = false;
         },
         {mill}, 1, kBusy},
        {"ion off before the cold stage", [](Microscope& x) { x.ion.settings.on = false; }, {pt}, 1, kBeamOff},
        {"switching", [&](Microscope& x) { x.ion.switching_until = at(100); }, {mill}, 1, kBeamOff},
        {"vented",
         [&](Microscope& x) {
             x.systems.vacuum = VacuumState::Vented;
             x.systems.vacuum_since = at(0);
         },
         {mill}, 1, kBeamOff},
        {"asleep with the beam left on",
         [&](Microscope& x) {
             x.set_sleep(true, at(0));
             x.ion.settings.on = true;
         },
         {mill}, 1, kBeamOff},
        {"blanked is fine", [&](Microscope& x) { x.ion.settings.blanked = true; }, {mill}, 1, ""},
        {"deposition on the cold stage before its port", [](Microscope&) {}, {pt}, 1, kCold},
        {"w_dep second, cold", [](Microscope&) {}, {mill, w}, 1, kCold},
        {"etch on the cold stage needs only its port", [](Microscope&) {}, {etch}, 1, kPortNotReady},
        {"plain milling on the cold stage", [](Microscope&) {}, {mill}, 1, ""},
        {"empty list", [](Microscope&) {}, {}, 1, kNoPatterns},
        {"speed 0", [](Microscope&) {}, {mill}, 0, SimError::out_of_range("speed", 0, 1, 10000).display()},
        {"speed NaN", [](Microscope&) {}, {mill}, std::nan(""), SimError::out_of_range("speed", std::nan(""), 1, 10000).display()},
        {"second pattern depth 0", [](Microscope&) {}, {mill, shallow}, 1,
         SimError::out_of_range("depth", 0, 0, 0.0002).display()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Microscope x = Microscope::create(t0);
        c.setup(x);
        const bool had_job = x.job.has_value();
        const Status r = x.start_patterning(c.patterns, c.speed, at(1));
        if (c.text.empty()) {
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(x.job.has_value());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.text);
            EXPECT_EQ(x.job.has_value(), had_job);
        }
    }
}

TEST_F(PatterningTest, PortMustBeWarmAndInsertedAndTheStageWarm) {
    CryoUpdate warm;
    warm.n2_flow = 0;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(warm, t); }).ok());
    GasUpdate heat;
    heat.heat = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_gas(Gas::PtDep, heat, t); }).ok());
    ASSERT_GT(m.systems.stage_temperature(at(1500)), -100);

    const Pattern pt = placed_rect({0, 0}, {3e-6, 3e-6}, 1e-7, Gas::PtDep);
    const Status retracted = start(1500, {pt});
    ASSERT_FALSE(retracted.ok());
    EXPECT_EQ(retracted.error().display(), kPortNotReady);

    GasUpdate insert;
    insert.insert = true;
    ASSERT_TRUE(apply(1500, [&](Instant t) { return m.set_gas(Gas::PtDep, insert, t); }).ok());
    ASSERT_FALSE(m.gis.port(Gas::PtDep).opened_at.has_value());
    ASSERT_TRUE(start(1501, {pt}).ok());  // a closed valve does not matter
    ASSERT_TRUE(m.job.has_value());
    ASSERT_TRUE(m.job->steps[0].estimate.deposition_efficiency.has_value());

    // The deposit stays as platinum grown on the sample.
    const std::size_t before = m.scene->edits->size();
    m.settle(at(1501 + m.job->total() + 1));
    ASSERT_FALSE(m.job.has_value());
    const auto grown = edits_from(before);
    EXPECT_TRUE(std::any_of(grown.begin(), grown.end(), [](const Edit& e) {
        return e.kind == EditKind::Add && e.material == Material::PlatinumGis;
    }));
}

TEST_F(PatterningTest, FrostCondensesEvenWhenTheStartIsRefused) {
    for (double frost : {3e-10, 1e-10}) {
        Microscope x = Microscope::create(t0);
        x.ion.settings.on = false;
        x.systems.frost = frost;
        const std::size_t before = x.scene->edits->size();
        ASSERT_FALSE(x.start_patterning({placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7)}, 1, at(0)).ok());
        EXPECT_EQ(x.systems.frost, 0);
        if (frost > 2e-10) {
            ASSERT_EQ(x.scene->edits->size(), before + 1);
            EXPECT_EQ(x.scene->edits->back().kind, EditKind::Coat);
            EXPECT_EQ(x.scene->edits->back().material, Material::Ice);
            EXPECT_DOUBLE_EQ(x.scene->edits->back().thickness, frost);
        } else {
            EXPECT_EQ(x.scene->edits->size(), before);
        }
    }
}

TEST_F(PatterningTest, EstimateNeedsNoBeamAndChangesNothing) {
    m.ion.settings.on = false;
    m.systems.sleeping = true;
    m.settle(at(0));
    const auto kept = m.scene;
    const auto e = m.estimate_patterning({placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7, Gas::PtDep)}, at(0));
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE((*e)[0].deposition_efficiency.has_value());
    EXPECT_FALSE(m.job.has_value());
    EXPECT_EQ(m.scene.get(), kept.get());
    const auto none = m.estimate_patterning({}, at(0));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), kNoPatterns);
}

// ---- sputter coat and imaging ------------------------------------------------------------------

TEST_F(PatterningTest, MillingThroughSputterCoatSpreadsIt) {
    for (bool coated : {true, false}) {
        SCOPED_TRACE(coated);
        Microscope x = Microscope::create(t0);
        x.ion.settings.blanked = true;
        if (coated) {
            ASSERT_TRUE(x.sputter_coat(60, 10).ok());
        }
        ASSERT_TRUE(x.start_patterning({placed_rect({0, 0}, {5e-6, 5e-6}, 2e-7)}, 1, at(0)).ok());
        const Job job = *x.job;
        const double end = job.total() + 1;
        x.settle(at(end));
        const Edit& last = x.scene->edits->back();
        if (coated) {
            ASSERT_GT(job.sputter_volume(at(end)), 0);
            EXPECT_EQ(last.kind, EditKind::Coat);
            EXPECT_EQ(last.material, Material::PlatinumSputter);
            EXPECT_DOUBLE_EQ(last.thickness, 2199999.9999999995 * job.sputter_volume(at(end)));
        } else {
            EXPECT_EQ(job.sputter_volume(at(end)), 0);
            EXPECT_NE(last.kind, EditKind::Coat);
        }
    }
}

TEST_F(PatterningTest, ImagingDamageGrowsWithTimeUntilBlankedOrMoved) {
    // How far down along the beam the deepest cut reaches.
    auto floor_of = [](const std::vector<Edit>& edits) {
        double deepest = -1;
        for (const Edit& e : edits)
            if (e.kind == EditKind::Remove) deepest = std::max(deepest, e.centre.dot(e.axes[2]) + e.half[2]);
        return deepest;
    };
    m.settle(at(0));
    EXPECT_TRUE(m.scene->edits->empty());
    m.settle(at(10));
    const double f10 = floor_of(*m.scene->edits);
    m.settle(at(20));
    const double f20 = floor_of(*m.scene->edits);
    m.settle(at(40));
    const double f40 = floor_of(*m.scene->edits);
    ASSERT_GT(f20 - f10, 0);
    EXPECT_NEAR(f40 - f20, 2 * (f20 - f10), 1e-6 * (f40 - f20));

    blank_ion(40);
    const std::size_t kept = m.scene->edits->size();
    m.settle(at(200));
    EXPECT_EQ(m.scene->edits->size(), kept);
    EXPECT_DOUBLE_EQ(floor_of(*m.scene->edits), f40);

    // Imaging again while the stage moves mills nothing.
    ColumnUpdate unblank;
    unblank.blanked = false;
    ASSERT_TRUE(apply(300, [&](Instant t) { return m.ion.update(unblank, t); }).ok());
    StageMove mv;
    mv.x = 0.004;  // takes over half a second
    ASSERT_TRUE(apply(300, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    for (double s = 300.05; s < 300.5; s += 0.05) m.settle(at(s));
    EXPECT_EQ(m.scene->edits->size(), kept);
}

// ---- the needle --------------------------------------------------------------------------------

TEST_F(PatterningTest, NeedleCutsAreKeptInTheNeedleFrameNewest32) {
    insert_needle(0);
    const MicroscopeState s = state(10);
    const Needle& n = *s.scene->needle;
    const Vec3 side = n.axis.cross(Vec3{0, 0, 1}).normalized();
    const double cone = Needle::kTipRadius + 2e-5 * std::tan(0.21);
    struct Case {
        const char* name;
        Edit cut;
        std::size_t added;
    };
    const Case cases[] = {
        {"across the axis 20 µm up", Edit::remove_box(n.tip + n.axis * 2e-5, {2e-6, 2e-6, 2e-6}), 1},
        {"grazing the side", Edit::remove_box(n.tip + n.axis * 2e-5 + side * (cone + 5e-7), {1e-6, 1e-6, 1e-6}), 0},
        {"across the axis 70 µm up", Edit::remove_box(n.tip + n.axis * 7e-5, {2e-6, 2e-6, 2e-6}), 0},
        {"an addition", Edit::add_box(Material::Silicon, n.tip + n.axis * 2e-5, {2e-6, 2e-6, 2e-6}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m.manipulator.cuts.size();
        m.cut_needle({c.cut}, at(10));
        EXPECT_EQ(m.manipulator.cuts.size(), before + c.added);
    }
    ASSERT_EQ(m.manipulator.cuts.size(), 1u);
    // From the tip, needle frame: 20 µm along the needle axis.
    const Vec3 own = m.manipulator.cuts[0].centre - manipulator::needle_axis * 2e-5;
    EXPECT_LT(own.length(), 1e-12);

    // 33 more cuts, each a little further up: the newest 32 remain, oldest first.
    // Small cuts on the axis below the first one, 0.4 µm apart, none in an earlier one.
    auto up = [](int i) { return 2e-7 * (10 + 2 * i); };
    for (int i = 0; i < 33; ++i)
        m.cut_needle({Edit::remove_box(n.tip + n.axis * up(i), {1.5e-7, 1.5e-7, 1.5e-7})}, at(10));
    ASSERT_EQ(m.manipulator.cuts.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        const double along = m.manipulator.cuts[static_cast<std::size_t>(i)].centre.dot(manipulator::needle_axis);
        EXPECT_NEAR(along, up(i + 1), 1e-12);
    }

    // A retracted needle is not cut.
    m.manipulator.retract(at(11));
    m.settle(at(30));
    const auto kept = m.manipulator.cuts;
    m.cut_needle({Edit::remove_box(n.tip + n.axis * 2e-5, {2e-6, 2e-6, 2e-6})}, at(30));
    EXPECT_EQ(m.manipulator.cuts, kept);
}

TEST_F(PatterningTest, LooseReferencesLeaveTheNeedleFreeScene) {
    Scene& sc = m.edit_scene();
    const Edit box = Edit::remove_box(Vec3{0, 0, 0}, {1e-6, 1e-6, 1e-6});
    Body body;
    body.region = box;
    sc.bodies.mut() = {body, body};
    sc.edits.mut() = {Edit::body_ref(0, box), box, Edit::body_ref(1, box), Edit::body_ref(0, box)};
    m.loose = {0};
    const Scene s = m.needle_free_scene_without_loose();
    ASSERT_EQ(s.edits->size(), 2u);
    EXPECT_EQ((*s.edits)[0].kind, EditKind::Remove);
    EXPECT_EQ((*s.edits)[1].body, 1u);
    EXPECT_EQ(s.bodies->size(), 2u);
    EXPECT_FALSE(s.needle.has_value());
}

// ---- the carried piece -------------------------------------------------------------------------

TEST_F(PatterningTest, EstimateAgreesWithTheStartOverTheNeedle) {
    insert_needle(0);
    blank_ion(10);
    const Block b = hang_block(10, 1e-6, 2e-7);
    // A pattern over the hanging block and the needle tip: only the scene as the beam sees it
    // holds them.
    const auto c = on_ion_image(b.tip - Vec3{0, 0, 1e-6}, 11);
    const Pattern p = placed_rect(c, {4e-6, 4e-6}, 2e-6);
    m.settle(at(11));
    const auto e = m.estimate_patterning({p}, at(11));
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(start(11, {p}).ok());
    EXPECT_EQ(m.job->estimates(), *e);
}

TEST_F(PatterningTest, MillingThroughTheLinkReleasesThePiece) {
    insert_needle(0);
    blank_ion(10);
    const Block b = hang_block(10, 1e-6, 2e-7);
    const std::size_t bodies = m.scene->bodies->size();
    const auto c = on_ion_image(b.tip - Vec3{0, 0, 7.5e-7}, 11);
    ASSERT_TRUE(start(11, {placed_rect(c, {4e-6, 4e-6}, 1.5e-5)}, 10000).ok());
    const double end = 11 + m.job->total() / 10000 + 1;
    m.settle(at(end));
    EXPECT_FALSE(m.job.has_value());
    EXPECT_FALSE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.event, kLinkCut + kFell);
    EXPECT_EQ(m.loose, std::vector<std::size_t>{b.body});
    EXPECT_EQ(m.scene->bodies->size(), bodies);
    EXPECT_FALSE(m.manipulator.cuts.empty());  // the tip went with the link
    // The released piece fell from the needle onto the sample.
    const Body& fallen = (*m.scene->bodies)[b.body];
    EXPECT_LT(fallen.translation.z, b.shift.z - 1e-4);
    EXPECT_FALSE(state(end + 1).manipulator.carrying);
}

TEST_F(PatterningTest, ACarriedPieceIsNeverBackInItsHole) {
    insert_needle(0);
    const Block b = hang_block(10, 1e-6, 2e-7);
    const Vec3 hole{b.tip.x, b.tip.y, b.z0 - 3e-6};  // where the block was, under the surface
    const auto pieces_on = [&](std::size_t body) {
        return std::count_if(m.scene->body_edits->begin(), m.scene->body_edits->end(),
                             [&](const auto& e) { return e.first == body; });
    };
    EXPECT_GT(state(10).scene->apply(hole).distance, 0);

    // Out of the chamber with the needle: out of view, not back in its hole.
    apply_void(10, [&](Instant t) { m.needle_retract(t); });
    const MicroscopeState out = state(20);
    ASSERT_FALSE(out.scene->needle.has_value());
    ASSERT_TRUE(out.manipulator.carrying);
    EXPECT_GT(out.scene->apply(hole).distance, 0);

    // A job in the hole cuts the sample, not the piece on the needle.
    const auto before = pieces_on(b.body);
    ASSERT_TRUE(start(20, {placed_rect(on_ion_image(Vec3{b.tip.x, b.tip.y, b.z0}, 20), {4e-6, 4e-6}, 1e-6)}, 1000).ok());
    const MicroscopeState milling = state(20 + m.job->total() / 2000);
    EXPECT_GT(milling.scene->apply(hole).distance, 0);
    m.settle(at(21 + m.job->total() / 1000));
    ASSERT_FALSE(m.job.has_value());
    EXPECT_EQ(pieces_on(b.body), before);
    ASSERT_TRUE(m.manipulator.carried.has_value());

    // In again: the piece is back on the tip.
    ASSERT_TRUE(apply(100, [&](Instant t) { return m.insert_needle(t); }).ok());
    const MicroscopeState back = state(110);
    ASSERT_TRUE(back.scene->needle.has_value());
    EXPECT_EQ((*back.scene->bodies)[b.body], m.carried_pose(*m.manipulator.carried, back.specimen, at(110)));
    EXPECT_GT(back.scene->apply(hole).distance, 0);
}

TEST_F(PatterningTest, APieceWeldedAcrossASmallGapStaysOnTheNeedle) {
    insert_needle(0);
    blank_ion(10);
    const Block b = hang_block(10, 1e-6, 2e-7);
    // As it was cut, the deposit joined the needle and the block: a weld the lift counts.
    {
        Scene cut;
        cut.edits = std::vector<Edit>{b.deposit};
        Needle at_cut = *state(10).scene->needle;
        at_cut.tip = at_cut.tip - b.shift;
        EXPECT_FALSE(liftout::needle_welds(cut, at_cut).empty());
    }
    // A job far from the piece: the link check finds it still held.
    ASSERT_TRUE(start(11, {placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7)}).ok());
    m.settle(at(11 + m.job->total() + 1));
    EXPECT_FALSE(m.job.has_value());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    EXPECT_FALSE(m.manipulator.event.has_value());
    EXPECT_TRUE(m.loose.empty());
    EXPECT_EQ(m.scene->bodies->size(), 1u);
}

TEST_F(PatterningTest, ACutAcrossThePieceSplitsOffTheFarPart) {
    insert_needle(0);
    const Block b = hang_block(10, 1e-6, 2e-7);
    const Edit region = (*m.scene->bodies)[b.body].region;
    // A slab through the whole block 3 µm under the chip surface, as cut on the piece.
    Scene& sc = m.edit_scene();
    sc.body_edits.mut().emplace_back(
        b.body, Edit::remove_box(Vec3{region.centre.x, region.centre.y, b.z0 - 3e-6}, {6e-6, 6e-6, 4e-7}));
    const std::size_t before = m.scene->edits->size();
    m.check_links(false, at(10));

    ASSERT_TRUE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.event, kSplit);
    ASSERT_EQ(m.scene->bodies->size(), 2u);
    EXPECT_EQ(m.loose, std::vector<std::size_t>{1});
    ASSERT_EQ(m.scene->edits->size(), before + 1);
    EXPECT_EQ(m.scene->edits->back().kind, EditKind::Body);
    EXPECT_EQ(m.scene->edits->back().body, 1u);
    // The cut on the piece goes with both parts.
    EXPECT_EQ(m.scene->body_edits->back().first, 1u);

    const Body& kept = (*m.scene->bodies)[b.body];
    const Body& part = (*m.scene->bodies)[1];
    EXPECT_LT(kept.region.half[2], region.half[2]);
    EXPECT_EQ(kept.translation, Vec3{});  // still recorded where it was cut
    // The part is the lower one and fell from the needle back into the hole it came from,
    // not onto the stored record of the piece still on the needle.
    EXPECT_LT(part.region.centre.z, kept.region.centre.z);
    const double bottom = part.region.centre.z - part.region.half[2] + part.translation.z;
    EXPECT_LT(bottom, b.z0 + 1e-7);
    EXPECT_GT(bottom, b.z0 - 6.5e-6);

    // The weld report replaces the split message when asked for.
    m.check_links(true, at(10));
    EXPECT_EQ(m.manipulator.event, kNotWelded);
}

TEST_F(PatterningTest, APlatinumDepositionReportsWhetherThePieceIsWeldedDown) {
    CryoUpdate warm;
    warm.n2_flow = 0;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(warm, t); }).ok());
    GasUpdate heat;
    heat.heat = true;
    heat.insert = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_gas(Gas::PtDep, heat, t); }).ok());
    insert_needle(1500);
    blank_ion(1510);
    hang_block(1510, 1e-6, 2e-7);
    // Platinum laid far from the hanging piece does not weld it down, and the trainee is told.
    ASSERT_TRUE(start(1511, {placed_rect({0, 0}, {2e-6, 2e-6}, 1e-7, Gas::PtDep)}).ok());
    m.settle(at(1511 + m.job->total() + 1));
    EXPECT_FALSE(m.job.has_value());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.event, kNotWelded);
}

TEST_F(PatterningTest, MillingBesideTheTipWeldsTheNeedleToTheSample) {
    insert_needle(0);
    blank_ion(10);
    // The tip sphere 1 µm above the sample.
    const MicroscopeState s = state(10);
    const Vec3 tip = s.scene->needle->tip;
    const double drop = tip.z - (surface_z(tip.x, tip.y) + 1e-6 + Needle::kTipRadius);
    const Vec3 d = chamber_direction(s.specimen, Vec3{0, 0, -drop});
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_needle(d.x, d.y, d.z, true, t); }).ok());
    ASSERT_FALSE(m.manipulator.moving(at(20)));
    const Needle needle = *state(20).scene->needle;
    ASSERT_NEAR(needle.tip.z, tip.z - drop, 1e-9);
    ASSERT_TRUE(liftout::needle_welds(*m.scene, needle).empty());

    const auto c = on_ion_image(needle.tip, 20);
    ASSERT_TRUE(start(20, {placed_rect({c[0] + 2.5e-6, c[1]}, {2e-6, 2e-6}, 4e-6)}).ok());
    const Job job = *m.job;
    const std::size_t before = m.scene->edits->size();
    const double end = 20 + job.total() + 1;
    m.settle(at(end));
    EXPECT_FALSE(m.job.has_value());
    // The job's edits first, then the redeposited weld.
    const std::vector<Edit> made = job.edits(at(end));
    const std::vector<Edit> added = edits_from(before);
    ASSERT_GT(added.size(), made.size());
    EXPECT_EQ(std::vector<Edit>(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(made.size())), made);
    for (std::size_t i = made.size(); i < added.size(); ++i) EXPECT_EQ(added[i].kind, EditKind::Add);
    EXPECT_FALSE(liftout::needle_welds(*m.scene, needle).empty());
}

}  // namespace
}  // namespace quorin
