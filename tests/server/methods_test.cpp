// The 21 methods: the operation each request becomes, every refusal with its text (and that
// nothing reaches the simulator then), and the replies made of what the simulator answers.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "server/convert.hpp"
#include "server/methods.hpp"
#include "tests/microscope_fixture.hpp"

namespace quorin::server {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A simulator stand-in that records what reaches it and answers as told.
struct Recorder {
    // Operations in the order they arrived, refused ones included. Tests that expect exactly one
    // clear it before the call.
    std::vector<Operation> ops;
    // Beams asked for through the second callback, kept apart from `ops` so that a test can tell a
    // presets query from an operation.
    std::vector<Beam> preset_beams;
    // Must hold a callable before an operation runs, since calling an empty std::function throws.
    // The fixture sets one that answers with the state, and a test may replace it at any point:
    // the backend looks it up again on each operation, so the methods need not be rebuilt.
    std::function<Result<Reply>(const Operation&)> answer;
    // Returned whichever beam is asked for, so the reply alone does not show that the right beam
    // was passed on; `preset_beams` does.
    Presets presets = column::presets(Beam::Ion, IonSource::Plasma);
};

// Builds the method table over a backend that writes into the recorder. Requests go straight to a
// method's prepare step and then to its work, on the test's own thread, so no server, connection
// or work pool takes part.
class Methods : public ::testing::Test {
protected:
    // The members below already have their initial values when this body runs, so `state` and
    // `rec` can be used here.
    Methods() {
        // The answer captures a copy and not the fixture, so a later change to `state` does not
        // alter what the simulator answers.
        const MicroscopeState s = state;
        rec->answer = [s](const Operation&) -> Result<Reply> { return Reply{s}; };
        // The callbacks share ownership of the recorder, which therefore lives as long as anything
        // that still holds them.
        auto r = rec;
        methods = microscope_methods(Backend{[r](Operation op) {
                                                 // Recorded before answering, so an operation counts
                                                 // as having reached the simulator even when the
                                                 // answer is an error.
                                                 r->ops.push_back(op);
                                                 // The answer gets a reference into the vector. It
                                                 // holds only until `ops` grows or is cleared, so an
                                                 // answer must not keep it or touch `ops`.
                                                 return r->answer(r->ops.back());
                                             },
                                             [r](Beam b) -> Result<Presets> {
                                                 r->preset_beams.push_back(b);
                                                 return r->presets;
                                             }});
    }

    // Searches by full path, so GetState is found as /quorin.v1.Microscope/GetState. The reference
    // points into `methods` and lasts as long as that vector is left alone.
    const Method& method(const std::string& name) const {
        for (const Method& m : methods)
            if (m.path == "/quorin.v1.Microscope/" + name) return m;
        // A misspelt name in a test ends it with an exception instead of looking like a refusal by
        // the server.
        throw std::runtime_error("no method " + name);
    }

    // Prepares `name` with the request written in text form and runs its work, if any.
    Outcome call(const std::string& name, const std::string& request_text) {
        // A refusal and a result come back in the same form, so callers tell them apart by the
        // status alone.
        const Method& m = method(name);
        // The method holds only a prototype of its request type. New() makes an empty, writable
        // message of that type, which the caller owns.
        std::unique_ptr<google::protobuf::Message> request(m.request->New());
        // Thrown and not returned: otherwise a typing error in a test's request could pass for a
        // refusal by the method under test.
        if (!google::protobuf::TextFormat::ParseFromString(request_text, request.get()))
            throw std::runtime_error("bad request text: " + request_text);
        Prepared p = m.prepare(*request);
        // Empty work means that prepare refused the request. Its status is passed on with an empty
        // reply, and nothing is run.
        if (!p.work) return {p.refusal, {}};
        return p.work();
    }

    // Both the simulator's default answer and the value that state replies are compared with.
    MicroscopeState state = fresh_state();
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::vector<Method> methods;
};

TEST_F(Methods, ServeTheTwentyOnePathsInServiceOrder) {
    const char* names[] = {"GetState",        "MoveStage",      "StopStage",   "LinkZ",      "SetPretilt",
                           "SetBeam",         "RunAutoFunction", "GetPresets", "StartPatterning", "StopPatterning",
                           "SetSamples",      "SetMachine",     "System",      "FastForward", "SetGas",
                           "SputterCoat",     "Needle",         "NeedleMove",  "SetFocus",   "SetFieldWidth",
                           "GrabImage"};
    // Must stop the test on a mismatch, because the loop below indexes `names` by positions in
    // `methods`.
    ASSERT_EQ(methods.size(), std::size(names));
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(methods[i].path, std::string("/quorin.v1.Microscope/") + names[i]);
        // Ties the prototype to the path: GetState must come with GetStateRequest, so a method
        // registered with another method's request type fails here.
        EXPECT_EQ(methods[i].request->GetDescriptor()->name(), std::string(names[i]) + "Request");
    }
}

// Builds a ColumnUpdate inside an initializer: `set` fills in the fields that matter and the
// others stay absent. An expected value thus names just what the request is meant to change.
ColumnUpdate update(auto&& set) {
    ColumnUpdate u;
    set(u);
    return u;
}

// GetPresets and GrabImage are not in this table. The first makes no operation, and the second
// needs an image as its answer, while the fixture answers with a state.
TEST_F(Methods, BuildTheOperationOfEachRequest) {
    // What the first pattern of the two-pattern request must become; `bare` is the second.
    Pattern circle;
    circle.shape = PatternShape::Circle;
    circle.gas = Gas::EnhEtch;
    // Written as "si_o2" in the request. The names are case-sensitive: the refusal test has "SI"
    // turned down.
    circle.application = AppFile::SiO2;
    circle.centre = {1e-6, -2e-6};
    circle.depth = 1e-7;
    // The request writes this zero out, so it is expected as a given value and not as an absent
    // one.
    circle.dwell_time = 0.0;
    Pattern bare;  // shape 1, everything else absent
    // The request gives this pattern gas 9, yet no gas is expected: an unknown gas number in a
    // pattern is dropped, whereas SetGas refuses one.
    bare.shape = PatternShape::Rectangle;

    struct Case {
        const char* method;
        std::string request;
        Operation op;
    };
    // Several entries fix what is quietly ignored. A resolution needs both sides, so a width of
    // 768 alone sets none. Species 6 or -1 and an unspecified mode leave those fields absent. A
    // patterning speed of 0, -2, nan or -inf becomes 1.0, while 2.5 is kept. Numbers an action
    // does not use are not checked, such as a nan rotation with a needle insert. FastForward keeps
    // the order and the duplicates of its list: stage, gis_heating, stage stays three entries.
    const Case cases[] = {
        {"GetState", "", op::GetState{}},
        {"MoveStage", "x: 0.001", op::MoveStage{StageMove{0.001, {}, {}, {}, {}, false}}},
        {"MoveStage", "z: 0 rotation: -1 relative: true", op::MoveStage{StageMove{{}, {}, 0.0, {}, -1.0, true}}},
        {"StopStage", "", op::StopStage{}},
        {"LinkZ", "", op::LinkZ{}},
        {"SetPretilt", "", op::SetPretilt{0}},
        {"SetPretilt", "pretilt: 0.5", op::SetPretilt{0.5}},
        {"SetBeam", "beam: BEAM_ION voltage: 0 resolution_width: 768",
         op::SetBeam{Beam::Ion, update([](ColumnUpdate& u) { u.voltage = 0.0; })}},
        {"SetBeam", "beam: BEAM_ELECTRON species: 6 detector: DETECTOR_ICE mode: SIGNAL_MODE_UNSPECIFIED",
         op::SetBeam{Beam::Electron, update([](ColumnUpdate& u) { u.detector = Detector::Ice; })}},
        {"SetBeam", "beam: BEAM_ION species: -1", op::SetBeam{Beam::Ion, {}}},
        {"SetBeam",
         "beam: BEAM_ION species: SPECIES_GA mode: SIGNAL_MODE_SI resolution_width: 768 resolution_height: 512 "
         "stigmator { x: 1 } beam_shift { } on: false blanked: true line_integration: 4 dwell_time: 1e-6 "
         "current: 1e-9 working_distance: 0.0165 horizontal_field_width: 1e-4 scan_rotation: 0.1 brightness: 0.5 "
         "contrast: 0.25",
         op::SetBeam{Beam::Ion, update([](ColumnUpdate& u) {
                         u.species = IonSpecies::Ga;
                         u.mode = SignalMode::Si;
                         // Set because the request gives both width and height.
                         u.resolution = std::array<std::uint32_t, 2>{768, 512};
                         // The request gives only x, so y counts as 0 once the stigmator message
                         // is present.
                         u.stigmator = std::array<double, 2>{1, 0};
                         // An empty `beam_shift { }` is still present and means a shift of zero,
                         // unlike leaving the field out.
                         u.beam_shift = std::array<double, 2>{0, 0};
                         // An explicit false has to arrive as a value; if it were treated as
                         // absent, a beam could not be switched off.
                         u.on = false;
                         u.blanked = true;
                         u.line_integration = 4;
                         u.dwell_time = 1e-6;
                         u.current = 1e-9;
                         u.working_distance = 0.0165;
                         u.horizontal_field_width = 1e-4;
                         u.scan_rotation = 0.1;
                         u.brightness = 0.5;
                         u.contrast = 0.25;
                     })}},
        {"RunAutoFunction", "beam: BEAM_ELECTRON function: AUTO_FUNCTION_CONTRAST_BRIGHTNESS",
         op::AutoFunction{Beam::Electron, AutoFunction::ContrastBrightness}},
        {"RunAutoFunction", "beam: BEAM_ION function: AUTO_FUNCTION_FOCUS", op::AutoFunction{Beam::Ion, AutoFunction::Focus}},
        {"StartPatterning", "", op::StartPatterning{{}, 1.0}},
        {"StartPatterning", "speed: -2", op::StartPatterning{{}, 1.0}},
        {"StartPatterning", "speed: nan", op::StartPatterning{{}, 1.0}},
        {"StartPatterning", "speed: -inf", op::StartPatterning{{}, 1.0}},
        {"StartPatterning",
         "speed: 2.5 patterns { shape: PATTERN_SHAPE_CIRCLE gas: GAS_ENH_ETCH application: \"si_o2\" "
         "centre { x: 1e-6 y: -2e-6 } depth: 1e-7 dwell_time: 0 } patterns { shape: PATTERN_SHAPE_RECTANGLE gas: 9 }",
         op::StartPatterning{{circle, bare}, 2.5}},
        {"StopPatterning", "", op::StopPatterning{}},
        {"SetSamples", "samples { grid1 { mesh: 300 film: 2 load: 1 } grid2 { } } clear_edits: true",
         op::SetSamples{SpecimenConfig{{300, Film::Holey, Load::Cells}, {0, Film::None, Load::Empty}}, true}},
        {"SetMachine", "machine { }",
         op::SetMachine{Machine{MachinePreset::Custom, 0, 0, 0, IonSource::Plasma, {0, 0}}}},
        {"SetMachine",
         "machine { preset: \"tescan\" ion_source: \"gallium\" column_angle: 0.95 sem_wd: 0.005 fib_wd: 0.016 "
         "tilt_min: -0.5 tilt_max: 1.2 }",
         op::SetMachine{Machine{MachinePreset::Tescan, 0.95, 0.005, 0.016, IonSource::Gallium, {-0.5, 1.2}}}},
        {"System", "action: SYSTEM_ACTION_PUMP", op::Pump{}},
        {"System", "action: SYSTEM_ACTION_VENT n2_flow: 5", op::Vent{}},
        {"System", "action: SYSTEM_ACTION_SLEEP", op::Sleep{}},
        {"System", "action: SYSTEM_ACTION_WAKE_UP", op::WakeUp{}},
        {"System", "action: SYSTEM_ACTION_HOME_STAGE", op::HomeStage{}},
        {"System", "action: SYSTEM_ACTION_CRYO", op::SetCryo{}},
        {"System", "action: SYSTEM_ACTION_CRYO n2_flow: 100 shield_in: false refill_dewar: true",
         op::SetCryo{CryoUpdate{100.0, {}, false, true}}},
        {"FastForward", "", op::FastForward{}},
        {"FastForward", "which: \"stage\" which: \"gis_heating\" which: \"stage\"",
         op::FastForward{{Pending::Stage, Pending::GisHeating, Pending::Stage}}},
        {"SetGas", "gas: GAS_ENH_ETCH heat: true flow: 50", op::SetGas{Gas::EnhEtch, GasUpdate{true, {}, {}, 50.0, {}}}},
        {"SetGas", "gas: GAS_PT_DEP insert: false open: true temperature: 45",
         op::SetGas{Gas::PtDep, GasUpdate{{}, false, true, {}, 45.0}}},
        {"SputterCoat", "seconds: 10 current_ma: 20", op::SputterCoat{10, 20}},
        {"Needle", "action: NEEDLE_ACTION_INSERT rotation: nan", op::NeedleInsert{}},
        {"Needle", "action: NEEDLE_ACTION_RETRACT", op::NeedleRetract{}},
        {"Needle", "action: NEEDLE_ACTION_STOP", op::NeedleStop{}},
        {"Needle", "action: NEEDLE_ACTION_ROTATE rotation: 0.5", op::NeedleRotate{0.5}},
        {"Needle", "action: NEEDLE_ACTION_LIFT_OUT", op::LiftOut{}},
        {"Needle", "action: NEEDLE_ACTION_PLACE_DOWN", op::PlaceDown{}},
        {"Needle", "action: NEEDLE_ACTION_ADAPTOR_ON", op::NeedleAdaptor{true}},
        {"Needle", "action: NEEDLE_ACTION_ADAPTOR_OFF", op::NeedleAdaptor{false}},
        {"NeedleMove", "z: 0.5 relative: true", op::NeedleMove{{}, {}, 0.5, true}},
        {"NeedleMove", "x: 0 y: -1", op::NeedleMove{0.0, -1.0, {}, false}},
        {"SetFocus", "beam: BEAM_ION working_distance: 0.0165", op::SetFocus{Beam::Ion, 0.0165}},
        {"SetFieldWidth", "beam: BEAM_ELECTRON", op::SetFieldWidth{Beam::Electron, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.request);
        // Without this the operations of earlier entries would pile up and the count of one below
        // would fail.
        rec->ops.clear();
        const Outcome out = call(c.method, c.request);
        ASSERT_TRUE(out.status.ok()) << out.status.error_message();
        // Shows that a request becomes one operation and no more, and guards the access to the
        // first element below.
        ASSERT_EQ(rec->ops.size(), 1u);
        // Compared as a plain truth value, with both operations written out as text on failure.
        EXPECT_TRUE(rec->ops[0] == c.op) << write_operation(rec->ops[0]) << "\nwant " << write_operation(c.op);
    }
}

// Checks how the grab's optional numbers are normalised before they reach the simulator.
TEST_F(Methods, BuildTheImageRequestOfAGrab) {
    // The answer has to be an image here: a grab answered with a state ends as an INTERNAL error
    // and would fail the status check.
    Image img;
    img.state = state;
    img.width = img.height = 16;
    // 16 x 16 = 256 pixels, so the buffer matches the size given above.
    img.pixels.assign(256, 9);
    rec->answer = [img](const Operation&) -> Result<Reply> { return Reply{img}; };
    struct Case {
        std::string request;
        ImageRequest want;
    };
    // Zero frames and a dwell time of -1, nan or -inf become absent. Sizes and frame counts are
    // passed on without a limit at this level: 8193 x 20000 and 65 frames arrive unchanged. A
    // missing width or height arrives as 0.
    const Case cases[] = {
        {"beam: BEAM_ELECTRON", ImageRequest{Beam::Electron, 0, 0, {}, {}}},
        {"beam: BEAM_ION width: 0 height: 300 frames: 0 dwell_time: -1", ImageRequest{Beam::Ion, 0, 300, {}, {}}},
        {"beam: BEAM_ION dwell_time: nan frames: 65", ImageRequest{Beam::Ion, 0, 0, {}, 65u}},
        {"beam: BEAM_ION dwell_time: -inf", ImageRequest{Beam::Ion, 0, 0, {}, {}}},
        {"beam: BEAM_ELECTRON width: 8193 height: 20000 dwell_time: 1e-6 frames: 2",
         ImageRequest{Beam::Electron, 8193, 20000, 1e-6, 2u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        rec->ops.clear();
        const Outcome out = call("GrabImage", c.request);
        ASSERT_TRUE(out.status.ok()) << out.status.error_message();
        ASSERT_EQ(rec->ops.size(), 1u);
        // The expected request is wrapped in an Operation, the type the recorder stores.
        EXPECT_TRUE(rec->ops[0] == Operation(op::GrabImage{c.want})) << write_operation(rec->ops[0]);
    }
}

// The recorder is not cleared between entries, so the two checks after the loop cover all of them
// together.
TEST_F(Methods, RefuseBadRequestsBeforeTheSimulator) {
    // Longer than the 200 characters of a name that a refusal repeats: of 300 Qs the message keeps
    // 200 and adds an ellipsis.
    const std::string long_name(300, 'Q');
    struct Case {
        const char* method;
        std::string request;
        std::string message;
    };
    const std::string beam = "beam must be BEAM_ELECTRON or BEAM_ION";
    // Entries with several errors fix which is reported first. The beam comes before the function,
    // the preset before the ion source, and a pattern's size before its depth. Patterns are
    // checked one after another, so "zz" in the second wins over the bad shape in the third. An
    // unknown film in grid1 is reported even though grid2 is missing. Pattern indexes count from
    // 0, so the second pattern is patterns[1]. For the patterning speed only +inf is refused here;
    // nan and -inf fall back to 1.0 in the operations test.
    const Case cases[] = {
        {"SetBeam", "", beam},
        {"SetBeam", "beam: 3 voltage: 1", beam},
        {"SetFocus", "beam: -1", beam},
        {"SetFieldWidth", "beam: BEAM_UNSPECIFIED", beam},
        {"GrabImage", "width: 16", beam},
        {"GetPresets", "beam: 7", beam},
        {"RunAutoFunction", "beam: 0 function: 0", beam},
        {"RunAutoFunction", "beam: BEAM_ELECTRON function: 0", "unknown auto function"},
        {"RunAutoFunction", "beam: BEAM_ELECTRON function: 4", "unknown auto function"},
        {"StartPatterning", "patterns { }", "unknown pattern shape"},
        {"StartPatterning", "patterns { shape: 6 }", "unknown pattern shape"},
        {"StartPatterning", "patterns { shape: PATTERN_SHAPE_LINE application: \"SI\" }", "unknown application file SI"},
        {"StartPatterning",
         "patterns { shape: 1 } patterns { shape: 1 application: \"zz\" } patterns { shape: 0 }",
         "unknown application file zz"},
        {"StartPatterning", "patterns { shape: 1 application: \"" + long_name + "\" }",
         "unknown application file " + std::string(200, 'Q') + "…"},
        {"StartPatterning", "patterns { shape: 1 } patterns { shape: 2 centre { y: nan } }",
         "patterns[1].centre.y must be finite"},
        {"StartPatterning", "patterns { shape: 1 depth: inf size { x: nan } }", "patterns[0].size.x must be finite"},
        {"StartPatterning", "patterns { shape: 1 overlap: -inf }", "patterns[0].overlap must be finite"},
        {"StartPatterning", "speed: inf", "speed must be finite"},
        {"SetSamples", "clear_edits: true", "samples required"},
        {"SetSamples", "samples { }", "both grids are required"},
        {"SetSamples", "samples { grid2 { } }", "both grids are required"},
        {"SetSamples", "samples { grid1 { film: 5 } }", "unknown film"},
        {"SetSamples", "samples { grid1 { film: -1 } grid2 { } }", "unknown film"},
        {"SetSamples", "samples { grid1 { load: 3 } grid2 { } }", "unknown load"},
        {"SetSamples", "samples { grid1 { } }", "both grids are required"},
        {"SetSamples", "samples { grid1 { } grid2 { film: 2 load: -1 } }", "unknown load"},
        {"SetMachine", "", "machine required"},
        {"SetMachine", "machine { preset: \"Custom\" }", "unknown preset Custom"},
        {"SetMachine", "machine { preset: \"x\" ion_source: \"y\" }", "unknown preset x"},
        {"SetMachine", "machine { ion_source: \"xenon\" }", "unknown ion source xenon"},
        {"SetMachine", "machine { column_angle: nan }", "machine.column_angle must be finite"},
        {"SetMachine", "machine { tilt_max: inf }", "machine.tilt_max must be finite"},
        {"System", "", "action required"},
        {"System", "action: 7", "unknown action"},
        {"System", "action: -1", "unknown action"},
        {"System", "action: SYSTEM_ACTION_CRYO n2_flow: inf", "n2_flow must be finite"},
        {"FastForward", "which: \"stage\" which: \"Stage\"", "unknown pending kind Stage"},
        {"FastForward", "which: \"" + long_name + "\"", "unknown pending kind " + std::string(200, 'Q') + "…"},
        {"SetGas", "", "gas required"},
        {"SetGas", "gas: 6", "gas required"},
        {"SetGas", "gas: -1", "gas required"},
        {"SetGas", "gas: GAS_PT_DEP flow: nan", "flow must be finite"},
        {"SetGas", "gas: GAS_PT_DEP temperature: -inf", "temperature must be finite"},
        {"Needle", "", "unknown needle action"},
        {"Needle", "action: 9", "unknown needle action"},
        {"Needle", "action: -1", "unknown needle action"},
        {"Needle", "action: NEEDLE_ACTION_ROTATE rotation: inf", "rotation must be finite"},
        {"SetPretilt", "pretilt: nan", "pretilt must be finite"},
        {"MoveStage", "x: 0 y: inf tilt: nan", "y must be finite"},
        {"MoveStage", "tilt: -inf", "tilt must be finite"},
        {"SputterCoat", "seconds: nan current_ma: 10", "seconds must be finite"},
        {"SputterCoat", "seconds: 1 current_ma: inf", "current_ma must be finite"},
        {"NeedleMove", "y: nan", "y must be finite"},
        {"SetFocus", "beam: BEAM_ELECTRON working_distance: nan", "working_distance must be finite"},
        {"SetFieldWidth", "beam: BEAM_ION horizontal_field_width: inf", "horizontal_field_width must be finite"},
        {"GrabImage", "beam: BEAM_ION dwell_time: inf", "dwell_time must be finite"},
        {"SetBeam", "beam: BEAM_ION voltage: nan", "voltage must be finite"},
        {"SetBeam", "beam: BEAM_ION stigmator { x: 1 y: -inf }", "stigmator.y must be finite"},
        {"SetBeam", "beam: BEAM_ION brightness: 0.5 contrast: nan", "contrast must be finite"},
    };
    for (const Case& c : cases) {
        // Cut to 120 characters so that the requests with the 300-character name do not flood the
        // failure output.
        SCOPED_TRACE(std::string(c.method) + " " + c.request.substr(0, 120));
        const Outcome out = call(c.method, c.request);
        EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(out.status.error_message(), c.message);
    }
    // Proves that the checks run before the backend is called: a method that sent its operation
    // first and refused afterwards would leave it here.
    EXPECT_TRUE(rec->ops.empty());
    EXPECT_TRUE(rec->preset_beams.empty());
}

TEST_F(Methods, ReplyWithWhatTheSimulatorAnswers) {
    // A state reply.
    Outcome out = call("MoveStage", "x: 0.001");
    ASSERT_TRUE(out.status.ok());
    std::vector<grpc::Slice> slices;
    // A ByteBuffer may hold its bytes in several slices, so they are joined below before parsing.
    ASSERT_TRUE(out.reply.Dump(&slices).ok());
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    pb::MicroscopeState got;
    ASSERT_TRUE(got.ParseFromString(bytes));
    // Protobuf messages have no equality operator, so both sides are compared in serialized form.
    // The expected side goes through the same conversion, so this checks that the state is passed
    // on, not the conversion itself.
    EXPECT_EQ(got.SerializeAsString(), convert::state_to_pb(state).SerializeAsString());

    // The simulator's refusals, by their form.
    rec->answer = [](const Operation&) -> Result<Reply> { return SimError::out_of_range("x", 0.1, -0.055, 0.055); };
    out = call("MoveStage", "x: 0.1");
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    // The field, the value and both bounds given to out_of_range all show up in the text: x, 0.1
    // and [-0.055, 0.055].
    EXPECT_EQ(out.status.error_message(), "x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）");
    rec->answer = [](const Operation&) -> Result<Reply> { return SimError::refused("针上没有带着块"); };
    out = call("Needle", "action: NEEDLE_ACTION_PLACE_DOWN");
    // A refusal without a range gets a different code from the one above, and its text is passed
    // on unchanged.
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(out.status.error_message(), "针上没有带着块");

    // A grab answered without an image.
    const MicroscopeState s = state;
    // The same kind of answer that suits MoveStage is wrong for a grab, which must fail cleanly
    // when the reply holds no image.
    rec->answer = [s](const Operation&) -> Result<Reply> { return Reply{s}; };
    out = call("GrabImage", "beam: BEAM_ION");
    // INTERNAL and not INVALID_ARGUMENT, because the request was valid and the fault lies in the
    // answer.
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(out.status.error_message(), "no image");

    // Presets of the beam asked, without an operation.
    rec->ops.clear();
    // Takes the backend's second callback, so the recorder's `answer` plays no part.
    out = call("GetPresets", "beam: BEAM_ION");
    ASSERT_TRUE(out.status.ok());
    EXPECT_TRUE(rec->ops.empty());
    // The only proof that the beam was passed on, since the recorder returns the same presets for
    // either beam.
    EXPECT_EQ(rec->preset_beams, std::vector<Beam>{Beam::Ion});
    slices.clear();
    ASSERT_TRUE(out.reply.Dump(&slices).ok());
    // Needed because the loop below appends: the bytes of the state reply would otherwise come
    // before the presets.
    bytes.clear();
    for (const auto& x : slices) bytes.append(reinterpret_cast<const char*>(x.begin()), x.size());
    pb::Presets presets;
    ASSERT_TRUE(presets.ParseFromString(bytes));
    EXPECT_EQ(presets.SerializeAsString(), convert::presets_to_pb(rec->presets).SerializeAsString());
}

// Only prepares the requests and never runs their work: the lane and the read-only mark are
// already set in what prepare returns.
TEST_F(Methods, PutGrabsInTheImageLaneAndMarkWhatOnlyReads) {
    for (const Method& m : methods) {
        std::unique_ptr<google::protobuf::Message> request(m.request->New());
        // A request every method accepts as far as its checks go.
        google::protobuf::TextFormat::ParseFromString("", request.get());
        // Null when the request type has no such field. Looking fields up by name lets one loop
        // body serve all the request types.
        const auto* beam = request->GetDescriptor()->FindFieldByName("beam");
        // 1 is a known value of each enum set in this way, whereas 0 is refused for the beam, the
        // function, the action and the gas.
        if (beam) request->GetReflection()->SetEnumValue(request.get(), beam, 1);
        const auto* function = request->GetDescriptor()->FindFieldByName("function");
        if (function) request->GetReflection()->SetEnumValue(request.get(), function, 1);
        const auto* action = request->GetDescriptor()->FindFieldByName("action");
        if (action) request->GetReflection()->SetEnumValue(request.get(), action, 1);
        const auto* gas = request->GetDescriptor()->FindFieldByName("gas");
        if (gas) request->GetReflection()->SetEnumValue(request.get(), gas, 1);
        const auto* samples = request->GetDescriptor()->FindFieldByName("samples");
        // Parsing text clears the message first, so a field set earlier would be lost. A request
        // type that has both samples and one of the fields above would need another order.
        if (samples) google::protobuf::TextFormat::ParseFromString("samples { grid1 { } grid2 { } }", request.get());
        const auto* machine = request->GetDescriptor()->FindFieldByName("machine");
        // Asking for the mutable sub-message is enough to make it present. An empty machine is
        // accepted, while a missing one is refused.
        if (machine) request->GetReflection()->MutableMessage(request.get(), machine);
        const Prepared p = m.prepare(*request);
        // Stops with the method's path and refusal text. A new method with another required field
        // fails here until the request above fills it in.
        ASSERT_TRUE(p.work) << m.path << ": " << p.refusal.error_message();
        // Auto functions share the image lane with grabs; the other methods go to the general
        // lane.
        const bool image = m.path.ends_with("/GrabImage") || m.path.ends_with("/RunAutoFunction");
        EXPECT_EQ(p.lane, image ? WorkPool::Lane::Image : WorkPool::Lane::General) << m.path;
        // Not the same split as the lanes: RunAutoFunction uses the image lane but is not
        // read-only, while GetState and GetPresets are read-only in the general lane.
        const bool reads = m.path.ends_with("/GrabImage") || m.path.ends_with("/GetState") ||
                           m.path.ends_with("/GetPresets");
        EXPECT_EQ(p.read_only, reads) << m.path;
    }
}

}  // namespace
}  // namespace quorin::server
