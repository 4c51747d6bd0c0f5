// The command layer without a window: dispatch, argument reading, answers exactly once, and
// the commands on real files in a temporary data folder.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app_test_support.hpp"

namespace quorin::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Drives the command layer as its caller would and checks what comes back. Tests on the fixture go
// through call(), which dispatches a name with JSON text, waits for the responder and returns an
// Outcome: the answer, the thread it came on and a shared count of answers. Each test gets a fresh
// fixture with its own data folder, log and pools, so counts of log entries start at zero. The
// tests at the end leave dispatch out and check Call, Runtime and run_guarded directly.
struct Outcome {
    Answer answer;
    std::thread::id thread;
    // How often the responder was called: final once no job that could answer again is left.
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
};

class Commands : public ::testing::Test {
protected:
    // The members are already built when SetUp runs, so the tests rely on the data folder being
    // looked up when a command runs, not when the store is constructed.
    void SetUp() override { env.set("XDG_DATA_HOME", (tmp.path() / "xdg").string()); }

    // Dispatches a call and waits for its answer (at most 30 s).
    Outcome call(const std::string& name, const std::string& args, bool* answered_inline = nullptr) {
        // Promise and counter are shared with the responder, because a job that answers after the
        // 30 s below would otherwise write to locals that are gone.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        bool handled = dispatch(context, name, args, [promise, count](Answer a) {
            // Only the first answer fulfils the promise, since a second set_value would throw.
            // Later answers still raise the count, and the returned Outcome shares that counter,
            // so a test can see them afterwards.
            if (++*count == 1) promise->set_value(Outcome{std::move(a), std::this_thread::get_id(), count});
        });
        EXPECT_TRUE(handled) << name;
        // A wait of zero seconds straight after dispatch tells whether the answer is there
        // already. A fast worker could also make this true, so a test for inline answers has to
        // compare the thread as well.
        if (answered_inline)
            *answered_inline = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        // The local promise stays alive here, so a responder dropped without a call shows up as
        // this timeout and not as a broken promise. An unhandled name therefore also costs the
        // full 30 s.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return {};
        }
        return future.get();
    }

    // The pools end before the context and the store their jobs use.
    ~Commands() override { runtime.stop_and_join(); }

    // Members are destroyed in reverse order, so the folder outlives the store and the pools. The
    // context is built from runtime and store and must stay declared after them.
    TempDir tmp;
    EnvGuard env;
    Runtime runtime;
    FileStore store;
    CommandContext context{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC 127.0.0.1:50051 · CPU")}, runtime, store};
};

TEST_F(Commands, OnlyTheExactNamesAreHandled) {
    // Matching is exact: case, a trailing blank and the empty name count. "get_state" is an
    // operation that operate takes, not a command of its own.
    for (std::string name : {"Grpc_status", "GRPC_STATUS", "get_state", "grpc_status ", "", "invoke"}) {
        bool called = false;
        // A false return means the responder was not called, so the caller still has to answer.
        EXPECT_FALSE(dispatch(context, name, "{}", [&](Answer) { called = true; })) << name;
        EXPECT_FALSE(command_kind(name)) << name;
        EXPECT_FALSE(called);
    }
}

TEST_F(Commands, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
    for (std::string name : {"grpc_status", "machine_presets", "recording_list", "library_load", "training_scenarios"}) {
        ASSERT_EQ(command_kind(name), CommandKind::Sync) << name;
        bool inline_answer = false;
        // library_load needs its list argument. With "{}" it would answer with a Failure and the
        // check for Json below would not hold.
        Outcome o = call(name, name == "library_load" ? R"({"list":"positions"})" : "{}", &inline_answer);
        EXPECT_TRUE(inline_answer) << name;
        // This proves the inline claim: the responder ran on the test's own thread, not on a
        // worker that happened to be quick.
        EXPECT_EQ(o.thread, std::this_thread::get_id()) << name;
        EXPECT_EQ(o.answer.kind, Answer::Kind::Json) << name << ": " << o.answer.text;
        EXPECT_EQ(*o.answers, 1);  // a second answer, too, could only have come inside dispatch
    }
}

TEST_F(Commands, FixedTablesAndTheStatusText) {
    // The answer is JSON text, so the status arrives as a quoted string.
    EXPECT_EQ(call("grpc_status", "{}").answer.text, "\"gRPC 127.0.0.1:50051 · CPU\"");
    // The status object is shared with the context. A text set later appears in the next answer,
    // and the unknown key "extra" in that call is ignored.
    context.shared.grpc_status_text->set("gRPC 127.0.0.1:50051 未启动：address in use");
    EXPECT_EQ(call("grpc_status", "{\"extra\":1}").answer.text, "\"gRPC 127.0.0.1:50051 未启动：address in use\"");

    auto presets = nlohmann::json::parse(call("machine_presets", "{}").answer.text);
    ASSERT_EQ(presets.size(), 8u);
    EXPECT_EQ(presets.front()["id"], "helios_hydra");
    EXPECT_EQ(presets.back()["id"], "ethos");
    for (const auto& p : presets) EXPECT_NE(p["id"], "custom");
}

TEST_F(Commands, ArgumentsAreReadByKeyWithTextsNamingCommandAndKey) {
    struct Case {
        std::string name, args, failure;  // empty failure: succeeds
    };
    // Failures in reading the arguments start with "invalid args". A well-formed but unknown list
    // name fails later, with a text of its own. "items" may be any JSON value, even null, while
    // "list" must be a string. In the nesting case the 300 brackets start at offset 0, so the
    // first one too many, the 257th, is at byte 256.
    const std::vector<Case> cases = {
        {"library_save", R"({"list":"positions"})",
         "invalid args `items` for command `library_save`: command library_save missing required key items"},
        {"library_save", R"({"items":[]})",
         "invalid args `list` for command `library_save`: command library_save missing required key list"},
        {"library_save", R"({"list":null,"items":[]})",
         "invalid args `list` for command `library_save`: invalid type: null, expected a string"},
        {"library_load", R"({"list":5})", "invalid args `list` for command `library_load`: invalid type: integer `5`, expected a string"},
        {"library_save", R"({"list":"positions","items":null,"other":1})", ""},
        {"library_load", R"({"list":"Positions"})", "unknown list Positions"},
        {"library_load", R"([1])", "invalid args for command `library_load`: expected an object of named arguments"},
        {"library_load", "{\"list\":", "invalid args for command `library_load`: [json.exception.parse_error.101] parse error"},
        {"library_load", std::string(300, '[') + std::string(300, ']'),
         "invalid args for command `library_load`: JSON nested deeper than 256 levels at byte 256"},
        {"library_load", R"({"list":"positions","list":"Positions"})", "unknown list Positions"},  // the last repeated key
    };
    for (const auto& c : cases) {
        Outcome o = call(c.name, c.args);
        if (c.failure.empty()) {
            EXPECT_EQ(o.answer.kind, Answer::Kind::Json) << c.args << ": " << o.answer.text;
        } else {
            EXPECT_EQ(o.answer.kind, Answer::Kind::Failure) << c.args;
            // rfind with position 0 finds the text only at the very start, so this is a prefix
            // check. The rest of a parser message may vary.
            EXPECT_EQ(o.answer.text.rfind(c.failure, 0), 0u) << c.args << ": " << o.answer.text;
        }
    }
}

TEST_F(Commands, TrainingScenariosInTheirOrder) {
    auto infos = nlohmann::json::parse(call("training_scenarios", "{}").answer.text);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0]["id"], "eucentric");
    EXPECT_EQ(infos[1]["id"], "lamella");
    EXPECT_EQ(infos[2]["id"], "lift_out");
    for (const auto& i : infos) EXPECT_FALSE(i["title"].get<std::string>().empty());
}

TEST_F(Commands, RecordingLoadReadsTheFileWithTheRecordingReader) {
    // This is the folder the commands derive from XDG_DATA_HOME. The files are written here
    // directly, so the reader also meets input that recording_save would not write.
    const auto dir = tmp.path() / "xdg" / "Quorin" / "recordings";
    std::filesystem::create_directories(dir);
    // A loose but valid file: blanks around it, keys in another order, an unknown key, no
    // scenario, and an entry with just its time and operation.
    testing::write_bytes(dir / "short.json", "  {\"ops\": [{\"t\": 3, \"op\": {\"op\": \"pump\"}}], \"version\": 7, \"note\": 1}\n");
    testing::write_bytes(dir / "trailing.json", "{\"version\": 1, \"ops\": []} x");
    testing::write_bytes(dir / "twice.json", "{\"version\": 1, \"version\": 1, \"ops\": []}");
    testing::write_bytes(dir / "deep.json", std::string(5000, '[') + std::string(5000, ']'));

    Outcome loaded = call("recording_load", R"({"name":"short"})");
    ASSERT_EQ(loaded.answer.kind, Answer::Kind::Json) << loaded.answer.text;
    // The answer is the recording as read, not the file's text. Defaults are filled in, 3 becomes
    // 3.0, the unknown key is gone and version comes first.
    EXPECT_EQ(loaded.answer.text.rfind(R"({"version":7,"scenario":null,"ops":[{"t":3.0,"op":{"op":"pump"},"error":null,"touch":false,"stage":{"x":0.0,)", 0),
              0u)
        << loaded.answer.text;

    struct Case {
        std::string name, failure_start;
    };
    // The reader is stricter than the argument parser: a repeated key is refused here even with
    // equal values, whereas in arguments the last one counts. "sub/short" is refused for its form,
    // and ".." is treated as an empty name.
    const std::vector<Case> cases = {
        {"trailing", "syntax error while parsing value"},
        {"twice", "duplicate field `version`"},
        {"deep", "JSON nested deeper than 256 levels"},
        {"a b", "No such file or directory (os error 2)"},
        {"..", "记录名不能为空"},
        {"sub/short", "recording name \"sub/short\" is not a file name in the recordings folder"},
    };
    for (const auto& c : cases) {
        Outcome o = call("recording_load", nlohmann::json{{"name", c.name}}.dump());
        EXPECT_EQ(o.answer.kind, Answer::Kind::Failure) << c.name;
        EXPECT_EQ(o.answer.text.rfind(c.failure_start, 0), 0u) << c.name << ": " << o.answer.text;
    }
}

TEST_F(Commands, SavedListsRoundTripThroughTheCommands) {
    // A list that was not saved yet loads as an empty array, not as a failure.
    EXPECT_EQ(call("library_load", R"({"list":"pattern-sets"})").answer.text, "[]");
    Outcome saved = call("library_save", R"({"list":"pattern-sets","items":[{"name":"B","data":{"z":1,"a":[0.5]}}]})");
    EXPECT_EQ(saved.answer.text, "null");
    // Values survive the round trip but key order does not: name, data comes back as data, name,
    // and z, a as a, z.
    EXPECT_EQ(call("library_load", R"({"list":"pattern-sets"})").answer.text, R"([{"data":{"a":[0.5],"z":1},"name":"B"}])");
    EXPECT_EQ(call("recording_list", "{}").answer.text, "[]");
}

// ---- commands on the gateway -----------------------------------------------------------

std::string header_text(const Bytes& b) {
    // The length is stored low byte first: bytes 44, 1, 0, 0 give 44 + 256 = 300. The top byte is
    // made unsigned before the shift, because 128 or more shifted by 24 does not fit an int.
    const std::uint32_t n = b.data[0] | b.data[1] << 8 | b.data[2] << 16 | static_cast<std::uint32_t>(b.data[3]) << 24;
    return std::string(reinterpret_cast<const char*>(b.data.get()) + 4, n);
}

TEST_F(Commands, OperateSubmitsAndLogsAsTheGatewaySays) {
    // Counts the log through a command of its own. That is harmless because recording_current adds
    // no entry.
    auto entries = [&] { return nlohmann::json::parse(call("recording_current", "{}").answer.text)["ops"].size(); };
    Outcome state = call("operate", R"({"op":{"op":"get_state"}})");
    ASSERT_EQ(state.answer.kind, Answer::Kind::Json) << state.answer.text;
    EXPECT_NE(state.thread, std::this_thread::get_id());
    EXPECT_EQ(state.answer.text.rfind(R"({"stage":{"x":)", 0), 0u);  // field order, not sorted
    EXPECT_EQ(entries(), 0u);

    // operate refuses images and points to the binary command. The operation is read first, so the
    // malformed width below gets an argument error instead of this hint.
    Outcome grab = call("operate", R"({"op":{"op":"grab_image","beam":"electron","width":16,"height":16,"dwell_time":null}})");
    EXPECT_EQ(grab.answer.text, "use grab_image");
    Outcome malformed = call("operate", R"({"op":{"op":"grab_image","beam":"electron","width":"x","height":16}})");
    EXPECT_EQ(malformed.answer.text.rfind("invalid args `op` for command `operate`: ", 0), 0u) << malformed.answer.text;
    EXPECT_EQ(entries(), 0u);

    // The arguments read well but the value is out of range, so the operation is refused on
    // submission. Such a refusal is logged, with the text of the answer as its error, unlike the
    // failures above.
    Outcome refused = call("operate", R"({"op":{"op":"set_focus","beam":"electron","working_distance":-1}})");
    ASSERT_EQ(refused.answer.kind, Answer::Kind::Failure);
    EXPECT_NE(refused.answer.text.find("超出允许范围"), std::string::npos) << refused.answer.text;
    auto log = nlohmann::json::parse(call("recording_current", "{}").answer.text);
    ASSERT_EQ(log["ops"].size(), 1u);
    EXPECT_EQ(log["ops"][0]["error"], refused.answer.text);

    Outcome pumped = call("operate", R"({"op":{"op":"pump"},"extra":1})");
    EXPECT_EQ(pumped.answer.kind, Answer::Kind::Json);
    // Two entries: the refused focus and the pump. get_state and both grab attempts left none.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(Commands, ImageCommandsAnswerWithTheBinaryReply) {
    for (std::string name : {"grab_image", "grab_preview"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(command_kind(name), CommandKind::Blocking);
        Outcome o = call(name, R"({"request":{"beam":"electron","width":16,"height":16,"dwell_time":null}})");
        ASSERT_EQ(o.answer.kind, Answer::Kind::Binary) << o.answer.text;
        EXPECT_NE(o.thread, std::this_thread::get_id());
        const std::string header = header_text(o.answer.bytes);
        // Four bytes of length, the header, then one byte per pixel: 16 * 16 = 256.
        EXPECT_EQ(o.answer.bytes.size, 4 + header.size() + 256);
        EXPECT_EQ(header.rfind(R"({"beam":"electron","height":16,"pixel_size":)", 0), 0u);
        EXPECT_TRUE(header.ends_with(R"(,"width":16})"));

        // Leaving out dwell_time is accepted, since the call gets as far as the range check on the
        // width.
        Outcome narrow = call(name, R"({"request":{"beam":"ion","width":8,"height":16}})");
        ASSERT_EQ(narrow.answer.kind, Answer::Kind::Failure);
        EXPECT_EQ(narrow.answer.text.rfind("width = 8 超出允许范围", 0), 0u) << narrow.answer.text;
        Outcome missing = call(name, R"({"req":{}})");
        EXPECT_EQ(missing.answer.text,
                  "invalid args `request` for command `" + name + "`: command " + name + " missing required key request");
    }
    // grabs are not logged
    EXPECT_EQ(nlohmann::json::parse(call("recording_current", "{}").answer.text)["ops"].size(), 0u);
}

TEST_F(Commands, ManyGrabsInFlightAreEachAnsweredOnce) {
    std::vector<std::future<Outcome>> running;
    for (int i = 0; i < 8; ++i)
        running.push_back(std::async(std::launch::async, [this, i] {
            // Odd i takes grab_image and even i grab_preview; i % 4 below 2 means electron. Eight
            // runs thus cover each pairing of command and beam twice.
            return call(i % 2 ? "grab_image" : "grab_preview",
                        std::string(R"({"request":{"beam":")") + (i % 4 < 2 ? "electron" : "ion") + R"(","width":32,"height":24}})");
        }));
    std::vector<Outcome> outcomes;
    // All answers are collected before the pools stop. Stopping first could drop queued jobs, and
    // these would be answered with a Failure instead of an image.
    for (auto& r : running) outcomes.push_back(r.get());
    // The fixture's destructor calls this again, so stopping twice must stay harmless.
    runtime.stop_and_join();  // every job has ended: no answer is still to come
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.answer.kind, Answer::Kind::Binary) << o.answer.text;
        EXPECT_EQ(*o.answers, 1);
    }
}

TEST_F(Commands, QueriesOfTheGateway) {
    for (std::string beam : {"electron", "ion"}) {
        Outcome o = call("presets", R"({"beam":")" + beam + R"("})");
        ASSERT_EQ(o.answer.kind, Answer::Kind::Json) << o.answer.text;
        EXPECT_TRUE(nlohmann::json::parse(o.answer.text).is_object());
    }
    EXPECT_EQ(call("presets", R"({"beam":"Ion"})").answer.text.rfind("invalid args `beam` for command `presets`: ", 0), 0u);
    // ordered_json keeps the order of the text. The plain json type sorts its keys and would put
    // "gis_axis" before "holder".
    auto layout = nlohmann::ordered_json::parse(call("chamber_layout", "{}").answer.text);
    EXPECT_EQ(layout.begin().key(), "holder");
    // Compared exactly, so the number must be written with enough digits to read back as the same
    // double.
    EXPECT_EQ(layout["gis_axis"]["x"], -0.5529383808728129);
    EXPECT_EQ(nlohmann::json::parse(call("application_files", "{}").answer.text).size(), 14u);
    auto thinnest = nlohmann::json::parse(call("thinnest", "{}").answer.text);
    EXPECT_TRUE(thinnest.is_null() || thinnest.is_object());
    Outcome none = call("estimate_patterns", R"({"patterns":[]})");
    EXPECT_EQ(none.answer.kind, Answer::Kind::Failure);
    EXPECT_FALSE(none.answer.text.empty());
    EXPECT_EQ(call("grpc_status", "{}").answer.text.rfind("\"gRPC ", 0), 0u);
}

TEST_F(Commands, TrainingStartsReportsAndStops) {
    EXPECT_EQ(call("training_status", "{}").answer.text, "null");
    Outcome started = call("training_start", R"({"id":"lamella"})");
    ASSERT_EQ(started.answer.kind, Answer::Kind::Json) << started.answer.text;
    // Parsed with order kept, because the test fixes "info" before "evaluation" and sorting would
    // swap them.
    auto status = nlohmann::ordered_json::parse(call("training_status", "{}").answer.text);
    ASSERT_TRUE(status.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"info", "evaluation"}));
    EXPECT_EQ(status["info"]["id"], "lamella");
    EXPECT_EQ(call("training_stop", R"({"id":"lamella"})").answer.text, "null");
    EXPECT_EQ(call("training_status", "{}").answer.text, "null");
    // An unknown scenario is reported as a bad argument with the usual prefix, whereas an unknown
    // list name is not.
    EXPECT_EQ(call("training_start", R"({"id":"nope"})").answer.text.rfind("invalid args `id` for command `training_start`: ", 0), 0u);
}

TEST_F(Commands, RestoreReplaysTheRecordingAndRefusesBadArguments) {
    // Each accepted operation adds one log entry, which gives the recording of two that the cases
    // below replay.
    for (std::string op : {R"({"op":{"op":"set_pretilt","pretilt":0.5}})", R"({"op":{"op":"set_field_width","beam":"electron","horizontal_field_width":0.0001}})"}) {
        Outcome o = call("operate", op);
        ASSERT_EQ(o.answer.kind, Answer::Kind::Json) << op << ": " << o.answer.text;
    }
    const std::string recording = call("recording_current", "{}").answer.text;
    ASSERT_EQ(nlohmann::json::parse(recording)["ops"].size(), 2u);

    struct Case {
        std::string args, failure_start;
        std::size_t entries_after;  // of the log once the call is answered
    };
    // The order matters. The refused calls come first and must leave the two entries untouched.
    // After that upto is the number of entries to replay: 1 leaves one, 99 is cut to the two there
    // are, and 0 empties the log. That 99 follows 1 shows that entries come from the recording
    // passed in, not from the current log.
    const std::vector<Case> cases = {
        {R"({"recording":)" + recording + R"(,"upto":-1})", "invalid args `upto` for command `restore`: ", 2},
        {R"({"recording":)" + recording + R"(,"upto":1.5})", "invalid args `upto` for command `restore`: ", 2},
        {R"({"upto":1})", "invalid args `recording` for command `restore`: command restore missing required key recording", 2},
        {R"({"recording":{"ops":[]},"upto":1})", "invalid args `recording` for command `restore`: ", 2},
        {R"({"recording":)" + recording + R"(,"upto":1})", "", 1},
        {R"({"recording":)" + recording + R"(,"upto":99})", "", 2},
        {R"({"recording":)" + recording + R"(,"upto":0})", "", 0},
    };
    for (const auto& c : cases) {
        Outcome o = call("restore", c.args);
        if (c.failure_start.empty()) {
            ASSERT_EQ(o.answer.kind, Answer::Kind::Json) << o.answer.text;
            EXPECT_EQ(o.answer.text.rfind(R"({"stage":)", 0), 0u);
        } else {
            EXPECT_EQ(o.answer.text.rfind(c.failure_start, 0), 0u) << o.answer.text;
        }
        EXPECT_EQ(nlohmann::json::parse(call("recording_current", "{}").answer.text)["ops"].size(), c.entries_after) << c.args;
    }
}

TEST_F(Commands, RecordingSaveWritesThePrettyRecording) {
    Outcome op = call("operate", R"({"op":{"op":"set_pretilt","pretilt":0.1}})");
    ASSERT_EQ(op.answer.kind, Answer::Kind::Json) << op.answer.text;
    // Blanks are dropped from the name, so "my session 1" is stored as mysession1.
    const auto file = tmp.path() / "xdg" / "Quorin" / "recordings" / "mysession1.json";
    Outcome first = call("recording_save", R"({"name":"my session 1"})");
    ASSERT_EQ(first.answer.kind, Answer::Kind::Json) << first.answer.text;
    // The answer is the full path as a JSON string, and dump() adds the same quotes and escapes.
    EXPECT_EQ(first.answer.text, nlohmann::json(file.string()).dump());
    const std::string written = testing::read_bytes(file);
    EXPECT_EQ(written.rfind("{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": [\n", 0), 0u) << written;
    EXPECT_EQ(written.back(), '}');
    // the file loads back as the recording it was
    EXPECT_EQ(nlohmann::json::parse(call("recording_load", R"({"name":"mysession1"})").answer.text),
              nlohmann::json::parse(call("recording_current", "{}").answer.text));

    // One more operation makes the next save differ, so the comparison of bytes below can tell an
    // overwrite from a save that did nothing.
    ASSERT_EQ(call("operate", R"({"op":{"op":"set_field_width","beam":"electron","horizontal_field_width":0.0001}})").answer.kind, Answer::Kind::Json);
    Outcome second = call("recording_save", R"({"name":"my session 1"})");
    EXPECT_EQ(second.answer.text, first.answer.text);
    EXPECT_NE(testing::read_bytes(file), written);

    // Nothing usable is left of this name, so it is refused as empty. The list below confirms that
    // no file came of it.
    Outcome bad = call("recording_save", R"({"name":" ./ "})");
    EXPECT_EQ(bad.answer.text, "记录名不能为空");
    EXPECT_EQ(nlohmann::json::parse(call("recording_list", "{}").answer.text), nlohmann::json::array({"mysession1"}));
}

TEST(CommandCall, IsAnsweredExactlyOnce) {
    std::vector<Answer> got;
    {
        // The second answer is ignored. The size is checked after the scope, so the destructor
        // must not add a third answer either.
        Call c("x", [&](Answer a) { got.push_back(std::move(a)); });
        c.answer(Answer::json("1"));
        c.answer(Answer::json("2"));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1");

    // A Call destroyed without an answer gives one itself: a Failure naming the command, so its
    // caller is not left waiting.
    got.clear();
    { Call dropped("grab_image", [&](Answer a) { got.push_back(std::move(a)); }); }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Answer::Kind::Failure);
    EXPECT_EQ(got[0].text, "command grab_image ended without an answer");
}

TEST(CommandCall, TasksDroppedAtShutdownAreStillAnswered) {
    std::atomic<int> answered{0};
    {
        Runtime runtime;
        // The pool is stopped before the post, so the task is dropped without running. If it ran,
        // the answer would be Json and the check in the responder would fail.
        runtime.workers.stop();
        // The task and this scope share the Call. Its closing answer comes when the last of the
        // two lets go, which is why the count is read after the scope and declared outside it.
        auto call = std::make_shared<Call>("operate", [&](Answer a) {
            EXPECT_EQ(a.kind, Answer::Kind::Failure);
            ++answered;
        });
        runtime.workers.post([call] { call->answer(Answer::json("null")); });
    }
    EXPECT_EQ(answered, 1);
}

TEST(CommandGuard, ExceptionsBecomeFailureTexts) {
    struct Case {
        std::function<Answer()> body;
        std::string text;
    };
    // The text of a std::exception is appended after the command's name. Anything else thrown,
    // such as the 42, has no text and leaves just the prefix. A normal answer passes through
    // unchanged.
    const std::vector<Case> cases = {
        {[]() -> Answer { throw std::runtime_error("boom"); }, "command operate failed: boom"},
        {[]() -> Answer { throw std::bad_alloc(); }, "command operate failed: std::bad_alloc"},
        {[]() -> Answer { throw 42; }, "command operate failed"},
        {[] { return Answer::json("7"); }, "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_guarded("operate", c.body).text, c.text);
}

}  // namespace
}  // namespace quorin::app
