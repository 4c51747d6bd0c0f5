/*
 * Drives a simulated two-beam microscope through timed operations and checks the snapshots, the
 * stored scene and the refusals that result. Time is an argument throughout: an operation, a
 * settle and a snapshot each take an instant, so hours of warming or pumping run without waiting.
 * Settling brings the stored state up to an instant, while a snapshot is a value that may show
 * more than is stored, such as frost, open-valve gas, a running job or the needle. Operations
 * return a status, and many tests confirm that a refused one left the instrument as it was. The
 * stored scene is a shared version copied on change, so the order of edits and snapshots matters
 * in several tests.
 */
#include "core/state.hpp"

#include "core/imaging.hpp"
#include "core/numeric.hpp"
#include "tests/microscope_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace quorin {
namespace {

// Collects the keys in iteration order. The lists it is compared with are not alphabetical, so
// those tests hold only while json::Json iterates in the order of insertion.
std::vector<std::string> keys_of(const json::Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

class MicroscopeTest : public MicroscopeFixture {
protected:
    // Asks the systems for the pressure at s seconds without settling the instrument first, so a
    // test can read points along a ramp without moving the state on.
    double pressure(double s) const { return m.systems.chamber_pressure(at(s)); }
};

// ---- construction and snapshot ---------------------------------------------------------------

TEST_F(MicroscopeTest, NewInstrumentIsIdle) {
    EXPECT_TRUE(m.pending(t0).empty());
    // An empty list does not mean "no kinds": the cryo and long-job tests below get a time from
    // it. Both lists give no value here because nothing is in progress.
    for (auto kinds : {std::vector<Pending>{}, std::vector<Pending>{Pending::Stage, Pending::Cryo}})
        EXPECT_FALSE(m.time_to_finish(kinds, t0).has_value());
    EXPECT_EQ(m.stage.z_offset, 0.027679999999999996);
    // Both tilt limits are about -38°, but the two literals differ in their last digit and the
    // comparisons are exact, so replacing one by the other could make a check fail.
    EXPECT_EQ(m.stage.tilt_range[0], -0.6632251157578452);
    EXPECT_EQ(m.machine.tilt_range[0], -0.6632251157578453);
    EXPECT_EQ(m.systems.stage_temperature(t0), -184.94736842105263);
    EXPECT_EQ(m.manipulator.tip(t0), manipulator::retracted_point);
    EXPECT_FALSE(m.job.has_value());
    EXPECT_FALSE(m.touch.has_value());
}

TEST_F(MicroscopeTest, DefaultSnapshotValues) {
    const MicroscopeState s = state(0);
    EXPECT_EQ(s.systems.chamber_pressure, 2e-4);
    EXPECT_EQ(s.link, LinkState::Disabled);
    EXPECT_EQ(s.stage.z, 0.03183);
    // Specimen height is the z offset plus the eucentric distance, less the stage read-out:
    // 0.02768 + 0.004 - 0.03183 = -0.00015 m. The link and machine tests rely on the same sum
    // staying constant.
    EXPECT_NEAR(s.specimen.z, -0.00015, 1e-15);
    EXPECT_EQ(s.ion.species, IonSpecies::Xe);
    EXPECT_EQ(s.ion.detector, Detector::Ice);
    // The electron column has no species, so the field is empty here and null in JSON. Code that
    // needs an ion species has to cope with the optional.
    EXPECT_FALSE(s.electron.species.has_value());
    EXPECT_TRUE(s.electron.active);
    EXPECT_TRUE(s.ion.active);
    // The surface angle is measured from the specimen plane: 90° is a beam straight onto the
    // surface and 0 one that runs along it. The ion column leans by column_angle, so it starts
    // with that much less than 90°.
    EXPECT_DOUBLE_EQ(s.electron.surface_angle, kPi / 2);
    EXPECT_NEAR(s.ion.surface_angle, kPi / 2 - m.machine.column_angle, 1e-12);
    // The SEM looks at the sample a little below the eucentric point.
    EXPECT_GT(s.electron.sample_distance, 0.004);
    EXPECT_LT(s.electron.sample_distance, 0.0043);
    EXPECT_FALSE(s.manipulator.clearance.has_value());
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.coatings.empty());
    EXPECT_EQ(s.gis.size(), kGasCount);
    EXPECT_EQ(s.precursor_cured, 0);
    // Idle: the snapshot shares the stored scene.
    EXPECT_EQ(s.scene.get(), m.scene.get());
    // The centre layers suggest the milling file of the thickest non-void layer.
    ASSERT_FALSE(s.centre_layers.empty());
    EXPECT_EQ(s.suggested_application, application::for_material(s.centre_layers.front().first, IonSpecies::Xe));
}

// Pins the JSON layout as well as the values. Adding, renaming or moving a field of the snapshot
// or of a beam fails here, even where the data are right.
TEST_F(MicroscopeTest, SnapshotJsonKeysInOrder) {
    const json::Json j = json::to_json(state(0));
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                              "stage", "stage_target", "moving", "link", "holder", "specimen", "electron", "ion",
                              "patterning", "samples", "coatings", "gis", "manipulator", "touch", "centre_layers",
                              "suggested_application", "machine", "systems", "precursor_cured", "pending"}));
    EXPECT_EQ(keys_of(j["electron"]),
              (std::vector<std::string>{"beam", "voltage", "current", "working_distance", "horizontal_field_width",
                                        "stigmator", "beam_shift", "scan_rotation", "on", "blanked", "dwell_time",
                                        "line_integration", "resolution", "brightness", "contrast", "species",
                                        "detector", "mode", "probe_diameter", "convergence", "astigmatism",
                                        "astigmatism_angle", "image_offset", "yield_factor", "counts_per_pixel",
                                        "active", "switching", "sample_distance", "surface_angle"}));
    EXPECT_EQ(j["link"], "disabled");
    // An empty optional is written as null and its key stays, so the key lists above do not depend
    // on what the instrument is doing.
    EXPECT_TRUE(j["patterning"].is_null());
    EXPECT_TRUE(j["touch"].is_null());
    EXPECT_TRUE(j["electron"]["species"].is_null());
    EXPECT_EQ(j["ion"]["species"], "xe");
    EXPECT_EQ(j["ion"]["beam"], "ion");
    EXPECT_EQ(j["pending"], json::Json::array());
    // The order is width, then height. The scan field of the SEM takes its aspect ratio, 1024 /
    // 1536, from the same pair.
    EXPECT_EQ(j["electron"]["resolution"], json::Json::array({1536, 1024}));
}

// Compares two instruments at equal ages, not at equal instants. The whole JSON must match, so an
// absolute instant written into a snapshot would fail this test.
TEST_F(MicroscopeTest, InstrumentsMadeAtDifferentInstantsAgree) {
    const Instant t1 = at(12345.678);
    Microscope other = Microscope::create(t1);
    for (double s : {0.0, 7.5}) {
        // Both are settled at the same ages because the ion beam mills while it images. Leaving
        // one unsettled would let the stored scenes drift apart before the comparison.
        m.settle(at(s));
        other.settle(after(t1, s));
        EXPECT_EQ(json::to_json(m.snapshot(at(s))), json::to_json(other.snapshot(after(t1, s)))) << s;
    }
    // Each has its own scene.
    ASSERT_TRUE(other.sputter_coat(60, 20).ok());
    EXPECT_TRUE(state(8).coatings.empty());
}

// ---- snapshots as values ----------------------------------------------------------------------

TEST_F(MicroscopeTest, TwoSnapshotsAtOneInstantAreEqual) {
    // Takes two snapshots at one instant and checks that they are equal and whether their scene is
    // the stored version itself. The caller states the expected sharing, and gets the snapshot
    // back to compare with later states.
    const auto same_twice = [&](double s, bool shared, const char* what) {
        SCOPED_TRACE(what);
        m.settle(at(s));
        const MicroscopeState a = m.snapshot(at(s)), b = m.snapshot(at(s));
        EXPECT_TRUE(a == b);
        // An idle instrument shows its stored scene itself; anything in progress a copy.
        EXPECT_EQ(a.scene.same_version(b.scene), shared);
        EXPECT_EQ(a.scene.same_version(m.scene), shared);
        return a;
    };
    const MicroscopeState idle = same_twice(0, true, "idle");

    StageMove mv;
    mv.x = 0.001;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    // The stage pose is not part of the scene, so a moving stage alone needs no copy. At 5 mm/s
    // the 1 mm move lasts 0.2 s, which puts 0.1 s halfway and 0.2 s at the end.
    const MicroscopeState moving = same_twice(0.1, true, "stage moving");
    EXPECT_FALSE(moving == idle);
    EXPECT_FALSE(moving == m.snapshot(at(0.2)));

    // The needle is refused on an unlinked stage, so linking comes first. Inserting at 1 s takes
    // about 3 s, which leaves the needle in place by the snapshot at 5 s.
    link_in_focus(1);
    ASSERT_TRUE(apply(1, [&](Instant t) { return m.insert_needle(t); }).ok());
    const MicroscopeState needle_in = same_twice(5, false, "needle inserted");
    ASSERT_TRUE(needle_in.scene->needle.has_value());

    GasUpdate heat;
    heat.heat = true;
    heat.insert = true;
    ASSERT_TRUE(apply(5, [&](Instant t) { return m.set_gas(Gas::EnhEtch, heat, t); }).ok());
    GasUpdate open;
    open.open = true;
    // Opening is accepted one second after heating began, while the PtDep valve below is still
    // refused after five. The short wait works for this gas but should not be copied to the
    // others.
    ASSERT_TRUE(apply(6, [&](Instant t) { return m.set_gas(Gas::EnhEtch, open, t); }).ok());
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.size = {1e-5, 1e-5};
    p.depth = 1e-6;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.start_patterning({p}, 1, t); }).ok());
    const MicroscopeState busy = same_twice(12, false, "job running, valve open, needle in");
    EXPECT_FALSE(busy == needle_in);
    EXPECT_FALSE(busy.scene == needle_in.scene);
}

TEST(MicroscopeStateEquality, NotANumberNeverEqualsAndZeroesOfBothSignsDo) {
    const Instant now{};
    const MicroscopeState s = Microscope::create(now).snapshot(now);
    MicroscopeState nan = s;
    nan.ion.voltage = std::nan("");
    EXPECT_FALSE(nan == nan);
    MicroscopeState a = s, b = s;
    a.specimen.rotation = 0.0;
    b.specimen.rotation = -0.0;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.specimen == b.specimen);
    // Moves the value by the smallest step a double allows. Equality therefore has no tolerance,
    // and tests that expect rounding must use a near comparison instead.
    b.electron.sample_distance = std::nextafter(b.electron.sample_distance, 1.0);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.electron == b.electron);
}

// Follows one scene through copy-on-write: a version that somebody holds is copied before a
// change, and one held by the instrument alone may be changed in place. Snapshots can therefore
// keep a scene without paying for a copy.
TEST_F(MicroscopeTest, ASceneVersionNeverChangesUnderItsHolder) {
    // The second vector holds half-sizes, so this box is 2 µm along each edge.
    const Edit cut = Edit::remove_box({0, 0, 0}, {1e-6, 1e-6, 1e-6});
    const MicroscopeState held = state(0);
    const Scene* stored = m.scene.get();
    ASSERT_EQ(held.scene.get(), stored);

    // Edited while a snapshot holds it: the Microscope moves on to a copy.
    m.edit_scene().edits.mut().push_back(cut);
    EXPECT_NE(m.scene.get(), stored);
    EXPECT_TRUE(held.scene->edits->empty());
    EXPECT_FALSE(held.scene == m.scene);
    EXPECT_FALSE(held == state(0));

    // Nobody else holds the new version: a further edit may change it in place, and a holder
    // taken afterwards sees the result, never a version in between.
    const Scene* current = m.scene.get();
    // The temporary snapshot from the comparison above is gone, and a raw pointer does not count
    // as a holder. Keeping a SceneVersion here instead would force a copy and break the next
    // check.
    m.edit_scene().edits.mut().push_back(cut);
    EXPECT_EQ(m.scene.get(), current);
    const SceneVersion later = m.scene;
    EXPECT_EQ(later->edits->size(), 2u);
    // Now the variable later holds this version, so removing an edit must go to a new copy: later
    // keeps its two edits while the instrument has one.
    m.edit_scene().edits.mut().pop_back();
    EXPECT_EQ(later->edits->size(), 2u);
    EXPECT_FALSE(later == m.scene);

    // Equal content is equal, whichever versions hold it.
    const SceneVersion copy(*m.scene);
    // Building a version from a Scene value makes a new version with the same content.
    // same_version asks about identity, while == asks about content.
    EXPECT_FALSE(copy.same_version(m.scene));
    EXPECT_TRUE(copy == m.scene);
    // A version that came in as a shared pointer is copied before any change.
    const auto outside = std::make_shared<const Scene>();
    m.scene = outside;
    m.edit_scene().edits.mut().push_back(cut);
    EXPECT_TRUE(outside->edits->empty());
    EXPECT_EQ(m.scene->edits->size(), 1u);
}

// A kind may be written as a bare name or as an object with that name as its key and null as its
// value. Both forms can be mixed in one list, and the order is kept.
TEST(Pending, ReadsNamesAndUnitObjects) {
    auto r = json::from_text<std::vector<Pending>>(R"(["stage", {"gis_heating": null}, "cryo"])");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<Pending>{Pending::Stage, Pending::GisHeating, Pending::Cryo}));
    // These are, in turn, a name in the wrong case, a known name with a value other than null, and
    // an unknown name. One bad entry makes the whole list fail.
    for (const char* bad : {R"(["Stage"])", R"([{"stage": 0}])", R"(["busy"])"})
        EXPECT_FALSE(json::from_text<std::vector<Pending>>(bad).ok()) << bad;
    // Writing uses the bare names, though reading accepts both forms.
    EXPECT_EQ(json::to_json(std::vector<Pending>{Pending::Patterning, Pending::Vacuum}),
              json::Json::array({"patterning", "vacuum"}));
}

// Condensing clears the frost count even when the layer is too thin to store, so thin layers are
// lost and do not add up. Here set_gas is the operation that triggers it.
TEST_F(MicroscopeTest, FrostBelowTheThresholdIsDroppedAtCondensation) {
    GasUpdate heat;
    heat.heat = true;
    // 100 s at 8.333e-13 m/s: 8.3e-11 m, too thin to keep.
    ASSERT_TRUE(apply(100, [&](Instant t) { return m.set_gas(Gas::CDep, heat, t); }).ok());
    // The ion beam may have milled while time passed, leaving removal edits, so the test looks for
    // a coat instead of expecting an empty list.
    EXPECT_TRUE(std::none_of(m.scene->edits->begin(), m.scene->edits->end(),
                             [](const Edit& e) { return e.kind == EditKind::Coat; }));
    EXPECT_EQ(m.systems.frost, 0);
    // The new count runs from 100 s. By 300 s it covers 200 s, or 1.7e-10 m, which stays hidden,
    // while the next test shows 2.5e-10 m. The display threshold lies between the two.
    EXPECT_EQ(m.systems.contamination_since, at(100));
    // Counting starts afresh: 200 s later the frost is still not shown.
    EXPECT_TRUE(state(300).coatings.empty());
}

TEST_F(MicroscopeTest, FrostShowsAsIceCoatAboveThreshold) {
    // A cold stage with the shield in collects 8.333e-13 m/s: 2.5e-10 m after 300 s.
    const MicroscopeState early = state(100);
    // Frost below the threshold costs nothing: the snapshot shares the stored scene until there is
    // a coat to draw.
    EXPECT_EQ(early.scene.get(), m.scene.get());
    const MicroscopeState s = state(300);
    EXPECT_NE(s.scene.get(), m.scene.get());
    ASSERT_EQ(s.coatings.size(), 1u);
    EXPECT_EQ(s.coatings[0].first, Material::Ice);
    EXPECT_NEAR(s.coatings[0].second, 300 * 8.333333333333333e-13, 1e-20);
    // The stored scene has no coat until something condenses the frost.
    EXPECT_TRUE(std::none_of(m.scene->edits->begin(), m.scene->edits->end(),
                             [](const Edit& e) { return e.kind == EditKind::Coat; }));
    GasUpdate heat;
    heat.heat = true;
    ASSERT_TRUE(apply(300, [&](Instant t) { return m.set_gas(Gas::CDep, heat, t); }).ok());
    // Condensing appends the ice as the newest edit, so it lies on top of what was milled or
    // coated before.
    const Edit& last = m.scene->edits->back();
    EXPECT_EQ(last.kind, EditKind::Coat);
    EXPECT_EQ(last.material, Material::Ice);
    EXPECT_NEAR(last.thickness, 2.5e-10, 1e-20);
    EXPECT_EQ(m.systems.frost, 0);
}

// Checks the cured fraction against 1 - exp(-dose / 2), then shows that poor vacuum stops the
// curing. The dose adds up between settles, so the choice of settle instants is part of the test.
TEST_F(MicroscopeTest, PrecursorCuresUnderTheScanningSem) {
    // With the ion beam blanked, the SEM alone scans the precursor, and a single field should
    // receive a dose.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.ion.update(blank, t); }).ok());
    m.settle(at(100));
    const MicroscopeState s = m.snapshot(at(100));
    // SEM dose rate: current over the scanned area of 2e-4 by 2e-4 * 1024/1536 m.
    const double rate = 5e-11 / (4 * 1e-4 * (2e-4 * (1024.0 / 1536.0) / 2));
    EXPECT_NEAR(s.precursor_cured, 1 - std::exp(-100 * rate / 2), 1e-9);
    EXPECT_EQ(std::count_if(s.cure_fields.begin(), s.cure_fields.end(), [](const CureField& f) { return f.dose > 0; }),
              1);

    // Without good vacuum nothing cures: pump down from atmosphere with the SEM on.
    Microscope vented = Microscope::create(t0);
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(vented.set_cryo(out, t0).ok());
    // Venting is refused while the stage is cold. Without the heat exchanger it passes 20 °C after
    // roughly 8350 s, so 20000 s leaves plenty of margin.
    const Instant warm = after(t0, 20000);
    vented.settle(warm);
    ASSERT_TRUE(vented.vent(warm).ok());
    // Venting takes 180 s, so after 200 s the chamber is at atmosphere and the pump-down begins
    // from there.
    const Instant pump = after(warm, 200);
    vented.settle(pump);
    vented.systems.pump(pump);
    // Starts the precursor record afresh. The SEM was on in good vacuum during the long warm-up,
    // and that dose would otherwise hide the zero expected below.
    vented.precursor = PrecursorCure::make_default(pump);
    // Venting switched the electron beam off. It is turned on here by writing the setting
    // directly, so that vacuum is the one condition left to stop the curing.
    vented.electron.settings.on = true;
    for (double s : {0.0, 100.0, 190.0}) vented.settle(after(pump, s));  // still above 0.01 Pa
    EXPECT_EQ(vented.snapshot(after(pump, 190)).precursor_cured, 0);
    // The pressure passes 0.01 Pa after about 193 s, so the whole interval from 200 s to 300 s
    // lies below the limit and has to add dose.
    for (double s : {200.0, 300.0}) vented.settle(after(pump, s));
    EXPECT_GT(vented.snapshot(after(pump, 300)).precursor_cured, 0);
}

// scan_field describes geometry alone: where the beam axis meets the specimen frame, the
// directions of the image axes and the half-sizes. The dose begins at zero and is gathered
// elsewhere.
TEST_F(MicroscopeTest, ScanFieldOfTheSem) {
    const CureField f = m.scan_field(Beam::Electron, m.specimen_pose(t0));
    EXPECT_EQ(f.centre, m.specimen_pose(t0).to_specimen(Vec3{0, 0, 0}));
    EXPECT_EQ(f.right, (Vec3{1, 0, 0}));
    EXPECT_EQ(f.up, (Vec3{0, 1, 0}));
    EXPECT_EQ(f.half_width, 1e-4);
    // The width is the horizontal field width and the height follows from the resolution: 2e-4 *
    // 1024 / 1536 / 2 = 6.67e-5 m for the half-height.
    EXPECT_EQ(f.half_height, 2e-4 * (1024.0 / 1536.0) / 2);
    EXPECT_EQ(f.dose, 0);
}

TEST_F(MicroscopeTest, BeamActivityFollowsBlankingSwitchingAndSleep) {
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.ion.update(blank, t); }).ok());
    // An unblanked beam counts as active even without a job, since it scans for imaging. Blanking
    // leaves a running job as the remaining reason to be active.
    EXPECT_FALSE(state(0).ion.active);  // blanked and no job
    blank.blanked = false;
    ASSERT_TRUE(apply(1, [&](Instant t) { return m.ion.update(blank, t); }).ok());
    // Changing the species takes time, and the ion beam is inactive meanwhile. The change starts
    // at 2 s, is still running at 10 s and has ended by 22 s; the electron beam is not affected.
    ColumnUpdate species;
    species.species = IonSpecies::Ar;
    ASSERT_TRUE(apply(2, [&](Instant t) { return m.ion.update(species, t); }).ok());
    const MicroscopeState s = state(10);
    EXPECT_TRUE(s.ion.switching);
    EXPECT_FALSE(s.ion.active);
    EXPECT_TRUE(s.electron.active);
    const MicroscopeState later = state(22);
    EXPECT_FALSE(later.ion.switching);
    EXPECT_TRUE(later.ion.active);
    EXPECT_EQ(later.ion.species, IonSpecies::Ar);
}

TEST_F(MicroscopeTest, SemParallelToTheSpecimenMissesEverything) {
    // Set the stage at 90° tilt directly (a move there would stop at the pole piece).
    m.stage.start_pose.tilt = m.stage.target.tilt = kPi / 2;
    // Start pose and target are equal, so the stage counts as resting at 90° and not as moving.
    const MicroscopeState s = m.snapshot(t0);
    EXPECT_TRUE(std::isinf(s.electron.sample_distance));
    // The beam meets nothing, so the distance is infinite. JSON has no infinity, and a reader sees
    // null; code that consumes the distance must allow for it.
    EXPECT_TRUE(json::to_json(s)["electron"]["sample_distance"].is_null());
    EXPECT_NEAR(s.electron.surface_angle, 0, 1e-12);
    // Linking then cannot grade the focus.
    m.link_z(t0);
    EXPECT_EQ(m.stage.link, LinkState::Unknown);
}

// A material coated twice gets one entry, placed where it first appeared. Platinum therefore stays
// ahead of carbon although some of it was laid later.
TEST_F(MicroscopeTest, CoatingsAddUpPerMaterialInFirstCoatedOrder) {
    ASSERT_TRUE(m.sputter_coat(10, 10).ok());
    m.edit_scene().edits.mut().push_back(Edit::coat(Material::Carbon, 3e-9));
    ASSERT_TRUE(m.sputter_coat(20, 10).ok());
    const MicroscopeState s = m.snapshot(t0);
    ASSERT_EQ(s.coatings.size(), 2u);
    EXPECT_EQ(s.coatings[0].first, Material::PlatinumSputter);
    // Thickness is seconds times milliamperes times 5e-11 m, so 10 s and 20 s at 10 mA add up to
    // 1.5e-8 m.
    EXPECT_NEAR(s.coatings[0].second, 30 * 10 * 5e-11, 1e-20);
    EXPECT_EQ(s.coatings[1], (Layer{Material::Carbon, 3e-9}));
    EXPECT_EQ(json::to_json(s)["coatings"][1][0], "carbon");
}

// The displayed needle has a fixed number of cut slots, filled from the newest cut backwards, so
// older cuts drop out of the picture while the manipulator's own list keeps them.
TEST_F(MicroscopeTest, DisplayNeedleShowsTheNewest32Cuts) {
    for (int i = 0; i < 40; ++i) {
        // Each cut has its own half-height, which works as a label: cut i has 1e-7 * (i + 1), so
        // the slots can be told apart below.
        Edit cut = Edit::remove_box(Vec3{0, 0, 1e-6 * i}, {1e-7, 1e-7, 1e-7 * (i + 1)});
        m.manipulator.cuts.push_back(cut);
    }
    m.manipulator.inserted = true;
    // Setting start and target to the same point puts the needle at rest there, with no travel to
    // wait for.
    m.manipulator.start_tip = m.manipulator.target = manipulator::park_point;
    const MicroscopeState s = m.snapshot(t0);
    ASSERT_TRUE(s.scene->needle.has_value());
    const Needle& n = *s.scene->needle;
    for (std::size_t i = 0; i < Needle::kCutSlots; ++i) {
        ASSERT_TRUE(n.cuts[i].has_value()) << i;
        // Slot 0 should hold cut 39, with half-height 4e-6 m, and slot 31 cut 8, with 9e-7 m. Cuts
        // 0 to 7 are not shown.
        EXPECT_DOUBLE_EQ(n.cuts[i]->half[2], 1e-7 * static_cast<double>(40 - i)) << i;
    }
    // At rotation 0 a cut's centre is the tip plus its own offset.
    const Vec3 expected = s.specimen.to_specimen(manipulator::park_point + Vec3{0, 0, 39e-6});
    // Cuts are stored relative to the tip. The newest was made 39 µm above it, and both points go
    // through the specimen pose because the scene uses specimen coordinates.
    EXPECT_NEAR(n.cuts[0]->centre.z, expected.z, 1e-15);
    EXPECT_EQ(n.tip, s.specimen.to_specimen(manipulator::park_point));
    // The stored scene has no needle.
    EXPECT_FALSE(m.scene->needle.has_value());
}

TEST_F(MicroscopeTest, NeedleInsertsOnlyOncePumpedBelowTheLimit) {
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    ASSERT_TRUE(apply(9000, [&](Instant t) { return m.vent(t); }).ok());
    apply_void(9200, [&](Instant t) { m.systems.pump(t); });
    // Linking now leaves the pressure as the one obstacle, so the refusal below cannot come from
    // an unlinked stage.
    link_in_focus(9200);
    // Below 0.01 Pa about 193 s into the pump-down, long before it counts as pumped.
    auto early = apply(9200 + 190, [&](Instant t) { return m.insert_needle(t); });
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind(), SimError::Kind::Refused);
    // The ramp falls evenly in the logarithm from 1e5 to 2e-4 Pa, about 8.7 decades in 240 s.
    // Reaching 0.01 Pa takes 7 of them, or 240 * 7 / 8.7 = 193 s, hence the tries at 190 s and 195
    // s.
    ASSERT_TRUE(apply(9200 + 195, [&](Instant t) { return m.insert_needle(t); }).ok());
    EXPECT_EQ(m.systems.vacuum, VacuumState::Pumping);
}

// ---- time model ------------------------------------------------------------------------------

TEST_F(MicroscopeTest, StageMoveIsPendingUntilItEnds) {
    StageMove mv;
    mv.x = 0.0125;  // 2.5 s at 5 mm/s
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    EXPECT_EQ(m.pending(at(0)), std::vector<Pending>{Pending::Stage});
    const Pending stage_only[] = {Pending::Stage};
    // The comparison is exact because the length of a stage move is known in advance. Cryo and
    // vacuum times are found by search and are checked within 0.1 s instead.
    EXPECT_EQ(m.time_to_finish(stage_only, at(0)), 2.5);
    const Pending cryo_only[] = {Pending::Cryo};
    // Work of a kind that was not asked for does not count, so a moving stage gives no time here.
    EXPECT_FALSE(m.time_to_finish(cryo_only, at(0)).has_value());

    const MicroscopeState mid = state(1);
    EXPECT_TRUE(mid.moving);
    EXPECT_NEAR(mid.stage.x, 0.005, 1e-12);
    EXPECT_EQ(mid.stage_target.x, 0.0125);
    EXPECT_EQ(mid.pending, std::vector<Pending>{Pending::Stage});
    const MicroscopeState end = state(2.5);
    EXPECT_FALSE(end.moving);
    EXPECT_EQ(end.stage, end.stage_target);
    EXPECT_TRUE(end.pending.empty());
}

// ---- operations on one part of the instrument ------------------------------------------------

TEST_F(MicroscopeTest, HomeStageDrivesHomeWithoutAPathTestAndMarksHomed) {
    StageMove away;
    away.x = 0.005;
    away.tilt = 0.9075712110370514;  // 52°
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(away, t); }).ok());
    // Planted by hand: homing tests no path, so it must neither clear this value nor replace it.
    m.touch = Hardware::FibLens;  // left as it was: homing records no contact
    const double z = m.stage.target.z;
    ASSERT_FALSE(state(10).systems.homed);

    ASSERT_TRUE(apply(10, [&](Instant t) { return m.home_stage(t); }).ok());
    // Homing brings the other axes to zero and leaves z as it was, so the sample height survives.
    EXPECT_EQ(m.stage.target, (StagePose{0, 0, z, 0, 0}));
    EXPECT_EQ(m.touch, Hardware::FibLens);
    const MicroscopeState s = state(10);
    // The flag is set when homing starts, not when the stage arrives, so the stage is both homed
    // and moving at this instant.
    EXPECT_TRUE(s.systems.homed);
    EXPECT_TRUE(s.moving);
    EXPECT_EQ(state(30).stage, (StagePose{0, 0, z, 0, 0}));
}

// Stopping turns the position reached into the new target. The later snapshots prove that the
// motion has really ended and is not merely reported as ended.
TEST_F(MicroscopeTest, StopsFreezeTheStageAndTheNeedleWhereTheyAre) {
    StageMove mv;
    mv.x = 0.01;  // 2 s at 5 mm/s
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    apply_void(1, [&](Instant t) { m.stop_stage(t); });
    const MicroscopeState stopped = state(1);
    EXPECT_FALSE(stopped.moving);
    EXPECT_EQ(stopped.stage, stopped.stage_target);
    EXPECT_NEAR(stopped.stage.x, 0.005, 1e-15);
    EXPECT_EQ(state(5).stage, stopped.stage);

    link_in_focus(5);
    ASSERT_TRUE(apply(5, [&](Instant t) { return m.insert_needle(t); }).ok());
    // The needle was inserted at 5 s and needs about 3 s, so it is in place by 10 s. A move issued
    // during the insertion would be refused.
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_needle(1e-4, std::nullopt, std::nullopt, true, t); }).ok());
    const Vec3 from = m.manipulator.start_tip, to = m.manipulator.target;  // 2 s at 50 µm/s
    apply_void(11, [&](Instant t) { m.needle_stop(t); });
    const MicroscopeState held = state(11);
    EXPECT_FALSE(held.manipulator.moving);
    // Stopped one second into a two-second move, the tip should be exactly midway between start
    // and target.
    EXPECT_NEAR(held.manipulator.tip.x, (from.x + to.x) / 2, 1e-15);
    EXPECT_EQ(state(20).manipulator.tip, held.manipulator.tip);
    EXPECT_TRUE(m.manipulator.inserted);
}

TEST_F(MicroscopeTest, NeedleRotationAdaptorAndRetractWithAndWithoutAPiece) {
    ASSERT_TRUE(m.needle_rotate(0.0017453292519943296).ok());  // half a step rounds away from zero
    // Rotation goes in steps of 0.2°. The request was for 0.1°, and the tie goes to a full step of
    // 0.00349 rad instead of to zero.
    EXPECT_EQ(m.manipulator.rotation, 0.003490658503988442);
    // The largest finite double: turning by it must not overflow to infinity, or the needle's
    // rotation would be unusable from then on.
    ASSERT_TRUE(m.needle_rotate(1.7976931348623157e308).ok());
    EXPECT_TRUE(std::isfinite(m.manipulator.rotation));
    ASSERT_TRUE(m.needle_adaptor(true).ok());
    EXPECT_TRUE(state(0).manipulator.adaptor);

    m.manipulator.rotation = 0.5;
    m.manipulator.carried = CarriedPiece{};
    // The rows call the operations while the array is being built, from first to last, so both
    // refusals have happened before the loop reads them. Each refusal must leave the rotation and
    // the block unchanged, as checked after the loop.
    const struct {
        const char* name;
        Status status;
        const char* text;
    } refused[] = {
        {"rotate", m.needle_rotate(0.2), "带着块不能转针，要在提起前转"},
        {"adaptor", m.needle_adaptor(false), "针上带着块，先放下再装卸铜块"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.status.ok());
        EXPECT_EQ(c.status.error().kind(), SimError::Kind::Refused);
        // The text is compared exactly. The first message says the needle must be turned before
        // lifting, the second that the piece must be set down before the copper block is fitted or
        // removed.
        EXPECT_EQ(c.status.error().display(), c.text);
    }
    EXPECT_EQ(m.manipulator.rotation, 0.5);
    EXPECT_TRUE(m.manipulator.adaptor);

    // Retracting does not look at the piece.
    link_in_focus(0);
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.insert_needle(t); }).ok());
    apply_void(5, [&](Instant t) { m.needle_retract(t); });
    EXPECT_FALSE(m.manipulator.inserted);
    // The carried piece stays on the needle through insertion and retraction.
    EXPECT_TRUE(m.manipulator.carried.has_value());
    EXPECT_EQ(state(10).manipulator.tip, manipulator::retracted_point);
}

TEST_F(MicroscopeTest, PretiltTurnsTheSpecimenWithinSeventyDegrees) {
    // This is 70° in radians, and the limit itself is allowed. The refused 1.2217304763960308 in
    // the table lies just above it, so a check with slack would fail.
    constexpr double kLimit = 1.2217304763960306;
    const struct {
        double pretilt;
        bool ok;
    } cases[] = {
        {kLimit, true}, {-kLimit, true}, {0.25, true}, {1.2217304763960308, false}, {-1.3, false},
        {std::nan(""), false}, {INFINITY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretilt);
        // Reset on each pass, so a refused case shows this value untouched and not one left by an
        // earlier accepted case.
        m.stage.holder.pretilt = 0.1;
        const Status st = m.set_pretilt(c.pretilt);
        EXPECT_EQ(st.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(state(0).specimen.pretilt, c.pretilt);
        } else {
            // The table includes NaN, so this passes only if two errors built from NaN compare
            // equal. Snapshots behave the other way round: one that holds NaN differs from itself.
            EXPECT_TRUE(st.error() == SimError::out_of_range("pretilt", c.pretilt, -kLimit, kLimit));
            EXPECT_EQ(m.stage.holder.pretilt, 0.1);
        }
    }
}

// Changes reach the named column and leave the other at its value. Within one update the fields
// stand or fall together.
TEST_F(MicroscopeTest, SetBeamChangesTheNamedColumnOnly) {
    ColumnUpdate focus;
    focus.working_distance = 0.012;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_beam(Beam::Ion, focus, t); }).ok());
    EXPECT_EQ(state(0).ion.working_distance, 0.012);
    EXPECT_EQ(state(0).electron.working_distance, 0.004);
    ColumnUpdate width;
    width.horizontal_field_width = 5e-5;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_beam(Beam::Electron, width, t); }).ok());
    EXPECT_EQ(state(0).electron.horizontal_field_width, 5e-5);
    EXPECT_EQ(state(0).ion.horizontal_field_width, 2e-4);

    ColumnUpdate bad;
    bad.working_distance = 0.2;
    bad.horizontal_field_width = 1e-4;
    // The working distance of 0.2 m is out of range while the field width is acceptable. The width
    // must not be applied either, so checking has to finish before anything is stored.
    const Status st = apply(0, [&](Instant t) { return m.set_beam(Beam::Electron, bad, t); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), "working_distance");
    EXPECT_EQ(state(0).electron.horizontal_field_width, 5e-5);
}

TEST_F(MicroscopeTest, AStageAtRestIsAtItsTargetAndANoOpMoveIsNoMove) {
    StageMove first;
    first.x = 0.00185;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(first, t); }).ok());
    StageMove second;
    second.x = 0.01001;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_stage(second, t); }).ok());
    const MicroscopeState rest = state(20);
    // In floating point, start + (target - start) need not give back the target. These awkward
    // values pass the exact comparison only if a finished move reports its target itself.
    EXPECT_EQ(rest.stage.x, 0.01001);
    EXPECT_EQ(rest.stage, rest.stage_target);

    // An empty move asks for no change. It succeeds, but must leave neither a moving flag nor a
    // pending entry behind.
    ASSERT_TRUE(apply(20, [&](Instant t) { return m.move_stage(StageMove{}, t); }).ok());
    const MicroscopeState after_noop = state(20);
    EXPECT_FALSE(after_noop.moving);
    EXPECT_TRUE(after_noop.pending.empty());
    EXPECT_FALSE(m.time_to_finish({}, at(20)).has_value());
}

// The end of a warm-up is found by searching for the instant at which the cryo system stops being
// busy.
TEST_F(MicroscopeTest, TimeToFinishBisectsLongProcesses) {
    // Taking the heat exchanger out warms stage and shield to 22 °C with a 1800 s constant.
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    EXPECT_EQ(m.pending(at(0)), std::vector<Pending>{Pending::Cryo});
    const auto t = m.time_to_finish({}, at(0));
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(m.systems.cryo_busy(at(*t)));
    // The result is the late side of the search: the system is idle at that time and still busy
    // 0.1 s earlier. Waiting for the returned time is therefore enough.
    EXPECT_TRUE(m.systems.cryo_busy(at(*t - 0.1)));
}

TEST_F(MicroscopeTest, EarlierInstantsCountAsNoTime) {
    StageMove mv;
    mv.y = 0.001;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    // An instant before the move began sees the start pose.
    EXPECT_EQ(m.snapshot(at(5)).stage, m.stage.start_pose);
    EXPECT_EQ(m.pending(at(5)), std::vector<Pending>{Pending::Stage});
}

// An unblanked ion beam mills what it images. The damage of one period occupies the end of the
// edit list and is replaced at each settle, so its size depends on the time covered and not on the
// number of settles.
TEST_F(MicroscopeTest, IonImagingMillsTheFieldWhileSettingsStay) {
    m.settle(at(0));
    ASSERT_TRUE(m.ion_exposure.has_value());
    // The period records how many edits existed when it began. Edits beyond that number belong to
    // it and are the ones it may replace; the first settle opens it with no time elapsed, so
    // nothing is added.
    EXPECT_EQ(m.ion_exposure->base_edits, 0u);
    EXPECT_TRUE(m.scene->edits->empty());

    m.settle(at(10));
    ASSERT_TRUE(m.ion_exposure.has_value());
    const std::size_t added = m.ion_exposure->added_edits;
    ASSERT_GT(added, 0u);
    EXPECT_EQ(m.scene->edits->size(), added);
    EXPECT_EQ(m.scene->edits->front().kind, EditKind::Remove);
    // Each settle re-plans the whole period instead of piling up.
    m.settle(at(20));
    EXPECT_EQ(m.scene->edits->size(), m.ion_exposure->added_edits);
    EXPECT_EQ(m.ion_exposure->since, at(0));

    // Blanking ends the period; its damage stays.
    const std::size_t kept = m.scene->edits->size();
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(apply(30, [&](Instant t) { return m.ion.update(blank, t); }).ok());
    EXPECT_FALSE(m.ion_exposure.has_value());
    EXPECT_GE(m.scene->edits->size(), kept);
    const std::size_t after_blank = m.scene->edits->size();
    // With the beam blanked no period is open, so a later settle has nothing to plan and the
    // damage stays as it is.
    m.settle(at(100));
    EXPECT_EQ(m.scene->edits->size(), after_blank);
}

// The survey of the imaged field is kept for the period; the damage must come out exactly as
// if every settle surveyed afresh, also when the survey no longer fits (a new field width).
TEST_F(MicroscopeTest, ImagingDamageIsTheSameWithTheSurveyKeptOrFresh) {
    Microscope fresh = Microscope::create(t0);
    m.settle(at(0));
    fresh.settle(at(0));
    // One instrument settles in steps and can reuse its survey, while the other goes from 0 to 40
    // s in a single step. Their edit lists must still match.
    for (double s : {5.0, 12.5, 40.0}) m.settle(at(s));
    ASSERT_TRUE(m.ion_exposure && m.ion_exposure->damage && m.ion_exposure->damage->survey);
    fresh.settle(at(40));
    ASSERT_GT(m.scene->edits->size(), 0u);
    EXPECT_EQ(*m.scene->edits, *fresh.scene->edits);

    // A needle brought over the field is not part of the key: the period goes on, but the
    // field is surveyed again because milling sees the needle.
    ImageRequest one;
    one.beam = Beam::Ion;
    one.width = one.height = 1;
    // A one-pixel image gives a single ray through the centre of the ion field, which is all that
    // is needed to find the spot being milled.
    const FrameSetup f = imaging::frame_setup(m.snapshot(at(40)), one);
    const Scene& sc = *m.scene;
    const auto hit = scene::trace_below([&](Vec3 p) { return sc.apply(p, *sc.edits, true); }, f.origin, f.dir,
                                        1e-9, 3e-4);
    ASSERT_TRUE(hit.has_value());
    Needle needle;
    // Places the tip 2 µm back up the ray from the surface, with the axis pointing towards the
    // column, so the needle stands in the beam's way.
    needle.tip = hit->p - f.dir * 2e-6;
    needle.axis = -f.dir;
    for (Microscope* x : {&m, &fresh}) x->edit_scene().needle = needle;
    m.settle(at(60));
    Microscope again = fresh;
    // The copy is taken after the needle was added and before the next settle. Without its damage
    // record it must survey from nothing, which makes it the reference for the two that hold an
    // outdated survey.
    again.ion_exposure->damage.reset();
    fresh.settle(at(60));
    again.settle(at(60));
    EXPECT_EQ(m.ion_exposure->since, at(0));
    EXPECT_EQ(*m.scene->edits, *again.scene->edits);
    EXPECT_EQ(*fresh.scene->edits, *again.scene->edits);
}

// A period lasts only while the view and the edit list stay as it left them. Each break opens a
// new one at the current settle, with no damage for the time since the previous settle.
TEST_F(MicroscopeTest, MovingStageOrOtherEditsStartAFreshImagingPeriod) {
    StageMove mv;
    mv.x = 0.001;  // 0.2 s
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    // The move lasts 0.2 s, so these three settles fall within it. Each one sees another pose,
    // restarts the period and mills nothing.
    for (double s : {0.05, 0.1, 0.15}) {
        m.settle(at(s));
        ASSERT_TRUE(m.ion_exposure.has_value());
        EXPECT_EQ(m.ion_exposure->since, at(s));
        EXPECT_EQ(m.ion_exposure->added_edits, 0u);
    }
    EXPECT_TRUE(m.scene->edits->empty());

    m.settle(at(1));
    m.settle(at(5));
    ASSERT_GT(m.ion_exposure->added_edits, 0u);
    ASSERT_TRUE(m.sputter_coat(10, 10).ok());
    // The sputter coat now lies behind the period's own edits, which can no longer be replaced at
    // the end of the list. The next period therefore takes this count as its base.
    const std::size_t n = m.scene->edits->size();
    m.settle(at(6));
    EXPECT_EQ(m.ion_exposure->since, at(6));
    EXPECT_EQ(m.ion_exposure->base_edits, n);
    EXPECT_EQ(m.scene->edits->size(), n);
}

// A job planned on the ion image as starting one would plan it.
Job plan_job(const Microscope& m, Instant t, std::array<double, 2> size, double depth) {
    const MicroscopeState s = m.snapshot(t);
    const FrameSetup f = imaging::frame_setup(s, ImageRequest{Beam::Ion, 1, 1, std::nullopt, std::nullopt});
    // The image axes are brought to unit length, so that pattern sizes stay in metres whatever
    // scale the axes carried.
    const PatternFrame frame{f.origin, f.u.normalized(), f.v.normalized(), f.dir};
    const PatternBeam beam{s.ion.current, s.ion.probe_diameter, s.ion.species.value_or(IonSpecies::Xe)};
    Pattern p;
    p.shape = PatternShape::Rectangle;
    p.size = size;
    p.depth = depth;
    // Planned on the stored scene and not on the snapshot's copy, which may have things drawn in
    // that are not stored.
    auto job = Job::plan({p}, *m.scene, frame, beam, 1, patterning::gis_supply(m.gis, t), t);
    EXPECT_TRUE(job.ok());
    // A non-void function cannot use a fatal assertion, so a failed plan is reported above and an
    // empty job is returned instead of reading a result that is not there.
    return job.ok() ? *job : Job{};
}

// While a job runs, its cuts appear in the snapshot's copy of the scene. The stored scene receives
// them when a settle reaches the job's end, and the job is then removed.
TEST_F(MicroscopeTest, RunningJobShowsInTheSnapshotAndEndsWhenDone) {
    m.settle(at(0));
    m.job = plan_job(m, at(0), {5e-6, 5e-6}, 2e-7);
    const double total = m.job->total();
    ASSERT_GT(total, 0);
    // Blanking stops the milling by imaging, so the growth of the edit list comes from the job,
    // and the ion beam is active for the job alone.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.ion.update(blank, t); }).ok());

    const MicroscopeState s = state(total / 2);
    EXPECT_EQ(s.pending, std::vector<Pending>{Pending::Patterning});
    ASSERT_TRUE(s.patterning.has_value());
    EXPECT_NEAR(s.patterning->progress, 0.5, 1e-9);
    EXPECT_TRUE(s.ion.active);  // blanked, but the job's beam runs
    EXPECT_NE(s.scene.get(), m.scene.get());
    EXPECT_GT(s.scene->edits->size(), m.scene->edits->size());
    EXPECT_FALSE(m.ion_exposure.has_value());
    const Pending patterning_only[] = {Pending::Patterning};
    const auto left = m.time_to_finish(patterning_only, at(total / 2));
    ASSERT_TRUE(left.has_value());
    EXPECT_NEAR(*left, total / 2, 0.1);

    const std::size_t stored = m.scene->edits->size();
    // Settling exactly at the total is enough to finish the job; no extra time beyond it is
    // needed.
    m.settle(at(total));
    EXPECT_FALSE(m.job.has_value());
    EXPECT_GT(m.scene->edits->size(), stored);
    const MicroscopeState done = state(total + 1);
    EXPECT_FALSE(done.patterning.has_value());
    EXPECT_FALSE(done.ion.active);
    EXPECT_TRUE(json::to_json(done)["patterning"].is_null());
}

// Bounds the search for the end of very long work, so a huge job cannot keep it going.
TEST_F(MicroscopeTest, TimeToFinishGivesUpAfterAWeek) {
    m.settle(at(0));
    m.job = plan_job(m, at(0), {1e-4, 1e-4}, 2e-4);
    ASSERT_GT(m.job->total(), 524288);
    // The numbers are 2^19 and 2^20 s, and a week, 604800 s, lies between them. A doubling search
    // still busy at 2^19 takes one more step and stops, so the result is a cap and need not be the
    // real length of the job.
    EXPECT_EQ(m.time_to_finish({}, at(0)), 1048576);
}

// ---- venting and pumping -------------------------------------------------------------------

TEST_F(MicroscopeTest, VentRefusedColdThenWarmVentAndPumpBack) {
    // The chamber cannot be vented with a cold stage. The refusal has to come before the beams are
    // touched, which is why the SEM is checked as still on.
    auto refused = apply(0, [&](Instant t) { return m.vent(t); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), SimError::Kind::Refused);
    EXPECT_EQ(m.systems.vacuum, VacuumState::Pumped);
    EXPECT_TRUE(m.electron.settings.on);

    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    // The stage passes 20 °C about 8351 s later.
    EXPECT_FALSE(apply(8300, [&](Instant t) { return m.vent(t); }).ok());
    // Warming from -184.95 °C towards 22 °C with a constant of 1800 s reaches 20 °C after 1800 *
    // ln(206.95 / 2) = 8351 s. The try at 8300 s is thus just too early, and this one late enough.
    const double v0 = 8400;
    ASSERT_TRUE(apply(v0, [&](Instant t) { return m.vent(t); }).ok());
    // The columns are treated differently: the electron beam is switched off, while the ion beam
    // stays on but blanked, with its voltage unchanged.
    EXPECT_FALSE(m.electron.settings.on);
    EXPECT_TRUE(m.ion.settings.on);
    EXPECT_TRUE(m.ion.settings.blanked);
    EXPECT_EQ(m.ion.settings.voltage, 5000);

    const double k = systems::kDecades;
    // Pressure rises evenly in its logarithm over 180 s. Halfway, at 90 s, it is the geometric
    // mean of 2e-4 and 1e5 Pa, about 4.5 Pa.
    EXPECT_DOUBLE_EQ(pressure(v0 + 90), 2e-4 * std::pow(10.0, k * 90 / 180));
    const MicroscopeState venting = state(v0 + 90);
    EXPECT_FALSE(venting.electron.active);
    EXPECT_FALSE(venting.ion.active);
    // Kinds are listed in a fixed order, with vacuum before cryo, and the comparison depends on
    // it.
    EXPECT_EQ(venting.pending, (std::vector<Pending>{Pending::Vacuum, Pending::Cryo}));  // still warming
    const Pending vacuum[] = {Pending::Vacuum};
    const auto left = m.time_to_finish(vacuum, at(v0 + 90));
    ASSERT_TRUE(left.has_value());
    EXPECT_GE(*left, 90);
    EXPECT_LE(*left, 90.1);

    EXPECT_EQ(state(v0 + 180).systems.vacuum, VacuumState::Vented);
    EXPECT_EQ(pressure(v0 + 180), 1e5);

    // Pump back: 240 s down the same logarithmic ramp.
    const double p0 = v0 + 200;
    apply_void(p0, [&](Instant t) { m.systems.pump(t); });
    EXPECT_EQ(pressure(p0), 1e5);
    // Halfway down the 240 s ramp the pressure is again about 4.5 Pa, since pumping covers the
    // same decades as venting.
    EXPECT_NEAR(pressure(p0 + 120), std::pow(10.0, 5 - k / 2), 1e-9);
    EXPECT_EQ(state(p0 + 120).systems.vacuum, VacuumState::Pumping);
    const auto pumped = m.time_to_finish(vacuum, at(p0 + 120));
    ASSERT_TRUE(pumped.has_value());
    EXPECT_GE(*pumped, 120);
    EXPECT_LE(*pumped, 120.1);
    const MicroscopeState s = state(p0 + 240);
    EXPECT_EQ(s.systems.vacuum, VacuumState::Pumped);
    // Exact, although it was reached by a ramp: a finished pump-down reports the base pressure
    // itself.
    EXPECT_EQ(s.systems.chamber_pressure, 2e-4);
    // Venting left the electron beam off and the ion beam blanked.
    EXPECT_FALSE(s.electron.active);
    EXPECT_FALSE(s.ion.active);
}

// Venting has to leave the chamber with valves closed, gas lines out and the needle retracted, and
// must store the gas delivered so far as a coat.
TEST_F(MicroscopeTest, VentShutsTheGasDownAndRetractsTheNeedle) {
    link_in_focus(0);
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.insert_needle(t); }).ok());
    GasUpdate up;
    up.heat = true;
    up.insert = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_gas(Gas::CDep, up, t); }).ok());
    GasUpdate open;
    open.open = true;
    ASSERT_TRUE(apply(400, [&](Instant t) { return m.set_gas(Gas::CDep, open, t); }).ok());
    CryoUpdate out;
    out.heat_exchanger_in = false;
    // Taking the heat exchanger out at 400 s gives 8600 s of warming before the vent, just over
    // the 8351 s that the stage needs.
    ASSERT_TRUE(apply(400, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    const std::size_t before = m.scene->edits->size();
    // The dose is read before venting, because the vent shuts the valve. Both use the same
    // instant, so the expected thickness is this dose times 1e-8 m.
    const double dose = *m.gis.port(Gas::CDep).dose(at(9000));
    ASSERT_TRUE(apply(9000, [&](Instant t) { return m.vent(t); }).ok());

    // The stored scene ends with the carbon the open valve delivered.
    ASSERT_GT(m.scene->edits->size(), before);
    const Edit& last = m.scene->edits->back();
    EXPECT_EQ(last.kind, EditKind::Coat);
    EXPECT_EQ(last.material, Material::Carbon);
    EXPECT_NEAR(last.thickness, dose * 1e-8, 1e-18);
    const MicroscopeState s = state(9000);
    for (const GasState& g : s.gis) {
        EXPECT_FALSE(g.open);
        EXPECT_FALSE(g.inserted);
    }
    EXPECT_EQ(s.manipulator.status, NeedleStatus::Retracted);
    EXPECT_FALSE(s.manipulator.clearance.has_value());
}

// ---- set-up ----------------------------------------------------------------------------------

TEST_F(MicroscopeTest, LinkZMovesTheReadOutAndGradesTheFocus) {
    const double distance = state(0).electron.sample_distance;
    apply_void(0, [&](Instant t) { m.link_z(t); });
    EXPECT_NEAR(m.stage.target.z, 0.004, 1e-15);
    // The read-out becomes the eucentric 0.004 m and the offset shifts with it: -0.00015 + 0.004 -
    // 0.004 leaves the specimen at -0.00015 m as before.
    EXPECT_NEAR(m.stage.z_offset, -0.00015, 1e-15);
    EXPECT_NEAR(state(0).specimen.z, -0.00015, 1e-15);
    // The SEM is focused at 4 mm. If the surface is within 0.1 mm of that the link is rough,
    // otherwise unknown.
    EXPECT_EQ(m.stage.link, std::abs(distance - 0.004) <= 1e-4 ? LinkState::Rough : LinkState::Unknown);

    ColumnUpdate u;
    // Focusing on the measured distance first removes the error, and linking again then earns the
    // best grade.
    u.working_distance = state(0).electron.sample_distance;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.electron.update(u, t); }).ok());
    apply_void(0, [&](Instant t) { m.link_z(t); });
    EXPECT_EQ(m.stage.link, LinkState::Correct);
    EXPECT_EQ(state(0).link, LinkState::Correct);
}

TEST_F(MicroscopeTest, LinkStopsAMovingStage) {
    StageMove mv;
    mv.x = 0.01;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    // The move would take 2 s, so linking at 1 s catches the stage halfway, at 5 mm, and it must
    // stay there.
    apply_void(1, [&](Instant t) { m.link_z(t); });
    const MicroscopeState s = state(5);
    EXPECT_FALSE(s.moving);
    EXPECT_NEAR(s.stage.x, 0.005, 1e-12);
}

// One row for set_machine: a geometry and the outcome expected for it.
struct MachineCase {
    const char* label;
    Machine machine;
    const char* refused;  // quantity named in the refusal; nullptr when accepted
};

TEST_F(MicroscopeTest, SetMachineChecksInOrder) {
    // Builds each case from an untouched custom geometry with a single change applied, so one case
    // cannot carry over into the next.
    auto with = [](auto change) {
        Machine mm = machine::geometry(MachinePreset::Custom);
        change(mm);
        return mm;
    };
    const double deg = kPi / 180;
    // The first row breaks three quantities and must be refused for the column angle, which fixes
    // the order of checking. The last two rows bracket the upper tilt limit: 95° is accepted and
    // 1e-6 rad more is refused.
    const MachineCase cases[] = {
        {"angle first", with([&](Machine& x) { x.column_angle = 29 * deg; x.sem_wd = 1; x.tilt_range = {1, 0}; }),
         "column_angle"},
        {"sem nan", with([](Machine& x) { x.sem_wd = std::nan(""); }), "sem_wd"},
        {"fib small", with([](Machine& x) { x.fib_wd = 0.0029; }), "fib_wd"},
        {"tilt min", with([](Machine& x) { x.tilt_range[0] = 0.01; }), "tilt_min"},
        {"tilt max over", with([](Machine& x) { x.tilt_range[1] = 1.6580627893946132 + 1e-6; }), "tilt_max"},
        {"tilt max 95", with([](Machine& x) { x.tilt_range[1] = 1.6580627893946132; }), nullptr},
    };
    for (const auto& c : cases) {
        Microscope fresh = Microscope::create(t0);
        // Keeps the whole snapshot as text, so a refusal that changed even one reported value
        // would show up.
        const std::string before = json::dump_compact(json::to_json(fresh.snapshot(t0)));
        Status r = fresh.set_machine(c.machine, t0);
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_EQ(r.error().what(), c.refused) << c.label;
            EXPECT_EQ(json::dump_compact(json::to_json(fresh.snapshot(t0))), before) << c.label;
        } else {
            EXPECT_TRUE(r.ok()) << c.label;
            EXPECT_EQ(fresh.machine, c.machine);
            // The stage keeps its own copy of the tilt range, and a new machine has to update
            // both.
            EXPECT_EQ(fresh.stage.tilt_range, c.machine.tilt_range);
        }
    }
}

// Moving the eucentric point by 1 mm must not move the sample. The z offset takes up the
// difference: 0.02668 + 0.005 - 0.03183 is again -0.00015 m.
TEST_F(MicroscopeTest, SetMachineKeepsTheSampleWhereItWas) {
    const MicroscopeState before = state(0);
    Machine mm = m.machine;
    mm.sem_wd = 0.005;
    mm.ion_source = IonSource::Gallium;
    mm.preset = MachinePreset::Custom;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_machine(mm, t); }).ok());
    EXPECT_EQ(m.stage.eucentric_wd, 0.005);
    EXPECT_NEAR(m.stage.z_offset, 0.027679999999999996 - 0.001, 1e-15);
    // The SEM focus shifts by the same 1 mm as the machine's distance, so it keeps its position
    // relative to the eucentric point.
    EXPECT_NEAR(m.electron.settings.working_distance, 0.005, 1e-15);
    EXPECT_EQ(m.ion.settings.species, IonSpecies::Ga);
    const MicroscopeState after_change = state(0);
    EXPECT_NEAR(after_change.specimen.z, before.specimen.z, 1e-15);
    EXPECT_EQ(after_change.machine.preset, MachinePreset::Custom);
}

TEST_F(MicroscopeTest, SetMachineKeepsWorkingDistancesInTheColumnRange) {
    ColumnUpdate far;
    far.working_distance = 0.049;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.ion.update(far, t); }).ok());
    Machine mm = m.machine;
    mm.fib_wd = 0.03;  // 13.5 mm further: 62.5 mm would be past the column's 50 mm
    mm.sem_wd = 0.001; // 3 mm nearer: the SEM focus of 4 mm goes to 1 mm
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_machine(mm, t); }).ok());
    // The shift alone would give 0.049 + 0.0135 = 0.0625 m. The machine change still succeeds, and
    // the focus is held at the column's upper limit.
    EXPECT_EQ(m.ion.settings.working_distance, 0.05);
    EXPECT_NEAR(m.electron.settings.working_distance, 0.001, 1e-15);
    // The clamped setting is one the column itself accepts.
    ColumnUpdate same;
    same.working_distance = m.ion.settings.working_distance;
    EXPECT_TRUE(m.ion.update(same, at(0)).ok());
}

TEST_F(MicroscopeTest, SetSamplesRefusesOddMeshesAndCanClearEdits) {
    ASSERT_TRUE(m.sputter_coat(60, 20).ok());
    SpecimenConfig bad;
    // 250 lies between the reported bounds of 100 and 400 and is still refused, so the mesh must
    // be one of certain sizes. The bounds in the error are just the ends of that set.
    bad.grid2.mesh = 250;
    auto r = apply(0, [&](Instant t) { return m.set_samples(bad, true, t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "mesh");
    EXPECT_EQ(r.error().value(), 250);
    EXPECT_EQ(r.error().min(), 100);
    EXPECT_EQ(r.error().max(), 400);
    // The call also asked for the edits to be cleared. A refusal must do neither, so the mesh
    // check comes first.
    EXPECT_EQ(m.scene->specimen, SpecimenConfig{});
    bad.grid2.mesh = 300;
    bad.grid1.mesh = 150;
    EXPECT_EQ(apply(0, [&](Instant t) { return m.set_samples(bad, true, t); }).error().value(), 150);

    SpecimenConfig good;
    good.grid1 = GridConfig{400, Film::None, Load::Tissue};
    // With false the new samples keep the edits already made, so the platinum coat carries over.
    // Contamination starts again from zero.
    ASSERT_TRUE(apply(1000, [&](Instant t) { return m.set_samples(good, false, t); }).ok());
    EXPECT_EQ(m.scene->specimen, good);
    const MicroscopeState kept = state(1000);
    EXPECT_EQ(kept.samples, good);
    ASSERT_FALSE(kept.coatings.empty());
    EXPECT_EQ(kept.coatings[0].first, Material::PlatinumSputter);
    EXPECT_EQ(kept.systems.contamination, 0);
    EXPECT_FALSE(kept.systems.devitrified);

    ASSERT_TRUE(apply(1000, [&](Instant t) { return m.set_samples(good, true, t); }).ok());
    EXPECT_TRUE(state(1000).coatings.empty());
}

// ---- stage motion ----------------------------------------------------------------------------

TEST_F(MicroscopeTest, StageMoveIntoThePolePieceStopsShort) {
    const double z0 = m.stage.target.z;
    StageMove up;
    up.z = 0.0265;  // 1.2 mm past where the sample meets the pole piece
    // Running into something is not an error: the move succeeds, stops short and records what was
    // touched. Callers have to look at touch to learn that the target was not reached.
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(up, t); }).ok());
    ASSERT_EQ(m.touch, Hardware::SemPolePiece);
    const double zt = m.stage.target.z;
    EXPECT_GT(zt, 0.0265);
    EXPECT_LT(zt, z0);
    // It stops at one of the 40 sampled poses.
    const double samples = (z0 - zt) / (z0 - 0.0265) * 40;
    // The path of 5.33 mm is tested at 40 evenly spaced poses, 0.133 mm apart. The distance
    // travelled, counted in these steps, must be a whole number.
    EXPECT_NEAR(samples, std::round(samples), 1e-6);
    EXPECT_EQ(state(0).touch, Hardware::SemPolePiece);
    const auto j = json::to_json(state(0));
    EXPECT_EQ(j["touch"], "sem_pole_piece");

    // Going back down is free and clears the touch.
    StageMove down;
    down.z = z0;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_stage(down, t); }).ok());
    EXPECT_FALSE(m.touch.has_value());
    EXPECT_EQ(m.stage.target.z, z0);
}

// A target outside the stage's range is refused before the motion or the recorded touch changes.
// The touch from the earlier move is set up on purpose to show this.
TEST_F(MicroscopeTest, StageMoveRefusedByTheStageChangesNothing) {
    StageMove up;
    up.z = 0.0265;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(up, t); }).ok());
    const Stage before = m.stage;
    StageMove bad;
    bad.z = 0.07;
    auto r = apply(0, [&](Instant t) { return m.move_stage(bad, t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "z");
    EXPECT_EQ(m.touch, Hardware::SemPolePiece);
    EXPECT_EQ(m.stage.target, before.target);
}

TEST_F(MicroscopeTest, RefusedRetargetRestoresThePreviousMotion) {
    // Lower the stage and tilt to 60°, then narrow the tilt range to 50° so the present tilt
    // lies outside it.
    const double deg = kPi / 180;
    StageMove tilt;
    tilt.z = 0.04;
    tilt.tilt = 60 * deg;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(tilt, t); }).ok());
    ASSERT_FALSE(m.touch.has_value());
    Machine narrow = m.machine;
    narrow.tilt_range[1] = 50 * deg;
    // Narrowing the range is accepted even though the stage now stands outside it. The limit is
    // applied to the next target instead.
    ASSERT_TRUE(apply(100, [&](Instant t) { return m.set_machine(narrow, t); }).ok());

    // Tilting back into the range while driving into the pole piece: the stage would stop
    // short at a tilt still above 50°, which the stage refuses.
    StageMove into;
    into.tilt = 45 * deg;
    into.z = 0.0200;
    const Stage before = m.stage;
    // The tilt must fall through 10 of its 15° to be back in range, and contact comes before that.
    // The shortened target is checked again by the stage, which is where the refusal arises.
    auto r = apply(100, [&](Instant t) { return m.move_stage(into, t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "tilt");
    // The contact stays recorded although the move was refused, while target and duration return
    // to the earlier motion.
    EXPECT_TRUE(m.touch.has_value());
    EXPECT_EQ(m.stage.target, before.target);
    EXPECT_EQ(m.stage.duration, before.duration);
    EXPECT_FALSE(state(200).moving);
    EXPECT_NEAR(state(200).stage.tilt, 60 * deg, 1e-12);
}

// ---- needle ----------------------------------------------------------------------------------

TEST_F(MicroscopeTest, NeedleInsertNeedsVacuumAndLink) {
    auto unlinked = apply(0, [&](Instant t) { return m.insert_needle(t); });
    ASSERT_FALSE(unlinked.ok());
    // A missing link gives a plain message, whereas poor vacuum and a needle not yet in place are
    // refusals. Callers can tell the cases apart by the kind.
    EXPECT_EQ(unlinked.error().kind(), SimError::Kind::Message);
    EXPECT_FALSE(m.manipulator.inserted);

    link_in_focus(0);
    ASSERT_TRUE(apply(1, [&](Instant t) { return m.insert_needle(t); }).ok());
    EXPECT_EQ(m.pending(at(1)), std::vector<Pending>{Pending::Needle});
    const Pending needle[] = {Pending::Needle};
    const auto travel = m.time_to_finish(needle, at(1));
    ASSERT_TRUE(travel.has_value());
    EXPECT_NEAR(*travel, 3.0, 0.1);  // 15 mm at 5 mm/s

    // Not yet in place: refused; once there, small moves.
    auto early = apply(1.5, [&](Instant t) { return m.move_needle(0.0, 0.0, -1e-6, true, t); });
    // Half a second into a journey of about three the needle is not yet in place, so fine moves
    // have to wait.
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind(), SimError::Kind::Refused);

    const MicroscopeState parked = state(5);
    EXPECT_EQ(parked.manipulator.status, NeedleStatus::Inserted);
    ASSERT_TRUE(parked.manipulator.clearance.has_value());
    // The tip rests 0.2 mm above the eucentric point; the sample lies a little below it.
    EXPECT_GT(*parked.manipulator.clearance, 0.0002);
    EXPECT_LT(*parked.manipulator.clearance, 0.0005);
    EXPECT_NE(parked.scene.get(), m.scene.get());
    ASSERT_TRUE(parked.scene->needle.has_value());

    ASSERT_TRUE(apply(5, [&](Instant t) { return m.move_needle(std::nullopt, std::nullopt, -1e-6, true, t); }).ok());
    // Moving 1 µm at 50 µm/s takes 0.02 s, so this second move arrives halfway through the first.
    // It must add to the first target and not to the present position, or part of the first step
    // would be lost.
    ASSERT_TRUE(apply(5.01, [&](Instant t) { return m.move_needle(std::nullopt, std::nullopt, -1e-6, true, t); }).ok());
    // Each relative move counts from the end of the one before.
    EXPECT_NEAR(m.manipulator.target.z, manipulator::park_point.z - 2e-6, 1e-15);
    EXPECT_EQ(m.pending(at(5.02)), std::vector<Pending>{Pending::Needle});

    // This move is absolute, as the false argument says, and 3 mm lies outside the range allowed
    // for the needle.
    auto far = apply(10, [&](Instant t) { return m.move_needle(0.003, std::nullopt, std::nullopt, false, t); });
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().what(), "needle travel");

    // A stage move now tests the needle's probes too.
    EXPECT_EQ(collision::probes(m.machine, false, m.manipulator.tip(at(10))).size(), 56u);
}

// An inserted needle is an obstacle for the stage. What counts is where its tip is at the time of
// the move, not whether retraction has been ordered.
TEST_F(MicroscopeTest, StageRunsIntoTheInsertedNeedleUntilItHasLeft) {
    link_in_focus(0);
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.insert_needle(t); }).ok());
    StageMove up;
    up.z = -0.0004;  // the sample rises 0.4 mm, past the needle parked 0.2 mm above the eucentric point
    up.relative = true;
    const double z0 = m.stage.target.z;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.move_stage(up, t); }).ok());
    EXPECT_EQ(m.touch, Hardware::EasyliftNeedle);
    EXPECT_GT(m.stage.target.z, z0 - 0.0004);

    // Back down, retract: while the needle is still on its way out it is still in the way.
    StageMove down;
    down.z = z0;
    ASSERT_TRUE(apply(20, [&](Instant t) { return m.move_stage(down, t); }).ok());
    EXPECT_FALSE(m.touch.has_value());
    apply_void(30, [&](Instant t) { m.manipulator.retract(t); });
    // 5 µm out, the tip still hangs over the bars of the grid.
    ASSERT_TRUE(apply(30.001, [&](Instant t) { return m.move_stage(up, t); }).ok());
    // One millisecond at 5 mm/s moves the tip a mere 5 µm, so the stage still runs into it.
    EXPECT_EQ(m.touch, Hardware::EasyliftNeedle);
    ASSERT_TRUE(apply(40, [&](Instant t) { return m.move_stage(down, t); }).ok());
    // The same relative move from the same height, now 20 s after the retraction began. The tip is
    // clear, and the stage reaches its full target.
    ASSERT_TRUE(apply(50, [&](Instant t) { return m.move_stage(up, t); }).ok());
    EXPECT_FALSE(m.touch.has_value());
    EXPECT_EQ(m.stage.target.z, z0 - 0.0004);
}

TEST_F(MicroscopeTest, NeedleStopsBeforeTheSample) {
    link_in_focus(0);
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.insert_needle(t); }).ok());
    const double clearance = *state(5).manipulator.clearance;
    // Straight down by twice the clearance: the tip stops before it enters the sample.
    auto r = apply(5, [&](Instant t) { return m.move_needle(std::nullopt, std::nullopt, -2 * clearance, true, t); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(m.manipulator.touch);
    const double travelled = manipulator::park_point.z - m.manipulator.target.z;
    EXPECT_LE(travelled, clearance);
    // The path of twice the clearance is tested in 64 steps. The needle stops at the last free
    // step, so it may fall short of the surface by up to one step, clearance / 32.
    EXPECT_GE(travelled, clearance - 2 * clearance / 64);
    EXPECT_FALSE(m.touch.has_value());  // needle contacts are not stage touches
    const MicroscopeState s = state(100);
    ASSERT_TRUE(s.manipulator.clearance.has_value());
    EXPECT_GE(*s.manipulator.clearance, -1e-7);
    // The remaining gap is at most that one step, with a nanometre allowed for rounding.
    EXPECT_LT(*s.manipulator.clearance, 2 * clearance / 64 + 1e-9);
}

TEST_F(MicroscopeTest, VentedChamberRefusesTheNeedle) {
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    ASSERT_TRUE(apply(9000, [&](Instant t) { return m.vent(t); }).ok());
    // The link is set by hand so that the refusal can only come from the vented chamber.
    m.stage.link = LinkState::Correct;
    auto r = apply(9200, [&](Instant t) { return m.insert_needle(t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Refused);
    EXPECT_FALSE(m.manipulator.inserted);
}

// The offsets are the points, relative to the tip, that are tested for contact: the tip alone, or
// the tip plus the eight corners of the fitted block. Cut corners are left out, so a trimmed
// needle can go closer.
TEST_F(MicroscopeTest, NeedleFreeSceneListsTheUncutAdaptorCorners) {
    EXPECT_EQ(m.needle_free_scene().offsets.size(), 1u);
    m.manipulator.adaptor = true;
    EXPECT_EQ(m.needle_free_scene().offsets.size(), 9u);
    // A cut through the far end of the block takes two corners away.
    const Vec3 n = manipulator::needle_axis;
    // Along the axis the corner is at -9 + 10 = 1 µm from the tip, and 4 µm to each side. Cuts are
    // stored relative to the tip, so no position needs to be added.
    const Vec3 corner = n * (-9e-6 + 1e-5) + manipulator::adaptor_u * 4e-6 + manipulator::adaptor_v * 4e-6;
    m.manipulator.cuts.push_back(Edit::remove_box(corner, {3e-6, 3e-6, 3e-6}));
    const NeedleScene s = m.needle_free_scene();
    EXPECT_LT(s.offsets.size(), 9u);
    // The tip itself stays first in the list even when corners go missing.
    EXPECT_EQ(s.offsets[0], (Vec3{0, 0, 0}));
    EXPECT_FALSE(s.scene.needle.has_value());
}

// ---- gas, coating, sleep ---------------------------------------------------------------------

TEST_F(MicroscopeTest, GasValveLaysThePrecursorCoat) {
    GasUpdate heat_insert;
    heat_insert.heat = true;
    heat_insert.insert = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_gas(Gas::PtDep, heat_insert, t); }).ok());
    // The line was also being inserted, but after one second heating is the only part still
    // pending.
    EXPECT_EQ(m.pending(at(1)), std::vector<Pending>{Pending::GisHeating});

    GasUpdate open;
    open.open = true;
    EXPECT_FALSE(apply(5, [&](Instant t) { return m.set_gas(Gas::PtDep, open, t); }).ok());  // not warm yet
    ASSERT_TRUE(apply(600, [&](Instant t) { return m.set_gas(Gas::PtDep, open, t); }).ok());

    // While open the snapshot shows the adsorbed precursor; the stored scene does not have it.
    const std::size_t stored = m.scene->edits->size();
    const MicroscopeState s = state(605);
    ASSERT_FALSE(s.coatings.empty());
    EXPECT_EQ(s.coatings.back().first, Material::PtPrecursor);
    // Five seconds of flow show as 0.5 µm, or 1e-7 m per second. By the time the valve closes at
    // 610 s the layer is 1 µm.
    EXPECT_NEAR(s.coatings.back().second, 5e-7, 1e-12);

    GasUpdate close;
    close.open = false;
    // Plants a cured field with a dose of 3, a mark that can be looked for after closing.
    m.precursor.settled.push_back(CureField{1e-4, 1e-4, {}, {1, 0, 0}, {0, 1, 0}, 3});
    ASSERT_TRUE(apply(610, [&](Instant t) { return m.set_gas(Gas::PtDep, close, t); }).ok());
    const auto& edits = *m.scene->edits;
    ASSERT_GT(edits.size(), stored);
    const Edit& coat = edits.back();
    EXPECT_EQ(coat.kind, EditKind::Coat);
    EXPECT_EQ(coat.material, Material::PtPrecursor);
    EXPECT_NEAR(coat.thickness, 1e-6, 1e-12);
    // A fresh precursor layer starts uncured.
    EXPECT_TRUE(m.snapshot(at(610)).cure_fields.size() <= 2u);
    // If the planted dose were still here, the new layer would count as partly cured by exposure
    // that came before it.
    for (const CureField& f : m.precursor.settled) EXPECT_NE(f.dose, 3);
}

// One gas with the coat it should leave and the thickness in metres per unit of dose. An empty
// material means that no coat is expected.
struct GasCoatCase {
    Gas gas;
    std::optional<Material> material;
    double per_dose;
};

TEST_F(MicroscopeTest, ClosedValvesLeaveTheirGasCoat) {
    const GasCoatCase cases[] = {{Gas::CDep, Material::Carbon, 1e-8},
                                 {Gas::WDep, Material::PlatinumSputter, 1e-8},
                                 {Gas::InsDep, Material::Oxide, 1e-8},
                                 {Gas::EnhEtch, std::nullopt, 0}};
    for (const auto& c : cases) {
        Microscope fresh = Microscope::create(t0);
        GasUpdate on;
        on.heat = true;
        on.insert = true;
        ASSERT_TRUE(fresh.set_gas(c.gas, on, t0).ok());
        GasUpdate open;
        open.open = true;
        ASSERT_TRUE(fresh.set_gas(c.gas, open, after(t0, 600)).ok());
        // Read before the valve is closed. Ten seconds open give a dose of 10, so the gases that
        // deposit leave 1e-7 m.
        const double dose = *fresh.gis.port(c.gas).dose(after(t0, 610));
        EXPECT_NEAR(dose, 10, 1e-6);
        // Counted after the valve was opened, because the earlier call may have condensed the
        // frost of those 600 s. The closing call should then add exactly the gas coat, or nothing
        // for the etching gas.
        const std::size_t before = fresh.scene->edits->size();
        GasUpdate close;
        close.open = false;
        ASSERT_TRUE(fresh.set_gas(c.gas, close, after(t0, 610)).ok());
        const auto& edits = *fresh.scene->edits;
        if (!c.material) {
            EXPECT_EQ(edits.size(), before);
            continue;
        }
        ASSERT_EQ(edits.size(), before + 1);
        EXPECT_EQ(edits.back().material, *c.material);
        EXPECT_NEAR(edits.back().thickness, dose * c.per_dose, 1e-18);
    }
}

// Heating is allowed at atmosphere, while inserting needs vacuum. The refusal must leave the line
// outside.
TEST_F(MicroscopeTest, GasNeedsVacuumOnlyToInsertOrOpen) {
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_cryo(out, t); }).ok());
    ASSERT_TRUE(apply(9000, [&](Instant t) { return m.vent(t); }).ok());
    GasUpdate heat;
    heat.heat = true;
    EXPECT_TRUE(apply(9200, [&](Instant t) { return m.set_gas(Gas::WDep, heat, t); }).ok());
    GasUpdate insert;
    insert.insert = true;
    auto r = apply(9200, [&](Instant t) { return m.set_gas(Gas::WDep, insert, t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Refused);
    EXPECT_FALSE(m.gis.port(Gas::WDep).inserted);
}

// One sputter run: the settings, the quantity named if it is refused, and the thickness if it is
// not. Refused rows leave the thickness at 0, and it is not read.
struct CoatCase {
    double seconds, current_ma;
    const char* refused;
    double thickness;
};

TEST_F(MicroscopeTest, SputterCoat) {
    // The accepted rows follow seconds * milliamperes * 5e-11 m, for example 60 * 20 * 5e-11 =
    // 6e-8. The row with 0.5 s and 100 mA must name the seconds, which fixes the order of the
    // checks.
    const CoatCase cases[] = {
        {60, 20, nullptr, 6e-8},        {600, 60, nullptr, 1.8e-6},     {0.5, 20, "seconds", 0},
        {0.5, 100, "seconds", 0},       {60, 0.5, "current_ma", 0},     {std::nan(""), 20, "seconds", 0},
        {60, INFINITY, "current_ma", 0}, {1, 1, nullptr, 5e-11},
    };
    for (const auto& c : cases) {
        Microscope fresh = Microscope::create(t0);
        Status r = fresh.sputter_coat(c.seconds, c.current_ma);
        if (c.refused) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().what(), c.refused);
            EXPECT_TRUE(fresh.scene->edits->empty());
        } else {
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(fresh.scene->edits->size(), 1u);
            EXPECT_EQ(fresh.scene->edits->back().material, Material::PlatinumSputter);
            EXPECT_NEAR(fresh.scene->edits->back().thickness, c.thickness, c.thickness * 1e-12);
        }
    }
    const CoatCase bounds = {0.5, 20, "seconds", 0};
    auto e = Microscope::create(t0).sputter_coat(bounds.seconds, bounds.current_ma).error();
    EXPECT_EQ(e.min(), 1);
    EXPECT_EQ(e.max(), 600);
}

// Sleeping closes an open valve without storing its gas, unlike closing it by set_gas or by
// venting. Waking turns the beams on but does not restart the heaters.
TEST_F(MicroscopeTest, SleepClosesValvesWithoutCoatAndWakeTurnsBeamsOn) {
    GasUpdate on;
    on.heat = true;
    on.insert = true;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.set_gas(Gas::CDep, on, t); }).ok());
    GasUpdate open;
    open.open = true;
    ASSERT_TRUE(apply(600, [&](Instant t) { return m.set_gas(Gas::CDep, open, t); }).ok());
    ColumnUpdate off;
    off.on = false;
    ASSERT_TRUE(apply(600, [&](Instant t) { return m.electron.update(off, t); }).ok());
    const std::size_t before = m.scene->edits->size();
    EXPECT_EQ(state(650).coatings.back().first, Material::Carbon);

    apply_void(700, [&](Instant t) { m.set_sleep(true, t); });
    const MicroscopeState asleep = state(700);
    EXPECT_TRUE(asleep.systems.sleeping);
    EXPECT_FALSE(asleep.electron.on);
    EXPECT_FALSE(asleep.ion.on);
    EXPECT_FALSE(asleep.ion.active);
    for (const GasState& g : asleep.gis) {
        EXPECT_FALSE(g.open);
        EXPECT_EQ(g.heat, Heat::Cold);
    }
    // Looks just at edits made after the count was taken, since earlier operations may already
    // have stored coats of frost.
    EXPECT_TRUE(std::none_of(m.scene->edits->begin() + static_cast<std::ptrdiff_t>(before), m.scene->edits->end(),
                             [](const Edit& e) { return e.kind == EditKind::Coat; }));
    EXPECT_TRUE(std::none_of(asleep.coatings.begin(), asleep.coatings.end(),
                             [](const Layer& l) { return l.first == Material::Carbon; }));
    apply_void(701, [&](Instant t) { m.set_sleep(true, t); });  // twice is harmless

    apply_void(800, [&](Instant t) { m.set_sleep(false, t); });
    const MicroscopeState awake = state(800);
    EXPECT_FALSE(awake.systems.sleeping);
    // The electron beam had been switched off before the sleep and is on afterwards, so waking
    // does not restore the earlier setting.
    EXPECT_TRUE(awake.electron.on);
    EXPECT_TRUE(awake.ion.on);
    EXPECT_TRUE(awake.electron.active);
    EXPECT_FALSE(m.gis.port(Gas::CDep).heater_on);
}

// The update mixes a bad flow with two valid changes. The flow is checked before anything is
// applied, so the shield stays in until the same update is sent with 300, the accepted limit.
TEST_F(MicroscopeTest, SetCryoRefusesBadFlowAndKeepsTheRest) {
    CryoUpdate u;
    u.n2_flow = 300.5;
    u.shield_in = false;
    u.refill_dewar = true;
    auto r = apply(10, [&](Instant t) { return m.set_cryo(u, t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "n2_flow");
    EXPECT_TRUE(m.systems.shield_in);
    u.n2_flow = 300;
    ASSERT_TRUE(apply(10, [&](Instant t) { return m.set_cryo(u, t); }).ok());
    EXPECT_FALSE(m.systems.shield_in);
    EXPECT_EQ(m.systems.n2_flow, 300);
    EXPECT_TRUE(apply(10, [&](Instant t) { return m.set_cryo(CryoUpdate{}, t); }).ok());
}

// ---- lamella thickness -----------------------------------------------------------------------

TEST_F(MicroscopeTest, ThinnestOnTheBulkChip) {
    // Bring a flat spot of the test chip (centred at specimen x = -6 mm) under the SEM.
    StageMove mv;
    mv.x = 0.0061;
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    const MicroscopeState s = state(10);
    const auto r = state::thinnest_at_centre(s);
    ASSERT_TRUE(r.has_value());
    // 2e-5 m is the length at which the search stops, not the thickness of the chip. Bulk material
    // reads as this limit.
    EXPECT_EQ(r->thickness, 2e-5);
    EXPECT_EQ(r->material, Material::Silicon);
    EXPECT_LE(r->tilt_from_normal, kPi / 2);
    ASSERT_FALSE(s.centre_layers.empty());
    EXPECT_EQ(json::to_json(r)["material"], json::name_of(r->material));

    // Deep inside the chip every chord reaches the limit both ways: the first direction wins.
    const Vec3 top = s.specimen.to_specimen(Vec3{0, 0, 0});
    const Vec3 deep{top.x, top.y, -1e-4};
    const auto d = state::thinnest_at(*s.scene, deep);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->thickness, 2e-5);
    // Ties go to the direction tried first, which lies about 89.7° from the normal. Changing the
    // order or the number of directions would change this value.
    EXPECT_EQ(d->tilt_from_normal, 1.5655879699137618);
}

TEST_F(MicroscopeTest, ThinnestWithNothingUnderTheBeam) {
    StageMove mv;
    mv.x = -0.05;  // well past the holder plate
    ASSERT_TRUE(apply(0, [&](Instant t) { return m.move_stage(mv, t); }).ok());
    const MicroscopeState s = state(20);
    EXPECT_TRUE(s.centre_layers.empty());
    // With no layers under the beam there is no material to choose a milling file for, so the
    // suggestion is empty as well.
    EXPECT_FALSE(s.suggested_application.has_value());
    const auto r = state::thinnest_at_centre(s);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(json::to_json(r).is_null());
    // A point in the open is not solid.
    EXPECT_FALSE(state::thinnest_at(*s.scene, Vec3{0, 0, 1e-3}).has_value());
}

TEST(Thinnest, FlatWallReadsItsThickness) {
    Scene scene;
    // A 1 µm wall of silicon standing in the open, its normal along x.
    scene.specimen = SpecimenConfig{};
    const Vec3 centre{-6e-3, 0, 5e-5};
    // Half-sizes again: the wall is 1 µm thick along x, 100 µm long and reaches from 10 to 90 µm
    // in z. The other two dimensions are far larger, so the shortest chord runs across the
    // thickness.
    scene.edits.mut().push_back(Edit::add_box(Material::Gold, centre, {5e-7, 5e-5, 4e-5}));
    const auto r = state::thinnest_at(scene, centre);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->material, Material::Gold);
    // The directions are sampled, and the nearest one is about 0.3° off the wall's normal. Its
    // chord is longer by 1 / 0.99998644, which the tolerance of 5 nm easily covers.
    EXPECT_NEAR(r->thickness, 1e-6 / 0.99998644, 5e-9);
    EXPECT_EQ(r->tilt_from_normal, 1.5655879699137618);
}

}  // namespace
}  // namespace quorin
