// The session log, recordings and replay: entry times, writing and reading recordings (from
// text and from parsed values), the log's guarantee that everything written reads back, and
// a replay of a recording file against the live instrument it was recorded from.
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/apply.hpp"
#include "core/text.hpp"
#include "tests/test_support.hpp"

namespace quorin {
namespace {

using json::Json;
using std::chrono::nanoseconds;

// Ten hours past the clock's zero, so a time counted from the session start and a time counted
// from the clock's zero differ: t = 2.25 in an entry is the instant 10 h + 2.25 s.
const Instant kSessionStart = Instant{} + std::chrono::hours(10);

// A live instrument driven the way the gateway drives it, logging every operation.
struct Live {
    Session session{.chunks = {}, .tail = {}, .start = kSessionStart, .scenario = std::nullopt};
    Microscope m = Microscope::create(kSessionStart);

    // Flattens the chunks and the tail into one list, the form that replay and the comparisons
    // below take.
    std::vector<Recorded> ops() const { return quorin::session::entries(session); }

    Instant at(double s) const { return after(kSessionStart, s); }
    // Settles to t before the operation, so that it meets the instrument as it stands at that
    // instant, and again afterwards, so that the logged snapshot holds the operation's effect. A
    // refused operation goes to the log too, with its error. The log's own answer is discarded: a
    // test that cares whether an entry was kept has to look at the session's size.
    Status run(double s, const Operation& op) {
        const Instant t = at(s);
        m.settle(t);
        Status st = session::apply(m, op, t);
        m.settle(t);
        session::log(session, t, op, st, m.snapshot(t));
        return st;
    }
    // Moves the live instrument on to that time as a side effect, since settling acts on `m`
    // itself and not on a copy.
    MicroscopeState state(double s) {
        m.settle(at(s));
        return m.snapshot(at(s));
    }
};

Instant after_seconds(std::size_t s) { return after(kSessionStart, static_cast<double>(s)); }

// Reduces an instrument to one string, so that two of them compare field by field as printed.
// Takes a non-const reference because settling changes the instrument; both sides of a comparison
// must be brought to corresponding instants.
std::string state_json(Microscope& m, Instant t) {
    m.settle(t);
    return json::dump_compact(json::to_json(m.snapshot(t)));
}

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempFolder {
    std::filesystem::path path;
    // The process id keeps parallel test processes apart and the test name keeps tests within one
    // process apart. It has to be built inside a running test, since there is no current test info
    // otherwise, and two of them in one test would share the same folder.
    TempFolder() {
        path = std::filesystem::temp_directory_path() /
               ("quorin-session-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path);
    }
    // Runs also when a failed ASSERT returns from the test early, so no folder stays behind.
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// Binary mode keeps the bytes as written, without newline translation. A file that cannot be
// opened gives an empty string and no error of its own.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EntryTime, DurationsAreWholeNanosecondsRoundedExactlyTiesToEven) {
    struct Case {
        double t;
        // Empty when the time does not fit the clock's 64-bit count of nanoseconds.
        std::optional<std::int64_t> ns;
    };
    // Negative times, NaN and minus infinity count as 0, while plus infinity and times that are
    // too large have no duration. Near the upper limit neighbouring doubles lie 2^-19 s, about
    // 1907 ns, apart: after 9223372036854774475 ns the next one is 9223372036854776382 ns, already
    // past the largest 64-bit count, 9223372036854775807. That is why the last two decimals near
    // 9223372036.85 fall on different sides.
    const std::vector<Case> cases{
        {0.0, 0},
        {-0.0, 0},
        {-5.0, 0},
        {kNaN, 0},
        {-kInf, 0},
        {1.5, 1'500'000'000},
        {1e-9, 1},
        {0.4e-9, 0},
        {0.1, 100'000'000},
        {1.0 / 1024, 976'562},    // exactly 976562.5 ns: the even neighbour
        {3.0 / 1024, 2'929'688},  // exactly 2929687.5 ns
        {382.3781053545, 382'378'105'355},  // t · 1e9 in floating point would round the other way
        {8589934592.0, 8'589'934'592'000'000'000},
        {9223372036.854774, 9'223'372'036'854'774'475},  // the last time the clock holds
        {9223372036.854776, std::nullopt},
        {1e300, std::nullopt},
        {kInf, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto d = session::entry_duration(c.t);
        // Compares presence first and stops on a mismatch, so `*c.ns` below is read only when it
        // holds a value.
        ASSERT_EQ(d.has_value(), c.ns.has_value()) << c.t;
        if (d) {
            EXPECT_EQ(d->count(), *c.ns) << c.t;
        }
    }
}

TEST(EntryTime, InstantsBecomeTimesThatConvertBackExactly) {
    // The largest is 2^52 - 1 ns, about 4.5 million seconds. Doubles of that size are 2^-30 s,
    // about 0.93 ns, apart, so a stored time is off by less than half a nanosecond and rounding
    // brings back the exact count. For much longer spans the spacing exceeds 1 ns and an exact
    // return could not be expected.
    const std::vector<std::int64_t> durations{0,          1,          999'999'999,       1'000'000'001, 12'500'000'000,
                                              86'400'000'000'017, 1'000'000'000'000'000, 4'503'599'627'370'495};
    for (std::int64_t ns : durations) {
        const Instant at = kSessionStart + nanoseconds(ns);
        const double t = session::entry_time(kSessionStart, at);
        // Whole seconds and the remainder are converted apart and then added: 12'500'000'000 ns
        // gives 12 + 500'000'000 / 1e9 = 12.5.
        EXPECT_EQ(t, static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
        EXPECT_EQ(session::entry_duration(t), nanoseconds(ns)) << ns;
        EXPECT_EQ(session::entry_instant(kSessionStart, t), at) << ns;
    }
    // An instant before the start gives 0, not a negative time.
    EXPECT_EQ(session::entry_time(kSessionStart, kSessionStart - nanoseconds(5)), 0.0);
    // The widest span of the clock still gives a finite time.
    EXPECT_TRUE(std::isfinite(session::entry_time(Instant::min(), Instant::max())));

    // At both ends of the clock, reaching the limit exactly still succeeds and one nanosecond more
    // gives an empty result instead of wrapping round.
    const Instant last = Instant::max();
    EXPECT_EQ(session::checked_add(last - nanoseconds(1), nanoseconds(1)), last);
    EXPECT_EQ(session::checked_add(last, nanoseconds(1)), std::nullopt);
    EXPECT_EQ(session::checked_sub(Instant::min() + nanoseconds(1), nanoseconds(1)), Instant::min());
    EXPECT_EQ(session::checked_sub(Instant::min(), nanoseconds(1)), std::nullopt);
    // With 1 s left on the clock, 1.5 s does not fit; with 2 s left it lands 500 ms before the
    // end.
    EXPECT_EQ(session::entry_instant(last - std::chrono::seconds(1), 1.5), std::nullopt);
    EXPECT_EQ(session::entry_instant(last - std::chrono::seconds(2), 1.5), last - std::chrono::milliseconds(500));
}

TEST(SessionLog, EntriesRecordTheOutcomeAndNeverANumberThatIsNotFinite) {
    Live live;
    StageMove move;
    move.x = 0.002;
    ASSERT_TRUE(live.run(2.25, op::MoveStage{move}).ok());
    // Taken at the operation's own instant, so it is the state that the entry must have recorded
    // after the move.
    const MicroscopeState then = live.state(2.25);
    // 2 rad lies outside the accepted ±1.2217 rad, which is 70 degrees. The refusal takes the
    // second place in the log.
    ASSERT_FALSE(live.run(3, op::SetPretilt{2.0}).ok());
    const std::vector<Recorded> ops = live.ops();
    ASSERT_EQ(ops.size(), 2u);

    const Recorded& moved = ops[0];
    EXPECT_EQ(moved.t, 2.25);
    EXPECT_EQ(moved.op, Operation(op::MoveStage{move}));
    EXPECT_EQ(moved.error, std::nullopt);
    EXPECT_FALSE(moved.touch);
    EXPECT_EQ(moved.stage, then.stage);
    EXPECT_EQ(moved.ion_surface_angle, then.ion.surface_angle);
    const Recorded& refused = ops[1];
    EXPECT_EQ(refused.t, 3.0);
    EXPECT_EQ(refused.error, "pretilt = 2 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）");
    // A refused entry also carries the instrument's state at its time, not an empty one.
    EXPECT_EQ(refused.ion_surface_angle, live.state(3).ion.surface_angle);

    // Refused as well, but it could not be read back: it stays out of the log.
    EXPECT_FALSE(live.run(4, op::SetPretilt{kNaN}).ok());
    StageMove nan_move;
    nan_move.y = kNaN;
    EXPECT_FALSE(live.run(4, op::MoveStage{nan_move}).ok());
    // Still the two entries from before: both operations with a NaN were refused by the instrument
    // and then left out by the log.
    EXPECT_EQ(session::size(live.session), 2u);
    // An operation logged before the session's start counts from 0.
    Session early{.chunks = {}, .tail = {}, .start = kSessionStart + std::chrono::seconds(10), .scenario = std::nullopt};
    EXPECT_TRUE(session::log(early, kSessionStart, op::Pump{}, {}, live.state(0)));
    EXPECT_EQ(session::entries(early).back().t, 0.0);

    // A state with a number that is not finite is logged with 0 in its place.
    MicroscopeState odd = live.state(5);
    odd.stage.z = kNaN;
    odd.ion.surface_angle = kInf;
    // Builds a single entry without a session, which lets the test hand in a snapshot with broken
    // numbers directly.
    const Recorded e = session::entry(kSessionStart, live.at(5), op::Pump{}, {}, odd);
    EXPECT_EQ(e.stage.z, 0.0);
    EXPECT_EQ(e.ion_surface_angle, 0.0);
}

TEST(SessionLog, KeepsEveryEntryInOrderAcrossChunksAndCopiesStayAsTaken) {
    // Entries told apart by their time; enough of them for several full chunks and a tail.
    const MicroscopeState after = Microscope::create(kSessionStart).snapshot(kSessionStart);
    // Two full chunks' worth and three more, so that reading back has to cross chunk borders and
    // still pick up the tail.
    const std::size_t n = 2 * Session::kChunk + 3;
    Session s{.chunks = {}, .tail = {}, .start = kSessionStart, .scenario = ScenarioId::Lamella};
    Session copy;
    for (std::size_t i = 0; i < n; ++i) {
        // The copy is made before entry i is logged, so it holds entries 0 to kChunk, which is
        // kChunk + 1 of them, the last with t = kChunk. The original goes on growing afterwards,
        // and none of that may show in the copy.
        if (i == Session::kChunk + 1) copy = s;
        ASSERT_TRUE(session::log(s, after_seconds(i), op::Pump{}, {}, after));
    }
    ASSERT_EQ(session::size(s), n);
    const std::vector<Recorded> all = session::entries(s);
    ASSERT_EQ(all.size(), n);
    // Entry i was logged i seconds after the start, so its time equals its index; whole numbers of
    // this size are exact in a double.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(all[i].t, static_cast<double>(i)) << i;
    // The copy taken in the middle holds what was logged by then, and no more.
    const std::vector<Recorded> then = session::entries(copy);
    ASSERT_EQ(then.size(), Session::kChunk + 1);
    EXPECT_EQ(then.back().t, static_cast<double>(Session::kChunk));

    // A session begun from entries holds them as they stand, and logs on after them.
    Session again = session::begin(kSessionStart, ScenarioId::Lamella, all);
    EXPECT_EQ(session::entries(again), all);
    ASSERT_TRUE(session::log(again, after_seconds(n), op::Vent{}, {}, after));
    const Recording rec = session::recording(again);
    EXPECT_EQ(rec.version, session::kRecordingVersion);
    EXPECT_EQ(rec.scenario, ScenarioId::Lamella);
    ASSERT_EQ(rec.ops.size(), n + 1);
    EXPECT_EQ(rec.ops.back().op, Operation(op::Vent{}));
    // The earlier entries must be unchanged by the one logged after them.
    EXPECT_EQ(std::vector<Recorded>(rec.ops.begin(), rec.ops.end() - 1), all);
}

TEST(Recordings, WrittenWithKeysInOrderAndNulls) {
    // The version is left at its default, which both expected texts show as 1.
    Recording r;
    r.scenario = ScenarioId::LiftOut;
    Recorded e;
    e.t = 12.5;
    e.op = op::SetPretilt{0.6};
    e.stage = StagePose{0.001, -0.0, 0.03183, 0.5, 0};
    e.ion_surface_angle = 0.87;
    r.ops.push_back(e);
    // `e` is reused after the push, so the second entry keeps the stage and ion angle of the
    // first; the expected text repeats them.
    e.t = 13;
    e.op = op::Vent{};
    e.error = "不行 \"x\"";
    e.touch = true;
    r.ops.push_back(e);
    // Whole-valued doubles keep a decimal point (13 becomes 13.0) and negative zero keeps its
    // sign, while the version stays a plain integer. An absent error is written as null, not
    // dropped.
    EXPECT_EQ(session::write_recording(r, false),
              R"({"version":1,"scenario":"lift_out","ops":[)"
              R"({"t":12.5,"op":{"op":"set_pretilt","pretilt":0.6},"error":null,"touch":false,)"
              R"("stage":{"x":0.001,"y":-0.0,"z":0.03183,"tilt":0.5,"rotation":0.0},"ion_surface_angle":0.87},)"
              R"({"t":13.0,"op":{"op":"vent"},"error":"不行 \"x\"","touch":true,)"
              R"("stage":{"x":0.001,"y":-0.0,"z":0.03183,"tilt":0.5,"rotation":0.0},"ion_surface_angle":0.87}]})");
    const std::string pretty = session::write_recording(Recording{}, true);
    EXPECT_EQ(pretty, "{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": []\n}");
}

TEST(Recordings, AnEveryKindLogWithRefusalsRoundTripsByteForByte) {
    Live live;
    live.session.scenario = ScenarioId::Eucentric;
    double s = 0;
    std::size_t refused = 0;
    // Operation i runs at 1.5 · (i + 1) seconds, as `s` grows before each call. Refusals are
    // expected here and only counted, because a refused operation has to survive the round trip as
    // well.
    for (std::size_t i = 0; i < kOperationCount; ++i)
        if (!live.run(s += 1.5, default_operation(i)).ok()) ++refused;
    ColumnUpdate bad;
    bad.voltage = -5;
    if (!live.run(s += 0.001, op::SetBeam{Beam::Electron, bad}).ok()) ++refused;
    (void)live.run(s += 1e-9, op::NeedleMove{std::nullopt, 1e-6, std::nullopt, true});
    // Every run adds one entry, refused or not: one for each kind, then the beam update with the
    // bad voltage and the needle move 1 ns after it. That last step checks that times so close
    // together stay distinct.
    ASSERT_EQ(session::size(live.session), kOperationCount + 2);
    ASSERT_GE(refused, 3u);  // auto_function, a coat of 0 s and the voltage among them

    const Recording rec = session::recording(live.session);
    EXPECT_EQ(rec.version, 1u);
    // Both layouts go through both readers, the one that takes text and the one that takes a
    // parsed value. Writing the result again must give the same text, which also catches a
    // difference that comparing values would miss, such as the sign of a zero.
    for (bool pretty : {false, true}) {
        const std::string text = session::write_recording(rec, pretty);
        auto back = session::parse_recording(text);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, rec);
        EXPECT_EQ(session::write_recording(*back, pretty), text);
        auto parsed = session::read_recording(Json::parse(text));
        ASSERT_TRUE(parsed.ok()) << parsed.error().display();
        EXPECT_EQ(*parsed, rec);
    }
}

TEST(Recordings, ReadWithDefaultsArrayFormsAndAnyKeyOrder) {
    // Only the time and the operation are set; the other fields keep their defaults, which is what
    // the reader must supply where a text leaves them out.
    Recorded pump;
    pump.t = 3;
    pump.op = op::Pump{};
    Recorded vent;
    vent.t = 2.5;
    vent.op = op::Vent{};
    vent.error = "refused";
    vent.touch = true;
    vent.stage = StagePose{1, 2, 3, 4, 5};
    vent.ion_surface_angle = 0.5;
    struct Case {
        std::string text;
        Recording expected;
    };
    // Unknown keys such as `note` are passed over, and a version other than 1 is read as it
    // stands. In array form the order is version, scenario, ops for a recording; time, operation,
    // error, touch, stage, ion angle for an entry; and x, y, z, tilt, rotation for a stage.
    // 4294967295 is the largest unsigned 32-bit version.
    const std::vector<Case> cases{
        {R"({"version": 1, "ops": []})", Recording{1, std::nullopt, {}}},
        {R"({"ops":[{"op":{"op":"pump"},"t":3,"note":1}],"comment":"x","version":7})", Recording{7, std::nullopt, {pump}}},
        {R"({"version":1,"scenario":{"lamella":null},"ops":[{"t":3,"op":["pump"],"error":null}]})",
         Recording{1, ScenarioId::Lamella, {pump}}},
        {R"([4294967295, "lift_out", [[3, ["pump"]]]])", Recording{4294967295u, ScenarioId::LiftOut, {pump}}},
        {R"({"version":0,"scenario":null,"ops":[[2.5,{"op":"vent"},"refused",true,[1,2,3,4,5],0.5]]})",
         Recording{0, std::nullopt, {vent}}},
        {R"({"version":1,"ops":[{"t":2.5,"op":{"op":"vent"},"error":"refused","touch":true,)"
         R"("stage":{"rotation":5,"tilt":4,"z":3,"y":2,"x":1},"ion_surface_angle":0.5}]})",
         Recording{1, std::nullopt, {vent}}},
    };
    for (const auto& c : cases) {
        auto from_text = session::parse_recording(c.text);
        ASSERT_TRUE(from_text.ok()) << c.text << ": " << from_text.error().display();
        EXPECT_EQ(*from_text, c.expected) << c.text;
        auto from_value = session::read_recording(Json::parse(c.text));
        ASSERT_TRUE(from_value.ok()) << c.text;
        EXPECT_EQ(*from_value, c.expected) << c.text;
    }
    // A repeated key: refused in text, the last one kept in a parsed value.
    const std::string twice = R"({"version":1,"version":2,"ops":[]})";
    auto text = session::parse_recording(twice);
    ASSERT_FALSE(text.ok());
    // Column 22 is the closing quote of the second `version` key: the repeat is refused as soon as
    // the key is read, before its value.
    EXPECT_EQ(text.error().display(), "duplicate field `version` at line 1 column 22");
    auto value = session::read_recording(Json::parse(twice));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->version, 2u);
}

TEST(Recordings, RefusalsNameTheRecordTheEntryAndWhereReadingStopped) {
    struct Case {
        std::string text;
        std::string message;
        std::string stop;  // reading stops at the end of the first occurrence of this
    };
    // A field that is absent is noticed only where its object closes, so those cases stop at a
    // closing brace, whereas a wrong value stops at its own end. 4294967296 is one past the
    // largest 32-bit version. Messages may be given by their beginning alone, as with the list of
    // operation names after `Pump`.
    const std::vector<Case> cases{
        {R"("x")", "invalid type: string \"x\", expected struct Recording", R"("x")"},
        {R"([1, null])", "invalid length 2, expected struct Recording with 3 elements", "]"},
        {R"({"ops":[]})", "missing field `version`", "}"},
        {R"({"version":1})", "missing field `ops`", "}"},
        {R"({"version":-1,"ops":[]})", "invalid value: integer `-1`, expected an unsigned integer", "-1"},
        {R"({"version":4294967296,"ops":[]})", "invalid value: integer `4294967296`, expected an unsigned integer",
         "4294967296"},
        {R"({"version":1.0,"ops":[]})", "invalid type: floating point `1.0`, expected an unsigned integer", "1.0"},
        {R"({"version":1,"scenario":"Lamella","ops":[]})",
         "unknown variant `Lamella`, expected one of `eucentric`, `lamella`, `lift_out`", R"("Lamella")"},
        {R"({"version":1,"ops":{}})", "invalid type: map, expected a sequence", "{}"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"}}, 5]})",
         "entry 1: invalid type: integer `5`, expected struct Recorded", ", 5"},
        {R"({"version":1,"ops":[{"op":{"op":"pump"}}]})", "entry 0: missing field `t`", "}}"},
        {R"({"version":1,"ops":[{"t":1}]})", "entry 0: missing field `op`", "}"},
        {R"({"version":1,"ops":[{"t":1,"op":{"op":"set_pretilt","pretilt":null}}]})",
         "entry 0: invalid type: null, expected a number", "null"},
        {R"({"version":1,"ops":[{"t":1,"op":{"op":"Pump"}}]})",
         "entry 0: unknown variant `Pump`, expected one of `get_state`", R"("Pump")"},
        {R"({"version":1,"ops":[{"t":"1","op":{"op":"pump"}}]})", "entry 0: invalid type: string \"1\", expected a number",
         R"("1")"},
        {R"({"version":1,"ops":[{"t":1,"op":{"op":"pump"},"touch":null}]})",
         "entry 0: invalid type: null, expected a boolean", "null"},
        {R"({"version":1,"ops":[{"t":1,"op":{"op":"pump"},"stage":"home"}]})",
         "entry 0: invalid type: string \"home\", expected struct StagePose", R"("home")"},
        {R"({"version":1,"ops":[{"t":1,"op":{"op":"pump"},"stage":{"x":1}}]})", "entry 0: missing field `y`",
         R"({"x":1})"},
        {R"({"version":1,"ops":[[1]]})", "entry 0: invalid length 1, expected struct Recorded with 2 to 6 elements",
         "[1]"},
        {R"({"version":1,"ops":[[1,{"op":"pump"},null,false,[0,0,0,0,0],0,7]]})",
         "entry 0: invalid length 7, expected struct Recorded with 2 to 6 elements", "7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = session::read_recording(Json::parse(c.text));
        ASSERT_FALSE(parsed.ok());
        EXPECT_TRUE(parsed.error().display().starts_with(c.message)) << parsed.error().display();
        auto text = session::parse_recording(c.text);
        ASSERT_FALSE(text.ok());
        // The texts are one line of ASCII, so the offset just past the match equals the 1-based
        // column of its last character. In `{"ops":[]}` the brace is found at offset 9, and 9 + 1
        // gives column 10.
        const std::size_t stop = c.text.find(c.stop) + c.stop.size();
        // Both readers must give the same message; the text reader adds the position, which a
        // parsed value no longer has.
        EXPECT_EQ(text.error().display(), parsed.error().display() + " at line 1 column " + std::to_string(stop));
    }
    auto trailing = session::parse_recording("{\"version\":1,\"ops\":[]}\n,");
    ASSERT_FALSE(trailing.ok());
    EXPECT_TRUE(trailing.error().display().ends_with("expected end of input at line 2 column 1"))
        << trailing.error().display();
}

TEST(Replay, ARecordingFileReplaysToTheStateOfTheLiveInstrument) {
    Live live;
    ASSERT_TRUE(live.run(0, op::LinkZ{}).ok());
    ASSERT_TRUE(live.run(0.5, op::SetFocus{Beam::Electron, live.state(0.5).electron.sample_distance}).ok());
    // Same time as the operation before it: entries with equal times depend on list order to
    // replay correctly.
    ASSERT_TRUE(live.run(0.5, op::LinkZ{}).ok());
    ASSERT_TRUE(live.run(1, op::NeedleInsert{}).ok());
    StageMove nudge;
    nudge.x = 1e-5;
    nudge.relative = true;
    ASSERT_TRUE(live.run(1.25, op::MoveStage{nudge}).ok());
    GasUpdate ready;
    ready.heat = true;
    ready.insert = true;
    ASSERT_TRUE(live.run(2, op::SetGas{Gas::PtDep, ready}).ok());
    // A refusal in the middle of the run, so the file also holds an entry that must be refused
    // again without disturbing what follows.
    ASSERT_FALSE(live.run(3, op::SetPretilt{2.0}).ok());
    GasUpdate open;
    open.open = true;
    // Opened 118 s after heating was switched on and closed again at 126.5 s, so gas flows for 6.5
    // s.
    ASSERT_TRUE(live.run(120, op::SetGas{Gas::PtDep, open}).ok());
    open.open = false;
    ASSERT_TRUE(live.run(126.5, op::SetGas{Gas::PtDep, open}).ok());
    Pattern trench;
    trench.size = {4e-6, 2e-6};
    trench.depth = 1e-6;
    trench.centre = {-1e-5, 0};
    ASSERT_TRUE(live.run(130, op::StartPatterning{{trench}, 50}).ok()) << live.ops().back().error.value_or("");
    ASSERT_TRUE(live.run(131, op::FastForward{{Pending::Needle}}).ok());
    ASSERT_TRUE(live.run(140, op::NeedleMove{std::nullopt, std::nullopt, -5e-6, true}).ok());
    // A time with nine decimals, so that an error of a single nanosecond in writing, reading or
    // replaying could show.
    ASSERT_TRUE(live.run(150.123456789, op::StopPatterning{}).ok());
    ASSERT_TRUE(live.run(151, op::SputterCoat{5, 10}).ok());
    ASSERT_TRUE(live.run(160, op::NeedleRetract{}).ok());
    ColumnUpdate ion;
    ion.brightness = 0.4;
    ion.horizontal_field_width = 5e-5;
    ASSERT_TRUE(live.run(161, op::SetBeam{Beam::Ion, ion}).ok());
    ASSERT_TRUE(live.run(170, op::HomeStage{}).ok());
    ASSERT_TRUE(live.run(170.5, op::StopStage{}).ok());
    // Guards the test itself: without coatings and edits in the scene, the comparisons below would
    // hold for runs that had done nothing much.
    ASSERT_GT(live.state(200).coatings.size(), 1u);
    ASSERT_GT(live.m.scene->edits->size(), 2u);

    TempFolder folder;
    const auto file = folder.path / "session.json";
    {
        // The inner block closes the stream, which flushes it, before the file is read back.
        std::ofstream out(file, std::ios::binary);
        out << session::write_recording(session::recording(live.session), true);
    }
    auto rec = session::parse_recording(read_file(file));
    ASSERT_TRUE(rec.ok()) << rec.error().display();
    ASSERT_EQ(rec->ops, live.ops());

    auto replayed = session::replay(rec->ops, kSessionStart);
    ASSERT_TRUE(replayed.ok());
    // Later than the last operation at 170.5 s, so the comparison also covers what goes on by
    // itself after the log ends.
    const Instant end = live.at(200);
    EXPECT_EQ(state_json(*replayed, end), state_json(live.m, end));
    // The edits and the stage's target and start are compared directly as well, in addition to the
    // printed state.
    EXPECT_EQ(*replayed->scene->edits, *live.m.scene->edits);
    EXPECT_EQ(replayed->stage.target, live.m.stage.target);
    EXPECT_EQ(replayed->stage.start, live.m.stage.start);

    // Counted from another start, the same recording gives the same instrument shifted in time.
    const Instant later = kSessionStart + std::chrono::hours(5);
    auto shifted = session::replay(rec->ops, later);
    ASSERT_TRUE(shifted.ok());
    // The start moves by 5 h and so does the instant of comparison, still 200 s into the session.
    // Equal strings mean that the printed state does not depend on the absolute time.
    EXPECT_EQ(state_json(*shifted, later + (end - kSessionStart)), state_json(live.m, end));
}

TEST(Replay, EntriesApplyInListOrderAtTheirTimesAndRefusalsDoNotStopIt) {
    auto entry = [](double t, Operation op) {
        Recorded r;
        r.t = t;
        r.op = std::move(op);
        return r;
    };
    StageMove to1, to2;
    to1.x = 0.001;
    to2.x = 0.002;
    // Times that decrease are not sorted: the later entry in the list wins.
    auto ordered = session::replay(std::vector<Recorded>{entry(10, op::MoveStage{to2}), entry(5, op::MoveStage{to1})}, kSessionStart);
    ASSERT_TRUE(ordered.ok());
    // A minute is long enough for the move to be over, and the target is the one set by the entry
    // listed last, although its time is the earlier one.
    ordered->settle(kSessionStart + std::chrono::seconds(60));
    EXPECT_EQ(ordered->stage.target.x, 0.001);

    // Negative and NaN times replay at the start: a 1 s move of 5 mm is halfway after 0.5 s.
    StageMove far;
    far.x = 0.005;
    for (double t : {-5.0, kNaN}) {
        auto early = session::replay(std::vector<Recorded>{entry(t, op::MoveStage{far})}, kSessionStart);
        ASSERT_TRUE(early.ok());
        EXPECT_NEAR(early->stage.pose(kSessionStart + std::chrono::milliseconds(500)).x, 0.0025, 1e-12) << t;
    }

    // A refused entry (and an auto function, which only the gateway runs) leave the rest going.
    auto refused = session::replay(std::vector<Recorded>{entry(1, op::SetPretilt{2.0}),
                                                         entry(2, op::AutoFunction{Beam::Ion, AutoFunction::Focus}),
                                                         entry(3, op::SetPretilt{0.2})},
                                   kSessionStart);
    ASSERT_TRUE(refused.ok());
    // Only the third entry can have set this value, so the two before it did not end the replay.
    EXPECT_EQ(refused->stage.holder.pretilt, 0.2);

    // Nothing at all: the default instrument at the start.
    auto empty = session::replay({}, kSessionStart);
    ASSERT_TRUE(empty.ok());
    Microscope fresh = Microscope::create(kSessionStart);
    EXPECT_EQ(state_json(*empty, kSessionStart), state_json(fresh, kSessionStart));
}

TEST(Replay, ATimeTheClockCannotHoldIsRefusedNamingTheEntry) {
    Recorded ok;
    ok.t = 1;
    ok.op = op::Pump{};
    Recorded huge = ok;
    // 1e10 s is 1e19 ns, above the limit of about 9.22e18. The entry before it fits, so the
    // message must name index 1.
    huge.t = 1e10;
    auto r = session::replay(std::vector<Recorded>{ok, huge}, kSessionStart);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "ops[1] 的时间 t = 10000000000 s 超出了模拟时钟的范围，不能回放");
    // Near the end of the clock even a small time does not fit.
    auto late = session::replay(std::vector<Recorded>{ok}, Instant::max() - std::chrono::milliseconds(500));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "ops[0] 的时间 t = 1 s 超出了模拟时钟的范围，不能回放");
}

}  // namespace
}  // namespace quorin
