// The request decoder against hand-made bytes: every failure with its exact text, and the
// presence, merge and skip rules on bytes that decode.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>

#include "server/decoder.hpp"
#include "server/proto/quorin.pb.h"
#include "tests/server/wire_bytes.hpp"

namespace quorin::server {
namespace {

namespace pb = ::quorin::v1;
using namespace wire;

// Each expected text below is written without this prefix, which the loop adds before it compares.
const std::string kPrefix = "failed to decode Protobuf message: ";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
// `n` groups of field 99 nested in each other around `inside`.
std::string nested_groups(int n, const std::string& inside) {
    // Skipping is limited to 100 levels, and a field inside the innermost group takes a level of
    // its own. So 99 groups around a field pass (99 + 1), as do 100 empty ones, while 100 groups
    // around a field or 101 empty ones are refused. A known submessage also uses a level: one
    // message, 99 groups and a field make 101.
    return repeat(key(99, 3), n) + inside + repeat(key(99, 4), n);
}

// The type is held as a reference to the generated default instance, which outlives the table. It
// only serves to create a fresh message of that type.
struct Failing {
    const char* what;
    const google::protobuf::Message& type;
    std::string bytes;
    std::string text;  // after the prefix
};

TEST(Decoder, RefusesMalformedBytesWithTheirTexts) {
    // Minus one sets all 64 bits. At seven bits per byte that takes ten bytes, the last one being
    // 0x01, which is the largest tenth byte the decoder takes.
    const std::string ten_byte_minus_one = varint(static_cast<std::uint64_t>(-1));
    const std::string y_cut = key(1, 1) + f64(1) + key(2, 1) + "\x01\x02\x03\x04";  // y has 4 of 8 bytes
    // Error texts name the path from the innermost field outwards, and errors met outside a known
    // field have no path. Underflow means the body itself ended; "delimited length exceeded" means
    // the bytes were there but ran past the enclosing message's length. For the overrunning
    // centre, the declared length is 14: x takes 9 bytes and y another 9, so reading stops at 18.
    // Since y was read whole, the path starts at Pattern.centre and not at Vec2.y.
    const Failing cases[] = {
        {"field number 0", pb::GetStateRequest::default_instance(), vf(0, 1), "invalid tag value: 0"},
        {"key varint cut", pb::GetStateRequest::default_instance(), "\x80", "invalid varint"},
        {"key varint of eleven bytes", pb::GetStateRequest::default_instance(), repeat("\x80", 10) + "\x01",
         "invalid varint"},
        {"tenth byte above 1", pb::SetBeamRequest::default_instance(), key(1, 0) + repeat("\xff", 9) + "\x02",
         "SetBeamRequest.beam: invalid varint"},
        {"value varint cut", pb::SetBeamRequest::default_instance(), key(1, 0) + "\xff", "SetBeamRequest.beam: invalid varint"},
        {"key of 2^32 + 1", pb::GetStateRequest::default_instance(), varint((1ULL << 32) + 1), "invalid key value: 4294967297"},
        {"wire type 6", pb::GetStateRequest::default_instance(), key(1, 6), "invalid wire type value: 6"},
        {"wire type 7", pb::SetPretiltRequest::default_instance(), key(1, 7), "invalid wire type value: 7"},
        {"double sent as varint", pb::SetPretiltRequest::default_instance(), vf(1, 5),
         "SetPretiltRequest.pretilt: invalid wire type: Varint (expected SixtyFourBit)"},
        {"enum sent as double", pb::SetBeamRequest::default_instance(), df(1, 1),
         "SetBeamRequest.beam: invalid wire type: SixtyFourBit (expected Varint)"},
        {"message sent as varint", pb::SetBeamRequest::default_instance(), vf(6, 1),
         "SetBeamRequest.stigmator: invalid wire type: Varint (expected LengthDelimited)"},
        {"string sent as fixed32", pb::FastForwardRequest::default_instance(), key(1, 5) + "abcd",
         "FastForwardRequest.which: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"known field as a group", pb::SetBeamRequest::default_instance(), key(1, 3) + key(1, 4),
         "SetBeamRequest.beam: invalid wire type: StartGroup (expected Varint)"},
        {"known field as an end group", pb::SetBeamRequest::default_instance(), key(2, 4),
         "SetBeamRequest.voltage: invalid wire type: EndGroup (expected SixtyFourBit)"},
        {"double cut short", pb::SetPretiltRequest::default_instance(), key(1, 1) + "\x00\x00\x00",
         "SetPretiltRequest.pretilt: buffer underflow"},
        {"string past the body", pb::FastForwardRequest::default_instance(), key(1, 2) + varint(5) + "abc",
         "FastForwardRequest.which: buffer underflow"},
        {"message past the body", pb::SetBeamRequest::default_instance(), key(6, 2) + varint(20) + df(1, 1),
         "SetBeamRequest.stigmator: buffer underflow"},
        {"body ends inside a nested double", pb::StartPatterningRequest::default_instance(),
         lf(1, lf(2, y_cut)), "Vec2.y: Pattern.centre: StartPatterningRequest.patterns: buffer underflow"},
        {"nested double runs past its message", pb::StartPatterningRequest::default_instance(),
         key(1, 2) + varint(2 + 14 + 4) + key(2, 2) + varint(14) + key(1, 1) + f64(1) + key(2, 1) + f64(2) +
             df(4, 1e-6),
         "Pattern.centre: StartPatterningRequest.patterns: delimited length exceeded"},
        {"unknown field runs past its message", pb::SetBeamRequest::default_instance(),
         key(6, 2) + varint(3) + key(9, 2) + varint(4) + "abcd" + vf(1, 2),
         "SetBeamRequest.stigmator: delimited length exceeded"},
        {"bad varint deep inside", pb::SetSamplesRequest::default_instance(),
         key(1, 2) + varint(4) + key(1, 2) + varint(2) + key(1, 0) + "\x80",
         "GridConfig.mesh: SpecimenConfig.grid1: SetSamplesRequest.samples: invalid varint"},
        {"not UTF-8", pb::FastForwardRequest::default_instance(), lf(1, "stage") + lf(1, "\xff"),
         "FastForwardRequest.which: invalid string value: data is not UTF-8 encoded"},
        {"overlong UTF-8", pb::SetMachineRequest::default_instance(), lf(1, lf(1, "\xc0\xaf")),
         "Machine.preset: SetMachineRequest.machine: invalid string value: data is not UTF-8 encoded"},
        {"UTF-8 surrogate", pb::StartPatterningRequest::default_instance(), lf(1, lf(7, "\xed\xa0\x80")),
         "Pattern.application: StartPatterningRequest.patterns: invalid string value: data is not UTF-8 encoded"},
        {"above U+10FFFF", pb::FastForwardRequest::default_instance(), lf(1, "\xf4\x90\x80\x80"),
         "FastForwardRequest.which: invalid string value: data is not UTF-8 encoded"},
        {"UTF-8 cut", pb::FastForwardRequest::default_instance(), lf(1, "\xe4\xb8"),
         "FastForwardRequest.which: invalid string value: data is not UTF-8 encoded"},
        {"unknown length past the body", pb::GetStateRequest::default_instance(), key(99, 2) + varint(9) + "abc",
         "buffer underflow"},
        {"unknown fixed64 cut", pb::LinkZRequest::default_instance(), key(99, 1) + "abc", "buffer underflow"},
        {"unknown fixed32 cut", pb::LinkZRequest::default_instance(), key(99, 5) + "abc", "buffer underflow"},
        {"unknown varint cut", pb::LinkZRequest::default_instance(), key(99, 0) + "\x80", "invalid varint"},
        {"end group closing nothing", pb::GetStateRequest::default_instance(), key(5, 4), "unexpected end group tag"},
        {"end group of another field", pb::SetPretiltRequest::default_instance(), key(99, 3) + key(98, 4),
         "unexpected end group tag"},
        {"group never closed", pb::SetPretiltRequest::default_instance(), key(99, 3) + vf(3, 1), "invalid varint"},
        {"a field inside 100 groups", pb::GetStateRequest::default_instance(), nested_groups(100, vf(1, 1)),
         "recursion limit reached"},
        {"101 groups", pb::GetStateRequest::default_instance(), nested_groups(101, ""), "recursion limit reached"},
        {"a field inside 99 groups inside a nested message", pb::SetBeamRequest::default_instance(),
         lf(6, nested_groups(99, vf(1, 1))), "SetBeamRequest.stigmator: recursion limit reached"},
        {"minus one is not an error but a cut body after it is", pb::SetBeamRequest::default_instance(),
         key(17, 0) + ten_byte_minus_one + key(2, 1), "SetBeamRequest.voltage: buffer underflow"},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.what);
        // A new message per case keeps fields read before one failure from reaching the next case.
        std::unique_ptr<google::protobuf::Message> m(c.type.New());
        const auto error = decode(c.bytes, *m);
        // Stops here if decoding succeeded, because there would be no error to take the text from.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), kPrefix + c.text);
    }
}

// Expected contents are given in protobuf's text format, where an optional field that is named
// counts as present even when its value is 0.
struct Decoding {
    const char* what;
    const google::protobuf::Message& type;
    std::string bytes;
    const char* expected;  // text format
};

TEST(Decoder, ReadsPresenceMergesAndSkips) {
    // Width matters in several cases. 2^32 + 5 in a uint32 keeps its low half and gives 5, but a
    // bool is tested on the full value, so 2^40 is true although its low 32 bits are 0. The
    // ten-byte varint at the end sets only bit 63, which a 32-bit width loses, leaving 0. Two
    // occurrences of a submessage are merged, so an x from the first and a y from the second both
    // survive, whereas a repeated scalar keeps its last value.
    const Decoding cases[] = {
        {"empty body", pb::GetStateRequest::default_instance(), "", ""},
        {"empty body of a request with fields", pb::SetBeamRequest::default_instance(), "", ""},
        {"bytes of a request without fields", pb::StopStageRequest::default_instance(), vf(1, 5) + lf(2, "x"), ""},
        {"unknown varint", pb::SetPretiltRequest::default_instance(), vf(99, 7) + df(1, 0.25), "pretilt: 0.25"},
        {"unknown fixed64", pb::SetPretiltRequest::default_instance(), df(99, 7) + df(1, 0.25), "pretilt: 0.25"},
        {"unknown length-delimited", pb::SetPretiltRequest::default_instance(), lf(99, "xyz") + df(1, 0.25),
         "pretilt: 0.25"},
        {"unknown group", pb::SetPretiltRequest::default_instance(),
         key(99, 3) + vf(1, 1) + df(2, 1) + lf(3, "a") + key(4, 5) + "abcd" + key(99, 4) + df(1, 0.25), "pretilt: 0.25"},
        {"unknown fixed32", pb::SetPretiltRequest::default_instance(), key(99, 5) + "abcd" + df(1, 0.25),
         "pretilt: 0.25"},
        {"unknown bytes that are not UTF-8", pb::SetPretiltRequest::default_instance(), lf(99, "\xff") + df(1, 1),
         "pretilt: 1"},
        {"99 nested empty groups", pb::GetStateRequest::default_instance(), nested_groups(99, vf(1, 1)), ""},
        {"100 nested empty groups", pb::GetStateRequest::default_instance(), nested_groups(100, ""), ""},
        {"last scalar wins", pb::SetBeamRequest::default_instance(), vf(1, 1) + vf(1, 2), "beam: BEAM_ION"},
        {"message occurrences merge", pb::SetBeamRequest::default_instance(), lf(6, df(1, 1.5)) + lf(6, df(2, -2)),
         "stigmator { x: 1.5 y: -2 }"},
        {"optional zero is present", pb::SetBeamRequest::default_instance(), df(2, 0.0) + vf(9, 0),
         "voltage: 0 on: false"},
        {"empty message is present", pb::SetSamplesRequest::default_instance(), lf(1, ""), "samples { }"},
        {"bool from any non-zero varint", pb::SetBeamRequest::default_instance(), vf(9, 2) + vf(10, 1ULL << 40),
         "on: true blanked: true"},
        {"uint32 keeps the low 32 bits", pb::SetBeamRequest::default_instance(), vf(12, (1ULL << 32) + 5),
         "line_integration: 5"},
        {"negative int32", pb::SetSamplesRequest::default_instance(),
         lf(1, lf(1, vf(2, static_cast<std::uint64_t>(-1)))), "samples { grid1 { film: -1 } }"},
        {"repeated strings in order", pb::FastForwardRequest::default_instance(),
         lf(1, "stage") + lf(1, "") + lf(1, "中文") + lf(1, "\xf0\x9f\x98\x80"), R"(which: "stage" which: "" which: "中文" which: "😀")"},
        {"repeated messages in order", pb::StartPatterningRequest::default_instance(),
         lf(1, vf(1, 1)) + df(2, 2.5) + lf(1, vf(1, 2) + lf(2, df(2, 3))),
         "patterns { shape: PATTERN_SHAPE_RECTANGLE } speed: 2.5 "
         "patterns { shape: PATTERN_SHAPE_REGULAR_CROSS_SECTION centre { y: 3 } }"},
        {"optional doubles of a pattern", pb::StartPatterningRequest::default_instance(),
         lf(1, df(8, 0) + df(9, 0.5)), "patterns { dwell_time: 0 overlap: 0.5 }"},
        {"ten-byte varint with a last byte of 1", pb::GrabImageRequest::default_instance(),
         key(2, 0) + repeat("\x80", 9) + "\x01", "width: 0"},
    };
    for (const Decoding& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<google::protobuf::Message> got(c.type.New());
        const auto error = decode(c.bytes, *got);
        ASSERT_FALSE(error) << error->text();
        std::unique_ptr<google::protobuf::Message> want(c.type.New());
        // A mistake in the expected text fails here and is not mistaken for a decoder error.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, want.get()));
        // Equals takes presence into account, so an optional field set to 0 does not match one
        // that is absent. Unknown fields count as well: a skipped field that was kept in the
        // message would make the case fail.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*want, *got))
            << "got: " << got->ShortDebugString() << "\nwant: " << want->ShortDebugString();
    }
}

TEST(Decoder, KeepsEnumerationNumbersOutsideTheirTables) {
    pb::SetBeamRequest m;
    // Beam 7 has no name in its table and must be kept, not refused or reset to unspecified.
    // Species is sent as a ten-byte varint and comes back as -1.
    ASSERT_FALSE(decode(vf(1, 7) + key(17, 0) + varint(static_cast<std::uint64_t>(-1)), m));
    EXPECT_EQ(m.beam(), 7);
    EXPECT_EQ(m.species(), -1);
    pb::NeedleRequest n;
    // The same -1 can arrive in five bytes: the low 32 bits are all ones, which read as a signed
    // number give -1.
    ASSERT_FALSE(decode(vf(1, 0xffffffffULL), n));
    EXPECT_EQ(n.action(), -1);
}

TEST(Decoder, ClearsTheMessageFirst) {
    // Both fields are set beforehand and are missing from the bytes, which carry only the current.
    // A decoder that merged into its target would leave the ion beam and the voltage of 3 in
    // place, so a reused message would mix two requests.
    pb::SetBeamRequest m;
    m.set_beam(pb::BEAM_ION);
    m.set_voltage(3);
    ASSERT_FALSE(decode(df(3, 1e-9), m));
    EXPECT_EQ(m.beam(), pb::BEAM_UNSPECIFIED);
    // Being cleared means absent here, not present with a value of 0.
    EXPECT_FALSE(m.has_voltage());
    EXPECT_TRUE(m.has_current());
}

}  // namespace
}  // namespace quorin::server
