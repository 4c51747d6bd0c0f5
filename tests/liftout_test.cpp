#include "core/liftout.hpp"
#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin {
namespace {

// A silicon slab whose top is the plane z = 0 around X0: 800 µm wide, 200 µm deep. Its own
// lattice stays microns away from the needle tips below, so the slab itself never welds.
Edit slab(Material m = Material::Silicon) { return Edit::add_box(m, um(3, 7, -100), half_um(400, 400, 100)); }

Scene scene_of(std::vector<Edit> edits) {
    Scene s;
    s.edits = std::move(edits);
    return s;
}

// A removal spanning [x0, x1] × [y0, y1] × [z0, z1] µm.
Edit cut_um(double x0, double x1, double y0, double y1, double z0, double z1) {
    return Edit::remove_box(um((x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2),
                            half_um((x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2));
}

Needle needle_at(Vec3 tip, Vec3 axis) {
    Needle n;
    n.tip = tip;
    n.axis = axis.normalized();
    return n;
}

// ---- constants and lattice -----------------------------------------------------------------

TEST(LiftoutConstants, FollowTheMaterialOrder) {
    EXPECT_EQ(liftout::bond_factor(Material::Silicon), 1.0);
    EXPECT_EQ(liftout::bond_factor(Material::Void), 0.0);
    EXPECT_EQ(liftout::bond_factor(Material::Carbon), 0.3);
    EXPECT_EQ(liftout::bond_factor(Material::Lipid), 0.12);
    EXPECT_EQ(liftout::bond_factor(Material::PlatinumGis), 0.6);
    EXPECT_EQ(liftout::bond_factor(Material::PtPrecursor), 0.1);
    EXPECT_EQ(liftout::weld_strength(Material::Ice), 2.4e6);
    EXPECT_EQ(liftout::weld_strength(Material::PlatinumSputter), 0.0);
    EXPECT_EQ(liftout::weld_strength(Material::Tungsten), 2e7);
    EXPECT_EQ(liftout::density(Material::Gold), 19300.0);
    EXPECT_EQ(liftout::density(Material::PlatinumSputter), 21450.0);
    EXPECT_EQ(liftout::density(Material::PtPrecursor), 2500.0);
}

TEST(Lattice, RunsSThenTThenROverTheBox) {
    const Vec3 u{0, 1, 0}, v{-1, 0, 0}, n{0, 0, 1};
    const Edit e = Edit::shape(EditKind::Add, Material::PlatinumGis, {1, 2, 3}, {u, v, n}, {4, 2, 1}, true);
    const auto pts = liftout::lattice(e);
    ASSERT_EQ(pts.size(), 75u);
    const auto at = [&](double s, double t, double r) { return e.centre + u * (s * 4) + v * (t * 2) + n * r; };
    expect_near(pts[0], at(-1, -1, -1), 0, "first");
    expect_near(pts[1], at(-1, -1, 0), 0, "r second");
    expect_near(pts[3], at(-1, -0.5, -1), 0, "t next");
    expect_near(pts[15], at(-0.5, -1, -1), 0, "s outermost");
    expect_near(pts[37], at(0, 0, 0), 0, "centre");
    expect_near(pts[74], at(1, 1, 1), 0, "last");
}

// ---- needle welds ----------------------------------------------------------------------------

const Vec3 kTip = um(0, 0, 0.5);
const Vec3 kAxis{0.679558430483668, 0.4497077848788979, 0.5796233671772462};

// A small deposit round the tip whose bottom hangs 0.2 µm above the slab.
Edit collar(Material m) { return Edit::add_box(m, kTip, half_um(0.3, 0.3, 0.3)); }

TEST(NeedleWelds, ACollarRoundTheTipGetsItsFootprintAndItsMaterialsFactor) {
    struct Case {
        Material m;
        double factor;
    };
    const std::vector<Case> cases{{Material::PlatinumGis, 0.5},    {Material::PlatinumSputter, 0.5},
                                  {Material::Silicon, 0.35},       {Material::Carbon, 0.105},
                                  {Material::Ice, 0.042},          {Material::Nucleus, 0.042},
                                  {Material::PtPrecursor, 0.035}, {Material::Void, 0.0}};
    const Needle needle = needle_at(kTip, kAxis);
    for (const Case& c : cases) {
        const auto welds = liftout::needle_welds(scene_of({slab(), collar(c.m)}), needle);
        ASSERT_EQ(welds.size(), 1u) << static_cast<int>(c.m);
        EXPECT_NEAR(welds[0].area, 4 * 0.3e-6 * 0.3e-6, 1e-24);
        EXPECT_NEAR(welds[0].factor, c.factor, 1e-15);
        EXPECT_EQ(welds[0].edit.material, c.m);
    }
}

TEST(NeedleWelds, AreaCountsTheLatticePointsNearTheNeedle) {
    // A 4 × 4 × 1 µm pad on the slab; the tip sits on its top corner pointing away, so only
    // that corner and the point 0.5 µm under it lie within 0.3 µm of the needle.
    const Edit pad = Edit::add_box(Material::PlatinumGis, um(10, 0, 0.5), half_um(2, 2, 0.5));
    const Needle needle = needle_at(um(8, -2, 1), {-0.5, -0.5, std::sqrt(0.5)});
    const auto welds = liftout::needle_welds(scene_of({slab(), pad}), needle);
    ASSERT_EQ(welds.size(), 1u);
    EXPECT_NEAR(welds[0].area, 2.0 / 25 * 16e-12, 1e-24);
}

TEST(NeedleWelds, NeedBothSidesAndAnAddedShape) {
    const Needle needle = needle_at(kTip, kAxis);
    // Hanging round the tip 5 µm above the sample: touches the needle only.
    const Needle high = needle_at(um(0, 0, 5), kAxis);
    EXPECT_TRUE(liftout::needle_welds(scene_of({slab(), Edit::add_box(Material::PlatinumGis, um(0, 0, 5),
                                                                       half_um(0.3, 0.3, 0.3))}),
                                      high)
                    .empty());
    // On the sample 20 µm from the tip: touches the sample only.
    EXPECT_TRUE(liftout::needle_welds(
                    scene_of({slab(), Edit::add_box(Material::PlatinumGis, um(20, 0, 0.5), half_um(1, 1, 0.5))}), needle)
                    .empty());
    // Coats and removals never weld, even round the tip.
    Edit cut = collar(Material::PlatinumGis);
    cut.kind = EditKind::Remove;
    EXPECT_TRUE(liftout::needle_welds(scene_of({slab(), Edit::coat(Material::PlatinumSputter, 1e-6), cut}), needle)
                    .empty());
    // The scene's own needle is not the one that counts.
    Scene with_own = scene_of({slab(), collar(Material::PlatinumGis)});
    with_own.needle = needle_at(um(50, 0, 0.5), kAxis);
    EXPECT_EQ(liftout::needle_welds(with_own, needle).size(), 1u);
    EXPECT_TRUE(liftout::needle_welds(with_own, *with_own.needle).empty());
}

TEST(NeedleWelds, ListInEditOrder) {
    const Needle needle = needle_at(kTip, kAxis);
    const auto welds = liftout::needle_welds(
        scene_of({slab(), collar(Material::Carbon), Edit::coat(Material::Ice, 1e-8), collar(Material::PlatinumGis)}),
        needle);
    ASSERT_EQ(welds.size(), 2u);
    EXPECT_EQ(welds[0].edit.material, Material::Carbon);
    EXPECT_EQ(welds[1].edit.material, Material::PlatinumGis);
}

TEST(NeedleWelds, ATornWeldNoLongerHolds) {
    // A failed lift removes the weld by a cut of the same geometry: a retry must not find it.
    const Needle needle = needle_at(kTip, kAxis);
    Edit torn = collar(Material::PlatinumGis);
    torn.kind = EditKind::Remove;
    EXPECT_TRUE(liftout::needle_welds(scene_of({slab(), collar(Material::PlatinumGis), torn}), needle).empty());
    // A larger removal covering it cancels it too; one that only clips it does not.
    EXPECT_TRUE(liftout::needle_welds(
                    scene_of({slab(), collar(Material::PlatinumGis), Edit::remove_box(kTip, half_um(1, 1, 1))}), needle)
                    .empty());
    EXPECT_EQ(liftout::needle_welds(scene_of({slab(), collar(Material::PlatinumGis),
                                              Edit::remove_box(kTip + Vec3{0.4e-6, 0, 0}, half_um(0.3, 0.3, 0.3))}),
                                    needle)
                  .size(),
              1u);
    // A fresh deposit after the tear welds again.
    EXPECT_EQ(liftout::needle_welds(scene_of({slab(), collar(Material::PlatinumGis), torn, collar(Material::PlatinumGis)}),
                                    needle)
                  .size(),
              1u);
}

// ---- pad_round -------------------------------------------------------------------------------

TEST(PadRound, PlatinumDepositsWithinTwoMicrometresInOrder) {
    const Edit near_gis = Edit::add_box(Material::PlatinumGis, um(0, 0, 0), half_um(1, 1, 1));
    const Edit near_sputter = Edit::add_box(Material::PlatinumSputter, um(2.5, 0, 0), half_um(1, 1, 1));  // 1.5 µm
    const Edit far_gis = Edit::add_box(Material::PlatinumGis, um(3.5, 0, 0), half_um(1, 1, 1));          // 2.5 µm
    const Edit silicon = Edit::add_box(Material::Silicon, um(0, 0, 0), half_um(1, 1, 1));
    Edit cut = near_gis;
    cut.kind = EditKind::Remove;
    cut.centre = um(0, 5, 0);
    const std::vector<Edit> edits{near_sputter, silicon, far_gis, Edit::coat(Material::PlatinumGis, 1e-6), cut,
                                  near_gis};
    const auto pads = state::pad_round(edits, um(0, 0, 0));
    ASSERT_EQ(pads.size(), 2u);
    EXPECT_EQ(pads[0].material, Material::PlatinumSputter);
    EXPECT_EQ(pads[1].material, Material::PlatinumGis);
    EXPECT_EQ(pads[1].centre, near_gis.centre);
}

TEST(PadRound, LeavesOutAPadTornByALaterCut) {
    const Edit pad = Edit::add_box(Material::PlatinumGis, um(0, 0, 0), half_um(1, 1, 1));
    Edit torn = pad;
    torn.kind = EditKind::Remove;
    EXPECT_EQ(state::pad_round(std::vector<Edit>{pad}, um(0, 0, 0)).size(), 1u);
    EXPECT_TRUE(state::pad_round(std::vector<Edit>{pad, torn}, um(0, 0, 0)).empty());
    // A cut before the pad does not cancel it.
    EXPECT_EQ(state::pad_round(std::vector<Edit>{torn, pad}, um(0, 0, 0)).size(), 1u);
}

// ---- welded ----------------------------------------------------------------------------------

TEST(Welded, APlatinumCoatWrapsABuriedTip) {
    const Scene coated = scene_of({slab(), Edit::coat(Material::PlatinumSputter, 1e-6)});
    EXPECT_TRUE(liftout::welded(coated, um(0, 0, 0.5)));
    EXPECT_TRUE(state::pad_round(*coated.edits, um(0, 0, 0.5)).empty());
    // Silicon all round is no platinum.
    EXPECT_FALSE(liftout::welded(scene_of({slab()}), um(0, 0, -0.5)));
    // A tip standing 1 µm above the coat sees nothing within its rays.
    EXPECT_FALSE(liftout::welded(coated, um(0, 0, 2)));
    // Far above the sample nothing is wrapped.
    EXPECT_FALSE(liftout::welded(coated, um(0, 0, 40)));
}

TEST(Welded, TwelveOfTheTwentyFourRaysAreEnough) {
    const Vec3 t = um(0, 0, 50);
    const auto box = [&](double x0, double x1, double y0, double y1, double z0, double z1) {
        return Edit::add_box(Material::PlatinumGis, t + Vec3{(x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2} * 1e-6,
                             half_um((x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2));
    };
    // Up to 0.1 µm above the tip: the eight rays at 67.5° from the vertical hit at their first
    // sample (0.077 µm up), the others (0.14 and 0.18 µm up) miss.
    const Edit low = box(-2, 2, -2, 2, -1, 0.1);
    // Up to 0.16 µm in the quarter x, y ≥ −0.05 µm: three of the 45° rays (φ = 0°, 45°, 90°).
    const Edit quarter = box(-0.05, 2, -0.05, 2, -1, 0.16);
    // Round the first sample of the 22.5° ray at φ = 180°: (−0.0765, 0, 0.1848) µm.
    const Edit spot = box(-0.0965, -0.0565, -0.02, 0.02, 0.1648, 0.2048);
    EXPECT_FALSE(liftout::welded(scene_of({low}), t));                  // 8
    EXPECT_FALSE(liftout::welded(scene_of({low, quarter}), t));         // 11
    EXPECT_TRUE(liftout::welded(scene_of({low, quarter, spot}), t));    // 12
    Edit silicon_spot = spot;
    silicon_spot.material = Material::Silicon;
    EXPECT_FALSE(liftout::welded(scene_of({low, quarter, silicon_spot}), t));  // not platinum
}

// ---- piece -----------------------------------------------------------------------------------

const Vec3 kImageU{1e-4, 0, 0};
const Vec3 kImageV{0, 1e-4 * std::cos(0.9), 1e-4 * std::sin(0.9)};
const Vec3 kProbe = um(0, 0, 1);

// The block x ±5.1, y ±3.1 µm, from the slab top down to 8.1 µm, cut free by 2 µm trenches on
// its four sides and a 2 µm undercut below; `bridge` leaves a 1 µm wide strip (y from 1 to
// 2 µm, the full block height) across the −x trench.
std::vector<Edit> block_edits(bool bridge) {
    std::vector<Edit> e{slab()};
    if (bridge) {
        e.push_back(cut_um(-7.1, -5.1, -5.1, 1.0, -10.1, 0.5));
        e.push_back(cut_um(-7.1, -5.1, 2.0, 5.1, -10.1, 0.5));
    } else {
        e.push_back(cut_um(-7.1, -5.1, -5.1, 5.1, -10.1, 0.5));
    }
    e.push_back(cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5));
    e.push_back(cut_um(-7.1, 7.1, -5.1, -3.1, -10.1, 0.5));
    e.push_back(cut_um(-7.1, 7.1, 3.1, 5.1, -10.1, 0.5));
    e.push_back(cut_um(-7.1, 7.1, -5.1, 5.1, -10.1, -8.1));
    return e;
}

TEST(Piece, NoThickMaterialUnderTheProbeIsRefused) {
    // Hovering 6 µm above the slab.
    const auto high = liftout::piece(scene_of({slab()}), um(0, 0, 6), kImageU, kImageV);
    ASSERT_FALSE(high.ok());
    EXPECT_EQ(high.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(high.error().display(), liftout::kNoSampleText);
    // Over a 0.5 µm film with nothing under it.
    const Edit film = Edit::add_box(Material::Carbon, um(0, 0, -0.25), half_um(50, 50, 0.25));
    const auto thin = liftout::piece(scene_of({film}), kProbe, kImageU, kImageV);
    ASSERT_FALSE(thin.ok());
    EXPECT_EQ(thin.error().display(), liftout::kNoSampleText);
}

TEST(Piece, AnUncutSlabIsRefused) {
    const auto r = liftout::piece(scene_of({slab()}), kProbe, kImageU, kImageV);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(r.error().display(), liftout::kNotCutText);
}

TEST(Piece, ABlockCutFreeOnAllSidesIsFree) {
    const auto r = liftout::piece(scene_of(block_edits(false)), kProbe, kImageU, kImageV);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const LiftPiece& p = *r;
    // Anchor 2.2 µm under the top; the first clear runs start 0.2 µm past each face.
    EXPECT_EQ(p.shape.kind, EditKind::Remove);
    EXPECT_FALSE(p.shape.cylinder);
    EXPECT_NEAR(p.shape.half[0], 5.2e-6, 1e-12);
    EXPECT_NEAR(p.shape.half[1], 3.2e-6, 1e-12);
    EXPECT_NEAR(p.shape.half[2], 11e-6, 1e-12);  // (6 + 16) / 2 µm
    expect_near(p.shape.centre, um(0, 0, 2.8), 1e-12, "centre");
    expect_near(p.shape.axes[0], {1, 0, 0}, 1e-12, "a1");
    expect_near(p.shape.axes[1], {0, 1, 0}, 1e-12, "a2");
    expect_near(p.shape.axes[2], {0, 0, -1}, 0, "down");
    EXPECT_EQ(p.material, Material::Silicon);
    EXPECT_EQ(p.attached_area, 0.0);
}

TEST(Piece, ABlockCutOnOneSideIsStillHeldByMuch) {
    const auto r = liftout::piece(scene_of({slab(), cut_um(5.1, 7.1, -5.1, 5.1, -10.1, 0.5)}), kProbe, kImageU,
                                  kImageV);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // +a1 has its gap at 5.2 µm; the other sides and the bottom take 10 µm.
    EXPECT_NEAR(r->shape.half[0], 7.6e-6, 1e-12);
    EXPECT_NEAR(r->shape.half[1], 10e-6, 1e-12);
    EXPECT_NEAR(r->shape.half[2], 13e-6, 1e-12);
    expect_near(r->shape.centre, um(-2.4, 0, 0.8), 1e-12);
    EXPECT_GT(r->attached_area, 2e-10);  // hundreds of µm² of surrounding slab
}

TEST(Piece, ABridgeReportsItsNarrowestSection) {
    const auto r = liftout::piece(scene_of(block_edits(true)), kProbe, kImageU, kImageV);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Same box as the free block, so the same grid: 34.4 × 30.4 × 22 µm in about 300000 cells.
    const double h = std::cbrt(34.4e-6 * 30.4e-6 * 22e-6 / 300000);
    const double cells = r->attached_area / (h * h);
    EXPECT_NEAR(cells, std::round(cells), 1e-6);
    EXPECT_GT(r->attached_area, 0.6 * 8.1e-12);  // the strip is 1 × 8.1 µm
    EXPECT_LT(r->attached_area, 1.4 * 8.1e-12);
}

TEST(Piece, AVerticalFirstImageAxisFallsBackToTheSpecimenAxes) {
    const Scene s = scene_of(block_edits(true));
    const auto plain = liftout::piece(s, kProbe, kImageU, kImageV);
    const auto vertical = liftout::piece(s, kProbe, {0, 0, 1e-4}, {0, 1e-4, 0});
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(vertical.ok());
    expect_near(vertical->shape.axes[0], {1, 0, 0}, 0);
    expect_near(vertical->shape.axes[1], {0, 1, 0}, 0);
    expect_near(vertical->shape.centre, plain->shape.centre, 1e-12);
    EXPECT_EQ(vertical->attached_area, plain->attached_area);

    // A second axis with no horizontal part across the first: down × a1.
    const auto flat_v = liftout::piece(s, kProbe, kImageU, {2e-4, 0, 1e-4});
    ASSERT_TRUE(flat_v.ok());
    expect_near(flat_v->shape.axes[1], {0, -1, 0}, 0);
    EXPECT_NEAR(flat_v->shape.half[1], 3.2e-6, 1e-12);
    EXPECT_TRUE(std::isfinite(flat_v->attached_area));
}

// ---- redeposition welds ------------------------------------------------------------------------

// A tungsten bar (the junction) 1 µm over the slab from x = 2.5 µm on; the exposure mills a
// 4 × 4 µm window at X0 beside it with a vertical beam.
const Edit kBar = Edit::add_box(Material::Tungsten, um(7.25, 0, 2.5), half_um(4.75, 6, 1.5));
Exposure exposure(double charge) {
    Exposure e;
    e.centre = X0;
    e.axis_u = {1, 0, 0};
    e.axis_v = {0, 1, 0};
    e.dir = {0, 0, -1};
    e.half_u = 2e-6;
    e.half_v = 2e-6;
    e.charge = charge;
    e.species = IonSpecies::Xe;
    return e;
}

std::optional<Edit> redeposit(std::vector<Edit> receiving_edits, const Edit& bar, double charge) {
    std::vector<Edit> all = receiving_edits;
    all.push_back(bar);
    const Scene milled = scene_of(all);
    const Scene receiving = scene_of(std::move(receiving_edits));
    const auto junction = [&bar](Vec3 p) { return bar.distance(p); };
    return liftout::redeposition_weld(milled, receiving, junction, exposure(charge));
}

TEST(RedepositionWeld, FillsTheGapUnderTheJunctionBesideTheWindow) {
    const auto weld = redeposit({slab()}, kBar, 1e-9);
    ASSERT_TRUE(weld.has_value());
    EXPECT_EQ(weld->kind, EditKind::Add);
    EXPECT_EQ(weld->material, Material::Silicon);
    EXPECT_FALSE(weld->cylinder);
    // Gap samples: the margin columns under the bar, e from 2.708 to 4.792 µm, all 24 rows.
    const double cell = 5e-6 / 24;
    EXPECT_NEAR(weld->half[0], (4.791666666666667e-6 - 2.7083333333333335e-6) / 2 + cell, 1e-15);
    EXPECT_NEAR(weld->half[1], 4.791666666666667e-6 + cell, 1e-15);
    // 100 window cells each spend their charge in silicon; 144 gaps of 1 µm.
    const double z = 10e-6 * 10e-6 / 576;
    const double sputtered = 100 * (1e-9 * z / 16e-12) * materials::milling_rate(Material::Silicon, IonSpecies::Xe);
    const double fill = 0.4 * sputtered / (144 * 1e-6 * z);
    EXPECT_NEAR(weld->half[2], (0.2e-6 + 1e-6 * fill) / 2, 2e-9);
    expect_near(weld->centre, um(3.75, 0, 0) + Vec3{0, 0, -(0.2e-6 - 1e-6 * fill) / 2}, 2e-9);
    expect_near(weld->axes[2], {0, 0, -1}, 0);
}

TEST(RedepositionWeld, EnoughSputterFillsTheGapAndReachesIntoTheJunction) {
    const auto weld = redeposit({slab()}, kBar, 1e-3);
    ASSERT_TRUE(weld.has_value());
    // From 0.2 µm into the bar (its underside at 1 µm) to 0.2 µm into the slab.
    EXPECT_NEAR(weld->half[2], 0.7e-6, 2e-9);
    EXPECT_NEAR(weld->centre.z, 0.5e-6, 2e-9);
}

TEST(RedepositionWeld, NothingWithoutChargeOrWithAWideGap) {
    EXPECT_FALSE(redeposit({slab()}, kBar, 0).has_value());
    const Edit high_bar = Edit::add_box(Material::Tungsten, um(7.25, 0, 4.5), half_um(4.75, 6, 1.5));  // 3 µm gap
    EXPECT_FALSE(redeposit({slab()}, high_bar, 1e-3).has_value());
    // The junction below the receiving surface is not upstream of it.
    const Edit sunk_bar = Edit::add_box(Material::Tungsten, um(7.25, 0, -30), half_um(4.75, 6, 1.5));
    EXPECT_FALSE(redeposit({slab()}, sunk_bar, 1e-3).has_value());
}

TEST(RedepositionWeld, MaterialBondsBestByVolume) {
    const auto halves = [](Material lo, Material hi) {
        return std::vector<Edit>{Edit::add_box(lo, um(0, -200, -100), half_um(400, 200, 100)),
                                 Edit::add_box(hi, um(0, 200, -100), half_um(400, 200, 100))};
    };
    struct Case {
        std::string name;
        std::vector<Edit> receiving;
        Material expected;
    };
    const std::vector<Case> cases{
        {"tissue welds with ice", {slab(Material::Cytoplasm)}, Material::Ice},
        {"lipid welds with ice", {slab(Material::Lipid)}, Material::Ice},
        {"silicon beats carbon", halves(Material::Silicon, Material::Carbon), Material::Silicon},
        {"silicon beats carbon either side", halves(Material::Carbon, Material::Silicon), Material::Silicon},
        {"a tie goes to the later material", halves(Material::Oxide, Material::Silicon), Material::Oxide},
    };
    for (const Case& c : cases) {
        const auto weld = redeposit(c.receiving, kBar, 1e-3);
        ASSERT_TRUE(weld.has_value()) << c.name;
        EXPECT_EQ(weld->material, c.expected) << c.name;
    }
}

// ---- welded_down -----------------------------------------------------------------------------

// A 10 × 6 × 10 µm piece cut from the slab at X0 and set down 100 µm along x on the slab top.
struct Placed {
    Scene scene;
    Edit region = Edit::remove_box(um(0, 0, -5), half_um(5, 3, 5));
    Placed() {
        Body b;
        b.region = region;
        b.prefix = 1;
        b.translation = Vec3{100e-6, 0, 10e-6};
        scene.bodies = std::vector<Body>{b};
        scene.edits = std::vector<Edit>{slab(), region, Edit::body_ref(0, region)};
    }
    Placed& then(const Edit& e) {
        scene.edits.mut().push_back(e);
        return *this;
    }
};

// Against the piece's +x face (x = 105 µm), resting on the slab.
const Edit kFoot = Edit::add_box(Material::PlatinumGis, um(106, 0, 0.5), half_um(1, 2, 0.5));

TEST(WeldedDown, ADepositOnThePieceAndTheGroundWelds) {
    EXPECT_TRUE(liftout::welded_down(Placed().then(kFoot).scene, 0));
}

TEST(WeldedDown, NeedsBothSidesAfterTheLift) {
    const Edit hanging = Edit::add_box(Material::PlatinumGis, um(106, 0, 5), half_um(1, 2, 0.5));
    const Edit ground_only = Edit::add_box(Material::PlatinumGis, um(120, 0, 0.5), half_um(1, 2, 0.5));
    EXPECT_FALSE(liftout::welded_down(Placed().then(hanging).scene, 0));
    EXPECT_FALSE(liftout::welded_down(Placed().then(ground_only).scene, 0));
    // A cut of the same shape is no deposit.
    Edit cut = kFoot;
    cut.kind = EditKind::Remove;
    EXPECT_FALSE(liftout::welded_down(Placed().then(cut).scene, 0));

    // Made before the lift: it stands before the reference.
    Placed before;
    auto& edits = before.scene.edits.mut();
    edits.insert(edits.begin() + 1, kFoot);
    before.then(Edit::remove_box(um(300, 0, 0), half_um(1, 1, 1)));
    EXPECT_FALSE(liftout::welded_down(before.scene, 0));
}

TEST(WeldedDown, FalseWithoutAUsableReference) {
    Placed no_ref;
    no_ref.scene.edits = std::vector<Edit>{slab(), no_ref.region, kFoot};
    EXPECT_FALSE(liftout::welded_down(no_ref.scene, 0));
    Placed last;  // the reference is the last edit
    EXPECT_FALSE(liftout::welded_down(last.scene, 0));
    EXPECT_FALSE(liftout::welded_down(Placed().then(kFoot).scene, 1));  // no such body
}

TEST(WeldedDown, ATornDepositNoLongerWelds) {
    Edit torn = kFoot;
    torn.kind = EditKind::Remove;
    EXPECT_FALSE(liftout::welded_down(Placed().then(kFoot).then(torn).scene, 0));
    EXPECT_TRUE(liftout::welded_down(Placed().then(kFoot).then(torn).then(kFoot).scene, 0));
}

}  // namespace
}  // namespace quorin
