/*
 * Reads protobuf wire format by recursive descent, using reflection instead of generated parsing
 * code. One Reader is passed by reference through all levels, so each function continues where the
 * last one stopped. merge_fields reads a key, looks the number up in the descriptor and hands the
 * value to read_known or skip_field; read_known calls merge_fields again for a nested message. A
 * failure travels back up as a return value, and each merge_fields on the way adds the message and
 * field it was reading.
 */
#include "server/decoder.hpp"

#include <array>
#include <bit>
#include <cstring>

#include <google/protobuf/descriptor.h>

namespace quorin::server {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The wire carries doubles with the low byte first, and read_known copies the eight bytes
// unchanged.
static_assert(std::endian::native == std::endian::little, "doubles are read in place");

// Depth of the request's own fields; each nested message or skipped group goes one deeper.
constexpr int kRecursionLimit = 100;

enum WireType : int { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };
// Indexed by the wire type number, so the names must stay in the order of the enum.
constexpr std::array<std::string_view, 6> kWireTypeNames{"Varint",   "SixtyFourBit", "LengthDelimited",
                                                         "StartGroup", "EndGroup",    "ThirtyTwoBit"};

using Failure = std::optional<DecodeError>;

// Starts with no contexts; merge_fields adds them as the failure is returned.
Failure fail(std::string description) { return DecodeError{{}, std::move(description)}; }

// The bytes still to read, up to the end of the whole body.
struct Reader {
    // p never passes end: each read checks the bytes left first, which keeps the unsigned result
    // of remaining() meaningful.
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 gives 44
// + (2 << 7) = 300. `out` is written only on success.
Failure read_varint(Reader& r, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (r.p == r.end) return fail("invalid varint");
        const std::uint8_t b = *r.p++;
        // The tenth byte is shifted by 63, so just one bit still fits. A larger value would lose
        // bits or announce an eleventh byte.
        if (i == 9 && b > 1) return fail("invalid varint");
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
            out = v;
            return {};
        }
    }
    return fail("invalid varint");
}

Failure read_key(Reader& r, std::uint32_t& field, int& wire_type) {
    std::uint64_t key = 0;
    if (auto e = read_varint(r, key)) return e;
    // Tested before the cast to 32 bits, which would otherwise cut a large key down to a
    // valid-looking one.
    if (key > 0xffffffffULL) return fail("invalid key value: " + std::to_string(key));
    // The low three bits are the wire type and the rest is the field number: key 18 is type 2,
    // field 2.
    wire_type = static_cast<int>(key & 7);
    if (wire_type > ThirtyTwoBit) return fail("invalid wire type value: " + std::to_string(wire_type));
    field = static_cast<std::uint32_t>(key) >> 3;
    if (field == 0) return fail("invalid tag value: 0");
    return {};
}

// Skips one unknown field whose key has been read.
Failure skip_field(Reader& r, int wire_type, std::uint32_t field, int depth) {
    // Tested for plain values too, so at depth 0 an unknown number fails although a known one can
    // still be read.
    if (depth == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire_type) {
    case Varint: {
        std::uint64_t ignored = 0;
        return read_varint(r, ignored);
    }
    case SixtyFourBit: len = 8; break;
    case ThirtyTwoBit: len = 4; break;
    case LengthDelimited:
        if (auto e = read_varint(r, len)) return e;
        break;
    // A group has no length, so its fields are skipped one at a time until an end key with the
    // group's own number. Nested groups use up depth through the recursive call, which bounds the
    // stack.
    case StartGroup:
        for (;;) {
            std::uint32_t inner = 0;
            int inner_type = 0;
            if (auto e = read_key(r, inner, inner_type)) return e;
            if (inner_type == EndGroup) {
                if (inner != field) return fail("unexpected end group tag");
                break;
            }
            if (auto e = skip_field(r, inner_type, inner, depth - 1)) return e;
        }
        break;
    default: return fail("unexpected end group tag");  // an end-group key that closes nothing
    }
    // Compared before p moves, since a length can be close to 2^64. Groups arrive here with len 0
    // and pass through unchanged.
    if (len > r.remaining()) return fail("buffer underflow");
    r.p += len;
    return {};
}

// The wire type a field of the request schema arrives with; -1 for types the schema does
// not use in requests (such fields are skipped as unknown).
int wire_type_of(const FieldDescriptor& f) {
    // Repeated numbers give -1 and are skipped, not stored or refused. A negative result must
    // never reach read_known, which uses it as an index into the name table.
    switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE: return f.is_repeated() ? -1 : SixtyFourBit;
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM: return f.is_repeated() ? -1 : Varint;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_MESSAGE: return LengthDelimited;
    default: return -1;
    }
}

// Declared early because read_known and merge_fields call each other.
Failure merge_fields(Reader& r, const std::uint8_t* stop, Message& msg, int depth);

// Reads the value of a known field whose key has been read and stores it.
Failure read_known(Reader& r, Message& msg, const FieldDescriptor& f, int expected, int wire_type, int depth) {
    // Both numbers can index the names: read_key admits 0 to 5, and merge_fields has filtered out
    // -1.
    if (wire_type != expected)
        return fail("invalid wire type: " + std::string(kWireTypeNames[static_cast<std::size_t>(wire_type)]) +
                    " (expected " + std::string(kWireTypeNames[static_cast<std::size_t>(expected)]) + ")");
    const Reflection& refl = *msg.GetReflection();
    switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE: {
        // The limit is the end of the body, not of the enclosing message; a value that runs past
        // its message is caught afterwards by the stop test in the message case.
        if (r.remaining() < 8) return fail("buffer underflow");
        double v = 0;
        std::memcpy(&v, r.p, 8);
        r.p += 8;
        refl.SetDouble(&msg, &f, v);
        return {};
    }
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM: {
        std::uint64_t v = 0;
        if (auto e = read_varint(r, v)) return e;
        // Negative int32 values arrive sign-extended to 64 bits, so the low half restores them:
        // ffffffff becomes -1. A bool looks at the full value instead, since 2^32 is true although
        // its low half is 0.
        const auto low = static_cast<std::uint32_t>(v);
        if (f.type() == FieldDescriptor::TYPE_BOOL)
            refl.SetBool(&msg, &f, v != 0);
        else if (f.type() == FieldDescriptor::TYPE_UINT32)
            refl.SetUInt32(&msg, &f, low);
        else if (f.type() == FieldDescriptor::TYPE_INT32)
            refl.SetInt32(&msg, &f, static_cast<std::int32_t>(low));
        else
            refl.SetEnumValue(&msg, &f, static_cast<std::int32_t>(low));
        return {};
    }
    case FieldDescriptor::TYPE_STRING: {
        std::uint64_t len = 0;
        if (auto e = read_varint(r, len)) return e;
        if (len > r.remaining()) return fail("buffer underflow");
        // Still a view of the request body; the copy is made after the UTF-8 check has passed.
        const std::span<const std::uint8_t> bytes(r.p, static_cast<std::size_t>(len));
        r.p += len;
        if (!valid_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
        std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (f.is_repeated())
            refl.AddString(&msg, &f, std::move(s));
        else
            refl.SetString(&msg, &f, std::move(s));
        return {};
    }
    case FieldDescriptor::TYPE_MESSAGE: {
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t len = 0;
        if (auto e = read_varint(r, len)) return e;
        if (len > r.remaining()) return fail("buffer underflow");
        const std::uint8_t* stop = r.p + len;
        // For a single field this returns the message already there, so a second occurrence adds
        // to the first instead of replacing it.
        Message* sub = f.is_repeated() ? refl.AddMessage(&msg, &f) : refl.MutableMessage(&msg, &f);
        if (auto e = merge_fields(r, stop, *sub, depth - 1)) return e;
        // The loop ends at or beyond stop. With a length of 3 and a double inside, one key byte
        // and eight value bytes are read, leaving p six bytes too far.
        if (r.p != stop) return fail("delimited length exceeded");
        return {};
    }
    default: return fail("unsupported field type");  // unreachable: wire_type_of filters
    }
}

// Reads fields into `msg` while the reader is before `stop` (a field may overrun it).
Failure merge_fields(Reader& r, const std::uint8_t* stop, Message& msg, int depth) {
    const Descriptor& desc = *msg.GetDescriptor();
    // An empty message does no round and succeeds. For the request itself, stop is the end of the
    // body.
    while (r.p < stop) {
        std::uint32_t number = 0;
        int wire_type = 0;
        if (auto e = read_key(r, number, wire_type)) return e;
        const FieldDescriptor* f = desc.FindFieldByNumber(static_cast<int>(number));
        const int expected = f ? wire_type_of(*f) : -1;
        if (expected < 0) {
            // Returned without a context, as an unknown field has no name to report; the enclosing
            // levels still add theirs.
            if (auto e = skip_field(r, wire_type, number, depth)) return e;
            continue;
        }
        if (auto e = read_known(r, msg, *f, expected, wire_type, depth)) {
            // Runs at each level as the failure passes outwards, which puts the innermost field
            // first. The views point into the descriptor, so nothing is copied.
            e->contexts.emplace_back(desc.name(), f->name());
            return e;
        }
    }
    return {};
}

}  // namespace

// Joins the contexts in stored order, so the text reads from the innermost field outwards and ends
// with the cause.
std::string DecodeError::text() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : contexts) {
        s += message;
        s += '.';
        s += field;
        s += ": ";
    }
    s += description;
    return s;
}

std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
    out.Clear();
    // An empty body is valid and leaves the cleared message.
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    return merge_fields(r, r.end, out, kRecursionLimit);
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // Bytes 80 to bf cannot start a character, and c0 and c1 would start overlong forms of
        // values below 0x80, so they end in the final branch.
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            // The second byte decides: e0 9f bf would spell 0x7ff, which fits in two bytes, so
            // after e0 it must be at least a0.
            if (b == 0xe0) lo = 0xa0;       // no overlong forms
            else if (b == 0xed) hi = 0x9f;  // no surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            if (b == 0xf0) lo = 0x90;       // no overlong forms
            else if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below: a character cut off by the end of the text fails here
        // instead of reading past it.
        if (n - i < len) return false;
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        // Third and fourth bytes have the plain continuation range, since the special limits
        // concern the second byte alone.
        for (std::size_t k = 2; k < len; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return false;
        i += len;
    }
    return true;
}

}  // namespace quorin::server
