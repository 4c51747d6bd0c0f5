/*
 * Holds the JSON form of Operation in place. Operations are built as values, written by
 * write_operation, and read back either by parse_operation from text or by read_operation from an
 * already parsed value, as an object with an "op" key or as an array led by the name. Both readers
 * must give the same operations and the same messages, except that reading text adds a position
 * and notices repeated keys. The position of a kind in the variant ties together its name, its
 * default and its sample, so the tests walk all kinds by index.
 */
#include "core/operation.hpp"
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorin {
namespace {

using json::Json;

// One operation of every kind, with its fields away from their defaults where it has any.
std::vector<Operation> every_kind() {
    // Starting from the defaults keeps the kinds that are not given values below in the list, so a
    // test that walks it meets each of the kOperationCount kinds once.
    std::vector<Operation> ops(kOperationCount);
    for (std::size_t i = 0; i < kOperationCount; ++i) ops[i] = default_operation(i);

    // The indices from here on are positions in the variant, as in the name table: 5 is set_beam,
    // 30 is grab_image. A wrong index would overwrite another kind, which would then drop out of
    // the round trips.
    StageMove move;
    move.x = 0.001;
    move.tilt = -0.25;
    move.relative = true;
    ops[1] = op::MoveStage{move};
    ops[4] = op::SetPretilt{0.6};
    ColumnUpdate u;
    u.current = 1e-10;
    u.stigmator = std::array<double, 2>{0.1, -0.2};
    u.resolution = std::array<std::uint32_t, 2>{1024, 683};
    u.species = IonSpecies::Ar;
    u.on = false;
    ops[5] = op::SetBeam{Beam::Ion, u};
    ops[6] = op::SetFocus{Beam::Electron, 0.004};
    ops[7] = op::SetFieldWidth{Beam::Ion, 2e-5};
    Pattern p;
    p.shape = PatternShape::RegularCrossSection;
    p.centre = {1e-6, -2e-6};
    p.size = {5e-6, 3e-6};
    p.depth = 2e-6;
    p.application = AppFile::Si;
    p.dwell_time = 1e-6;
    // The two patterns set different fields: the first an application file and a dwell time, the
    // second a gas, a rotation, an overlap and a refresh time. Together they carry a value in each
    // field of a pattern, and the list has more than one element.
    Pattern dep;
    dep.gas = Gas::PtDep;
    dep.size = {1e-6, 1e-6};
    dep.depth = 1e-7;
    dep.rotation = 0.5;
    dep.overlap = 0.5;
    dep.refresh_time = 0.01;
    ops[8] = op::StartPatterning{{p, dep}, 50};
    // x is absent while y and z are given, so the round trip has to keep an absent coordinate
    // apart from a zero one.
    ops[13] = op::NeedleMove{std::nullopt, 2e-6, -0.5e-6, true};
    ops[14] = op::NeedleRotate{0.7853981633974483};
    ops[15] = op::NeedleAdaptor{true};
    GasUpdate g;
    g.heat = true;
    g.open = false;
    g.temperature = 45;
    ops[18] = op::SetGas{Gas::WDep, g};
    ops[19] = op::SputterCoat{60, 10};
    Machine m = machine::geometry(MachinePreset::Crossbeam550);
    ops[20] = op::SetMachine{m};
    CryoUpdate c;
    c.n2_flow = 120;
    c.refill_dewar = true;
    ops[23] = op::SetCryo{c};
    ops[27] = op::FastForward{{Pending::Stage, Pending::Vacuum}};
    SpecimenConfig s;
    s.grid1 = GridConfig{300, Film::Holey, Load::Tissue};
    s.grid2 = GridConfig{100, Film::None, Load::Empty};
    ops[28] = op::SetSamples{s, true};
    ops[29] = op::AutoFunction{Beam::Ion, AutoFunction::ContrastBrightness};
    ops[30] = op::GrabImage{ImageRequest{Beam::Ion, 512, 384, 1e-7, 4}};
    return ops;
}

// The array form of an operation: its name, then the values written beside "op".
Json array_form(const Operation& op) {
    // This relies on the object keeping its keys in the order they were written, since an array
    // has only positions to go by. set_focus with "beam":"electron" and "working_distance":0.004
    // becomes ["set_focus","electron",0.004]. Only the top level loses its keys; a nested update
    // stays an object.
    Json obj = operation_to_json(op);
    Json arr = Json::array();
    for (const auto& [key, value] : obj.items()) arr.push_back(value);
    return arr;
}

TEST(Operation, NameTableInVariantOrder) {
    const std::vector<std::string> expected{
        "get_state",     "move_stage",     "stop_stage",      "link_z",         "set_pretilt",   "set_beam",
        "set_focus",     "set_field_width", "start_patterning", "stop_patterning", "needle_insert", "needle_retract",
        "needle_stop",   "needle_move",    "needle_rotate",   "needle_adaptor", "lift_out",      "place_down",
        "set_gas",       "sputter_coat",   "set_machine",     "pump",           "vent",          "set_cryo",
        "sleep",         "wake_up",        "home_stage",      "fast_forward",   "set_samples",   "auto_function",
        "grab_image"};
    // Stops here when a kind was added without its name, because the loop uses the same index for
    // the table and for the variant.
    ASSERT_EQ(kOperationCount, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(operation_name(default_operation(i)), expected[i]);
        EXPECT_EQ(operation_index(expected[i]), i);
    }
    // The lookup is exact: neither a different case nor a trailing space is forgiven.
    EXPECT_EQ(operation_index("Pump"), std::nullopt);
    EXPECT_EQ(operation_index("pump "), std::nullopt);
}

// Which operations set a beam's column settings (a grab of that beam traced meanwhile starts
// again), by name: every operation has its row.
TEST(Operation, ChangedBeamIsTheBeamWhoseSettingsItSets) {
    const std::map<std::string_view, bool> sets_a_beam{
        {"get_state", false},     {"move_stage", false},     {"stop_stage", false},     {"link_z", false},
        {"set_pretilt", false},   {"set_beam", true},        {"set_focus", true},       {"set_field_width", true},
        {"start_patterning", false}, {"stop_patterning", false}, {"needle_insert", false}, {"needle_retract", false},
        {"needle_stop", false},   {"needle_move", false},    {"needle_rotate", false},  {"needle_adaptor", false},
        {"lift_out", false},      {"place_down", false},     {"set_gas", false},        {"sputter_coat", false},
        {"set_machine", false},   {"pump", false},           {"vent", false},           {"set_cryo", false},
        {"sleep", false},         {"wake_up", false},        {"home_stage", false},     {"fast_forward", false},
        {"set_samples", false},   {"auto_function", true},   {"grab_image", false}};
    // Equal sizes here and the lookup of each name below together show that the table has one row
    // for each kind and no row left over from a renamed one.
    ASSERT_EQ(sets_a_beam.size(), kOperationCount);
    for (std::size_t i = 0; i < kOperationCount; ++i) {
        const Operation op = default_operation(i);
        SCOPED_TRACE(operation_name(op));
        // An assertion rather than an expectation, since at() on the next line would throw for a
        // name without a row.
        ASSERT_TRUE(sets_a_beam.contains(operation_name(op)));
        // A default operation that has a beam names the electron one, which is why that is the
        // answer expected for each row marked true.
        EXPECT_EQ(changed_beam(op), sets_a_beam.at(operation_name(op)) ? std::optional(Beam::Electron) : std::nullopt);
    }
    // The beam named, not always the electron one; a grab of the ion beam sets nothing.
    EXPECT_EQ(changed_beam(op::SetBeam{Beam::Ion, {}}), Beam::Ion);
    EXPECT_EQ(changed_beam(op::SetFocus{Beam::Ion, 0.01}), Beam::Ion);
    EXPECT_EQ(changed_beam(op::SetFieldWidth{Beam::Ion, 1e-5}), Beam::Ion);
    EXPECT_EQ(changed_beam(op::AutoFunction{Beam::Ion, AutoFunction::Focus}), Beam::Ion);
    EXPECT_EQ(changed_beam(op::GrabImage{{Beam::Ion, 64, 48, std::nullopt, std::nullopt}}), std::nullopt);
}

TEST(Operation, EveryKindRoundTripsInBothFormsFromTextAndFromParsedValues) {
    for (const Operation& op : every_kind()) {
        SCOPED_TRACE(std::string(operation_name(op)));
        const std::string compact = write_operation(op);
        ASSERT_TRUE(compact.starts_with(R"({"op":")" + std::string(operation_name(op)) + "\""));
        // Three texts for each operation, compact, indented and array, each go through both
        // readers, so one kind is read six times.
        for (const std::string& text : {compact, write_operation(op, true), json::dump_compact(array_form(op))}) {
            auto from_text = parse_operation(text);
            ASSERT_TRUE(from_text.ok()) << text << ": " << from_text.error().display();
            EXPECT_EQ(*from_text, op) << text;
            auto from_value = read_operation(Json::parse(text));
            ASSERT_TRUE(from_value.ok()) << text << ": " << from_value.error().display();
            EXPECT_EQ(*from_value, op) << text;
            // Whichever form was read, writing the result again must give the compact object text,
            // so nothing of the input's layout or form lingers in the operation.
            EXPECT_EQ(write_operation(*from_text), compact);
        }
    }
}

// The fields of a stage move or an image request stand beside "op" rather than under a key of
// their own. An absent optional value is written as null instead of being left out, and so is NaN,
// which JSON cannot express.
TEST(Operation, WritesOpFirstFlatPayloadsAndNulls) {
    struct Case {
        Operation op;
        std::string text;
    };
    StageMove x_only;
    x_only.x = 0.001;
    const std::vector<Case> cases{
        {op::Pump{}, R"({"op":"pump"})"},
        {op::SetFocus{Beam::Electron, 0.004}, R"({"op":"set_focus","beam":"electron","working_distance":0.004})"},
        {op::NeedleMove{std::nullopt, std::nullopt, 0.5, true},
         R"({"op":"needle_move","x":null,"y":null,"z":0.5,"relative":true})"},
        {op::MoveStage{x_only},
         R"({"op":"move_stage","x":0.001,"y":null,"z":null,"tilt":null,"rotation":null,"relative":false})"},
        {op::GrabImage{ImageRequest{Beam::Ion, 64, 32, std::nullopt, std::nullopt}},
         R"({"op":"grab_image","beam":"ion","width":64,"height":32,"dwell_time":null,"frames":null})"},
        {op::FastForward{}, R"({"op":"fast_forward","which":[]})"},
        {op::SetPretilt{std::nan("")}, R"({"op":"set_pretilt","pretilt":null})"},
        {op::SetPretilt{-0.0}, R"({"op":"set_pretilt","pretilt":-0.0})"},
    };
    // Texts are compared, not operations: NaN is unequal to itself, and -0.0 equals 0.0, so
    // comparing values would fail on the first and overlook a lost sign in the second.
    for (const auto& c : cases) EXPECT_EQ(write_operation(c.op), c.text);
    EXPECT_EQ(write_operation(op::Pump{}, true), "{\n  \"op\": \"pump\"\n}");
}

// Readers are more lenient than the writer: "op" may come anywhere in an object, unknown keys are
// ignored, an optional field may be null or left out, and an integer serves as a number. An enum
// value may also be written as an object with a null, as in {"ion":null}. An array may stop before
// trailing fields that have defaults: needle_move takes three values and leaves relative false.
TEST(Operation, ReadsTheAcceptedShapes) {
    StageMove x_only;
    x_only.x = 0.001;
    // Only the current is set; the array and the object spelling of set_beam must both produce
    // this update with its other fields untouched.
    ColumnUpdate current;
    current.current = 1e-10;
    struct Case {
        std::string text;
        Operation expected;
    };
    const std::vector<Case> cases{
        {R"({"op":"pump","x":1})", op::Pump{}},
        {R"(["pump"])", op::Pump{}},
        {R"({"x":0.001,"op":"move_stage"})", op::MoveStage{x_only}},
        {R"({"op":"move_stage","x":0.001,"relative":null})", op::MoveStage{x_only}},
        {R"(["move_stage",0.001,null,null,null,null])", op::MoveStage{x_only}},
        {R"({"op":"needle_move"})", op::NeedleMove{}},
        {R"(["needle_move",null,null,0.5])", op::NeedleMove{std::nullopt, std::nullopt, 0.5, false}},
        {R"({"op":"fast_forward"})", op::FastForward{}},
        {R"(["fast_forward"])", op::FastForward{}},
        {R"({"op":"fast_forward","which":["cryo"]})", op::FastForward{{Pending::Cryo}}},
        {R"({"op":"set_pretilt","pretilt":5})", op::SetPretilt{5.0}},
        {R"(["set_beam","ion",{"current":1e-10}])", op::SetBeam{Beam::Ion, current}},
        {R"({"op":"set_beam","beam":"ion","update":{"current":1e-10}})", op::SetBeam{Beam::Ion, current}},
        {R"({"op":"auto_function","beam":{"ion":null},"function":{"focus":null}})",
         op::AutoFunction{Beam::Ion, AutoFunction::Focus}},
        {R"(["grab_image","ion",512,384])", op::GrabImage{ImageRequest{Beam::Ion, 512, 384, std::nullopt, std::nullopt}}},
        {R"({"op":"grab_image","beam":"electron","width":16,"height":16,"frames":null,"extra":[1,2]})",
         op::GrabImage{ImageRequest{Beam::Electron, 16, 16, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto r = parse_operation(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(Operation, RefusalsNameTheProblemAndTextAddsWhereReadingStopped) {
    // The list is built from the name table, so the expected message follows it when a kind is
    // added: "one of `get_state`, `move_stage`" and so on.
    std::string all_names;
    for (std::size_t i = 0; i < kOperationNames.size(); ++i)
        all_names += (i == 0 ? "one of `" : ", `") + std::string(kOperationNames[i]) + "`";
    struct Case {
        std::string text;
        std::string message;  // as read from a parsed value
        std::string where;    // what reading the text adds
    };
    // A wrong scalar is placed at its last character: in {"op":"set_pretilt","pretilt":true} the
    // value ends at column 34. An absent field or a wrong length shows only at the closing
    // bracket, and an error inside a nested update is placed where that update closes, column 50
    // for the "heat":1 case. Array lengths leave out the name, so ["pump",1] has length 1.
    const std::vector<Case> cases{
        {R"({"pretilt":1})", "missing field `op`", " at line 1 column 13"},
        {R"([])", "missing field `op`", " at line 1 column 2"},
        {R"({"op":5})", "invalid type: integer `5`, expected an operation name", " at line 1 column 7"},
        {R"([true])", "invalid type: boolean `true`, expected an operation name", " at line 1 column 5"},
        {R"({"op":"Pump"})", "unknown variant `Pump`, expected " + all_names, " at line 1 column 12"},
        {R"("pump")", "invalid type: string \"pump\", expected a tagged operation", " at line 1 column 6"},
        {R"(null)", "invalid type: null, expected a tagged operation", " at line 1 column 4"},
        {R"({"op":"set_pretilt"})", "missing field `pretilt`", " at line 1 column 20"},
        {R"({"op":"set_gas","gas":"pt_dep"})", "missing field `update`", " at line 1 column 31"},
        {R"({"op":"set_pretilt","pretilt":true})", "invalid type: boolean `true`, expected a number",
         " at line 1 column 34"},
        {R"({"op":"set_pretilt","pretilt":null})", "invalid type: null, expected a number", " at line 1 column 34"},
        {R"(["pump",1])", "invalid length 1, expected `pump` with no values", " at line 1 column 10"},
        {R"(["set_pretilt"])", "invalid length 0, expected `set_pretilt` with 1 value", " at line 1 column 15"},
        {R"(["set_pretilt",0.1,2])", "invalid length 2, expected `set_pretilt` with 1 value",
         " at line 1 column 21"},
        {R"(["needle_move",1])", "invalid length 1, expected `needle_move` with 3 to 4 values",
         " at line 1 column 17"},
        {R"(["move_stage",1])", "invalid length 1, expected an array of 5 to 6 elements", " at line 1 column 16"},
        {R"({"op":"set_gas","gas":"pt_dep","update":{"heat":1}})", "invalid type: integer `1`, expected a boolean",
         " at line 1 column 50"},
        {R"({"op":"auto_function","beam":"ion","function":"Focus"})",
         "unknown variant `Focus`, expected one of `focus`, `stigmator`, `contrast_brightness`",
         " at line 1 column 53"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text goes through both readers, so the two messages can differ only by the
        // position.
        auto parsed = read_operation(Json::parse(c.text));
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().display(), c.message);
        auto text = parse_operation(c.text);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().display(), c.message + c.where);
    }
}

TEST(Operation, RepeatedKeysAreRefusedInTextAndTheLastWinsInParsedValues) {
    const std::string text = "{\"op\":\"set_pretilt\",\n \"pretilt\":0.1,\n \"pretilt\":0.2}";
    auto from_text = parse_operation(text);
    ASSERT_FALSE(from_text.ok());
    // The position is the end of the repeated key, before its value is read: on the third line a
    // space and the nine characters of "pretilt" reach column 10.
    EXPECT_EQ(from_text.error().display(), "duplicate field `pretilt` at line 3 column 10");
    // Json::parse has already kept only the last value by the time read_operation sees the object,
    // so the repetition can be noticed only while reading text.
    auto from_value = read_operation(Json::parse(text));
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(*from_value, Operation(op::SetPretilt{0.2}));

    auto twice = parse_operation(R"({"op":"pump","op":"vent"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().display(), "duplicate field `op` at line 1 column 17");
}

TEST(Operation, NonFiniteNumbersAreFoundAndDoNotReadBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Operation& op : every_kind()) EXPECT_TRUE(all_finite(op)) << operation_name(op);
    // The bad values are placed where a shallow check would pass them by: in the second pattern of
    // a list, in an optional field, or in the second element of a pair.
    Pattern p;
    p.dwell_time = inf;
    StageMove m;
    m.rotation = -inf;
    ColumnUpdate u;
    u.beam_shift = std::array<double, 2>{0, nan};
    Machine machine;
    machine.tilt_range[1] = nan;
    const std::vector<Operation> bad{op::SetPretilt{nan},
                                     op::StartPatterning{{Pattern{}, p}, 1},
                                     op::MoveStage{m},
                                     op::SetBeam{Beam::Electron, u},
                                     op::NeedleMove{std::nullopt, inf, std::nullopt, false},
                                     op::SetMachine{machine},
                                     op::GrabImage{ImageRequest{Beam::Ion, 16, 16, nan, 1}}};
    for (const Operation& op : bad) {
        EXPECT_FALSE(all_finite(op)) << operation_name(op);
        // Writing does not fail on such a value, so a caller that needs the operation to survive
        // the trip has to ask all_finite first.
        auto back = parse_operation(write_operation(op));
        // A null in a required number is refused; one in an optional number reads as absent,
        // which is not the operation that was written either.
        EXPECT_TRUE(!back.ok() || !(*back == op)) << write_operation(op);
    }
}

TEST(Operation, TextMustBeOneValueOfBoundedDepth) {
    // The first object takes 13 characters and a space follows, so the second one starts at column
    // 15.
    auto trailing = parse_operation(R"({"op":"pump"} {"op":"vent"})");
    ASSERT_FALSE(trailing.ok());
    EXPECT_NE(trailing.error().display().find("expected end of input at line 1 column 15"), std::string::npos)
        << trailing.error().display();

    // An ignored key may hold deep values up to the cap, never beyond it.
    auto nested = [](std::size_t depth) {
        // The outer object is itself one level, hence depth - 1 arrays inside it.
        return R"({"op":"pump","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(parse_operation(nested(json::kMaxNesting)).ok());
    auto deep = parse_operation(nested(json::kMaxNesting + 1));
    ASSERT_FALSE(deep.ok());
    // The text before the first bracket is 17 characters long. With the object as level 1, the
    // 512th bracket opens level 513, at column 17 + 512 = 529.
    EXPECT_EQ(deep.error().display(), "nesting deeper than 512 levels at line 1 column 529");
    auto very_deep = parse_operation(std::string(200000, '['));
    ASSERT_FALSE(very_deep.ok());
    // With no object around them, the 513th bracket is the first one too deep. Reading stops
    // there, so the nesting it follows is bounded by the cap and not by the length of the input.
    EXPECT_EQ(very_deep.error().display(), "nesting deeper than 512 levels at line 1 column 513");
}

}  // namespace
}  // namespace quorin
