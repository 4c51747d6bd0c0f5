// Judging sessions against the training scenarios, on snapshots of real instruments started
// the way a scenario starts, with logs built by hand.
#include "core/evaluation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace quorin {
namespace {

const Instant kEvaluationStart = Instant{} + std::chrono::hours(2);

// The instrument a scenario starts from, `seconds` after the start.
MicroscopeState started(ScenarioId id, double seconds = 0) {
    // Replays the scenario's own starting log into a real instrument, so the tests judge the state
    // a session would begin with rather than a hand-filled one.
    auto m = session::replay(session::scenario_start(id, Machine{}), kEvaluationStart);
    EXPECT_TRUE(m.ok());
    // Settling and snapshot use the same instant, so the snapshot shows the instrument as it
    // stands `seconds` after the start.
    m->settle(after(kEvaluationStart, seconds));
    return m->snapshot(after(kEvaluationStart, seconds));
}

// One log entry at `t` seconds. An error text marks the operation as refused, and `touch` says
// that the stage is touching at that entry; by default the operation was accepted and clear of
// contact.
Recorded logged(double t, Operation op, std::optional<std::string> error = std::nullopt, bool touch = false) {
    Recorded r;
    r.t = t;
    r.op = std::move(op);
    r.error = std::move(error);
    r.touch = touch;
    return r;
}

// Finds a check by its exact label. A missing label records a failure and yields an empty static
// check, so the caller still has a valid reference and the test runs on. Otherwise the reference
// points into `e`, which has to outlive it.
const Check& check(const Evaluation& e, std::string_view label) {
    for (const Check& c : e.checks)
        if (c.label == label) return c;
    ADD_FAILURE() << "no check " << label;
    static const Check none;
    return none;
}
const ScoreItem& item(const Evaluation& e, std::string_view label) {
    for (const ScoreItem& i : e.score)
        if (i.label == label) return i;
    ADD_FAILURE() << "no score item " << label;
    static const ScoreItem none;
    return none;
}

// Joins the check labels, then the score labels with their maximum points, into one string. A
// single comparison then covers the wording, the order, the number of entries and the weights.
std::string labels(const Evaluation& e) {
    std::string s;
    for (const Check& c : e.checks) s += c.label + "|";
    for (const ScoreItem& i : e.score) s += i.label + ":" + fixed(i.max, 0) + "|";
    return s;
}

TEST(Evaluation, RightAfterTheStartTimeSafetyAndOperationAreFull) {
    const Evaluation euc = training::evaluate(ScenarioId::Eucentric, started(ScenarioId::Eucentric),
                                              session::scenario_start(ScenarioId::Eucentric, Machine{}));
    EXPECT_EQ(labels(euc),
              "Z 链接正确|在共心高度（±3 µm）|倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）|SEM 对好焦（±5 µm）|"
              "共心精度:40|用时:20|安全:20|操作:20|");
    EXPECT_FALSE(euc.done);
    EXPECT_FALSE(check(euc, "在共心高度（±3 µm）").ok);
    // The scenario starts 150 µm below the eucentric height. The check shows the signed offset,
    // while the score item further down shows only its size.
    EXPECT_EQ(check(euc, "在共心高度（±3 µm）").detail, "偏离 -150.0 µm");
    EXPECT_TRUE(check(euc, "倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）").detail == "0.0°（目标 52.0°）");
    EXPECT_EQ(item(euc, "共心精度").points, 0);
    EXPECT_EQ(item(euc, "共心精度").detail, "偏离共心点 150.0 µm");
    EXPECT_EQ(item(euc, "用时").detail, "0 s（满分线 300 s）");
    EXPECT_EQ(item(euc, "安全").detail, "台子碰撞报警 0 次");
    EXPECT_EQ(item(euc, "操作").detail, "被拒绝的操作 0 次");
    // Nothing is earned for accuracy, but time, safety and operation are full from the start: 0 +
    // 20 + 20 + 20.
    EXPECT_EQ(euc.total, 60);

    const Evaluation lift = training::evaluate(ScenarioId::LiftOut, started(ScenarioId::LiftOut),
                                               session::scenario_start(ScenarioId::LiftOut, Machine{}));
    EXPECT_EQ(labels(lift),
              "块已提起|块已焊到 Grid 2 上、和针的连接已切断|针已退出、不带块|GIS 已退出|GIS 喷镀:20|用时:20|安全:30|操作:30|");
    EXPECT_EQ(item(lift, "GIS 喷镀").detail, "开阀共 0 s");
    // With no valve opened, the deposition item is full too, so a session that has done nothing
    // scores 100 and is still not done. The total says nothing about completion.
    EXPECT_EQ(lift.total, 100);
    EXPECT_FALSE(lift.done);
    EXPECT_FALSE(check(lift, "块已提起").ok);
    EXPECT_EQ(check(lift, "块已焊到 Grid 2 上、和针的连接已切断").detail, "块还在针上或没焊到 Grid 2");
    EXPECT_TRUE(check(lift, "针已退出、不带块").ok);
    EXPECT_TRUE(check(lift, "GIS 已退出").ok);

    const Evaluation lamella = training::evaluate(ScenarioId::Lamella, started(ScenarioId::Lamella),
                                                  session::scenario_start(ScenarioId::Lamella, Machine{}));
    EXPECT_EQ(labels(lamella), "中心十字处是细胞材料|最薄方向厚度 120–350 nm（两面都切开）|薄片厚度:40|用时:20|安全:20|操作:20|");
    // The thickness points depend on the scene the scenario builds, so only the other three items
    // are fixed, at 20 each.
    EXPECT_EQ(lamella.total, 60 + item(lamella, "薄片厚度").points);
    EXPECT_TRUE(json::dump_compact(json::to_json(lamella)).starts_with(R"({"done":false,"checks":[{"label":"中心十字处是细胞材料","ok":false,"detail":")"));
}

TEST(Evaluation, EucentricChecksAndAccuracyFollowTheSnapshot) {
    const MicroscopeState base = started(ScenarioId::Eucentric, 10);
    const double deg = std::numbers::pi / 180;
    struct Case {
        std::string name;
        // Changes one thing on a fresh copy of the base snapshot, so a case cannot affect the
        // next.
        std::function<void(MicroscopeState&)> change;
        std::string label;
        bool ok;
        std::string detail;
    };
    // The values sit on both sides of each limit: 3 µm passes and 3.1 µm fails, 52.0° passes and
    // 52.6° fails, 4 µm of defocus passes and 6 µm fails. Height keeps its sign in the text and
    // defocus does not. A beam that misses the sample has an infinite distance, which fails and
    // prints as inf.
    const std::vector<Case> cases{
        {"1.5 µm above", [](MicroscopeState& s) { s.specimen.z = 1.5e-6; }, "在共心高度（±3 µm）", true, "偏离 1.5 µm"},
        {"3 µm below", [](MicroscopeState& s) { s.specimen.z = -3e-6; }, "在共心高度（±3 µm）", true, "偏离 -3.0 µm"},
        {"3.1 µm above", [](MicroscopeState& s) { s.specimen.z = 3.1e-6; }, "在共心高度（±3 µm）", false, "偏离 3.1 µm"},
        {"tilted 52.0", [&](MicroscopeState& s) { s.stage.tilt = 52 * deg; }, "倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）",
         true, "52.0°（目标 52.0°）"},
        {"tilted 52.6", [&](MicroscopeState& s) { s.stage.tilt = 52.6 * deg; },
         "倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）", false, "52.6°（目标 52.0°）"},
        {"pretilt makes up", [&](MicroscopeState& s) {
             // The holder's pretilt counts towards the angle between the columns, so the stage
             // target falls to 52 − 7 = 45°.
             s.stage.tilt = 45 * deg;
             s.holder.pretilt = 7 * deg;
         },
         "倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）", true, "45.0°（目标 45.0°）"},
        {"linked", [](MicroscopeState& s) { s.link = LinkState::Correct; }, "Z 链接正确", true, "Correct"},
        {"rough link", [](MicroscopeState& s) { s.link = LinkState::Rough; }, "Z 链接正确", false, "Rough"},
        {"4 µm off focus", [](MicroscopeState& s) { s.electron.sample_distance = s.electron.working_distance + 4e-6; },
         "SEM 对好焦（±5 µm）", true, "离焦 4.0 µm"},
        {"6 µm off focus", [](MicroscopeState& s) { s.electron.sample_distance = s.electron.working_distance - 6e-6; },
         "SEM 对好焦（±5 µm）", false, "离焦 6.0 µm"},
        {"beam misses", [](MicroscopeState& s) { s.electron.sample_distance = std::numeric_limits<double>::infinity(); },
         "SEM 对好焦（±5 µm）", false, "离焦 inf µm"},
    };
    for (const auto& c : cases) {
        MicroscopeState s = base;
        c.change(s);
        const Evaluation e = training::evaluate(ScenarioId::Eucentric, s, {});
        EXPECT_EQ(check(e, c.label).ok, c.ok) << c.name;
        EXPECT_EQ(check(e, c.label).detail, c.detail) << c.name;
    }

    MicroscopeState s = base;
    // Half of the 3 µm tolerance costs half of the 40 points, although the height check itself
    // passes at this offset.
    s.specimen.z = 1.5e-6;
    const Evaluation half = training::evaluate(ScenarioId::Eucentric, s, {});
    EXPECT_EQ(item(half, "共心精度").points, 20);
    EXPECT_EQ(item(half, "共心精度").detail, "偏离共心点 1.5 µm");

    // Every check passed, yet a poor score: the two are independent.
    s.specimen.z = 0;
    s.stage.tilt = s.machine.column_angle;
    s.holder.pretilt = 0;
    s.link = LinkState::Correct;
    s.electron.sample_distance = s.electron.working_distance;
    std::vector<Recorded> log;
    for (int i = 0; i < 3; ++i) {
        // Three accepted moves that end in contact make three collisions, which use up the 20
        // safety points. The refused links between them add no collision but cost 2 operation
        // points each, leaving 14. The last entry, at 1002 s, is past the 900 s where the time
        // score reaches zero.
        log.push_back(logged(1000 + i, op::MoveStage{}, std::nullopt, true));
        log.push_back(logged(1000 + i, op::LinkZ{}, "x", true));
    }
    const Evaluation poor = training::evaluate(ScenarioId::Eucentric, s, log);
    EXPECT_TRUE(poor.done);
    EXPECT_EQ(poor.total, 40 + 0 + 0 + 14);
}

TEST(Evaluation, TimeSafetyAndOperationScoresFromTheLog) {
    // These three items are scored from the log, so one snapshot serves the cases of all three
    // scenarios.
    const MicroscopeState s = started(ScenarioId::Eucentric);
    struct Case {
        ScenarioId id;
        std::vector<Recorded> log;
        std::string label;
        double points;
        std::string detail;
    };
    // Builds `n` refused operations, one per second, with no contact, so only the operation score
    // reacts.
    auto refusals = [](int n) {
        std::vector<Recorded> log;
        for (int i = 0; i < n; ++i) log.push_back(logged(i, op::SetPretilt{2}, "pretilt"));
        return log;
    };
    // Time is full up to the limit and falls evenly to zero at three times it: with 300 s, 450 s
    // gives 15, 600 s gives 10 and 900 s gives 0. The time of the last entry counts, not the
    // largest one. A collision costs 10 points and a refusal 2, and neither score goes below zero:
    // three collisions would give −10 and eleven refusals −2.
    const std::vector<Case> cases{
        {ScenarioId::Eucentric, {logged(600, op::Pump{})}, "用时", 10, "600 s（满分线 300 s）"},
        {ScenarioId::Eucentric, {logged(0, op::Pump{}), logged(450, op::GetState{})}, "用时", 15, "450 s（满分线 300 s）"},
        {ScenarioId::Eucentric, {logged(900, op::Pump{})}, "用时", 0, "900 s（满分线 300 s）"},
        {ScenarioId::Eucentric, {logged(2000, op::Pump{}), logged(1, op::Pump{})}, "用时", 20, "1 s（满分线 300 s）"},
        {ScenarioId::LiftOut, {logged(3600, op::Pump{})}, "用时", 10, "3600 s（满分线 1800 s）"},
        {ScenarioId::Eucentric, {logged(1, op::Pump{}, std::nullopt, true)}, "安全", 10, "台子碰撞报警 1 次"},
        {ScenarioId::Eucentric,
         {logged(1, op::MoveStage{}, std::nullopt, true), logged(2, op::MoveStage{}, std::nullopt, true),
          logged(3, op::MoveStage{}, std::nullopt, true)},
         "安全", 0, "台子碰撞报警 3 次"},
        // One touch, then operations made while the stage stands touching: one collision.
        {ScenarioId::Eucentric,
         {logged(1, op::MoveStage{}, std::nullopt, true), logged(2, op::SetFocus{}, std::nullopt, true),
          logged(3, op::SetFocus{}, std::nullopt, true), logged(4, op::SetFocus{}, std::nullopt, true),
          logged(5, op::LinkZ{}, std::nullopt, true)},
         "安全", 10, "台子碰撞报警 1 次"},
        // A refused move leaves the stage where it touched: still one.
        {ScenarioId::Eucentric,
         {logged(1, op::MoveStage{}, std::nullopt, true), logged(2, op::MoveStage{}, "tilt", true)},
         "安全", 10, "台子碰撞报警 1 次"},
        // Touching, moved clear, touching again: two.
        {ScenarioId::Eucentric,
         {logged(1, op::MoveStage{}, std::nullopt, true), logged(2, op::Pump{}, std::nullopt, true),
          logged(3, op::MoveStage{}), logged(4, op::MoveStage{}, std::nullopt, true)},
         "安全", 0, "台子碰撞报警 2 次"},
        {ScenarioId::LiftOut, {logged(1, op::Pump{}, std::nullopt, true)}, "安全", 20, "台子碰撞报警 1 次"},
        {ScenarioId::Eucentric, refusals(11), "操作", 0, "被拒绝的操作 11 次"},
        {ScenarioId::Lamella, refusals(3), "操作", 14, "被拒绝的操作 3 次"},
        {ScenarioId::LiftOut, refusals(3), "操作", 24, "被拒绝的操作 3 次"},
    };
    for (const auto& c : cases) {
        const Evaluation e = training::evaluate(c.id, s, c.log);
        EXPECT_EQ(item(e, c.label).points, c.points) << c.detail;
        EXPECT_EQ(item(e, c.label).detail, c.detail);
    }
}

// A silicon slab 200 µm above grid 2's plane; a 10 × 6 × 10 µm piece cut from it 0.5 mm
// away, set down on it at x = `x` mm, with (`welded`) a platinum foot against its +x face
// standing on the slab.
std::shared_ptr<const Scene> piece_set_down(const Scene& base, double x, bool welded) {
    Scene scene = base;
    // The height of the slab's upper face. The slab is centred 50 µm below it with a half-height
    // of 50 µm, and runs from x = 3 mm to 9 mm.
    const double top = 2e-4;
    const Edit slab = Edit::add_box(Material::Silicon, {0.006, 0, top - 5e-5}, {3e-3, 1e-3, 5e-5});
    // Box sizes are half-extents, so this cuts 10 × 6 × 10 µm, with its top level with the slab's
    // upper face.
    const Edit region = Edit::remove_box({0.0055, 0, top - 5e-6}, {5e-6, 3e-6, 5e-6});
    Body b;
    b.region = region;
    // One edit, the slab, comes before the cut in the list built below.
    b.prefix = 1;
    // Moves the piece from its hole at 5.5 mm to `x` mm and up by its own height of 10 µm. Its
    // underside goes from 190 µm to 200 µm and so rests exactly on the slab.
    b.translation = {x * 1e-3 - 0.0055, 0, 1e-5};
    scene.bodies = std::vector<Body>{b};
    // Order matters: the slab has to exist before the piece is cut out of it, and the body refers
    // to that same region.
    std::vector<Edit> edits{slab, region, Edit::body_ref(0, region)};
    // The foot spans 5 to 7 µm from the piece's centre and rises 1 µm from the slab. It therefore
    // meets both the piece's side face, at 5 µm, and the slab's upper face; moving it either way
    // would break the joint.
    if (welded) edits.push_back(Edit::add_box(Material::PlatinumGis, {x * 1e-3 + 6e-6, 0, top + 5e-7}, {1e-6, 2e-6, 5e-7}));
    scene.edits = edits;
    // A new scene is returned because snapshots share theirs through a pointer to const; the base
    // stays as it was for the next case.
    return std::make_shared<const Scene>(std::move(scene));
}

TEST(Evaluation, LiftOutFromAHandBuiltLogAndAPieceSetDownOnGrid2) {
    const MicroscopeState base = started(ScenarioId::LiftOut);
    // Only the valve field is set in each update, so these entries do nothing but open or close.
    GasUpdate open, close;
    open.open = true;
    close.open = false;
    // Holds two refused entries, at 50 s and 115 s, and one successful lift at 600 s. The gas
    // entries include a repeated open, a refused close and a close on a different port, each of
    // which the valve time has to treat differently.
    const std::vector<Recorded> log{
        logged(0, op::SetMachine{Machine{}}),
        logged(50, op::LiftOut{}, "针要已插入、停稳且没带东西，才能提起"),
        logged(100, op::SetGas{Gas::PtDep, open}),
        logged(110, op::SetGas{Gas::PtDep, open}),
        logged(115, op::SetGas{Gas::WDep, close}, "refused"),
        logged(130, op::SetGas{Gas::CDep, close}),
        logged(140, op::SetGas{Gas::PtDep, close}),
        logged(600, op::LiftOut{}),
        logged(900, op::NeedleRetract{}),
    };
    struct Case {
        std::string name;
        std::function<void(MicroscopeState&)> change;
        // Taking just the first two entries leaves the refused lift as the only one, which must
        // not count as lifted.
        std::size_t entries;  // the first entries of the log
        // In the order of the checks: lifted, welded to grid 2 and cut free, needle out and empty,
        // gas needles out.
        std::vector<bool> checks;
    };
    // At 4.4 mm and 4.6 mm the piece is welded to the same slab in the same way, so only its
    // position relative to the edge of grid 2 decides the result.
    const std::vector<Case> cases{
        {"refused lift only", [](MicroscopeState&) {}, 2, {false, false, true, true}},
        {"lifted", [](MicroscopeState&) {}, log.size(), {true, false, true, true}},
        {"set down and welded", [](MicroscopeState& s) { s.scene = piece_set_down(*s.scene, 6, true); }, log.size(),
         {true, true, true, true}},
        {"set down, not welded", [](MicroscopeState& s) { s.scene = piece_set_down(*s.scene, 6, false); }, log.size(),
         {true, false, true, true}},
        {"welded beside grid 2", [](MicroscopeState& s) { s.scene = piece_set_down(*s.scene, 4.4, true); }, log.size(),
         {true, false, true, true}},
        {"welded at grid 2's edge", [](MicroscopeState& s) { s.scene = piece_set_down(*s.scene, 4.6, true); },
         log.size(), {true, true, true, true}},
        {"still carried", [](MicroscopeState& s) {
             s.scene = piece_set_down(*s.scene, 6, true);
             // A piece still on the needle fails two checks at once: it is not cut free, and the
             // needle is not empty.
             s.manipulator.carrying = true;
         },
         log.size(), {true, false, false, true}},
        {"needle in", [](MicroscopeState& s) { s.manipulator.status = NeedleStatus::Inserted; }, log.size(),
         {true, false, false, true}},
        {"a GIS needle in", [](MicroscopeState& s) { s.gis[3].inserted = true; }, log.size(), {true, false, true, false}},
    };
    for (const auto& c : cases) {
        MicroscopeState s = base;
        c.change(s);
        const Evaluation e = training::evaluate(ScenarioId::LiftOut, s, std::span(log).first(c.entries));
        std::vector<bool> oks;
        for (const Check& k : e.checks) oks.push_back(k.ok);
        EXPECT_EQ(oks, c.checks) << c.name;
        // Done requires all four checks to pass; no score enters into it.
        EXPECT_EQ(e.done, c.checks == std::vector<bool>(4, true)) << c.name;
        EXPECT_EQ(check(e, "块已焊到 Grid 2 上、和针的连接已切断").detail, c.checks[1] ? "" : "块还在针上或没焊到 Grid 2");
    }

    // The valve stood open from 100 s (a second open changes nothing) until the close of
    // another port at 130 s; the refused close does not count.
    const Evaluation e = training::evaluate(ScenarioId::LiftOut, base, log);
    EXPECT_EQ(item(e, "GIS 喷镀").detail, "开阀共 30 s");
    EXPECT_EQ(item(e, "GIS 喷镀").points, 12);
    EXPECT_EQ(item(e, "用时").points, 20);
    // Two refused entries at 2 points each leave 26 of 30. The time item stays full because the
    // log ends at 900 s, well inside the 1800 s limit.
    EXPECT_EQ(item(e, "操作").points, 26);
    EXPECT_EQ(e.total, 12 + 20 + 30 + 26);

    // A valve left open counts up to the last entry of the log, whatever it is.
    const std::vector<Recorded> left_open{logged(100, op::SetGas{Gas::PtDep, open}), logged(170, op::GetState{})};
    EXPECT_EQ(item(training::evaluate(ScenarioId::LiftOut, base, left_open), "GIS 喷镀").detail, "开阀共 70 s");
    EXPECT_EQ(item(training::evaluate(ScenarioId::LiftOut, base, left_open), "GIS 喷镀").points, 0);
    // When the opening is itself the last entry, the interval has no length and the item stays
    // full.
    const std::vector<Recorded> opened_last{logged(100, op::SetGas{Gas::PtDep, open})};
    EXPECT_EQ(item(training::evaluate(ScenarioId::LiftOut, base, opened_last), "GIS 喷镀").points, 20);
}

// `base` with a slab of `material`, `thickness` thick, lying across the SEM's centre ray
// 200 µm above the specimen plane.
MicroscopeState with_slab(const MicroscopeState& base, Material material, double thickness) {
    MicroscopeState s = base;
    // The image centre is shifted by the image offset, which has to be turned by the scan rotation
    // before it gives a position under the beam.
    const auto [ox, oy] = s.electron.image_offset;
    const double r = s.electron.scan_rotation;
    // The ray's start and direction are both taken into the specimen's frame, since that is where
    // the scene's edits are placed. This keeps the slab under the image centre when the stage is
    // moved or tilted.
    const Vec3 o = s.specimen.to_specimen({ox * std::cos(r) - oy * std::sin(r), ox * std::sin(r) + oy * std::cos(r), 0});
    const Vec3 d = s.specimen.direction_to_specimen({0, 0, -1});
    // Follows the ray to height 200 µm. With o.z = 0 and d.z = −1 the factor is −2e-4, a step back
    // up the ray. The ray must not run parallel to the specimen plane, or d.z would be zero.
    const Vec3 centre = o + d * ((2e-4 - o.z) / d.z);
    Scene scene = *s.scene;
    // Appended last, so the slab is added on top of everything already in the scene. The thickness
    // is halved because boxes take half-extents.
    scene.edits.mut().push_back(Edit::add_box(material, centre, {3e-5, 3e-5, thickness / 2}));
    s.scene = std::make_shared<const Scene>(std::move(scene));
    return s;
}

TEST(Evaluation, LamellaReadsTheThinnestMaterialUnderTheSemCentre) {
    const MicroscopeState base = started(ScenarioId::Lamella);
    struct Case {
        Material material;
        double thickness;
        bool cells;
        bool thin;
        bool full;  // all 40 points
    };
    // Cytoplasm, nucleus and lipid count as cell material and ice does not, which shows that the
    // two checks are independent: ice of the right thickness passes one and earns full points.
    const std::vector<Case> cases{
        {Material::Cytoplasm, 200e-9, true, true, true},  {Material::Nucleus, 150e-9, true, true, false},
        {Material::Lipid, 400e-9, true, false, false},    {Material::Ice, 200e-9, false, true, true},
        {Material::Cytoplasm, 100e-9, true, false, false},
    };
    for (const auto& c : cases) {
        const MicroscopeState s = with_slab(base, c.material, c.thickness);
        // Makes sure the slab is really what the centre ray reads, in material and to within 2% in
        // thickness, before anything is judged on it. A misplaced slab then stops the test here
        // instead of showing up as a scoring error.
        const auto reading = state::thinnest_at_centre(s);
        ASSERT_TRUE(reading.has_value());
        ASSERT_EQ(reading->material, c.material);
        ASSERT_NEAR(reading->thickness, c.thickness, 0.02 * c.thickness);
        const Evaluation e = training::evaluate(ScenarioId::Lamella, s, {});
        // The expected text comes from the measured thickness, not the nominal one, because the
        // two may differ slightly.
        const std::string nm = fixed(reading->thickness * 1e9, 0);
        EXPECT_EQ(e.checks[0].ok, c.cells);
        EXPECT_EQ(e.checks[0].detail, materials::display_name(c.material));
        EXPECT_EQ(e.checks[1].ok, c.thin) << nm;
        EXPECT_EQ(e.checks[1].detail, nm + " nm");
        EXPECT_EQ(e.done, c.cells && c.thin);
        const ScoreItem& thickness = item(e, "薄片厚度");
        EXPECT_EQ(thickness.detail, "厚 " + nm + " nm（目标 200 nm）");
        if (c.full) {
            EXPECT_EQ(thickness.points, 40) << nm;
        } else {
            // Up to 20 nm from the 200 nm target costs nothing; after that the points fall to zero
            // over the next 130 nm. At 150 nm the excess is 50 − 20 = 30 nm, which leaves about
            // 30.8 points, and at 400 nm it is 180 nm, which leaves none.
            const double off = std::abs(reading->thickness - 200e-9) - 20e-9;
            EXPECT_NEAR(thickness.points, 40 * std::max(0.0, 1 - off / 130e-9), 1e-9) << nm;
            EXPECT_LT(thickness.points, 40);
        }
    }

    // Far off the holder the centre ray meets nothing: no reading.
    MicroscopeState nothing = base;
    // 50 mm sideways.
    nothing.specimen.x = 0.05;
    ASSERT_FALSE(state::thinnest_at_centre(nothing).has_value());
    const Evaluation e = training::evaluate(ScenarioId::Lamella, nothing, {});
    EXPECT_EQ(e.checks[0].detail, "十字下没有样品");
    // Without a reading the check shows 0 nm while the score item shows inf; both count as failed,
    // with no points.
    EXPECT_EQ(e.checks[1].detail, "0 nm");
    EXPECT_FALSE(e.checks[0].ok || e.checks[1].ok);
    EXPECT_EQ(item(e, "薄片厚度").points, 0);
    EXPECT_EQ(item(e, "薄片厚度").detail, "厚 inf nm（目标 200 nm）");
}

}  // namespace
}  // namespace quorin
