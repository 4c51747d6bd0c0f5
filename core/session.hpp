// The session log: one entry per applied operation, recordings (a log as a document) with
// their JSON form, the conversion between instants and entry times, and replay.
//
// An entry's time is the simulated time since the session began, in seconds. Converting it
// back gives whole nanoseconds, rounded to the nearest (ties to even) from the exact value of
// the number; times that do not fit the clock are refused rather than wrapped.
//
// Nothing that cannot be read back is ever logged: an operation carrying a number that is not
// finite (which JSON cannot hold) is left out of the log, and the entry's own numbers are
// finite. Every recording the writer produces reads back to equal entries, byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/operation.hpp"
#include "core/stage.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "core/training.hpp"

namespace quorin {

// One logged operation and what it left.
struct Recorded {
    double t = 0;  // s since the session began; finite and not negative as logged
    Operation op;  // as submitted (an auto function as the set_beam it produced)
    std::optional<std::string> error;  // the display text of the refusal
    bool touch = false;                // the state afterwards names touched hardware
    StagePose stage;                   // the stage pose afterwards
    double ion_surface_angle = 0;      // rad, the ion beam's surface angle afterwards

    bool operator==(const Recorded&) const = default;
};

// A session log as a document. Its times are relative; whoever restores it chooses the
// instant they count from.
struct Recording {
    std::uint32_t version = 1;
    std::optional<ScenarioId> scenario;
    std::vector<Recorded> ops;

    bool operator==(const Recording&) const = default;
};

// The live log: its entries in the order they were applied, the instant their times count
// from and the active training scenario. The entries are kept in chunks: full chunks are
// shared and never changed, so a copy of the session costs one pointer per chunk plus the
// short tail.
struct Session {
    static constexpr std::size_t kChunk = 256;
    std::vector<std::shared_ptr<const std::vector<Recorded>>> chunks;
    std::vector<Recorded> tail;
    Instant start{};
    std::optional<ScenarioId> scenario;
};

namespace session {

// The version every recording made here carries.
inline constexpr std::uint32_t kRecordingVersion = 1;

// ---- time ----

// Seconds from `start` to `at` (whole seconds plus nanoseconds / 1e9); 0 when `at` is not
// later. Always finite.
double entry_time(Instant start, Instant at);
// The duration of an entry time: max(t, 0) with NaN as 0, in whole nanoseconds rounded to
// the nearest (ties to even) from the exact value of `t`; absent when it does not fit the clock.
std::optional<Duration> entry_duration(double t);
// `at` + `d` and `at` − `d` for a duration that is not negative; absent when the result does
// not fit the clock.
std::optional<Instant> checked_add(Instant at, Duration d);
std::optional<Instant> checked_sub(Instant at, Duration d);
// The instant of an entry time counted from `start`; absent when it does not fit the clock.
std::optional<Instant> entry_instant(Instant start, double t);

// ---- the log ----

// The entry of `op` applied at `at` in a session that began at `start`, with the outcome
// `result` and the state `after` it left.
Recorded entry(Instant start, Instant at, Operation op, const Status& result, const MicroscopeState& after);
// A session that began at `start` holding copies of `entries`.
Session begin(Instant start, std::optional<ScenarioId> scenario, std::span<const Recorded> entries = {});
// Makes room for one more entry, so that the next log cannot run out of memory.
void make_room(Session& s);
// Appends that entry to the session's log. An operation carrying a number that is not finite
// is not logged (false): it could not be read back, and the instrument refuses such numbers
// without a change, so the log still replays to the same state.
bool log(Session& s, Instant at, Operation op, const Status& result, const MicroscopeState& after);
// The number of entries and a copy of them in order.
std::size_t size(const Session& s);
std::vector<Recorded> entries(const Session& s);
// The session as a document (version 1; entries copied whole).
Recording recording(const Session& s);
// The entries that start training scenario `id` on an instrument with `machine`: set_machine
// with it, then the scenario's set-up, all at t = 0 with no error, no touch and zeros for the
// stage and the angle. Replayed, they give the scenario's starting instrument.
std::vector<Recorded> scenario_start(ScenarioId id, const Machine& machine);

// ---- replay ----

// A new instrument created at `start`, with the entries applied in list order, each at
// `start` + its time with a settle before and after; refusals of single operations are
// dropped. Refused only when an entry's time does not fit the clock (naming the entry); then
// nothing is replayed.
Result<Microscope> replay(std::span<const Recorded> entries, Instant start);

// ---- JSON ----

json::Json recording_to_json(const Recording& r);
// Compact text, or pretty text with two-space indentation (files).
std::string write_recording(const Recording& r, bool pretty);
// Reads an already parsed value; a refusal inside an entry starts with "entry {index}: ".
Result<Recording> read_recording(const json::Json& j);
// Reads the text of a recording, which must be exactly one JSON value; refusals end with where
// reading stopped.
Result<Recording> parse_recording(std::string_view text);

}  // namespace session
}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::Recorded> {
    using T = quorin::Recorded;
    static constexpr auto list = std::make_tuple(field("t", &T::t), field("op", &T::op), field("error", &T::error),
                                                 defaulted("touch", &T::touch), defaulted("stage", &T::stage),
                                                 defaulted("ion_surface_angle", &T::ion_surface_angle));
};
template <>
struct quorin::json::Fields<quorin::Recording> {
    using T = quorin::Recording;
    static constexpr auto list =
        std::make_tuple(field("version", &T::version), field("scenario", &T::scenario), field("ops", &T::ops));
};
// Entries and recordings are read with their own readers, which name the record and the entry.
template <>
struct quorin::json::Codec<quorin::Recorded> {
    static Json write(const quorin::Recorded& r) {
        Json obj = Json::object();
        write_fields(r, obj);
        return obj;
    }
};
