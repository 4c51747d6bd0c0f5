/*
 * Logs applied operations with the time and state they left, turns the log into a JSON document
 * and back, and replays it on a new instrument. Live entries collect in a tail that is moved into
 * an immutable shared chunk once full, and entries() joins both again in order. Reading goes from
 * document to entry to field, with each level passing down one `stopped` pointer that ends on the
 * JSON value where reading failed. Logging turns clock readings into seconds; replay turns those
 * seconds back into instants before it applies anything.
 */
#include "core/session.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <ratio>
#include <type_traits>

#include "core/apply.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace quorin::session {

namespace {

using json::Json;
using Rep = Duration::rep;
// The conversions below use count() directly as nanoseconds, so a clock with another period would
// give wrong times without any other compile error.
static_assert(std::is_same_v<Duration::period, std::nano>, "entry times convert to whole nanoseconds");
static_assert(std::is_same_v<Rep, std::int64_t>);

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Wide enough for a 53-bit mantissa times 5^9.
__extension__ typedef unsigned __int128 Wide;

// Keeps an entry's own numbers writable, since JSON has no form for NaN or infinity.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// ---- reading ----

SimError in_entry(std::size_t index, const SimError& e) {
    // Only the message changes: a refusal in the fourth entry starts with "entry 3: ", while
    // `stopped` still marks the exact value inside it.
    return SimError::message("entry " + std::to_string(index) + ": " + e.display());
}

// Reads `key` of `obj` into `out` with its codec; absent leaves `out` (the caller decides
// whether absence is allowed).
template <class M>
Status read_key(const Json& obj, std::string_view key, M& out, bool required, const Json** stopped) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) {
        // With no value to point at, a missing required key is located at the enclosing object; a
        // value that fails to decode is located at itself.
        if (!required) return {};
        *stopped = &obj;
        return json::missing_field(key);
    }
    if (auto st = json::Codec<M>::read(*it, out); !st) {
        *stopped = &*it;
        return st;
    }
    return {};
}

Status read_stage(const Json& j, StagePose& out, const Json** stopped) {
    // Checking the shape first lets the refusal name StagePose. Failures inside the pose are
    // located at the whole pose, not at the single coordinate.
    if (!j.is_object() && !j.is_array()) {
        *stopped = &j;
        return json::invalid_type(j, "struct StagePose");
    }
    if (auto st = json::Codec<StagePose>::read(j, out); !st) {
        *stopped = &j;
        return st;
    }
    return {};
}

Status read_entry(const Json& j, Recorded& out, const Json** stopped) {
    Recorded r;
    if (j.is_object()) {
        // Keys are looked up by name, so their order does not matter and unknown keys are ignored.
        // Only "t" and "op" are required; the others keep the defaults of Recorded.
        QUORIN_TRY(read_key(j, "t", r.t, true, stopped));
        auto op = j.find("op");
        if (op == j.end()) {
            *stopped = &j;
            return json::missing_field("op");
        }
        QUORIN_TRY_ASSIGN(o, read_operation(*op, stopped));
        r.op = std::move(o);
        QUORIN_TRY(read_key(j, "error", r.error, false, stopped));
        QUORIN_TRY(read_key(j, "touch", r.touch, false, stopped));
        if (auto stage = j.find("stage"); stage != j.end()) QUORIN_TRY(read_stage(*stage, r.stage, stopped));
        QUORIN_TRY(read_key(j, "ion_surface_angle", r.ion_surface_angle, false, stopped));
    } else if (j.is_array()) {
        // The positional form follows the field order of Recorded. Trailing elements may be left
        // off, but none can be skipped in the middle: giving the angle at index 5 means giving all
        // five before it.
        if (j.size() < 2 || j.size() > 6) {
            *stopped = &j;
            return json::invalid_length(j.size(), "struct Recorded with 2 to 6 elements");
        }
        auto value = [&](std::size_t i, auto& field) -> Status {
            // An index past the end leaves the field at its default, which is how shorter arrays
            // of two to five elements are accepted.
            if (i >= j.size()) return {};
            auto st = json::Codec<std::remove_cvref_t<decltype(field)>>::read(j[i], field);
            if (!st) *stopped = &j[i];
            return st;
        };
        QUORIN_TRY(value(0, r.t));
        QUORIN_TRY_ASSIGN(o, read_operation(j[1], stopped));
        r.op = std::move(o);
        QUORIN_TRY(value(2, r.error));
        QUORIN_TRY(value(3, r.touch));
        if (j.size() > 4) QUORIN_TRY(read_stage(j[4], r.stage, stopped));
        QUORIN_TRY(value(5, r.ion_surface_angle));
    } else {
        *stopped = &j;
        return json::invalid_type(j, "struct Recorded");
    }
    // `out` is assigned only once everything has been read, so a refusal leaves the caller's entry
    // untouched.
    out = std::move(r);
    return {};
}

Status read_entries(const Json& j, std::vector<Recorded>& out, const Json** stopped) {
    if (!j.is_array()) {
        *stopped = &j;
        return json::invalid_type(j, "a sequence");
    }
    std::vector<Recorded> ops(j.size());
    // The first bad entry ends the reading, and `out` is not replaced unless all entries succeed.
    for (std::size_t i = 0; i < j.size(); ++i)
        if (auto st = read_entry(j[i], ops[i], stopped); !st) return in_entry(i, st.error());
    out = std::move(ops);
    return {};
}

Status read_document(const Json& j, Recording& out, const Json** stopped) {
    Recording r;
    if (j.is_object()) {
        QUORIN_TRY(read_key(j, "version", r.version, true, stopped));
        QUORIN_TRY(read_key(j, "scenario", r.scenario, false, stopped));
        auto ops = j.find("ops");
        if (ops == j.end()) {
            *stopped = &j;
            return json::missing_field("ops");
        }
        QUORIN_TRY(read_entries(*ops, r.ops, stopped));
    } else if (j.is_array()) {
        // Unlike an entry, a recording in array form has no optional tail: version, scenario and
        // ops must all be there.
        if (j.size() != 3) {
            *stopped = &j;
            return json::invalid_length(j.size(), "struct Recording with 3 elements");
        }
        for (std::size_t i = 0; i < 2; ++i) {
            auto st = i == 0 ? json::Codec<std::uint32_t>::read(j[0], r.version)
                             : json::Codec<std::optional<ScenarioId>>::read(j[1], r.scenario);
            if (!st) {
                *stopped = &j[i];
                return st;
            }
        }
        QUORIN_TRY(read_entries(j[2], r.ops, stopped));
    } else {
        *stopped = &j;
        return json::invalid_type(j, "struct Recording");
    }
    out = std::move(r);
    return {};
}

}  // namespace

// ---- time ----

double entry_time(Instant start, Instant at) {
    // This guard also keeps the unsigned subtraction below from wrapping to a huge count. A signed
    // subtraction could overflow when `start` is far before the epoch and `at` far after it.
    if (at <= start) return 0.0;
    // The difference of two clock readings fits an unsigned 64-bit count.
    const std::uint64_t d =
        static_cast<std::uint64_t>(at.time_since_epoch().count()) - static_cast<std::uint64_t>(start.time_since_epoch().count());
    // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
    // first rounded to a double. For d = 1'500'000'000 this gives 1 + 0.5 = 1.5.
    return static_cast<double>(d / kNanosPerSecond) + static_cast<double>(d % kNanosPerSecond) / 1e9;
}

std::optional<Duration> entry_duration(double t) {
    // Negative infinity ends here as zero, so the next test refuses only positive infinity.
    if (std::isnan(t) || t <= 0) return Duration::zero();
    if (!std::isfinite(t)) return std::nullopt;
    // t = m · 2^e exactly, m a 53-bit integer; t · 10^9 = m · 5^9 · 2^(e + 9) exactly.
    int e = 0;
    const double frac = std::frexp(t, &e);  // t = frac · 2^e, frac in [0.5, 1)
    // Scaling by a power of two is exact, and m lies in [2^52, 2^53), so the cast loses nothing.
    const auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    e -= 53;
    const Wide p = static_cast<Wide>(m) * 1'953'125u;  // below 2^74
    // For t = 1.5, frac is 0.75 and e becomes 1 - 53 = -52, so shift is -43 and p / 2^43 is 768 ·
    // 1'953'125 = 1'500'000'000.
    const int shift = e + 9;
    constexpr auto kMax = static_cast<Wide>(std::numeric_limits<Rep>::max());
    Wide ns = 0;
    if (shift >= 0) {
        // p is never zero here, so such a shift cannot fit. The limit also keeps the shift count
        // within the width of the type, and comparing against kMax >> shift tests for overflow
        // before shifting.
        if (shift > 63) return std::nullopt;
        if (p > (kMax >> shift)) return std::nullopt;
        ns = p << shift;
    } else if (-shift < 100) {
        const int s = -shift;
        const Wide one = 1;
        const Wide q = p >> s;
        const Wide r = p & ((one << s) - 1);
        const Wide half = one << (s - 1);
        // r is the part shifted out. For t = 2^-10 the exact value is 976562.5 ns: r equals half
        // and q is even, so it stays 976562. For 3 · 2^-10, 2929687.5 has an odd q and becomes
        // 2929688.
        ns = q + ((r > half || (r == half && (q & 1))) ? 1 : 0);
    }  // else below half a nanosecond: 0
    // Still needed after a right shift: with a small s, p can exceed the 63 bits that Rep offers.
    if (ns > kMax) return std::nullopt;
    return Duration(static_cast<Rep>(ns));
}

std::optional<Instant> checked_add(Instant at, Duration d) {
    const Rep a = at.time_since_epoch().count(), b = d.count();
    // The sign test has to come first: with b not negative, max - b cannot overflow, and the sum
    // is formed only once it is known to fit.
    if (b < 0 || a > std::numeric_limits<Rep>::max() - b) return std::nullopt;
    return Instant(Duration(a + b));
}

std::optional<Instant> checked_sub(Instant at, Duration d) {
    const Rep a = at.time_since_epoch().count(), b = d.count();
    // Mirrors checked_add: min + b cannot overflow once b is known not to be negative.
    if (b < 0 || a < std::numeric_limits<Rep>::min() + b) return std::nullopt;
    return Instant(Duration(a - b));
}

std::optional<Instant> entry_instant(Instant start, double t) {
    const auto d = entry_duration(t);
    if (!d) return std::nullopt;
    return checked_add(start, *d);
}

// ---- the log ----

Recorded entry(Instant start, Instant at, Operation op, const Status& result, const MicroscopeState& after) {
    Recorded r;
    r.t = entry_time(start, at);
    r.op = std::move(op);
    // A refused operation is still an entry; `error` stays absent only when the operation
    // succeeded.
    if (!result) r.error = result.error().display();
    r.touch = after.touch.has_value();
    r.stage = StagePose{finite_or_zero(after.stage.x), finite_or_zero(after.stage.y), finite_or_zero(after.stage.z),
                        finite_or_zero(after.stage.tilt), finite_or_zero(after.stage.rotation)};
    r.ion_surface_angle = finite_or_zero(after.ion.surface_angle);
    return r;
}

Session begin(Instant start, std::optional<ScenarioId> scenario, std::span<const Recorded> entries) {
    Session s;
    s.start = start;
    s.scenario = scenario;
    const std::size_t n = entries.size();
    // 600 entries become two chunks of 256 and a tail of 88. With an exact multiple of 256 the
    // tail stays empty, so every chunk is full.
    for (std::size_t i = 0; i < n; i += Session::kChunk) {
        const auto from = entries.begin() + static_cast<std::ptrdiff_t>(i);
        const std::size_t end = std::min(n, i + Session::kChunk);
        const auto to = entries.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - i == Session::kChunk) s.chunks.push_back(std::make_shared<const std::vector<Recorded>>(from, to));
        else s.tail.assign(from, to);
    }
    s.tail.reserve(Session::kChunk);
    return s;
}

void make_room(Session& s) {
    // The full tail is closed only when the next entry needs room, so a tail of exactly kChunk
    // entries is a normal state.
    if (s.tail.size() >= Session::kChunk) {
        s.chunks.push_back(std::make_shared<const std::vector<Recorded>>(std::move(s.tail)));
        s.tail = {};
    }
    // Needed even when the tail was not full, because copying a vector need not keep its spare
    // capacity. A push_back after this does not reallocate.
    s.tail.reserve(Session::kChunk);
}

bool log(Session& s, Instant at, Operation op, const Status& result, const MicroscopeState& after) {
    // Tested before make_room, so an operation that is not logged leaves the session unchanged.
    if (!all_finite(op)) return false;
    make_room(s);
    s.tail.push_back(entry(s.start, at, std::move(op), result, after));
    return true;
}

std::size_t size(const Session& s) {
    std::size_t n = s.tail.size();
    for (const auto& c : s.chunks) n += c->size();
    return n;
}

std::vector<Recorded> entries(const Session& s) {
    std::vector<Recorded> out;
    out.reserve(size(s));
    for (const auto& c : s.chunks) out.insert(out.end(), c->begin(), c->end());
    out.insert(out.end(), s.tail.begin(), s.tail.end());
    return out;
}

Recording recording(const Session& s) { return Recording{kRecordingVersion, s.scenario, entries(s)}; }

std::vector<Recorded> scenario_start(ScenarioId id, const Machine& machine) {
    std::vector<Recorded> entries;
    auto add = [&](Operation op) {
        Recorded r;
        r.op = std::move(op);
        entries.push_back(std::move(r));
    };
    // Replay follows list order, so the machine is in place before the set-up operations act on
    // it.
    add(op::SetMachine{machine});
    for (Operation& op : training::setup(id)) add(std::move(op));
    return entries;
}

// ---- replay ----

Result<Microscope> replay(std::span<const Recorded> entries, Instant start) {
    // All times are converted in a pass of their own, so one that does not fit is refused before
    // an instrument exists.
    std::vector<Instant> at(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto a = entry_instant(start, entries[i].t);
        if (!a)
            return SimError::message(fill("ops[{}] 的时间 t = {} s 超出了模拟时钟的范围，不能回放",
                                          {std::to_string(i), format_number(entries[i].t)}));
        at[i] = *a;
    }
    Microscope m = Microscope::create(start);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Both settles use the entry's own instant. The outcome of apply is dropped, and the
        // recorded error, touch, stage and angle are not compared with what the replay produces.
        m.settle(at[i]);
        (void)apply(m, entries[i].op, at[i]);
        m.settle(at[i]);
    }
    return m;
}

// ---- JSON ----

json::Json recording_to_json(const Recording& r) {
    Json ops = Json::array();
    ops.get_ref<Json::array_t&>().reserve(r.ops.size());
    for (const Recorded& e : r.ops) ops.push_back(json::Codec<Recorded>::write(e));
    Json obj = Json::object();
    obj["version"] = r.version;
    // The key is written even when there is no scenario, so the object always has the same three
    // keys.
    obj["scenario"] = json::Codec<std::optional<ScenarioId>>::write(r.scenario);
    obj["ops"] = std::move(ops);
    return obj;
}

std::string write_recording(const Recording& r, bool pretty) {
    const Json j = recording_to_json(r);
    return pretty ? json::dump_pretty(j) : json::dump_compact(j);
}

Result<Recording> read_recording(const json::Json& j) {
    // Required by the readers but not used afterwards: an already parsed value has no text
    // position to report.
    const Json* stopped = nullptr;
    Recording r;
    QUORIN_TRY(read_document(j, r, &stopped));
    return r;
}

Result<Recording> parse_recording(std::string_view text) {
    // `stopped` will point into the tree held by `doc`, so `doc` must stay alive until locate has
    // turned that pointer into a place in the text.
    QUORIN_TRY_ASSIGN(doc, json::ParsedText::read(text));
    const Json* stopped = nullptr;
    Recording r;
    if (auto st = read_document(doc.value(), r, &stopped); !st) return doc.locate(st.error(), stopped);
    return r;
}

}  // namespace quorin::session
