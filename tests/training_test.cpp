// The training scenarios: their descriptions, the operations that prepare them, reading a
// scenario's name, and the instrument a scenario starts from.
#include "core/training.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/session.hpp"

namespace quorin {
namespace {

using json::Json;

// The micro sign and the Greek mu look alike in many fonts but differ in bytes, so they are
// spelled out as UTF-8 here for the searches below to tell them apart.
const std::string kMicro = "\xc2\xb5";      // U+00B5 MICRO SIGN
const std::string kGreekMu = "\xce\xbc";    // U+03BC, never used for micro
const std::string kEnDash = "\xe2\x80\x93";  // U+2013

TEST(Training, ThreeScenariosWithTitlesParTimesAndHints) {
    struct Case {
        ScenarioId id;
        std::string name;
        std::string title;
        double par;
        std::size_t hints;
    };
    // Keeps the order of `kScenarios`, because the loop pairs the two lists by index; a new
    // scenario needs its row at the same position.
    const std::vector<Case> cases{{ScenarioId::Eucentric, "eucentric", "共心高度", 300, 4},
                                  {ScenarioId::Lamella, "lamella", "细胞薄片", 900, 6},
                                  {ScenarioId::LiftOut, "lift_out", "组织 lift-out", 1800, 4}};
    // Fatal, because the loop runs over `cases`: a longer table would read past the end of
    // `kScenarios`, and a shorter one would leave scenarios unchecked.
    ASSERT_EQ(kScenarios.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(kScenarios[i], c.id);
        const ScenarioInfo info = training::info(c.id);
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.title, c.title);
        EXPECT_EQ(info.par_seconds, c.par);
        EXPECT_EQ(info.hints.size(), c.hints);
        EXPECT_TRUE(info.goal.ends_with("。")) << info.goal;
        for (const std::string& text : info.hints) {
            EXPECT_EQ(text.find(kGreekMu), std::string::npos) << text;
            EXPECT_FALSE(text.empty());
        }
        const std::string written = json::dump_compact(json::to_json(info));
        // The scenario's name is not a field of the info, so it is checked through the written
        // `id`. Matching the start of the text also pins the field order: id, title, goal.
        EXPECT_TRUE(written.starts_with(R"({"id":")" + c.name + R"(","title":")" + c.title + R"(","goal":")"))
            << written;
        // The leading `"]` closes the hints, so they must come just before the par time. The cast
        // gives 300 as "300", to which ".0}" is added; a par time with a fraction would not match.
        EXPECT_TRUE(written.ends_with(R"("],"par_seconds":)" + std::to_string(static_cast<int>(c.par)) + ".0}"))
            << written;
    }
    // The typography the texts rely on: the micro sign, the en dash and full-width brackets.
    const ScenarioInfo eucentric = training::info(ScenarioId::Eucentric);
    EXPECT_NE(eucentric.goal.find("±3 " + kMicro + "m"), std::string::npos);
    EXPECT_NE(eucentric.goal.find("（Thermo 52°，其他机型见「机器」页）"), std::string::npos);
    EXPECT_NE(eucentric.hints[0].find("20 " + kMicro + "m"), std::string::npos);
    const ScenarioInfo lamella = training::info(ScenarioId::Lamella);
    EXPECT_NE(lamella.hints[0].find("10" + kEnDash + "20°"), std::string::npos);
    EXPECT_NE(lamella.hints[5].find("2" + kEnDash + "3 kV"), std::string::npos);
    EXPECT_TRUE(training::info(ScenarioId::LiftOut).hints[3].ends_with("退针。"));
}

TEST(Training, SetUpOperationsLoadTheSamplesAndBringTheChipUnderTheBeams) {
    // The two halves of one set_samples operation. The load of grid 1 goes between them, so adding
    // "cells" gives `"load":"cells"},"grid2":...`.
    const std::string samples_of = R"({"op":"set_samples","samples":{"grid1":{"mesh":200,"film":"holey","load":")";
    const std::string grid2 = R"("},"grid2":{"mesh":200,"film":"continuous","load":"empty"}},"clear_edits":true})";
    struct Case {
        ScenarioId id;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases{
        {ScenarioId::Eucentric,
         {samples_of + "cells" + grid2,
          R"({"op":"move_stage","x":0.006,"y":-0.0,"z":null,"tilt":null,"rotation":null,"relative":false})"}},
        {ScenarioId::Lamella, {samples_of + "cells" + grid2}},
        {ScenarioId::LiftOut, {samples_of + "tissue" + grid2}},
    };
    for (const auto& c : cases) {
        const std::vector<Operation> ops = training::setup(c.id);
        // Fatal, because the next loop indexes the expected texts by the position of the actual
        // operations.
        ASSERT_EQ(ops.size(), c.ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(write_operation(ops[i]), c.ops[i]);
    }
    const std::vector<Operation> eucentric = training::setup(ScenarioId::Eucentric);
    // `std::get` throws if the second operation is not a stage move.
    const StageMove& move = std::get<op::MoveStage>(eucentric[1]).move;
    // Negative zero compares equal to zero, so the sign bit is tested as well; the written form
    // `-0.0` depends on it.
    EXPECT_TRUE(move.y.has_value() && *move.y == 0 && std::signbit(*move.y));
}

TEST(Training, AScenarioStartsFromItsSetUpOnTheTraineesMachine) {
    const Instant start = Instant{} + std::chrono::hours(3);
    const Machine crossbeam = machine::geometry(MachinePreset::Crossbeam350);
    for (ScenarioId id : kScenarios) {
        const std::vector<Recorded> entries = session::scenario_start(id, crossbeam);
        const std::vector<Operation> setup = training::setup(id);
        // One entry more than the set-up, for the machine that is set first.
        ASSERT_EQ(entries.size(), setup.size() + 1);
        EXPECT_EQ(entries[0].op, Operation(op::SetMachine{crossbeam}));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) {
                // Shifted by one by the machine entry: entry 1 holds `setup[0]`.
                EXPECT_EQ(entries[i].op, setup[i - 1]);
            }
            // The whole set-up counts as done at time zero, with no error and the stage at its
            // default pose, even for the entry that follows a move.
            EXPECT_EQ(entries[i].t, 0.0);
            EXPECT_FALSE(entries[i].error.has_value());
            EXPECT_FALSE(entries[i].touch);
            EXPECT_EQ(entries[i].stage, StagePose{});
            EXPECT_EQ(entries[i].ion_surface_angle, 0.0);
        }
        // Replaying the entries shows that they really produce the starting instrument, not just
        // that the list looks right.
        auto m = session::replay(entries, start);
        ASSERT_TRUE(m.ok());
        // The stage move needs time to finish, so the state is read five seconds after the start.
        m->settle(start + std::chrono::seconds(5));
        const MicroscopeState s = m->snapshot(start + std::chrono::seconds(5));
        EXPECT_EQ(s.machine, crossbeam);
        // Each set-up begins with its samples, so `setup[0]` holds them for every scenario.
        EXPECT_EQ(s.samples, std::get<op::SetSamples>(setup[0]).samples);
        // Only the eucentric set-up moves the stage, to x = 0.006; the others stay at 0.
        EXPECT_EQ(s.stage.x, id == ScenarioId::Eucentric ? 0.006 : 0.0);
    }
}

TEST(Training, ScenarioNamesReadExactlyAsNameOrOneKeyObject) {
    struct Case {
        std::string text;
        std::optional<ScenarioId> id;
        // Compared only when `id` is empty, so accepted rows leave it blank.
        std::string refusal;
    };
    // Case matters in both forms, so `Lamella` and `LIFT_OUT` are unknown names. In the object
    // form the value must be null: `{"lamella":1}` has a known name but is refused for its 1.
    const std::vector<Case> cases{
        {R"("eucentric")", ScenarioId::Eucentric, ""},
        {R"("lift_out")", ScenarioId::LiftOut, ""},
        {R"({"lamella":null})", ScenarioId::Lamella, ""},
        {R"("Lamella")", std::nullopt, "unknown variant `Lamella`, expected one of `eucentric`, `lamella`, `lift_out`"},
        {R"({"LIFT_OUT":null})", std::nullopt,
         "unknown variant `LIFT_OUT`, expected one of `eucentric`, `lamella`, `lift_out`"},
        {R"(2)", std::nullopt, "invalid type: integer `2`, expected a variant name"},
        {R"({"lamella":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<ScenarioId>(Json::parse(c.text));
        // Fatal, so that past this line both sides agree: in the accepted branch `r` and `c.id`
        // both hold a value and can be dereferenced.
        ASSERT_EQ(r.ok(), c.id.has_value()) << c.text;
        if (r.ok()) {
            EXPECT_EQ(*r, *c.id);
        } else {
            EXPECT_EQ(r.error().display(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace quorin
