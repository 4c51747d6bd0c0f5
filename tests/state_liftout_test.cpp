// Lift-out through the Microscope: lifting a cut-free block on the needle, carrying it,
// setting it down welded, the weak weld that tears, and pieces under the moving needle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/imaging.hpp"
#include "core/liftout.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "tests/microscope_fixture.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

const std::string kNotReady = "针要已插入、停稳且没带东西，才能提起";
const std::string kNoWeld = "针和块之间没焊上：在交界旁边（针尖或铜块的边缘，连着下面的块）画矩形铣一下，溅出来的材料反沉积到缝里把它们焊上（缝要小于约 2.5 µm；冷冻下 GIS 只能整片喷，不能用 Pt 局部焊）";
const std::string kTornAttachment = "提起时把剩下约 {} µm² 的连接拉断了";
const std::string kBulkHint = "（连着的面积远大于一个切出来的块的侧面，焊点下面多半不是切出来的块，而是旁边的基体：把针/铜块最低角对准块再焊）";
const std::string kBareTipHint = "（裸针尖和块的接触面太小，反沉积焊不牢：冷冻 lift-out 一般先在针尖装铜块，用铜块的平面贴着块焊）";
const std::string kWeakWeld = "焊点断了：块还有约 {} µm² 连着没切开，焊点只有约 {} µm²，提不动{}。把四周和底部切干净后重新焊再提";
const std::string kNothingCarried = "针上没有带着块";
const std::string kNotWeldedDown = "先用 Pt 沉积把块焊到载网上，再放下";
const std::string kSwing = "块碰到下面，绕焊点转了 {}°（焊点受弯 {} N·m，只能承受 {} N·m）";
const std::string kBreak = "焊点受力 {} N、受弯 {} N·m，裂开了，块掉了";
const std::string kTipped = "针推得太高，块翻了个身";
const std::string kSlid = "针推着块在表面上滑了过去";

class LiftOutTest : public MicroscopeFixture {
public:
    Vec3 tip_s;  // the parked tip, specimen frame

    Status lift(double s) {
        return apply(s, [&](Instant t) { return m.lift_out(t); });
    }
    Status place(double s) {
        return apply(s, [&](Instant t) { return m.place_down(t); });
    }
    Status move(double s, double dx, double dy, double dz) {
        return apply(s, [&](Instant t) { return m.move_needle(dx, dy, dz, true, t); });
    }

    void SetUp() override {
        link_in_focus(0);
        ASSERT_TRUE(apply(0, [&](Instant t) { return m.insert_needle(t); }).ok());
        m.settle(at(5));
        ASSERT_FALSE(m.manipulator.moving(at(5)));
        // The default stage keeps the specimen frame parallel to the chamber frame.
        const SpecimenPose pose = m.specimen_pose(at(5));
        ASSERT_EQ(pose.direction_to_specimen(Vec3{0, 0, -1}), (Vec3{0, 0, -1}));
        ASSERT_EQ(pose.direction_to_specimen(Vec3{1, 0, 0}), (Vec3{1, 0, 0}));
        tip_s = pose.to_specimen(m.manipulator.tip(at(5)));
    }

    // A specimen point in µm from the point 1 µm straight below the parked tip, the top of
    // the slab the fixtures build.
    Vec3 um(double x, double y, double z) const { return tip_s + Vec3{x, y, z - 1} * 1e-6; }
    Edit cut_um(double x0, double x1, double y0, double y1, double z0, double z1) const {
        return Edit::remove_box(um((x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2),
                                half_um((x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2));
    }
    void add(const std::vector<Edit>& edits) {
        auto& list = m.edit_scene().edits.mut();
        list.insert(list.end(), edits.begin(), edits.end());
    }
    // A silicon slab whose top is 1 µm under the tip, and in it a block 10.2 × 6.2 µm and
    // 8.1 µm deep under the tip, cut free by 2 µm trenches and a 2 µm undercut; a bridge
    // leaves a 1 µm strip across the −x trench, the full depth or its top 3 µm; `one_side`
    // cuts the +x trench only.
    enum class Link { None, Bridge, ShortBridge, OneSide };
    void block(Link link = Link::None) {
        add({Edit::add_box(Material::Silicon, um(3, 7, -100), half_um(400, 400, 100))});
        if (link == Link::OneSide) {
            add({cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5)});
            return;
        }
        if (link == Link::None) {
            add({cut_um(-7.1, -5.1, -5.1, 5.1, -10.1, 0.5)});
        } else {
            add({cut_um(-7.1, -5.1, -5.1, 1.0, -10.1, 0.5), cut_um(-7.1, -5.1, 2.0, 5.1, -10.1, 0.5)});
            if (link == Link::ShortBridge) add({cut_um(-7.1, -5.1, 1.0, 2.0, -10.1, -3)});
        }
        add({cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5), cut_um(-7.1, 7.1, -5.1, -3.1, -10.1, 0.5),
             cut_um(-7.1, 7.1, 3.1, 5.1, -10.1, 0.5), cut_um(-7.1, 7.1, -5.1, 5.1, -10.1, -8.1)});
    }
    // A platinum pad 6 × 6 µm round the tip, from 1 µm into the block to 1 µm above the tip.
    Edit pad() const { return Edit::add_box(Material::PlatinumGis, um(0, 0, 0.5), half_um(3, 3, 1.5)); }
    // A small deposit of `m` between the block top and the tip: a thin weld.
    Edit thin_weld(Material mat) const { return Edit::add_box(mat, um(0, 0, 0.5), half_um(0.2, 0.2, 0.6)); }
    // Platinum across the +x trench at the block top: welds a block in its hole to the slab.
    Edit weld_down() const { return Edit::add_box(Material::PlatinumGis, um(6.1, 0, 0), half_um(1.5, 2, 0.5)); }

    // The block the lift should take, found on the scene as it stands.
    LiftPiece expected_piece(double s) {
        m.settle(at(s));
        ImageRequest one;
        one.beam = Beam::Ion;
        one.width = 1;
        one.height = 1;
        const FrameSetup f = imaging::frame_setup(m.snapshot(at(s)), one);
        auto r = liftout::piece(*m.scene, tip_s, f.u, f.v);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : LiftPiece{};
    }
};

// ---- lift, carry, place down -----------------------------------------------------------------

TEST_F(LiftOutTest, ABlockCutFreeIsLiftedCarriedAndPlacedDownOnceWelded) {
    block();
    add({pad()});
    const LiftPiece piece = expected_piece(5);
    ASSERT_EQ(piece.attached_area, 0.0);
    const std::size_t edits_before = m.scene->edits->size();
    const std::size_t bodies_before = m.scene->bodies->size();

    ASSERT_TRUE(lift(5).ok());
    // The block leaves the sample and comes back as a body where it was cut.
    ASSERT_EQ(m.scene->bodies->size(), bodies_before + 1);
    ASSERT_EQ(m.scene->edits->size(), edits_before + 2);
    const std::size_t index = bodies_before;
    const Body& body = (*m.scene->bodies)[index];
    EXPECT_EQ(body.region, piece.shape);
    EXPECT_EQ(body.prefix, edits_before);
    EXPECT_EQ(body.translation, (Vec3{0, 0, 0}));
    EXPECT_EQ((*m.scene->edits)[edits_before], piece.shape);
    EXPECT_EQ((*m.scene->edits)[edits_before + 1].kind, EditKind::Body);
    EXPECT_EQ((*m.scene->edits)[edits_before + 1].body, index);

    // A bare tip in one 6 × 6 µm pad: the pad weld of at most 25 µm², platinum strength.
    ASSERT_TRUE(m.manipulator.carried.has_value());
    const CarriedPiece& c = *m.manipulator.carried;
    EXPECT_EQ(c.body, index);
    EXPECT_EQ(c.area, 2.5e-11);
    EXPECT_EQ(c.strength, 1.5e8);
    EXPECT_EQ(c.swung, 0.0);
    EXPECT_DOUBLE_EQ(c.mass, 8 * piece.shape.half[0] * piece.shape.half[1] * piece.shape.half[2] * 2330);
    EXPECT_FALSE(m.manipulator.event.has_value());
    // Held where it was cut at the lift's instant.
    const Body held = m.carried_pose(c, m.specimen_pose(at(5)), at(5));
    expect_near(held.translation, {0, 0, 0}, 1e-18, "translation");
    for (std::size_t i = 0; i < 3; ++i) expect_near(held.rotation[i], body.rotation[i], 1e-15, "rotation");

    auto again = lift(5);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), kNotReady);
    auto unwelded = place(5);
    ASSERT_FALSE(unwelded.ok());
    EXPECT_EQ(unwelded.error().display(), kNotWeldedDown);

    // 20 µm up: the body follows the needle.
    ASSERT_TRUE(move(5, 0, 0, 2e-5).ok());
    const MicroscopeState up = m.snapshot(at(10));
    expect_near((*up.scene->bodies)[index].translation, {0, 0, 2e-5}, 1e-12, "carried up");
    EXPECT_TRUE(up.manipulator.carrying);
    ASSERT_TRUE(up.manipulator.load.has_value());
    EXPECT_DOUBLE_EQ(up.manipulator.load->mass, c.mass);
    auto in_air = place(10);
    ASSERT_FALSE(in_air.ok());
    EXPECT_EQ(in_air.error().display(), kNotWeldedDown);

    // Back into its hole, welded across the trench, and let go where it is held.
    ASSERT_TRUE(move(10, 0, 0, -2e-5).ok());
    m.settle(at(15));
    add({weld_down()});
    ASSERT_TRUE(place(15).ok());
    EXPECT_FALSE(m.manipulator.carried.has_value());
    EXPECT_TRUE(m.loose.empty());
    expect_near((*m.scene->bodies)[index].translation, {0, 0, 0}, 1e-12, "placed");
    EXPECT_FALSE(m.snapshot(at(15)).manipulator.carrying);
    auto empty = place(16);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(empty.error().display(), kNothingCarried);
}

struct RefusalCase {
    const char* name;
    void (*build)(LiftOutTest&);
    double at;  // seconds after construction
    std::string text;
};

TEST_F(LiftOutTest, RefusalsLeaveEverythingAsItWas) {
    const std::vector<RefusalCase> cases{
        {"needle still travelling in", [](LiftOutTest& f) { f.block(); f.add({f.pad()}); }, 1, kNotReady},
        {"nothing joins needle and block", [](LiftOutTest& f) { f.block(); }, 5, kNoWeld},
        {"block not cut free",
         [](LiftOutTest& f) {
             f.add({Edit::add_box(Material::Silicon, f.um(3, 7, -100), half_um(400, 400, 100)), f.pad()});
         },
         5, std::string(liftout::kNotCutText)},
    };
    for (const RefusalCase& rc : cases) {
        Microscope fresh = m;
        rc.build(*this);
        const std::size_t edits = m.scene->edits->size();
        auto r = lift(rc.at);
        ASSERT_FALSE(r.ok()) << rc.name;
        EXPECT_EQ(r.error().kind(), SimError::Kind::Refused) << rc.name;
        EXPECT_EQ(r.error().display(), rc.text) << rc.name;
        EXPECT_EQ(m.scene->edits->size(), edits) << rc.name;
        EXPECT_FALSE(m.manipulator.carried.has_value()) << rc.name;
        m = fresh;
    }
}

TEST_F(LiftOutTest, PlatinumFromACoatAloneGivesNoPadWeld) {
    block();
    add({Edit::coat(Material::PlatinumSputter, 1.5e-6)});
    ASSERT_TRUE(liftout::welded(*m.scene, tip_s));
    ASSERT_TRUE(state::pad_round(*m.scene->edits, tip_s).empty());
    auto bare = lift(5);
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().display(), kNoWeld);
    // With a thin tungsten joint the lift goes on past the pads to the block, whose trenches
    // the coat has closed.
    add({thin_weld(Material::Tungsten)});
    auto joined = lift(6);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().display(), liftout::kNotCutText);
    EXPECT_FALSE(m.manipulator.carried.has_value());
}

TEST_F(LiftOutTest, AWeakWeldTearsOffAndDoesNotHoldOnARetry) {
    block(Link::Bridge);
    const Edit weld = pad();
    add({weld});
    const LiftPiece piece = expected_piece(5);
    ASSERT_GT(piece.attached_area, 0.0);
    ASSERT_LE(0.5 * 2.5e-11 * 0.5, piece.attached_area);
    m.manipulator.event = "earlier notice";
    const std::size_t edits = m.scene->edits->size();

    auto r = lift(5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Message);
    EXPECT_EQ(r.error().display(), fill(kWeakWeld, {fixed(piece.attached_area * 1e12, 0), "25.0", ""}));
    // The pad is gone from the sample; the needle is as it was.
    ASSERT_EQ(m.scene->edits->size(), edits + 1);
    Edit torn = weld;
    torn.kind = EditKind::Remove;
    EXPECT_EQ(m.scene->edits->back(), torn);
    EXPECT_FALSE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.event, "earlier notice");
    EXPECT_EQ(m.scene->bodies->size(), 0u);

    auto retry = lift(6);
    ASSERT_FALSE(retry.ok());
    EXPECT_EQ(retry.error().display(), kNoWeld);
}

TEST_F(LiftOutTest, AThinRemainingLinkIsTornAndReported) {
    block(Link::ShortBridge);
    add({pad()});
    const LiftPiece piece = expected_piece(5);
    ASSERT_GT(piece.attached_area, 0.0);
    ASSERT_GT(0.5 * 2.5e-11 * 0.5, piece.attached_area);  // the pad weld is the stronger
    ASSERT_TRUE(lift(5).ok());
    EXPECT_TRUE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.event, fill(kTornAttachment, {fixed(piece.attached_area * 1e12, 1)}));
}

struct HintCase {
    const char* name;
    LiftOutTest::Link link;
    bool thin;  // a thin platinum joint instead of the pad
    std::string hint;
};

TEST_F(LiftOutTest, AWeakWeldMessageHintsAtWhatWentWrong) {
    const std::vector<HintCase> cases{
        {"welded to the surrounding bulk", Link::OneSide, false, kBulkHint},
        {"bare tip with a tiny contact", Link::Bridge, true, kBareTipHint},
    };
    for (const HintCase& hc : cases) {
        Microscope fresh = m;
        block(hc.link);
        add({hc.thin ? thin_weld(Material::PlatinumGis) : pad()});
        const LiftPiece piece = expected_piece(5);
        // The weld the lift must use: the pad's 25 µm², or the one joint there is.
        double area = 2.5e-11;
        if (hc.thin) {
            const auto welds = liftout::needle_welds(*m.scene, *m.snapshot(at(5)).scene->needle);
            ASSERT_EQ(welds.size(), 1u) << hc.name;
            area = welds[0].area;
            ASSERT_LT(area, 2e-12) << hc.name;
        } else {
            ASSERT_GT(piece.attached_area, 5e-10) << hc.name;
        }
        auto r = lift(5);
        ASSERT_FALSE(r.ok()) << hc.name;
        EXPECT_EQ(r.error().display(),
                  fill(kWeakWeld, {fixed(piece.attached_area * 1e12, 0), fixed(area * 1e12, 1), hc.hint}))
            << hc.name;
        m = fresh;
    }
}

TEST_F(LiftOutTest, AWeldDownMilledAwayNoLongerHolds) {
    block();
    add({pad()});
    ASSERT_TRUE(lift(5).ok());
    Edit milled = weld_down();
    milled.kind = EditKind::Remove;
    add({weld_down(), milled});
    auto r = place(5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), kNotWeldedDown);
    EXPECT_TRUE(m.manipulator.carried.has_value());
    add({weld_down()});
    EXPECT_TRUE(place(6).ok());
}

// ---- under the moving needle -----------------------------------------------------------------

TEST_F(LiftOutTest, AStrongWeldHoldsAndTheNeedleStopsBeforeTheContact) {
    block();
    add({pad()});
    ASSERT_TRUE(lift(5).ok());
    const Vec3 start = m.manipulator.target;
    // Sideways into the trench wall: the block's lower corners meet the slab.
    ASSERT_TRUE(move(5, 5e-6, 0, 0).ok());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.manipulator.carried->force, 1.5e-6);
    EXPECT_GT(m.manipulator.carried->moment, 0.0);
    EXPECT_EQ(m.manipulator.carried->swung, 0.0);
    EXPECT_TRUE(m.manipulator.touch);
    EXPECT_LT(m.manipulator.target.x - start.x, 2e-6);  // the trench is 2 µm wide
    EXPECT_FALSE(m.manipulator.event.has_value());
}

TEST_F(LiftOutTest, AThinWeldBreaksUnderLoadAndThePieceIsPushedLoose) {
    block();
    add({thin_weld(Material::Ice)});
    ASSERT_TRUE(lift(5).ok());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    const CarriedPiece c = *m.manipulator.carried;
    EXPECT_EQ(c.strength, 2.4e6);
    ASSERT_LT(c.area * c.strength, 1.5e-6);
    const Vec3 start = m.manipulator.target;

    // A move far out of reach is refused, but only after the block's corners, on the first
    // step of the way, ran into the slab: the weld has broken and the piece stays fallen.
    auto r = move(5, 2.1e-3, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "needle travel");
    EXPECT_EQ(m.manipulator.target, start);
    EXPECT_FALSE(m.manipulator.carried.has_value());
    EXPECT_EQ(m.loose, std::vector<std::size_t>{c.body});
    ASSERT_TRUE(m.manipulator.event.has_value());
    const std::string& ev = *m.manipulator.event;
    // The force in full, the moment checked by value below.
    const std::string filled = fill(kBreak, {"1.5e-6", "{}"});
    const std::string head = filled.substr(0, filled.find("{}"));
    const std::string tail = filled.substr(filled.find("{}") + 2);
    ASSERT_EQ(ev.substr(0, head.size()), head) << ev;
    ASSERT_GT(ev.size(), head.size() + tail.size());
    EXPECT_EQ(ev.substr(ev.size() - tail.size()), tail) << ev;
    // The moment: the contact force on a lever of a few micrometres, one decimal.
    const std::string moment = ev.substr(head.size(), ev.size() - head.size() - tail.size());
    EXPECT_EQ(moment.size(), 7u) << moment;  // like 8.6e-12
    const double t = std::stod(moment);
    EXPECT_GT(t, 1.5e-6 * 3e-6);
    EXPECT_LT(t, 1.5e-6 * 1.5e-5);
    const Body& fallen = (*m.scene->bodies)[c.body];

    // The needle no longer stops at the loose piece: it pushes it.
    const Body before = fallen;
    ASSERT_TRUE(move(10, 3e-6, 0, 0).ok());
    EXPECT_FALSE(m.manipulator.touch);
    ASSERT_TRUE(m.manipulator.event.has_value());
    EXPECT_TRUE(*m.manipulator.event == kSlid || *m.manipulator.event == kTipped) << *m.manipulator.event;
    EXPECT_NE((*m.scene->bodies)[c.body], before);
}

TEST_F(LiftOutTest, AWeldTooStiffToBendButStrongEnoughSwingsThePiece) {
    block();
    add({thin_weld(Material::PlatinumGis)});
    ASSERT_TRUE(lift(5).ok());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    const CarriedPiece c = *m.manipulator.carried;
    ASSERT_GE(c.area * c.strength, 1.5e-6);
    const Vec3 goal = m.manipulator.target + Vec3{0, 0, -3e-6};

    // Down onto the undercut floor: the piece turns about the weld and the needle goes on.
    ASSERT_TRUE(move(5, 0, 0, -3e-6).ok());
    ASSERT_TRUE(m.manipulator.carried.has_value());
    const CarriedPiece& s = *m.manipulator.carried;
    EXPECT_GT(s.swung, 0.0);
    EXPECT_LT(s.swung, 0.5);
    EXPECT_EQ(s.force, 1.5e-6);
    EXPECT_EQ(m.manipulator.target, goal);
    EXPECT_FALSE(m.manipulator.touch);
    // The piece's axes turned by the swing, the weld stayed put.
    EXPECT_NEAR(std::acos(std::clamp(s.frame[2].dot(c.frame[2]), -1.0, 1.0)), s.swung, 1e-9);
    EXPECT_EQ(s.weld_point, c.weld_point);
    ASSERT_TRUE(m.manipulator.event.has_value());
    const std::string head = kSwing.substr(0, kSwing.find("{}"));
    EXPECT_EQ(m.manipulator.event->substr(0, head.size()), head);
    EXPECT_NE(m.manipulator.event->find(fixed(s.swung * 57.29577951308232, 1) + "°"), std::string::npos)
        << *m.manipulator.event;
}

}  // namespace
}  // namespace quorin
