/*
 * Exercises the JSON layer through a small struct whose field table drives both writing and
 * reading. The enum and struct are registered first, then the tests convert structs to text, read
 * them back from object and array forms, and compare the exact error wording for refused input.
 * Later tests set the project's parser against the library's own on the same texts. Results carry
 * either a value or an error, so each test checks ok() before it uses either side.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorin {
namespace {

enum class Colour { red, deep_blue };

struct Sample {
    double x = 0;
    std::uint32_t n = 0;
    Colour colour = Colour::red;
    std::optional<double> dwell;
    std::pair<double, double> range{};
    bool relative = false;
};

}  // namespace

// The unnamed namespace is closed before these specialisations because a template may only be
// specialised in a namespace that encloses it.
template <>
struct json::EnumNames<Colour> {
    // Position is the only link between a name and its enumerator, so the order must match Colour:
    // index 1 is deep_blue.
    static constexpr std::array<std::string_view, 2> names{"red", "deep_blue"};
};
template <>
struct json::Fields<Sample> {
    // The order here fixes both the written key order and the element positions of the array form.
    // Only the last entry is defaulted, which is why arrays of 5 or 6 elements are accepted.
    static constexpr auto list =
        std::make_tuple(field("x", &Sample::x), field("n", &Sample::n), field("colour", &Sample::colour),
                        field("dwell", &Sample::dwell), field("range", &Sample::range),
                        defaulted("relative", &Sample::relative));
};

namespace {

using json::Json;

TEST(Json, WritesKeysInDeclarationOrderWithNulls) {
    // NAN has no JSON number, so the first half of the range comes out as null, just as the empty
    // dwell does.
    Sample s{1.5, 7, Colour::deep_blue, std::nullopt, {NAN, 2}, true};
    EXPECT_EQ(json::dump_compact(json::to_json(s)),
              R"({"x":1.5,"n":7,"colour":"deep_blue","dwell":null,"range":[null,2.0],"relative":true})");
}

TEST(Json, PrettyHasTwoSpacesAndNoTrailingNewline) {
    Json j = Json::object();
    j["a"] = 1;
    EXPECT_EQ(json::dump_pretty(j), "{\n  \"a\": 1\n}");
}

TEST(Json, ReadsObjectInAnyOrderIgnoringUnknownKeys) {
    // The relative key is absent here, so it must come back as false instead of raising a missing
    // field error.
    auto r = json::from_text<Sample>(R"({"range":[1,2],"zzz":5,"colour":"red","n":3,"x":2,"dwell":null})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->x, 2);
    EXPECT_EQ(r->n, 3u);
    EXPECT_FALSE(r->dwell.has_value());
    EXPECT_FALSE(r->relative);
    EXPECT_EQ(r->range.second, 2);
}

TEST(Json, ReadsArrayFormWithTrailingDefaultsLeftOff) {
    auto full = json::from_text<Sample>(R"([1, 2, "deep_blue", 0.5, [0, 1], true])");
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_TRUE(full->relative);
    EXPECT_EQ(full->dwell, 0.5);
    // The null for dwell has to stay, since elements are matched by position; only the trailing
    // relative can be dropped.
    auto short_form = json::from_text<Sample>(R"([1, 2, "deep_blue", null, [0, 1]])");
    ASSERT_TRUE(short_form.ok()) << short_form.error().display();
    EXPECT_FALSE(short_form->relative);
}

TEST(Json, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Messages are compared whole, so any rewording breaks a row. The value 4294967296 is 2^32,
    // one past the largest std::uint32_t, and must be refused instead of wrapping to 0.
    const Case cases[] = {
        {R"({"x":1,"n":2,"colour":"red","range":[0,1],"x":3})", "duplicate field `x`"},
        {R"({"x":1,"colour":"red","range":[0,1]})", "missing field `n`"},
        {R"({"x":true,"n":2,"colour":"red","range":[0,1]})", "invalid type: boolean `true`, expected a number"},
        {R"({"x":1,"n":-1,"colour":"red","range":[0,1]})", "invalid value: integer `-1`, expected an unsigned integer"},
        {R"({"x":1,"n":1.5,"colour":"red","range":[0,1]})",
         "invalid type: floating point `1.5`, expected an unsigned integer"},
        {R"({"x":1,"n":4294967296,"colour":"red","range":[0,1]})",
         "invalid value: integer `4294967296`, expected an unsigned integer"},
        {R"({"x":1,"n":1,"colour":"green","range":[0,1]})",
         "unknown variant `green`, expected one of `red`, `deep_blue`"},
        {R"({"x":1,"n":1,"colour":"red","range":[0,1,2]})", "invalid length 3, expected a tuple of 2 elements"},
        {R"([1,2,"red"])", "invalid length 3, expected an array of 5 to 6 elements"},
        {R"([1,2,"red",null,[0,1],false,7])", "invalid length 7, expected an array of 5 to 6 elements"},
        {R"("text")", "invalid type: string \"text\", expected a map"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Sample>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

TEST(Json, DuplicateKeysRefusedInNestedObjectsOnly) {
    // Repeats are judged per object: k may appear in both a and b, but not twice inside a.
    EXPECT_TRUE(json::parse(R"({"a":{"k":1},"b":{"k":2}})").ok());
    auto r = json::parse(R"({"a":{"k":1,"k":2}})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "duplicate field `k`");
    EXPECT_FALSE(json::parse("{").ok());
}

// The reader builds the same document the library's own parser does, keys in their order.
TEST(Json, ParsedDocumentsAreTheLibrarysOwn) {
    const char* texts[] = {
        R"({"b":1,"a":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808,true,false,null],"c":{}})",
        R"([{"x":{"y":[[],{},[{"z":"é中"}]]}},"s",0.0,-0.0])",
        R"("just a string")",
        "  42  ",
        R"({"op":"move_stage","x":1e-3,"nested":{"k":[{"k":1},{"k":2}],"k2":{"k":null}}})",
    };
    for (const char* text : texts) {
        const auto r = json::parse(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
        const Json lib = Json::parse(text);
        EXPECT_EQ(*r, lib) << text;
        // Comparing the dumps as well catches what equality can miss, for instance 0.0 and -0.0,
        // which compare equal as doubles.
        EXPECT_EQ(json::dump_compact(*r), json::dump_compact(lib)) << text;
    }
    // Syntax errors read as the library words them, also after a repeated key.
    for (const char* bad : {"{", R"({"a":1,})", R"([1,2)", R"({"a":1,"a":2,)", "nul", R"({"a":1} x)"}) {
        const auto r = json::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        std::string lib;
        try {
            const Json unused = Json::parse(bad);
            // Reached only if the library accepts the text; the dump then stands in for the
            // message, and the comparison below fails.
            lib = unused.dump();
        } catch (const Json::exception& e) {
            lib = e.what();
        }
        EXPECT_EQ(r.error().display(), lib) << bad;
    }
}

// A large object keeps its keys in order and a key repeated at its very end is still found.
TEST(Json, LargeObjectsKeepOrderAndFindTheLastRepeat) {
    std::string text = "{";
    // 7919 shares no factor with 50000, so the keys are all distinct yet far from sorted: 0, 7919,
    // 15838 and so on. The closing brace is left off so that the text can be extended below.
    for (int i = 0; i < 50000; ++i) text += (i ? ",\"" : "\"") + std::to_string((i * 7919) % 50000) + "\":" + std::to_string(i);
    const auto r = json::parse(text + "}");
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 50000u);
    EXPECT_EQ(json::dump_compact(*r), text + "}");
    EXPECT_EQ((*r)["7919"], 1);
    // 15838 is the key written at i = 2, so its repeat arrives after 49997 other keys.
    const auto repeated = json::parse(text + R"(,"15838":0})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error().display(), "duplicate field `15838`");
}

TEST(Json, IntegerAcceptedForDouble) {
    auto r = json::from_json<double>(Json(3));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3.0);
    EXPECT_TRUE(json::to_json(std::nan("")).is_null());
}

}  // namespace
}  // namespace quorin
