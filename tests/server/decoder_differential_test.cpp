// The request decoder against the stock protobuf parser: on bytes both accept, both must
// read the same message (unknown fields aside).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "server/decoder.hpp"
#include "tests/server/request_types.hpp"
#include "tests/server/wire_bytes.hpp"

namespace quorin::server {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Rng = std::mt19937_64;

// Six of the eight draws give special values or raw bit patterns, because ordinary numbers would
// seldom reach signed zeros, NaNs, infinities or subnormals. The last two draws give ordinary
// values up to a thousand either way.
double random_double(Rng& rng) {
    switch (rng() % 8) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return (rng() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
    case 4: return std::numeric_limits<double>::denorm_min();
    case 5: {
        std::uint64_t bits = rng();
        double d = 0;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    default: return std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
    }
}

std::string random_text(Rng& rng) {
    // The pieces take one to four bytes in UTF-8 and are valid on their own, so a joined string is
    // valid too and the decoder has no ground to refuse it.
    static const char* pieces[] = {"a", "stage", "Z", " ", "é", "中", "😀", "\x7f", "pt_dep", "\u00b7"};
    std::string s;
    const auto n = rng() % 6;
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
}

void fill(Message& m, Rng& rng) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // Repeated fields get 0 to 3 elements. A field with presence is left unset about one time
        // in three, which lets absence be tested; a singular field without presence is always set.
        const int count = f->is_repeated() ? static_cast<int>(rng() % 4) : (f->has_presence() && rng() % 3 == 0 ? 0 : 1);
        for (int k = 0; k < count; ++k) {
            switch (f->type()) {
            case FieldDescriptor::TYPE_DOUBLE: r->SetDouble(&m, f, random_double(rng)); break;
            case FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, rng() % 2); break;
            // The random shift spreads the values over many magnitudes, so short varints turn up
            // as well as five-byte ones.
            case FieldDescriptor::TYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(rng() >> (rng() % 64))); break;
            // The range is -3 to 3. A negative int32 is encoded as a ten-byte varint.
            case FieldDescriptor::TYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(rng() % 7) - 3); break;
            // Numbers from -2 to 11 may lie outside an enumeration's table. Both parsers must keep
            // such a number as it is.
            case FieldDescriptor::TYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(rng() % 14) - 2); break;
            case FieldDescriptor::TYPE_STRING:
                if (f->is_repeated())
                    r->AddString(&m, f, random_text(rng));
                else
                    r->SetString(&m, f, random_text(rng));
                break;
            case FieldDescriptor::TYPE_MESSAGE:
                fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), rng);
                break;
            // FAIL returns from the function without a value, so fill has to stay void. It leaves
            // only this level of the recursion.
            default: FAIL() << "request field of an unexpected type: " << f->full_name();
            }
        }
    }
}

std::string bytes_of(const Message& m) {
    std::string s;
    EXPECT_TRUE(m.SerializeToString(&s));
    return s;
}

// Unknown fields of every wire type, between the message's own.
std::string unknown_fields(Rng& rng) {
    using namespace wire;
    std::string s;
    // Numbers from 20 to 1019 are meant to be unknown, so they have to stay clear of the fields
    // the request types define.
    const std::uint64_t f = 20 + rng() % 1000;
    switch (rng() % 5) {
    case 0: s = vf(f, rng()); break;
    case 1: s = df(f, 1.0); break;
    case 2: s = lf(f, "\xff\xfe not text"); break;
    case 3: s = key(f, 5) + "abcd"; break;
    // Start and end of the group carry the same number. The fields 1 and 2 inside it must be
    // skipped with the group and not read as the request's own.
    default: s = key(f, 3) + vf(1, 1) + lf(2, "x") + key(f, 4); break;
    }
    return s;
}

class DecoderDifferential : public ::testing::Test {
protected:
    // Silences what the stock parser would log about damaged input. The handler is global to the
    // process.
    void SetUp() override { google::protobuf::SetLogHandler(nullptr); }
};

TEST_F(DecoderDifferential, ReadsEveryRequestAsTheStockParserWrites) {
    // A fixed seed lets a failing case be reproduced.
    Rng rng(1234);
    for (const Message* type : testing::request_types()) {
        SCOPED_TRACE(type->GetDescriptor()->name());
        for (int i = 0; i < 300; ++i) {
            std::unique_ptr<Message> sent(type->New());
            fill(*sent, rng);
            const std::string bytes = bytes_of(*sent);
            std::unique_ptr<Message> got(type->New());
            const auto error = decode(bytes, *got);
            ASSERT_FALSE(error) << error->text();
            // The encoded bytes are compared because random doubles include NaN, which is unequal
            // to itself. Bytes also tell -0.0 from 0.0.
            ASSERT_EQ(bytes_of(*got), bytes) << sent->ShortDebugString();
        }
    }
}

TEST_F(DecoderDifferential, MergesConcatenatedMessagesAsTheStockParserDoes) {
    Rng rng(99);
    for (const Message* type : testing::request_types()) {
        SCOPED_TRACE(type->GetDescriptor()->name());
        for (int i = 0; i < 200; ++i) {
            std::unique_ptr<Message> a(type->New()), b(type->New());
            fill(*a, rng);
            fill(*b, rng);
            // Joined encodings of one type parse as a merge: later scalars win, repeated fields
            // append and submessages merge.
            const std::string bytes = unknown_fields(rng) + bytes_of(*a) + unknown_fields(rng) + bytes_of(*b);
            std::unique_ptr<Message> stock(type->New()), got(type->New());
            ASSERT_TRUE(stock->ParseFromString(bytes));
            // The stock parser keeps unknown fields and would write them out again, while the
            // decoder drops them. They have to go before the bytes can match.
            stock->DiscardUnknownFields();
            const auto error = decode(bytes, *got);
            ASSERT_FALSE(error) << error->text();
            ASSERT_EQ(bytes_of(*got), bytes_of(*stock));
        }
    }
}

TEST_F(DecoderDifferential, AgreesWithTheStockParserOnDamagedBytes) {
    Rng rng(7);
    int accepted = 0, refused = 0;
    for (const Message* type : testing::request_types()) {
        for (int i = 0; i < 400; ++i) {
            std::unique_ptr<Message> sent(type->New());
            fill(*sent, rng);
            std::string bytes = bytes_of(*sent);
            // Flip, cut or insert a few bytes.
            for (std::uint64_t k = rng() % 3 + 1; k > 0 && !bytes.empty(); --k) {
                const std::size_t at = rng() % bytes.size();
                switch (rng() % 3) {
                case 0: bytes[at] = static_cast<char>(rng()); break;
                case 1: bytes.resize(at); break;
                default: bytes.insert(at, 1, static_cast<char>(rng())); break;
                }
            }
            std::unique_ptr<Message> got(type->New()), stock(type->New());
            // The check runs one way. A refusal is only counted, since the decoder may be stricter
            // than the stock parser, but bytes it accepts must also be accepted there and read the
            // same.
            if (decode(bytes, *got)) {
                ++refused;
                continue;
            }
            ++accepted;
            ASSERT_TRUE(stock->ParseFromString(bytes)) << type->GetDescriptor()->name();
            stock->DiscardUnknownFields();
            ASSERT_EQ(bytes_of(*got), bytes_of(*stock)) << type->GetDescriptor()->name();
        }
    }
    // Both kinds of outcome were exercised.
    EXPECT_GT(accepted, 100);
    // Without these two floors the test could pass on a decoder that refuses everything, as the
    // comparison above would then not run.
    EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace quorin::server
