// Drives a Microscope with operation streams decoded from the fuzzer's bytes, the way the
// gateway drives it (settle, operate, settle, snapshot), with arbitrary numbers (NaN, infinities,
// the largest and smallest doubles) and arbitrary time steps (also backwards, also to the ends
// of the clock). After every step the snapshot's JSON must hold a number wherever the record
// has one: a non-finite value shows as a null where no null belongs. Planning estimates must be
// finite, and JSON text read by the records' readers must not crash or stall.
//
// Input: one byte choosing the first instant, then steps of [operation byte, time byte,
// arguments]; a missing argument reads as zero bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

// Cursor over the fuzzer's input, which it neither owns nor copies, so the buffer must outlive it.
// Each read takes bytes off the front, and past the end byte() keeps yielding 0. Decoding
// therefore cannot fail: any input, however short, is a complete stream of operations.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    std::uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    bool flag() { return byte() & 1; }
    // Any double, NaN and infinities included: eight raw bytes.
    double number() {
        // Filled through byte(), so a number cut off by the end of the input is padded with zeros
        // instead of read past the buffer.
        std::uint8_t b[8]{};
        for (auto& x : b) x = byte();
        double v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    // A number, or one of the values near the edges that finds faults quickly.
    double value() {
        static constexpr double kEdges[] = {0.0, -0.0, 1e-9, 1e-3, 0.5, 1.0, 3.14159, 1e6, 1.7976931348623157e308,
                                            -1.7976931348623157e308, 5e-324, -5e-324, 2.2250738585072014e-308};
        // One byte picks the kind: 0 to 15 take eight more raw bytes, 16 to 28 index the 13 edges,
        // 254 is NaN and 255 infinity. The rest spread from -0.00099 to 0.00125; 228, for example,
        // gives (228 - 128) * 1e-5 = 0.001.
        const std::uint8_t k = byte();
        if (k < 16) return number();
        if (k < 16 + std::size(kEdges)) return kEdges[k - 16];
        if (k == 0xfe) return std::nan("");
        if (k == 0xff) return INFINITY;
        return (static_cast<double>(k) - 128.0) * 1e-5;  // modest, mostly accepted values
    }
    std::optional<double> maybe() {
        if (flag()) return value();
        // Takes the byte that value() would have used to pick its kind, so flipping the flag
        // leaves the later arguments in place unless the value was a raw eight-byte one.
        byte();
        return std::nullopt;
    }
    std::string text() {
        // std::min takes n_ by reference and reads it after both length bytes have been consumed,
        // so the length is capped by what is really left and the copy stays inside the input.
        const std::size_t len = std::min<std::size_t>(byte() | (static_cast<std::size_t>(byte()) << 8), n_);
        std::string s(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        n_ -= len;
        return s;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

// Aborting is how a broken rule is reported: the fuzzer and the replay program both see the
// process die on the input at fault.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Keys whose value may be null: optional values, and the one distance that may be infinite.
bool may_be_null(std::string_view key) {
    // Matched by bare key at any depth. A snapshot or estimate field that may legitimately be
    // absent has to be listed here, or its first null aborts the run; listing a key also hides
    // non-finite numbers under it.
    static constexpr std::string_view kNullable[] = {
        "patterning", "suggested_application", "touch", "event", "adaptor_corner", "clearance", "load",
        "species", "sample_distance", "deposition_efficiency"};
    for (std::string_view k : kNullable)
        if (k == key) return true;
    return false;
}

// Walks the JSON depth first, building the path that the failure message prints. Array elements
// are judged by the key of their array, so a null in the second slot of "stigmator" fails as
// "stigmator[1]", while nulls inside an array under a nullable key pass. The root is given an
// empty key, which is not nullable.
void check_numbers(const json::Json& j, std::string_view key, const std::string& where) {
    if (j.is_null() && !may_be_null(key)) fail("null (a number that is not finite) at " + where);
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) check_numbers(it.value(), it.key(), where + "." + it.key());
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) check_numbers(j[i], key, where + "[" + std::to_string(i) + "]");
    }
}

Pattern pattern(Bytes& in) {
    Pattern p;
    // The remainder keeps the enum within 0 to 4. The numbers below get no such limit: turning
    // down senseless ones is left to the Microscope.
    p.shape = static_cast<PatternShape>(in.byte() % 5);
    p.centre = {in.value(), in.value()};
    p.size = {in.value(), in.value()};
    p.depth = in.value();
    if (in.flag()) p.gas = static_cast<Gas>(in.byte() % kGasCount);
    p.rotation = in.value();
    if (in.flag()) p.application = static_cast<AppFile>(in.byte() % 14);
    p.dwell_time = in.maybe();
    p.overlap = in.maybe();
    p.refresh_time = in.value();
    return p;
}

std::vector<Pattern> patterns(Bytes& in) {
    // Zero, one or two patterns, so the empty list is tried as well and a step stays short.
    std::vector<Pattern> out(in.byte() % 3);
    for (Pattern& p : out) p = pattern(in);
    return out;
}

ColumnUpdate column_update(Bytes& in) {
    ColumnUpdate u;
    // Each bit of this byte decides whether a field is given; a clear bit leaves it unset. 5, for
    // example, sets voltage and working_distance only.
    const std::uint8_t which = in.byte();
    if (which & 1) u.voltage = in.value();
    if (which & 2) u.current = in.value();
    if (which & 4) u.working_distance = in.value();
    if (which & 8) u.horizontal_field_width = in.value();
    if (which & 16) u.stigmator = std::array<double, 2>{in.value(), in.value()};
    if (which & 32) u.beam_shift = std::array<double, 2>{in.value(), in.value()};
    if (which & 64) u.scan_rotation = in.value();
    // The top bit brings in the remaining fields as one group, since the mask has no bits left for
    // them.
    if (which & 128) {
        u.blanked = in.flag();
        u.on = in.flag();
        u.species = static_cast<IonSpecies>(in.byte() % 5);
        u.dwell_time = in.value();
        // Each side is a multiple of 64 from 0 to 16320, zero included.
        u.resolution = std::array<std::uint32_t, 2>{in.byte() * 64u, in.byte() * 64u};
        u.brightness = in.value();
        u.contrast = in.value();
    }
    return u;
}

// The remainder picks the direction and, in case 1, the quotient the length: k = 9 gives 9 / 4 = 2
// in integers, so 0.5 s, and 253 gives the longest such step, 15.75 s. Arbitrary values go through
// after() and before(), which saturate at the ends of the clock and treat NaN and negatives as no
// shift. An exhausted input reads 0 and leaves time standing.
Instant next_instant(Instant now, Bytes& in) {
    const std::uint8_t k = in.byte();
    switch (k % 4) {
        case 0: return now;
        case 1: return after(now, k / 4 * 0.25);
        case 2: return after(now, in.value());
        default: return before(now, in.value());
    }
}

void render(const MicroscopeState& s, Beam beam) {
    // Only 16 by 16 pixels, to keep a step cheap; the 256 checked below is their product. The
    // pixel values themselves are not examined.
    const ImageRequest req{beam, 16, 16, 1e-7, 1};
    const imaging::CleanSignal signal = imaging::clean_signal(s, req);
    const Image img = imaging::add_noise(s, req, signal, 1);
    if (img.pixels.size() != 256) fail("image size");
}

void step(Microscope& m, Instant now, Bytes& in) {
    const std::uint8_t op = in.byte();
    // Maps the byte to cases 0 to 26, with 27 going to the default, so 30 homes the stage like 2.
    // Results are mostly discarded because a refusal is a valid outcome; the checks after the step
    // look at the state instead. Changing the modulus gives saved inputs a different meaning.
    switch (op % 28) {
        case 0: {
            // Braces evaluate their elements left to right, so the members are decoded from the
            // bytes in declaration order.
            StageMove mv{in.maybe(), in.maybe(), in.maybe(), in.maybe(), in.maybe(), in.flag()};
            (void)m.move_stage(mv, now);
            break;
        }
        case 1: m.stop_stage(now); break;
        case 2: (void)m.home_stage(now); break;
        case 3: m.link_z(now); break;
        case 4: (void)m.set_pretilt(in.value()); break;
        case 5: (void)m.set_beam(in.flag() ? Beam::Ion : Beam::Electron, column_update(in), now); break;
        case 6: (void)m.start_patterning(patterns(in), in.value(), now); break;
        case 7: m.stop_patterning(now); break;
        case 8: (void)m.insert_needle(now); break;
        case 9: m.needle_retract(now); break;
        case 10: m.needle_stop(now); break;
        case 11: (void)m.move_needle(in.maybe(), in.maybe(), in.maybe(), in.flag(), now); break;
        case 12: (void)m.needle_rotate(in.value()); break;
        case 13: (void)m.needle_adaptor(in.flag()); break;
        case 14: (void)m.lift_out(now); break;
        case 15: (void)m.place_down(now); break;
        case 16: {
            GasUpdate u;
            const std::uint8_t which = in.byte();
            if (which & 1) u.heat = in.flag();
            if (which & 2) u.insert = in.flag();
            if (which & 4) u.open = in.flag();
            if (which & 8) u.flow = in.value();
            if (which & 16) u.temperature = in.value();
            (void)m.set_gas(static_cast<Gas>(in.byte() % kGasCount), u, now);
            break;
        }
        case 17: (void)m.sputter_coat(in.value(), in.value()); break;
        case 18: {
            // Starts from the machine in use, so the fields not overwritten below keep their
            // present values.
            Machine mc = m.machine;
            mc.column_angle = in.value();
            mc.sem_wd = in.value();
            mc.fib_wd = in.value();
            mc.tilt_range = {in.value(), in.value()};
            mc.ion_source = in.flag() ? IonSource::Gallium : IonSource::Plasma;
            (void)m.set_machine(mc, now);
            break;
        }
        case 19: m.pump(now); break;
        case 20: (void)m.vent(now); break;
        case 21: {
            // The three switches are always given here, true or false; only the nitrogen flow can
            // be absent.
            CryoUpdate u{in.maybe(), in.flag(), in.flag(), in.flag()};
            (void)m.set_cryo(u, now);
            break;
        }
        case 22: m.set_sleep(in.flag(), now); break;
        case 23: {
            SpecimenConfig c;
            c.grid1 = GridConfig{static_cast<std::uint32_t>(in.byte()) * 4u, static_cast<Film>(in.byte() % 3),
                                 static_cast<Load>(in.byte() % 3)};
            (void)m.set_samples(c, in.flag(), now);
            break;
        }
        case 24: {
            // A refused estimate is fine; one that is returned must hold finite numbers
            // throughout.
            auto e = m.estimate_patterning(patterns(in), now);
            if (e) check_numbers(json::to_json(*e), "", "estimate");
            break;
        }
        case 25: {
            // Outside text through the readers; what reads is applied.
            const std::string text = in.text();
            // Text that does not parse yields nothing and is skipped. Moves and gas updates that
            // do parse are carried out, patterns are only estimated, and the four readers after
            // them are run for parsing alone.
            if (auto mv = json::from_text<StageMove>(text)) (void)m.move_stage(*mv, now);
            if (auto u = json::from_text<GasUpdate>(text)) (void)m.set_gas(Gas::PtDep, *u, now);
            if (auto ps = json::from_text<std::vector<Pattern>>(text)) (void)m.estimate_patterning(*ps, now);
            (void)json::from_text<ColumnUpdate>(text);
            (void)json::from_text<CryoUpdate>(text);
            (void)json::from_text<ImageRequest>(text);
            (void)json::from_text<Machine>(text);
            break;
        }
        case 26: (void)m.time_to_finish({}, now); break;
        default: render(m.snapshot(now), in.flag() ? Beam::Ion : Beam::Electron); break;
    }
}

}  // namespace

// Builds a new Microscope for each input, so no state carries over from one input to the next and
// a failure can be replayed from its bytes alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    Instant now;
    // Two of the starts lie 24 hours from an end of the clock, so that moderate time steps already
    // reach the saturating arithmetic. An empty input starts at 10 hours and runs no step.
    switch (in.byte() % 4) {
        case 1: now = Instant{} + std::chrono::nanoseconds(1); break;
        case 2: now = Instant{Duration::max()} - std::chrono::hours(24); break;
        case 3: now = Instant{Duration::min()} + std::chrono::hours(24); break;
        default: now = Instant{} + std::chrono::hours(10); break;
    }
    Microscope m = Microscope::create(now);
    // The cap of 48 steps bounds the time spent on a long input. The last step may begin with a
    // single byte left and read its other arguments as zeros.
    for (int n = 0; n < 48 && !in.empty(); ++n) {
        now = next_instant(now, in);
        // Commits what fell due during the time step, so the operation meets an up-to-date
        // instrument; the second settle does the same for whatever the operation made due at once.
        m.settle(now);
        step(m, now, in);
        m.settle(now);
        const MicroscopeState s = m.snapshot(now);
        check_numbers(json::to_json(s), "", "state");
        // NaN compares false on both sides and would pass here, so it has to be caught as a null
        // by check_numbers just before.
        if (s.stage.rotation < -kPi || s.stage.rotation > kPi || s.manipulator.rotation < -kPi ||
            s.manipulator.rotation > kPi)
            fail("rotation outside (-pi, pi]");
    }
    return 0;
}
